// Slot areas: every free RAM range of the firmware's memory map, cut around
// the avoided ranges and the setup_data blobs into runs of 2 MiB-aligned
// addresses at which the whole image fits.
#include "kaslr/kaslr.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "runtime/setup_data_chain.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

constexpr u64 u64_max = ~u64{0};

// The end of a range; a range that claims to run past 2^64 covers
// everything above its start.
u64 range_end(u64 start, u64 size) { return size > u64_max - start ? u64_max : start + size; }

// The lowest of the candidate ranges that overlap [start, end).
struct overlap_search {
    u64 start;
    u64 end;
    bool found = false;
    u64 s = 0;
    u64 n = 0;

    void consider(u64 cs, u64 cn) {
        if (cs < end && range_end(cs, cn) > start && (!found || cs < s)) {
            found = true;
            s = cs;
            n = cn;
        }
    }
};

void find_lowest_overlap(overlap_search& search) {
    for (const mem_region& r : avoid_table) search.consider(r.start, r.size);
    // Every node once, also on a chain that links back into itself.
    const u64 head = active_param_page->hdr.setup_data;
    for_each_setup_data_node(head, [&](u32 address, const records::setup_data_node& node) {
        search.consider(address, static_cast<u32>(node.node_len + sizeof(records::setup_data_node)));
        // The blob of an indirect node is read only when the node is long
        // enough to hold its description.
        if (node.node_type == records::SETUP_INDIRECT && node.node_len >= sizeof(records::indirect_target)) {
            const auto* target =
                ptr_at<const records::indirect_target>(address + static_cast<u32>(sizeof(records::setup_data_node)));
            if (target->target_type != records::SETUP_INDIRECT) search.consider(target->target_addr, target->target_len);
        }
    });
}

bool slot_areas_full() { return slot_area_count >= slot_areas_max; }

// Returns false when the walk must end because slot_areas is full.
bool carve_and_check(const mem_region& region, u32 minimum, u32 image_size) {
    carve_region_slots(region, minimum, image_size);
    if (!slot_areas_full()) return true;
    console_write("Aborted e820/efi memmap scan (slot_areas full)!\n");
    return false;
}

void walk_e820_list(u32 minimum, u32 image_size) {
    const records::boot_param_page& page = *active_param_page;
    // The page holds 128 entries; a larger count cannot name more of them.
    u32 count = page.e820_count;
    if (count > records::e820_max_entries) count = records::e820_max_entries;
    for (u32 i = 0; i < count; ++i) {
        const records::e820_entry& e = page.e820_list[i];
        if (e.range_type != records::E820_RAM) continue;
        if (!carve_and_check({e.range_base, e.range_length}, minimum, image_size)) return;
    }
}

void walk_efi_memory_map(const records::efi_loader_record& record, u32 minimum, u32 image_size) {
    const u32 stride = record.desc_size;
    u32 count = stride ? record.memmap_size / stride : 0;
    // A stride shorter than a descriptor would make the last descriptors
    // reach past the map; such a map is not read at all.
    if (stride < sizeof(efi_map_descriptor)) count = 0;
    // Nor is a descriptor whose bytes would run past 4 GiB.
    if (count != 0 && record.memmap_low != 0) {
        const u32 room = 0u - record.memmap_low;
        if (count > room / stride) count = room / stride;
    }
    auto descriptor = [&](u32 i) -> const efi_map_descriptor& {
        return *ptr_at<const efi_map_descriptor>(record.memmap_low + i * stride);
    };

    bool reliable_only = false;
    for (u32 i = 0; i < count; ++i)
        if (descriptor(i).attribute & efi::memory_more_reliable) reliable_only = true;

    for (u32 i = 0; i < count; ++i) {
        const efi_map_descriptor& d = descriptor(i);
        if (d.type != efi::conventional_memory) continue;
        if (reliable_only && !(d.attribute & efi::memory_more_reliable)) continue;
        if (!carve_and_check({d.physical_start, d.number_of_pages * 4096}, minimum, image_size)) return;
    }
}

}  // namespace

void store_slot_area(const mem_region& piece, u32 image_size) {
    if (slot_areas_full()) return;
    const u32 count = static_cast<u32>(((piece.size - image_size) >> 21) + 1);
    slot_areas[slot_area_count++] = {piece.start, count};
    total_slot_count += count;
}

void carve_region_slots(const mem_region& region, u32 minimum, u32 image_size) {
    u64 cur = region.start > minimum ? region.start : minimum;
    // A region whose end wraps past 2^64 ends below its start: nothing fits.
    const u64 region_end = region.start + region.size;
    const u64 end = region_end < usable_memory_limit ? region_end : usable_memory_limit;

    if (slot_areas_full()) return;
    for (;;) {
        // Nothing above the last aligned address can lie below end.
        if (cur > u64_max - (slot_alignment - 1)) return;
        const u64 start = (cur + slot_alignment - 1) & ~(slot_alignment - 1);
        if (end < start) return;
        const u64 piece = end - start;
        if (piece < image_size) return;

        overlap_search search{start, end};
        find_lowest_overlap(search);
        if (!search.found) {
            store_slot_area({start, piece}, image_size);
            return;
        }
        if (search.s >= start + image_size) store_slot_area({start, search.s - start}, image_size);
        cur = range_end(search.s, search.n);
        if (slot_areas_full()) return;
    }
}

void walk_memory_map(u32 minimum, u32 image_size) {
    const records::efi_loader_record& record = active_param_page->efi_loader;
    const char* signature = reinterpret_cast<const char*>(&record.loader_signature);
    if (strncmp(signature, "EL32", 4) == 0 || strncmp(signature, "EL64", 4) == 0) {
        if (record.memmap_high == 0) {
            walk_efi_memory_map(record, minimum, image_size);
            return;
        }
        print_warning("EFI memmap is above 4GB, can't be handled now on x86_32. EFI should be disabled.\n");
    }
    walk_e820_list(minimum, image_size);
}

}  // namespace stub
