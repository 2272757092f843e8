// Kernel placement under UEFI: the region's size, the seed of the slot
// search, the placement step's failures with their messages and statuses,
// and protect_kernel_text with the memory attribute protocol, with the DXE
// services and with neither.
#include "kaslr/random.h"
#include "tests/unit/efi/entry_fixture.h"

namespace {

using namespace entry_test;

struct Placement : EntryFixture {
    // Has to be declared before page, because members are initialised in this order and page takes
    // its value from lp.
    loader_page lp;
    records::boot_param_page* page = lp.page;
    void SetUp() override {
        EntryFixture::SetUp();
        stub::firmware_systab = fw->system_table();
        stub::active_param_page = page;
        stub::install_default_port_hooks();
        // Starting with this one flag lets a test see exactly when KASLR_FLAG is added.
        page->hdr.loadflags = records::LOADED_HIGH;
    }
    // What boot_random_u32 gives for the page as it is now (the fake
    // machine's counter does not move, so a second call gives the same).
    u32 random_value() { return stub::boot_random_u32("EFI"); }
    // The first four bytes in memory order, just as the stub sees them in the buffer that the RNG
    // filled.
    u32 first_rng_word() const {
        u32 w;
        std::memcpy(&w, protocols.rng_bytes.data(), 4);
        return w;
    }
};

// ---- the region ----

TEST_F(Placement, RegionSizeIsTheLargerSizeInWhole8KiB) {
    // The first and the last figure compete. Here the last one is larger, and 0xd55123 rounded up
    // to a multiple of 0x2000 is 0xd56000.
    stub::image_size_block = {0xd00000, 0x800000, 0x500000, 0xd55123};
    EXPECT_EQ(stub::kernel_region_size(), 0xd56000u);  // the built kernel's figures
    // Now the first figure is larger, by one byte, and 0x1001 rounds up to 0x2000.
    stub::image_size_block = {0x1001, 0x800, 0x500, 0x1000};
    EXPECT_EQ(stub::kernel_region_size(), 0x2000u);
    // A size that is already a multiple stays as it is, with no extra block added.
    stub::image_size_block = {0x4000, 0x800, 0x500, 0x2000};
    EXPECT_EQ(stub::kernel_region_size(), 0x4000u);
}

TEST_F(Placement, BuiltSizeIsReservedAlignedAndGivenBackWholeAfterAFailedUnpack) {
    stub::image_size_block = {0xd00000, 0x800000, 0x500000, 0xd55123};
    std::vector<uint8_t> not_gzip(64, 0x42);
    payload = not_gzip;
    fake::payload_address = addr_of(payload.data());
    // The assignment above replaced the whole block, so the payload's length has to be entered
    // after it.
    stub::image_size_block.input_len = u32(payload.size());
    u32 region = 0, entry = 0;
    // Unpacking comes after the allocation, so this failure shows both how the region was asked
    // for and how it is returned.
    EXPECT_EQ(stub::place_kernel(page, &region, &entry), efi::load_error);
    const auto taken = fw->calls_named("AllocatePages");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].args[0], u64(efi::allocate_address));
    EXPECT_EQ(taken[0].args[1], u64(efi::loader_code));
    // The count is in pages of 4 KiB: 0xd56000 / 0x1000 = 0xd56.
    EXPECT_EQ(taken[0].args[2], 0xd56u);
    const u64 at = taken[0].out;
    // The address is a multiple of 2 MiB, at 16 MiB or above, and the region's last byte lies
    // below 512 MiB.
    EXPECT_EQ(at % 0x200000, 0u);
    EXPECT_GE(at, 0x1000000u);
    EXPECT_LE(at + 0xd56000 - 1, 0x1fffffffu);
    const auto given = fw->calls_named("FreePages");
    ASSERT_EQ(given.size(), 1u);
    // Address and page count must both match the allocation. A smaller count would leave the tail
    // of the region allocated.
    EXPECT_EQ(given[0].args, (std::vector<u64>{at, 0xd56}));
    EXPECT_EQ(console(), shown("WARNING: Decompression failed: Not a gzip file\n") +
                             shown("ERROR: Failed to decompress kernel\n"));
    EXPECT_EQ(region, 0u);  // untouched on failure
}

