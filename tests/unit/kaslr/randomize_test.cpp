// The whole load-address choice: the nokaslr gate, the ranges of the first
// phase, the draw and its check, every failure path, and how the draws
// spread over the slots of typical memory maps.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kaslr/random.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

using namespace kaslr_test;

constexpr u32 default_output = 16 * MiB;
// About 13.3 MiB, so an image placed on one 2 MiB slot reaches into the six slots after it. The
// slot counts expected below all depend on this size.
constexpr u32 init_size = 0xd56000;
constexpr u32 needed = 0xd56000;
// Where the 32-bit entry leaves the payload: inside the work area that ends
// at output + init_size.
constexpr u32 input = default_output + init_size - 0x600000 + 0x94;

// The expected console texts are spelled out byte for byte, blank lines included, since the tests
// compare the whole output.
const char failure_line[] = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";
const char invalid_line[] = "\n\nInvalid physical address chosen!\n\n\n";

// Runs the complete address choice on a fake machine. The fields output and virtual_address are
// passed in and out: after success both hold the chosen address, after a failed placement output
// is unchanged and virtual_address is 0, and with nokaslr both keep their starting values.
struct Road : KaslrTest {
    high_block line_block{4096};
    char* line = line_block.as<char>();
    u32 output = default_output;
    u32 virtual_address = records::kernel_link_address;

    void SetUp() override {
        KaslrTest::SetUp();
        page.hdr.init_size = init_size;
        // Comes after the base set-up, which switches both features off. With no RDRAND answer
        // queued, the fixed time stamp is what gets mixed in, so draws are repeatable.
        set_cpu(true, true);
        fake::state().tsc = 0x1234567;
    }
    // The text must fit the 4096 bytes of line_block. A test that never calls this leaves
    // cmd_line_ptr at 0 in the zeroed page, which is the case of no command line.
    void set_cmdline(const char* text) {
        std::strcpy(line, text);
        page.hdr.cmd_line_ptr = addr_of(line);
    }
    // Both addresses are overwritten by a successful run, so a test that runs twice must set
    // output again if it wants the same minimum.
    void run() { stub::randomize_load_address(input, 0x5e04f8, &output, needed, &virtual_address); }
    // Drops the reserved and ACPI entries, so that the expected slots are built from RAM alone.
    std::vector<mem_region> e820_ram() const {
        std::vector<mem_region> out;
        for (u32 i = 0; i < page.e820_count; ++i)
            if (page.e820_list[i].range_type == records::E820_RAM)
                out.push_back({page.e820_list[i].range_base, page.e820_list[i].range_length});
        return out;
    }
    // The slots the page's e820 list offers, by the independent statement.
    std::vector<u64> e820_slots() const {
        // Valid only after run(), which fills in the minimum, the limit and the avoid table used
        // here. Unused table entries are {0, 0}; they end at 0 and so exclude no slot.
        return expected_slots(e820_ram(), stub::min_load_address, needed, stub::usable_memory_limit,
                              {std::begin(stub::avoid_table), std::end(stub::avoid_table)});
    }
    // A BIOS machine with 512 MiB: low memory, the ROM hole, RAM from 1 MiB,
    // ACPI data at the top, and an initial RAM disk near the top of RAM.
    void typical_bios_map() {
        add_e820(0, 0x9fc00);
        add_e820(0x9fc00, 0x400, records::E820_RESERVED);
        add_e820(0xf0000, 0x10000, records::E820_RESERVED);
        add_e820(0x100000, 0x1fee0000 - 0x100000);
        add_e820(0x1fee0000, 0x20000, records::E820_ACPI);
        add_e820(0x1ff00000, 0x100000, records::E820_RESERVED);
        add_e820(0xfffc0000, 0x40000, records::E820_RESERVED);
        // The RAM disk covers [496, 504) MiB. Less than 7 MiB of RAM remains above it, too little
        // for the image, so it ends the usable slots.
        page.hdr.ramdisk_image = 0x1f000000;
        page.hdr.ramdisk_size = 0x800000;
    }
};

