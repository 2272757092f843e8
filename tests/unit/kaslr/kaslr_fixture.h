// Shared set-up of the KASLR tests: a fresh fake machine, a page, the console
// on a fake UART whose bytes the tests read back, the subsystem's globals
// zeroed, and helpers that build memory maps and setup_data chains.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kaslr/kaslr.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "tests/fakes/fake_platform.h"

namespace kaslr_test {

using stub::addr_of;
using stub::mem_region;
using stub::u32;
using stub::u64;
using stub::u8;

constexpr u32 MiB = 0x100000;
constexpr u64 GiB = 0x40000000;
constexpr u32 uart = 0x3f8;

inline void reset_kaslr_globals() {
    std::memset(stub::avoid_table, 0, sizeof(stub::avoid_table));
    stub::memmap_region_count = 0;
    stub::memmap_overflow = 0;
    stub::usable_memory_limit = 0;
    stub::tmp_cmdline = nullptr;
    std::memset(stub::slot_areas, 0, sizeof(stub::slot_areas));
    stub::slot_area_count = 0;
    stub::total_slot_count = 0;
    stub::min_load_address = 0;
}

// Processor features as CPUID leaf 1 reports them.
inline void set_cpu(bool rdrand, bool tsc) {
    stub::features_read = 0;
    stub::cpu_record = {};
    auto& s = fake::state();
    s.cpuid_leaves[0] = {1, 0, 0, 0};
    s.cpuid_leaves[1] = {0x600, 0, rdrand ? 1u << 30 : 0u, tsc ? 1u << 4 : 0u};
}

// Zeroed memory from mmap, which a 32-bit process gets near the top of its
// address space: host objects that stand for firmware memory (the page, a
// command line) then lie far above the tests' memory maps below 512 MiB.
struct high_block {
    size_t size;
    void* mem;
    explicit high_block(size_t n)
        : size((n + 4095) & ~size_t{4095}),
          mem(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~high_block() {
        if (mem != MAP_FAILED) ::munmap(mem, size);
    }
    high_block(const high_block&) = delete;
    high_block& operator=(const high_block&) = delete;
    template <typename T>
    T* as() const {
        return static_cast<T*>(mem);
    }
};

struct KaslrTest : ::testing::Test {
    high_block page_block{sizeof(records::boot_param_page)};
    records::boot_param_page& page = *page_block.as<records::boot_param_page>();
    // Answers for port reads other than the UART's status register.
    std::function<uint8_t(uint16_t)> other_ports;

    void SetUp() override {
        ASSERT_NE(page_block.mem, MAP_FAILED);
        fake::reset();
        stub::active_param_page = &page;
        stub::install_default_port_hooks();
        stub::con_cols = 0;
        stub::con_rows = 0;
        stub::console_serial_port = uart;
        fake::state().port_reader = [this](uint16_t port) -> uint8_t {
            if (port == uart + 5) return 0x20;
            return other_ports ? other_ports(port) : 0xff;
        };
        set_cpu(false, false);
        reset_kaslr_globals();
        stub::early_heap_next = 0;
        stub::early_heap_live = 0;
        stub::early_heap_setup();
        // Host objects stand for firmware memory; the tests' memory maps lie
        // below 512 MiB and must not meet them by chance.
        ASSERT_GE(addr_of(&page), 0x20000000u);
    }

    // Console text so far, with the UART's carriage returns dropped.
    std::string console() const {
        std::string out;
        for (const auto& a : fake::state().ports)
            if (a.kind == fake::port_access::write8 && a.port == uart && a.value != '\r')
                out += static_cast<char>(a.value);
        return out;
    }
    void clear_console() { fake::state().ports.clear(); }

    void add_e820(u64 base, u64 length, u32 type = records::E820_RAM) {
        page.e820_list[page.e820_count++] = {base, length, type};
    }
};

// Anonymous memory at a fixed low address, so that setup_data nodes and
// other blobs can lie inside the test's memory maps.
struct low_arena {
    static constexpr u32 base = 0x10000000;  // 256 MiB
    static constexpr u32 size = 16 * MiB;
    void* mem = MAP_FAILED;
    low_arena() {
        mem = ::mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(base)), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (mem != MAP_FAILED && mem != reinterpret_cast<void*>(static_cast<uintptr_t>(base))) {
            ::munmap(mem, size);
            mem = MAP_FAILED;
        }
    }
    ~low_arena() {
        if (ok()) ::munmap(mem, size);
    }
    bool ok() const { return mem != MAP_FAILED; }
    template <typename T>
    T* at(u32 address) const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
    }
};

// Writes a setup_data node at `address` and returns it.
inline records::setup_data_node* put_node(u32 address, u32 type, u32 len, u64 next = 0) {
    auto* node = reinterpret_cast<records::setup_data_node*>(static_cast<uintptr_t>(address));
    node->node_next = next;
    node->node_type = type;
    node->node_len = len;
    return node;
}

inline records::indirect_target* target_of(records::setup_data_node* node) {
    return reinterpret_cast<records::indirect_target*>(node + 1);
}

// The slots that the stored areas describe, area by area.
inline std::vector<u64> stored_slots() {
    std::vector<u64> out;
    for (u32 i = 0; i < stub::slot_area_count; ++i)
        for (u32 k = 0; k < stub::slot_areas[i].count; ++k) out.push_back(stub::slot_areas[i].start + u64{k} * 2 * MiB);
    return out;
}

// An independent statement of which slots a region offers: every 2 MiB
// boundary at or above the minimum from which the image fits inside the
// region and below the limit, and meets none of the ranges to avoid (a range
// of length 0 counts when it lies strictly inside the image; a range that
// claims to run past 2^64 covers everything above its start; a region that
// does offers nothing).
inline u64 saturated_end(const mem_region& r) { return r.size > ~u64{0} - r.start ? ~u64{0} : r.start + r.size; }

inline std::vector<u64> expected_slots(const std::vector<mem_region>& regions, u32 minimum, u32 image, u64 limit,
                                       const std::vector<mem_region>& avoid) {
    std::vector<u64> out;
    for (const mem_region& r : regions) {
        if (r.size > ~u64{0} - r.start) continue;
        const u64 end = std::min(r.start + r.size, limit);
        const u64 first = std::max<u64>(r.start, minimum);
        if (first > end) continue;
        for (u64 a = (first + 2 * MiB - 1) & ~u64{2 * MiB - 1}; a <= end && end - a >= image; a += 2 * MiB) {
            bool clear = true;
            for (const mem_region& x : avoid)
                if (x.start < a + image && saturated_end(x) > a) clear = false;
            if (clear) out.push_back(a);
        }
    }
    return out;
}

}  // namespace kaslr_test
