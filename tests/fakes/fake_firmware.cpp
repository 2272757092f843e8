#include "tests/fakes/fake_firmware.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#ifndef MAP_FIXED_NOREPLACE
// Headers that predate the flag do not define it. With the flag, mmap fails when the range is
// already in use, where plain MAP_FIXED would silently replace the mapping that is there.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace fake {

namespace {

// The table functions are plain function pointers with no context argument, so they reach their
// state through this pointer. It is null until the first firmware() or reset_firmware().
firmware_state* current = nullptr;

constexpr uint64_t page = 4096;
// Written over new page and pool memory, so that callers do not see the zeroes which fresh mmap
// pages hold.
constexpr uint8_t fill_byte = 0xa5;

// The lowest byte, 0x42, is 'B', so on a little-endian host the eight bytes read in memory in the
// order of the quoted text.
constexpr uint64_t boot_services_signature = 0x56524553544f4f42ull;     // "BOOTSERV"
constexpr uint64_t runtime_services_signature = 0x56524553544e5552ull;  // "RUNTSERV"

void* host_ptr(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
uint64_t host_addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A null string gives an empty one, which lets a service record its text argument before it has
// checked the pointer.
std::u16string text_of(const efi::char16* s) {
    std::u16string out;
    if (s)
        for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
    return out;
}

// Records a call and decides whether it is carried out: an answer means it is
// not (a call after the exit, or an injected failure).
struct call_scope {
    firmware_state& fw;
    // An index and not a reference, because fw.calls may reallocate when later calls are logged,
    // for example by a before_call hook that itself calls a service.
    size_t index;
    std::optional<efi::status> preempted;

    call_scope(const char* name, std::vector<uint64_t> args, const efi::guid* g = nullptr,
               std::u16string text = {})
        : fw(firmware()) {
        firmware_call c;
        c.name = name;
        c.nth = ++fw.occurrences[name];
        c.args = std::move(args);
        if (g) c.guid = *g;
        c.text = std::move(text);
        c.after_exit = fw.boot_services_exited;
        fw.calls.push_back(c);
        index = fw.calls.size() - 1;
        if (fw.before_call) fw.before_call(c);
        if (c.after_exit) {
            preempted = efi::unsupported;
            return;
        }
        for (const auto& f : fw.failures)
            if (f.name == c.name && (f.nth == 0 || f.nth == c.nth)) {
                fw.calls[index].injected = true;
                preempted = f.status;
                return;
            }
    }
    efi::status finish(efi::status st, uint64_t out = 0) {
        fw.calls[index].result = st;
        fw.calls[index].out = out;
        return st;
    }
    efi::status finish_preempted() { return finish(*preempted); }
    // The bytes this call claims beyond those it wrote (size_excess).
    uint32_t excess() const {
        const auto it = fw.size_excess.find(fw.calls[index].name);
        return it == fw.size_excess.end() ? 0 : it->second;
    }
};

// Refuses free memory types as the type of an allocation, and the gap between the last standard
// type and 0x70000000. Types from 0x70000000 upwards pass.
bool bad_allocation_type(efi::memory_type type) {
    return type == efi::conventional_memory || type == efi::persistent_memory ||
           (type > efi::persistent_memory && type < 0x70000000u);
}

// Maps exactly at the address or returns null; it does not displace an existing mapping of the
// host process.
void* map_fixed(uint64_t address, uint64_t len) {
    void* p = mmap(host_ptr(address), len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (p != host_ptr(address)) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(p, len);
        return nullptr;
    }
    return p;
}

void* map_anywhere(uint64_t len) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Host memory of `len` bytes whose last byte lies at or below `bound`.
void* map_below(uint64_t bound, uint64_t len) {
    // Tries the kernel's own choice first, which is enough when the bound is high. Only if the
    // block ends above the bound is it given back and a place searched for by hand.
    if (void* p = map_anywhere(len)) {
        if (host_addr(p) + len - 1 <= bound) return p;
        munmap(p, len);
    }
    // A block longer than the whole range from 0 to the bound cannot fit, and the subtraction in
    // the loop below would wrap around.
    if (bound + 1 < len) return nullptr;
    constexpr uint64_t step = 0x1000000;
    // Starts at the highest page-aligned address that fits and steps down by 16 MiB until a range
    // is free. For a bound of 0xffffffff and a length of 0x2000 the first hint is 0xffffe000 and
    // the second 0xfeffe000. A hint smaller than the step becomes 0 instead of wrapping, which
    // ends the loop, as does anything below 1 MiB.
    for (uint64_t hint = (bound + 1 - len) & ~(page - 1); hint >= 0x100000; hint -= hint >= step ? step : hint)
        if (void* p = map_fixed(hint, len)) return p;
    return nullptr;
}

// Tells whether the range is wholly covered by conventional descriptors, which may be in any order
// and may adjoin. With descriptors for 0x100000-0x110000 and 0x110000-0x120000, a request for
// 0x2000 bytes at 0x10f000 moves pos to 0x110000 and then to 0x120000, past the end, so it is
// covered.
bool in_conventional_memory(const firmware_state& fw, uint64_t start, uint64_t len) {
    uint64_t pos = start;
    const uint64_t end = start + len;
    while (pos < end) {
        bool found = false;
        for (const auto& d : fw.memory_map) {
            const uint64_t d_end = d.physical_start + d.number_of_pages * page;
            if (d.type == efi::conventional_memory && d.physical_start <= pos && pos < d_end) {
                pos = d_end;
                found = true;
                break;
            }
        }
        // No descriptor holds pos, so the range has a hole or a page of another type there.
        if (!found) return false;
    }
    return true;
}

// Compares half-open ranges, so blocks that merely touch do not overlap. Against two pages at
// 0x100000, a request at 0x101000 overlaps and one at 0x102000 does not.
bool overlaps_pages(const firmware_state& fw, uint64_t start, uint64_t len) {
    for (const auto& [address, block] : fw.outstanding_pages)
        if (address < start + len && start < address + uint64_t(block.pages) * page) return true;
    return false;
}

// Boot services.

efi::status allocate_pages(efi::allocate_type type, efi::memory_type mem, efi::uintn pages,
                           efi::physical_address* address) {
    call_scope c("AllocatePages", {type, mem, pages, address ? *address : 0});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!address || type > efi::allocate_address || bad_allocation_type(mem)) return c.finish(efi::invalid_parameter);
    if (pages == 0) return c.finish(efi::invalid_parameter);
    if (pages > 0x7ffff) return c.finish(efi::out_of_resources);
    const uint64_t len = uint64_t(pages) * page;
    if (fw.allocation_limit && len > fw.allocation_limit) return c.finish(efi::out_of_resources);
    void* p = nullptr;
    switch (type) {
    case efi::allocate_any_pages:
        p = map_anywhere(len);
        if (!p) return c.finish(efi::out_of_resources);
        break;
    case efi::allocate_max_address:
        p = map_below(*address, len);
        if (!p) return c.finish(efi::not_found);
        break;
    case efi::allocate_address:
        if (*address & (page - 1)) return c.finish(efi::not_found);
        if (*address + len - 1 > 0xffffffffull || !in_conventional_memory(fw, *address, len) ||
            overlaps_pages(fw, *address, len))
            return c.finish(efi::not_found);
        if (!fw.map_fixed_pages) {
            fw.outstanding_pages[*address] = {mem, pages};
            fw.touch_map();
            return c.finish(efi::success, *address);
        }
        p = map_fixed(*address, len);
        if (!p) return c.finish(efi::not_found);
        break;
    }
    std::memset(p, fill_byte, len);
    fw.outstanding_pages[host_addr(p)] = {mem, pages};
    fw.page_bytes[host_addr(p)] = uint32_t(len);
    fw.touch_map();
    *address = host_addr(p);
    return c.finish(efi::success, *address);
}

// A block can be freed only whole: the address must be the start of an allocation and the count
// the one it was made with. Freeing one page of a two-page block gives invalid_parameter and
// leaves the block in place.
efi::status free_pages(efi::physical_address address, efi::uintn pages) {
    call_scope c("FreePages", {address, pages});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    auto it = fw.outstanding_pages.find(address);
    if (it == fw.outstanding_pages.end()) return c.finish(efi::not_found);
    if (it->second.pages != pages) return c.finish(efi::invalid_parameter);
    auto mapped = fw.page_bytes.find(address);
    // Fixed allocations made while map_fixed_pages was off have no entry here, and then there is
    // nothing to unmap.
    if (mapped != fw.page_bytes.end()) {
        munmap(host_ptr(address), mapped->second);
        fw.page_bytes.erase(mapped);
    }
    fw.outstanding_pages.erase(it);
    fw.touch_map();
    return c.finish(efi::success);
}

efi::status get_memory_map(efi::uintn* map_size, efi::memory_descriptor* map, efi::uintn* map_key,
                           efi::uintn* descriptor_size, uint32_t* descriptor_version) {
    call_scope c("GetMemoryMap", {map_size ? *map_size : 0, host_addr(map)});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!map_size) return c.finish(efi::invalid_parameter);
    const uint32_t needed = uint32_t(fw.memory_map.size()) * fw.descriptor_size;
    auto report = [&] {
        *map_size = needed;
        if (descriptor_size) *descriptor_size = fw.descriptor_size;
        if (descriptor_version) *descriptor_version = fw.descriptor_version;
    };
    if (*map_size < needed) {
        report();
        return c.finish(efi::buffer_too_small, needed);
    }
    if (needed != 0) {
        if (!map || !map_key || !descriptor_size || !descriptor_version) return c.finish(efi::invalid_parameter);
        uint8_t* out = reinterpret_cast<uint8_t*>(map);
        const size_t copy = std::min<size_t>(fw.descriptor_size, sizeof(efi::memory_descriptor));
        for (const auto& d : fw.memory_map) {
            std::memset(out, 0xcc, fw.descriptor_size);
            std::memcpy(out, &d, copy);
            out += fw.descriptor_size;
        }
    }
    report();
    if (needed != 0) *map_size += c.excess();
    if (map_key) *map_key = fw.map_key;
    return c.finish(efi::success, *map_size);
}

