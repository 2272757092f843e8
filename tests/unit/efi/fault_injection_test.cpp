// Fault injection over whole runs of efi_app_entry and loader_handover_entry:
// each scene is run once to enumerate its firmware and protocol calls, which
// must be the listed sequence; then every call in turn fails (and, for each
// run that ends in Exit, once more with Exit coming back). Each run must end
// as the failure rules say: in the kernel, in Exit with the expected status,
// or halted without a firmware call once ExitBootServices has been called;
// with the expected messages; with exactly the allocations that the rules
// leave outstanding (at every Exit nothing the stub allocated but the boot
// seed table it hands on, and a loader's setup_data chain as the loader
// gave it); with every published table in a pool that is still allocated;
// with no file or event left open that the stub opened; and without any
// firmware call after ExitBootServices but the ones UEFI allows.
// The rich scenes give the firmware everything a full boot asks of it (a
// Load File 2 provider, "initrd=" files, the Secure Boot variables, a TCG2
// protocol with an event log, graphics outputs with a mode list, UGA Draw,
// PCI devices with option ROMs, a loader's looping setup_data chain and a
// map of more than 128 entries), so that every kind of call is failed.
// Built a second time with the address sanitizer.
#include <algorithm>
#include <iostream>
#include <optional>
#include <set>

#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/tpm.h"
#include "tests/unit/efi/entry_fixture.h"

