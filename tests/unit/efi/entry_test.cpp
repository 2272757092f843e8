// The two UEFI entry points, exit_to_firmware and the main line of
// efi_stub_entry against the fake firmware: the page that the PE road
// builds, the handover road's page taken as it is, every failure with its
// messages and the status that reaches Exit, the pre-scan for options that
// turn physical randomisation off, and the jump into the kernel.
#include "tests/unit/efi/entry_fixture.h"

#include <algorithm>

#include "efi/graphics.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/pci.h"

namespace {

using namespace entry_test;
using stub::kaslr_blocking_options;

// Runs the stub through efi_app_entry, loader_handover_entry and efi_stub_entry and judges it by
// what it leaves behind: the outcome, the boot-parameters page, the console text and the list of
// firmware calls. A test shapes the firmware or the page first and then starts the run. Failures
// are injected by call name and count, so a change in the stub's sequence of calls can move a
// failure to a different step. The PE road allocates its own page, while the other two entries
// work on a loader_page of the test. The last part tests the option scan alone, without firmware.
struct EntryPoints : EntryFixture {};

// ---- the PE road ----

TEST_F(EntryPoints, PeRoadBuildsAFreshPageAndEntersTheKernel) {
    set_load_options(u"root=/dev/sda1 nokaslr");
    const outcome o = run_app();
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();

    // One page of EfiLoaderData anywhere below 4 GiB.
    const auto pages = fw->calls_named("AllocatePages");
    // Fatal, because pages[0] is read next.
    ASSERT_FALSE(pages.empty());
    // The arguments are the kind of allocation, the memory type, the page count and the highest
    // address allowed. The entry's page comes first in the list; the allocation of the kernel's
    // region follows later.
    EXPECT_EQ(pages[0].args, (std::vector<u64>{efi::allocate_max_address, efi::loader_data, 1, 0xffffffff}));
    EXPECT_EQ(o.page, u32(pages[0].out));

    const auto* page = stub::ptr_at<records::boot_param_page>(o.page);
    EXPECT_EQ(page->hdr.root_flags, 1);
    EXPECT_EQ(page->hdr.vid_mode, 0xffff);
    EXPECT_EQ(page->hdr.type_of_loader, 0x21);
    EXPECT_EQ(page->hdr.initrd_addr_max, 0x7fffffffu);
    EXPECT_EQ(page->cmd_line_ptr_high, 0u);
    ASSERT_NE(page->hdr.cmd_line_ptr, 0u);
    EXPECT_STREQ(stub::ptr_at<const char>(page->hdr.cmd_line_ptr), "root=/dev/sda1 nokaslr");
    // The command line stays allocated for the kernel (EfiLoaderData pool).
    ASSERT_TRUE(fw->outstanding_pools.count(page->hdr.cmd_line_ptr));
    EXPECT_EQ(fw->outstanding_pools.at(page->hdr.cmd_line_ptr).type, efi::loader_data);

    // No header copy: every byte that neither the entry nor the later steps
    // (the Secure Boot state; exit_boot: efi_loader, above_1m_kib, the e820
    // map) set is zero. Without a display the screen record stays zero.
    const u8* bytes = reinterpret_cast<const u8*>(page);
    // Each range is given as start and length with an exclusive end, so in(0x1f2, 2) covers 0x1f2
    // and 0x1f3. The e820 entries take 20 bytes each: three of them would cover 0x2d0 up to 0x30b.
    // A stub step that fills another field needs its range here, or the loop below reports the
    // offset.
    auto set_by_someone = [&](size_t i) {
        auto in = [i](size_t at, size_t n) { return at <= i && i < at + n; };
        return in(0x1f2, 2) || in(0x1fa, 2) || in(0x210, 1) || in(0x22c, 4) || in(0x228, 4) || in(0x1c0, 32) ||
               in(0x1e0, 4) || in(0x1e8, 1) || in(0x1ec, 1) || in(0x2d0, 20 * page->e820_count);
    };
    for (size_t i = 0; i < 4096; ++i)
        if (!set_by_someone(i)) {
            EXPECT_EQ(bytes[i], 0) << "page byte " << std::hex << i;
        }
    EXPECT_EQ(page->hdr.loadflags, 0);  // nokaslr: KASLR_FLAG stays clear
    EXPECT_EQ(page->efi_loader.loader_signature, records::signature_el32);
    EXPECT_EQ(page->secure_boot_state, 2);  // no SecureBoot variable
}

TEST_F(EntryPoints, EmptyLoadOptionsStillGiveACommandLine) {
    // With neither text nor size the entry still has to store a pointer to an empty string, not a
    // null cmd_line_ptr.
    fw->loaded_image.load_options = nullptr;
    fw->loaded_image.load_options_size = 0;
    const outcome o = run_app();
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o);
    const auto* page = stub::ptr_at<records::boot_param_page>(o.page);
    ASSERT_NE(page->hdr.cmd_line_ptr, 0u);
    EXPECT_STREQ(stub::ptr_at<const char>(page->hdr.cmd_line_ptr), "");
}

