// The second phase of the load-address choice over arbitrary memory maps,
// avoided ranges and setup_data chains built from the input. The page, the
// EFI map and the chain each live in a buffer of their exact size, so that
// AddressSanitizer reports any read outside them; every slot stored and the
// address chosen are checked against the placement rules. A link of the
// chain (or its head) with a high half ends it: its low half names a node
// or a trap that AddressSanitizer reports on any access. The random source
// runs on a processor with RDRAND and a time-stamp counter, or with fewer
// sources down to the i8254 alone, whose counter answers the input's bytes
// and then 0xff, as when no timer is there at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "kaslr/kaslr.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/page.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using stub::mem_region;
using stub::u32;
using stub::u64;
using stub::u8;

constexpr u64 MiB = 0x100000;

u64 range_end(u64 start, u64 size) { return size > ~u64{0} - start ? ~u64{0} : start + size; }

struct input_reader {
    FuzzedDataProvider& fdp;
    u32 anchor;  // the chain buffer's address: ranges may be placed near it

    // An address near 0, near the anchor, below 4 GiB, or anywhere.
    u64 address() {
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return fdp.ConsumeIntegralInRange<u64>(0, 1024) * MiB;
        case 1:
            return static_cast<u64>(anchor) + fdp.ConsumeIntegralInRange<int64_t>(-256, 256) * 4096 -
                   fdp.ConsumeIntegralInRange<u64>(0, 4095);
        case 2:
            return fdp.ConsumeIntegral<u32>();
        default:
            return fdp.ConsumeIntegral<u64>();
        }
    }
    u64 length() {
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return fdp.ConsumeIntegralInRange<u64>(0, 256) * MiB;
        case 1:
            return fdp.ConsumeIntegralInRange<u64>(0, 64 * MiB);
        case 2:
            return fdp.ConsumeIntegral<u32>();
        default:
            return fdp.ConsumeIntegral<u64>();
        }
    }
};

struct chain_node {
    u32 offset;
    u32 type;
    u32 len;
    records::indirect_target target;
    int next;  // index, or -1
    u32 next_high;
    bool to_trap;  // a link with a high half whose low half names the trap
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::deque<u8> pit_bytes;
    static const bool ready = [] {
        stub::install_default_port_hooks();
        fake::state().port_reader = [](uint16_t port) -> uint8_t {
            if (port != 0x40 || pit_bytes.empty()) return 0xff;
            const u8 b = pit_bytes.front();
            pit_bytes.pop_front();
            return b;
        };
        return true;
    }();
    (void)ready;
    FuzzedDataProvider fdp(data, size);

    // The chain first: its buffer's address anchors the other ranges.
    const int node_count = fdp.ConsumeIntegralInRange<int>(0, 12);
    std::vector<chain_node> nodes(node_count);
    u32 chain_size = 0;
    for (chain_node& n : nodes) {
        n.type = fdp.ConsumeBool() ? records::SETUP_INDIRECT : fdp.ConsumeIntegral<u32>();
        n.len = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<u32>(0, 40) : fdp.ConsumeIntegral<u32>();
        n.next = fdp.ConsumeIntegralInRange<int>(-1, node_count - 1);
        n.next_high = fdp.ConsumeBool() ? 0 : fdp.ConsumeIntegral<u32>();
        n.to_trap = n.next_high && one_in(fdp, 4);
        n.offset = chain_size;
        // The bytes of the node that exist: its header and, when its length
        // says so, as much of an indirect target as it can hold.
        chain_size += 16 + (n.len < sizeof(records::indirect_target) ? n.len : sizeof(records::indirect_target));
    }
    u8* chain = static_cast<u8*>(std::malloc(chain_size ? chain_size : 1));
    input_reader in{fdp, stub::addr_of(chain)};
    for (chain_node& n : nodes) {
        n.target.target_type = fdp.ConsumeBool() ? records::SETUP_INDIRECT : fdp.ConsumeIntegral<u32>();
        n.target.target_reserved = 0;
        n.target.target_addr = in.address();
        n.target.target_len = in.length();
    }
    for (chain_node& n : nodes) {
        records::setup_data_node h{};
        const u32 low = n.to_trap    ? stub::addr_of(poisoned_trap())
                        : n.next < 0 ? 0
                                     : stub::addr_of(chain) + nodes[n.next].offset;
        h.node_next = u64{n.next_high} << 32 | low;
        h.node_type = n.type;
        h.node_len = n.len;
        std::memcpy(chain + n.offset, &h, 16);
        const u32 room = n.len < sizeof(records::indirect_target) ? n.len : sizeof(records::indirect_target);
        std::memcpy(chain + n.offset + 16, &n.target, room);
    }

