// A scriptable fake of UEFI firmware for host unit tests (IA32 layouts from
// records/uefi.h; the host tests are 32-bit, so host pointers are the "physical"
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
//     the map key, as on real firmware. A map that changes while the stub
//     works: before_call changes `memory_map` (on "DisconnectController",
//     say) and calls touch_map(), as every change of a real map changes the
//     key; it may change `descriptor_size` too.
//   - AllocatePages/FreePages/AllocatePool/FreePool allocate real host memory
//     (all below 4 GiB on the 32-bit host), filled with 0xa5, and track what
//     is outstanding. AllocateMaxAddress finds host memory ending at or below
//     the bound; AllocateAddress maps exactly the address asked for, which
//     must lie in EfiConventionalMemory descriptors of `memory_map` and not in
//     an outstanding page allocation (EFI_NOT_FOUND otherwise, also when the
//     host has that address in use). With map_fixed_pages cleared,
//     AllocateAddress checks the same but maps nothing: the address is only
//     recorded, for tests of address choice that never touch the memory.
//     With allocation_limit set, larger requests answer EFI_OUT_OF_RESOURCES.
//   - InstallConfigurationTable adds, replaces (same GUID) or removes (null
//     table) an entry; the system table's NumberOfTableEntries and
//     ConfigurationTable follow every change.
//   - Protocols on handles (install_protocol, uninstall_protocol):
//     HandleProtocol, OpenProtocol, LocateHandle (ByProtocol and AllHandles,
//     with the size probe) and LocateProtocol (first interface of a GUID on
//     any handle).
//   - LocateDevicePath: among the handles that carry the device-path protocol
//     (its interface is the node bytes) and the protocol asked for, the one
//     whose path, without its end node, is the longest node-wise prefix of
//     the given path; the pointer moves past that prefix. None: EFI_NOT_FOUND.
//   - Load File 2 providers (add_load_file2_provider): a handle with a device
//     path and EFI_LOAD_FILE2_PROTOCOL whose LoadFile delivers `data`: with no
//     buffer or one too small it answers EFI_BUFFER_TOO_SMALL and the size,
//     with BootPolicy TRUE EFI_UNSUPPORTED, else it copies and reports the
//     byte count. A test changes `data` in before_call to make the second call
//     deliver something else.
//   - File systems (add_file_system): EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a
//     handle, with `files` by path from the root (no leading '\'). OpenVolume
//     opens the root; Open on any handle looks the name up from the root
//     (leading '\' ignored; a missing file is EFI_NOT_FOUND); GetInfo answers
//     EFI_FILE_INFO (EFI_BUFFER_TOO_SMALL and the size when it does not fit)
//     with FileSize = `info_size` or the data's size; Read copies from the
//     position, at most `max_read` bytes a call when that is not 0. Every
//     handle opened and not yet closed is in `open_files`.
//   - Graphics outputs (add_gop): EFI_GRAPHICS_OUTPUT_PROTOCOL on a handle
//     with a list of `modes`. GOP.QueryMode answers a mode's `query_status`
//     or a copy of its information in pool memory (outstanding until the
//     caller's FreePool; EFI_INVALID_PARAMETER past the list); GOP.SetMode
//     makes a listed mode current (EFI_UNSUPPORTED past the list). The mode
//     record's `info` points at the current mode's information.
//   - UGA Draw (add_uga): GetMode answers `status`, and on success the
//     resolution, depth and refresh rate.
//   - PCI devices (add_pci): EFI_PCI_IO_PROTOCOL on a handle, with 256 bytes
//     of configuration space that Pci.Read and Pci.Write reach (1, 2, 4 or 8
//     bytes times count, inside the 256 bytes, else EFI_INVALID_PARAMETER;
//     `read_status`/`write_status` by offset make single accesses fail),
//     GetLocation (`location_status`) and RomSize/RomImage (set_rom()).
//   - Events and ConIn: CreateEvent hands out a new event (kept in
//     `open_events` until CloseEvent); SetTimer and WaitForEvent accept open
//     events and ConIn's WaitForKey, and WaitForEvent reports
//     `signalled_event` as the index; ReadKeyStroke answers `next_key`;
//     Stall returns at once.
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
//     one) return the status without doing anything (outputs untouched):
//     with EFI_SUCCESS, a firmware that reports success and hands out
//     nothing (the caller's null interface or record stays null).
//   - A firmware that lies about sizes: size_excess[name] bytes are added to
//     the size that every successful call of that name reports beyond the
//     bytes it wrote (GetMemoryMap's MapSize when it wrote descriptors,
//     LocateHandle's BufferSize, GetVariable's DataSize, LoadFile's,
//     GetInfo's and Read's BufferSize): a size past the caller's buffer, or
//     one that is no whole number of records.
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
//   GOP.QueryMode / GOP.SetMode: mode number   GetMode (UGA): (out: width)
//   Pci.Read: width, offset, count           Pci.Write: width, offset, count, first value
//   GetLocation: (none)                      CreateEvent: type, notify TPL (out: event)
//   SetTimer: event, type, trigger time      WaitForEvent: count (out: index)
//   CloseEvent: event                        Stall: microseconds   ReadKeyStroke: (none)
//   LocateDevicePath: (protocol in `guid`; out: handle)
//   LoadFile: boot policy, size in, buffer, file path   (out: size)
//   OpenVolume: (out: root handle)          Open: open mode, attributes (name in `text`; out: handle)
//   GetInfo: size in (guid in `guid`)        Read: size in, buffer (out: bytes read)
//   Close: (name of the file in `text`, empty for the root)
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/uefi.h"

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