TEST_F(Placement, NokaslrTakesTheFirstSlotAt16MiB) {
    stub::nokaslr_flag = 1;
    u32 region = 0, entry = 0;
    ASSERT_EQ(stub::place_kernel(page, &region, &entry), efi::success) << console();
    // Without a random slot the lowest one is taken, which is the lower end of the search range.
    EXPECT_EQ(region, 16 * MiB);
    // The entry comes back as an offset into the region, not as an address, so the caller has to
    // add the region's start.
    EXPECT_EQ(entry, sample_payload().kernel.entry_offset);
    EXPECT_EQ(fw->outstanding_pages.at(region).type, efi::loader_code);
    EXPECT_EQ(fw->outstanding_pages.at(region).pages, region_pages());
    // The heap used for unpacking is no longer in use once the kernel is in place.
    EXPECT_EQ(stub::early_heap_live, 0);
}

TEST_F(Placement, NoPlaceForTheRegion) {
    // The first range ends at 0x100000 + 0xe00 * 0x1000 = 0xf00000, which is 15 MiB. The second
    // starts exactly where the search range ends, so neither can hold a slot.
    fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 0xe00),
                      fake::descriptor(efi::conventional_memory, 0x20000000, 0x10000)};  // below 16 MiB, from 512 MiB
    // A value that could not be a region's address, to show that the output is not touched on
    // failure.
    u32 region = 0x5a5a, entry = 0;
    EXPECT_EQ(stub::place_kernel(page, &region, &entry), efi::out_of_resources);
    EXPECT_EQ(region, 0x5a5au);
    // The search looks at the memory map first and asks for pages when it has a slot, so the
    // firmware sees no request here.
    EXPECT_EQ(fw->count("AllocatePages"), 0u);
    EXPECT_EQ(console(), shown("ERROR: Failed to decompress kernel\n"));
}

