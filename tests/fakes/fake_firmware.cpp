#include "tests/fakes/fake_firmware.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace fake {

namespace {

firmware_state* current = nullptr;

constexpr uint64_t page = 4096;
constexpr uint8_t fill_byte = 0xa5;

constexpr uint64_t boot_services_signature = 0x56524553544f4f42ull;     // "BOOTSERV"
constexpr uint64_t runtime_services_signature = 0x56524553544e5552ull;  // "RUNTSERV"

void* host_ptr(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
uint64_t host_addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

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
};

bool bad_allocation_type(efi::memory_type type) {
    return type == efi::conventional_memory || type == efi::persistent_memory ||
           (type > efi::persistent_memory && type < 0x70000000u);
}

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
    if (void* p = map_anywhere(len)) {
        if (host_addr(p) + len - 1 <= bound) return p;
        munmap(p, len);
    }
    if (bound + 1 < len) return nullptr;
    constexpr uint64_t step = 0x1000000;
    for (uint64_t hint = (bound + 1 - len) & ~(page - 1); hint >= 0x100000; hint -= hint >= step ? step : hint)
        if (void* p = map_fixed(hint, len)) return p;
    return nullptr;
}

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
        if (!found) return false;
    }
    return true;
}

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

efi::status free_pages(efi::physical_address address, efi::uintn pages) {
    call_scope c("FreePages", {address, pages});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    auto it = fw.outstanding_pages.find(address);
    if (it == fw.outstanding_pages.end()) return c.finish(efi::not_found);
    if (it->second.pages != pages) return c.finish(efi::invalid_parameter);
    auto mapped = fw.page_bytes.find(address);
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
    if (map_key) *map_key = fw.map_key;
    return c.finish(efi::success, needed);
}

efi::status allocate_pool(efi::memory_type mem, efi::uintn size, void** buffer) {
    call_scope c("AllocatePool", {mem, size});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (!buffer || bad_allocation_type(mem)) return c.finish(efi::invalid_parameter);
    void* p = std::malloc(size ? size : 1);
    if (!p) return c.finish(efi::out_of_resources);
    std::memset(p, fill_byte, size);
    fw.outstanding_pools[host_addr(p)] = {mem, size};
    fw.touch_map();
    *buffer = p;
    return c.finish(efi::success, host_addr(p));
}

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
    *size = needed;
    return c.finish(efi::success, needed);
}

efi::status locate_device_path(const efi::guid* protocol, efi::device_path**, efi::handle*) {
    call_scope c("LocateDevicePath", {}, protocol);
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::not_found);
}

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
    fw.sync_tables();
    fw.touch_map();
    return c.finish(efi::success);
}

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
    c.finish(efi::success);
    throw efi_exit{image, status, exit_data_size};
}

efi::status exit_boot_services(efi::handle image, efi::uintn map_key) {
    call_scope c("ExitBootServices", {host_addr(image), map_key});
    if (c.preempted) return c.finish_preempted();
    auto& fw = c.fw;
    if (image != fw.image_handle() || map_key != fw.map_key) return c.finish(efi::invalid_parameter);
    fw.boot_services_exited = true;
    return c.finish(efi::success);
}

efi::status connect_controller(efi::handle controller, efi::handle* driver, efi::device_path*, uint8_t) {
    call_scope c("ConnectController", {host_addr(controller), host_addr(driver ? *driver : nullptr)});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

efi::status disconnect_controller(efi::handle controller, efi::handle driver, efi::handle) {
    call_scope c("DisconnectController", {host_addr(controller), host_addr(driver)});
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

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
        *size = n;
        if (attributes) *attributes = v.attributes;
        return c.finish(efi::success, n);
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
    c.fw.console += text_of(text);
    return c.finish(efi::success);
}

efi::status con_test_string(efi::simple_text_output*, const efi::char16* text) {
    call_scope c("TestString", {}, nullptr, text_of(text));
    if (c.preempted) return c.finish_preempted();
    return c.finish(efi::success);
}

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

}  // namespace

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
    install_protocol(image, efi::loaded_image_protocol_guid, &loaded_image);
    sync_tables();
}

firmware_state::~firmware_state() {
    for (const auto& [address, bytes] : page_bytes) munmap(host_ptr(address), bytes);
    for (const auto& [address, pool] : outstanding_pools) std::free(host_ptr(address));
}

void firmware_state::sync_tables() {
    systab.number_of_table_entries = uint32_t(tables.size());
    systab.configuration = tables.empty() ? nullptr : tables.data();
}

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

efi::handle firmware_state::new_handle() { return &handle_slots.emplace_back(0); }

void firmware_state::install_protocol(efi::handle h, const efi::guid& g, void* iface) {
    for (auto& p : protocols)
        if (p.h == h && same_guid(p.g, g)) {
            p.iface = iface;
            return;
        }
    protocols.push_back({h, g, iface});
}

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
    loaded_image.load_options_size = uint32_t(load_options_buffer.size() * 2);
}

void firmware_state::set_firmware_vendor(const std::u16string& text) {
    vendor_text = text;
    systab.firmware_vendor = reinterpret_cast<const efi::char16*>(vendor_text.c_str());
}

std::string firmware_state::console_ascii() const {
    std::string out;
    for (char16_t ch : console) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return out;
}

void firmware_state::fail(const std::string& name, unsigned nth, efi::status status) {
    failures.push_back({name, nth, status});
}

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

unsigned firmware_state::count(const std::string& name) const {
    auto it = occurrences.find(name);
    return it == occurrences.end() ? 0 : it->second;
}

firmware_state& firmware() {
    if (!current) current = new firmware_state;
    return *current;
}

void reset_firmware() {
    delete current;
    current = new firmware_state;
}

}  // namespace fake
