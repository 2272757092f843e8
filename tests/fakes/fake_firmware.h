// A scriptable fake of UEFI firmware for host unit tests (IA32 layouts from
// efi/uefi.h; the host tests are 32-bit, so host pointers are the "physical"
// addresses the stub works with).
//
// What it offers
//   - A system table with a correct signature ("IBI SYST"), boot services,
//     runtime services (GetVariable), a console (ConOut = StdErr) whose
//     OutputString collects UTF-16 text, configuration tables, and a loaded
//     image installed on the image handle.
//   - A memory map that the test sets (`memory_map`, `descriptor_size`).
//     GetMemoryMap answers the size probe (size 0, no buffer: the needed size
//     and EFI_BUFFER_TOO_SMALL; an empty map answers EFI_SUCCESS) and writes
//     the descriptors at the chosen stride, filling the bytes past each
//     40-byte descriptor with 0xcc. The map is data: allocations do not change
//     it, but every successful allocation or free (and touch_map()) changes
//     the map key, as on real firmware.
//   - AllocatePages/FreePages/AllocatePool/FreePool allocate real host memory
//     (all below 4 GiB on the 32-bit host), filled with 0xa5, and track what
//     is outstanding. AllocateMaxAddress finds host memory ending at or below
//     the bound; AllocateAddress maps exactly the address asked for, which
//     must lie in EfiConventionalMemory descriptors of `memory_map` and not in
//     an outstanding page allocation (EFI_NOT_FOUND otherwise, also when the
//     host has that address in use). With map_fixed_pages cleared,
//     AllocateAddress checks the same but maps nothing: the address is only
//     recorded, for tests of address choice that never touch the memory.
//   - InstallConfigurationTable adds, replaces (same GUID) or removes (null
//     table) an entry; the system table's NumberOfTableEntries and
//     ConfigurationTable follow every change.
//   - Protocols on handles (install_protocol): HandleProtocol, OpenProtocol,
//     LocateHandle (ByProtocol and AllHandles, with the size probe) and
//     LocateProtocol (first interface of a GUID on any handle).
//   - ExitBootServices checks the image handle and the map key; a stale key
//     answers EFI_INVALID_PARAMETER. After a successful exit every further
//     call (boot service, runtime service or console) is recorded with
//     `after_exit` set and does nothing (EFI_UNSUPPORTED).
//   - Exit throws fake::efi_exit with the status, so a test can inspect the
//     end of a run: EXPECT_THROW or catch (const fake::efi_exit& e).
//   - Every call is recorded in order in `calls`: its UEFI name ("AllocatePool",
//     "GetMemoryMap", "ExitBootServices", "OutputString", "GetVariable", ...),
//     its occurrence (nth, from 1, per name), its main arguments and its status.
//   - fail(name, nth, status) makes the nth call of that name (nth 0: every
//     one) return the status without doing anything (outputs untouched).
//   - before_call runs before each call is carried out, with its record: a
//     test grows the map there, or changes the key (touch_map()) to make the
//     next ExitBootServices see a stale key.
//
// Typical use
//   fake::reset_firmware();
//   fake::firmware_state& fw = fake::firmware();
//   fw.memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 256)};
//   stub::firmware_systab = fw.system_table();
//   ... run the code under test ...
//   EXPECT_TRUE(fw.outstanding_pools.empty());
//   EXPECT_TRUE(fw.calls_after_exit().empty());
//
// Fault injection over a whole run (each firmware call failing in turn):
//   run once and copy fw.calls; then for each record r: reset_firmware(),
//   set the scene up again, fw.fail(r.name, r.nth, efi::device_error), run,
//   and check that the run ends soundly (Exit with that status, nothing left
//   allocated that should not be, no call after a successful exit).
//
// Arguments recorded (as u64, in this order):
//   AllocatePages: type, memory type, pages, address in   (out: address)
//   FreePages: address, pages            AllocatePool: memory type, size (out: buffer)
//   FreePool: buffer                     GetMemoryMap: map size in, buffer (out: size)
//   InstallConfigurationTable: table     HandleProtocol / OpenProtocol: handle
//   LocateHandle: search type, size in   LocateProtocol: (guid in `guid`)
//   ExitBootServices: handle, map key    Exit: handle, status, exit data size
//   DisconnectController / ConnectController: controller, driver
//   GetVariable: size in (name in `text`, guid in `guid`)   OutputString: (text in `text`)
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/uefi.h"

