// The command-line options that narrow the placement: mem=, memmap= and
// efi_fake_mem=.
#include "kaslr/kaslr.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/numbers.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

void lower_limit(u64 size) {
    // Several options may give a limit; the smallest non-zero one wins, whatever their order.
    if (size != 0 && size < usable_memory_limit) usable_memory_limit = size;
}

// A region form names memory to keep clear of wherever it starts: one at 0
// (memmap=128M$0) is memory the user reserved like any other, and taking its
// size for a limit would leave every slot inside it. Only a size without a
// start is a limit.
void store_memmap_region(u64 start, u64 size) {
    avoid_table[avoid_memmap_first + static_cast<u32>(memmap_region_count)] = {start, size};
    ++memmap_region_count;
}

// An efi_fake_mem= item size@start:attribute names a region to avoid only
// when the attribute marks it as specific-purpose memory.
bool specific_purpose_attribute(const char* text) {
    u64 attribute;
    return parse_u64_strict(text, 0, &attribute) == 0 && (attribute & efi::memory_sp);
}

// One item of a memmap= or efi_fake_mem= value.
void parse_memmap_item(int mode, const char* item) {
    const char* end;
    const u64 size = parse_size_suffixed(item, &end);
    // An item without a leading number names nothing.
    if (end == item) return;

    switch (*end) {
    case '!':
    case '#':
    case '$':
        store_memmap_region(parse_size_suffixed(end + 1, nullptr), size);
        break;
    case '@':
        if (mode == 1) {
            const u64 start = parse_size_suffixed(end + 1, &end);
            if (*end == ':' && specific_purpose_attribute(end + 1)) store_memmap_region(start, size);
        }
        break;
    default:
        lower_limit(size);
        break;
    }
}

}  // namespace

void parse_memmap_value(int mode, char* value) {
    if (!value) return;
    if (memmap_region_count >= static_cast<s32>(memmap_regions_max)) {
        memmap_overflow = 1;
        return;
    }
    char* item = value;
    for (;;) {
        char* next = strchr(item, ',');
        if (next) *next++ = '\0';

        // The items after one that names nothing are read all the same: a
        // reservation among them must still be kept clear of. Only
        // "exactmap" ends the value.
        if (strncmp(item, "exactmap", 8) == 0) return;
        parse_memmap_item(mode, item);

        if (!next) return;
        if (memmap_region_count >= static_cast<s32>(memmap_regions_max)) {
            memmap_overflow = 1;
            return;
        }
        item = next;
    }
}

void scan_memory_options(u32 cmdline) {
    const char* line = ptr_at<const char>(cmdline);
    const u32 n = strnlen(line, cmdline_scan_max);
    tmp_cmdline = static_cast<char*>(malloc(static_cast<int>(n + 1)));
    if (!tmp_cmdline) fatal_halt("Failed to allocate space for tmp_cmdline");
    memcpy(tmp_cmdline, line, n);
    tmp_cmdline[n] = '\0';

    char* position = skip_white_space(tmp_cmdline);
    while (*position) {
        char* param;
        char* value;
        position = next_cmdline_token(position, &param, &value);

        if (!value && strcmp(param, "--") == 0) break;
        if (strcmp(param, "memmap") == 0) {
            parse_memmap_value(0, value);
        } else if (strcmp(param, "mem") == 0) {
            if (!value || strcmp(value, "nopentium") == 0) continue;
            // A size of 0 (mem=0, mem=, mem=xyz) names no limit; the
            // options after it are read all the same, so that a memmap=
            // reservation later on the line is still kept clear of.
            lower_limit(parse_size_suffixed(value, nullptr));
        } else if (strcmp(param, "efi_fake_mem") == 0) {
            parse_memmap_value(1, value);
        }
    }
    free(tmp_cmdline);
}

}  // namespace stub
