// The "initrd=" search, the name parsing and the file loading over fuzzed
// LoadOptions, against a small file system in which every name stands for a
// file whose size and bytes follow from the name (some names are missing,
// some files empty, a few claim more than 4 GiB). The first input byte
// chooses a misaligned start, efi=nochunk, short reads and a retry below the
// hard limit, and whether the rest is taken as text (each byte one UTF-16
// unit, the byte 0x01 standing for the units of "initrd=") or as raw bytes;
// the second byte chooses a firmware call that fails, or (bit 6) that lies
// instead: a HandleProtocol, OpenVolume or Open that answers success and
// hands out nothing, a Read that answers success with no byte or (bit 7)
// with more bytes than it was asked for (it writes only those); the other
// calls answer truly then. The LoadOptions are held in a block of exactly
// their size.
//
// Checks: every name reaching Open is NUL-terminated, at most 255 units,
// without '/', NUL, space or line feed, and does not start with '\'; no Read
// asks for more than 1 MiB without nochunk, nor for more than the file has;
// on success the buffer holds exactly the opened files one after the other;
// on EFI_NOT_READY the outputs are 0 and 0; on any other result they are
// untouched; in every case every file and the volume are closed and every
// page and pool block is given back (except the buffer on success). A lie
// ends the load like a failure.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/initrd.h"
#include "efi/option_files.h"
#include "efi/options.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct file_entry {
    efi::file_protocol protocol;  // first: the handle handed out
    bool root;
    std::u16string name;
    uint64_t info_size;
    uint32_t size;
    uint32_t position;
    uint32_t seed;
};

struct world {
    std::map<efi::file_protocol*, file_entry*> open;
    std::map<uint32_t, uint32_t> pages;  // address -> page count
    std::vector<std::u16string> opened;   // names successfully opened, in order
    unsigned calls = 0;
    unsigned fail_at = 0;  // the nth firmware call fails (0: none)
    efi::status fail_status = 0;
    bool lie = false;        // the nth call lies instead
    bool lie_long = false;   // a lying Read reports more bytes than asked
    bool failed = false;     // the nth call failed or lied
    bool short_reads = false;
    bool retry_below_hard = false;
    bool nochunk = false;
    unsigned allocations = 0;
};
world* w = nullptr;

// What the current call does: answer truly, fail, or (for the calls that
// can) lie.
enum class answer { truth, failure, lie };

answer answer_now(bool can_lie) {
    if (++w->calls != w->fail_at || (w->lie && !can_lie)) return answer::truth;
    w->failed = true;
    return w->lie ? answer::lie : answer::failure;
}

bool fails_now() { return answer_now(false) == answer::failure; }

uint32_t name_hash(const std::u16string& name) {
    uint32_t h = 2166136261u;
    for (char16_t ch : name) h = (h ^ ch) * 16777619u;
    return h;
}

// Every fifth name is an empty file; the others hold up to 9000 bytes.
uint32_t file_size_of(uint32_t h) { return h % 5 == 0 ? 0 : (h >> 8) % 9000; }

uint8_t content_byte(uint32_t seed, uint32_t i) { return uint8_t(seed + i * 31 + (i >> 7)); }

std::u16string text_of(const efi::char16* s) {
    std::u16string out;
    for (; *s; ++s) out.push_back(char16_t(*s));
    return out;
}

efi::status file_open(efi::file_protocol*, efi::file_protocol**, const efi::char16*, uint64_t, uint64_t);
efi::status file_close(efi::file_protocol* self);
efi::status file_read(efi::file_protocol* self, efi::uintn* size, void* buffer);
efi::status file_get_info(efi::file_protocol* self, const efi::guid*, efi::uintn* size, void* buffer);

file_entry* new_entry(bool root) {
    file_entry* e = new file_entry{};
    e->protocol.open = file_open;
    e->protocol.close = file_close;
    e->protocol.read = file_read;
    e->protocol.get_info = file_get_info;
    e->root = root;
    w->open[&e->protocol] = e;
    return e;
}

