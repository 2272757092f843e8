#include "efi/option_files.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

constexpr u32 page_size = 4096;

// ceil(size / 4096) without the wrap that size + 4095 would suffer.
u32 pages_for(u32 size) { return (size >> 12) + ((size & (page_size - 1)) != 0); }

// LoadOptions may start at any byte (the OptionalData of an EFI_LOAD_OPTION
// follows device-path nodes of any length), so units are read byte by byte.
u16 unit_at(const u8* text, u32 index) { return u16(text[2 * index] | text[2 * index + 1] << 8); }

// Finds the next occurrence of the option from unit *pos on and builds the
// name that follows it in `name` (NUL-terminated, '/' stored as '\'). The
// option is a plain substring: a longer word ending in it matches too, but
// only when at least one unit follows it. On a match *pos moves behind the
// name and its terminator; units of a name longer than 255 stay and are
// searched on.
bool next_option_name(const u8* text, u32 units, u32* pos, const efi::char16* option, u32 option_bytes,
                      efi::char16* name) {
    const u32 option_units = (option_bytes >> 1) + (option_bytes & 1);
    u32 at = *pos;
    for (;; ++at) {
        if (units - at <= option_units) return false;
        if (memcmp(text + 2 * at, option, option_bytes) == 0) break;
    }
    u32 p = at + option_units;

    // Leading separators: the name is a path from the volume's root.
    while (p < units && (unit_at(text, p) == '\\' || unit_at(text, p) == '/')) ++p;

    u32 length = 0;
    while (p < units && length < file_name_max_units) {
        const u16 unit = unit_at(text, p++);
        if (unit == 0 || unit == ' ' || unit == '\n') break;
        name[length++] = unit == '/' ? u16('\\') : unit;
    }
    name[length] = 0;
    *pos = p;
    return true;
}

// Pages for `size` bytes below soft_limit when that is the lower bound, once
// more below hard_limit when there was no room; else below hard_limit.
efi::status alloc_file_buffer(u32 size, u32* out, u32 soft_limit, u32 hard_limit) {
    if (soft_limit < hard_limit) {
        const efi::status st = alloc_pages_below(size, out, soft_limit);
        if (st != efi::out_of_resources) return st;
    }
    return alloc_pages_below(size, out, hard_limit);
}

}  // namespace

efi::status load_option_files(const efi::loaded_image* image, const efi::char16* option, u32 option_bytes,
                              u32 soft_limit, u32 hard_limit, u32* base_out, u32* size_out) {
    if (!base_out || !size_out) return efi::invalid_parameter;

    // A copy of the pair: the fix-up replaces it by the OptionalData of an
    // EFI_LOAD_OPTION. Unlike the command line, the search runs over every
    // unit, past NUL units and line feeds.
    const void* options = image->load_options;
    u32 options_size = image->load_options_size;
    loadoptions_descriptor_fixup(&options, &options_size);
    const u8* const text = static_cast<const u8*>(options);
    const u32 units = text ? options_size / 2 : 0;

    const u32 read_chunk = nochunk_flag ? read_chunk_unlimited : read_chunk_default;
    efi::boot_services* const bs = firmware_systab->boot;
    efi::file_protocol* volume = nullptr;
    u32 base = 0;   // the file buffer, 0 until the first byte needs one
    u32 total = 0;  // bytes of all files read so far
    file_info_record record;

    u32 pos = 0;
    while (next_option_name(text, units, &pos, option, option_bytes, record.file_name)) {
        efi::status st;
        if (!volume) {
            efi::simple_file_system_protocol* fs = nullptr;
            st = bs->handle_protocol(image->device_handle, &efi::simple_file_system_protocol_guid,
                                     reinterpret_cast<void**>(&fs));
            // Interfaces reported with success but left null are not there:
            // no file system on the device, no root, no file.
            if (st == efi::success && !fs) st = efi::unsupported;
            if (st != efi::success) {
                efi_log(EFI_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
                return st;
            }
            efi::file_protocol* root = nullptr;
            st = fs->open_volume(fs, &root);
            if (st == efi::success && !root) st = efi::not_found;
            if (st != efi::success) {
                efi_log(EFI_LOG_ERROR "ERROR: Failed to open volume\n");
                return st;
            }
            volume = root;
        }

        efi::file_protocol* file = nullptr;
        st = volume->open(volume, &file, record.file_name, efi::file_mode_read, 0);
        if (st == efi::success && !file) st = efi::not_found;
        if (st != efi::success) {
            efi_log(EFI_LOG_ERROR "ERROR: Failed to open file: %ls\n", record.file_name);
            volume->close(volume);
            return_pages(total, base);
            return st;
        }

        // The fixed part is cleared first (the name behind it is the one
        // just opened). A GetInfo that reports success with a record shorter
        // than that part, or with more bytes than the record holds, has not
        // written the file's size: a failed read, as with Read.
        memset(&record.info, 0, sizeof(record.info));
        efi::uintn info_size = sizeof(record);
        st = file->get_info(file, &efi::file_info_guid, &info_size, &record);
        if (st == efi::success && (info_size < sizeof(record.info) || info_size > sizeof(record) ||
                                   record.info.size < sizeof(record.info)))
            st = efi::device_error;
        if (st != efi::success) {
            efi_log(EFI_LOG_ERROR "ERROR: Failed to get file info\n");
            file->close(file);
            volume->close(volume);
            return_pages(total, base);
            return st;
        }

        // The sizes are 32-bit: files that together pass 4 GiB cannot be
        // held below 4 GiB, and are refused before a byte of this one is
        // read, as an allocation that cannot succeed.
        const u64 grown = u64(total) + record.info.file_size;
        st = grown > 0xffffffffull ? efi::out_of_resources : efi::success;
        const u32 new_total = u32(grown);

        // A new buffer only when the page-rounded size grows: it takes the
        // old contents, and the old pages go back at once.
        if (st == efi::success && pages_for(new_total) > pages_for(total)) {
            u32 new_base = 0;
            st = alloc_file_buffer(new_total, &new_base, soft_limit, hard_limit);
            if (st == efi::success) {
                if (total) memcpy(ptr_at<void>(new_base), ptr_at<const void>(base), total);
                return_pages(total, base);
                base = new_base;
            }
        }
        if (st != efi::success) {
            efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
            file->close(file);
            volume->close(volume);
            return_pages(total, base);
            return st;
        }

        // Read in pieces of at most read_chunk bytes, advancing by what Read
        // reports. A Read that reports success with no byte, or with more
        // bytes than asked for, before the file's end is a failed read: the
        // loop would never end, or would run past the buffer.
        u32 missing = new_total - total;
        while (missing) {
            const efi::uintn asked = missing < read_chunk ? missing : read_chunk;
            efi::uintn got = asked;
            st = file->read(file, &got, ptr_at<u8>(base) + (new_total - missing));
            if (st == efi::success && (got == 0 || got > asked)) st = efi::device_error;
            if (st != efi::success) {
                efi_log(EFI_LOG_ERROR "ERROR: Failed to read file\n");
                file->close(file);
                volume->close(volume);
                return_pages(new_total, base);
                return st;
            }
            missing -= got;
        }
        file->close(file);
        total = new_total;
    }

    *base_out = base;
    *size_out = total;
    if (volume) volume->close(volume);
    return total ? efi::success : efi::not_ready;
}

}  // namespace stub
