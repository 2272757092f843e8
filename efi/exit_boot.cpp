#include "efi/exit_boot.h"

#include "efi/efi_globals.h"
#include "efi/options.h"
#include "efi/pci.h"
#include "efi/setup_data.h"
#include "runtime/console.h"
#include "runtime/setup_data_chain.h"

namespace stub {

// UEFI memory type -> e820 range_type (1 RAM, 2 reserved, 3 ACPI reclaimable,
// 4 ACPI NVS, 5 unusable, 7 persistent memory). Boot-services memory is free
// once boot services are gone; loader memory belongs to the kernel now.
constinit const u8 efi_e820_type_map[efi_e820_type_count] = {
    2,  // EfiReservedMemoryType
    1,  // EfiLoaderCode
    1,  // EfiLoaderData
    1,  // EfiBootServicesCode
    1,  // EfiBootServicesData
    2,  // EfiRuntimeServicesCode
    2,  // EfiRuntimeServicesData
    1,  // EfiConventionalMemory
    5,  // EfiUnusableMemory
    3,  // EfiACPIReclaimMemory
    4,  // EfiACPIMemoryNVS
    2,  // EfiMemoryMappedIO
    2,  // EfiMemoryMappedIOPortSpace
    2,  // EfiPalCode
    7,  // EfiPersistentMemory
};

namespace {

// The extension node is sized for the descriptors of the sizing probe plus
// the snapshot's spare room, less what the page holds.
constexpr u32 e820_entry_bytes = sizeof(records::e820_entry);
constexpr u32 node_header_bytes = sizeof(records::setup_data_node);

}  // namespace

efi::status record_final_memmap(efi_map_record* map, void* context) {
    records::efi_loader_record* loader = static_cast<exit_context*>(context)->loader;
    loader->loader_signature = records::signature_el32;
    loader->systab_low = addr_of(firmware_systab);
    loader->systab_high = 0;
    loader->desc_size = map->descriptor_size;
    loader->desc_version = map->descriptor_version;
    loader->memmap_low = addr_of(map->descriptors());
    loader->memmap_high = 0;
    loader->memmap_size = map->map_size;
    return efi::success;
}

efi::status leave_boot_services(efi::handle image, void* context, memmap_callback callback, u32 descriptor_limit) {
    efi::boot_services* bs = firmware_systab->boot;

    efi_map_record* map = nullptr;
    efi::status st = snapshot_memory_map(&map, 1, descriptor_limit);
    if (st != efi::success) return st;

    // record_final_memmap, the one callback in use, cannot fail.
    callback(map, context);
    exit_boot_services_called = 1;
    st = bs->exit_boot_services(image, map->map_key);
    if (st != efi::invalid_parameter) return st;

    // EFI_INVALID_PARAMETER: the map changed after the snapshot and the key is
    // stale. Read the map once more into the same record (it stays the
    // published table, and its room and limit stay what they were) and try
    // once more; a second failure is final.
    st = read_memory_map(map, descriptor_limit);
    if (st != efi::success) return st;
    callback(map, context);
    return bs->exit_boot_services(image, map->map_key);
}

efi::status convert_final_memmap(records::boot_param_page* page, records::setup_data_node* ext_node,
                                 u32 ext_node_bytes) {
    const records::efi_loader_record& loader = page->efi_loader;
    const u8* descriptors = ptr_at<const u8>(loader.memmap_low);
    const u32 stride = loader.desc_size;
    const u32 nd = whole_descriptors(loader.memmap_size, stride);
    records::e820_entry* ext_entries =
        ext_node ? reinterpret_cast<records::e820_entry*>(reinterpret_cast<u8*>(ext_node) + node_header_bytes) : nullptr;

    records::e820_entry* prev = nullptr;
    u32 n = 0;
    for (u32 i = 0; i < nd; ++i) {
        const map_descriptor* d = reinterpret_cast<const map_descriptor*>(descriptors + i * stride);
        if (d->type >= efi_e820_type_count) continue;  // no entry; prev stays the merge candidate
        const u32 type = efi_e820_type_map[d->type];
        const u64 length = d->number_of_pages * 4096;

        if (prev && prev->range_type == type && prev->range_base + prev->range_length == d->physical_start) {
            prev->range_length += length;
            continue;
        }

        records::e820_entry* e;
        if (n < records::e820_max_entries) {
            e = &page->e820_list[n];
        } else {
            // The 129th entry: the node must hold every descriptor still to
            // convert, this one included, before any entry goes into it.
            if (n == records::e820_max_entries &&
                (!ext_node || u64(node_header_bytes) + u64(e820_entry_bytes) * (nd - i) > ext_node_bytes))
                return efi::buffer_too_small;
            e = &ext_entries[n - records::e820_max_entries];
        }
        e->range_base = d->physical_start;
        e->range_length = length;
        e->range_type = type;
        prev = e;
        ++n;
    }

    if (n > records::e820_max_entries) {
        ext_node->node_type = records::SETUP_E820_EXT;
        ext_node->node_len = (n - records::e820_max_entries) * e820_entry_bytes;
        ext_node->node_next = 0;
        // After the nodes already on the chain (a loader's, then the option
        // ROMs'). exit_boot has cut a chain that linked back before the
        // exit; had it not, linking at the walk's end replaces the link back.
        link_setup_data_node(page, find_setup_data_end(page->hdr.setup_data).tail, ext_node);
        page->e820_count = records::e820_max_entries;
    } else {
        // A node made by the sizing step and not needed stays allocated and
        // unlinked: boot services are gone, so it cannot be freed.
        page->e820_count = u8(n);
    }
    return efi::success;
}

efi::status exit_boot(efi::handle image, records::boot_param_page* page) {
    efi::boot_services* bs = firmware_systab->boot;
    exit_context context{page, &page->efi_loader};

    // Disconnecting drivers changes the memory map (a driver's buffers go
    // back), so the PCI bus-master shutdown comes before the map is sized.
    if (disable_early_pci_dma_flag) stop_pci_bus_masters();

    // Sizing probe: how many descriptors the final map may have, so that the
    // extension node can be allocated while pool allocation still exists.
    efi::uintn size = 0;
    efi::uintn key = 0;
    efi::uintn descriptor_size = 0;
    u32 version = 0;
    efi::status st = bs->get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
    if (st == efi::success) return efi::unsupported;
    if (st != efi::buffer_too_small) return st;

    const u32 count = descriptor_size ? size / descriptor_size : 0;
    records::setup_data_node* node = nullptr;
    u32 node_bytes = 0;
    // Descriptors the page and the node hold between them (one entry each at
    // most): the final snapshot gets no room for more.
    u32 room = records::e820_max_entries;
    if (u64(count) + snapshot_spare_descriptors > records::e820_max_entries) {
        u64 bytes = node_header_bytes +
                    u64(e820_entry_bytes) * (u64(count) + snapshot_spare_descriptors - records::e820_max_entries);
        if (bytes > 0xffffffffull) return efi::out_of_resources;
        void* pool = nullptr;
        st = bs->allocate_pool(efi::loader_data, u32(bytes), &pool);
        if (st != efi::success) return st;
        node = static_cast<records::setup_data_node*>(pool);
        node_bytes = u32(bytes);
        room = count + snapshot_spare_descriptors;
        // The node may be appended once boot services are gone and nothing
        // can be reported any more: a chain that links back is cut now, with
        // its warning.
        setup_data_append_point(page);
    }

    // Whatever the map does meanwhile (the node's own pool, the snapshot's,
    // the table's installation, a stale key's re-read), the final map has at
    // most `room` descriptors: a larger one fails the read, before
    // ExitBootServices or at its retry, never the conversion after the exit.
    st = leave_boot_services(image, &context, record_final_memmap, room);
    if (st != efi::success) {
        // Before the first ExitBootServices the node goes back with the rest
        // of the failed boot; after it no boot service may be called.
        if (node && !exit_boot_services_called) bs->free_pool(node);
        return st;
    }

    // Boot services are gone: from here on no firmware call of any kind.
    page->above_1m_kib = above_1m_kib;
    if (convert_final_memmap(page, node, node_bytes) != efi::success) {
        // Not reached while firmware keeps within the room it was given: the
        // final map then fits the page and the node. Without boot services
        // there is no console to report on and no Exit to return through, and
        // the kernel must not start on a truncated map: stop here.
        fatal_halt("The final memory map does not fit the e820 table.");
    }
    return efi::success;
}

}  // namespace stub