TEST_F(Road, NokaslrChangesNothing) {
    set_cmdline("quiet nokaslr memmap=64M");
    typical_bios_map();
    // The memmap=64M on this line must go unread: the limit is still 0 afterwards, which shows
    // that the gate comes before the option scan and the draw.
    run();
    EXPECT_EQ(console(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
    EXPECT_FALSE(page.hdr.loadflags & records::KASLR_FLAG);
    EXPECT_EQ(output, default_output);
    EXPECT_EQ(virtual_address, records::kernel_link_address);
    EXPECT_EQ(stub::usable_memory_limit, 0u);
    EXPECT_EQ(fake::state().rdrand_calls, 0u);
}

TEST_F(Road, NokaslrWithAValueIsNoGate) {
    set_cmdline("nokaslr=1");
    typical_bios_map();
    run();
    EXPECT_TRUE(page.hdr.loadflags & records::KASLR_FLAG);
    // A failed placement would leave 0 here, so this shows that an address was really chosen.
    EXPECT_NE(virtual_address, 0u);
}

TEST_F(Road, FirstPhaseFillsTheAvoidTable) {
    set_cmdline("console=ttyS0 mem=256M memmap=1M!32M");
    page.hdr.ramdisk_image = 0x12345000;
    page.ramdisk_image_high = 1;
    page.hdr.ramdisk_size = 0x800000;
    page.ramdisk_size_high = 2;
    run();
    EXPECT_TRUE(page.hdr.loadflags & records::KASLR_FLAG);
    const auto& t = stub::avoid_table;
    EXPECT_EQ(t[0].start, input);
    // The first entry runs from input to the end of the work area: 0x600000 - 0x94 = 0x5fff6c
    // bytes.
    EXPECT_EQ(t[0].size, default_output + init_size - input);
    // The RAM disk's address and size are each joined from two 32-bit fields, the high one shifted
    // up by 32 bits.
    EXPECT_EQ(t[1].start, 0x1'12345000ull);
    EXPECT_EQ(t[1].size, 0x2'00800000ull);
    EXPECT_EQ(t[2].start, addr_of(line));
    EXPECT_EQ(t[2].size, std::strlen(line) + 1);
    EXPECT_EQ(t[3].start, addr_of(&page));
    EXPECT_EQ(t[3].size, 4096u);
    // Ranges from memmap= start at index 4, after the four fixed entries. The test adds no memory
    // map, so no slot can be found, yet the table must be complete all the same.
    EXPECT_EQ(t[4].start, 32 * MiB);
    EXPECT_EQ(t[4].size, MiB);
    EXPECT_EQ(stub::usable_memory_limit, 256 * MiB);
    EXPECT_EQ(stub::early_heap_live, 0);
}

TEST_F(Road, LongCommandLineIsAvoidedFor2048Bytes) {
    std::string text(3000, 'x');
    set_cmdline(text.c_str());
    run();
    // With its NUL the line takes 3001 bytes, but the entry is capped.
    EXPECT_EQ(stub::avoid_table[2].size, 2048u);
}

TEST_F(Road, NoCommandLineStillRandomises) {
    typical_bios_map();
    run();
    EXPECT_TRUE(page.hdr.loadflags & records::KASLR_FLAG);
    EXPECT_EQ(stub::avoid_table[2].start, 0u);
    EXPECT_EQ(stub::avoid_table[2].size, 0u);
    EXPECT_EQ(stub::early_heap_live, 0);
    EXPECT_EQ(output, virtual_address);
    const std::vector<u64> slots = e820_slots();
    // The image's work area ends at about 29.3 MiB, so the first slot is at 30 MiB. The last is at
    // 482 MiB, whose image ends at about 495.3 MiB, just below the RAM disk at 496 MiB. That makes
    // (482 - 30) / 2 + 1 = 227.
    EXPECT_EQ(slots.size(), 227u);
    EXPECT_NE(std::find(slots.begin(), slots.end(), output), slots.end()) << std::hex << output;
    EXPECT_EQ(console(), "Physical KASLR using RDRAND RDTSC...\n");
}

TEST_F(Road, SingleFreeRangeDrawIsStartPlusRModCountSlots) {
    // [16 MiB, 64 MiB), nothing to avoid: 18 slots.
    add_e820(16 * MiB, 48 * MiB);
    stub::usable_memory_limit = 512 * MiB;
    for (u32 value : {0u, 5u, 0xdeadbeefu, 0xffffffffu}) {
        fake::state().rdrand_answers = {{true, value}};
        // Asks the random source first with the same hardware value, time stamp and page, to learn
        // the number that choose_random_slot will draw. This uses up the queued answer and prints
        // a line, so the answer is queued again and the console cleared before the real call.
        const u32 r = stub::boot_random_u32("Physical");
        reset_kaslr_globals();
        stub::usable_memory_limit = 512 * MiB;
        clear_console();
        fake::state().rdrand_answers = {{true, value}};
        output = default_output;
        stub::choose_random_slot(&output, needed, &virtual_address);
        EXPECT_EQ(stub::total_slot_count, 18u);
        // A remainder of 17 gives 16 + 34 = 50 MiB, the last start from which the image still ends
        // below 64 MiB.
        EXPECT_EQ(output, 16 * MiB + (r % 18) * 2 * MiB) << value;
        EXPECT_EQ(virtual_address, output);
        EXPECT_EQ(console(), "Physical KASLR using RDRAND RDTSC...\n");
    }
}

TEST_F(Road, NoUsableMemory) {
    add_e820(0, 0x9fc00);
    // Starts at the minimum but is 8 MiB long, too short for the image; the range before it ends
    // below the minimum. Without a slot the random source must not be asked at all.
    add_e820(16 * MiB, 8 * MiB);
    run();
    EXPECT_EQ(console(), std::string(invalid_line) + failure_line);
    EXPECT_EQ(fake::state().rdrand_calls, 0u);
    EXPECT_EQ(output, default_output);
    EXPECT_EQ(virtual_address, 0u);
    EXPECT_TRUE(page.hdr.loadflags & records::KASLR_FLAG);
}

TEST_F(Road, NoSlotWithOutputZeroFailsWithoutTheInvalidLine) {
    // The same empty result as in the test before, but with an output of 0 the address check stays
    // quiet and only the failure line is printed.
    output = 0;
    run();
    EXPECT_EQ(console(), failure_line);
    EXPECT_EQ(output, 0u);
    EXPECT_EQ(virtual_address, 0u);
}

TEST_F(Road, LimitBelowTheImageFailsAtOnce) {
    // The image would need 16 + 13.3 MiB, which is above 20 MiB. No area is stored and the line
    // about an invalid address is missing too.
    set_cmdline("mem=20M");
    typical_bios_map();
    run();
    EXPECT_EQ(console(), failure_line);
    EXPECT_EQ(stub::slot_area_count, 0u);
    EXPECT_EQ(virtual_address, 0u);
    EXPECT_EQ(output, default_output);
}

TEST_F(Road, MinimumIsTheOutputCappedAt512MibAndRounded) {
    typical_bios_map();
    output = 17 * MiB + 0x1000;
    run();
    EXPECT_EQ(stub::min_load_address, 18 * MiB);
    // The globals outlive a run, so the areas, counts and limit of the first one must go before
    // the second.
    reset_kaslr_globals();
    output = 0xf0000000;
    run();
    // The minimum now equals the upper limit, so no image fits between them and the placement
    // fails with output untouched.
    EXPECT_EQ(stub::min_load_address, 512 * MiB);
    EXPECT_EQ(output, 0xf0000000u);
    EXPECT_EQ(virtual_address, 0u);
}

TEST_F(Road, FifthMemmapRegionAbortsThePlacement) {
    // The four memmap= items fill the table and the efi_fake_mem= item is the one too many. Both
    // options share the same four places, and the overflow gives up the placement before any draw.
    set_cmdline("memmap=1M!32M,1M!48M memmap=1M!64M,1M!80M efi_fake_mem=1M!96M");
    typical_bios_map();
    run();
    EXPECT_EQ(console(), std::string("Aborted memory entries scan (more than 4 memmap= args)!\n") + failure_line);
    EXPECT_EQ(fake::state().rdrand_calls, 0u);
    EXPECT_EQ(virtual_address, 0u);
}

TEST_F(Road, MemmapRegionsAndMemLimitShapeTheSlots) {
    set_cmdline("mem=128M memmap=4M$40M");
    typical_bios_map();
    run();
    const std::vector<u64> slots = e820_slots();
    // [30 MiB, 40 MiB) is too short; [44 MiB, 128 MiB) offers 36 slots.
    EXPECT_EQ(slots.size(), 36u);
    // Compares the stored areas with the independent calculation, slot by slot and in order, which
    // is stricter than checking the drawn address alone.
    EXPECT_EQ(stored_slots(), slots);
    EXPECT_NE(std::find(slots.begin(), slots.end(), output), slots.end());
}

TEST_F(Road, ReservationsAreAvoidedWhateverStandsBeforeThem) {
    // Each line reserves a range from 0 or 16 MiB up to 144 MiB: the first
    // slot lies at its end, and the limit stays at 512 MiB.
    const u64 reserved_end = 144 * MiB;
    for (const char* cmdline : {"mem=xyz memmap=128M$16M", "mem=0 memmap=junk,128M!16M", "memmap=144M$0",
                                "efi_fake_mem=144M@0:0x40000"}) {
        SCOPED_TRACE(cmdline);
        reset_kaslr_globals();
        // Empties the e820 list, since typical_bios_map appends and would otherwise add a second
        // set of ranges. It also wipes init_size and the command line pointer, so both must be set
        // after it.
        page = {};
        page.hdr.init_size = init_size;
        output = default_output;
        set_cmdline(cmdline);
        typical_bios_map();
        run();
        // The mem= values that name no size must not have lowered the limit.
        EXPECT_EQ(stub::usable_memory_limit, u64{stub::kaslr_address_limit});
        const std::vector<u64> slots = stored_slots();
        ASSERT_FALSE(slots.empty());
        EXPECT_EQ(slots.front(), reserved_end);
        EXPECT_GE(output, reserved_end);
        EXPECT_EQ(virtual_address, output);
    }
}

TEST_F(Road, FullAreasStillDraw) {
    // Overlapping ranges; each gives one area of one slot.
    for (u32 i = 0; i < 120; ++i) add_e820(32 * MiB + u64{i} * 3 * MiB, 15 * MiB);
    run();
    EXPECT_EQ(console(), "Aborted e820/efi memmap scan (slot_areas full)!\nPhysical KASLR using RDRAND RDTSC...\n");
    EXPECT_EQ(stub::slot_area_count, 100u);
    EXPECT_EQ(stub::total_slot_count, 100u);
    const std::vector<u64> slots = stored_slots();
    // The hundredth range starts at 32 + 99 * 3 = 329 MiB, which is odd, so its slot is at 330
    // MiB. The remaining 20 ranges are dropped, and the draw goes on with the 100 areas already
    // stored.
    EXPECT_EQ(slots.back(), 32 * MiB + 99 * 3 * MiB + MiB);
    EXPECT_NE(std::find(slots.begin(), slots.end(), output), slots.end());
    EXPECT_EQ(virtual_address, output);
}

TEST_F(Road, SlotWalkRunningOutReports) {
    stub::slot_areas[0] = {16 * MiB, 2};
    stub::slot_area_count = 1;
    // Claims far more slots than the single area of two holds, so nearly every draw runs past the
    // end of the areas.
    stub::total_slot_count = 0xffffffff;
    // Two equal answers: one for the test's own draw, one for the draw inside slots_fetch_random.
    fake::state().rdrand_answers = {{true, 1}, {true, 1}};
    const u32 r = stub::boot_random_u32("Physical");
    // Guards the set-up: a remainder of 0 or 1 would hit a real slot and the walk would not run
    // out.
    ASSERT_GE(r % 0xffffffff, 2u);
    clear_console();
    EXPECT_EQ(stub::slots_fetch_random(), 0u);
    EXPECT_EQ(console(), "Physical KASLR using RDRAND RDTSC...\nslots_fetch_random() failed!?\n");

    // With a total of 0 there is nothing to take a remainder by, so 0 must come back before the
    // random source prints its line.
    stub::total_slot_count = 0;
    clear_console();
    EXPECT_EQ(stub::slots_fetch_random(), 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(Road, EfiMapOfAUefiLoader) {
    std::vector<u8> map;
    auto add = [&](u32 type, u64 start, u64 bytes, u64 attr = 0) {
        stub::efi_map_descriptor d{};
        d.type = type;
        d.physical_start = start;
        d.number_of_pages = bytes / 4096;
        d.attribute = attr;
        // Each record takes 48 bytes, the step announced in efi_loader below, whatever the size of
        // the structure. The bytes after the copied descriptor stay zero.
        map.resize(map.size() + 48);
        std::memcpy(map.data() + map.size() - 48, &d, sizeof(d));
    };
    add(efi::boot_services_code, 0, 0xa0000);
    add(efi::conventional_memory, 0x100000, 15 * MiB);
    add(efi::loader_data, 16 * MiB, 16 * MiB);
    add(efi::conventional_memory, 32 * MiB, 96 * MiB);
    add(efi::acpi_reclaim_memory, 128 * MiB, MiB);
    add(efi::conventional_memory, 129 * MiB, 2 * GiB);
    // Takes the map's address only after the last add(), because growing the vector can move its
    // data.
    page.efi_loader = {records::signature_el64, 0, 48, 1, addr_of(map.data()), static_cast<u32>(map.size()), 0, 0};
    add_e820(16 * MiB, 64 * MiB);  // not read on this road
    run();
    // Lists just the conventional memory. The first range ends at the 16 MiB minimum and offers
    // nothing, [32, 128) MiB gives 42 slots, and the 2 GiB range is cut off at the limit.
    std::vector<mem_region> ram = {{0x100000, 15 * MiB}, {32 * MiB, 96 * MiB}, {129 * MiB, 2 * GiB}};
    const std::vector<u64> slots = expected_slots(ram, stub::min_load_address, needed, stub::usable_memory_limit,
                                                  {std::begin(stub::avoid_table), std::end(stub::avoid_table)});
    EXPECT_EQ(stored_slots(), slots);
    EXPECT_NE(std::find(slots.begin(), slots.end(), output), slots.end());
    EXPECT_EQ(virtual_address, output);
}

// Draws over many different hardware random values and reports how they
// fall on the slots: every slot must be reachable and no draw may land
// outside the slots the map offers.
struct Distribution : Road {
    struct figures {
        size_t slots;
        size_t draws;
        unsigned min_hits;
        unsigned max_hits;
        double chi_square;
    };

    // Adds its draws to hits and replaces slots with those the map offers. The caller sets up the
    // page beforehand, and it must stay the same for all draws.
    figures draw_many(size_t draws, std::map<u64, unsigned>& hits, std::vector<u64>& slots) {
        page.hdr.loadflags |= records::KASLR_FLAG;  // the same page for every draw
        // The seed must not be 0, since xorshift would then yield 0 for ever. Being fixed, it
        // gives the same sequence in every test run.
        u32 state = 0x2545f491;
        for (size_t i = 0; i < draws; ++i) {
            reset_kaslr_globals();
            // Rewinds the heap, so that each run starts with the same room for its copy of the
            // command line.
            stub::early_heap_next = 0;
            stub::early_heap_live = 0;
            // Also keeps the log of port accesses from growing over thousands of draws.
            clear_console();
            // xorshift32: a different hardware value for every draw.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            fake::state().rdrand_answers = {{true, state}};
            // The minimum is derived from output, so keeping the last drawn address would push the
            // next draw upwards and shrink its set of slots.
            output = default_output;
            virtual_address = records::kernel_link_address;
            run();
            // Once is enough: the map, command line and starting output are the same for every
            // draw, so minimum, limit and avoid table are too.
            if (i == 0) slots = e820_slots();
            EXPECT_EQ(virtual_address, output);
            ++hits[output];
        }
        // The minimum starts at the largest unsigned value, so the first slot always replaces it.
        figures f{slots.size(), draws, ~0u, 0, 0};
        const double expect = static_cast<double>(draws) / static_cast<double>(slots.size());
        for (u64 s : slots) {
            // A slot that was never drawn counts as 0, which pulls min_hits to 0 and fails the
            // callers' check that every slot is reached.
            const unsigned h = hits.count(s) ? hits[s] : 0;
            f.min_hits = std::min(f.min_hits, h);
            f.max_hits = std::max(f.max_hits, h);
            // With 20000 draws on 227 slots the mean is about 88.1; a slot hit 100 times adds 11.9
            // * 11.9 / 88.1, about 1.6.
            f.chi_square += (h - expect) * (h - expect) / expect;
        }
        // Catches failed runs too: they leave output at 16 MiB, which is no slot in these maps
        // because the image's work area lies in the way.
        for (const auto& [address, count] : hits)
            EXPECT_NE(std::find(slots.begin(), slots.end(), address), slots.end())
                << "draw outside the slots: 0x" << std::hex << address;
        std::printf("[ figures  ] %zu slots, %zu draws: hits per slot min %u max %u (mean %.1f), chi-square %.1f on %zu "
                    "degrees of freedom\n",
                    f.slots, f.draws, f.min_hits, f.max_hits, expect, f.chi_square, f.slots - 1);
        return f;
    }
};

TEST_F(Distribution, TypicalBiosMapEverySlotReachable) {
    set_cmdline("root=/dev/sda1 console=ttyS0,115200");
    typical_bios_map();
    std::map<u64, unsigned> hits;
    std::vector<u64> slots;
    const figures f = draw_many(20000, hits, slots);
    // Stops the test on another count, because the bound on chi-square below is chosen for 226
    // degrees of freedom.
    ASSERT_EQ(f.slots, 227u);
    EXPECT_GE(f.min_hits, 1u);
    // A uniform draw keeps chi-square near the degrees of freedom (226);
    // 400 lies far beyond its 0.9999 quantile.
    EXPECT_LT(f.chi_square, 400.0);
}

TEST_F(Distribution, FragmentedMapSpreadsOverSlotsNotAreas) {
    set_cmdline("quiet");
    add_e820(0, 0x9fc00);
    // Offers no slot: an image at 16 MiB would meet the work area, and one at 30 MiB would run
    // past 32 MiB.
    add_e820(0x100000, 31 * MiB);               // [1, 32) MiB: the image's work area inside
    add_e820(40 * MiB, 20 * MiB);               // [40, 60) MiB
    add_e820(64 * MiB, 16 * MiB, records::E820_RESERVED);
    add_e820(100 * MiB, 200 * MiB);             // [100, 300) MiB
    add_e820(310 * MiB, 14 * MiB);              // [310, 324) MiB: one slot
    // Splits the large range in two: 19 slots from 100 to 136 MiB and 54 from 180 to 286 MiB. With
    // the 4 slots from 40 MiB and the single one at 310 MiB that makes 78.
    page.hdr.ramdisk_image = 150 * MiB;
    page.hdr.ramdisk_size = 30 * MiB;
    std::map<u64, unsigned> hits;
    std::vector<u64> slots;
    const figures f = draw_many(20000, hits, slots);
    EXPECT_GE(f.min_hits, 1u);
    // Choosing an area first and then a slot would give the lone slot at 310 MiB a quarter of the
    // draws, about 5000 instead of 256, and go far beyond this bound of 206.
    EXPECT_LT(f.chi_square, 2.0 * static_cast<double>(f.slots) + 50);
    // Share of the draws per area against its share of the slots.
    for (u32 i = 0; i < stub::slot_area_count; ++i) {
        // These are the areas of the last draw; draw_many clears them only at the start of a draw,
        // so they are still there.
        const stub::slot_area& a = stub::slot_areas[i];
        unsigned n = 0;
        for (u32 k = 0; k < a.count; ++k) n += hits[a.start + u64{k} * 2 * MiB];
        std::printf("[ figures  ] area at %4llu MiB, %3u slots: %5.2f%% of the slots, %5.2f%% of the draws\n",
                    static_cast<unsigned long long>(a.start / MiB), a.count,
                    100.0 * a.count / static_cast<double>(f.slots), 100.0 * n / static_cast<double>(f.draws));
    }
}

}  // namespace