TEST_F(EntryPoints, StubBssIsClearedBeforeAnythingElse) {
    // 99 stands for "no firmware call seen yet". The hook stores the number of clears at the first
    // call and leaves it alone on later ones.
    unsigned clears_at_first_call = 99;
    fw->before_call = [&](const fake::firmware_call&) {
        if (clears_at_first_call == 99) clears_at_first_call = fake::stub_bss_clears;
    };
    // Values of an earlier run that the target's clear would remove: on the
    // host only the order is visible.
    run_app();
    // A 1 here means that the clear ran before the first firmware call; the next check shows that
    // no second clear followed during the run.
    EXPECT_EQ(clears_at_first_call, 1u);
    EXPECT_EQ(fake::stub_bss_clears, 1u);

    // The hook is still installed, so setting 99 again arms it for the handover road.
    fake::stub_bss_clears = 0;
    clears_at_first_call = 99;
    loader_page lp;
    run_handover(lp.page);
    EXPECT_EQ(clears_at_first_call, 1u);
    EXPECT_EQ(fake::stub_bss_clears, 1u);
}

// The failure table of the PE entry: what is printed and what reaches Exit.
struct app_failure {
    const char* name;
    // Applied to the fixture after SetUp and before the run.
    std::function<void(EntryFixture&)> scene;
    efi::status status;
    std::string console;
    std::vector<std::string> calls;  // every firmware call, in order
};

void PrintTo(const app_failure& f, std::ostream* os) { *os << f.name; }

struct AppFailures : EntryFixture, ::testing::WithParamInterface<app_failure> {};

// The list of calls is compared as a whole, so an extra firmware call fails a row just as a
// missing one does.
TEST_P(AppFailures, EndInExitWithTheStatusAndTheMessages) {
    const app_failure& f = GetParam();
    f.scene(*this);
    const outcome o = run_app();
    ASSERT_EQ(o.kind, outcome::exited) << describe(o);
    EXPECT_EQ(o.status, f.status);
    EXPECT_EQ(o.exit_data_size, 0u);
    EXPECT_EQ(console(), f.console);
    EXPECT_EQ(fw->call_names(), f.calls);
    // Nothing stays allocated: the page of the last row was given back.
    EXPECT_TRUE(fw->outstanding_pages.empty());
    EXPECT_TRUE(fw->outstanding_pools.empty());
    const auto exits = fw->calls_named("Exit");
    ASSERT_EQ(exits.size(), 1u);
    // Exit must name the image handle that the entry was given.
    EXPECT_EQ(exits[0].args[0], u64(addr_of(fw->image_handle())));
}

const app_failure app_failure_rows[] = {
    {"HandleProtocolFails", [](EntryFixture& t) { t.fw->fail("HandleProtocol", 1, efi::unsupported); },
     efi::unsupported, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n",
     {"HandleProtocol", "OutputString", "OutputString", "Exit"}},
    {"PageAllocationFails", [](EntryFixture& t) { t.fw->fail("AllocatePages", 1, efi::out_of_resources); },
     efi::out_of_resources, "", {"HandleProtocol", "AllocatePages", "Exit"}},
    {"CommandLinePoolFails", [](EntryFixture& t) { t.fw->fail("AllocatePool", 1, efi::device_error); },
     efi::out_of_resources, "", {"HandleProtocol", "AllocatePages", "AllocatePool", "FreePages", "Exit"}},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, AppFailures, ::testing::ValuesIn(app_failure_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryPoints, ThePageIsReturnedWhereItWasTaken) {
    // The same failure point as in the table's last row; here the address and the page count given
    // back are compared with those taken.
    fw->fail("AllocatePool", 1, efi::out_of_resources);
    run_app();
    const auto taken = fw->calls_named("AllocatePages");
    const auto given = fw->calls_named("FreePages");
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].args, (std::vector<u64>{taken[0].out, 1}));
}

TEST_F(EntryPoints, AnExitThatComesBackHalts) {
    fw->fail("HandleProtocol", 1, efi::unsupported);
    fw->fail("Exit", 1, efi::success);
    const outcome o = run_app();
    EXPECT_EQ(o.kind, outcome::halted);
    EXPECT_EQ(fake::state().halts, 1u);
}

// A system table the stub cannot call through: every entry, and
// efi_stub_entry itself, returns EFI_INVALID_PARAMETER as its result, with
// nothing printed and no firmware call at all, Exit included.
struct unusable_table {
    const char* name;
    std::function<efi::system_table*(fake::firmware_state&)> table;
};

void PrintTo(const unusable_table& u, std::ostream* os) { *os << u.name; }

struct UnusableSystemTable : EntryFixture, ::testing::WithParamInterface<unusable_table> {};