efi::status allocate_pool(efi::memory_type mem, efi::uintn size, void** buffer) {
    call_scope c("AllocatePool", {mem, size});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!buffer || bad_allocation_type(mem)) return c.finish(efi::invalid_parameter);
    if (fw.allocation_limit && size > fw.allocation_limit) return c.finish(efi::out_of_resources);
    void* p = std::malloc(size ? size : 1);
    if (!p) return c.finish(efi::out_of_resources);
    std::memset(p, fill_byte, size);
    fw.outstanding_pools[host_addr(p)] = {mem, size};
    fw.touch_map();
    *buffer = p;
    return c.finish(efi::success, host_addr(p));
}

// Accepts only addresses found in outstanding_pools, so a null pointer, an unknown pointer or a
// second free is answered with invalid_parameter and never reaches std::free. Buffers made by
// firmware_pool are in the same table and are freed here as well.
efi::status free_pool(void* buffer) {
    call_scope c("FreePool", {host_addr(buffer)});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    auto it = fw.outstanding_pools.find(host_addr(buffer));
    if (it == fw.outstanding_pools.end()) return c.finish(efi::invalid_parameter);
    fw.outstanding_pools.erase(it);
    std::free(buffer);
    fw.touch_map();
    return c.finish(efi::success);
}

// Null can also mean that the protocol is installed with a null interface; has_protocol tells the
// two cases apart. Stopping at the first match is enough because install_protocol keeps one entry
// per handle and GUID.
void* find_protocol(const firmware_state& fw, efi::handle h, const efi::guid& g) {
    for (const auto& p : fw.protocols)
        if (p.h == h && same_guid(p.g, g)) return p.iface;
    return nullptr;
}

bool has_protocol(const firmware_state& fw, efi::handle h, const efi::guid& g) {
    for (const auto& p : fw.protocols)
        if (p.h == h && same_guid(p.g, g)) return true;
    return false;
}

efi::status handle_protocol(efi::handle h, const efi::guid* protocol, void** iface) {
    call_scope c("HandleProtocol", {host_addr(h)}, protocol);
    if (c.preempted) return c.finish_preempted();
    if (!protocol || !iface) return c.finish(efi::invalid_parameter);
    if (!has_protocol(c.fw, h, *protocol)) return c.finish(efi::unsupported);
    *iface = find_protocol(c.fw, h, *protocol);
    return c.finish(efi::success, host_addr(*iface));
}

// Unlike HandleProtocol, a null iface is accepted and makes the call a mere test of presence. The
// agent, controller and attributes are ignored, and no record of openers is kept.
efi::status open_protocol(efi::handle h, const efi::guid* protocol, void** iface, efi::handle, efi::handle, uint32_t) {
    call_scope c("OpenProtocol", {host_addr(h)}, protocol);
    if (c.preempted) return c.finish_preempted();
    if (!protocol) return c.finish(efi::invalid_parameter);
    if (!has_protocol(c.fw, h, *protocol)) return c.finish(efi::unsupported);
    if (iface) *iface = find_protocol(c.fw, h, *protocol);
    return c.finish(efi::success);
}

