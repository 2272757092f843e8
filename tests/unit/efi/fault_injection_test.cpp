// Fault injection over whole runs of efi_app_entry and loader_handover_entry:
// each scene is run once to enumerate its firmware and protocol calls, which
// must be the listed sequence; then every call in turn fails (and, for each
// run that ends in Exit, once more with Exit coming back). Each run must end
// as the failure rules say: in the kernel or in Exit with the expected
// status, with the expected messages, with exactly the allocations that the
// rules leave outstanding, and without any firmware call after a successful
// ExitBootServices. Built a second time with the address sanitizer.
#include <algorithm>
#include <iostream>
#include <optional>
#include <set>

#include "efi/memory.h"
#include "tests/unit/efi/entry_fixture.h"

namespace {

using namespace entry_test;

constexpr efi::status injected_status = efi::device_error;

// The part of a run a call belongs to; it decides how a failure of the call
// ends the run.
enum class phase {
    loaded_image,    // HandleProtocol for LOADED_IMAGE_PROTOCOL
    page,            // the PE road's page
    tpm_measure,     // LocateProtocol(TCG2) for the LoadOptions' measurement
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
    secure_boot,     // GetVariable("SecureBoot")
    seed_locate,     // publish_boot_seed: LocateProtocol(RNG)
    seed_rng,        // GetRNG of the seed
    seed_pool,       // the boot_seed_table
    seed_install,
    tpm_log_locate,  // publish_tpm_event_log: LocateProtocol(TCG2)
    gop_probe,       // fill_screen_record: LocateHandle size probes
    uga_probe,
    pci_probe,       // collect_pci_option_roms
    exit_probe,      // exit_boot's sizing probe
    pci_stop_probe,  // stop_pci_bus_masters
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

struct scene {
    const char* name;
    bool pe_road;
    std::function<void(EntryFixture&)> setup;
    std::vector<call_label> firmware_calls;  // the good run, in order
    std::vector<call_label> protocol_calls;
};

const std::vector<call_label> pe_start = {
    {"HandleProtocol", phase::loaded_image}, {"AllocatePages", phase::page},
    {"LocateProtocol", phase::tpm_measure},  {"AllocatePool", phase::cmdline},
    {"LocateProtocol", phase::memattr_locate}, {"AllocatePool", phase::options},
    {"FreePool", phase::options_free},       {"LocateProtocol", phase::rng_locate},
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
    {"GetMemoryMap", phase::exit_probe}, {"LocateHandle", phase::pci_stop_probe}, {"GetMemoryMap", phase::final_probe},
    {"AllocatePool", phase::final_pool}, {"InstallConfigurationTable", phase::final_install},
    {"GetMemoryMap", phase::final_read}, {"ExitBootServices", phase::ebs},
};

std::vector<call_label> join(std::initializer_list<std::vector<call_label>> parts) {
    std::vector<call_label> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<call_label> output_pair = {{"OutputString", phase::output}, {"OutputString", phase::output}};

const scene scenes[] = {
    {"PeRoadWithMemoryAttributesAndRng", true,
     [](EntryFixture& t) {
         t.install_rng();
         t.install_memory_attributes();
         t.set_load_options(u"root=/dev/sda1 console=ttyS0");
     },
     join({pe_start, placement_calls, page_calls_with_seed, exit_calls}),
     {{"GetRNG", phase::rng},
      {"SetMemoryAttributes", phase::set_ro},
      {"ClearMemoryAttributes", phase::clear_xp},
      {"GetRNG", phase::seed_rng}}},
    {"PeRoadWithDxeServicesAndMemmap", true,
     [](EntryFixture& t) {
         t.install_rng();
         t.install_dxe();
         t.protocols.gcd = {gcd_descriptor(0, 0x100000000ull, efi::gcd_memory_type_system_memory, efi::memory_xp)};
         t.set_load_options(u"memmap=1G@4G root=/dev/sda1");
     },
     join({pe_start, output_pair, placement_calls, page_calls_with_seed, exit_calls}),
     {{"GetRNG", phase::rng},
      {"GetMemorySpaceDescriptor", phase::gcd_get},
      {"SetMemorySpaceAttributes", phase::gcd_set},
      {"GetRNG", phase::seed_rng}}},
    {"PeRoadWithAStaleMapKey", true,
     [](EntryFixture& t) {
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
     {}},
    {"HandoverRoadWithDxeServices", false,
     [](EntryFixture& t) {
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
     {{"GetMemorySpaceDescriptor", phase::gcd_get}, {"SetMemorySpaceAttributes", phase::gcd_set}}},
};

// What a run must end in.
struct expectation {
    bool kernel = false;
    efi::status status = 0;
    std::vector<std::string> messages;   // printed from the failure on
    std::multiset<phase> outstanding;    // allocations left, by the call that made them
    bool memmap_table = false;           // exit_memmap_table installed at the end
    bool seed_table = false;             // boot_seed_table installed at the end
    bool rest_of_console = false;        // the good run's later messages follow
};

struct FaultInjection : EntryFixture {
    loader_page lp;
    std::string handover_cmdline = "root=/dev/vda console=ttyS0";
    unsigned fault_points = 0;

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
        std::memset(lp.page, 0, 4096);
        lp.page->hdr.header_magic = records::header_magic_hdrs;
        lp.page->hdr.cmd_line_ptr = addr_of(handover_cmdline.c_str());
        s.setup(*this);
    }

    outcome run_scene(const scene& s) { return s.pe_road ? run_app() : run_handover(lp.page); }

    // The phases of the allocations still outstanding, found through the call
    // that returned each address. A failing run makes the good run's calls
    // with some left out (a failure skips what depended on it) and a few of
    // its own (frees, Exit): each call takes the label of the next good-run
    // call of its name, and a call with no such call left has none.
    std::multiset<phase> outstanding_phases(const scene& s) const {
        std::multiset<phase> out;
        std::vector<std::optional<phase>> labels;
        size_t next = 0;
        for (const auto& c : fw->calls) {
            size_t at = next;
            while (at < s.firmware_calls.size() && s.firmware_calls[at].name != c.name) ++at;
            if (at < s.firmware_calls.size()) {
                labels.push_back(s.firmware_calls[at].what);
                next = at + 1;
            } else {
                labels.push_back(std::nullopt);
            }
        }
        // The latest allocation at the address: host memory freed earlier in
        // the run may come back at the same address.
        auto find = [&](u64 address, const char* name) {
            for (size_t i = fw->calls.size(); i-- > 0;)
                if (const auto& c = fw->calls[i]; c.name == name && c.result == efi::success && c.out == address) {
                    const auto& l = labels[i];
                    EXPECT_TRUE(l.has_value()) << name << " #" << c.nth << " is not in the good run";
                    if (l) out.insert(*l);
                    return;
                }
            ADD_FAILURE() << "an allocation at " << std::hex << address << " that no call made";
        };
        for (const auto& [address, block] : fw->outstanding_pages) find(address, "AllocatePages");
        for (const auto& [address, block] : fw->outstanding_pools) find(address, "AllocatePool");
        return out;
    }

    // The boot seed's table is installed exactly when its pool is left.
    expectation expect(const scene& s, phase what, u32 region) const {
        expectation e = expect_run(s, what, region);
        e.seed_table = e.outstanding.count(phase::seed_pool) != 0;
        return e;
    }

    expectation expect_run(const scene& s, phase what, u32 region) const {
        const bool has_seed = std::any_of(s.firmware_calls.begin(), s.firmware_calls.end(),
                                          [](const call_label& l) { return l.what == phase::seed_pool; });
        const std::multiset<phase> base =
            s.pe_road ? std::multiset<phase>{phase::page, phase::cmdline} : std::multiset<phase>{};
        std::multiset<phase> placed = base;
        placed.insert(phase::region);
        // The page completed: the boot seed's table published.
        std::multiset<phase> completed = placed;
        if (has_seed) completed.insert(phase::seed_pool);
        std::multiset<phase> good = completed;
        good.insert(phase::final_pool);
        const std::vector<std::string> decompress = {shown("ERROR: Failed to decompress kernel\n"),
                                                     shown("ERROR: efi_stub_entry() failed!\n")};
        const std::vector<std::string> exit_failed = {shown("ERROR: exit_boot() failed!\n"),
                                                      shown("ERROR: efi_stub_entry() failed!\n")};
        auto exit_with = [](efi::status st, std::vector<std::string> m, std::multiset<phase> left, bool table = false) {
            expectation e;
            e.status = st;
            e.messages = std::move(m);
            e.outstanding = std::move(left);
            e.memmap_table = table;
            return e;
        };
        auto kernel_with = [&](std::multiset<phase> left, std::vector<std::string> m = {}) {
            expectation e;
            e.kernel = true;
            e.messages = std::move(m);
            e.outstanding = std::move(left);
            e.memmap_table = true;
            e.rest_of_console = true;
            return e;
        };
        auto placed_plus_final = [](std::multiset<phase> set) {
            set.insert(phase::final_pool);
            return set;
        };
        auto plus = [](std::multiset<phase> set, phase p) {
            set.insert(p);
            return set;
        };
        switch (what) {
        case phase::loaded_image:
            return exit_with(injected_status, {shown("ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n")}, {});
        case phase::page: return exit_with(injected_status, {}, {});
        case phase::cmdline: return exit_with(efi::out_of_resources, {}, {});
        case phase::options:
            return exit_with(injected_status,
                             {shown("ERROR: Failed to parse options\n"), shown("ERROR: efi_stub_entry() failed!\n")},
                             base);
        case phase::options_free: return kernel_with(plus(good, phase::options));
        case phase::tpm_measure:
        case phase::memattr_locate:
        case phase::rng_locate:
        case phase::rng:
        case phase::gcd_get:
        case phase::tpm_log_locate:
        case phase::gop_probe:
        case phase::uga_probe:
        case phase::pci_probe:
        case phase::output: return kernel_with(good);
        case phase::initrd_locate: {
            char text[64];
            std::snprintf(text, sizeof(text), "ERROR: Failed to load initrd: 0x%x\n", injected_status);
            return exit_with(injected_status, {shown(text), shown("ERROR: efi_stub_entry() failed!\n")}, placed);
        }
        case phase::secure_boot:
            return kernel_with(good, {shown("ERROR: Could not determine UEFI Secure Boot status.\n")});
        case phase::seed_locate: return kernel_with(placed_plus_final(placed));
        case phase::seed_pool:
            return kernel_with(placed_plus_final(placed), {shown("WARNING: Failed to allocate memory for RNG seed.\n")});
        case phase::seed_rng:
        case phase::seed_install:
            return kernel_with(placed_plus_final(placed),
                               {shown("WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n")});
        case phase::pci_stop_probe: return kernel_with(good, {shown("ERROR: Failed to locate PCI I/O handles'\n")});
        case phase::snap_probe: return exit_with(efi::load_error, decompress, base);
        case phase::snap_pool:
        case phase::snap_read:
        case phase::region: return exit_with(injected_status, decompress, base);
        case phase::snap_free: return kernel_with(plus(good, phase::snap_pool));
        case phase::set_ro: {
            auto m = decompress;
            m.insert(m.begin(), shown("WARNING: Failed to set EFI_MEMORY_RO attribute\n"));
            return exit_with(injected_status, m, placed);
        }
        case phase::clear_xp: {
            auto m = decompress;
            m.insert(m.begin(), shown("WARNING: Failed to clear EFI_MEMORY_XP attribute\n"));
            return exit_with(injected_status, m, placed);
        }
        case phase::gcd_set: {
            const u32 end = (region + stub::image_size_block.kernel_exec_size + 4095) & ~4095u;
            char text[128];
            std::snprintf(text, sizeof(text), "WARNING: Unable to unprotect memory range [%08x,%08x]: %x\n", region,
                          end, injected_status);
            return kernel_with(good, {shown(text)});
        }
        case phase::exit_probe: return exit_with(injected_status, exit_failed, completed);
        case phase::final_probe: return exit_with(efi::load_error, exit_failed, completed);
        case phase::final_pool:
        case phase::final_install:
        case phase::final_read: return exit_with(injected_status, exit_failed, completed);
        case phase::ebs:
        case phase::ebs_reread:
        case phase::ebs_retry: return exit_with(injected_status, exit_failed, good, true);
        }
        return {};
    }
};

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

TEST_F(FaultInjection, EveryFirmwareCallFailingInTurnEndsSoundly) {
    unsigned total = 0;
    unsigned points = 0;
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        // The good run: its calls are the listed sequence.
        fresh(s);
        std::vector<size_t> console_before;
        fw->before_call = [&](const fake::firmware_call&) { console_before.push_back(fw->console.size()); };
        const outcome good = run_scene(s);
        ASSERT_EQ(good.kind, outcome::kernel) << describe(good) << console();
        const std::vector<fake::firmware_call> good_calls = fw->calls;
        const std::vector<protocol_call> good_protocol_calls = protocols.calls;
        const std::u16string good_console = fw->console;
        const u32 good_region = region_address();
        std::vector<std::string> names, listed;
        for (const auto& c : good_calls) names.push_back(c.name);
        for (const auto& l : s.firmware_calls) listed.push_back(l.name);
        ASSERT_EQ(names, listed);
        names.clear();
        listed.clear();
        for (const auto& c : good_protocol_calls) names.push_back(c.name);
        for (const auto& l : s.protocol_calls) listed.push_back(l.name);
        ASSERT_EQ(names, listed);
        EXPECT_EQ(outstanding_phases(s), expect(s, phase::output, good_region).outstanding);
        EXPECT_EQ(fw->config_table(efi::random_seed_table_guid) != nullptr,
                  expect(s, phase::output, good_region).seed_table);

        struct fault {
            bool protocol;
            std::string name;
            unsigned nth;
            phase what;
            size_t console_before;
        };
        std::vector<fault> faults;
        for (size_t i = 0; i < good_calls.size(); ++i)
            if (!good_calls[i].injected)  // a failure the scene itself makes stays as it is
                faults.push_back({false, good_calls[i].name, good_calls[i].nth, s.firmware_calls[i].what,
                                  console_before[i]});
        for (size_t i = 0; i < good_protocol_calls.size(); ++i)
            faults.push_back({true, good_protocol_calls[i].name, good_protocol_calls[i].nth, s.protocol_calls[i].what,
                              good_protocol_calls[i].console_before});

        points += unsigned(faults.size());
        for (const fault& f : faults) {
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
                const expectation e = expect(s, f.what, region_address());

                if (e.kernel) {
                    EXPECT_EQ(o.kind, outcome::kernel) << describe(o) << console();
                    if (exit_comes_back) break;  // Exit is never called: nothing more to try
                } else if (exit_comes_back) {
                    EXPECT_EQ(o.kind, outcome::halted) << describe(o);
                } else {
                    EXPECT_EQ(o.kind, outcome::exited) << describe(o);
                    EXPECT_EQ(o.status, e.status);
                    EXPECT_EQ(o.exit_data_size, 0u);
                }
                // Messages: what the good run printed before the failing call,
                // then the failure's own; an OutputString that fails loses
                // its piece of text and nothing else.
                std::string expected = ascii(good_console.substr(0, f.console_before)) + joined(e.messages);
                if (f.what == phase::output) {
                    size_t piece = 0;
                    for (size_t i = 0, seen = 0; i < good_calls.size(); ++i)
                        if (good_calls[i].name == "OutputString" && ++seen == f.nth) piece = good_calls[i].text.size();
                    expected = ascii(good_console.substr(0, f.console_before) +
                                     good_console.substr(f.console_before + piece));
                } else if (e.rest_of_console) {
                    expected += ascii(good_console.substr(f.console_before));
                }
                EXPECT_EQ(console(), expected);
                EXPECT_EQ(outstanding_phases(s), e.outstanding);
                EXPECT_EQ(fw->config_table(stub::exit_memmap_table_guid) != nullptr, e.memmap_table);
                if (e.memmap_table && !fw->outstanding_pools.count(addr_of(fw->config_table(stub::exit_memmap_table_guid))))
                    ADD_FAILURE() << "exit_memmap_table names a pool that is not allocated";
                EXPECT_EQ(fw->config_table(efi::random_seed_table_guid) != nullptr, e.seed_table);
                if (e.seed_table && !fw->outstanding_pools.count(addr_of(fw->config_table(efi::random_seed_table_guid))))
                    ADD_FAILURE() << "boot_seed_table names a pool that is not allocated";
                EXPECT_TRUE(fw->calls_after_exit().empty());
                EXPECT_EQ(stub::early_heap_live, 0);
            }
        }
    }
    fault_points = points;
    std::cout << "[ fault injection ] " << points << " fault points in " << std::size(scenes) << " scenes, " << total
              << " runs (each failing run once more with Exit coming back)" << std::endl;
    RecordProperty("fault_points", int(points));
    RecordProperty("runs", int(total));
    EXPECT_GT(points, 100u);
}

}  // namespace