TEST_P(UnusableSystemTable, EveryEntryReturnsInvalidParameterWithoutACall) {
    loader_page lp;
    using entry = std::function<efi::status(efi::system_table*)>;
    const std::pair<const char*, entry> entries[] = {
        {"efi_app_entry", [&](efi::system_table* t) { return efi_app_entry(fw->image_handle(), t); }},
        {"loader_handover_entry",
         [&](efi::system_table* t) { return loader_handover_entry(fw->image_handle(), t, lp.page); }},
        {"efi_stub_entry", [&](efi::system_table* t) { return stub::efi_stub_entry(fw->image_handle(), t, lp.page); }},
    };
    for (const auto& [name, call] : entries) {
        SCOPED_TRACE(name);
        SetUp();
        efi::system_table* table = GetParam().table(*fw);
        const outcome o = run([&] { return call(table); });
        ASSERT_EQ(o.kind, outcome::returned) << describe(o);
        EXPECT_EQ(o.status, efi::invalid_parameter);
        EXPECT_TRUE(fw->calls.empty()) << fw->calls.front().name;
        EXPECT_EQ(console(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableSystemTable,
    ::testing::Values(unusable_table{"SignatureLowWord",
                                     [](fake::firmware_state& f) {
                                         f.system_table()->hdr.signature ^= 1;
                                         return f.system_table();
                                     }},
                      unusable_table{"SignatureHighWord",
                                     [](fake::firmware_state& f) {
                                         f.system_table()->hdr.signature ^= 1ull << 40;
                                         return f.system_table();
                                     }},
                      unusable_table{"NoBootServices",
                                     [](fake::firmware_state& f) {
                                         f.system_table()->boot = nullptr;
                                         return f.system_table();
                                     }},
                      unusable_table{"NoSystemTable", [](fake::firmware_state&) -> efi::system_table* { return nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the handover road ----

TEST_F(EntryPoints, HandoverTakesTheLoadersPageAsItIs) {
    loader_page lp;
    records::boot_param_page* page = lp.page;
    page->hdr.header_magic = records::header_magic_hdrs;
    // The loader type differs from the 0x21 that the PE road stores, so an overwrite by that
    // road's code would show below.
    page->hdr.type_of_loader = 0x71;
    page->hdr.ramdisk_image = 0x7000000;
    page->hdr.ramdisk_size = 0x1234;
    page->ramdisk_image_high = 0;
    // A state other than 0 counts as already determined, so the stub leaves it alone.
    page->secure_boot_state = 3;
    page->hdr.loadflags = records::LOADED_HIGH | records::CAN_USE_HEAP;
    // Kept in the fixture because the page holds only the address of the characters. The string
    // must not change between c_str() and the end of the run.
    loader_cmdline = "console=ttyS0 nokaslr";
    page->hdr.cmd_line_ptr = addr_of(loader_cmdline.c_str());

    const outcome o = run_handover(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    EXPECT_EQ(o.page, addr_of(page));
    // No LoadOptions on this road: the loaded image protocol is not asked for.
    EXPECT_EQ(fw->count("HandleProtocol"), 0u);
    EXPECT_EQ(stub::loaded_image_iface, nullptr);
    EXPECT_EQ(page->hdr.type_of_loader, 0x71);
    EXPECT_EQ(page->hdr.cmd_line_ptr, addr_of(loader_cmdline.c_str()));
    EXPECT_EQ(page->hdr.ramdisk_image, 0x7000000u);
    EXPECT_EQ(page->hdr.ramdisk_size, 0x1234u);
    EXPECT_EQ(page->secure_boot_state, 3);
    EXPECT_EQ(page->hdr.loadflags, records::LOADED_HIGH | records::CAN_USE_HEAP);  // nokaslr
    // Parsing must not write into the loader's text.
    EXPECT_EQ(loader_cmdline, "console=ttyS0 nokaslr");
    EXPECT_EQ(stub::nokaslr_flag, 1);
}

TEST_F(EntryPoints, HandoverPageWithoutCommandLineParsesNothing) {
    loader_page lp;
    const outcome o = run_handover(lp.page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o);
    EXPECT_EQ(lp.page->hdr.cmd_line_ptr, 0u);
    EXPECT_EQ(stub::kaslr_blocking_option, nullptr);
    // Parsing takes no copy: the one EfiLoaderData pool is the placement's
    // memory-map snapshot.
    unsigned loader_data_pools = 0;
    // The first argument of AllocatePool is the memory type, so the sum counts only the
    // EfiLoaderData requests.
    for (const auto& c : fw->calls_named("AllocatePool")) loader_data_pools += c.args[0] == efi::loader_data;
    EXPECT_EQ(loader_data_pools, 1u);
    EXPECT_EQ(stub::nokaslr_flag, 0);
    // The page started with loadflags 0, so the stub itself set this bit.
    EXPECT_EQ(lp.page->hdr.loadflags & records::KASLR_FLAG, records::KASLR_FLAG);
}


// ---- efi_stub_entry ----

struct StubEntry : EntryFixture {
    loader_page lp;
    // Initialised from lp, so it has to stay declared after it.
    records::boot_param_page* page = lp.page;
    // The text is copied into the fixture, because the page stores only its address and a
    // temporary string would be gone before the run.
    void with_cmdline(const std::string& text) {
        loader_cmdline = text;
        page->hdr.cmd_line_ptr = addr_of(loader_cmdline.c_str());
    }
};

TEST_F(StubEntry, JumpsToTheUnpackedKernelWithThePage) {
    install_rng();
    install_memory_attributes();
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    const u32 region = region_address();
    ASSERT_NE(region, 0u);
    // The entry offset of the sample is 0x40, so the jump goes to region + 0x40.
    EXPECT_EQ(o.entry, region + sample_payload().kernel.entry_offset);
    EXPECT_EQ(o.page, addr_of(page));
    EXPECT_EQ(stub::active_param_page, page);
    EXPECT_EQ(stub::firmware_systab, fw->system_table());
    // The kernel's code lies at the region's start, its pointers relocated.
    const auto& k = sample_payload().kernel;
    // Bytes 4 to 15 are compared; the first four are left out.
    EXPECT_EQ(std::memcmp(stub::ptr_at<u8>(region) + 4, k.text.data() + 4, 12), 0);
    // Boot services are gone, and nothing called the firmware afterwards.
    EXPECT_TRUE(fw->boot_services_exited);
    EXPECT_TRUE(fw->calls_after_exit().empty());
    EXPECT_EQ(fw->call_names().back(), "ExitBootServices");
    EXPECT_EQ(page->efi_loader.loader_signature, records::signature_el32);
    EXPECT_EQ(console(), "");
}

TEST_F(StubEntry, LooksUpTheDxeTableAndTheMemoryAttributeProtocol) {
    install_dxe();
    install_memory_attributes();
    ASSERT_EQ(run_stub_entry(page).kind, outcome::kernel);
    EXPECT_EQ(stub::dxe_services_ptr, &protocols.dxe);
    EXPECT_EQ(stub::memory_attribute_iface, &protocols.attributes);
    const auto located = fw->calls_named("LocateProtocol");
    ASSERT_FALSE(located.empty());
    // The first protocol looked up is this one, ahead of the lookups that later steps make.
    EXPECT_TRUE(fake::same_guid(located[0].guid, efi::memory_attribute_protocol_guid));
}

TEST_F(StubEntry, WithoutTheMemoryAttributeProtocolTheBootGoesOn) {
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o);
    EXPECT_EQ(stub::memory_attribute_iface, nullptr);
    EXPECT_EQ(stub::dxe_services_ptr, nullptr);
}

TEST_F(StubEntry, ADxeTableWithABadSignatureIsIgnoredWithOneWarning) {
    install_dxe();
    // Flips a bit in the upper half, so a check of the low 32 bits alone would accept the table.
    protocols.dxe.hdr.signature ^= 1ull << 33;
    // One descriptor covers the whole 4 GiB and carries memory_xp. If the stub used the table
    // after all, its queries would be recorded in protocols.calls, which is checked to be empty
    // below.
    protocols.gcd = {gcd_descriptor(0, 0x100000000ull, efi::gcd_memory_type_system_memory, efi::memory_xp)};
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o);
    EXPECT_EQ(console(), shown("WARNING: Ignoring DXE services table: invalid signature\n"));
    EXPECT_EQ(stub::dxe_services_ptr, nullptr);
    // protect_kernel_text acts as without a DXE services table.
    EXPECT_TRUE(protocols.calls.empty());
}

TEST_F(StubEntry, RemembersTheBlockingOptionsTableEntry) {
    // Two blocking options are present. The table's order decides, so memmap= in slot 1 is found
    // before hugepages= in slot 3.
    with_cmdline("quiet memmap=64M@1G hugepages=2");
    ASSERT_EQ(run_stub_entry(page).kind, outcome::kernel);
    // The addresses are compared, not the texts: the stub remembers the table's slot, not a place
    // in the command line.
    EXPECT_EQ(stub::kaslr_blocking_option, &kaslr_blocking_options[1][0]);
    // A blocking option does not act like nokaslr: the flag for the kernel is still set.
    EXPECT_EQ(page->hdr.loadflags & records::KASLR_FLAG, records::KASLR_FLAG);
    EXPECT_EQ(console(), "");  // quiet hides the level-6 message
}

TEST_F(StubEntry, OptionParsingFailure) {
    with_cmdline("nokaslr");
    // On this road the first pool request belongs to option parsing, which happens before the
    // placement asks for memory.
    fw->fail("AllocatePool", 1, efi::out_of_resources);
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, efi::out_of_resources);
    // The step that failed prints its own message first, then efi_stub_entry adds the general one.
    // The status of the step reaches Exit unchanged.
    EXPECT_EQ(console(), shown("ERROR: Failed to parse options\n") + shown("ERROR: efi_stub_entry() failed!\n"));
    EXPECT_EQ(fw->count("AllocatePages"), 0u);  // nothing placed
}

TEST_F(StubEntry, PlacementFailure) {
    // 0xe00 pages are 14 MiB, so the range that starts at 1 MiB ends at 15 MiB.
    fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 0xe00)};  // nothing at 16 MiB or above
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, efi::out_of_resources);
    EXPECT_EQ(console(), shown("ERROR: Failed to decompress kernel\n") + shown("ERROR: efi_stub_entry() failed!\n"));
    EXPECT_FALSE(fw->boot_services_exited);
}

TEST_F(StubEntry, NoConsoleLosesTheMessagesAndNothingElse) {
    // A system table without ConOut: the boot, and a failing one, go on
    // as they would, without a console call.
    for (bool room : {true, false}) {
        SCOPED_TRACE(room);
        SetUp();
        std::memset(page, 0, 4096);
        with_cmdline("memmap=1G@4G efi=debug");
        fw->system_table()->con_out = nullptr;
        if (!room) fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 0xe00)};
        const outcome o = run_stub_entry(page);
        if (room) {
            EXPECT_EQ(o.kind, outcome::kernel) << describe(o);
        } else {
            ASSERT_EQ(o.kind, outcome::exited) << describe(o);
            EXPECT_EQ(o.status, efi::out_of_resources);
        }
        EXPECT_EQ(fw->count("OutputString"), 0u);
        EXPECT_EQ(console(), "");
    }
}