TEST_F(Placement, TheFirmwareRefusesTheChosenAddress) {
    fw->fail("AllocatePages", 1, efi::not_found);
    u32 region = 0, entry = 0;
    // The firmware's own status is handed on. It is not turned into out_of_resources, which stands
    // for a map without a slot.
    EXPECT_EQ(stub::place_kernel(page, &region, &entry), efi::not_found);
    EXPECT_EQ(console(), shown("ERROR: Failed to decompress kernel\n"));
    EXPECT_TRUE(fw->outstanding_pages.empty());
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

TEST_F(Placement, AMapSizeBeyondTheSnapshotIsNeverWalked) {
    // The slot search's snapshot answered with more bytes than its buffer:
    // its failure is the placement's (under the address sanitizer, a walk
    // of that size reads past the pool).
    fw->size_excess["GetMemoryMap"] = 0x1000;
    u32 region = 0, entry = 0;
    // The reported size no longer fits the buffer, so the map is not used at all, not even the
    // part that did fit.
    EXPECT_EQ(stub::place_kernel(page, &region, &entry), efi::buffer_too_small);
    EXPECT_EQ(console(), shown("ERROR: Failed to decompress kernel\n"));
    EXPECT_EQ(fw->count("AllocatePages"), 0u);
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

// Payloads that do not unpack into a kernel, from the gzip stage or after
// it: the warning names the error, the region goes back before the error is
// printed, and the step fails with EFI_LOAD_ERROR leaving nothing allocated
// (the machine must not stop silently under boot services).
struct damaged_payload {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything. They get
    // the unpacked content and may resize it.
    void (*damage)(std::vector<uint8_t>& content);  // null: damaged deflate data
    const char* message;
};

// A case with a damage function is packed again after the change, so its gzip data is well formed
// and the error comes from the content. Dropping the last 4 bytes cuts into the end of the data
// that the content must supply.
const damaged_payload damaged_payloads[] = {
    {"corrupt_stream", nullptr, "uncompression error"},
    {"stream_ends_early", [](std::vector<uint8_t>& c) { c.resize(c.size() - 4); }, "uncompression error"},
    {"not_an_elf_file", [](std::vector<uint8_t>& c) { c[1] = 'X'; }, "Kernel is not a valid ELF file"},
    {"program_headers_outside",
     [](std::vector<uint8_t>& c) { reinterpret_cast<Elf32_Ehdr*>(c.data())->e_phoff = u32(c.size()); },
     "Kernel is not a valid ELF file"},
    {"relocation_outside_the_kernel",
     [](std::vector<uint8_t>& c) {
         // The value replaces the last word of the content, where a relocation entry is expected.
         // It lies 4 bytes below 0xc1000000.
         const u32 below = 0xc0fffffc;
         std::memcpy(c.data() + c.size() - 4, &below, 4);
     },
     "32-bit relocation outside of kernel!\n"},
};

struct DamagedPayload : Placement, ::testing::WithParamInterface<damaged_payload> {};

TEST_P(DamagedPayload, ReturnsTheRegionAndFailsWithLoadError) {
    const damaged_payload& c = GetParam();
    // A case without a damage function breaks the compressed bytes themselves and so fails in the
    // gzip stage.
    if (c.damage) {
        // Works on a copy, because the sample payload is shared with the other tests.
        std::vector<uint8_t> content = sample_payload().content;
        c.damage(content);
        set_payload(imagebuilder::gzip_member(content));
    } else {
        corrupt_payload();
    }
    // Free memory from 32 MiB only: the relocations are applied.
    fw->memory_map[2] = fake::descriptor(efi::conventional_memory, 32 * MiB, (free_end - 32 * MiB) / 4096);
    u32 region = 0, entry = 0;
    // Whatever was wrong with the payload, the caller gets the same status, and the console line
    // alone tells the cases apart.
    EXPECT_EQ(stub::place_kernel(page, &region, &entry), efi::load_error);
    // The relocation message already ends in a newline, so the expected text for that case has an
    // empty line after it.
    EXPECT_EQ(console(), shown(std::string("WARNING: Decompression failed: ") + c.message + "\n") +
                             shown("ERROR: Failed to decompress kernel\n"));
    // Given back before the error was printed, and nothing else is left.
    const auto names = fw->call_names();
    // Exactly one FreePages: the region is returned once, and a second attempt on the way out
    // would be counted here.
    EXPECT_EQ(std::count(names.begin(), names.end(), "FreePages"), 1);
    EXPECT_TRUE(fw->outstanding_pages.empty());
    EXPECT_TRUE(fw->outstanding_pools.empty());
    EXPECT_EQ(stub::early_heap_live, 0);
    EXPECT_EQ(region, 0u);
}

// The names become part of the test names, where just letters, digits and underscores are allowed,
// so new entries in the table must keep to these.
INSTANTIATE_TEST_SUITE_P(Payloads, DamagedPayload, ::testing::ValuesIn(damaged_payloads),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the seed ----

TEST_F(Placement, NokaslrSeedIsZeroWithoutAskingTheRng) {
    // The RNG is there and would answer, so the empty call log shows that it was not asked.
    install_rng();
    stub::nokaslr_flag = 1;
    EXPECT_EQ(stub::choose_placement_seed(page), 0u);
    EXPECT_TRUE(protocols.calls.empty());
    EXPECT_EQ(fw->count("LocateProtocol"), 0u);
    // KASLR_FLAG stays clear, which tells the kernel that its placement was not randomised.
    EXPECT_EQ(page->hdr.loadflags, records::LOADED_HIGH);
    EXPECT_EQ(console(), "");
}

TEST_F(Placement, SeedMixesTheRngWordIntoTheRandomValue) {
    install_rng();
    // The two values are joined by XOR, so a weak one cannot spoil the other. The expected seed is
    // computed first, while the page is in the state that choose_placement_seed will find.
    const u32 expected = first_rng_word() ^ random_value();
    EXPECT_EQ(stub::choose_placement_seed(page), expected);
    const auto rng = protocols.named("GetRNG");
    ASSERT_EQ(rng.size(), 1u);
    EXPECT_EQ(rng[0].args, (std::vector<u64>{0, 8}));  // default algorithm, 8 bytes
    EXPECT_EQ(page->hdr.loadflags, records::LOADED_HIGH | records::KASLR_FLAG);
    EXPECT_EQ(console(), "");
}

TEST_F(Placement, WithoutRngTheSeedIsTheRandomValueAlone) {
    const u32 expected = random_value();
    EXPECT_EQ(stub::choose_placement_seed(page), expected);
    // A random value of 0 could not be told apart from the paths that force the seed to zero, so
    // the test makes sure it is something else.
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(page->hdr.loadflags & records::KASLR_FLAG, records::KASLR_FLAG);
}

TEST_F(Placement, AFailingRngLeavesTheBufferZero) {
    install_rng();
    // The buffer starts at zero, and XOR with 0 changes nothing, so a refused RNG request leaves
    // the seed at the random value alone.
    protocols.fail("GetRNG", 1, efi::device_error);
    const u32 expected = random_value();
    EXPECT_EQ(stub::choose_placement_seed(page), expected);
}

TEST_F(Placement, PortRoutinesAreInstalledForTheTimerFallback) {
    // Neither RDRAND nor a time-stamp counter: the i8254 through port_io_hooks.
    stub::features_read = 0;
    stub::cpu_record = {};
    // Leaf 1 answers with no feature bits set, which rules out both RDRAND and the time-stamp
    // counter and leaves the timer.
    fake::state().cpuid_leaves[1] = {0x600, 0, 0, 0};
    fake::state().port_reader = [](uint16_t port) -> uint8_t { return port == 0x40 ? 0x12 : 0; };
    // SetUp() had installed the hooks already. They are emptied here so that finding them set
    // afterwards is the work of choose_placement_seed.
    stub::port_io_hooks = {};
    stub::choose_placement_seed(page);
    EXPECT_EQ(stub::port_io_hooks.read8, &stub::port_in8);
    const auto& ports = fake::state().ports;
    EXPECT_TRUE(std::any_of(ports.begin(), ports.end(), [](const fake::port_access& a) {
        // Port 0x43 is the timer's control port, and a write there shows that the fallback really
        // ran.
        return a.kind == fake::port_access::write8 && a.port == 0x43 && a.value == 0xc2;
    }));
}

// One row of the table: the firmware's identity, the option and the log level go in, and the kind
// of seed and the exact console text come out.
struct ami_case {
    const char* name;
    uint32_t revision;
    std::u16string vendor;
    const char* cmdline_option;  // a blocking option the pre-scan found, or null
    int log_level;
    bool seed_zero;
    std::string console;
    bool no_vendor = false;  // FirmwareVendor null, as old firmware may leave it
};

// Lets GoogleTest name the case in its output instead of dumping the bytes of the struct.
void PrintTo(const ami_case& c, std::ostream* os) { *os << c.name; }

struct AmiFirmware : Placement, ::testing::WithParamInterface<ami_case> {};

TEST_P(AmiFirmware, OldAmiFirmwareAndBlockingOptionsGiveSeedZero) {
    const ami_case& c = GetParam();
    fw->set_revision(c.revision);
    // The vendor text in a buffer of its exact size, so that reading past its
    // NUL shows under the address sanitizer.
    std::vector<char16_t> vendor(c.vendor.begin(), c.vendor.end());
    // The vector's copy has no terminator of its own, so the NUL is added as its last element.
    vendor.push_back(0);
    fw->system_table()->firmware_vendor = c.no_vendor ? nullptr : reinterpret_cast<const efi::char16*>(vendor.data());
    // The option goes through the stub's own search, so the global holds what the command-line
    // scan would leave there.
    if (c.cmdline_option) stub::kaslr_blocking_option = stub::find_kaslr_blocking_option(c.cmdline_option);
    stub::efi_log_level = c.log_level;
    // No RNG is installed in these cases, so a seed that is not forced to zero must equal this
    // value exactly.
    const u32 random = random_value();
    const u32 seed = stub::choose_placement_seed(page);
    if (c.seed_zero) {
        EXPECT_EQ(seed, 0u);
    } else {
        EXPECT_EQ(seed, random);
    }
    // The flag is set even when the seed is zero, unlike with nokaslr: giving up the random
    // physical slot does not turn the rest of the randomisation off.
    EXPECT_EQ(page->hdr.loadflags & records::KASLR_FLAG, records::KASLR_FLAG);
    EXPECT_EQ(console(), c.console);
}

// Shown at level 10 but not at the default level 7, as the first two rows of the table have it.
const std::string ami_line = shown("DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");

// The revision has the major number in its upper half: 0x00020000 is 2.0 and still old, 0x00020001
// is newer, and 0x0001000a is older. The vendor must match in full, so longer and shorter texts
// both fail. With an old AMI and an option together, the AMI line alone is printed.
INSTANTIATE_TEST_SUITE_P(
    Table, AmiFirmware,
    ::testing::Values(
        ami_case{"OldAmiAtDefaultLevel", 0x00020000, u"American Megatrends", nullptr, 7, true, ""},
        ami_case{"OldAmiWithDebug", 0x00020000, u"American Megatrends", nullptr, 10, true, ami_line},
        ami_case{"OlderAmi", 0x0001000a, u"American Megatrends", nullptr, 10, true, ami_line},
        ami_case{"NewerAmiKeepsItsSeed", 0x00020001, u"American Megatrends", nullptr, 10, false, ""},
        ami_case{"LongerVendorText", 0x00020000, u"American Megatrends Inc.", nullptr, 10, false, ""},
        ami_case{"ShorterVendorText", 0x00020000, u"American", nullptr, 10, false, ""},
        ami_case{"OldAmiAndMemOnlyTheDebugLine", 0x00020000, u"American Megatrends", "mem=2G", 10, true, ami_line},
        ami_case{"MemmapOption", 0x00020046, u"EDK II", "memmap=1G!4G", 7, true,
                 shown("memmap= detected on the kernel command line - disabling physical KASLR\n")},
        ami_case{"HugepagesQuiet", 0x00020046, u"EDK II", "hugepages=4", 4, true, ""},
        ami_case{"OldFirmwareWithoutVendorIsNoAmi", 0x00020000, u"", nullptr, 10, false, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- protect_kernel_text ----

struct Protect : Placement {};

TEST_F(Protect, MemoryAttributeProtocolGetsTheWholePagesOfTheCode) {
    stub::memory_attribute_iface = &protocols.attributes;
    // Both ways are offered, and the call log must show the attribute protocol alone.
    stub::dxe_services_ptr = &protocols.dxe;  // not used when the protocol exists
    EXPECT_EQ(stub::protect_kernel_text(0x1000123, 0x2000), efi::success);
    ASSERT_EQ(protocols.calls.size(), 2u);
    EXPECT_EQ(protocols.calls[0].name, "SetMemoryAttributes");
    // The range 0x1000123 to 0x1002123 is widened to whole pages: the start goes down to 0x1000000
    // and the end up to 0x1003000, which gives 0x3000 bytes.
    EXPECT_EQ(protocols.calls[0].args, (std::vector<u64>{0x1000000, 0x3000, efi::memory_ro}));
    EXPECT_EQ(protocols.calls[1].name, "ClearMemoryAttributes");
    EXPECT_EQ(protocols.calls[1].args, (std::vector<u64>{0x1000000, 0x3000, efi::memory_xp}));
    EXPECT_EQ(console(), "");
}

TEST_F(Protect, RefusalsOfTheMemoryAttributeProtocolAreFailures) {
    stub::memory_attribute_iface = &protocols.attributes;
    protocols.fail("SetMemoryAttributes", 1, efi::access_denied);
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x1000), efi::access_denied);
    EXPECT_EQ(console(), shown("WARNING: Failed to set EFI_MEMORY_RO attribute\n"));
    // The first refusal ends the work, so the request to clear the no-execute attribute is not
    // made.
    EXPECT_EQ(protocols.calls.size(), 1u);

    fw->console.clear();
    protocols.calls.clear();
    // Replacing the list also removes the earlier failure, so setting read-only now succeeds and
    // the second call is the one refused.
    protocols.failures = {{"ClearMemoryAttributes", 0, efi::unsupported}};
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x1000), efi::unsupported);
    EXPECT_EQ(console(), shown("WARNING: Failed to clear EFI_MEMORY_XP attribute\n"));
}

TEST_F(Protect, DxeServicesTakeRoAndXpAwayFromProtectedSystemMemory) {
    stub::dxe_services_ptr = &protocols.dxe;
    using efi::gcd_memory_type_reserved;
    using efi::gcd_memory_type_system_memory;
    // Four neighbouring ranges, each for one decision: protected memory that starts before the
    // code, system memory without protection, protected memory of another type, and protected
    // memory that reaches past the code's end.
    protocols.gcd = {
        gcd_descriptor(0x0ff0000, 0x11000, gcd_memory_type_system_memory, efi::memory_ro | efi::memory_wb),
        gcd_descriptor(0x1001000, 0x1000, gcd_memory_type_system_memory, efi::memory_wb),
        gcd_descriptor(0x1002000, 0x1000, gcd_memory_type_reserved, efi::memory_ro),
        gcd_descriptor(0x1003000, 0x100000, gcd_memory_type_system_memory, efi::memory_xp),
    };
    // From 0x1000800 for 0x3000 bytes: the pages [0x1000000, 0x1004000).
    EXPECT_EQ(stub::protect_kernel_text(0x1000800, 0x3000), efi::success);
    std::vector<std::pair<std::string, std::vector<u64>>> calls;
    for (const auto& c : protocols.calls) calls.push_back({c.name, c.args});
    // The first question uses the address as given, and the later ones use the end of the previous
    // range. Changes are clipped to the code's pages: the first range ends at 0x1001000 and gives
    // one page, and the last is cut at 0x1004000. The unprotected and the reserved range are asked
    // about but left alone.
    const std::vector<std::pair<std::string, std::vector<u64>>> expected = {
        {"GetMemorySpaceDescriptor", {0x1000800}},
        {"SetMemorySpaceAttributes", {0x1000000, 0x1000, efi::memory_wb}},
        {"GetMemorySpaceDescriptor", {0x1001000}},
        {"GetMemorySpaceDescriptor", {0x1002000}},
        {"GetMemorySpaceDescriptor", {0x1003000}},
        {"SetMemorySpaceAttributes", {0x1003000, 0x1000, efi::memory_wb}},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(console(), "");
}

TEST_F(Protect, ADxeRefusalIsReportedAndEndsTheWalkButNotTheBoot) {
    stub::dxe_services_ptr = &protocols.dxe;
    protocols.gcd = {gcd_descriptor(0x1000000, 0x1000, efi::gcd_memory_type_system_memory, efi::memory_xp),
                     gcd_descriptor(0x1001000, 0x1000, efi::gcd_memory_type_system_memory, efi::memory_xp)};
    protocols.fail("SetMemorySpaceAttributes", 1, efi::device_error);
    // Here a refusal still returns success, while a refusal by the memory attribute protocol is
    // handed to the caller.
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x2000), efi::success);
    // The second number is the end of the range, one past its last byte. 80000007 is the device
    // error in its 32-bit form, with the error bit on top.
    EXPECT_EQ(console(), shown("WARNING: Unable to unprotect memory range [01000000,01001000]: 80000007\n"));
    // The second page has a descriptor too, but the walk has ended and does not ask for it.
    EXPECT_EQ(protocols.named("GetMemorySpaceDescriptor").size(), 1u);
}

TEST_F(Protect, NoDescriptorEndsTheWalkSilently) {
    stub::dxe_services_ptr = &protocols.dxe;
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x2000), efi::success);  // protocols.gcd is empty
    // One question without an answer is enough, since the end of an unknown range gives no address
    // to go on from.
    EXPECT_EQ(protocols.calls.size(), 1u);
    EXPECT_EQ(console(), "");
}