efi::status locate_handle(efi::locate_search_type type, const efi::guid* protocol, void*, efi::uintn* size,
                          efi::handle* buffer) {
    call_scope c("LocateHandle", {type, size ? *size : 0}, protocol);
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!size) return c.finish(efi::invalid_parameter);
    if (type == efi::by_register_notify) return c.finish(efi::unsupported);
    if (type == efi::by_protocol && !protocol) return c.finish(efi::invalid_parameter);
    std::vector<efi::handle> found;
    for (const auto& p : fw.protocols) {
        if (type == efi::by_protocol && !same_guid(p.g, *protocol)) continue;
        if (std::find(found.begin(), found.end(), p.h) == found.end()) found.push_back(p.h);
    }
    if (found.empty()) return c.finish(efi::not_found);
    const uint32_t needed = uint32_t(found.size() * sizeof(efi::handle));
    if (*size < needed) {
        *size = needed;
        return c.finish(efi::buffer_too_small, needed);
    }
    if (!buffer) return c.finish(efi::invalid_parameter);
    std::copy(found.begin(), found.end(), buffer);
    *size = needed + c.excess();
    return c.finish(efi::success, *size);
}

// Bytes of a device path before its end-of-entire-path node (nodes with a
// length below 4 end the walk, so that a broken path cannot loop).
size_t device_path_prefix_bytes(const uint8_t* p) {
    size_t n = 0;
    for (;;) {
        const uint8_t type = p[n], sub_type = p[n + 1];
        // The node length is little-endian and includes the four header bytes: 0x06 followed by
        // 0x00 is a node of 6 bytes. A path of that node and an end node therefore has a prefix of
        // 6.
        const size_t length = p[n + 2] | p[n + 3] << 8;
        // The mask drops the top bit of the type, so the end node is recognised whether or not
        // that bit is set.
        if (((type & 0x7f) == efi::end_device_path_type && sub_type == efi::end_entire_device_path_subtype) ||
            length < 4)
            return n;
        n += length;
    }
}

// Whether `prefix` bytes of the path `p` are whole nodes (no end node among them).
bool node_boundary_at(const uint8_t* p, size_t prefix) {
    size_t n = 0;
    // For nodes of 6 and 8 bytes, the prefixes 0, 6 and 14 are boundaries. A prefix of 10 is not,
    // because n goes from 6 to 14 and steps over it.
    while (n < prefix) {
        const uint8_t type = p[n], sub_type = p[n + 1];
        const size_t length = p[n + 2] | p[n + 3] << 8;
        if (((type & 0x7f) == efi::end_device_path_type && sub_type == efi::end_entire_device_path_subtype) ||
            length < 4)
            return false;
        n += length;
    }
    return n == prefix;
}

// Finds the handle that carries the protocol and whose own device path is the longest leading part
// of the given one. On success the caller's path pointer is moved past the matched part, so what
// remains names something below that device.
efi::status locate_device_path(const efi::guid* protocol, efi::device_path** path, efi::handle* device) {
    call_scope c("LocateDevicePath", {}, protocol);
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!protocol || !path || !*path || !device) return c.finish(efi::invalid_parameter);
    const uint8_t* given = reinterpret_cast<const uint8_t*>(*path);
    efi::handle best = nullptr;
    size_t best_length = 0;
    for (const auto& p : fw.protocols) {
        if (!same_guid(p.g, efi::device_path_protocol_guid) || !has_protocol(fw, p.h, *protocol)) continue;
        const uint8_t* own = static_cast<const uint8_t*>(p.iface);
        const size_t length = device_path_prefix_bytes(own);
        // The boundary test must come first. It proves that the given path is at least that long,
        // so memcmp does not read beyond it, and it keeps a match from ending in the middle of a
        // node.
        if (!node_boundary_at(given, length) || std::memcmp(own, given, length) != 0) continue;
        // The test for a null best lets a match of length 0 count when there is nothing better. Of
        // two equally long matches, the one installed first is kept.
        if (!best || length > best_length) {
            best = p.h;
            best_length = length;
        }
    }
    if (!best) return c.finish(efi::not_found);
    *device = best;
    *path = reinterpret_cast<efi::device_path*>(const_cast<uint8_t*>(given + best_length));
    return c.finish(efi::success, host_addr(best));
}

// Load File 2 providers.

efi::status load_file(efi::load_file2_protocol* self, efi::device_path* file_path, uint8_t boot_policy,
                      efi::uintn* size, void* buffer) {
    call_scope c("LoadFile", {boot_policy, size ? *size : 0, host_addr(buffer), host_addr(file_path)});
    if (c.preempted) return c.finish_preempted();
    auto* provider = reinterpret_cast<load_file2_provider*>(self);
    if (!size) return c.finish(efi::invalid_parameter);
    if (boot_policy) return c.finish(efi::unsupported);
    const uint32_t n = uint32_t(provider->data.size());
    if (!buffer || *size < n) {
        *size = n;
        return c.finish(efi::buffer_too_small, n);
    }
    if (n) std::memcpy(buffer, provider->data.data(), n);
    *size = n + c.excess();
    return c.finish(efi::success, *size);
}

// File systems.

efi::status file_open(efi::file_protocol* self, efi::file_protocol** new_handle, const efi::char16* name,
                      uint64_t mode, uint64_t attributes);
efi::status file_close(efi::file_protocol* self);
efi::status file_read(efi::file_protocol* self, efi::uintn* size, void* buffer);
efi::status file_get_info(efi::file_protocol* self, const efi::guid* type, efi::uintn* size, void* buffer);

// The state owns the handle through a unique_ptr, so the protocol address given to the caller
// stays the same while open_files grows. A null file marks a directory, here the volume root. The
// declarations above are needed because this function stores file_open, which in turn calls it.
open_file& new_open_file(firmware_state& fw, file_system* volume, const fake_file* file, std::u16string name) {
    auto f = std::make_unique<open_file>();
    f->protocol.revision = 0x00020000;
    f->protocol.open = file_open;
    f->protocol.close = file_close;
    f->protocol.read = file_read;
    f->protocol.get_info = file_get_info;
    f->volume = volume;
    f->file = file;
    f->name = std::move(name);
    fw.open_files.push_back(std::move(f));
    return *fw.open_files.back();
}

// Looks the pointer up by address and does not read through it, so a closed or foreign handle is
// simply not found.
open_file* find_open_file(firmware_state& fw, efi::file_protocol* self) {
    for (auto& f : fw.open_files)
        if (&f->protocol == self) return f.get();
    return nullptr;
}