TEST_F(StubEntry, ExitBootFailure) {
    // exit_boot's sizing probe fails: boot services are whole.
    fw->fail("GetMemoryMap", 3, efi::device_error);
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, efi::device_error);
    EXPECT_EQ(console(), shown("ERROR: exit_boot() failed!\n") + shown("ERROR: efi_stub_entry() failed!\n"));
    // The kernel's region goes back to the firmware before the Exit.
    const auto given = fw->calls_named("FreePages");
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].args, (std::vector<u64>{region_address(), region_pages()}));
    EXPECT_TRUE(fw->outstanding_pages.empty());
    EXPECT_EQ(fw->call_names().back(), "Exit");
}

TEST_F(StubEntry, RefusedExitBootServicesHaltsWithoutAnotherFirmwareCall) {
    // Refused at once, or at the retry after a stale key: UEFI allows no
    // console and no Exit any more.
    for (bool stale_first : {false, true}) {
        SCOPED_TRACE(stale_first);
        SetUp();
        std::memset(page, 0, 4096);
        if (stale_first) fw->fail("ExitBootServices", 1, efi::invalid_parameter);
        fw->fail("ExitBootServices", stale_first ? 2 : 1, efi::device_error);
        const outcome o = run_stub_entry(page);
        EXPECT_EQ(o.kind, outcome::halted) << describe(o);
        EXPECT_EQ(console(), "");
        EXPECT_EQ(fw->call_names().back(), "ExitBootServices");
        EXPECT_EQ(fw->count("Exit"), 0u);
    }
}

