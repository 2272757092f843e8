// efi_stub_entry: the main line of both UEFI roads, from the firmware check
// to the jump into the kernel.
#include "efi/efi_globals.h"
#include "efi/boot_seed.h"
#include "efi/entry.h"
#include "efi/exit_boot.h"
#include "efi/firmware_console.h"
#include "efi/graphics.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "efi/pci.h"
#include "efi/placement.h"
#include "efi/secure_boot.h"
#include "efi/tpm.h"
#include "platform/platform.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "runtime/string_routines.h"

namespace stub {

// Each text in a 14-byte slot padded with NUL bytes ("efi_fake_mem=" fills
// its slot with the NUL).
constinit const char kaslr_blocking_options[kaslr_blocking_option_count][kaslr_blocking_option_slot] = {
    "mem=",
    "memmap=",
    "efi_fake_mem=",
    "hugepages=",
};

constinit const char* kaslr_blocking_option = nullptr;

namespace {

bool dxe_signature_valid(const efi::dxe_services_table* dxe) {
    const u64 signature = dxe->hdr.signature;
    return u32(signature) == u32(efi::dxe_services_signature) &&
           u32(signature >> 32) == u32(efi::dxe_services_signature >> 32);
}

// The common failure path after the system table has been accepted; what
// the stub holds goes back with the Exit.
[[noreturn]] void fail(efi::handle image, efi::status status) {
    efi_log(EFI_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
    exit_to_firmware(image, status);
}

}  // namespace

const char* find_kaslr_blocking_option(const char* cmdline) {
    if (!cmdline) return nullptr;
    for (u32 i = 0; i < kaslr_blocking_option_count; ++i) {
        const char* text = kaslr_blocking_options[i];
        // An occurrence counts where it starts a word; one inside a longer
        // word ("highmem=", the "mem=" of "efi_fake_mem=") does not, and the
        // search goes on past it, since the option may still stand as a word
        // later on the line. Quotes and "--" are not honoured.
        for (const char* found = strstr(cmdline, text); found; found = strstr(found + 1, text)) {
            if (found == cmdline || is_space(found[-1])) return text;
        }
    }
    return nullptr;
}

efi::status efi_stub_entry(efi::handle image, efi::system_table* systab, records::boot_param_page* page) {
    active_param_page = page;
    firmware_systab = systab;
    // Not even Exit goes through a table that is not the firmware's.
    if (!system_table_usable(systab)) return efi::invalid_parameter;

    dxe_services_ptr = static_cast<efi::dxe_services_table*>(find_config_table(efi::dxe_services_table_guid));
    if (dxe_services_ptr && !dxe_signature_valid(dxe_services_ptr)) {
        efi_log(EFI_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services_ptr = nullptr;
    }

    // Without the protocol the pointer stays 0, which is all that counts.
    systab->boot->locate_protocol(&efi::memory_attribute_protocol_guid, nullptr,
                                  reinterpret_cast<void**>(&memory_attribute_iface));

    // Only the low half of the command-line address is used on this road.
    const char* cmdline = ptr_at<const char>(page->hdr.cmd_line_ptr);
    kaslr_blocking_option = find_kaslr_blocking_option(cmdline);

    efi::status st = parse_stub_options(cmdline);
    if (st != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to parse options\n");
        fail(image, st);
    }

    u32 kernel_region = 0;
    u32 entry_offset = 0;
    st = place_kernel(page, &kernel_region, &entry_offset);
    if (st != efi::success) fail(image, st);

    // The table pointer stays null when there is no RAM disk. The page's
    // RAM-disk fields are written once the exit has succeeded, so that a
    // failed boot gives a loader back its own values, not the address of a
    // RAM disk that has gone back to the firmware.
    initrd_config_table* initrd_table = nullptr;
    st = load_initial_ramdisk(loaded_image_iface, page->hdr.initrd_addr_max, 0xffffffff, &initrd_table);
    if (st != efi::success) fail(image, st);

    // A loader's non-zero value stays.
    if (page->secure_boot_state == 0) page->secure_boot_state = read_secure_boot_state();

    // Neither result matters to the boot.
    publish_boot_seed();
    publish_tpm_event_log();

    // Clears screen_record on both roads, then fills it from GOP or UGA.
    fill_screen_record(page);

    // Appends the option ROMs' setup_data nodes; never ends the boot.
    collect_pci_option_roms(page);

    st = exit_boot(image, page);
    if (st != efi::success) {
        // exit_boot fails before ExitBootServices is first called, with boot
        // services whole, or after ExitBootServices refused the exit (a map
        // that cannot be converted once boot services are gone halts inside
        // exit_boot). A refused ExitBootServices may already have shut part
        // of boot services down, and UEFI allows nothing after it but
        // GetMemoryMap and ExitBootServices: no console to report on, no
        // Exit to return through, and no kernel to start without the exit.
        if (exit_boot_services_called) fatal_halt("exit_boot() failed after ExitBootServices was called");
        efi_log(EFI_LOG_ERROR "ERROR: exit_boot() failed!\n");
        fail(image, st);
    }

    // A table of size 0 leaves the fields as the loader or the PE entry set
    // them.
    if (initrd_table && initrd_table->initrd_size) {
        page->hdr.ramdisk_image = initrd_table->initrd_base;
        page->hdr.ramdisk_size = initrd_table->initrd_size;
        page->ramdisk_image_high = 0;
        page->ramdisk_size_high = 0;
    }

    // The kernel starts in the firmware's flat 32-bit mode, on this stack,
    // with the interrupt flag as the firmware left it.
    hw::enter_kernel_efi(kernel_region + entry_offset, addr_of(page));
}

}  // namespace stub
