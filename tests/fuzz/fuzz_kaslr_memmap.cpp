// memmap= / efi_fake_mem= values and the option scan over a whole command
// line, followed by the rest of the load-address choice over a fixed map.
// The input is the text; its first byte also selects the direct parse's
// mode and how many regions are stored already. The bytes 0x01 to 0x07
// stand for the option names and item words the scan looks for (the stub's
// own string routines give the fuzzer no comparison hints).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kaslr/kaslr.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u32;
using stub::u64;

constexpr u32 MiB = 0x100000;
constexpr u32 default_output = 16 * MiB;
constexpr u32 init_size = 0xd56000;
constexpr u32 needed = 0xd56000;
constexpr u32 input_address = default_output + init_size - 0x600000 + 0x94;

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

std::string expand(const uint8_t* data, size_t size) {
    static const char* const words[] = {"memmap=", "efi_fake_mem=", "mem=", "nokaslr", "exactmap", ":0x40000", " -- "};
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] >= 1 && data[i] <= 7)
            out += words[data[i] - 1];
        else
            out += static_cast<char>(data[i]);
    }
    return out;
}

void reset_globals() {
    std::memset(stub::avoid_table, 0, sizeof(stub::avoid_table));
    stub::memmap_region_count = 0;
    stub::memmap_overflow = 0;
    stub::usable_memory_limit = 512 * MiB;
    stub::tmp_cmdline = nullptr;
    std::memset(stub::slot_areas, 0, sizeof(stub::slot_areas));
    stub::slot_area_count = 0;
    stub::total_slot_count = 0;
    stub::min_load_address = 0;
    stub::early_heap_next = 0;
    stub::early_heap_live = 0;
}

void check_memmap_state(u64 limit_before, int count_before) {
    CHECK(stub::memmap_region_count >= count_before && stub::memmap_region_count <= 4);
    CHECK(stub::usable_memory_limit <= limit_before);
    for (int i = 0; i < 4; ++i) {
        const stub::mem_region& r = stub::avoid_table[stub::avoid_memmap_first + i];
        if (i < count_before) continue;
        if (i < stub::memmap_region_count)
            CHECK(r.start != 0);
        else
            CHECK(r.start == 0 && r.size == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static records::boot_param_page* page = [] {
        auto* p = static_cast<records::boot_param_page*>(std::calloc(1, sizeof(records::boot_param_page)));
        stub::install_default_port_hooks();
        stub::early_heap_setup();
        // The random source's processor: a time-stamp counter only.
        stub::features_read = 1;
        stub::cpu_record.feature_words[0] = 1u << 4;
        return p;
    }();
    if (size == 0) return 0;

    // Direct parse of a value (the bytes after the first one), in place.
    reset_globals();
    const int mode = data[0] & 1;
    const int preset = (data[0] >> 1) % 5;
    for (int i = 0; i < preset; ++i) stub::avoid_table[stub::avoid_memmap_first + i] = {u64{1} << 40, MiB};
    stub::memmap_region_count = preset;
    const std::string value_text = expand(data + 1, size - 1);
    char* value = static_cast<char*>(std::malloc(value_text.size() + 1));
    std::memcpy(value, value_text.c_str(), value_text.size() + 1);
    stub::parse_memmap_value(mode, value);
    check_memmap_state(512 * MiB, preset);
    CHECK(preset < 4 || stub::memmap_overflow);
    std::free(value);

    // The whole input as the command line, in a buffer of its exact size.
    std::memset(page, 0, sizeof(*page));
    stub::active_param_page = page;
    page->hdr.init_size = init_size;
    page->e820_list[0] = {0, 0x9fc00, records::E820_RAM};
    page->e820_list[1] = {MiB, 511 * MiB, records::E820_RAM};
    page->e820_count = 2;
    const std::string text = expand(data, size);
    const size_t line_size = text.size() + 1;
    char* line = static_cast<char*>(std::malloc(line_size));
    std::memcpy(line, text.c_str(), line_size);
    char* original = static_cast<char*>(std::malloc(line_size));
    std::memcpy(original, line, line_size);
    page->hdr.cmd_line_ptr = stub::addr_of(line);
    fake::state().tsc = size * 0x9e3779b9ull;

    reset_globals();
    stub::usable_memory_limit = 0;
    u32 output = default_output;
    u32 virtual_address = records::kernel_link_address;
    stub::randomize_load_address(input_address, 0, &output, needed, &virtual_address);

    CHECK(std::memcmp(line, original, line_size) == 0);
    CHECK(stub::early_heap_live == 0);
    if (page->hdr.loadflags & records::KASLR_FLAG) {
        check_memmap_state(512 * MiB, 0);
        if (virtual_address != 0) {
            CHECK(output == virtual_address);
            CHECK(output % (2 * MiB) == 0);
            CHECK(output >= stub::min_load_address);
            CHECK(u64{output} + needed <= stub::usable_memory_limit);
            for (const stub::mem_region& r : stub::avoid_table) {
                const u64 end = r.size > ~u64{0} - r.start ? ~u64{0} : r.start + r.size;
                CHECK(!(r.start < u64{output} + needed && end > output));
            }
        } else {
            CHECK(output == default_output);
        }
    } else {
        CHECK(output == default_output && virtual_address == records::kernel_link_address);
    }
    std::free(original);
    std::free(line);
    return 0;
}
