#include "efi/placement.h"

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "efi/alloc_random.h"
#include "efi/efi_globals.h"
#include "efi/entry.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "efi/rng_bytes.h"
#include "kaslr/random.h"
#include "runtime/console.h"

namespace stub {

namespace {

constexpr u32 region_granule = 0x2000;
constexpr u64 page_size = 4096;
constexpr u64 protection_bits = efi::memory_ro | efi::memory_xp;

// "American Megatrends" and its NUL: 20 UTF-16 units, so that a longer
// vendor text does not match.
constexpr u32 ami_vendor_units = 20;
constexpr u16 ami_vendor[ami_vendor_units] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
                                              'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0};

// Old AMI firmware crashes on allocations at arbitrary addresses. The
// comparison stops at the first differing unit: every unit of the text
// before its NUL is non-zero, so it never reads past a shorter vendor's NUL.
bool old_ami_firmware(const efi::system_table* systab) {
    if (systab->hdr.revision > ami_old_revision_limit) return false;
    const efi::char16* vendor = systab->firmware_vendor;
    if (!vendor) return false;  // old firmware may name no vendor at all
    for (u32 i = 0; i < ami_vendor_units; ++i)
        if (vendor[i] != ami_vendor[i]) return false;
    return true;
}

// The whole pages that the code from start, size bytes long, touches.
u64 text_pages_base(u32 start) { return u64(start) & ~(page_size - 1); }
u64 text_pages_end(u32 start, u32 size) { return (u64(start) + size + page_size - 1) & ~(page_size - 1); }

}  // namespace

u32 kernel_region_size() {
    const u32 output_len = image_size_block.output_len;
    const u32 total = image_size_block.kernel_total_size;
    const u32 larger = output_len > total ? output_len : total;
    return (larger + region_granule - 1) & ~(region_granule - 1);
}

u32 choose_placement_seed(records::boot_param_page* page) {
    if (nokaslr_flag) return 0;

    // Only the first word is used. A firmware without the RNG protocol leaves
    // the buffer zero, and the seed is then boot_random_u32's value alone.
    u32 random[2] = {0, 0};
    rng_get_bytes(sizeof(random), random);

    // stub_bss was cleared at entry, port_io_hooks with it; boot_random_u32
    // reaches the i8254 through them on a processor without RDRAND and TSC.
    install_default_port_hooks();
    u32 seed = random[0] ^ boot_random_u32("EFI");

    if (old_ami_firmware(firmware_systab)) {
        efi_log(EFI_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        seed = 0;
    } else if (kaslr_blocking_option) {
        efi_log(EFI_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                kaslr_blocking_option);
        seed = 0;
    }

    // Also with a seed of 0 from the two cases above: the kernel is told that
    // randomisation was not refused on the command line with nokaslr.
    page->hdr.loadflags |= records::KASLR_FLAG;
    return seed;
}

void unpack_failure_warning(const char* message) {
    efi_log(EFI_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

efi::status place_kernel(records::boot_param_page* page, u32* region, u32* entry_offset) {
    const u32 size = kernel_region_size();
    const u32 seed = choose_placement_seed(page);

    u32 address = 0;
    efi::status st = alloc_random_aligned(size, kernel_region_alignment, &address, seed, efi::loader_code,
                                          kernel_region_lowest, kernel_region_highest);
    if (st != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to decompress kernel\n");
        return st;
    }

    // The kernel runs where it is unpacked; unpack_kernel does not read the
    // virtual address.
    const u32 entry = unpack_kernel(address, 0, unpack_failure_warning);
    if (entry == unpack_failed) {
        return_pages(size, address);
        efi_log(EFI_LOG_ERROR "ERROR: Failed to decompress kernel\n");
        return efi::load_error;
    }

    // From here the region is the stub's until the kernel starts: a failure
    // of this or a later step gives it back (holdings.h), taking away the
    // read-only protection asked for below first.
    holdings.kernel_region = address;
    st = protect_kernel_text(address, image_size_block.kernel_exec_size);
    if (st != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to decompress kernel\n");
        return st;
    }

    *region = address;
    *entry_offset = entry;
    return efi::success;
}

efi::status protect_kernel_text(u32 start, u32 size) {
    const u64 base = text_pages_base(start);
    const u64 end = text_pages_end(start, size);

    if (efi::memory_attribute_protocol* attributes = memory_attribute_iface) {
        efi::status st = attributes->set_memory_attributes(attributes, base, end - base, efi::memory_ro);
        if (st != efi::success) {
            efi_log(EFI_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return st;
        }
        st = attributes->clear_memory_attributes(attributes, base, end - base, efi::memory_xp);
        if (st != efi::success) {
            efi_log(EFI_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return st;
        }
        return efi::success;
    }

    efi::dxe_services_table* dxe = dxe_services_ptr;
    if (!dxe) return efi::success;

    // Without the memory attribute protocol only the protections can be taken
    // away: walk the GCD map over the code and make protected system memory
    // plain write-back memory.
    const u64 limit = u64(start) + size;
    for (u64 at = start; at < limit;) {
        efi::gcd_memory_space_descriptor d{};
        if (dxe->get_memory_space_descriptor(at, &d) != efi::success) return efi::success;
        const u64 next = d.base_address + d.length;
        // A descriptor that ends at or before the address asked for would
        // make the walk stand still (or go back): stop, as without one.
        if (next <= at) return efi::success;
        // The part of the code's pages that the descriptor covers; one that
        // lies beyond them (an answer about other memory) covers none.
        const u64 from = d.base_address > base ? d.base_address : base;
        const u64 to = next < end ? next : end;
        if (from < to && d.gcd_memory_type == efi::gcd_memory_type_system_memory && (d.attributes & protection_bits)) {
            const efi::status st = dxe->set_memory_space_attributes(from, to - from, efi::memory_wb);
            if (st != efi::success) {
                efi_log(EFI_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", u32(from),
                        u32(to), st);
                return efi::success;
            }
        }
        at = next;
    }
    return efi::success;
}

efi::status unprotect_kernel_text(u32 start, u32 size) {
    efi::memory_attribute_protocol* attributes = memory_attribute_iface;
    if (!attributes) return efi::success;
    // Only RO: a page left read-only faults its next owner's first write,
    // while one left executable does no harm (a firmware with a no-execute
    // policy applies it to the pages it gets back).
    const u64 base = text_pages_base(start);
    return attributes->clear_memory_attributes(attributes, base, text_pages_end(start, size) - base, efi::memory_ro);
}

}  // namespace stub