TEST_F(StubEntry, AnOddDescriptorSizeIsReadWhereverTheDescriptorsFall) {
    // Descriptors 41 bytes apart lie at every alignment; the placement's slot
    // search and the e820 conversion read them all the same (a misaligned
    // access shows under the undefined-behaviour sanitizer).
    fw->descriptor_size = 41;
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o);
    EXPECT_EQ(page->efi_loader.desc_size, 41u);
    ASSERT_GT(page->e820_count, 0);
    EXPECT_EQ(page->e820_list[0].range_base, fw->memory_map[0].physical_start);
}

TEST_F(StubEntry, AStaleMapKeyIsRetriedOnce) {
    // Stands for a memory map that changed after its key was read. The injection covers call 1
    // only, so call 2 goes through.
    fw->fail("ExitBootServices", 1, efi::invalid_parameter);
    const outcome o = run_stub_entry(page);
    EXPECT_EQ(o.kind, outcome::kernel) << describe(o);
    EXPECT_EQ(fw->count("ExitBootServices"), 2u);
}

TEST_F(StubEntry, AMapThatTheBusMasterShutdownGrowsStillFitsTheE820Table) {
    // About 120 descriptors, and the disconnects of the PCI shutdown add a
    // dozen more (a driver's buffers going back): the extension node is
    // sized after them, and every entry reaches the kernel.
    for (u32 i = 0; i < 116; ++i)
        fw->memory_map.push_back(fake::descriptor(efi::acpi_memory_nvs, 0x10000000 + i * 0x2000, 1));
    fw->add_pci(1, 0, 0, 0x8086, 0x100e, 0x0200);  // off bus 0: disconnected
    std::vector<efi::memory_descriptor> freed;
    for (u32 i = 0; i < 12; ++i) freed.push_back(fake::descriptor(efi::acpi_memory_nvs, 0x20000000 + i * 0x2000, 1));
    fw->before_call = [&](const fake::firmware_call& c) {
        if (c.name == "DisconnectController") fw->memory_map.insert(fw->memory_map.end(), freed.begin(), freed.end());
    };
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    ASSERT_EQ(fw->count("DisconnectController"), 1u);

    // The fixture's first two descriptors merge into one entry: 131 in all.
    ASSERT_EQ(page->e820_count, 128);
    ASSERT_NE(page->hdr.setup_data, 0u);
    const auto* node = stub::ptr_at<const records::setup_data_node>(u32(page->hdr.setup_data));
    EXPECT_EQ(node->node_type, records::SETUP_E820_EXT);
    ASSERT_EQ(node->node_len, 3u * 20);
    const auto* entries = reinterpret_cast<const records::e820_entry*>(node + 1);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].range_base, freed[9 + i].physical_start) << i;
        EXPECT_EQ(entries[i].range_type, 4u) << i;
    }
    EXPECT_EQ(page->e820_list[127].range_base, freed[8].physical_start);
}