// A Load File 2 provider; `protocol` is the interface handed out.
struct load_file2_provider {
    efi::load_file2_protocol protocol{};
    efi::handle handle = nullptr;
    std::vector<uint8_t> device_path;  // the handle's device path, end node included
    std::vector<uint8_t> data;         // what LoadFile delivers
};

// A file on a fake volume.
struct fake_file {
    std::vector<uint8_t> data;
    std::optional<uint64_t> info_size;  // FileSize that GetInfo reports, when not the data's size
};

// A volume; `protocol` is the EFI_SIMPLE_FILE_SYSTEM_PROTOCOL handed out.
struct file_system {
    efi::simple_file_system_protocol protocol{};
    efi::handle handle = nullptr;
    std::map<std::u16string, fake_file> files;  // by path from the root, without leading '\'
    uint32_t max_read = 0;                      // most bytes one Read delivers (0: as asked)
};

// A handle opened by OpenVolume or Open; `protocol` is the interface.
struct open_file {
    efi::file_protocol protocol{};
    file_system* volume = nullptr;
    const fake_file* file = nullptr;  // null for the root directory
    std::u16string name;              // as looked up; empty for the root
    uint64_t position = 0;
};

// A graphics output; `protocol` is the GOP interface handed out.
struct gop_mode {
    efi::graphics_output_mode_information info{};
    efi::status query_status = efi::success;  // what GOP.QueryMode answers for it
};

struct gop_device {
    efi::graphics_output_protocol protocol{};
    efi::graphics_output_protocol_mode mode{};  // max_mode, mode, info, frame_buffer_base
    efi::handle handle = nullptr;
    std::vector<gop_mode> modes;
    efi::graphics_output_mode_information current{};  // what mode.info points at
    void make_current(uint32_t n);                   // as SetMode, without a call
};

// A mode's information: resolution, format, masks (PixelBitMask), stride.
inline efi::graphics_output_mode_information gop_info(uint32_t width, uint32_t height, uint32_t format,
                                                      efi::pixel_bitmask masks = {}, uint32_t stride = 0) {
    efi::graphics_output_mode_information i{};
    i.horizontal_resolution = width;
    i.vertical_resolution = height;
    i.pixel_format = format;
    i.pixel_information = masks;
    i.pixels_per_scan_line = stride ? stride : width;
    return i;
}