efi::status open_volume(efi::simple_file_system_protocol* self, efi::file_protocol** root) {
    call_scope c("OpenVolume", {});
    if (c.preempted) return c.finish_preempted();
    if (!root) return c.finish(efi::invalid_parameter);
    // As for load_file, the cast relies on protocol being the first member of file_system.
    open_file& f = new_open_file(c.fw, reinterpret_cast<file_system*>(self), nullptr, u"");
    *root = &f.protocol;
    return c.finish(efi::success, host_addr(*root));
}

efi::status file_open(efi::file_protocol* self, efi::file_protocol** new_handle, const efi::char16* name,
                      uint64_t mode, uint64_t attributes) {
    call_scope c("Open", {mode, attributes}, nullptr, text_of(name));
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    open_file* from = find_open_file(fw, self);
    if (!from || !new_handle || !name) return c.finish(efi::invalid_parameter);
    std::u16string path = text_of(name);
    // Names are looked up from the volume root whichever handle they are opened through, and the
    // keys have no leading backslash: "\EFI\a.efi" is searched as "EFI\a.efi". A name of
    // backslashes only becomes empty.
    const size_t first = path.find_first_not_of(u'\\');
    path.erase(0, first == std::u16string::npos ? path.size() : first);
    auto it = from->volume->files.find(path);
    if (it == from->volume->files.end()) return c.finish(efi::not_found);
    // The handle points at the file entry in the volume and does not copy it, so the entry must
    // stay in place while the handle is open.
    open_file& f = new_open_file(fw, from->volume, &it->second, path);
    *new_handle = &f.protocol;
    return c.finish(efi::success, host_addr(*new_handle));
}

efi::status file_close(efi::file_protocol* self) {
    auto& fw = firmware();
    // Looked up ahead of the call_scope because the log entry carries the file's name, and the
    // handle is destroyed further down.
    open_file* f = find_open_file(fw, self);
    call_scope c("Close", {}, nullptr, f ? f->name : u"");
    if (c.preempted) return c.finish_preempted();
    if (!f) return c.finish(efi::invalid_parameter);
    // Destroys the open_file and with it the protocol that self points to; neither may be used
    // afterwards. A refused close leaves the handle in open_files.
    fw.open_files.erase(std::find_if(fw.open_files.begin(), fw.open_files.end(),
                                     [&](const std::unique_ptr<open_file>& p) { return p.get() == f; }));
    return c.finish(efi::success);
}

efi::status file_read(efi::file_protocol* self, efi::uintn* size, void* buffer) {
    call_scope c("Read", {size ? *size : 0, host_addr(buffer)});
    if (c.preempted) return c.finish_preempted();
    open_file* f = find_open_file(c.fw, self);
    if (!f || !size) return c.finish(efi::invalid_parameter);
    if (!f->file) {  // no directory entries on this fake
        *size = 0;
        return c.finish(efi::success, 0);
    }
    const uint64_t available = f->position < f->file->data.size() ? f->file->data.size() - f->position : 0;
    uint64_t n = std::min<uint64_t>(*size, available);
    if (f->volume->max_read) n = std::min<uint64_t>(n, f->volume->max_read);
    if (n && !buffer) return c.finish(efi::invalid_parameter);
    if (n) std::memcpy(buffer, f->file->data.data() + f->position, n);
    f->position += n;
    *size = efi::uintn(n + c.excess());
    return c.finish(efi::success, *size);
}

efi::status file_get_info(efi::file_protocol* self, const efi::guid* type, efi::uintn* size, void* buffer) {
    call_scope c("GetInfo", {size ? *size : 0}, type);
    if (c.preempted) return c.finish_preempted();
    open_file* f = find_open_file(c.fw, self);
    if (!f || !type || !size) return c.finish(efi::invalid_parameter);
    if (!same_guid(*type, efi::file_info_guid)) return c.finish(efi::unsupported);
    const size_t slash = f->name.rfind(u'\\');
    const std::u16string base = slash == std::u16string::npos ? f->name : f->name.substr(slash + 1);
    const uint32_t needed = uint32_t(sizeof(efi::file_info) + (base.size() + 1) * 2);
    if (*size < needed || !buffer) {
        *size = needed;
        return c.finish(efi::buffer_too_small, needed);
    }
    efi::file_info info{};
    info.size = needed;
    if (f->file) {
        info.file_size = f->file->info_size.value_or(f->file->data.size());
        info.physical_size = (f->file->data.size() + 511) & ~uint64_t(511);
    } else {
        info.attribute = efi::file_directory;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, &info, sizeof(info));
    std::memcpy(out + sizeof(info), base.c_str(), (base.size() + 1) * 2);
    *size = needed + c.excess();
    return c.finish(efi::success, *size);
}

// A null table removes the entry, a known GUID has its pointer replaced, and a new one is
// appended. The table itself is not copied, so it must outlive its entry.
efi::status install_configuration_table(const efi::guid* g, void* table) {
    call_scope c("InstallConfigurationTable", {host_addr(table)}, g);
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!g) return c.finish(efi::invalid_parameter);
    auto it = std::find_if(fw.tables.begin(), fw.tables.end(),
                           [&](const efi::configuration_table& t) { return same_guid(t.vendor_guid, *g); });
    if (!table) {
        if (it == fw.tables.end()) return c.finish(efi::not_found);
        fw.tables.erase(it);
    } else if (it != fw.tables.end()) {
        it->vendor_table = table;
    } else {
        fw.tables.push_back({*g, table});
    }
    // Growing the vector may move it and both branches can change the count, so the system table
    // must be pointed at the new array before the caller looks at it.
    fw.sync_tables();
    fw.touch_map();
    return c.finish(efi::success);
}

// Only logs the call and refuses it, as start_image does; no image is ever loaded.
efi::status load_image(uint8_t, efi::handle, efi::device_path*, void*, efi::uintn, efi::handle*) {
    call_scope c("LoadImage", {});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::unsupported);
}

efi::status start_image(efi::handle, efi::uintn*, efi::char16**) {
    call_scope c("StartImage", {});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::unsupported);
}

efi::status exit_image(efi::handle image, efi::status status, efi::uintn exit_data_size, efi::char16*) {
    call_scope c("Exit", {host_addr(image), status, exit_data_size});
    if (c.preempted) return c.finish_preempted();
    // Logged before the throw, since Exit does not return to its caller and there is no later
    // chance to record the result. The exception unwinds the calling code up to the test that
    // catches efi_exit. A refused call returns its status normally instead.
    c.finish(efi::success);
    throw efi_exit{image, status, exit_data_size};
}