    auto* page = static_cast<records::boot_param_page*>(std::calloc(1, sizeof(records::boot_param_page)));
    stub::active_param_page = page;
    if (node_count && fdp.ConsumeBool()) {
        const u32 high = fdp.ConsumeIntegral<u32>();
        const u32 low = high && one_in(fdp, 4) ? stub::addr_of(poisoned_trap()) : stub::addr_of(chain);
        page->hdr.setup_data = u64{high} << 32 | low;
    }

    // The ranges to avoid and the limits of the first phase.
    std::memset(stub::avoid_table, 0, sizeof(stub::avoid_table));
    for (mem_region& r : stub::avoid_table)
        if (fdp.ConsumeBool()) r = {in.address(), in.length()};
    stub::memmap_region_count = 0;
    stub::memmap_overflow = fdp.ConsumeIntegralInRange<int>(0, 31) == 0;
    stub::usable_memory_limit = fdp.ConsumeBool() ? 512 * MiB : fdp.ConsumeIntegralInRange<u64>(0, 4096 * MiB);
    std::memset(stub::slot_areas, 0, sizeof(stub::slot_areas));
    stub::slot_area_count = 0;
    stub::total_slot_count = 0;
    const u32 output_before = fdp.ConsumeBool() ? 16 * MiB : fdp.ConsumeIntegral<u32>();
    const u32 needed = fdp.ConsumeBool() ? 0xd56000 : fdp.ConsumeIntegralInRange<u32>(0, 256 * MiB);

    // The memory map: e820 entries in the page, or an EFI map of its own.
    std::vector<mem_region> usable;
    const bool efi_road = fdp.ConsumeBool();
    u8* map = nullptr;
    if (efi_road) {
        auto& rec = page->efi_loader;
        rec.loader_signature = fdp.ConsumeBool() ? records::signature_el64 : records::signature_el32;
        rec.memmap_high = fdp.ConsumeIntegralInRange<int>(0, 15) == 0;
        const u32 stride = fdp.ConsumeBool() ? 48 : fdp.ConsumeIntegralInRange<u32>(0, 96);
        const u32 count = fdp.ConsumeIntegralInRange<u32>(0, 40);
        const u32 bytes = stride * count + (stride ? fdp.ConsumeIntegralInRange<u32>(0, stride - 1) : 0);
        map = static_cast<u8*>(std::malloc(bytes ? bytes : 1));
        std::memset(map, 0, bytes);
        for (u32 at = 0; at + 40 <= bytes; at += stride ? stride : bytes + 1) {
            stub::efi_map_descriptor d{};
            d.type = fdp.ConsumeBool() ? efi::conventional_memory : fdp.ConsumeIntegralInRange<u32>(0, 15);
            d.physical_start = in.address();
            d.number_of_pages = in.length() / 4096 + (fdp.ConsumeIntegralInRange<int>(0, 31) == 0 ? ~u64{0} / 8192 : 0);
            d.attribute = fdp.ConsumeIntegralInRange<int>(0, 7) == 0 ? efi::memory_more_reliable : 0;
            std::memcpy(map + at, &d, sizeof(d));
        }
        rec.desc_size = stride;
        rec.memmap_low = stub::addr_of(map);
        rec.memmap_size = bytes;
        if (rec.memmap_high == 0) {
            // What the walk may use: whole descriptors, the reliable ones
            // when any descriptor is marked reliable.
            const u32 n = stride >= 40 ? bytes / stride : 0;
            bool reliable_only = false;
            for (u32 i = 0; i < n; ++i) {
                stub::efi_map_descriptor d;
                std::memcpy(&d, map + i * stride, sizeof(d));
                if (d.attribute & efi::memory_more_reliable) reliable_only = true;
            }
            for (u32 i = 0; i < n; ++i) {
                stub::efi_map_descriptor d;
                std::memcpy(&d, map + i * stride, sizeof(d));
                if (d.type == efi::conventional_memory && (!reliable_only || (d.attribute & efi::memory_more_reliable)))
                    usable.push_back({d.physical_start, d.number_of_pages * 4096});
            }
        }
    }
    const u32 e820_count = fdp.ConsumeIntegralInRange<u32>(0, 255);
    page->e820_count = static_cast<u8>(e820_count);
    for (u32 i = 0; i < e820_count && i < records::e820_max_entries; ++i) {
        const u32 type = fdp.ConsumeBool() ? records::E820_RAM : fdp.ConsumeIntegralInRange<u32>(0, 8);
        page->e820_list[i] = {in.address(), in.length(), type};
    }
    if (!efi_road || page->efi_loader.memmap_high) {
        for (u32 i = 0; i < e820_count && i < records::e820_max_entries; ++i)
            if (page->e820_list[i].range_type == records::E820_RAM)
                usable.push_back({page->e820_list[i].range_base, page->e820_list[i].range_length});
    }