TEST_F(StubEntry, ALoaderRecordWithStaleBytesIsWrittenWhole) {
    // A loader's page that was not cleared: every field of the record is
    // the exit's, the high halves 0 above all.
    std::memset(&page->efi_loader, 0xa5, sizeof(page->efi_loader));
    const outcome o = run_handover(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    const records::efi_loader_record& l = page->efi_loader;
    const auto* record = static_cast<const stub::efi_map_record*>(fw->config_table(efi::boot_memmap_table_guid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(l.loader_signature, records::signature_el32);
    EXPECT_EQ(l.systab_low, addr_of(fw->system_table()));
    EXPECT_EQ(l.systab_high, 0u);
    EXPECT_EQ(l.desc_size, record->descriptor_size);
    EXPECT_EQ(l.desc_version, record->descriptor_version);
    EXPECT_EQ(l.memmap_low, addr_of(record) + 20);
    EXPECT_EQ(l.memmap_high, 0u);
    EXPECT_EQ(l.memmap_size, record->map_size);
}

// ---- completing the page: RAM disk, Secure Boot, seed, TPM log, screen, PCI ----

std::vector<uint8_t> initrd_path_bytes() {
    // The provider is registered under the very bytes of the path that the stub looks for, so the
    // two stay equal when the path changes.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&stub::initrd_device_path);
    return std::vector<uint8_t>(p, p + sizeof(stub::initrd_device_path));
}

TEST_F(StubEntry, CompletesThePageInTheStepsOrder) {
    // Each of the calls below gives one step something to find. The RAM disk's length of 5000 is
    // not a multiple of the page size, so a size rounded to pages would be noticed.
    install_rng();
    const std::vector<uint8_t> ramdisk(5000, 0x3c);
    fw->add_load_file2_provider(initrd_path_bytes(), ramdisk);
    fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1});
    fw->set_variable(u"SetupMode", efi::global_variable_guid, {0});
    fw->add_gop({{fake::gop_info(800, 600, efi::pixel_red_green_blue_reserved_8bit_per_color)}}, 0);
    fw->add_pci(1, 2, 0, 0x1af4, 0x1000, 0x0200).set_rom(std::vector<uint8_t>(64, 0x55));
    page->ramdisk_image_high = 0x11;  // a loader's high halves give way to the RAM disk's
    page->ramdisk_size_high = 0x22;

    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    // Step 8: the RAM disk of the Load File 2 provider.
    ASSERT_NE(page->hdr.ramdisk_image, 0u);
    EXPECT_EQ(page->hdr.ramdisk_size, ramdisk.size());
    EXPECT_EQ(page->ramdisk_image_high, 0u);
    EXPECT_EQ(page->ramdisk_size_high, 0u);
    EXPECT_EQ(std::memcmp(stub::ptr_at<u8>(page->hdr.ramdisk_image), ramdisk.data(), ramdisk.size()), 0);
    const auto* table = static_cast<const stub::initrd_config_table*>(fw->config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->initrd_base, page->hdr.ramdisk_image);
    // Step 9: Secure Boot on and not in setup mode.
    EXPECT_EQ(page->secure_boot_state, 3);
    // Step 10: the boot seed's table.
    EXPECT_NE(fw->config_table(efi::random_seed_table_guid), nullptr);
    // Step 11: the frame buffer of the GOP.
    EXPECT_EQ(page->screen.display_type, stub::display_type_efi);
    EXPECT_EQ(page->screen.fb_width, 800);
    EXPECT_EQ(page->screen.fb_height, 600);
    // Step 12: one option ROM node on the chain.
    ASSERT_NE(page->hdr.setup_data, 0u);
    // setup_data is converted to a 32-bit address before the node is read.
    const auto* node = stub::ptr_at<stub::pci_rom_node>(u32(page->hdr.setup_data));
    EXPECT_EQ(node->node_type, 3u);
    EXPECT_EQ(node->vendor, 0x1af4);
    EXPECT_EQ(console(), shown("Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n") +
                             shown("UEFI Secure Boot is enabled.\n"));

    // The firmware sees the steps in this order, all before exit_boot.
    auto first = [&](const std::string& name, size_t from, const efi::guid* g = nullptr) {
        // A call that is not found yields calls.size(), an index behind every real one. In the
        // chain of comparisons below a missing step then fails the check against its successor.
        for (size_t i = from; i < fw->calls.size(); ++i)
            if (fw->calls[i].name == name && (!g || fake::same_guid(fw->calls[i].guid, *g))) return i;
        return fw->calls.size();
    };
    const size_t initrd = first("LocateDevicePath", 0);
    const size_t secure = first("GetVariable", 0);
    const size_t rng = first("LocateProtocol", initrd, &efi::rng_protocol_guid);
    // (the RAM disk's measurement asks for TCG2 before)
    const size_t tcg = first("LocateProtocol", rng, &efi::tcg2_protocol_guid);
    const size_t screen = first("LocateHandle", tcg);
    const size_t rom = first("GetLocation", 0);
    // The search starts at the RAM disk step because the placement reads the memory map earlier,
    // for its snapshot.
    const size_t exit = first("GetMemoryMap", initrd);
    // Makes sure that the last index is a real call; without that the comparison with rom could
    // pass against the end of the list.
    ASSERT_LT(exit, fw->calls.size());
    EXPECT_LT(initrd, secure);
    EXPECT_LT(secure, rng);
    EXPECT_LT(rng, tcg);
    EXPECT_LT(tcg, screen);
    EXPECT_LT(screen, rom);
    EXPECT_LT(rom, exit);
}

TEST_F(StubEntry, AnInitrdOfSizeZeroLeavesTheLoadersFields) {
    auto& provider = fw->add_load_file2_provider(initrd_path_bytes(), std::vector<uint8_t>(100, 1));
    // The first LoadFile asks for the size and gets 100, the second one fetches the data. Emptying
    // the provider between the two makes the load itself end with size 0.
    fw->before_call = [&](const fake::firmware_call& c) {
        if (c.name == "LoadFile" && c.nth == 2) provider.data.clear();
    };
    page->hdr.ramdisk_image = 0x7000000;
    page->hdr.ramdisk_size = 0x1234;
    page->ramdisk_image_high = 5;
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    // The configuration table is there, so the RAM disk step did run, and only the page's fields
    // were left alone.
    ASSERT_NE(fw->config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(page->hdr.ramdisk_image, 0x7000000u);
    EXPECT_EQ(page->hdr.ramdisk_size, 0x1234u);
    EXPECT_EQ(page->ramdisk_image_high, 5u);
}

TEST_F(StubEntry, AnInitrdFailureEndsTheBoot) {
    fw->add_load_file2_provider(initrd_path_bytes(), std::vector<uint8_t>(100, 1));
    // Call 1, the question for the size, still works; the failure hits the transfer of the data.
    fw->fail("LoadFile", 2, efi::device_error);
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::exited) << describe(o);
    // The firmware's device_error is replaced by load_error. That is the 0x80000001 of the
    // message: the error bit at the top of a 32-bit status and the code 1.
    EXPECT_EQ(o.status, efi::load_error);
    EXPECT_EQ(console(),
              shown("ERROR: Failed to load initrd: 0x80000001\n") + shown("ERROR: efi_stub_entry() failed!\n"));
    EXPECT_EQ(fw->count("GetVariable"), 0u);  // no later step ran
    EXPECT_FALSE(fw->boot_services_exited);
}

TEST_F(StubEntry, ALoadersSecureBootStateStaysAndItsScreenRecordIsCleared) {
    // The variable says that Secure Boot is on, yet the loader's state of 1 has to stay. A state
    // other than 0 keeps the stub from reading the variable, hence the count of 0 for GetVariable.
    fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1});
    // A pattern other than zero, so that the clearing can be seen.
    std::memset(&page->screen, 0x5a, sizeof(page->screen));
    page->secure_boot_state = 1;
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::kernel) << describe(o) << console();
    EXPECT_EQ(page->secure_boot_state, 1);
    EXPECT_EQ(fw->count("GetVariable"), 0u);
    // Neither GOP nor UGA Draw: 64 zero bytes.
    const u8* screen = reinterpret_cast<const u8*>(&page->screen);
    // Counts the zero bytes of the whole record. The number 64 also fixes the record's size, since
    // a longer or shorter one that is all zero would give another count.
    EXPECT_EQ(std::count(screen, screen + sizeof(page->screen), 0), 64);
}

