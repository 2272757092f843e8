// memmap= / efi_fake_mem= values and the option scan over a whole command
// line, followed by the rest of the load-address choice over a fixed map.
// The input is the text; its first byte also selects the direct parse's
// mode and how many regions are stored already. The bytes 0x01 to 0x07
// stand for the option names and item words the scan looks for (the stub's
// own string routines give the fuzzer no comparison hints).
//
// Besides the bounds of the results, a plain model of the well-formed items
// (decimal sizes and starts with an optional K, M or G) checks the parse:
// while no overflow was reported, every well-formed region item is stored
// as a region to avoid, wherever it starts and whatever items or options
// stand before it; a well-formed mem= or limit item is never exceeded by
// the limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
    for (int i = stub::memmap_region_count; i < 4; ++i) {
        const stub::mem_region& r = stub::avoid_table[stub::avoid_memmap_first + i];
        CHECK(r.start == 0 && r.size == 0);
    }
}

// ---- the model of well-formed items ----

// A decimal number of up to six digits without a leading zero, or 0, with an
// optional K, M or G: its value, and the text after it.
std::optional<u64> model_size(const std::string& text, size_t& at) {
    const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    size_t i = at;
    if (digit(i) && text[i] == '0') {
        ++i;
    } else {
        while (digit(i) && i - at < 6) ++i;
    }
    if (i == at || digit(i)) return std::nullopt;
    u64 value = std::stoull(text.substr(at, i - at));
    static const std::string suffixes = "KMG";
    const size_t suffix = i < text.size() ? suffixes.find(char(text[i] & ~0x20)) : std::string::npos;
    if (suffix != std::string::npos) {
        value <<= 10 * (suffix + 1);
        ++i;
    }
    at = i;
    return value;
}

struct model_result {
    std::vector<stub::mem_region> regions;  // well-formed region items
    std::vector<u64> limits;                // well-formed limit items of memmap= / efi_fake_mem=
};

// A hexadecimal attribute "0x..." of up to eight digits with the
// specific-purpose bit, ending the item.
bool model_specific_purpose(const std::string& text) {
    if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) return false;
    if (text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
    return std::stoull(text.substr(2), nullptr, 16) & 0x40000;
}

void model_value(int mode, const std::string& value, model_result& out) {
    size_t begin = 0;
    for (;;) {
        const size_t comma = value.find(',', begin);
        const std::string item = value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (item.compare(0, 8, "exactmap") == 0) return;
        size_t at = 0;
        if (const std::optional<u64> size = model_size(item, at)) {
            if (at == item.size()) {
                out.limits.push_back(*size);
            } else if (item[at] == '!' || item[at] == '#' || item[at] == '$' || (mode == 1 && item[at] == '@')) {
                const char form = item[at++];
                const std::optional<u64> start = model_size(item, at);
                const bool region =
                    start && (form == '@' ? at < item.size() && item[at] == ':' &&
                                                model_specific_purpose(item.substr(at + 1))
                                          : at == item.size());
                if (region) out.regions.push_back({*start, *size});
            }
        }
        if (comma == std::string::npos) return;
        begin = comma + 1;
    }
}

bool model_space(char c) { return (c >= 0x09 && c <= 0x0d) || c == ' ' || c == char(0xa0); }

// The scan over a line without quotes: words split at white space, the
// parameter before the first '=' that is not the word's first byte, "--"
// alone ending the scan. mem_limits receives the well-formed mem= sizes.
model_result model_line(const std::string& line, std::vector<u64>& mem_limits) {
    model_result out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && model_space(line[i])) ++i;
        size_t j = i;
        while (j < line.size() && !model_space(line[j])) ++j;
        const std::string word = line.substr(i, j - i);
        i = j;
        if (word.empty()) break;
        const size_t eq = word.find('=', 1);
        const std::string param = word.substr(0, eq);
        if (eq == std::string::npos) {
            if (param == "--") break;
            continue;
        }
        const std::string value = word.substr(eq + 1);
        if (param == "memmap") model_value(0, value, out);
        if (param == "efi_fake_mem") model_value(1, value, out);
        if (param == "mem") {
            size_t at = 0;
            const std::optional<u64> size = model_size(value, at);
            if (size && at == value.size()) mem_limits.push_back(*size);
        }
    }
    return out;
}

bool stored(const stub::mem_region& r) {
    for (int i = 0; i < stub::memmap_region_count; ++i) {
        const stub::mem_region& s = stub::avoid_table[stub::avoid_memmap_first + i];
        if (s.start == r.start && s.size == r.size) return true;
    }
    return false;
}

// While no overflow was reported, every item was read: each well-formed
// region is stored and no well-formed limit is exceeded.
void check_model(const model_result& m) {
    if (stub::memmap_overflow) return;
    for (const stub::mem_region& r : m.regions) CHECK(stored(r));
    for (u64 limit : m.limits) CHECK(limit == 0 || stub::usable_memory_limit <= limit);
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
    if (value_text.find('\0') == std::string::npos) {
        model_result m;
        model_value(mode, value_text, m);
        check_model(m);
    }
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
        // The scan reads the line up to its NUL, at most 2047 bytes.
        const std::string seen = text.substr(0, std::min(text.find('\0'), size_t{2047}));
        if (seen.find('"') == std::string::npos) {
            std::vector<u64> mem_limits;
            check_model(model_line(seen, mem_limits));
            for (u64 limit : mem_limits) CHECK(limit == 0 || stub::usable_memory_limit <= limit);
        }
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
