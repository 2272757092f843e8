// alloc_random_aligned over arbitrary memory maps and bounds: the kernel
// placement's bounds (a region of up to 64 MiB, 2 MiB-aligned, between
// 16 MiB and 512 MiB) or any size, power-of-two alignment, minimum and
// maximum; any seed; descriptors of free memory (now and then more reliable
// or hot-pluggable, or of another type) from an address near the bottom,
// with gaps, some of any length or anywhere at all, at any stride (also
// shorter than a descriptor); a map that changes right before up to three
// calls (the GetMemoryMap reads, the snapshot's AllocatePool, the
// AllocatePages of the chosen slot), descriptors taken out or put in, now
// and then with a new descriptor size; one failing firmware call; and a
// GetMemoryMap that claims more bytes than it wrote.
//
// Checks: the address is the one a plain model of the slot search gives for
// the map as the snapshot read it (every slot of free, not hot-pluggable
// memory inside the bounds counted, more reliable memory preferred whenever
// it offers a slot, the seed mapped proportionally onto the slots), asked
// for once with AllocateAddress and, on success, aligned, at or above the
// minimum and ending at or below the maximum; a read that claims more than
// its buffer fails before any allocation; without slots the result is
// EFI_OUT_OF_RESOURCES; on failure the out variable is untouched and no page
// is allocated; the snapshot is given back in every case.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "efi/alloc_random.h"
#include "efi/placement.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u32;
using stub::u64;

constexpr u64 page = 4096;

struct descriptor_maker {
    FuzzedDataProvider& fdp;
    u64 at = 0;

    efi::memory_descriptor next() {
        if (one_in(fdp, 4)) at += fdp.ConsumeIntegralInRange<u64>(1, 0x4000) * page;  // a gap
        if (one_in(fdp, 32)) at = fdp.ConsumeIntegral<u64>();
        const u32 type = one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<u32>(0, 15) : efi::conventional_memory;
        const u64 pages = one_in(fdp, 16) ? fdp.ConsumeIntegral<u64>() : fdp.ConsumeIntegralInRange<u64>(0, 0x10000);
        u64 attribute = 0;
        if (one_in(fdp, 4)) attribute |= efi::memory_more_reliable;
        if (one_in(fdp, 8)) attribute |= efi::memory_hot_pluggable;
        if (one_in(fdp, 16)) attribute = fdp.ConsumeIntegral<u64>();
        const efi::memory_descriptor d = fake::descriptor(type, at, pages, attribute);
        at += pages * page;
        return d;
    }
};

struct bounds {
    u32 size, align, min, max;
};

// The slot search as a plain model: the address of the seed's slot, or
// none (0 with `found` false).
struct choice {
    bool found = false;
    u64 address = 0;
};

