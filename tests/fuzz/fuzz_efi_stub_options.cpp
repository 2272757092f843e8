// The stub's option parser and the pre-scan for the options that turn
// physical randomisation off, over any command line. Input bytes 0x80 to
// 0x98 stand for the option words and separators (so that the fuzzer
// reaches every option without a dictionary); the others are taken as they
// are. A line of 2047 bytes or more is given to the parser without a NUL
// (it reads no further than 2047 bytes); a shorter one ends in a NUL at the
// end of its block. The pre-scan reads the whole line, up to the first NUL
// of the text, from a copy that ends there. The first input byte can make
// the pool allocation fail.
//
// Checks: the status is EFI_SUCCESS (or the pool's status, with nothing
// changed), the line itself is unchanged, the copy is freed, every option
// variable holds one of the values an option can give it, and, for lines
// without quotes, the variables match a plain model of the options. The
// pre-scan names the first of its option texts, in table order, with which
// some word of the line begins (words split at white space, quotes and
// "--" taken as ordinary bytes).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/entry.h"
#include "efi/firmware_console.h"
#include "efi/options.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void* outstanding = nullptr;
bool fail_pool = false;
uint32_t last_request = 0;

efi::status allocate_pool(efi::memory_type type, efi::uintn size, void** buffer) {
    check(type == efi::loader_data && outstanding == nullptr);
    last_request = size;
    if (fail_pool) return efi::device_error;
    outstanding = malloc(size);
    *buffer = outstanding;
    return efi::success;
}

efi::status free_pool(void* buffer) {
    check(buffer == outstanding);
    free(buffer);
    outstanding = nullptr;
    return efi::success;
}

efi::status output_string(efi::simple_text_output*, const efi::char16*) {
    check(false);  // the parser prints nothing
    return efi::success;
}

const char* const words[] = {
    "nokaslr", "quiet", "noinitrd", "efi=", "nochunk", "novamap", "disable_early_pci_dma",
    "no_disable_early_pci_dma", "debug", "video=", "efifb:", "--", ",", "=", "\"", " ", "\t", "\n", "efi",
    "video", "mem=", "memmap=", "efi_fake_mem=", "hugepages=", "high",
};
constexpr size_t word_count = sizeof words / sizeof words[0];
static_assert(word_count == 0x19);

struct model {
    int nokaslr = 0, noinitrd = 0, nochunk = 0, pci_dma = 1, log_level = 7;
};

bool model_space(char c) { return (c >= 0x09 && c <= 0x0d) || c == ' ' || c == char(0xa0); }

bool list_has(const std::string& list, const std::string& word) {
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        if (list.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == word) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

// The options of a line without quotes: words split at white space, the
// parameter before the first '=' that is not the word's first byte.
model expected_options(const std::string& line) {
    model m;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && model_space(line[i])) ++i;
        if (i == line.size()) break;
        size_t j = i;
        while (j < line.size() && !model_space(line[j])) ++j;
        const std::string word = line.substr(i, j - i);
        i = j;
        const size_t eq = word.find('=', 1);
        const std::string param = word.substr(0, eq);
        const bool has_value = eq != std::string::npos;
        const std::string value = has_value ? word.substr(eq + 1) : "";
        if (param == "--" && !has_value) break;
        if (param == "nokaslr") m.nokaslr = 1;
        if (param == "quiet") m.log_level = 4;
        if (param == "noinitrd") m.noinitrd = 1;
        if (param == "efi" && has_value) {
            // An empty list has no elements (a trailing comma adds none).
            const bool any = !value.empty();
            m.nochunk = any && list_has(value, "nochunk");
            if (any && list_has(value, "disable_early_pci_dma")) m.pci_dma = 1;
            if (any && list_has(value, "no_disable_early_pci_dma")) m.pci_dma = 0;
            if (any && list_has(value, "debug")) m.log_level = 10;
        }
    }
    return m;
}

// The pre-scan's texts in table order, and the first one with which a word
// of the line begins.
const char* const blocking_texts[] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};

int expected_blocking_slot(const std::string& line) {
    std::vector<std::string> line_words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && model_space(line[i])) ++i;
        size_t j = i;
        while (j < line.size() && !model_space(line[j])) ++j;
        if (j > i) line_words.push_back(line.substr(i, j - i));
        i = j;
    }
    for (int slot = 0; slot < 4; ++slot) {
        for (const std::string& w : line_words)
            if (w.rfind(blocking_texts[slot], 0) == 0) return slot;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 1) return 0;
    fail_pool = data[0] == 0xff;
    ++data;
    --n;

    efi::simple_text_output con_out{};
    con_out.output_string = &output_string;
    efi::boot_services boot{};
    boot.allocate_pool = &allocate_pool;
    boot.free_pool = &free_pool;
    efi::system_table systab{};
    systab.con_out = &con_out;
    systab.boot = &boot;
    stub::firmware_systab = &systab;
    stub::efi_log_level = 7;
    stub::nokaslr_flag = stub::noinitrd_flag = stub::nochunk_flag = 0;
    stub::disable_early_pci_dma_flag = 1;
    stub::graphics_request = {};

    std::string text;
    for (size_t i = 0; i < n && text.size() < 4096; ++i) {
        if (data[i] >= 0x80 && data[i] < 0x80 + word_count) text += words[data[i] - 0x80];
        else text += char(data[i]);
    }
    n = text.size();
    const bool terminated = n < 2047;
    char* line = static_cast<char*>(malloc(n + terminated));
    memcpy(line, text.data(), n);
    if (terminated) line[n] = 0;
    char* before = static_cast<char*>(malloc(n + 1));
    memcpy(before, line, n + terminated);

    const efi::status status = stub::parse_stub_options(line);
    check(memcmp(line, before, n + terminated) == 0);
    check(outstanding == nullptr);
    const size_t length = strnlen(line, 2047);
    check(last_request == length + 1);
    if (fail_pool) {
        check(status == efi::device_error);
        check(stub::efi_log_level == 7 && stub::nokaslr_flag == 0 && stub::noinitrd_flag == 0 &&
              stub::nochunk_flag == 0 && stub::disable_early_pci_dma_flag == 1);
    } else {
        check(status == efi::success);
        check(stub::efi_log_level == 7 || stub::efi_log_level == 4 || stub::efi_log_level == 10);
        check(stub::nokaslr_flag <= 1 && stub::noinitrd_flag <= 1 && stub::nochunk_flag <= 1 &&
              stub::disable_early_pci_dma_flag <= 1);
        check(stub::graphics_request.req_kind <= 4);  // video=efifb: items reach parse_efifb_option
        const std::string seen(line, length);
        if (seen.find('"') == std::string::npos) {
            const model m = expected_options(seen);
            check(stub::nokaslr_flag == m.nokaslr && stub::noinitrd_flag == m.noinitrd &&
                  stub::nochunk_flag == m.nochunk && stub::disable_early_pci_dma_flag == m.pci_dma &&
                  stub::efi_log_level == m.log_level);
        }
    }

    const std::string prescan_line = text.substr(0, text.find('\0'));
    const char* found = stub::find_kaslr_blocking_option(prescan_line.c_str());
    const int slot = expected_blocking_slot(prescan_line);
    check(slot < 0 ? found == nullptr : found == stub::kaslr_blocking_options[slot]);

    free(before);
    free(line);
    stub::firmware_systab = nullptr;
    return 0;
}
