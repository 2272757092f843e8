#include "efi/alloc_random.h"

#include "efi/efi_globals.h"
#include "efi/memory.h"

namespace stub {

namespace {

constexpr u64 page_size = 4096;

struct slot_bounds {
    u32 align;    // effective alignment, at least a page
    u32 lowest;   // effective minimum address
    u32 highest;  // last byte an allocation may occupy
    u64 size;     // bytes, whole pages (64-bit: a size near 4 GiB must not wrap to 0)
};

u64 round_up(u64 value, u32 align) { return (value + align - 1) & ~u64(align - 1); }
u64 round_down(u64 value, u32 align) { return value & ~u64(align - 1); }

// The lowest aligned start within a descriptor.
u64 first_slot(const map_descriptor& d, const slot_bounds& b) {
    return round_up(d.physical_start > b.lowest ? d.physical_start : b.lowest, b.align);
}

// The number of aligned starts in the descriptor at which the allocation
// lies wholly inside it and within the bounds.
u32 count_slots(const map_descriptor& d, const slot_bounds& b) {
    if (d.type != efi::conventional_memory || (d.attribute & efi::memory_hot_pluggable)) return 0;
    // A range that starts above the bound offers nothing; one without pages
    // neither (its last byte would come out as start - 1, wrapping at 0).
    if (d.physical_start > b.highest || d.number_of_pages == 0) return 0;

    // Last byte of the range, lowered to the bound. From here on every value
    // lies below 2^33: a range of 4 GiB or more reaches past any u32 bound.
    u64 end = d.number_of_pages >= (u64(1) << 20) ? u64(b.highest)
                                                   : d.physical_start + (d.number_of_pages << 12) - 1;
    if (end > b.highest) end = b.highest;
    if (end < b.size) return 0;

    const u64 first = first_slot(d, b);
    const u64 top = round_down(end + 1 - b.size, b.align);  // highest start that still fits
    if (top < first) return 0;
    return u32(top - first) / b.align + 1;
}

}  // namespace

efi::status alloc_random_aligned(u32 size, u32 align, u32* out, u32 seed, efi::memory_type type, u32 min, u32 max) {
    efi_map_record* map = nullptr;
    efi::status st = snapshot_memory_map(&map, 0, 0);
    if (st != efi::success) return st;

    slot_bounds b;
    b.align = align < page_size ? u32(page_size) : align;
    b.lowest = min ? min : b.align;
    b.highest = max;
    b.size = round_up(size, u32(page_size));

    u8* const descriptors = map->descriptors();
    const u32 stride = map->descriptor_size;
    const u32 nd = whole_descriptors(map->map_size, stride);
    auto descriptor = [&](u32 i) -> map_descriptor& {
        return *reinterpret_cast<map_descriptor*>(descriptors + i * stride);
    };

    // First walk: count the slots of each descriptor. The counts are kept in
    // the snapshot's own VirtualStart fields (the snapshot is private), so
    // the choice needs no list of its own.
    u32 total = 0;
    u32 reliable_total = 0;
    for (u32 i = 0; i < nd; ++i) {
        map_descriptor& d = descriptor(i);
        const u32 count = count_slots(d, b);
        d.virtual_start = count;
        total += count;
        if (d.attribute & efi::memory_more_reliable) reliable_total += count;
    }

    // More reliable memory is preferred whenever it offers any slot.
    const bool reliable_only = reliable_total != 0;
    if (reliable_only) total = reliable_total;

    // The seed maps proportionally onto the slots: the high half of
    // total * seed lies in 0 .. total - 1.
    u32 target = u32((u64(total) * seed) >> 32);

    st = efi::out_of_resources;
    if (total != 0) {
        for (u32 i = 0; i < nd; ++i) {
            const map_descriptor& d = descriptor(i);
            if (reliable_only && !(d.attribute & efi::memory_more_reliable)) continue;
            const u32 count = u32(d.virtual_start);
            if (target >= count) {
                target -= count;
                continue;
            }
            efi::physical_address address = first_slot(d, b) + u64(target) * b.align;
            // One attempt only: if the firmware refuses this address, the
            // caller hears so; another slot is never tried.
            st = firmware_systab->boot->allocate_pages(efi::allocate_address, type, u32(b.size >> 12),
                                                       &address);
            if (st == efi::success) *out = u32(address);
            break;
        }
    }

    firmware_systab->boot->free_pool(map);
    return st;
}

}  // namespace stub