namespace {

using namespace entry_test;
using bytes_t = std::vector<u8>;

constexpr efi::status injected_status = efi::device_error;

// The part of a run a call belongs to; it decides how a failure of the call
// ends the run, and names the allocations the call makes.
enum class phase {
    loaded_image,    // HandleProtocol for LOADED_IMAGE_PROTOCOL
    page,            // the PE road's page
    tpm_measure,     // LocateProtocol(TCG2) for the LoadOptions' measurement
    options_measure_pool,  // its record, HashLogExtendEvent, FreePool
    options_measure_hash,
    options_measure_free,
    cmdline,         // the command line's pool
    memattr_locate,  // LocateProtocol(memory attribute)
    options,         // parse_stub_options' copy
    options_free,
    rng_locate,      // rng_get_bytes
    rng,
    snap_probe,      // alloc_random_aligned's snapshot
    snap_pool,
    snap_read,
    region,          // AllocatePages at the chosen slot
    snap_free,
    set_ro,          // protect_kernel_text, memory attribute protocol
    clear_xp,
    gcd_get,         // protect_kernel_text, DXE services
    gcd_set,
    initrd_locate,   // LocateDevicePath for the Load File 2 provider
    lf2_handle,      // the provider's HandleProtocol, size probe, pages, load
    lf2_probe,
    lf2_pages,
    lf2_load,
    initrd_measure_locate,  // the RAM disk's measurement
    initrd_measure_pool,
    initrd_measure_hash,
    initrd_measure_free,
    fs_handle,       // load_option_files: the volume and each file
    volume_open,
    file_open,
    file_info,
    file_pages,
    file_pages_free, // the smaller buffer given back when the buffer grows
    file_read,
    file_close,      // a file's or the volume's Close
    initrd_table_pool,  // initrd_config_table
    initrd_install,
    secure_boot,     // GetVariable("SecureBoot")
    secure_boot_more,  // GetVariable("SetupMode"), GetVariable("MokSBStateRT") when it is absent
    mok_state,       // GetVariable("MokSBStateRT") that turns Secure Boot off
    seed_locate,     // publish_boot_seed: LocateProtocol(RNG)
    seed_rng,        // GetRNG of the seed
    seed_pool,       // the boot_seed_table
    seed_install,
    tpm_log_locate,  // publish_tpm_event_log: LocateProtocol(TCG2)
    event_log,       // the GetEventLog that answers with the log
    event_log_unanswered,  // a GetEventLog that has no log for its format
    log_pool,        // tpm_log_table
    log_install,
    gop_probe,       // fill_screen_record: LocateHandle size probes
    gop_pool,        // setup_graphics_output's handles
    gop_locate,
    gop_handle,      // HandleProtocol for the GOP
    gop_console,     // HandleProtocol for the console-out device
    gop_query,       // GOP.QueryMode (it hands out the mode's information)
    gop_info_free,
    key_wait,        // wait_key_or_timeout: CreateEvent .. ReadKeyStroke
    key_close,       // CloseEvent
    gop_set_mode,
    gop_free,
    uga_probe,
    uga_pool,        // fill_screen_from_uga: all its calls but the probe
    uga_free,
    pci_probe,       // collect_pci_option_roms
    pci_pool,
    pci_locate,
    pci_handle,      // HandleProtocol of a device without a ROM
    pci_handle_rom,  // HandleProtocol of a device with a ROM
    rom_pool,        // the device's pci_rom_node
    rom_vendor,
    rom_devid,
    rom_location,
    pci_free,
    exit_probe,      // exit_boot's sizing probe
    ext_pool,        // the e820 extension node
    pci_stop_probe,  // stop_pci_bus_masters
    stop_pool,
    stop_locate,
    stop_device,     // a device's HandleProtocol, GetLocation, class or command read, DisconnectController
    stop_write,      // a bridge's command write
    stop_free,
    final_probe,     // the final, published snapshot
    final_pool,
    final_install,
    final_read,
    ebs,             // ExitBootServices
    ebs_reread,      // the stale-key retry
    ebs_retry,
    output,          // OutputString
};

struct call_label {
    std::string name;
    phase what;
};

// What a scene's setup builds that must live through the run.
struct scene_data {
    bytes_t event_log;
    bytes_t final_events;
    records::setup_data_node loader_nodes[3] = {};
};

struct scene {
    const char* name;
    bool pe_road;
    std::function<void(EntryFixture&, scene_data&, records::boot_param_page*)> setup;
    std::vector<call_label> firmware_calls;  // the good run, in order
    std::vector<call_label> protocol_calls;
    std::multiset<phase> kept;               // what the good run leaves allocated
    std::vector<std::string> mode_list = {};  // the good run's mode list as the console shows it
    bool secure_boot_message = false;         // the good run says that Secure Boot is on
};

std::vector<call_label> join(std::initializer_list<std::vector<call_label>> parts) {
    std::vector<call_label> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<call_label> times(unsigned n, const std::vector<call_label>& part) {
    std::vector<call_label> out;
    for (unsigned i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- the call sequences of the scenes ----

const std::vector<call_label> pe_start = {
    {"HandleProtocol", phase::loaded_image}, {"AllocatePages", phase::page},
    {"LocateProtocol", phase::tpm_measure},  {"AllocatePool", phase::cmdline},
    {"LocateProtocol", phase::memattr_locate}, {"AllocatePool", phase::options},
    {"FreePool", phase::options_free},       {"LocateProtocol", phase::rng_locate},
};
// The PE road with a TCG2 protocol: the LoadOptions are measured.
const std::vector<call_label> pe_start_measured = {
    {"HandleProtocol", phase::loaded_image},   {"AllocatePages", phase::page},
    {"LocateProtocol", phase::tpm_measure},    {"AllocatePool", phase::options_measure_pool},
    {"FreePool", phase::options_measure_free}, {"AllocatePool", phase::cmdline},
    {"LocateProtocol", phase::memattr_locate}, {"AllocatePool", phase::options},
    {"FreePool", phase::options_free},         {"LocateProtocol", phase::rng_locate},
};
const std::vector<call_label> placement_calls = {
    {"GetMemoryMap", phase::snap_probe}, {"AllocatePool", phase::snap_pool}, {"GetMemoryMap", phase::snap_read},
    {"AllocatePages", phase::region},    {"FreePool", phase::snap_free},
};
// The page completed after the placement: no Load File 2 provider and no
// "initrd=", no SecureBoot variable, a seed from the RNG protocol (when the
// scene has one), no TCG2, no GOP, UGA Draw or PCI I/O handles.
const std::vector<call_label> page_calls_with_seed = {
    {"LocateDevicePath", phase::initrd_locate}, {"GetVariable", phase::secure_boot},
    {"LocateProtocol", phase::seed_locate},     {"AllocatePool", phase::seed_pool},
    {"InstallConfigurationTable", phase::seed_install},
    {"LocateProtocol", phase::tpm_log_locate},  {"LocateHandle", phase::gop_probe},
    {"LocateHandle", phase::uga_probe},         {"LocateHandle", phase::pci_probe},
};
const std::vector<call_label> page_calls_without_seed = {
    {"LocateDevicePath", phase::initrd_locate}, {"GetVariable", phase::secure_boot},
    {"LocateProtocol", phase::seed_locate},     {"LocateProtocol", phase::tpm_log_locate},
    {"LocateHandle", phase::gop_probe},         {"LocateHandle", phase::uga_probe},
    {"LocateHandle", phase::pci_probe},
};
const std::vector<call_label> exit_calls = {
    {"LocateHandle", phase::pci_stop_probe}, {"GetMemoryMap", phase::exit_probe}, {"GetMemoryMap", phase::final_probe},
    {"AllocatePool", phase::final_pool}, {"InstallConfigurationTable", phase::final_install},
    {"GetMemoryMap", phase::final_read}, {"ExitBootServices", phase::ebs},
};

const std::vector<call_label> output_pair = {{"OutputString", phase::output}, {"OutputString", phase::output}};
const std::vector<call_label> output_one = {{"OutputString", phase::output}};

// The Load File 2 road with a TCG2 protocol: probe, pages, load, message,
// measurement, message, table.
const std::vector<call_label> load_file2_calls = join({
    {{"LocateDevicePath", phase::initrd_locate}, {"HandleProtocol", phase::lf2_handle},
     {"LoadFile", phase::lf2_probe}, {"AllocatePages", phase::lf2_pages}, {"LoadFile", phase::lf2_load}},
    output_pair,
    {{"LocateProtocol", phase::initrd_measure_locate}, {"AllocatePool", phase::initrd_measure_pool},
     {"FreePool", phase::initrd_measure_free}},
    output_pair,
    {{"AllocatePool", phase::initrd_table_pool}, {"InstallConfigurationTable", phase::initrd_install}},
});
// "initrd=a initrd=/dir/b": a of 3000 bytes in one page, then b of 6000
// bytes read in two pieces into a buffer grown to three pages.
const std::vector<call_label> initrd_files_calls = join({
    {{"LocateDevicePath", phase::initrd_locate}, {"HandleProtocol", phase::fs_handle},
     {"OpenVolume", phase::volume_open}, {"Open", phase::file_open}, {"GetInfo", phase::file_info},
     {"AllocatePages", phase::file_pages}, {"Read", phase::file_read}, {"Close", phase::file_close},
     {"Open", phase::file_open}, {"GetInfo", phase::file_info}, {"AllocatePages", phase::file_pages},
     {"FreePages", phase::file_pages_free}, {"Read", phase::file_read}, {"Read", phase::file_read},
     {"Close", phase::file_close}, {"Close", phase::file_close}},
    output_pair,
    {{"AllocatePool", phase::initrd_table_pool}, {"InstallConfigurationTable", phase::initrd_install}},
});
const std::vector<call_label> secure_boot_enabled_calls = join({
    {{"GetVariable", phase::secure_boot}, {"GetVariable", phase::secure_boot_more},
     {"GetVariable", phase::secure_boot_more}},
    output_pair,
});
const std::vector<call_label> seed_calls = {
    {"LocateProtocol", phase::seed_locate}, {"AllocatePool", phase::seed_pool},
    {"InstallConfigurationTable", phase::seed_install}};
const std::vector<call_label> tpm_log_calls = {
    {"LocateProtocol", phase::tpm_log_locate}, {"AllocatePool", phase::log_pool},
    {"InstallConfigurationTable", phase::log_install}};
// One GOP instance, not on the console-out device.
const std::vector<call_label> gop_start = {
    {"LocateHandle", phase::gop_probe}, {"AllocatePool", phase::gop_pool}, {"LocateHandle", phase::gop_locate},
    {"HandleProtocol", phase::gop_handle}, {"HandleProtocol", phase::gop_console}};
const std::vector<call_label> gop_query_calls = {{"GOP.QueryMode", phase::gop_query},
                                                 {"FreePool", phase::gop_info_free}};
// video=efifb:list over three modes, a key pressed.
const std::vector<call_label> gop_list_calls = join({
    gop_start, output_pair, times(3, join({gop_query_calls, output_one})), output_one,
    {{"CreateEvent", phase::key_wait}, {"SetTimer", phase::key_wait}, {"WaitForEvent", phase::key_wait},
     {"ReadKeyStroke", phase::key_wait}, {"CloseEvent", phase::key_close}, {"FreePool", phase::gop_free}},
});
// video=efifb:auto over two modes: the larger one is set.
const std::vector<call_label> gop_auto_calls = join({
    gop_start, gop_query_calls, {{"GOP.SetMode", phase::gop_set_mode}, {"FreePool", phase::gop_free}}});
// Two UGA Draw handles, the second one a PCI device.
const std::vector<call_label> uga_calls = join({
    {{"LocateHandle", phase::uga_probe}, {"AllocatePool", phase::uga_pool}, {"LocateHandle", phase::uga_pool}},
    times(2, {{"HandleProtocol", phase::uga_pool}, {"HandleProtocol", phase::uga_pool}, {"GetMode", phase::uga_pool}}),
    {{"FreePool", phase::uga_free}},
});
const std::vector<call_label> pci_start = {
    {"LocateHandle", phase::pci_probe}, {"AllocatePool", phase::pci_pool}, {"LocateHandle", phase::pci_locate}};
const std::vector<call_label> rom_calls = {
    {"HandleProtocol", phase::pci_handle_rom}, {"AllocatePool", phase::rom_pool}, {"Pci.Read", phase::rom_vendor},
    {"Pci.Read", phase::rom_devid}, {"GetLocation", phase::rom_location}};
const std::vector<call_label> pci_stop_start = {
    {"LocateHandle", phase::pci_stop_probe}, {"AllocatePool", phase::stop_pool}, {"LocateHandle", phase::stop_locate}};
const std::vector<call_label> final_calls = {
    {"GetMemoryMap", phase::final_probe}, {"AllocatePool", phase::final_pool},
    {"InstallConfigurationTable", phase::final_install}, {"GetMemoryMap", phase::final_read},
    {"ExitBootServices", phase::ebs}};
// In stop_pci_bus_masters: a device off bus 0 that is disconnected, one on
// bus 0 that keeps its drivers; a bridge whose bus-master bit is cleared.
const std::vector<call_label> stop_disconnected = {
    {"HandleProtocol", phase::stop_device}, {"GetLocation", phase::stop_device}, {"Pci.Read", phase::stop_device},
    {"DisconnectController", phase::stop_device}};
const std::vector<call_label> stop_on_bus_0 = {{"HandleProtocol", phase::stop_device},
                                               {"GetLocation", phase::stop_device}};
const std::vector<call_label> stop_not_a_bridge = {{"HandleProtocol", phase::stop_device},
                                                   {"Pci.Read", phase::stop_device}};
const std::vector<call_label> stop_bridge = {
    {"HandleProtocol", phase::stop_device}, {"Pci.Read", phase::stop_device}, {"Pci.Read", phase::stop_device},
    {"Pci.Write", phase::stop_write}};

// ---- the rich firmware ----

void put16(bytes_t& b, u32 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
void put32(bytes_t& b, u32 v) {
    put16(b, v);
    put16(b, v >> 16);
}
void put64(bytes_t& b, u64 v) {
    put32(b, u32(v));
    put32(b, u32(v >> 32));
}

// A crypto-agile TCG_PCR_EVENT2 with one SHA-256 digest; returns its offset.
u32 put_event2(bytes_t& b, u32 pcr, u32 data_bytes) {
    const u32 at = u32(b.size());
    put32(b, pcr);
    put32(b, 5);
    put32(b, 1);
    put16(b, 0x000b);
    b.insert(b.end(), 32, u8(pcr));
    put32(b, data_bytes);
    b.insert(b.end(), data_bytes, 0x42);
    return at;
}

// A crypto-agile event log (Spec ID event naming SHA-256, two events) and a
// final-events table of one event, with the TCG2 protocol. GetEventLog
// answers for the crypto-agile format, or else only for the TCG 1.2 format
// (with the log's first event as its only one).
void add_event_log(EntryFixture& t, scene_data& d, bool crypto_agile) {
    bytes_t& log = d.event_log;
    put32(log, 0);
    put32(log, 3);
    log.insert(log.end(), 20, 0);
    put32(log, 28 + 4 + 1);
    const char signature[16] = "Spec ID Event03";
    log.insert(log.end(), signature, signature + 16);
    put32(log, 0);
    log.insert(log.end(), {0, 2, 0, 1});
    put32(log, 1);
    put16(log, 0x000b);
    put16(log, 32);
    log.push_back(0);
    put_event2(log, 0, 4);
    const u32 last = put_event2(log, 7, 9);
    put64(d.final_events, 1);
    put64(d.final_events, 1);
    put_event2(d.final_events, 9, 3);
    t.fw->add_config_table(efi::tcg2_final_events_table_guid, d.final_events.data());
    t.protocols.event_logs[crypto_agile ? 2 : 1] = {addr_of(log.data()),
                                                    addr_of(log.data()) + (crypto_agile ? last : 0)};
    t.install_tcg2();
}

std::vector<u8> initrd_path_bytes() {
    const u8* p = reinterpret_cast<const u8*>(&stub::initrd_device_path);
    return {p, p + sizeof(stub::initrd_device_path)};
}

// The SecureBoot variables of a machine with Secure Boot on.
void set_secure_boot(EntryFixture& t) {
    t.fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1});
    t.fw->set_variable(u"SetupMode", efi::global_variable_guid, {0});
}

// A line without level, as the console shows it.
std::string plain(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const scene scenes[] = {
    {"PeRoadWithMemoryAttributesAndRng", true,
     [](EntryFixture& t, scene_data&, records::boot_param_page*) {
         t.install_rng();
         t.install_memory_attributes();
         t.set_load_options(u"root=/dev/sda1 console=ttyS0");
     },
     join({pe_start, placement_calls, page_calls_with_seed, exit_calls}),
     {{"GetRNG", phase::rng},
      {"SetMemoryAttributes", phase::set_ro},
      {"ClearMemoryAttributes", phase::clear_xp},
      {"GetRNG", phase::seed_rng}},
     {phase::page, phase::cmdline, phase::region, phase::seed_pool, phase::final_pool}},
    {"PeRoadWithDxeServicesAndMemmap", true,
     [](EntryFixture& t, scene_data&, records::boot_param_page*) {
         t.install_rng();
         t.install_dxe();
         t.protocols.gcd = {gcd_descriptor(0, 0x100000000ull, efi::gcd_memory_type_system_memory, efi::memory_xp)};
         t.set_load_options(u"memmap=1G@4G root=/dev/sda1");
     },
     join({pe_start, output_pair, placement_calls, page_calls_with_seed, exit_calls}),
     {{"GetRNG", phase::rng},
      {"GetMemorySpaceDescriptor", phase::gcd_get},
      {"SetMemorySpaceAttributes", phase::gcd_set},
      {"GetRNG", phase::seed_rng}},
     {phase::page, phase::cmdline, phase::region, phase::seed_pool, phase::final_pool}},
    {"PeRoadWithAStaleMapKey", true,
     [](EntryFixture& t, scene_data&, records::boot_param_page*) {
         t.set_load_options(u"nokaslr");
         t.fw->fail("ExitBootServices", 1, efi::invalid_parameter);
     },
     join({{{"HandleProtocol", phase::loaded_image},
            {"AllocatePages", phase::page},
            {"LocateProtocol", phase::tpm_measure},
            {"AllocatePool", phase::cmdline},
            {"LocateProtocol", phase::memattr_locate},
            {"AllocatePool", phase::options},
            {"FreePool", phase::options_free}},
           placement_calls,
           page_calls_without_seed,
           exit_calls,
           {{"GetMemoryMap", phase::ebs_reread}, {"ExitBootServices", phase::ebs_retry}}}),
     {},
     {phase::page, phase::cmdline, phase::region, phase::final_pool}},
    {"HandoverRoadWithDxeServices", false,
     [](EntryFixture& t, scene_data&, records::boot_param_page*) {
         t.install_dxe();
         t.protocols.gcd = {gcd_descriptor(0, 0x100000000ull, efi::gcd_memory_type_system_memory, efi::memory_ro)};
     },
     join({{{"LocateProtocol", phase::memattr_locate},
            {"AllocatePool", phase::options},
            {"FreePool", phase::options_free},
            {"LocateProtocol", phase::rng_locate}},
           placement_calls,
           page_calls_without_seed,
           exit_calls}),
     {{"GetMemorySpaceDescriptor", phase::gcd_get}, {"SetMemorySpaceAttributes", phase::gcd_set}},
     {phase::region, phase::final_pool}},
    // Every protocol of a full PE boot: a Load File 2 RAM disk, measured;
    // Secure Boot on; a crypto-agile TPM log with final events; a GOP whose
    // three modes are listed and a key read; two devices with option ROMs
    // (one on bus 1, disconnected) and a bridge whose bus-master bit goes.
    {"PeRoadRichFirmwareWithLoadFile2", true,
     [](EntryFixture& t, scene_data& d, records::boot_param_page*) {
         t.install_rng();
         t.install_memory_attributes();
         add_event_log(t, d, true);
         t.fw->add_load_file2_provider(initrd_path_bytes(), bytes_t(5000, 0x17));
         set_secure_boot(t);
         t.fw->add_gop({{fake::gop_info(1024, 768, 0)}, {fake::gop_info(800, 600, 1)}, {fake::gop_info(640, 480, 3)}},
                       0);
         t.fw->add_pci(0, 2, 0, 0x1234, 0x1111, 0x0300).set_rom(bytes_t(64, 0x55));
         t.fw->add_pci(1, 0, 0, 0x8086, 0x2222, 0x0200).set_rom(bytes_t(32, 0x66));
         t.fw->add_pci(0, 1, 0, 0x8086, 0x3333, 0x0604).set_config_word(efi::pci_command_offset, 0x0007);
         t.set_load_options(u"video=efifb:list root=/dev/sda1");
     },
     join({pe_start_measured, placement_calls, load_file2_calls, secure_boot_enabled_calls, seed_calls, tpm_log_calls,
           gop_list_calls, pci_start, rom_calls, rom_calls, {{"HandleProtocol", phase::pci_handle}},
           {{"FreePool", phase::pci_free}}, pci_stop_start, stop_on_bus_0, stop_disconnected, stop_on_bus_0,
           stop_not_a_bridge, stop_not_a_bridge, stop_bridge,
           {{"FreePool", phase::stop_free}, {"GetMemoryMap", phase::exit_probe}}, final_calls}),
     {{"HashLogExtendEvent", phase::options_measure_hash},
      {"GetRNG", phase::rng},
      {"SetMemoryAttributes", phase::set_ro},
      {"ClearMemoryAttributes", phase::clear_xp},
      {"HashLogExtendEvent", phase::initrd_measure_hash},
      {"GetRNG", phase::seed_rng},
      {"GetEventLog", phase::event_log}},
     {phase::page, phase::cmdline, phase::region, phase::lf2_pages, phase::initrd_table_pool, phase::seed_pool,
      phase::log_pool, phase::rom_pool, phase::rom_pool, phase::final_pool},
     {plain("Available graphics modes are 0-2\n"), plain("  * = current mode\n  - = unusable mode\n"),
      plain("Mode   0 * : Resolution 1024x768-rgb\n"), plain("Mode   1   : Resolution 800x600-bgr\n"),
      plain("Mode   2  -: Resolution 640x480-blt\n"), plain("\nPress any key to continue (or wait 10 seconds)\n")},
     true},
    // The file road: "initrd=" files read from the image's volume, a TCG
    // 1.2 log only, a GOP whose larger mode is set for video=efifb:auto, a
    // volatile MokSBStateRT of 1 (Secure Boot counted off).
    {"PeRoadRichFirmwareWithInitrdFiles", true,
     [](EntryFixture& t, scene_data& d, records::boot_param_page*) {
         t.install_rng();
         add_event_log(t, d, false);
         fake::file_system& volume = t.fw->add_file_system();
         volume.files[u"a"].data = bytes_t(3000, 0x0a);
         volume.files[u"dir\\b"].data = bytes_t(6000, 0x0b);
         volume.max_read = 4096;
         t.fw->loaded_image.device_handle = volume.handle;
         set_secure_boot(t);
         t.fw->set_variable(u"MokSBStateRT", efi::first_stage_loader_guid, {1});
         t.fw->add_gop({{fake::gop_info(640, 480, 1)}, {fake::gop_info(1024, 768, 0)}}, 0);
         t.set_load_options(u"initrd=a initrd=/dir/b video=efifb:auto");
     },
     join({pe_start_measured, placement_calls, initrd_files_calls,
           {{"GetVariable", phase::secure_boot}, {"GetVariable", phase::secure_boot_more},
            {"GetVariable", phase::mok_state}},
           seed_calls, tpm_log_calls, gop_auto_calls, {{"LocateHandle", phase::pci_probe}}, exit_calls}),
     {{"HashLogExtendEvent", phase::options_measure_hash},
      {"GetRNG", phase::rng},
      {"GetRNG", phase::seed_rng},
      {"GetEventLog", phase::event_log_unanswered},
      {"GetEventLog", phase::event_log}},
     {phase::page, phase::cmdline, phase::region, phase::file_pages, phase::initrd_table_pool, phase::seed_pool,
      phase::log_pool, phase::final_pool}},
    // The handover road with a loader's setup_data chain that links back,
    // UGA Draw only (the second handle a PCI device, whose ROM becomes a
    // node) and a map of more than 128 entries: the e820 extension node
    // follows the loader's nodes and the ROM's.
    {"HandoverRoadWithUgaALoopingChainAndALongMap", false,
     [](EntryFixture& t, scene_data& d, records::boot_param_page* page) {
         for (u32 i = 0; i < 3; ++i) {
             d.loader_nodes[i] = {};
             d.loader_nodes[i].node_type = 0x10 + i;
             d.loader_nodes[i].node_next = addr_of(&d.loader_nodes[(i + 1) % 3]);
         }
         page->hdr.setup_data = addr_of(&d.loader_nodes[0]);
         for (u32 i = 0; i < 130; ++i)
             t.fw->memory_map.push_back(fake::descriptor(efi::conventional_memory, 0x400000 + i * 0x2000, 1));
         t.fw->add_uga(800, 600);
         fake::pci_device& display = t.fw->add_pci(2, 0, 0, 0x1af4, 0x1050, 0x0380);
         display.set_rom(bytes_t(48, 0x77));
         t.fw->add_uga(1024, 768, display.handle);
     },
     join({{{"LocateProtocol", phase::memattr_locate},
            {"AllocatePool", phase::options},
            {"FreePool", phase::options_free},
            {"LocateProtocol", phase::rng_locate}},
           placement_calls,
           {{"LocateDevicePath", phase::initrd_locate},
            {"GetVariable", phase::secure_boot},
            {"LocateProtocol", phase::seed_locate},
            {"LocateProtocol", phase::tpm_log_locate},
            {"LocateHandle", phase::gop_probe}},
           uga_calls, pci_start, output_pair, rom_calls, {{"FreePool", phase::pci_free}}, pci_stop_start,
           stop_disconnected, stop_not_a_bridge,
           {{"FreePool", phase::stop_free}, {"GetMemoryMap", phase::exit_probe}, {"AllocatePool", phase::ext_pool}},
           final_calls}),
     {},
     {phase::region, phase::rom_pool, phase::ext_pool, phase::final_pool}},
};

// Every kind of firmware and protocol call that a boot of the stub makes:
// each one is failed in some scene.
const std::set<std::string> call_kinds = {
    "HandleProtocol", "AllocatePages", "FreePages", "AllocatePool", "FreePool", "LocateProtocol", "LocateHandle",
    "LocateDevicePath", "GetMemoryMap", "ExitBootServices", "InstallConfigurationTable", "GetVariable",
    "OutputString", "LoadFile", "OpenVolume", "Open", "GetInfo", "Read", "Close", "GetEventLog",
    "HashLogExtendEvent", "GOP.QueryMode", "GOP.SetMode", "GetMode", "CreateEvent", "SetTimer", "WaitForEvent",
    "ReadKeyStroke", "CloseEvent", "GetLocation", "Pci.Read", "Pci.Write", "DisconnectController", "GetRNG",
    "SetMemoryAttributes", "ClearMemoryAttributes", "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes",
};

// What a run must end in.
struct expectation {
    enum { kernel, exited, halted } end = kernel;
    efi::status status = 0;
    std::vector<std::string> messages;   // printed from the failure on
    std::vector<std::string> dropped;    // the good run's later lines that this run does not print
    std::multiset<phase> outstanding;    // allocations left, by the call that made them
    bool rest_of_console = false;        // the good run's later messages follow
};

// Published tables and the pools that hold them: a table is installed
// exactly when its pool stays allocated.
struct published_table {
    const efi::guid* guid;
    phase pool;
};
const published_table published_tables[] = {
    {&stub::exit_memmap_table_guid, phase::final_pool},
    {&efi::random_seed_table_guid, phase::seed_pool},
    {&stub::ORVEX_EFI_INITRD_MEDIA_GUID, phase::initrd_table_pool},
    {&stub::tpm_log_table_guid, phase::log_pool},
};

std::multiset<phase> without(std::multiset<phase> set, phase p, bool all = false) {
    if (all)
        set.erase(p);
    else if (auto it = set.find(p); it != set.end())
        set.erase(it);
    return set;
}
std::multiset<phase> with(std::multiset<phase> set, phase p) {
    set.insert(p);
    return set;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// The good run of a scene, which every failing run is measured against.
struct good_run {
    std::vector<fake::firmware_call> calls;
    std::vector<protocol_call> protocol_calls;
    std::u16string console;
    std::vector<size_t> console_before;          // console units before each firmware call
    std::vector<std::pair<size_t, phase>> kept;  // outstanding allocations and the calls that made them
};

// One call of the good run made to fail.
struct fault {
    bool protocol;
    std::string name;
    unsigned nth;
    phase what;
    size_t index;  // in the good run's firmware calls; for a protocol call, of the next firmware call
    size_t console_before;
};

struct FaultInjection : EntryFixture {
    loader_page lp;
    scene_data data;
    std::string handover_cmdline = "root=/dev/vda console=ttyS0";

    void fresh(const scene& s) {
        fake::reset_firmware();
        fw = &fake::firmware();
        fake::reset();
        reset_stub_globals();
        auto& m = fake::state();
        m.cpuid_leaves[0] = {1, 0, 0, 0};
        m.cpuid_leaves[1] = {0x600, 0, 0, 1u << 4};
        m.tsc = 0x123456789abcull;
        fw->memory_map = {
            fake::descriptor(efi::boot_services_data, 0x100000, 0x100),
            fake::descriptor(efi::loader_code, 0x200000, 0x100),
            fake::descriptor(efi::conventional_memory, free_start, (free_end - free_start) / 4096),
            fake::descriptor(efi::reserved_memory_type, free_end, 0x10),
        };
        protocols.calls.clear();
        protocols.occurrences.clear();
        protocols.failures.clear();
        protocols.gcd.clear();
        protocols.event_logs.clear();
        data = {};
        std::memset(lp.page, 0, 4096);
        lp.page->hdr.header_magic = records::header_magic_hdrs;
        lp.page->hdr.cmd_line_ptr = addr_of(handover_cmdline.c_str());
        s.setup(*this, data, lp.page);
        chain_given = loader_chain();
    }

    // The handover page's setup_data head and the links of the loader's
    // nodes, as they stand.
    std::vector<u64> loader_chain() const {
        std::vector<u64> links = {lp.page->hdr.setup_data};
        for (const records::setup_data_node& n : data.loader_nodes) links.push_back(n.node_next);
        return links;
    }
    std::vector<u64> chain_given;  // as the scene's loader left it

    outcome run_scene(const scene& s) { return s.pe_road ? run_app() : run_handover(lp.page); }

    // Calls of one name and arguments; the address an AllocatePages asks for
    // follows the seed, which a failure may change.
    static bool same_call(const fake::firmware_call& a, const fake::firmware_call& b) {
        if (a.name != b.name) return false;
        if (a.name != "AllocatePages") return a.args == b.args;
        return std::equal(a.args.begin(), a.args.begin() + 3, b.args.begin());
    }

    // The labels of the run's allocations. A failing run makes the good
    // run's calls up to the failing one (`diverges`, in the good run's
    // firmware calls), then some of the good run's later calls (a failure
    // skips what depended on it) and a few of its own (frees, messages,
    // Exit): each later allocation takes the label of the next good-run
    // allocation of its name and arguments, and one with no such allocation
    // left has none.
    std::vector<std::optional<phase>> labels(const scene& s, const std::vector<fake::firmware_call>& good,
                                             size_t diverges) const {
        std::vector<std::optional<phase>> out;
        size_t next = diverges;
        for (size_t i = 0; i < fw->calls.size(); ++i) {
            const auto& c = fw->calls[i];
            if (i < diverges && i < good.size()) {
                EXPECT_EQ(c.name, good[i].name) << "call " << i << " of the run differs from the good run's";
                out.push_back(s.firmware_calls[i].what);
                continue;
            }
            // Only allocations need labels, and other calls (messages above
            // all) would match far ahead.
            if (c.name != "AllocatePages" && c.name != "AllocatePool" && c.name != "GOP.QueryMode") {
                out.push_back(std::nullopt);
                continue;
            }
            size_t at = next;
            while (at < good.size() && !same_call(good[at], c)) ++at;
            if (at < good.size()) {
                out.push_back(s.firmware_calls[at].what);
                next = at + 1;
            } else {
                out.push_back(std::nullopt);
            }
        }
        return out;
    }

    // The allocations still outstanding, each with the index of the call
    // that made it (the latest allocation at the address: host memory freed
    // earlier in the run may come back at the same address) and its label.
    // GOP.QueryMode hands out pool memory of the firmware's own.
    std::vector<std::pair<size_t, phase>> outstanding(const scene& s, const std::vector<fake::firmware_call>& good,
                                                      size_t diverges) const {
        const auto label = labels(s, good, diverges);
        std::vector<std::pair<size_t, phase>> out;
        auto find = [&](u64 address, std::initializer_list<const char*> names) {
            for (size_t i = fw->calls.size(); i-- > 0;) {
                const auto& c = fw->calls[i];
                if (c.result != efi::success || c.out != address ||
                    std::none_of(names.begin(), names.end(), [&](const char* n) { return c.name == n; }))
                    continue;
                EXPECT_TRUE(label[i].has_value()) << c.name << " #" << c.nth << " is not in the good run";
                if (label[i]) out.push_back({i, *label[i]});
                return;
            }
            ADD_FAILURE() << "an allocation at " << std::hex << address << " that no call made";
        };
        for (const auto& [address, block] : fw->outstanding_pages) find(address, {"AllocatePages"});
        for (const auto& [address, block] : fw->outstanding_pools) find(address, {"AllocatePool", "GOP.QueryMode"});
        return out;
    }
    std::multiset<phase> outstanding_phases(const scene& s, const std::vector<fake::firmware_call>& good,
                                            size_t diverges) const {
        std::multiset<phase> out;
        for (const auto& [index, p] : outstanding(s, good, diverges)) out.insert(p);
        return out;
    }

    // What a run whose call `index` of the good run fails must end in.
    // `good_kept` are the good run's outstanding allocations with the index
    // of the call that made each.
    expectation expect(const scene& s, phase what, const fake::firmware_call* call, size_t index,
                       const std::vector<std::pair<size_t, phase>>& good_kept, u32 region) const {
        const std::multiset<phase> kept(s.kept);
        const std::vector<std::string> decompress = {shown("ERROR: Failed to decompress kernel\n"),
                                                     shown("ERROR: efi_stub_entry() failed!\n")};
        const std::vector<std::string> exit_failed = {shown("ERROR: exit_boot() failed!\n"),
                                                      shown("ERROR: efi_stub_entry() failed!\n")};
        // A run that goes back to the firmware gives back everything the
        // stub holds but the boot seed table, which stays installed for
        // whatever the firmware starts next: of the good run's kept
        // allocations made before the failing call, only that one is left.
        auto exit_with = [&](efi::status st, std::vector<std::string> m) {
            expectation e;
            e.end = expectation::exited;
            e.status = st;
            e.messages = std::move(m);
            for (const auto& [i, p] : good_kept)
                if (i < index && p == phase::seed_pool) e.outstanding.insert(p);
            return e;
        };
        auto kernel_with = [&](std::multiset<phase> left, std::vector<std::string> m = {},
                               std::vector<std::string> dropped = {}) {
            expectation e;
            e.messages = std::move(m);
            e.dropped = std::move(dropped);
            e.outstanding = std::move(left);
            e.rest_of_console = true;
            return e;
        };
        // A failed RAM disk: the step's own message, its report, the end.
        auto initrd_failed = [&](efi::status st, std::vector<std::string> m = {}) {
            char text[64];
            std::snprintf(text, sizeof(text), "ERROR: Failed to load initrd: 0x%x\n", st);
            m.push_back(shown(text));
            m.push_back(shown("ERROR: efi_stub_entry() failed!\n"));
            return exit_with(st, m);
        };
        const std::string measured = shown("Measured initrd data into PCR 9\n");
        char warning[96];
        switch (what) {
        case phase::loaded_image:
            return exit_with(injected_status, {shown("ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n")});
        case phase::page: return exit_with(injected_status, {});
        case phase::cmdline: return exit_with(efi::out_of_resources, {});
        case phase::options:
            return exit_with(injected_status,
                             {shown("ERROR: Failed to parse options\n"), shown("ERROR: efi_stub_entry() failed!\n")});
        case phase::options_free: return kernel_with(with(kept, phase::options));
        case phase::options_measure_pool:
        case phase::options_measure_hash:
            std::snprintf(warning, sizeof(warning), "WARNING: Failed to measure data for event 1: 0x%x\n",
                          injected_status);
            return kernel_with(kept, {shown(warning)});
        case phase::options_measure_free: return kernel_with(with(kept, phase::options_measure_pool));
        case phase::tpm_measure:
        case phase::memattr_locate:
        case phase::rng_locate:
        case phase::rng:
        case phase::gcd_get:
        case phase::secure_boot_more:
        case phase::event_log_unanswered:
        case phase::gop_console:
        case phase::uga_probe:
        case phase::uga_pool:
        case phase::pci_handle:
        case phase::stop_device:
        case phase::key_close:  // the timer stays open: the firmware refused to close it
        case phase::file_close:  // likewise the file
        case phase::output: return kernel_with(kept);
        case phase::initrd_locate:
        case phase::lf2_handle:
        case phase::lf2_pages:
        case phase::initrd_table_pool:
        case phase::initrd_install: return initrd_failed(injected_status);
        case phase::lf2_probe:
        case phase::lf2_load: return initrd_failed(efi::load_error);
        case phase::fs_handle: return initrd_failed(injected_status, {shown("ERROR: Failed to handle fs_proto\n")});
        case phase::volume_open: return initrd_failed(injected_status, {shown("ERROR: Failed to open volume\n")});
        case phase::file_open: {
            std::string name;
            for (char16_t u : call->text) name.push_back(char(u));
            return initrd_failed(injected_status, {shown("ERROR: Failed to open file: " + name + "\n")});
        }
        case phase::file_info: return initrd_failed(injected_status, {shown("ERROR: Failed to get file info\n")});
        case phase::file_pages:
            return initrd_failed(injected_status, {shown("ERROR: Failed to allocate memory for files\n")});
        case phase::file_read: return initrd_failed(injected_status, {shown("ERROR: Failed to read file\n")});
        case phase::file_pages_free: return kernel_with(with(kept, phase::file_pages));
        case phase::initrd_measure_locate: return kernel_with(kept, {}, {measured});
        case phase::initrd_measure_pool:
        case phase::initrd_measure_hash:
            std::snprintf(warning, sizeof(warning), "WARNING: Failed to measure data for event 0: 0x%x\n",
                          injected_status);
            return kernel_with(kept, {shown(warning)}, {measured});
        case phase::initrd_measure_free: return kernel_with(with(kept, phase::initrd_measure_pool));
        case phase::secure_boot: {
            std::vector<std::string> dropped;
            if (s.secure_boot_message) dropped.push_back(shown("UEFI Secure Boot is enabled.\n"));
            return kernel_with(kept, {shown("ERROR: Could not determine UEFI Secure Boot status.\n")}, dropped);
        }
        // An unreadable MokSBStateRT does not count: Secure Boot is on.
        case phase::mok_state: return kernel_with(kept, {shown("UEFI Secure Boot is enabled.\n")});
        case phase::seed_locate: return kernel_with(without(kept, phase::seed_pool));
        case phase::seed_pool:
            return kernel_with(without(kept, phase::seed_pool),
                               {shown("WARNING: Failed to allocate memory for RNG seed.\n")});
        case phase::seed_rng:
        case phase::seed_install:
            return kernel_with(without(kept, phase::seed_pool),
                               {shown("WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n")});
        case phase::tpm_log_locate:
        case phase::event_log:
        case phase::log_install: return kernel_with(without(kept, phase::log_pool));
        case phase::log_pool:
            return kernel_with(without(kept, phase::log_pool),
                               {shown("ERROR: Unable to allocate memory for event log\n")});
        // No graphics output: the mode list is not shown (UGA has nothing).
        case phase::gop_probe:
        case phase::gop_pool:
        case phase::gop_locate:
        case phase::gop_handle: return kernel_with(kept, {}, s.mode_list);
        case phase::gop_query: {
            // A mode whose query fails is left out of the list.
            std::vector<std::string> dropped;
            if (!s.mode_list.empty()) dropped.push_back(s.mode_list[2 + call->nth - 1]);
            return kernel_with(kept, {}, dropped);
        }
        case phase::gop_info_free: return kernel_with(with(kept, phase::gop_query));
        case phase::key_wait:
            return kernel_with(kept, {shown("ERROR: Unable to read key, continuing in 10 seconds\n")});
        case phase::gop_set_mode: return kernel_with(kept, {shown("ERROR: Failed to set requested mode\n")});
        case phase::gop_free: return kernel_with(with(kept, phase::gop_pool));
        case phase::uga_free: return kernel_with(with(kept, phase::uga_pool));
        // No option ROM nodes, or one fewer.
        case phase::pci_probe:
        case phase::pci_locate: return kernel_with(without(kept, phase::rom_pool, true));
        case phase::pci_pool:
            return kernel_with(without(kept, phase::rom_pool, true),
                               {shown("ERROR: Failed to allocate memory for 'pci_handle'\n")});
        case phase::pci_handle_rom:
        case phase::rom_location: return kernel_with(without(kept, phase::rom_pool));
        case phase::rom_pool:
            return kernel_with(without(kept, phase::rom_pool), {shown("ERROR: Failed to allocate memory for 'rom'\n")});
        case phase::rom_vendor:
            return kernel_with(without(kept, phase::rom_pool), {shown("ERROR: Failed to read rom->vendor\n")});
        case phase::rom_devid:
            return kernel_with(without(kept, phase::rom_pool), {shown("ERROR: Failed to read rom->devid\n")});
        case phase::pci_free: return kernel_with(with(kept, phase::pci_pool));
        case phase::pci_stop_probe: return kernel_with(kept, {shown("ERROR: Failed to locate PCI I/O handles'\n")});
        case phase::stop_pool:
            return kernel_with(kept, {shown("ERROR: Failed to allocate memory for 'pci_handle'\n")});
        case phase::stop_locate: return kernel_with(kept, {shown("ERROR: Failed to locate PCI I/O handles'\n")});
        case phase::stop_write: return kernel_with(kept, {shown("ERROR: Failed to disable PCI busmastering\n")});
        case phase::stop_free: return kernel_with(with(kept, phase::stop_pool));
        case phase::snap_probe: return exit_with(efi::load_error, decompress);
        case phase::snap_pool:
        case phase::snap_read:
        case phase::region: return exit_with(injected_status, decompress);
        case phase::snap_free: return kernel_with(with(kept, phase::snap_pool));
        case phase::set_ro: {
            auto m = decompress;
            m.insert(m.begin(), shown("WARNING: Failed to set EFI_MEMORY_RO attribute\n"));
            return exit_with(injected_status, m);
        }
        case phase::clear_xp: {
            auto m = decompress;
            m.insert(m.begin(), shown("WARNING: Failed to clear EFI_MEMORY_XP attribute\n"));
            return exit_with(injected_status, m);
        }
        case phase::gcd_set: {
            const u32 end = (region + stub::image_size_block.kernel_exec_size + 4095) & ~4095u;
            char text[128];
            std::snprintf(text, sizeof(text), "WARNING: Unable to unprotect memory range [%08x,%08x]: %x\n", region,
                          end, injected_status);
            return kernel_with(kept, {shown(text)});
        }
        case phase::exit_probe:
        case phase::ext_pool:
        case phase::final_probe:
            return exit_with(what == phase::final_probe ? efi::load_error : injected_status, exit_failed);
        case phase::final_pool:
        case phase::final_install:
        case phase::final_read: return exit_with(injected_status, exit_failed);
        // ExitBootServices was called: UEFI allows no console and no Exit.
        case phase::ebs:
        case phase::ebs_reread:
        case phase::ebs_retry: {
            expectation e;
            e.end = expectation::halted;
            e.outstanding = kept;
            return e;
        }
        }
        return {};
    }

    // What a run must end in whose call `index` of the good run answers
    // EFI_SUCCESS with a null interface: where the interface's absence ends
    // otherwise than its failure, that; else as its failure.
    expectation expect_absent(const scene& s, phase what, const fake::firmware_call* call, size_t index,
                              const std::vector<std::pair<size_t, phase>>& good_kept, u32 region) const {
        const std::multiset<phase> kept(s.kept);
        auto no_ramdisk = [&](std::vector<std::string> messages, std::vector<std::string> dropped) {
            expectation e;
            e.messages = std::move(messages);
            e.dropped = std::move(dropped);
            e.outstanding = without(without(without(kept, phase::lf2_pages), phase::file_pages), phase::initrd_table_pool);
            e.rest_of_console = true;
            return e;
        };
        auto initrd_not_found = [&](const std::string& message) {
            expectation e = expect(s, phase::file_read, call, index, good_kept, region);
            e.status = efi::not_found;
            e.messages = {shown(message), shown("ERROR: Failed to load initrd: 0x8000000e\n"),
                          shown("ERROR: efi_stub_entry() failed!\n")};
            return e;
        };
        switch (what) {
        case phase::loaded_image: {
            expectation e = expect(s, what, call, index, good_kept, region);
            e.status = efi::unsupported;
            return e;
        }
        // A lookup that found no provider in the good run changes nothing.
        case phase::initrd_locate:
            if (call->result != efi::success) {
                expectation e;
                e.outstanding = kept;
                e.rest_of_console = true;
                return e;
            }
            [[fallthrough]];
        // No provider: "initrd=" files, of which this command line names none.
        case phase::lf2_handle:
            return no_ramdisk({}, {shown("Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n"),
                                   shown("Measured initrd data into PCR 9\n")});
        // No file system on the image's device: no RAM disk.
        case phase::fs_handle:
            return no_ramdisk({shown("ERROR: Failed to handle fs_proto\n")},
                              {shown("Loaded initrd from command line option\n")});
        case phase::volume_open: return initrd_not_found("ERROR: Failed to open volume\n");
        case phase::file_open: {
            std::string name;
            for (char16_t u : call->text) name.push_back(char(u));
            return initrd_not_found("ERROR: Failed to open file: " + name + "\n");
        }
        default: return expect(s, what, call, index, good_kept, region);
        }
    }
};

// The good run of the scene: its calls are the listed sequence, and it
// leaves what the scene says.
void record_good_run(FaultInjection& t, const scene& s, good_run& g) {
    t.fresh(s);
    t.fw->before_call = [&](const fake::firmware_call&) { g.console_before.push_back(t.fw->console.size()); };
    const outcome o = t.run_scene(s);
    t.fw->before_call = nullptr;
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << t.console();
    g.calls = t.fw->calls;
    g.protocol_calls = t.protocols.calls;
    g.console = t.fw->console;
    std::vector<std::string> names, listed;
    for (const auto& c : g.calls) names.push_back(c.name);
    for (const auto& l : s.firmware_calls) listed.push_back(l.name);
    ASSERT_EQ(names, listed);
    names.clear();
    listed.clear();
    for (const auto& c : g.protocol_calls) names.push_back(c.name);
    for (const auto& l : s.protocol_calls) listed.push_back(l.name);
    ASSERT_EQ(names, listed);
    g.kept = t.outstanding(s, g.calls, g.calls.size());
    EXPECT_EQ(t.outstanding_phases(s, g.calls, g.calls.size()), std::multiset<phase>(s.kept));
    for (const published_table& table : published_tables)
        EXPECT_EQ(t.fw->config_table(*table.guid) != nullptr, s.kept.count(table.pool) != 0);
}

std::vector<fault> faults_of(const scene& s, const good_run& g) {
    std::vector<fault> faults;
    for (size_t i = 0; i < g.calls.size(); ++i)
        if (!g.calls[i].injected)  // a failure the scene itself makes stays as it is
            faults.push_back({false, g.calls[i].name, g.calls[i].nth, s.firmware_calls[i].what, i, g.console_before[i]});
    for (size_t i = 0; i < g.protocol_calls.size(); ++i)
        faults.push_back({true, g.protocol_calls[i].name, g.protocol_calls[i].nth, s.protocol_calls[i].what,
                          g.protocol_calls[i].calls_before, g.protocol_calls[i].console_before});
    return faults;
}

// Checks how the run with the fault ended (`o`) against the expectation.
void check_run(FaultInjection& t, const scene& s, const good_run& g, const fault& f, const expectation& e,
               const outcome& o, bool exit_comes_back) {
    switch (e.end) {
    case expectation::kernel: EXPECT_EQ(o.kind, outcome::kernel) << describe(o) << t.console(); break;
    case expectation::halted: EXPECT_EQ(o.kind, outcome::halted) << describe(o) << t.console(); break;
    case expectation::exited:
        if (exit_comes_back) {
            EXPECT_EQ(o.kind, outcome::halted) << describe(o);
        } else {
            EXPECT_EQ(o.kind, outcome::exited) << describe(o);
            EXPECT_EQ(o.status, e.status);
            EXPECT_EQ(o.exit_data_size, 0u);
        }
        break;
    }
    // Messages: what the good run printed before the failing call, then the
    // failure's own, then (when the run goes on) the good run's later ones,
    // less those this run does not print; an OutputString that fails loses
    // its piece of text and nothing else.
    std::string expected = ascii(g.console.substr(0, f.console_before)) + joined(e.messages);
    if (f.what == phase::output) {
        size_t piece = 0;
        for (size_t i = 0, seen = 0; i < g.calls.size(); ++i)
            if (g.calls[i].name == "OutputString" && ++seen == f.nth) piece = g.calls[i].text.size();
        expected = ascii(g.console.substr(0, f.console_before) + g.console.substr(f.console_before + piece));
    } else if (e.rest_of_console) {
        std::string rest = ascii(g.console.substr(f.console_before));
        for (const std::string& d : e.dropped) {
            const size_t at = rest.find(d);
            EXPECT_NE(at, std::string::npos) << "the good run never printed " << d;
            if (at != std::string::npos) rest.erase(at, d.size());
        }
        expected += rest;
    }
    EXPECT_EQ(t.console(), expected);
    EXPECT_EQ(t.outstanding_phases(s, g.calls, f.index), e.outstanding);
    for (const published_table& table : published_tables) {
        void* published = t.fw->config_table(*table.guid);
        EXPECT_EQ(published != nullptr, e.outstanding.count(table.pool) != 0);
        if (published && !t.fw->outstanding_pools.count(addr_of(published)))
            ADD_FAILURE() << "a published table names a pool that is not allocated";
    }
    // Nothing left open but what the firmware refused to close.
    if (f.name != "CloseEvent") {
        EXPECT_TRUE(t.fw->open_events.empty());
    }
    if (f.name != "Close") {
        EXPECT_TRUE(t.fw->open_files.empty());
    }
    // Every return to the firmware is an Exit with no call after it (an Exit
    // that comes back halts), so what is outstanding now is what was at the
    // Exit: nothing the stub allocated but the boot seed table it handed
    // on, and a loader's chain as the loader gave it.
    if (t.fw->count("Exit")) {
        EXPECT_EQ(t.fw->call_names().back(), "Exit");
        for (const phase p : t.outstanding_phases(s, g.calls, f.index))
            EXPECT_EQ(p, phase::seed_pool) << "an allocation of phase " << int(p) << " is left at the Exit";
        if (!s.pe_road) {
            EXPECT_EQ(t.loader_chain(), t.chain_given);
        }
    }
    // Once ExitBootServices was called, only the map and another
    // ExitBootServices; after a successful one, nothing.
    EXPECT_TRUE(t.fw->calls_after_exit().empty());
    const auto names = t.fw->call_names();
    for (auto it = std::find(names.begin(), names.end(), "ExitBootServices"); it != names.end(); ++it)
        EXPECT_TRUE(*it == "ExitBootServices" || *it == "GetMemoryMap") << *it << " after ExitBootServices";
    EXPECT_EQ(stub::early_heap_live, 0);
}

TEST_F(FaultInjection, EveryFirmwareCallFailingInTurnEndsSoundly) {
    unsigned total = 0;
    unsigned points = 0;
    std::set<std::string> failed_kinds;
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        good_run g;
        record_good_run(*this, s, g);
        if (HasFatalFailure()) return;
        const std::vector<fault> faults = faults_of(s, g);
        points += unsigned(faults.size());
        for (const fault& f : faults) {
            failed_kinds.insert(f.name);
            for (bool exit_comes_back : {false, true}) {
                SCOPED_TRACE(f.name + " #" + std::to_string(f.nth) + (exit_comes_back ? ", Exit comes back" : ""));
                fresh(s);
                if (f.protocol)
                    protocols.fail(f.name, f.nth, injected_status);
                else
                    fw->fail(f.name, f.nth, injected_status);
                if (exit_comes_back) fw->fail("Exit", 0, efi::success);
                const outcome o = run_scene(s);
                ++total;
                const expectation e =
                    expect(s, f.what, f.protocol ? nullptr : &g.calls[f.index], f.index, g.kept, region_address());
                check_run(*this, s, g, f, e, o, exit_comes_back);
                if (e.end != expectation::exited) break;  // Exit is never called: nothing more to try
            }
        }
    }
    for (const std::string& kind : call_kinds) EXPECT_TRUE(failed_kinds.count(kind)) << kind << " is never failed";
    std::cout << "[ fault injection ] " << points << " fault points in " << std::size(scenes) << " scenes, " << total
              << " runs (each run that ends in Exit once more with Exit coming back)" << std::endl;
    RecordProperty("fault_points", int(points));
    RecordProperty("runs", int(total));
    EXPECT_GT(points, 100u);
}

// Every call that hands out an interface, a handle or a record
// (HandleProtocol, LocateProtocol, LocateDevicePath, OpenVolume, Open,
// GOP.QueryMode) answering EFI_SUCCESS and leaving it null, in turn: it is
// not there, with the messages and statuses of its absence (a mode without
// information is a failed query), and nothing dereferences it.
TEST_F(FaultInjection, EveryInterfaceReportedWithSuccessButNullIsNotThere) {
    unsigned total = 0;
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        good_run g;
        record_good_run(*this, s, g);
        if (HasFatalFailure()) return;
        for (const fault& f : faults_of(s, g)) {
            if (f.protocol || (f.name != "HandleProtocol" && f.name != "LocateProtocol" &&
                               f.name != "LocateDevicePath" && f.name != "OpenVolume" && f.name != "Open" &&
                               f.name != "GOP.QueryMode"))
                continue;
            SCOPED_TRACE(f.name + " #" + std::to_string(f.nth) + " answers a null interface");
            fresh(s);
            fw->fail(f.name, f.nth, efi::success);
            const outcome o = run_scene(s);
            ++total;
            check_run(*this, s, g, f, expect_absent(s, f.what, &g.calls[f.index], f.index, g.kept, region_address()),
                      o, false);
        }
    }
    std::cout << "[ fault injection ] " << total << " runs with a null interface" << std::endl;
    RecordProperty("null_interface_runs", int(total));
}

}  // namespace