// A UGA Draw instance; `protocol` is the interface handed out.
struct uga_device {
    efi::uga_draw_protocol protocol{};
    efi::handle handle = nullptr;
    uint32_t width = 0, height = 0, depth = 32, refresh = 60;
    efi::status status = efi::success;  // what GetMode answers
};

// A PCI function; `protocol` is the PCI I/O interface handed out.
struct pci_device {
    efi::pci_io_protocol protocol{};
    efi::handle handle = nullptr;
    uint8_t config[256] = {};
    uint32_t segment = 0, bus = 0, device = 0, function = 0;
    efi::status location_status = efi::success;
    std::map<uint32_t, efi::status> read_status;   // by configuration offset
    std::map<uint32_t, efi::status> write_status;  // by configuration offset
    std::vector<uint8_t> rom;
    void set_rom(std::vector<uint8_t> bytes);  // RomImage/RomSize of the bytes (null and 0 when empty)
    uint16_t config_word(uint32_t offset) const { return uint16_t(config[offset] | config[offset + 1] << 8); }
    void set_config_word(uint32_t offset, uint16_t value) {
        config[offset] = uint8_t(value);
        config[offset + 1] = uint8_t(value >> 8);
    }
};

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

    // Bytes that a successful call of the name claims beyond what it wrote.
    std::map<std::string, uint32_t> size_excess;

    // AllocateAddress backs the pages with host memory (see above).
    bool map_fixed_pages = true;
    // AllocatePages and AllocatePool refuse more bytes than this with
    // EFI_OUT_OF_RESOURCES, as a firmware whose memory is smaller would
    // (0: no bound beyond the fake's own).
    uint64_t allocation_limit = 0;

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
    void uninstall_protocol(efi::handle h, const efi::guid& g);  // the handle stays

    // Display and PCI devices, each on h (a new handle when null).
    gop_device& add_gop(std::vector<gop_mode> modes, uint32_t current, uint64_t frame_buffer_base = 0x80000000,
                        efi::handle h = nullptr);
    uga_device& add_uga(uint32_t width, uint32_t height, efi::handle h = nullptr);
    // Vendor, device id and class word (base class << 8 | sub-class) go to
    // configuration offsets 0x00, 0x02 and 0x0a.
    pci_device& add_pci(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendor, uint16_t device_id,
                        uint16_t class_word, efi::handle h = nullptr);
    std::vector<std::unique_ptr<gop_device>> gop_devices;
    std::vector<std::unique_ptr<uga_device>> uga_devices;
    std::vector<std::unique_ptr<pci_device>> pci_devices;

    // Events and the keyboard (ConIn).
    std::vector<efi::event> open_events;
    uint32_t signalled_event = 0;  // index WaitForEvent reports
    efi::input_key next_key{};     // what ReadKeyStroke answers
    efi::event wait_for_key_event() const { return con_in.wait_for_key; }

    // Pool memory handed out by the firmware itself (as GOP.QueryMode does),
    // outstanding until FreePool; no AllocatePool call is recorded.
    void* firmware_pool(uint32_t size);

    // A Load File 2 provider on a new handle with the given device path.
    load_file2_provider& add_load_file2_provider(std::vector<uint8_t> device_path, std::vector<uint8_t> data);
    // A file system on h (a new handle when null).
    file_system& add_file_system(efi::handle h = nullptr);
    std::vector<std::unique_ptr<load_file2_provider>> load_file2_providers;
    std::vector<std::unique_ptr<file_system>> file_systems;
    std::vector<std::unique_ptr<open_file>> open_files;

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
    efi::simple_text_input con_in{};
    efi::handle image = nullptr;
};

// The one fake firmware (the firmware routines are plain function pointers
// without a context); reset_firmware() gives a fresh one and releases every
// allocation of the previous one.
firmware_state& firmware();
void reset_firmware();

}  // namespace fake
