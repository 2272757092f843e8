#include "efi/initrd.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "efi/memory.h"
#include "efi/option_files.h"
#include "efi/options.h"
#include "efi/tpm.h"

namespace stub {

constinit const initrd_device_path_record initrd_device_path = {
    {{efi::media_device_path_type, efi::media_vendor_dp_subtype, {sizeof(efi::vendor_media_device_path), 0}},
     ORVEX_EFI_INITRD_MEDIA_GUID},
    {efi::end_device_path_type, efi::end_entire_device_path_subtype, {sizeof(efi::device_path), 0}},
};

constinit const efi::char16 initrd_option_text[initrd_option_units] = {'i', 'n', 'i', 't', 'r', 'd', '='};

namespace {

efi::status report(efi::status st) {
    efi_log(EFI_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", st);
    return st;
}

// Installs the table for the kernel. On failure the RAM disk's pages
// (`allocated` bytes at base) are given back, with the table's pool.
efi::status publish(u32 base, u32 size, u32 allocated, initrd_config_table** table_out) {
    efi::boot_services* const bs = firmware_systab->boot;
    void* pool = nullptr;
    efi::status st = bs->allocate_pool(efi::loader_data, sizeof(initrd_config_table), &pool);
    if (st != efi::success) {
        return_pages(allocated, base);
        return report(st);
    }
    initrd_config_table* table = static_cast<initrd_config_table*>(pool);
    table->initrd_base = base;
    table->initrd_size = size;
    st = bs->install_configuration_table(&ORVEX_EFI_INITRD_MEDIA_GUID, table);
    if (st != efi::success) {
        bs->free_pool(table);
        return_pages(allocated, base);
        return report(st);
    }
    // The kernel's once the boot succeeds; until then a failure gives the
    // table and the pages back.
    holdings.initrd_table = table;
    holdings.initrd_base = base;
    holdings.initrd_bytes = allocated;
    if (table_out) *table_out = table;
    return efi::success;
}

// The Load File 2 road, up to the loaded RAM disk: `allocated` bytes of
// pages at *base, of which the provider filled *size. Every failure is
// reported here except EFI_NOT_FOUND from the device-path lookup, the
// protocol or the page allocation, which sends the caller to the files.
efi::status load_from_provider(u32 hard_limit, u32* base, u32* size, u32* allocated) {
    efi::boot_services* const bs = firmware_systab->boot;

    // The firmware moves the pointer past the part of the path that the
    // handle covers; it never writes the path itself.
    efi::device_path* remaining =
        const_cast<efi::device_path*>(reinterpret_cast<const efi::device_path*>(&initrd_device_path));
    efi::handle provider_handle = nullptr;
    efi::status st = bs->locate_device_path(&efi::load_file2_protocol_guid, &remaining, &provider_handle);
    if (st != efi::success) return st == efi::not_found ? st : report(st);
    // A device reported with success but left null: no provider, as for a
    // null interface below.
    if (!provider_handle) return efi::not_found;

    efi::load_file2_protocol* provider = nullptr;
    st = bs->handle_protocol(provider_handle, &efi::load_file2_protocol_guid, reinterpret_cast<void**>(&provider));
    if (st != efi::success) return st == efi::not_found ? st : report(st);
    // An interface reported with success but left null: no provider.
    if (!provider) return efi::not_found;

    // The size probe must ask for a buffer; any other answer, success with
    // nothing to load included, is a misbehaving provider. So is one that
    // asks for a buffer of no bytes at all, which no page could hold.
    efi::uintn loaded = 0;
    if (provider->load_file(provider, remaining, 0, &loaded, nullptr) != efi::buffer_too_small || loaded == 0)
        return report(efi::load_error);

    const u32 wanted = loaded;
    st = alloc_pages_below(wanted, base, hard_limit);
    if (st != efi::success) return st == efi::not_found ? st : report(st);

    // A count beyond the buffer it was given would be published and measured
    // as RAM disk bytes that were never ours: a failed load like any other.
    if (provider->load_file(provider, remaining, 0, &loaded, ptr_at<void>(*base)) != efi::success ||
        loaded > wanted) {
        return_pages(wanted, *base);
        return report(efi::load_error);
    }
    efi_log(EFI_LOG_INFO "Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");

    // Into PCR 9; a failed measurement has been warned of and stops nothing.
    if (loaded && tpm_measure_tagged(*base, loaded, tpm_event_initrd) == efi::success)
        efi_log(EFI_LOG_INFO "Measured initrd data into PCR 9\n");
    *size = loaded;
    *allocated = wanted;
    return efi::success;
}

}  // namespace

efi::status load_initial_ramdisk(const efi::loaded_image* image, u32 soft_limit, u32 hard_limit,
                                 initrd_config_table** table_out) {
    if (noinitrd_flag) return efi::success;

    u32 base = 0;
    u32 size = 0;
    u32 allocated = 0;
    efi::status st = load_from_provider(hard_limit, &base, &size, &allocated);
    if (st == efi::success) return publish(base, size, allocated, table_out);
    if (st != efi::not_found) return st;

    // No provider. On the handover road there are no LoadOptions of ours.
    if (!image) return efi::success;
    st = load_option_files(image, initrd_option_text, sizeof(initrd_option_text), soft_limit, hard_limit, &base,
                           &size);
    if (st == efi::unsupported || st == efi::not_ready) return efi::success;
    if (st != efi::success) return report(st);
    efi_log(EFI_LOG_INFO "Loaded initrd from command line option\n");
    // Only a RAM disk from a provider is measured.
    return publish(base, size, size, table_out);
}

}  // namespace stub