TEST_F(Protect, ADescriptorThatDoesNotAdvanceEndsTheWalk) {
    stub::dxe_services_ptr = &protocols.dxe;
    // A broken GCD map: the descriptor for every address ends where it was
    // asked, so the walk would never move on.
    protocols.gcd_answer = [](u64 address, efi::gcd_memory_space_descriptor* d) {
        *d = gcd_descriptor(address - 0x1000, 0x1000, efi::gcd_memory_type_system_memory, efi::memory_xp);
        // The descriptor covers the page before the address asked and ends right at it, so its end
        // offers no progress even though the call succeeded.
        return efi::success;
    };
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x2000), efi::success);
    // The check for progress comes before the attributes are changed, so this protected range is
    // left alone too.
    EXPECT_EQ(protocols.calls.size(), 1u);
}

TEST_F(Protect, ADescriptorBeyondTheCodeChangesNothing) {
    stub::dxe_services_ptr = &protocols.dxe;
    // A firmware that answers about other memory: an empty protected
    // descriptor ahead of the address asked, then one past the code's last
    // page (which once gave a range of 2^64 - 16 MiB bytes).
    protocols.gcd_answer = [](u64 address, efi::gcd_memory_space_descriptor* d) {
        *d = address == 0x1000000
                 ? gcd_descriptor(0x1001000, 0, efi::gcd_memory_type_system_memory, efi::memory_ro)
                 : gcd_descriptor(0x2000000, 0x1000, efi::gcd_memory_type_system_memory, efi::memory_xp);
        return efi::success;
    };
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x2000), efi::success);
    // The empty range ends at 0x1001000, past the address asked, so the walk moves on and asks
    // once more. The second range starts at 0x2000000, behind the code's end at 0x1002000, and
    // clipping it leaves nothing to change.
    EXPECT_EQ(protocols.named("GetMemorySpaceDescriptor").size(), 2u);
    EXPECT_TRUE(protocols.named("SetMemorySpaceAttributes").empty());
}