TEST_F(StubEntry, BadSignatureEndsTheRunBeforeAnything) {
    fw->system_table()->hdr.signature = 0;
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::returned);
    EXPECT_EQ(o.status, efi::invalid_parameter);
    EXPECT_TRUE(fw->calls.empty());
    EXPECT_EQ(stub::active_param_page, page);
}

// ---- a failed boot gives back what the stub holds ----

TEST_F(StubEntry, AFailedBootGivesBackWhatItHoldsAndTheLoadersPageAsItCame) {
    // The handover road as far as the final snapshot: the kernel placed and
    // made read-only, a Load File 2 RAM disk and its table, a boot seed, an
    // option ROM linked behind a loader's two nodes, the e820 extension
    // node; then the snapshot's table cannot be installed.
    install_rng();
    install_memory_attributes();
    fw->add_load_file2_provider(initrd_path_bytes(), std::vector<uint8_t>(5000, 0x3c));
    fw->add_pci(1, 0, 0, 0x1af4, 0x1000, 0x0200).set_rom(std::vector<uint8_t>(64, 0x55));
    for (u32 i = 0; i < 130; ++i)
        fw->memory_map.push_back(fake::descriptor(efi::acpi_memory_nvs, 0x10000000 + i * 0x2000, 1));
    records::setup_data_node loader_nodes[2] = {{0, 0x10, 0}, {0, 0x11, 0}};
    loader_nodes[0].node_next = addr_of(&loader_nodes[1]);
    page->hdr.setup_data = addr_of(&loader_nodes[0]);
    page->hdr.ramdisk_image = 0x7000000;
    page->hdr.ramdisk_size = 0x1234;
    fw->fail("InstallConfigurationTable", 3, efi::device_error);  // the RAM disk's, the seed's, the map's

    const outcome o = run_handover(page);
    ASSERT_EQ(o.kind, outcome::exited) << describe(o) << console();
    EXPECT_EQ(o.status, efi::device_error);
    EXPECT_NE(console().find(shown("ERROR: exit_boot() failed!\n")), std::string::npos) << console();

    // Only the boot seed table stays, installed for what the firmware
    // starts next; the RAM disk's table is gone with its pool and pages.
    EXPECT_TRUE(fw->outstanding_pages.empty());
    ASSERT_EQ(fw->outstanding_pools.size(), 1u);
    EXPECT_EQ(addr_of(fw->config_table(efi::random_seed_table_guid)), fw->outstanding_pools.begin()->first);
    EXPECT_EQ(fw->config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fw->config_tables().size(), 1u);

    // The loader's chain and RAM-disk fields as the loader left them.
    EXPECT_EQ(page->hdr.setup_data, addr_of(&loader_nodes[0]));
    EXPECT_EQ(loader_nodes[0].node_next, addr_of(&loader_nodes[1]));
    EXPECT_EQ(loader_nodes[1].node_next, 0u);
    EXPECT_EQ(page->hdr.ramdisk_image, 0x7000000u);
    EXPECT_EQ(page->hdr.ramdisk_size, 0x1234u);

    // The kernel's code was writable again before its pages went back.
    const u32 region = region_address();
    const auto cleared = protocols.named("ClearMemoryAttributes");
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[1].args, (std::vector<u64>{region, protocols.named("SetMemoryAttributes")[0].args[1],
                                                 efi::memory_ro}));
    const auto names = fw->call_names();
    EXPECT_EQ(names.back(), "Exit");
    EXPECT_EQ(fw->calls_named("FreePages").back().args, (std::vector<u64>{region, region_pages()}));
}