efi::status file_open(efi::file_protocol* self, efi::file_protocol** out, const efi::char16* name, uint64_t mode,
                      uint64_t attributes) {
    check(w->open.count(self) && w->open[self]->root);
    check(mode == efi::file_mode_read && attributes == 0);
    size_t n = 0;
    while (name[n]) ++n;  // an overrun would show under ASan
    check(n <= stub::file_name_max_units);
    for (size_t i = 0; i < n; ++i) check(name[i] != '/' && name[i] != ' ' && name[i] != '\n');
    check(n == 0 || name[0] != '\\');
    const answer a = answer_now(true);
    if (a == answer::failure) return w->fail_status;
    if (a == answer::lie) return efi::success;  // and no handle

    const std::u16string s = text_of(name);
    const uint32_t h = name_hash(s);
    if (h % 7 == 0) return efi::not_found;
    file_entry* e = new_entry(false);
    e->name = s;
    e->seed = h;
    e->size = file_size_of(h);
    e->info_size = h % 23 == 0 ? 0x100000000ull + e->size : e->size;
    w->opened.push_back(s);
    *out = &e->protocol;
    return efi::success;
}

efi::status file_close(efi::file_protocol* self) {
    auto it = w->open.find(self);
    check(it != w->open.end());
    delete it->second;
    w->open.erase(it);
    return efi::success;
}

efi::status file_read(efi::file_protocol* self, efi::uintn* size, void* buffer) {
    auto it = w->open.find(self);
    check(it != w->open.end() && !it->second->root);
    file_entry* e = it->second;
    check(*size <= (w->nochunk ? stub::read_chunk_unlimited : stub::read_chunk_default));
    check(*size <= e->size - e->position);
    const answer a = answer_now(true);
    if (a == answer::failure) return w->fail_status;
    uint32_t n = *size;
    if (w->short_reads && n > 777) n = 777;
    if (a == answer::lie && !w->lie_long) n = 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) out[i] = content_byte(e->seed, e->position + i);
    e->position += n;
    *size = a == answer::lie && w->lie_long ? *size + 1 + e->seed % 4096 : n;
    return efi::success;
}

efi::status file_get_info(efi::file_protocol* self, const efi::guid* type, efi::uintn* size, void* buffer) {
    auto it = w->open.find(self);
    check(it != w->open.end() && !it->second->root);
    check(memcmp(type, &efi::file_info_guid, sizeof(efi::guid)) == 0);
    check(*size == stub::file_info_record_size);
    if (fails_now()) return w->fail_status;
    file_entry* e = it->second;
    efi::file_info info{};
    info.size = sizeof(info) + (e->name.size() + 1) * 2;
    info.file_size = e->info_size;
    memcpy(buffer, &info, sizeof(info));
    memcpy(static_cast<uint8_t*>(buffer) + sizeof(info), e->name.c_str(), (e->name.size() + 1) * 2);
    return efi::success;
}

efi::status open_volume(efi::simple_file_system_protocol*, efi::file_protocol** root) {
    const answer a = answer_now(true);
    if (a == answer::failure) return w->fail_status;
    if (a == answer::lie) return efi::success;  // and no root
    *root = &new_entry(true)->protocol;
    return efi::success;
}

efi::simple_file_system_protocol file_system = {0x10000, open_volume};
int device_handle_slot;

efi::status handle_protocol(efi::handle h, const efi::guid* g, void** iface) {
    check(h == &device_handle_slot);
    check(memcmp(g, &efi::simple_file_system_protocol_guid, sizeof(efi::guid)) == 0);
    const answer a = answer_now(true);
    if (a == answer::failure) return w->fail_status;
    if (a == answer::lie) return efi::success;  // and no interface
    *iface = &file_system;
    return efi::success;
}