efi::status exit_boot_services(efi::handle image, efi::uintn map_key) {
    call_scope c("ExitBootServices", {host_addr(image), map_key});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    // The key must equal the current one, so the caller has to fetch the memory map again if the
    // key has changed since it was read. A failed attempt leaves the boot services usable.
    if (image != fw.image_handle() || map_key != fw.map_key) return c.finish(efi::invalid_parameter);
    fw.boot_services_exited = true;
    return c.finish(efi::success);
}

efi::status connect_controller(efi::handle controller, efi::handle* driver, efi::device_path*, uint8_t) {
    // Nothing is connected; a test sees the request in the log. Of the driver list only the first
    // handle is recorded, or 0 without a list.
    call_scope c("ConnectController", {host_addr(controller), host_addr(driver ? *driver : nullptr)});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status disconnect_controller(efi::handle controller, efi::handle driver, efi::handle) {
    call_scope c("DisconnectController", {host_addr(controller), host_addr(driver)});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

// Returns the interface installed first for the GUID, on whatever handle. When none is found the
// caller's pointer has already been set to null.
efi::status locate_protocol(const efi::guid* protocol, void*, void** iface) {
    call_scope c("LocateProtocol", {}, protocol);
    if (c.preempted) return c.finish_preempted();
    if (!protocol || !iface) return c.finish(efi::invalid_parameter);
    *iface = nullptr;
    for (const auto& p : c.fw.protocols)
        if (same_guid(p.g, *protocol)) {
            *iface = p.iface;
            return c.finish(efi::success, host_addr(p.iface));
        }
    return c.finish(efi::not_found);
}

// Runtime services.

efi::status get_variable(const efi::char16* name, const efi::guid* vendor, uint32_t* attributes, efi::uintn* size,
                         void* data) {
    call_scope c("GetVariable", {size ? *size : 0}, vendor, text_of(name));
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!name || !vendor || !size) return c.finish(efi::invalid_parameter);
    const std::u16string key = text_of(name);
    for (const auto& [k, v] : fw.variables) {
        if (k.name != key || !same_guid(k.vendor, *vendor)) continue;
        const uint32_t n = uint32_t(v.data.size());
        if (*size < n) {
            *size = n;
            return c.finish(efi::buffer_too_small, n);
        }
        if (n && !data) return c.finish(efi::invalid_parameter);
        if (n) std::memcpy(data, v.data.data(), n);
        *size = n + c.excess();
        if (attributes) *attributes = v.attributes;
        return c.finish(efi::success, *size);
    }
    return c.finish(efi::not_found);
}

// Console.

efi::status con_reset(efi::simple_text_output*, uint8_t) {
    call_scope c("Reset", {});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status con_output_string(efi::simple_text_output*, const efi::char16* text) {
    call_scope c("OutputString", {}, nullptr, text_of(text));
    if (c.preempted) return c.finish_preempted();
    // Output is gathered here only when the call is carried out; text from a refused call appears
    // in the log but not in console.
    c.fw.console += text_of(text);
    return c.finish(efi::success);
}

efi::status con_test_string(efi::simple_text_output*, const efi::char16* text) {
    call_scope c("TestString", {}, nullptr, text_of(text));
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

// There is one text mode, number 0, of 80 columns by 25 rows. con_set_mode accepts the same number
// and no other.
efi::status con_query_mode(efi::simple_text_output*, efi::uintn mode, efi::uintn* cols, efi::uintn* rows) {
    call_scope c("QueryMode", {mode});
    if (c.preempted) return c.finish_preempted();
    if (mode != 0) return c.finish(efi::unsupported);
    if (cols) *cols = 80;
    if (rows) *rows = 25;
    return c.finish(efi::success);
}

efi::status con_set_mode(efi::simple_text_output*, efi::uintn mode) {
    call_scope c("SetMode", {mode});
    if (c.preempted) return c.finish_preempted();
    return c.finish(mode == 0 ? efi::success : efi::unsupported);
}

efi::status con_set_attribute(efi::simple_text_output*, efi::uintn attribute) {
    call_scope c("SetAttribute", {attribute});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status con_clear_screen(efi::simple_text_output*) {
    call_scope c("ClearScreen", {});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status con_set_cursor_position(efi::simple_text_output*, efi::uintn col, efi::uintn row) {
    call_scope c("SetCursorPosition", {col, row});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status con_enable_cursor(efi::simple_text_output*, uint8_t visible) {
    call_scope c("EnableCursor", {visible});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}


// Events, Stall and ConIn.

bool open_event(const firmware_state& fw, efi::event e) {
    return std::find(fw.open_events.begin(), fw.open_events.end(), e) != fw.open_events.end();
}

// The notify function and its context are ignored, so nothing is ever called back. The event is
// just a fresh handle listed in open_events until close_event removes it.
efi::status create_event(uint32_t type, efi::uintn tpl, void*, void*, efi::event* out) {
    call_scope c("CreateEvent", {type, tpl});
    if (c.preempted) return c.finish_preempted();
    if (!out) return c.finish(efi::invalid_parameter);
    efi::event e = c.fw.new_handle();
    c.fw.open_events.push_back(e);
    *out = e;
    return c.finish(efi::success, host_addr(e));
}

// No timer runs. The call checks the event and the type and logs the trigger time; which event
// fires is decided by signalled_event.
efi::status set_timer(efi::event e, efi::timer_delay type, uint64_t trigger) {
    call_scope c("SetTimer", {host_addr(e), type, trigger});
    if (c.preempted) return c.finish_preempted();
    if (!open_event(c.fw, e) || type > efi::timer_relative) return c.finish(efi::invalid_parameter);
    return c.finish(efi::success);
}

// Returns at once with the index that the test chose in signalled_event, without looking at timers
// or keys.
efi::status wait_for_event(efi::uintn count, efi::event* events, efi::uintn* index) {
    call_scope c("WaitForEvent", {count});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (count == 0 || !events || !index) return c.finish(efi::invalid_parameter);
    // Every entry must be the key event or an event still open. The key event belongs to con_in
    // and is not in open_events, hence the separate comparison.
    for (efi::uintn i = 0; i < count; ++i)
        if (events[i] != fw.wait_for_key_event() && !open_event(fw, events[i])) return c.finish(efi::invalid_parameter);
    // The chosen index must lie within the caller's list: signalled_event 1 answers a wait on two
    // events with 1, but a wait on a single event with invalid_parameter.
    if (fw.signalled_event >= count) return c.finish(efi::invalid_parameter);
    *index = fw.signalled_event;
    return c.finish(efi::success, *index);
}

efi::status close_event(efi::event e) {
    call_scope c("CloseEvent", {host_addr(e)});
    if (c.preempted) return c.finish_preempted();
    auto& events = c.fw.open_events;
    auto it = std::find(events.begin(), events.end(), e);
    if (it == events.end()) return c.finish(efi::invalid_parameter);
    events.erase(it);
    return c.finish(efi::success);
}

// Does not sleep, so tests run at full speed; the requested time can be read from the log.
efi::status stall(efi::uintn microseconds) {
    call_scope c("Stall", {microseconds});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status con_in_reset(efi::simple_text_input*, uint8_t) {
    call_scope c("ConIn.Reset", {});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

// Hands out next_key without consuming it, so repeated calls return the same key until the test
// changes it.
efi::status read_key_stroke(efi::simple_text_input*, efi::input_key* key) {
    call_scope c("ReadKeyStroke", {});
    if (c.preempted) return c.finish_preempted();
    if (!key) return c.finish(efi::invalid_parameter);
    *key = c.fw.next_key;
    return c.finish(efi::success);
}

// Graphics output.

gop_device* find_gop(firmware_state& fw, const efi::graphics_output_protocol* self) {
    for (auto& d : fw.gop_devices)
        if (&d->protocol == self) return d.get();
    return nullptr;
}

efi::status gop_query_mode(efi::graphics_output_protocol* self, uint32_t mode, efi::uintn* size,
                           efi::graphics_output_mode_information** info) {
    call_scope c("GOP.QueryMode", {mode});
    if (c.preempted) return c.finish_preempted();
    gop_device* d = find_gop(c.fw, self);
    if (!d || !size || !info || mode >= d->modes.size()) return c.finish(efi::invalid_parameter);
    // A mode can be set up to fail its query while still counting as a valid mode number.
    if (d->modes[mode].query_status != efi::success) return c.finish(d->modes[mode].query_status);
    // The caller gets a pool copy of its own and must release it with FreePool. Until then it
    // shows in outstanding_pools, so a test can notice a forgotten one.
    auto* copy = static_cast<efi::graphics_output_mode_information*>(
        c.fw.firmware_pool(sizeof(efi::graphics_output_mode_information)));
    *copy = d->modes[mode].info;
    *size = sizeof(*copy);
    *info = copy;
    return c.finish(efi::success, host_addr(copy));
}

efi::status gop_set_mode(efi::graphics_output_protocol* self, uint32_t mode) {
    call_scope c("GOP.SetMode", {mode});
    if (c.preempted) return c.finish_preempted();
    gop_device* d = find_gop(c.fw, self);
    if (!d) return c.finish(efi::invalid_parameter);
    if (mode >= d->modes.size()) return c.finish(efi::unsupported);
    // Updates the mode structure in place, so callers that hold the protocol's mode pointer see
    // the new mode there.
    d->make_current(mode);
    return c.finish(efi::success);
}

// UGA Draw.

efi::status uga_get_mode(efi::uga_draw_protocol* self, uint32_t* width, uint32_t* height, uint32_t* depth,
                         uint32_t* refresh) {
    call_scope c("GetMode", {});
    if (c.preempted) return c.finish_preempted();
    uga_device* d = nullptr;
    for (auto& u : c.fw.uga_devices)
        if (&u->protocol == self) d = u.get();
    if (!d || !width || !height || !depth || !refresh) return c.finish(efi::invalid_parameter);
    if (d->status != efi::success) return c.finish(d->status);
    *width = d->width;
    *height = d->height;
    *depth = d->depth;
    *refresh = d->refresh;
    return c.finish(efi::success, d->width);
}

// PCI I/O.

pci_device* find_pci(firmware_state& fw, const efi::pci_io_protocol* self) {
    for (auto& d : fw.pci_devices)
        if (&d->protocol == self) return d.get();
    return nullptr;
}

// Bytes of one access of the given width (0: a width the fake does not offer).
uint32_t pci_width_bytes(efi::pci_io_width width) {
    switch (width) {
    case efi::pci_io_width_uint8: return 1;
    case efi::pci_io_width_uint16: return 2;
    case efi::pci_io_width_uint32: return 4;
    case efi::pci_io_width_uint64: return 8;
    }
    return 0;
}

// Serves both directions, so the checks are the same for reads and writes. An access must lie
// wholly inside the config array and is done as one copy of count units.
efi::status pci_config_access(efi::pci_io_protocol* self, efi::pci_io_width width, uint32_t offset, efi::uintn count,
                              void* buffer, bool write) {
    const uint32_t unit = pci_width_bytes(width);
    uint64_t first = 0;
    // The first unit of a write goes into the log, so the value has to be fetched before the
    // call_scope is built. On a little-endian host a 16-bit write of 7 is logged as 7, since the
    // other bytes of first are zero.
    if (write && buffer && unit) std::memcpy(&first, buffer, unit);
    call_scope c(write ? "Pci.Write" : "Pci.Read", write ? std::vector<uint64_t>{width, offset, count, first}
                                                         : std::vector<uint64_t>{width, offset, count});
    if (c.preempted) return c.finish_preempted();
    // The offset is widened before the addition in the check below; in 32 bits 0xfffffffc plus 8
    // would wrap to 4 and pass.
    pci_device* d = find_pci(c.fw, self);
    if (!d || !buffer || !unit || uint64_t(offset) + uint64_t(unit) * count > sizeof(d->config))
        return c.finish(efi::invalid_parameter);
    const auto& failing = write ? d->write_status : d->read_status;
    // Failures are keyed by the offset at which an access starts. One set for offset 4 does not
    // affect a 4-byte read that starts at 2.
    if (auto it = failing.find(offset); it != failing.end()) return c.finish(it->second);
    if (write)
        std::memcpy(d->config + offset, buffer, unit * count);
    else
        std::memcpy(buffer, d->config + offset, unit * count);
    return c.finish(efi::success);
}

efi::status pci_read(efi::pci_io_protocol* self, efi::pci_io_width width, uint32_t offset, efi::uintn count,
                     void* buffer) {
    return pci_config_access(self, width, offset, count, buffer, false);
}

efi::status pci_write(efi::pci_io_protocol* self, efi::pci_io_width width, uint32_t offset, efi::uintn count,
                      void* buffer) {
    return pci_config_access(self, width, offset, count, buffer, true);
}

efi::status pci_get_location(efi::pci_io_protocol* self, efi::uintn* segment, efi::uintn* bus, efi::uintn* device,
                             efi::uintn* function) {
    call_scope c("GetLocation", {});
    if (c.preempted) return c.finish_preempted();
    pci_device* d = find_pci(c.fw, self);
    if (!d || !segment || !bus || !device || !function) return c.finish(efi::invalid_parameter);
    if (d->location_status != efi::success) return c.finish(d->location_status);
    *segment = d->segment;
    *bus = d->bus;
    *device = d->device;
    *function = d->function;
    return c.finish(efi::success);
}

}  // namespace

// Runs before current is assigned, so nothing in here may call firmware(); the constructor works
// on its own members only. The tables hold pointers to members such as bs, rt and con_out, so a
// state has to stay at one address.
firmware_state::firmware_state() {
    bs.hdr.signature = boot_services_signature;
    bs.hdr.revision = 0x00020046;
    bs.hdr.header_size = sizeof(bs);
    bs.allocate_pages = allocate_pages;
    bs.free_pages = free_pages;
    bs.get_memory_map = get_memory_map;
    bs.allocate_pool = allocate_pool;
    bs.free_pool = free_pool;
    bs.handle_protocol = handle_protocol;
    bs.locate_handle = locate_handle;
    bs.locate_device_path = locate_device_path;
    bs.install_configuration_table = install_configuration_table;
    bs.load_image = load_image;
    bs.start_image = start_image;
    bs.exit = exit_image;
    bs.exit_boot_services = exit_boot_services;
    bs.connect_controller = connect_controller;
    bs.disconnect_controller = disconnect_controller;
    bs.open_protocol = open_protocol;
    bs.locate_protocol = locate_protocol;
    bs.create_event = create_event;
    bs.set_timer = set_timer;
    bs.wait_for_event = wait_for_event;
    bs.close_event = close_event;
    bs.stall = stall;

    rt.hdr.signature = runtime_services_signature;
    rt.hdr.revision = 0x00020046;
    rt.hdr.header_size = sizeof(rt);
    rt.get_variable = get_variable;

    con_out.reset = con_reset;
    con_out.output_string = con_output_string;
    con_out.test_string = con_test_string;
    con_out.query_mode = con_query_mode;
    con_out.set_mode = con_set_mode;
    con_out.set_attribute = con_set_attribute;
    con_out.clear_screen = con_clear_screen;
    con_out.set_cursor_position = con_set_cursor_position;
    con_out.enable_cursor = con_enable_cursor;

    systab.hdr.signature = efi::system_table_signature;
    systab.hdr.revision = 0x00020046;  // UEFI 2.70
    systab.hdr.header_size = sizeof(systab);
    systab.firmware_revision = 0x10000;
    systab.con_out = &con_out;
    con_in.reset = con_in_reset;
    con_in.read_key_stroke = read_key_stroke;
    con_in.wait_for_key = new_handle();
    systab.con_in = &con_in;
    systab.console_in_handle = new_handle();
    // Standard error shares the console's protocol and handle, so its text ends up in the same
    // console string.
    systab.std_err = &con_out;
    systab.console_out_handle = new_handle();
    systab.standard_error_handle = systab.console_out_handle;
    systab.runtime = &rt;
    systab.boot = &bs;
    set_firmware_vendor(u"Fake firmware");

    image = new_handle();
    loaded_image.revision = 0x1000;
    loaded_image.system = &systab;
    loaded_image.image_code_type = efi::loader_code;
    loaded_image.image_data_type = efi::loader_data;
    // Makes the loaded image protocol available on the image handle, the same handle that
    // ExitBootServices later demands.
    install_protocol(image, efi::loaded_image_protocol_guid, &loaded_image);
    sync_tables();
}

// Releases what the tested code did not free. Fixed blocks that were only booked are absent from
// page_bytes and need no unmapping.
firmware_state::~firmware_state() {
    for (const auto& [address, bytes] : page_bytes) munmap(host_ptr(address), bytes);
    for (const auto& [address, pool] : outstanding_pools) std::free(host_ptr(address));
}

// Must follow every change of the tables vector, because the system table keeps a raw pointer and
// a count. Without entries the pointer is null.
void firmware_state::sync_tables() {
    systab.number_of_table_entries = uint32_t(tables.size());
    systab.configuration = tables.empty() ? nullptr : tables.data();
}

// Appends without looking for the GUID, so a test can set up duplicates, which the
// InstallConfigurationTable service would replace. config_table then returns the first of them,
// and config_table_count gives their number.
void firmware_state::add_config_table(const efi::guid& g, void* table) {
    tables.push_back({g, table});
    sync_tables();
}

void* firmware_state::config_table(const efi::guid& g) const {
    for (const auto& t : tables)
        if (same_guid(t.vendor_guid, g)) return t.vendor_table;
    return nullptr;
}

unsigned firmware_state::config_table_count(const efi::guid& g) const {
    unsigned n = 0;
    for (const auto& t : tables) n += same_guid(t.vendor_guid, g);
    return n;
}

// A handle is the address of its slot, which makes it unique and non-null. The container must
// therefore keep its elements in place as it grows.
efi::handle firmware_state::new_handle() { return &handle_slots.emplace_back(0); }

// Keeps one entry per handle and GUID: installing again replaces the interface and leaves the
// entry's place in the search order. The interface is not owned and must outlive the entry.
void firmware_state::install_protocol(efi::handle h, const efi::guid& g, void* iface) {
    for (auto& p : protocols)
        if (p.h == h && same_guid(p.g, g)) {
            p.iface = iface;
            return;
        }
    protocols.push_back({h, g, iface});
}

void firmware_state::uninstall_protocol(efi::handle h, const efi::guid& g) {
    protocols.erase(std::remove_if(protocols.begin(), protocols.end(),
                                   [&](const protocol_entry& p) { return p.h == h && same_guid(p.g, g); }),
                    protocols.end());
}

load_file2_provider& firmware_state::add_load_file2_provider(std::vector<uint8_t> device_path,
                                                             std::vector<uint8_t> data) {
    auto p = std::make_unique<load_file2_provider>();
    p->protocol.load_file = load_file;
    p->handle = new_handle();
    p->device_path = std::move(device_path);
    p->data = std::move(data);
    // The path is taken from the provider's own vector, after the move into it, so the installed
    // pointer lives as long as the provider. Handing the unique_ptr to the list afterwards moves
    // no provider data.
    install_protocol(p->handle, efi::device_path_protocol_guid, p->device_path.data());
    install_protocol(p->handle, efi::load_file2_protocol_guid, &p->protocol);
    load_file2_providers.push_back(std::move(p));
    return *load_file2_providers.back();
}

// Copies the mode's description into the device and points mode.info at that copy, so the device
// must not be moved or copied afterwards. An n outside the list makes at() throw.
void gop_device::make_current(uint32_t n) {
    current = modes.at(n).info;
    mode.mode = n;
    mode.info = &current;
    mode.size_of_info = sizeof(current);
}

gop_device& firmware_state::add_gop(std::vector<gop_mode> modes, uint32_t current, uint64_t frame_buffer_base,
                                    efi::handle h) {
    auto d = std::make_unique<gop_device>();
    d->protocol.query_mode = gop_query_mode;
    d->protocol.set_mode = gop_set_mode;
    d->protocol.mode = &d->mode;
    // Passing a handle puts the device on an existing one, so that a single handle can carry
    // several protocols; a null handle asks for a new one. The other add_ functions with a handle
    // parameter do the same.
    d->handle = h ? h : new_handle();
    d->modes = std::move(modes);
    d->mode.max_mode = uint32_t(d->modes.size());
    d->mode.frame_buffer_base = frame_buffer_base;
    // Needs d->modes to be filled already, and current must be a valid index into it.
    d->make_current(current);
    install_protocol(d->handle, efi::graphics_output_protocol_guid, &d->protocol);
    gop_devices.push_back(std::move(d));
    return *gop_devices.back();
}

uga_device& firmware_state::add_uga(uint32_t width, uint32_t height, efi::handle h) {
    auto d = std::make_unique<uga_device>();
    d->protocol.get_mode = uga_get_mode;
    d->handle = h ? h : new_handle();
    d->width = width;
    d->height = height;
    install_protocol(d->handle, efi::uga_draw_protocol_guid, &d->protocol);
    uga_devices.push_back(std::move(d));
    return *uga_devices.back();
}

// The pointer and size in the protocol follow the device's own copy of the bytes. Calling it again
// makes an earlier rom_image pointer invalid.
void pci_device::set_rom(std::vector<uint8_t> bytes) {
    rom = std::move(bytes);
    protocol.rom_image = rom.empty() ? nullptr : rom.data();
    protocol.rom_size = rom.size();
}

pci_device& firmware_state::add_pci(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendor,
                                    uint16_t device_id, uint16_t class_word, efi::handle h) {
    auto d = std::make_unique<pci_device>();
    d->protocol.pci.read = pci_read;
    d->protocol.pci.write = pci_write;
    d->protocol.get_location = pci_get_location;
    d->handle = h ? h : new_handle();
    d->bus = bus;
    d->device = device;
    d->function = function;
    // These words go into the same config array that pci_config_access serves, so the tested code
    // can read the identity back through pci_read.
    d->set_config_word(efi::pci_vendor_id_offset, vendor);
    d->set_config_word(efi::pci_device_id_offset, device_id);
    d->set_config_word(efi::pci_class_device_offset, class_word);
    install_protocol(d->handle, efi::pci_io_protocol_guid, &d->protocol);
    pci_devices.push_back(std::move(d));
    return *pci_devices.back();
}

// Allocates on the firmware's behalf for buffers that the caller has to free. It logs no call and
// so does not shift the AllocatePool numbering used by fail().
void* firmware_state::firmware_pool(uint32_t size) {
    void* p = std::malloc(size ? size : 1);
    std::memset(p, fill_byte, size);
    outstanding_pools[host_addr(p)] = {efi::boot_services_data, size};
    return p;
}

file_system& firmware_state::add_file_system(efi::handle h) {
    auto fs = std::make_unique<file_system>();
    fs->protocol.revision = 0x00010000;
    fs->protocol.open_volume = open_volume;
    fs->handle = h ? h : new_handle();
    install_protocol(fs->handle, efi::simple_file_system_protocol_guid, &fs->protocol);
    file_systems.push_back(std::move(fs));
    return *file_systems.back();
}

// Setting an existing name and vendor replaces both data and attributes, so get_variable can stop
// at its first match.
void firmware_state::set_variable(const std::u16string& name, const efi::guid& vendor, std::vector<uint8_t> data,
                                  uint32_t attributes) {
    for (auto& [k, v] : variables)
        if (k.name == name && same_guid(k.vendor, vendor)) {
            v = {attributes, std::move(data)};
            return;
        }
    variables.push_back({{name, vendor}, {attributes, std::move(data)}});
}

void firmware_state::set_load_options(const std::u16string& text, bool with_nul) {
    load_options_buffer.assign(text.begin(), text.end());
    if (with_nul) load_options_buffer.push_back(0);
    loaded_image.load_options = load_options_buffer.empty() ? nullptr : load_options_buffer.data();
    // The size is in bytes, two per character: "ab" with a terminator is 3 characters and 6 bytes.
    // Without the terminator, readers have to rely on the size alone.
    loaded_image.load_options_size = uint32_t(load_options_buffer.size() * 2);
}

void firmware_state::set_firmware_vendor(const std::u16string& text) {
    // The text is copied first because the system table points into vendor_text; a pointer into
    // the argument would dangle once the caller's string is gone.
    vendor_text = text;
    systab.firmware_vendor = reinterpret_cast<const efi::char16*>(vendor_text.c_str());
}

std::string firmware_state::console_ascii() const {
    std::string out;
    // Works per UTF-16 unit, so a character made of a surrogate pair turns into two question
    // marks.
    for (char16_t ch : console) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return out;
}

// The nth count runs from the creation of the state and not from this call. After two AllocatePool
// calls, nth 3 hits the next one and nth 1 no longer matches; 0 hits them all.
void firmware_state::fail(const std::string& name, unsigned nth, efi::status status) {
    failures.push_back({name, nth, status});
}

// Returns copies, so the result stays valid while more calls are logged, but does not pick up
// their results.
std::vector<firmware_call> firmware_state::calls_named(const std::string& name) const {
    std::vector<firmware_call> out;
    for (const auto& c : calls)
        if (c.name == name) out.push_back(c);
    return out;
}

std::vector<std::string> firmware_state::call_names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
}

std::vector<firmware_call> firmware_state::calls_after_exit() const {
    std::vector<firmware_call> out;
    for (const auto& c : calls)
        if (c.after_exit) out.push_back(c);
    return out;
}

// Includes calls that were refused. The lookup uses find so that asking about a name never called
// adds no entry.
unsigned firmware_state::count(const std::string& name) const {
    auto it = occurrences.find(name);
    return it == occurrences.end() ? 0 : it->second;
}

// Builds the state on first use, so a test may call it without a prior reset_firmware().
firmware_state& firmware() {
    if (!current) current = new firmware_state;
    return *current;
}

// Everything obtained from the previous state ends here: its handles, tables, open files and
// allocated memory must not be used again, and the new state has to be set up from scratch.
void reset_firmware() {
    delete current;
    current = new firmware_state;
}

}  // namespace fake