TEST_F(StubEntry, ARegionThatStaysReadOnlyIsKept) {
    // The read-only protection cannot be taken away again: the firmware
    // would hand the pages out as writable memory, so they stay the stub's.
    install_memory_attributes();
    fw->add_load_file2_provider(initrd_path_bytes(), std::vector<uint8_t>(100, 1));
    fw->fail("LoadFile", 2, efi::device_error);
    protocols.fail("ClearMemoryAttributes", 2, efi::access_denied);
    const outcome o = run_stub_entry(page);
    ASSERT_EQ(o.kind, outcome::exited) << describe(o);
    EXPECT_EQ(o.status, efi::load_error);
    ASSERT_EQ(fw->outstanding_pages.size(), 1u);
    EXPECT_EQ(fw->outstanding_pages.begin()->first, region_address());
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

TEST_F(StubEntry, ThePeRoadsPageAndCommandLineGoBackWithAFailedBoot) {
    set_load_options(u"root=/dev/sda1");
    fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 0xe00)};  // no room for the kernel
    const outcome o = run_app();
    ASSERT_EQ(o.kind, outcome::exited) << describe(o);
    EXPECT_EQ(o.status, efi::out_of_resources);
    EXPECT_TRUE(fw->outstanding_pages.empty());
    EXPECT_TRUE(fw->outstanding_pools.empty());
    const auto page_taken = fw->calls_named("AllocatePages")[0];
    EXPECT_EQ(fw->calls_named("FreePages").back().args, (std::vector<u64>{page_taken.out, 1}));
}

// ---- the pre-scan ----

TEST(BlockingOptions, FourTextsInFourteenByteSlots) {
    // The longest text, "efi_fake_mem=", has 13 characters and fills a slot of 14 with its
    // terminator.
    EXPECT_EQ(sizeof(kaslr_blocking_options), 4u * 14u);
    const char expected[4][14] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};
    // Compares the padding as well, so the unused end of each slot has to be zero.
    EXPECT_EQ(std::memcmp(kaslr_blocking_options, expected, sizeof(expected)), 0);
}

struct prescan_case {
    const char* cmdline;
    int slot;  // -1: nothing remembered
};

// Streaming a null char pointer is undefined, and the table has a row with one.
void PrintTo(const prescan_case& c, std::ostream* os) { *os << (c.cmdline ? c.cmdline : "(null)"); }

struct PreScan : ::testing::TestWithParam<prescan_case> {};

TEST_P(PreScan, AnOccurrenceCountsAtTheStartOrAfterWhiteSpace) {
    const prescan_case& c = GetParam();
    const char* found = stub::find_kaslr_blocking_option(c.cmdline);
    if (c.slot < 0) {
        EXPECT_EQ(found, nullptr);
    } else {
        EXPECT_EQ(found, &kaslr_blocking_options[c.slot][0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreScan,
    ::testing::Values(prescan_case{"mem=1G", 0}, prescan_case{"quiet mem=1G", 0},
                      prescan_case{"root=/dev/sda -- mem=1G", 0},       // "--" does not end the scan
                      prescan_case{"console=ttyS0\tmem=1G", 0},         // a tab is white space
                      prescan_case{"xmem=1", -1},                       // inside a longer word
                      prescan_case{"xmem=1 mem=2", 0},                  // a later occurrence that is a word
                      prescan_case{"highmem=64M mem=256M", 0},
                      prescan_case{"highmem=64M\tmem=256M", 0},
                      prescan_case{"xmem=1 highmem=2 ymem=3", -1},
                      prescan_case{"xmemmap=1 hugepages=2 memmap=1G!4G", 1},  // slot order over every occurrence
                      prescan_case{"efi_fake_mem=1G@4G:0x40000 mem=1G", 0},
                      prescan_case{"efi_fake_mem=1G@4G:0x40000", 2},    // its "mem=" follows '_'
                      prescan_case{"hugepages=2 memmap=1G!4G", 1},      // slot order, not line order
                      prescan_case{"memmap=1G!4G hugepages=2", 1},
                      prescan_case{"hugepages=16", 3},
                      prescan_case{"\"mem=1G\"", -1},                   // quotes are not looked at
                      prescan_case{"mem", -1}, prescan_case{"", -1}, prescan_case{nullptr, -1}));

}  // namespace