efi::status allocate_pages(efi::allocate_type type, efi::memory_type mem, efi::uintn pages,
                           efi::physical_address* address) {
    check(type == efi::allocate_max_address && mem == efi::loader_data && pages > 0);
    ++w->allocations;
    if (fails_now()) return w->fail_status;
    if (w->retry_below_hard && *address == 0x7fffffff) return efi::out_of_resources;
    if (pages > 64) return efi::out_of_resources;
    void* p = malloc(size_t(pages) * 4096);
    memset(p, 0xa5, size_t(pages) * 4096);
    w->pages[stub::addr_of(p)] = pages;
    *address = stub::addr_of(p);
    return efi::success;
}

efi::status free_pages(efi::physical_address address, efi::uintn pages) {
    auto it = w->pages.find(uint32_t(address));
    check(it != w->pages.end() && it->second == pages);
    free(stub::ptr_at<void>(uint32_t(address)));
    w->pages.erase(it);
    return efi::success;
}

efi::status output_string(efi::simple_text_output*, const efi::char16*) { return efi::success; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 2) return 0;
    const uint8_t mode = data[0];
    const uint8_t failure = data[1];
    data += 2;
    n -= 2;

    world state;
    w = &state;
    state.short_reads = mode & 2;
    state.nochunk = mode & 4;
    state.retry_below_hard = mode & 8;
    state.fail_at = failure & 15;
    state.lie = failure & 0x40;
    state.lie_long = failure & 0x80;
    static constexpr efi::status statuses[4] = {efi::device_error, efi::not_found, efi::out_of_resources,
                                                efi::access_denied};
    state.fail_status = statuses[(failure >> 4) & 3];

    efi::simple_text_output con_out{};
    con_out.output_string = output_string;
    efi::boot_services boot{};
    boot.allocate_pages = allocate_pages;
    boot.free_pages = free_pages;
    boot.handle_protocol = handle_protocol;
    efi::system_table systab{};
    systab.con_out = &con_out;
    systab.boot = &boot;
    stub::firmware_systab = &systab;
    stub::nochunk_flag = state.nochunk;
    stub::efi_log_level = 7;
    stub::load_option_descriptor_warned = 0;
    stub::load_option_workaround_warned = 0;

    std::vector<uint8_t> options;
    if (mode & 0x10) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == 1) {
                for (char16_t ch : std::u16string(u"initrd=")) options.insert(options.end(), {uint8_t(ch), 0});
            } else {
                options.insert(options.end(), {data[i], 0});
            }
        }
    } else {
        options.assign(data, data + n);
    }
    n = options.size();

    // Nothing lies after the n bytes of LoadOptions: a read past them shows.
    const uint32_t misalign = mode & 1;
    uint8_t* block = static_cast<uint8_t*>(malloc(n + misalign ? n + misalign : 1));
    if (n) memcpy(block + misalign, options.data(), n);

    efi::loaded_image image{};
    image.device_handle = &device_handle_slot;
    image.load_options = block + misalign;
    image.load_options_size = uint32_t(n);

    uint32_t base = 0xdeadbeef;
    uint32_t size = 0xdeadbeef;
    const efi::status st = stub::load_option_files(&image, stub::initrd_option_text, 14, 0x7fffffff, 0xffffffff,
                                                   &base, &size);
    check(state.open.empty());
    if (st == efi::success) {
        // One buffer holding every opened file, in order.
        check(state.pages.size() == 1 && state.pages.begin()->first == base);
        check(size > 0 && size <= state.pages.begin()->second * 4096);
        const uint8_t* p = stub::ptr_at<const uint8_t>(base);
        uint32_t at = 0;
        for (const auto& name : state.opened) {
            const uint32_t h = name_hash(name);
            const uint32_t file_size = file_size_of(h);
            for (uint32_t i = 0; i < file_size; ++i) check(p[at + i] == content_byte(h, i));
            at += file_size;
        }
        check(at == size);
        free_pages(base, state.pages.begin()->second);
    } else if (st == efi::not_ready) {
        check(base == 0 && size == 0);
        check(state.allocations == 0);
    } else {
        check(base == 0xdeadbeef && size == 0xdeadbeef);
        check(state.failed || st == efi::not_found || st == efi::out_of_resources);
    }
    check(state.pages.empty());
    free(block);
    stub::firmware_systab = nullptr;
    w = nullptr;
    return 0;
}
