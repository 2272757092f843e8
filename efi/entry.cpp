// The two UEFI entry points and the way back to the firmware.
#include "efi/entry.h"

#include "decompressor/image_layout.h"
#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "platform/platform.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

constexpr u32 param_page_size = sizeof(records::boot_param_page);
// The loader type of the PE road: a UEFI-started image (0x2 in the high
// nibble, version 1), as the kernel reads it from type_of_loader.
constexpr u8 efi_stub_loader_type = 0x21;

}  // namespace

bool system_table_signature_valid(const efi::system_table* systab) {
    // "IBI SYST", compared as its two 32-bit words.
    const u64 signature = systab->hdr.signature;
    return u32(signature) == u32(efi::system_table_signature) &&
           u32(signature >> 32) == u32(efi::system_table_signature >> 32);
}

bool system_table_usable(const efi::system_table* systab) {
    return systab && system_table_signature_valid(systab) && systab->boot;
}

void exit_to_firmware(efi::handle image, efi::status status) {
    give_back_holdings();
    firmware_systab->boot->exit(image, status, 0, nullptr);
    // Exit does not come back to an image that calls it; if it does, there
    // is nothing left to return to.
    hw::halt_forever();
}

}  // namespace stub

using namespace stub;

extern "C" {

// The firmware may call with a stack aligned only to 4 bytes.
__attribute__((section(".text.efi_entry"), used, force_align_arg_pointer)) efi::status efi_app_entry(
    efi::handle image, efi::system_table* systab) {
    // Nothing of stub_bss may survive from an image that ran before: the
    // early heap, the option flags and the firmware pointers start at zero.
    clear_stub_bss();

    // A table that is not the firmware's is not called through, Exit
    // included: the status goes back as the entry's result, which the
    // firmware passes on as it would Exit's.
    firmware_systab = systab;
    if (!system_table_usable(systab)) return efi::invalid_parameter;

    efi::status st = systab->boot->handle_protocol(image, &efi::loaded_image_protocol_guid,
                                                   reinterpret_cast<void**>(&loaded_image_iface));
    // An interface reported with success but left null is no interface: the
    // image handle does not support the protocol.
    if (st == efi::success && !loaded_image_iface) st = efi::unsupported;
    if (st != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(image, st);
    }

    // A fresh page for the kernel. It carries no copy of the image's header,
    // only the fields a boot loader would set; efi_stub_entry completes it.
    u32 page_address = 0;
    st = alloc_pages_below(param_page_size, &page_address, 0xffffffff);
    if (st != efi::success) exit_to_firmware(image, st);
    holdings.param_page = page_address;
    records::boot_param_page* page = ptr_at<records::boot_param_page>(page_address);
    memset(page, 0, param_page_size);
    page->hdr.root_flags = 1;
    page->hdr.vid_mode = 0xffff;
    page->hdr.type_of_loader = efi_stub_loader_type;
    page->hdr.initrd_addr_max = 0x7fffffff;

    // Without a command line the page goes back (exit_to_firmware returns
    // what the stub holds).
    u32 cmdline_size = 0;
    char* cmdline = loadoptions_to_cmdline(loaded_image_iface, &cmdline_size);
    if (!cmdline) exit_to_firmware(image, efi::out_of_resources);
    holdings.cmdline = cmdline;
    page->hdr.cmd_line_ptr = addr_of(cmdline);
    page->cmd_line_ptr_high = 0;

    return efi_stub_entry(image, systab, page);
}

// A UEFI boot loader's door: the loader's page is taken as it is, checked
// and completed by efi_stub_entry. loaded_image_iface stays 0 on this road.
// It returns only when the system table cannot be used, with the status, to
// the loader that called it; every other end is the kernel or Exit.
__attribute__((section(".text.efi_entry"), used, force_align_arg_pointer)) efi::status loader_handover_entry(
    efi::handle image, efi::system_table* systab, records::boot_param_page* page) {
    clear_stub_bss();
    return efi_stub_entry(image, systab, page);
}

}  // extern "C"