choice model(const std::vector<efi::memory_descriptor>& map, u32 stride, const bounds& b, u32 seed) {
    if (stride < sizeof(efi::memory_descriptor)) return {};
    const u64 align = b.align < page ? page : b.align;
    const u64 lowest = b.min ? b.min : align;
    const u64 size = (u64(b.size) + page - 1) / page * page;
    // Each descriptor's slots: the aligned starts from its start (or the
    // minimum) on at which the whole allocation ends inside it and at or
    // below the maximum.
    std::vector<u64> first(map.size()), slots(map.size());
    u64 all = 0, reliable = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        const efi::memory_descriptor& d = map[i];
        if (d.type != efi::conventional_memory || (d.attribute & efi::memory_hot_pluggable)) continue;
        if (d.physical_start > b.max || d.number_of_pages == 0) continue;
        // Pages beyond 4 GiB reach past any bound anyway.
        const u64 pages = d.number_of_pages < (u64(1) << 20) ? d.number_of_pages : (u64(1) << 20);
        const u64 end = std::min<u64>(d.physical_start + pages * page, u64(b.max) + 1);  // exclusive
        first[i] = (std::max<u64>(d.physical_start, lowest) + align - 1) / align * align;
        if (end < size || first[i] > end - size) continue;
        slots[i] = (end - size - first[i]) / align + 1;
        all += slots[i];
        if (d.attribute & efi::memory_more_reliable) reliable += slots[i];
    }
    const bool reliable_only = reliable != 0;
    const u64 total = reliable_only ? reliable : all;
    CHECK(total < (u64(1) << 32));
    if (total == 0) return {};
    u64 target = (total * seed) >> 32;
    for (size_t i = 0; i < map.size(); ++i) {
        if (reliable_only && !(map[i].attribute & efi::memory_more_reliable)) continue;
        if (target < slots[i]) return {true, first[i] + target * align};
        target -= slots[i];
    }
    CHECK(false);
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();
    // The address is recorded, never mapped: no allocation costs memory.
    fw.map_fixed_pages = false;
    fw.allocation_limit = 0;

    fw.descriptor_size = fuzz_firmware::descriptor_size(fdp);
    bounds b{};
    if (!one_in(fdp, 4)) {
        b = {fdp.ConsumeIntegralInRange<u32>(1, 64 << 20), stub::kernel_region_alignment, stub::kernel_region_lowest,
             stub::kernel_region_highest};
    } else {
        b.size = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<u32>(0, 1 << 24) : fdp.ConsumeIntegral<u32>();
        b.align = u32(1) << fdp.ConsumeIntegralInRange<u32>(0, 31);
        b.min = fdp.ConsumeIntegral<u32>();
        b.max = fdp.ConsumeIntegral<u32>();
    }
    const u32 seed = fdp.ConsumeIntegral<u32>();
    const efi::memory_type type = fdp.ConsumeBool() ? efi::loader_code : efi::loader_data;

    descriptor_maker make{fdp, fdp.ConsumeIntegralInRange<u64>(0, 64) * 0x100000};
    const size_t count = fuzz_firmware::map_length(fdp);
    for (size_t i = 0; i < count; ++i) fw.memory_map.push_back(make.next());

    fuzz_firmware::change_map_while_working(fdp, fw, {"GetMemoryMap", "AllocatePool", "AllocatePages"},
                                            [&] { return make.next(); });
    // The map and stride that the snapshot's read wrote.
    std::vector<efi::memory_descriptor> read;
    u32 read_stride = 0;
    fuzz_firmware::also_before_call(fw, [&](const fake::firmware_call& c) {
        if (c.name != "GetMemoryMap" || !c.args[1]) return;
        read = fw.memory_map;
        read_stride = fw.descriptor_size;
    });
    fuzz_firmware::inject_failure(fdp, fw, {"GetMemoryMap", "AllocatePool", "AllocatePages", "FreePool"});
    fuzz_firmware::inject_size_excess(fdp, fw, {"GetMemoryMap"});

    const u32 untouched = 0x5a5a5a5a;
    u32 out = untouched;
    const efi::status st = stub::alloc_random_aligned(b.size, b.align, &out, seed, type, b.min, b.max);
    fw.before_call = nullptr;

    // The snapshot goes back, unless its FreePool was made to fail.
    const std::vector<fake::firmware_call> frees = fw.calls_named("FreePool");
    CHECK(fw.outstanding_pools.empty() || (frees.size() == 1 && frees[0].injected));
    const std::vector<fake::firmware_call> allocations = fw.calls_named("AllocatePages");
    CHECK(allocations.size() <= 1);
    if (st != efi::success) {
        CHECK(out == untouched);
        CHECK(fw.outstanding_pages.empty());
    }

    // The snapshot's read; one that claims more than its buffer fails.
    const std::vector<fake::firmware_call> reads = fw.calls_named("GetMemoryMap");
    const fake::firmware_call* snapshot_read = reads.size() == 2 ? &reads[1] : nullptr;
    if (!snapshot_read || snapshot_read->result != efi::success) {
        CHECK(st != efi::success && allocations.empty());
        return 0;
    }
    if (snapshot_read->out > snapshot_read->args[0]) {
        CHECK(st == efi::buffer_too_small && allocations.empty());
        return 0;
    }

    // A claim of fewer bytes than were written leaves the descriptors past
    // it out; bytes claimed past the written descriptors are the fresh
    // pool's filler, of no memory type.
    if (read_stride) read.resize(std::min<u64>(read.size(), snapshot_read->out / read_stride));
    const choice want = model(read, read_stride, b, seed);
    if (!want.found) {
        CHECK(st == efi::out_of_resources && allocations.empty());
        return 0;
    }
    const u64 pages = (u64(b.size) + page - 1) / page;
    CHECK(allocations.size() == 1);
    CHECK((allocations[0].args == std::vector<uint64_t>{efi::allocate_address, type, pages, want.address}));
    CHECK(st == allocations[0].result);
    if (st == efi::success) {
        const u64 align = b.align < page ? page : b.align;
        CHECK(out == want.address && out % align == 0 && out >= (b.min ? b.min : align));
        CHECK(u64(out) + pages * page - 1 <= b.max);
        CHECK(fw.outstanding_pages.size() == 1 && fw.outstanding_pages.begin()->first == out);
    }
    return 0;
}
