#include "efi/memory.h"

#include "efi/efi_globals.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

constexpr u32 page_size = 4096;

// ceil(size / 4096) without the wrap that size + 4095 would suffer.
u32 pages_for(u32 size) { return (size >> 12) + ((size & (page_size - 1)) != 0); }

}  // namespace

efi::status snapshot_memory_map(efi_map_record** out, u8 publish, u32 descriptor_limit) {
    efi::boot_services* bs = firmware_systab->boot;

    // The size probe: the firmware answers how much it would write and its
    // descriptor size. An answer of success (an empty map) is no map at all.
    efi::uintn probed_size = 0;
    efi::uintn key = 0;
    efi::uintn descriptor_size = 0;
    u32 version = 0;
    if (bs->get_memory_map(&probed_size, nullptr, &key, &descriptor_size, &version) != efi::buffer_too_small)
        return efi::load_error;

    // Room for 8 descriptors more than reported, since allocating this very
    // record may split a free range. A probe answer so large that the record
    // would pass 4 GiB cannot be allocated in any case.
    u64 room = u64(probed_size) + u64(snapshot_spare_descriptors) * descriptor_size;
    // A caller that can take no more descriptors than its limit gets no room
    // for more: a larger map then fails the read while the caller can still
    // report it, instead of being read and found too large later.
    if (descriptor_limit && room > u64(descriptor_limit) * descriptor_size)
        room = u64(descriptor_limit) * descriptor_size;
    if (room > 0xffffffffull - sizeof(efi_map_record)) return efi::out_of_resources;

    void* pool = nullptr;
    efi::memory_type pool_type = publish ? efi::acpi_reclaim_memory : efi::loader_data;
    efi::status st = bs->allocate_pool(pool_type, u32(room) + sizeof(efi_map_record), &pool);
    if (st != efi::success) return st;
    efi_map_record* record = static_cast<efi_map_record*>(pool);

    // The table is installed before the map is read: installing it may itself
    // change the map, and the map read afterwards must be the final one.
    if (publish) {
        st = bs->install_configuration_table(&exit_memmap_table_guid, record);
        if (st != efi::success) {
            bs->free_pool(record);
            return st;
        }
    }

    record->buffer_size = u32(room);
    st = read_memory_map(record, descriptor_limit);
    if (st != efi::success) {
        if (publish) bs->install_configuration_table(&exit_memmap_table_guid, nullptr);
        bs->free_pool(record);
        return st;
    }

    *out = record;
    return efi::success;
}

efi::status alloc_pages_below(u32 size, u32* out, u32 limit) {
    // The last byte of the last whole page at or below the limit, in 32-bit
    // arithmetic so that 0xffffffff stays 0xffffffff. A limit inside the
    // first page leaves no whole page: the computation would wrap to
    // 0xffffffff, so answer as the firmware would for an impossible bound.
    if (limit < page_size - 1) return efi::not_found;
    efi::physical_address address = ((limit + 1) & ~(page_size - 1)) - 1;

    efi::status st = firmware_systab->boot->allocate_pages(efi::allocate_max_address, efi::loader_data,
                                                           pages_for(size), &address);
    if (st == efi::success) *out = u32(address);
    return st;
}

void return_pages(u32 size, u32 address) {
    if (size == 0) return;
    firmware_systab->boot->free_pages(efi::physical_address(address), pages_for(size));
}

efi::status read_memory_map(efi_map_record* record, u32 descriptor_limit) {
    record->map_size = record->buffer_size;
    const efi::status st = firmware_systab->boot->get_memory_map(
        &record->map_size, reinterpret_cast<efi::memory_descriptor*>(record->descriptors()), &record->map_key,
        &record->descriptor_size, &record->descriptor_version);
    if (st != efi::success) return st;
    // A firmware that answers success with more bytes than the buffer holds
    // has not written a whole map into it: nothing past the buffer is ours
    // to walk. The map did not fit, as EFI_BUFFER_TOO_SMALL would have said.
    if (record->map_size > record->buffer_size) return efi::buffer_too_small;
    // The room was counted in descriptors of the probe's size; a read that
    // answers with smaller descriptors fits more of them into its bytes than
    // the caller can take.
    if (descriptor_limit && whole_descriptors(record->map_size, record->descriptor_size) > descriptor_limit)
        return efi::buffer_too_small;
    return efi::success;
}

void* find_config_table(efi::guid g) {
    const efi::system_table* systab = firmware_systab;
    // A count without a table names no entries.
    if (!systab->configuration) return nullptr;
    for (efi::uintn i = 0; i < systab->number_of_table_entries; ++i) {
        const efi::configuration_table& entry = systab->configuration[i];
        if (memcmp(&entry.vendor_guid, &g, sizeof(g)) == 0) return entry.vendor_table;
    }
    return nullptr;
}

}  // namespace stub