TEST_F(Protect, WithNeitherNothingIsDone) {
    EXPECT_EQ(stub::protect_kernel_text(0x1000000, 0x2000), efi::success);
    EXPECT_TRUE(protocols.calls.empty());
    // The firmware is not called at all, not even to look for one of the two interfaces, so their
    // pointers must have been set up before.
    EXPECT_TRUE(fw->calls.empty());
}

TEST_F(Placement, ARefusedProtectionEndsThePlacementAndKeepsTheRegion) {
    stub::memory_attribute_iface = &protocols.attributes;
    // The kernel is already unpacked and the first attribute request went through, so this is a
    // failure late in the placement.
    protocols.fail("ClearMemoryAttributes", 1, efi::access_denied);
    u32 region = 0, entry = 0;
    EXPECT_EQ(stub::place_kernel(page, &region, &entry), efi::access_denied);
    EXPECT_EQ(console(), shown("WARNING: Failed to clear EFI_MEMORY_XP attribute\n") +
                             shown("ERROR: Failed to decompress kernel\n"));
    // Unlike after a failed unpack, the region is not freed here but stays recorded in the
    // holdings for later cleanup.
    ASSERT_EQ(fw->outstanding_pages.size(), 1u);
    EXPECT_EQ(fw->outstanding_pages.begin()->second.type, efi::loader_code);
    // The protected range starts at the region and covers kernel_exec_size.
    const auto set = protocols.named("SetMemoryAttributes");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args[0], fw->outstanding_pages.begin()->first);
    // The size is rounded up to whole pages, so it may be larger than kernel_exec_size but not
    // smaller.
    EXPECT_GE(set[0].args[1], stub::image_size_block.kernel_exec_size);
    EXPECT_EQ(set[0].args[1] % 4096, 0u);
    // ... for the failure path to give back.
    EXPECT_EQ(stub::holdings.kernel_region, fw->outstanding_pages.begin()->first);
}

