// protect_kernel_text over arbitrary code ranges and firmware answers: the
// memory attribute protocol's statuses, or the DXE services' GCD memory
// space map. The GCD descriptors come from the input, laid out from near the
// range's start (each following the last, with gaps and overlaps where the
// input says); GetMemorySpaceDescriptor answers the first descriptor that
// holds the address, or, in the scripted mode, the next descriptor of the
// list whatever the address (a firmware that answers wrongly).
//
// Checks: the walk asks for at most one descriptor more than there are and
// ends; every SetMemorySpaceAttributes asks for write-back alone over a
// non-empty range inside both the code's whole pages and the descriptor just
// answered, which is system memory with RO or XP; the memory attribute
// protocol gets the code's whole pages; the result is a failure only when
// that protocol refused.
#include <cstdint>
#include <vector>

#include "efi/placement.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u32;
using stub::u64;

constexpr u64 page = 4096;

struct gcd_world {
    std::vector<efi::gcd_memory_space_descriptor> map;
    bool scripted = false;
    size_t next = 0;
    unsigned asked = 0;
    bool answered = false;
    efi::gcd_memory_space_descriptor last{};
    efi::status set_status = efi::success;
    unsigned set_calls = 0;
    u64 range_base = 0, range_end = 0;  // the code's whole pages
    efi::status attribute_status[2] = {};
    unsigned attribute_calls = 0;
};
gcd_world world;

bool holds(const efi::gcd_memory_space_descriptor& d, u64 address) {
    return address >= d.base_address && address - d.base_address < d.length;
}

efi::status get_descriptor(efi::physical_address address, efi::gcd_memory_space_descriptor* out) {
    gcd_world& w = world;
    ++w.asked;
    CHECK(w.asked <= w.map.size() + 1);
    w.answered = false;
    if (w.scripted) {
        if (w.next == w.map.size()) return efi::not_found;
        w.last = w.map[w.next++];
    } else {
        size_t i = 0;
        while (i < w.map.size() && !holds(w.map[i], address)) ++i;
        if (i == w.map.size()) return efi::not_found;
        w.last = w.map[i];
    }
    w.answered = true;
    *out = w.last;
    return efi::success;
}

efi::status set_attributes(efi::physical_address base, u64 length, u64 attributes) {
    gcd_world& w = world;
    ++w.set_calls;
    CHECK(w.answered);
    CHECK(w.last.gcd_memory_type == efi::gcd_memory_type_system_memory);
    CHECK(w.last.attributes & (efi::memory_ro | efi::memory_xp));
    CHECK(attributes == efi::memory_wb);
    CHECK(length > 0 && base >= w.range_base && base < w.range_end && length <= w.range_end - base);
    CHECK(holds(w.last, base) && length <= w.last.length - (base - w.last.base_address));
    return w.set_status;
}

efi::status attribute_call(efi::memory_attribute_protocol*, efi::physical_address base, u64 length, u64 attributes,
                           u64 expected) {
    gcd_world& w = world;
    CHECK(base == w.range_base && length == w.range_end - w.range_base && attributes == expected);
    return w.attribute_status[w.attribute_calls++];
}

efi::status set_memory_attributes(efi::memory_attribute_protocol* p, efi::physical_address b, u64 l, u64 a) {
    CHECK(world.attribute_calls == 0);
    return attribute_call(p, b, l, a, efi::memory_ro);
}

efi::status clear_memory_attributes(efi::memory_attribute_protocol* p, efi::physical_address b, u64 l, u64 a) {
    CHECK(world.attribute_calls == 1);
    return attribute_call(p, b, l, a, efi::memory_xp);
}

u64 attributes(FuzzedDataProvider& fdp) {
    u64 a = 0;
    if (fdp.ConsumeBool()) a |= efi::memory_ro;
    if (fdp.ConsumeBool()) a |= efi::memory_xp;
    if (fdp.ConsumeBool()) a |= efi::memory_wb;
    if (one_in(fdp, 8)) a |= fdp.ConsumeIntegral<u64>();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fuzz_firmware::reused_firmware();
    world = {};

    const u32 start = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<u32>(8, 255) * 0x200000u : fdp.ConsumeIntegral<u32>();
    const u32 code = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<u32>(0, 0x2000) * 0x1000u : fdp.ConsumeIntegral<u32>();
    world.range_base = start & ~(page - 1);
    world.range_end = (u64(start) + code + page - 1) & ~(page - 1);

    efi::memory_attribute_protocol protocol{nullptr, set_memory_attributes, clear_memory_attributes};
    efi::dxe_services_table dxe{};
    dxe.hdr.signature = efi::dxe_services_signature;
    dxe.get_memory_space_descriptor = get_descriptor;
    dxe.set_memory_space_attributes = set_attributes;
    const bool with_protocol = one_in(fdp, 4);
    stub::memory_attribute_iface = with_protocol ? &protocol : nullptr;
    stub::dxe_services_ptr = one_in(fdp, 8) ? nullptr : &dxe;
    world.attribute_status[0] = fuzz_firmware::status(fdp);
    world.attribute_status[1] = fuzz_firmware::status(fdp);
    world.set_status = fuzz_firmware::status(fdp);

    // The GCD map: from a little below the start, each descriptor after the
    // last, some with a gap or an overlap, a few anywhere at all.
    world.scripted = one_in(fdp, 4);
    u64 at = start - fdp.ConsumeIntegralInRange<u64>(0, 4) * page;
    const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, 10);
    for (size_t i = 0; i < count; ++i) {
        efi::gcd_memory_space_descriptor d{};
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
            case 5: at += fdp.ConsumeIntegralInRange<u64>(1, 64) * page; break;  // a gap
            case 6: at -= fdp.ConsumeIntegralInRange<u64>(1, 64) * page; break;  // an overlap
            case 7: at = fdp.ConsumeIntegral<u64>(); break;
            default: break;
        }
        d.base_address = at;
        d.length = one_in(fdp, 8) ? fdp.ConsumeIntegral<u64>() : fdp.ConsumeIntegralInRange<u64>(0, 0x4000) * page;
        d.gcd_memory_type = static_cast<efi::gcd_memory_kind>(
            fdp.ConsumeBool() ? efi::gcd_memory_type_system_memory : fdp.ConsumeIntegralInRange<u32>(0, 4));
        d.attributes = attributes(fdp);
        world.map.push_back(d);
        at += d.length;
    }

    const efi::status st = stub::protect_kernel_text(start, code);
    if (with_protocol) {
        CHECK(world.asked == 0 && world.set_calls == 0);
        const efi::status want = world.attribute_status[0] != efi::success ? world.attribute_status[0]
                                                                           : world.attribute_status[1];
        CHECK(st == want);
        CHECK(world.attribute_calls == (world.attribute_status[0] != efi::success ? 1u : 2u));
    } else {
        CHECK(st == efi::success);
        CHECK(world.attribute_calls == 0);
        if (!stub::dxe_services_ptr) CHECK(world.asked == 0);
    }
    return 0;
}
