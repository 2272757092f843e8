#include "efi/options.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/format.h"
#include "efi/graphics.h"
#include "efi/tpm.h"
#include "runtime/cmdline.h"
#include "runtime/string_routines.h"

namespace stub {

constinit u8 nokaslr_flag = 0;
constinit u8 noinitrd_flag = 0;
constinit u8 nochunk_flag = 0;
constinit u8 disable_early_pci_dma_flag = 1;
constinit graphics_request_record graphics_request = {};
constinit u8 load_option_descriptor_warned = 0;
constinit u8 load_option_workaround_warned = 0;

namespace {

// EFI_LOAD_OPTION (UEFI 2.10, 3.1.3): Attributes u32, FilePathListLength
// u16, then the NUL-terminated UTF-16 Description. Only LOAD_OPTION_ACTIVE
// (bit 0), LOAD_OPTION_HIDDEN (bit 3) and the category (bits 8 to 12) may be
// set in a record taken as one.
constexpr u32 load_option_attribute_mask = 0xffffe0f6u;
constexpr u32 load_option_header_size = 6;

u16 read_u16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 read_u32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

bool is_high_surrogate(u16 u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(u16 u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of a UTF-16 text of `units` units, up to a 0 unit or a line
// feed, cut before the last white space outside quotes when it passes
// cmdline_max_length.
u32 cmdline_length(const u8* text, u32 units) {
    u32 length = 0;
    u32 cut = 0;
    bool in_quotes = false;
    for (u32 i = 0; i < units; ++i) {
        const u16 u = read_u16(text + 2 * i);
        if (u == 0 || u == '\n') break;
        if (u <= 0x7f) {
            if (u == '"') in_quotes = !in_quotes;
            else if (is_space(char(u)) && !in_quotes) cut = length;
            length += 1;
        } else if (u <= 0x7ff) {
            length += 2;
        } else if (is_high_surrogate(u) && i + 1 < units && is_low_surrogate(read_u16(text + 2 * (i + 1)))) {
            length += 4;
            ++i;
        } else if (is_high_surrogate(u) && i + 1 == units) {
            // A high surrogate at the very end is dropped.
        } else {
            length += 3;  // any other unit; an unpaired surrogate becomes U+FFFD
        }
        if (length > cmdline_max_length) {
            efi_log(EFI_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
            return cut;
        }
    }
    return length;
}

}  // namespace

void loadoptions_descriptor_fixup(const void** options, u32* size) {
    const u8* const data = static_cast<const u8*>(*options);
    const u32 total = *size;
    if (!data || total < load_option_header_size) return;
    if (read_u32(data) & load_option_attribute_mask) return;
    const u32 file_path_list_length = read_u16(data + 4);

    // Description: UTF-16 units up to and including a 0 unit.
    u32 offset = load_option_header_size;
    for (;;) {
        if (total - offset < 2) return;
        const u16 unit = read_u16(data + offset);
        offset += 2;
        if (unit == 0) break;
    }

    // FilePathList: device-path nodes up to and including the end node.
    const u32 list_start = offset;
    for (;;) {
        if (total - offset < 4) return;
        const u8 type = data[offset];
        const u8 sub_type = data[offset + 1];
        const u32 length = read_u16(data + offset + 2);
        if (length < 4 || length > total - offset) return;
        offset += length;
        if ((type & 0x7f) == 0x7f && sub_type == 0xff) break;
    }
    if (offset != list_start + file_path_list_length) return;

    if (!load_option_descriptor_warned) {
        load_option_descriptor_warned = 1;
        efi_log(EFI_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_workaround_warned) {
        load_option_workaround_warned = 1;
        efi_log(EFI_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    const u32 remaining = total - offset;
    *options = remaining ? data + offset : nullptr;
    *size = remaining;
}

char* loadoptions_to_cmdline(const efi::loaded_image* image, u32* out_size) {
    const void* options = image->load_options;
    u32 size = image->load_options_size;

    // The LoadOptions are measured exactly as the firmware gave them, before
    // the fix-up; a failed measurement does not change the command line.
    if (size != 0) tpm_measure_tagged(addr_of(options), size, tpm_event_load_options);

    loadoptions_descriptor_fixup(&options, &size);

    const u32 length = options ? cmdline_length(static_cast<const u8*>(options), size / 2) : 0;

    void* buffer = nullptr;
    if (firmware_systab->boot->allocate_pool(efi::loader_data, length + 1, &buffer) != efi::success) return nullptr;
    char* cmdline = static_cast<char*>(buffer);
    snprintf(cmdline, length + 1, "%.*ls", s32(length), options);
    *out_size = length + 1;
    return cmdline;
}

efi::status parse_stub_options(const char* cmdline) {
    if (!cmdline) return efi::success;

    // Only a copy is tokenised (the tokeniser cuts it in place), and only
    // the first cmdline_max_length bytes are read.
    const u32 length = strnlen(cmdline, cmdline_max_length);
    void* buffer = nullptr;
    const efi::status status = firmware_systab->boot->allocate_pool(efi::loader_data, length + 1, &buffer);
    if (status != efi::success) return status;
    char* copy = static_cast<char*>(buffer);
    memcpy(copy, cmdline, length);
    copy[length] = 0;

    char* p = skip_white_space(copy);
    while (*p) {
        char* param;
        char* value;
        p = next_cmdline_token(p, &param, &value);
        if (!value && strcmp(param, "--") == 0) break;

        if (strcmp(param, "nokaslr") == 0) {
            nokaslr_flag = 1;
        } else if (strcmp(param, "quiet") == 0) {
            efi_log_level = 4;
        } else if (strcmp(param, "noinitrd") == 0) {
            noinitrd_flag = 1;
        } else if (strcmp(param, "efi") == 0 && value) {
            nochunk_flag = comma_list_contains(value, "nochunk");
            // "novamap" is accepted and has no effect here.
            if (comma_list_contains(value, "disable_early_pci_dma")) disable_early_pci_dma_flag = 1;
            if (comma_list_contains(value, "no_disable_early_pci_dma")) disable_early_pci_dma_flag = 0;
            if (comma_list_contains(value, "debug")) efi_log_level = 10;
        } else if (strcmp(param, "video") == 0 && value && strncmp(value, "efifb:", 6) == 0) {
            parse_efifb_option(value + 6);
        }
    }

    firmware_systab->boot->free_pool(copy);
    return efi::success;
}

}  // namespace stub
