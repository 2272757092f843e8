// What the UEFI fixtures of the boot tests (the UEFI test loader, the
// initial-RAM-disk provider and the other programs of this folder) share:
// their lines on the firmware console, reading a file of their own volume,
// and the memory routines the compiler may call. Header-only: each fixture
// is one freestanding, position-independent program, in which nothing may
// need run-time relocation.
#pragma once

#include "records/uefi.h"
#include "records/boot_params.h"

namespace fixture {

using records::u16, records::u32, records::u64, records::u8;

// UEFI 2.10, 13.5.1: EFI_FILE_PROTOCOL (the part used here).
struct file_protocol {
    alignas(8) u64 revision;
    efi::status (*open)(file_protocol* self, file_protocol** out, const efi::char16* name, u64 mode, u64 attributes);
    efi::status (*close)(file_protocol* self);
    void* delete_file;
    efi::status (*read)(file_protocol* self, efi::uintn* size, void* buffer);
    void* write;
    void* get_position;
    void* set_position;
    efi::status (*get_info)(file_protocol* self, const efi::guid* type, efi::uintn* size, void* buffer);
};
static_assert(offsetof(file_protocol, open) == 8);
static_assert(offsetof(file_protocol, read) == 20);
static_assert(offsetof(file_protocol, get_info) == 36);

// UEFI 2.10, 13.4.1: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.
struct simple_file_system {
    alignas(8) u64 revision;
    efi::status (*open_volume)(simple_file_system* self, file_protocol** root);
};
static_assert(offsetof(simple_file_system, open_volume) == 8);

// UEFI 2.10, 13.5.16: EFI_FILE_INFO (up to FileSize).
struct file_info_head {
    alignas(8) u64 size;
    alignas(8) u64 file_size;
};

constexpr efi::guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr u64 file_mode_read = 1;

// The program's system table and the word that begins its console lines
// ("efi-loader", "initrd-provider"), set first by its entry point.
inline efi::system_table* systab;
inline const char* line_tag;

// ---- console ----

inline void put(const char* text) {
    efi::char16 buffer[128];
    u32 n = 0;
    auto flush = [&] {
        buffer[n] = 0;
        systab->con_out->output_string(systab->con_out, buffer);
        n = 0;
    };
    for (; *text; ++text) {
        if (*text == '\n') buffer[n++] = '\r';
        buffer[n++] = static_cast<u8>(*text);
        if (n >= 120) flush();
    }
    if (n) flush();
}

inline void put_hex(u32 value) {
    char text[11] = "0x";
    for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 15];
    text[10] = 0;
    put(text);
}

// "TAG: TEXT\n"
inline void say(const char* text) {
    put(line_tag);
    put(": ");
    put(text);
    put("\n");
}

// "TAG: KEY: 0x........\n"
inline void report(const char* key, u32 value) {
    put(line_tag);
    put(": ");
    put(key);
    put(": ");
    put_hex(value);
    put("\n");
}

[[noreturn]] inline void give_up(const char* why, efi::status status, efi::handle image) {
    put(line_tag);
    put(": error: ");
    put(why);
    put(" (status ");
    put_hex(status);
    put(")\n");
    systab->boot->exit(image, status ? status : efi::load_error, 0, nullptr);
    for (;;) asm volatile("hlt");
}

// ---- memory and files ----

inline void* allocate_pool(efi::memory_type type, u32 size, efi::handle image) {
    void* p = nullptr;
    const efi::status st = systab->boot->allocate_pool(type, size, &p);
    if (st != efi::success) give_up("AllocatePool failed", st, image);
    return p;
}

struct loaded_file {
    u8* data;
    u32 size;
};

inline efi::loaded_image* own_loaded_image(efi::handle image) {
    efi::loaded_image* self = nullptr;
    const efi::status st =
        systab->boot->handle_protocol(image, &efi::loaded_image_protocol_guid, reinterpret_cast<void**>(&self));
    if (st != efi::success) give_up("no loaded image protocol", st, image);
    return self;
}

// The root directory of the volume that the program was loaded from.
inline file_protocol* own_volume(const efi::loaded_image* self, efi::handle image) {
    simple_file_system* fs = nullptr;
    efi::status st = systab->boot->handle_protocol(self->device_handle, &efi::simple_file_system_protocol_guid,
                                                   reinterpret_cast<void**>(&fs));
    if (st != efi::success) give_up("no file system on the program's volume", st, image);
    file_protocol* root = nullptr;
    st = fs->open_volume(fs, &root);
    if (st != efi::success) give_up("cannot open the volume", st, image);
    return root;
}

// Reads a whole file of the volume into pool memory of the given type.
inline loaded_file read_file(file_protocol* root, const char* name, efi::memory_type type, efi::handle image) {
    efi::char16 wide[256];
    u32 n = 0;
    for (; name[n] && n < 255; ++n) wide[n] = static_cast<u8>(name[n]);
    wide[n] = 0;
    file_protocol* file = nullptr;
    efi::status st = root->open(root, &file, wide, file_mode_read, 0);
    if (st != efi::success) give_up("cannot open the file", st, image);

    alignas(8) u8 info[512];
    efi::uintn info_size = sizeof(info);
    st = file->get_info(file, &file_info_guid, &info_size, info);
    if (st != efi::success) give_up("cannot read the file's size", st, image);
    const u64 size = reinterpret_cast<const file_info_head*>(info)->file_size;
    if (size == 0 || size > 0x10000000) give_up("the file is empty or too large", efi::load_error, image);

    loaded_file f{static_cast<u8*>(allocate_pool(type, static_cast<u32>(size), image)), static_cast<u32>(size)};
    efi::uintn got = f.size;
    st = file->read(file, &got, f.data);
    if (st != efi::success || got != f.size) give_up("cannot read the file", st, image);
    file->close(file);
    return f;
}

}  // namespace fixture

// The compiler may call these for copies and clears.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
    fixture::u8* out = static_cast<fixture::u8*>(d);
    const fixture::u8* in = static_cast<const fixture::u8*>(s);
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
    return d;
}

extern "C" void* memset(void* d, int c, size_t n) {
    fixture::u8* out = static_cast<fixture::u8*>(d);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<fixture::u8>(c);
    return d;
}