namespace fake {

// Thrown by the fake Exit.
struct efi_exit {
    efi::handle image;
    efi::status status;
    efi::uintn exit_data_size;
};

struct firmware_call {
    std::string name;
    unsigned nth = 0;  // occurrence of this name, from 1
    std::vector<uint64_t> args;
    uint64_t out = 0;  // main output value on success (address, buffer, size)
    efi::guid guid{};
    std::u16string text;
    efi::status result = 0;
    bool injected = false;    // the status came from fail()
    bool after_exit = false;  // made after a successful ExitBootServices
};

struct page_allocation {
    efi::memory_type type;
    uint32_t pages;
};

struct pool_allocation {
    efi::memory_type type;
    uint32_t size;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

inline bool same_guid(const efi::guid& a, const efi::guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::equal(a.data4, a.data4 + 8, b.data4);
}

// A descriptor for memory_map; `pages` of 4 KiB.
inline efi::memory_descriptor descriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0) {
    efi::memory_descriptor d{};
    d.type = type;
    d.physical_start = start;
    d.number_of_pages = pages;
    d.attribute = attribute;
    return d;
}

struct firmware_state {
    firmware_state();
    ~firmware_state();
    firmware_state(const firmware_state&) = delete;
    firmware_state& operator=(const firmware_state&) = delete;

    // The tables handed to the code under test.
    efi::system_table* system_table() { return &systab; }
    efi::boot_services* boot() { return &bs; }
    efi::handle image_handle() const { return image; }
    efi::loaded_image loaded_image{};  // installed on image_handle()

    // Memory map.
    std::vector<efi::memory_descriptor> memory_map;
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    uint32_t map_key = 1;
    void touch_map() { ++map_key; }

    // AllocateAddress backs the pages with host memory (see above).
    bool map_fixed_pages = true;

    // Outstanding allocations, by address.
    std::map<uint64_t, page_allocation> outstanding_pages;
    std::map<uint64_t, pool_allocation> outstanding_pools;

    // Configuration tables.
    void add_config_table(const efi::guid& g, void* table);  // appends, even under a GUID already present
    void* config_table(const efi::guid& g) const;          // first match or null
    unsigned config_table_count(const efi::guid& g) const;
    const std::vector<efi::configuration_table>& config_tables() const { return tables; }

    // Protocols and handles.
    efi::handle new_handle();
    void install_protocol(efi::handle h, const efi::guid& g, void* iface);

    // Variables for GetVariable.
    void set_variable(const std::u16string& name, const efi::guid& vendor, std::vector<uint8_t> data,
                      uint32_t attributes = 0);

    // Loaded image LoadOptions (bytes of the text, its NUL included when asked).
    void set_load_options(const std::u16string& text, bool with_nul = true);
    void set_firmware_vendor(const std::u16string& text);
    void set_revision(uint32_t revision) { systab.hdr.revision = revision; }

    // Console.
    std::u16string console;
    std::string console_ascii() const;  // non-ASCII code units as '?'

    // Calls.
    std::vector<firmware_call> calls;
    std::function<void(const firmware_call&)> before_call;
    void fail(const std::string& name, unsigned nth, efi::status status);
    std::vector<firmware_call> calls_named(const std::string& name) const;
    std::vector<std::string> call_names() const;
    std::vector<firmware_call> calls_after_exit() const;
    unsigned count(const std::string& name) const;
    bool boot_services_exited = false;

    // Internals used by the firmware routines.
    struct failure {
        std::string name;
        unsigned nth;
        efi::status status;
    };
    std::vector<failure> failures;
    std::map<std::string, unsigned> occurrences;
    std::vector<efi::configuration_table> tables;
    struct protocol_entry {
        efi::handle h;
        efi::guid g;
        void* iface;
    };
    std::vector<protocol_entry> protocols;
    std::deque<int> handle_slots;
    struct variable_key {
        std::u16string name;
        efi::guid vendor;
    };
    std::vector<std::pair<variable_key, variable>> variables;
    std::u16string vendor_text;
    std::vector<uint16_t> load_options_buffer;
    std::map<uint64_t, uint32_t> page_bytes;  // mapped length of each page allocation
    void sync_tables();

private:
    efi::system_table systab{};
    efi::boot_services bs{};
    efi::runtime_services rt{};
    efi::simple_text_output con_out{};
    efi::handle image = nullptr;
};

// The one fake firmware (the firmware routines are plain function pointers
// without a context); reset_firmware() gives a fresh one and releases every
// allocation of the previous one.
firmware_state& firmware();
void reset_firmware();

}  // namespace fake