TEST_F(Protect, UnprotectTakesReadOnlyAwayFromTheSamePages) {
    stub::memory_attribute_iface = &protocols.attributes;
    EXPECT_EQ(stub::unprotect_kernel_text(0x1000123, 0x2000), efi::success);
    ASSERT_EQ(protocols.calls.size(), 1u);
    EXPECT_EQ(protocols.calls[0].name, "ClearMemoryAttributes");
    // The range is rounded as in protect_kernel_text, so exactly the pages made read-only there
    // become writable again. The no-execute attribute is not asked for.
    EXPECT_EQ(protocols.calls[0].args, (std::vector<u64>{0x1000000, 0x3000, efi::memory_ro}));

    protocols.calls.clear();
    protocols.fail("ClearMemoryAttributes", 0, efi::access_denied);
    // A refusal is handed on, because the caller cannot write to the pages as long as they are
    // read-only.
    EXPECT_EQ(stub::unprotect_kernel_text(0x1000123, 0x2000), efi::access_denied);

    // Without the protocol nothing was made read-only.
    protocols.calls.clear();
    stub::memory_attribute_iface = nullptr;
    // The DXE services are offered but must not be used, since that way of protecting removes
    // attributes and has nothing to undo.
    stub::dxe_services_ptr = &protocols.dxe;
    EXPECT_EQ(stub::unprotect_kernel_text(0x1000123, 0x2000), efi::success);
    EXPECT_TRUE(protocols.calls.empty());
}

}  // namespace