    // Everything that must stay clear of the image.
    std::vector<mem_region> avoid(std::begin(stub::avoid_table), std::end(stub::avoid_table));
    if (page->hdr.setup_data && page->hdr.setup_data >> 32 == 0) {
        // Every node reachable from the head (loops included), up to a link
        // above 4 GiB.
        std::vector<bool> seen(nodes.size(), false);
        for (int i = 0; i >= 0 && !seen[i]; i = nodes[i].next_high ? -1 : nodes[i].next) {
            seen[i] = true;
            const chain_node& n = nodes[i];
            avoid.push_back({stub::addr_of(chain) + n.offset, static_cast<u32>(n.len + 16)});
            if (n.type == records::SETUP_INDIRECT && n.len >= sizeof(records::indirect_target) &&
                n.target.target_type != records::SETUP_INDIRECT)
                avoid.push_back({n.target.target_addr, n.target.target_len});
        }
    }

    fake::state().rdrand_answers = {{true, fdp.ConsumeIntegral<u32>()}};
    fake::state().tsc = fdp.ConsumeIntegral<u64>();
    // The processor's sources: 0 RDRAND and a time-stamp counter, 1 the
    // counter alone, 2 an RDRAND that always fails, 3 neither.
    const int sources = fdp.ConsumeIntegralInRange<int>(0, 3);
    stub::features_read = 1;
    stub::cpu_record.feature_words[0] = sources <= 1 ? 1u << 4 : 0;
    stub::cpu_record.feature_words[4] = sources == 0 || sources == 2 ? 1u << 30 : 0;
    if (sources == 2) fake::state().rdrand_answers.clear();
    const std::vector<u8> pit = fdp.ConsumeBytes<u8>(fdp.ConsumeIntegralInRange<size_t>(0, 12));
    pit_bytes.assign(pit.begin(), pit.end());
    fake::state().ports.clear();

    u32 output = output_before;
    u32 virtual_address = records::kernel_link_address;
    stub::choose_random_slot(&output, needed, &virtual_address);

    // A slot is sound when the whole image lies in one usable range, below
    // the limit, at or above the minimum, and meets nothing to avoid.
    auto sound = [&](u64 a) {
        if (a % (2 * MiB) != 0 || a < stub::min_load_address) return false;
        if (range_end(a, needed) > stub::usable_memory_limit) return false;
        bool inside = false;
        for (const mem_region& r : usable)
            if (r.size <= ~u64{0} - r.start && a >= r.start && a + needed <= r.start + r.size) inside = true;
        if (!inside) return false;
        for (const mem_region& x : avoid)
            if (x.start < a + needed && range_end(x.start, x.size) > a) return false;
        return true;
    };

    CHECK(stub::slot_area_count <= stub::slot_areas_max);
    u64 total = 0;
    for (u32 i = 0; i < stub::slot_area_count; ++i) {
        const stub::slot_area& s = stub::slot_areas[i];
        CHECK(s.count >= 1);
        total += s.count;
        CHECK(sound(s.start));
        CHECK(sound(s.start + u64{s.count - 1} * 2 * MiB));
        for (u32 k = 1; k < s.count && k < 16; ++k) CHECK(sound(s.start + u64{k} * 2 * MiB));
    }
    CHECK(total == stub::total_slot_count);
    if (virtual_address != 0) {
        CHECK(output == virtual_address);
        CHECK(sound(output));
        CHECK(!stub::memmap_overflow);
    } else {
        CHECK(output == output_before);
    }

    std::free(map);
    std::free(page);
    std::free(chain);
    return 0;
}
