// Carving free ranges into slot areas, and the walks over the e820 list and
// the EFI memory map.
#include <vector>

#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

using namespace kaslr_test;
using stub::slot_area;

// 13 MiB plus 344 KiB, deliberately no multiple of 2 MiB. A piece of a given size offers (size -
// image) / 2 MiB + 1 slots, rounded down: 48 MiB leaves 34.66 MiB, so 17 + 1 = 18.
constexpr u32 image = 0xd56000;

struct area {
    u64 start;
    u32 count;
    bool operator==(const area&) const = default;
};

// Reads just the first slot_area_count entries; whatever lies behind them in slot_areas is not
// part of the result.
std::vector<area> stored_areas() {
    std::vector<area> out;
    for (u32 i = 0; i < stub::slot_area_count; ++i) out.push_back({stub::slot_areas[i].start, stub::slot_areas[i].count});
    return out;
}

// Copies the whole table, entries a test left unfilled included, so expected_slots has to treat
// empty ranges by the same rules as the carving does.
std::vector<mem_region> avoid_list() { return {std::begin(stub::avoid_table), std::end(stub::avoid_table)}; }

struct SlotAreas : KaslrTest {
    void SetUp() override {
        // The base SetUp runs first, so that nothing in it can overwrite the limit set here.
        KaslrTest::SetUp();
        stub::usable_memory_limit = 512 * MiB;
    }
    // Carves one region and checks the result against the independent
    // statement of the slots it offers.
    void carve(const mem_region& r, u32 minimum, u32 image_size, const std::vector<mem_region>& extra_avoid = {}) {
        stub::carve_region_slots(r, minimum, image_size);
        std::vector<mem_region> avoid = avoid_list();
        avoid.insert(avoid.end(), extra_avoid.begin(), extra_avoid.end());
        EXPECT_EQ(stored_slots(), expected_slots({r}, minimum, image_size, stub::usable_memory_limit, avoid));
        // total_slot_count is kept apart from the per-area counts, and the two must agree after
        // each carve.
        u32 total = 0;
        for (u32 i = 0; i < stub::slot_area_count; ++i) total += stub::slot_areas[i].count;
        EXPECT_EQ(stub::total_slot_count, total);
    }
};

// The first two areas show that a slot counts only when the image still fits behind it: one byte
// less than image + 2 MiB gives one slot, exactly that size gives two.
TEST_F(SlotAreas, StoreCountsWholeSlotsThatLeaveRoomForTheImage) {
    stub::store_slot_area({16 * MiB, image}, image);
    stub::store_slot_area({64 * MiB, image + 2 * MiB - 1}, image);
    stub::store_slot_area({128 * MiB, image + 2 * MiB}, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{16 * MiB, 1}, {64 * MiB, 1}, {128 * MiB, 2}}));
    EXPECT_EQ(stub::total_slot_count, 4u);

    // The count is forced to the maximum without filling the entries. A further area must then be
    // dropped whole: neither the area count nor the slot total may move, although 64 MiB would
    // offer 26 slots.
    stub::slot_area_count = stub::slot_areas_max;
    stub::store_slot_area({256 * MiB, 64 * MiB}, image);
    EXPECT_EQ(stub::slot_area_count, stub::slot_areas_max);
    EXPECT_EQ(stub::total_slot_count, 4u);
}

// One row of the carving table. areas is the exact outcome, in order of address, with the start of
// each area already rounded up to 2 MiB.
struct carve_case {
    const char* name;
    mem_region region;
    u32 minimum;
    u32 image_size;
    u64 limit;
    std::vector<std::pair<unsigned, mem_region>> avoid;  // avoid_table index, range
    std::vector<area> areas;
};

TEST_F(SlotAreas, CarvingTable) {
    // Worked example, the RAM disk at [32, 40) MiB inside [16, 64) MiB: the piece in front is 16
    // MiB and gives (16 - 13.34) / 2 + 1 = 2 slots, the piece behind is 24 MiB and gives 6. With
    // overlapping ranges, [40, 65) and [60, 70) act as one, so the next piece starts at 70 MiB and
    // has 58 MiB, or 23 slots. An empty range strictly inside still cuts: 6 + 6 slots in place of
    // 18.
    const std::vector<carve_case> cases = {
        {"free range, nothing to avoid", {16 * MiB, 48 * MiB}, 16 * MiB, image, 512 * MiB, {}, {{16 * MiB, 18}}},
        {"initial RAM disk inside",
         {16 * MiB, 48 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{1, {32 * MiB, 8 * MiB}}},
         {{16 * MiB, 2}, {40 * MiB, 6}}},
        {"piece between two ranges too short",
         {16 * MiB, 80 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{2, {16 * MiB, 2 * MiB}}, {5, {26 * MiB, 4 * MiB}}},
         {{30 * MiB, 27}}},
        {"range below the minimum is cut at it", {0, 64 * MiB}, 16 * MiB, image, 512 * MiB, {}, {{16 * MiB, 18}}},
        {"unaligned start rounds up", {17 * MiB, 47 * MiB}, 16 * MiB, image, 512 * MiB, {}, {{18 * MiB, 17}}},
        {"range right after the image's room",
         {16 * MiB, 48 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{1, {16 * MiB + image, MiB}}},
         {{16 * MiB, 1}, {32 * MiB, 10}}},
        {"range ending where the piece starts",
         {16 * MiB, 48 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{1, {8 * MiB, 8 * MiB}}},
         {{16 * MiB, 18}}},
        {"range beyond the limit", {600 * MiB, 100 * MiB}, 16 * MiB, image, 512 * MiB, {}, {}},
        {"range across the limit", {500 * MiB, 100 * MiB}, 16 * MiB, MiB, 512 * MiB, {}, {{500 * MiB, 6}}},
        {"limit lowered by mem=", {16 * MiB, 496 * MiB}, 16 * MiB, image, 64 * MiB, {}, {{16 * MiB, 18}}},
        {"empty range strictly inside splits",
         {16 * MiB, 48 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{4, {40 * MiB, 0}}},
         {{16 * MiB, 6}, {40 * MiB, 6}}},
        {"empty range at the start splits nothing",
         {16 * MiB, 48 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{4, {16 * MiB, 0}}},
         {{16 * MiB, 18}}},
        {"range covering the start",
         {16 * MiB, 48 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{0, {8 * MiB, 9 * MiB}}},
         {{18 * MiB, 17}}},
        {"overlapping ranges, out of order in the table",
         {16 * MiB, 112 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{0, {60 * MiB, 10 * MiB}}, {3, {40 * MiB, 25 * MiB}}, {6, {20 * MiB, 4 * MiB}}},
         {{24 * MiB, 2}, {70 * MiB, 23}}},
        {"range reaching past 2^64 covers the rest",
         {16 * MiB, 496 * MiB},
         16 * MiB,
         image,
         512 * MiB,
         {{7, {100 * MiB, ~u64{0}}}},
         {{16 * MiB, 36}}},
        {"region reaching past 2^64 gives nothing", {~u64{0} - 2 * MiB, 512 * MiB}, 16 * MiB, image, 512 * MiB, {}, {}},
    };
    for (const carve_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit and the avoid entries belong to the case and are written after the reset; the
        // other way round the reset could undo them.
        reset_kaslr_globals();
        stub::usable_memory_limit = c.limit;
        for (const auto& [index, r] : c.avoid) stub::avoid_table[index] = r;
        carve(c.region, c.minimum, c.image_size);
        EXPECT_EQ(stored_areas(), c.areas);
    }
}

// Calls carve_region_slots directly, because carve() would compare with the 18 slots this region
// offers when there is room for an area.
TEST_F(SlotAreas, NothingIsCarvedOnceTheAreasAreFull) {
    stub::slot_area_count = stub::slot_areas_max;
    stub::carve_region_slots({16 * MiB, 48 * MiB}, 16 * MiB, image);
    EXPECT_EQ(stub::total_slot_count, 0u);
}

// Puts setup_data nodes at real low addresses inside the region being carved, so that each node
// cuts a hole in it. Links are plain addresses, which is why the nodes need memory at a fixed
// place.
struct SetupChain : SlotAreas {
    low_arena arena;
    const mem_region region{240 * MiB, 80 * MiB};  // [240 MiB, 320 MiB), the arena inside
    void SetUp() override {
        SlotAreas::SetUp();
        // Without that memory the nodes can't be written at all, so the tests are skipped rather
        // than failed.
        if (!arena.ok()) GTEST_SKIP() << "no memory at the fixed low address";
    }
    static u32 node_at(u32 offset) { return low_arena::base + offset; }
};

// Covers the three sources of a hole: a plain node (16 bytes of header + 100 = 116), an indirect
// node (16 + 24), and the blob the indirect node describes. In the target the third field is the
// length and the fourth the address.
TEST_F(SetupChain, NodesAndIndirectBlobsAreAvoidedUpToALinkAbove4Gib) {
    auto* a = put_node(node_at(MiB), records::SETUP_PCI, 100);
    auto* b = put_node(node_at(6 * MiB), records::SETUP_INDIRECT, sizeof(records::indirect_target));
    *target_of(b) = {records::SETUP_E820_EXT, 0, 4 * MiB, 300 * MiB};
    page.hdr.setup_data = node_at(MiB);
    a->node_next = node_at(6 * MiB);

    carve(region, 16 * MiB, image,
          {{node_at(MiB), 116}, {node_at(6 * MiB), 16 + 24}, {300 * MiB, 4 * MiB}});
    // The 5 MiB between the two nodes are too short for the image and yield no area. The second
    // area starts at the first 2 MiB boundary behind the second node and ends at the blob: 36 MiB,
    // or 12 slots. The 16 MiB behind the blob give 2.
    EXPECT_EQ(stored_areas(), (std::vector<area>{{240 * MiB, 2}, {264 * MiB, 12}, {304 * MiB, 2}}));

    // A link above 4 GiB ends the chain at the node that holds it: the node
    // its low half names is not a node of the chain.
    reset_kaslr_globals();
    stub::usable_memory_limit = 512 * MiB;
    // The low half still names the second node, so code that dropped the high half would go on to
    // avoid that node and its blob, and the slots would differ. The head in page.hdr.setup_data is
    // not written again: it outlives the reset.
    a->node_next = node_at(6 * MiB) | u64{0xbeef} << 32;
    carve(region, 16 * MiB, image, {{node_at(MiB), 116}});

    // A head above 4 GiB: no chain at all.
    reset_kaslr_globals();
    stub::usable_memory_limit = 512 * MiB;
    a->node_next = node_at(6 * MiB);
    page.hdr.setup_data = node_at(MiB) | u64{0xdead} << 32;
    carve(region, 16 * MiB, image);
    // With nothing avoided the 80 MiB stay in one piece: (80 - 13.34) / 2 + 1 = 34 slots.
    EXPECT_EQ(stored_areas(), (std::vector<area>{{240 * MiB, 34}}));
}

// Following an indirect entry goes one level deep. A target that is itself of the indirect type is
// not taken as a blob, and a node whose length is under 24 bytes has no target to read, even
// though the bytes behind it look like one.
TEST_F(SetupChain, BlobOfAnIndirectTargetOrOfAShortNodeIsNotAvoided) {
    auto* a = put_node(node_at(MiB), records::SETUP_INDIRECT, sizeof(records::indirect_target));
    *target_of(a) = {records::SETUP_INDIRECT, 0, 4 * MiB, 300 * MiB};
    // Too short to hold a target description: only the node itself counts.
    auto* b = put_node(node_at(6 * MiB), records::SETUP_INDIRECT, 8);
    *target_of(b) = {records::SETUP_PCI, 0, 4 * MiB, 290 * MiB};
    a->node_next = node_at(6 * MiB);
    page.hdr.setup_data = node_at(MiB);

    carve(region, 16 * MiB, image, {{node_at(MiB), 40}, {node_at(6 * MiB), 24}});
    // The ranges at 290 MiB and 300 MiB would split the second area if they were avoided. It runs
    // unbroken from 264 to 320 MiB: 56 MiB, or 22 slots.
    EXPECT_EQ(stored_areas(), (std::vector<area>{{240 * MiB, 2}, {264 * MiB, 22}}));
}

// The node becomes an empty range, which is not the same as no range: it lies strictly inside the
// region and so still splits it at its start.
TEST_F(SetupChain, NodeLengthWrapsIn32Bits) {
    put_node(node_at(MiB), records::SETUP_PCI, 0xfffffff0u);  // 16 + len is 0 in 32 bits
    page.hdr.setup_data = node_at(MiB);
    carve(region, 16 * MiB, image, {{node_at(MiB), 0}});
}

// A walk that doesn't notice the loop would hang here instead of failing an expectation. The
// addresses are not ascending (the node at 3 MiB comes last), so a backward link alone can't be
// taken for the end.
TEST_F(SetupChain, ALoopingChainEndsAfterEveryNodeWasSeen) {
    const u32 offsets[] = {MiB, 6 * MiB, 10 * MiB, 3 * MiB};
    std::vector<mem_region> nodes;
    for (u32 i = 0; i < 4; ++i) {
        put_node(node_at(offsets[i]), records::SETUP_PCI, 0x1000, node_at(offsets[(i + 1) % 4]));
        // 0x1000 bytes of data plus the 16-byte header.
        nodes.push_back({node_at(offsets[i]), 0x1010});
    }
    // The last node links back to the second one: a loop behind a tail.
    reinterpret_cast<records::setup_data_node*>(node_at(offsets[3]))->node_next = node_at(offsets[1]);
    page.hdr.setup_data = node_at(offsets[0]);
    carve(region, 16 * MiB, image, nodes);

    reset_kaslr_globals();
    stub::usable_memory_limit = 512 * MiB;
    // Overwrites the first node of the chain above; the shortest possible loop must still have its
    // one node avoided.
    put_node(node_at(MiB), records::SETUP_PCI, 0x1000, node_at(MiB));  // a node linked to itself
    page.hdr.setup_data = node_at(MiB);
    carve(region, 16 * MiB, image, {{node_at(MiB), 0x1010}});
}

// Unlike the loop behind a tail, the repeated node here is the head itself: the modulo makes the
// third node link to offsets[0].
TEST_F(SetupChain, AThreeNodeCycleBackToTheHeadIsWalkedOnce) {
    const u32 offsets[] = {MiB, 6 * MiB, 10 * MiB};
    std::vector<mem_region> nodes;
    for (u32 i = 0; i < 3; ++i) {
        put_node(node_at(offsets[i]), records::SETUP_PCI, 0x1000, node_at(offsets[(i + 1) % 3]));
        nodes.push_back({node_at(offsets[i]), 0x1010});
    }
    page.hdr.setup_data = node_at(offsets[0]);
    carve(region, 16 * MiB, image, nodes);
}

// Builds an EFI memory map in host memory and names it in the parameter page. Tests first add
// descriptors and then publish: add() may move the vector's storage, and publish() records its
// address and size as they are at that moment.
struct EfiMap : SlotAreas {
    std::vector<u8> map;
    u32 stride = 48;
    // stride must be at least sizeof(d), otherwise the copy would run past the bytes just added.
    // Any bytes between the descriptor and the stride stay zero.
    void add(u32 type, u64 start, u64 bytes, u64 attribute = 0) {
        stub::efi_map_descriptor d{};
        d.type = type;
        d.physical_start = start;
        d.number_of_pages = bytes / 4096;
        d.attribute = attribute;
        const size_t at = map.size();
        map.resize(at + stride);
        std::memcpy(map.data() + at, &d, sizeof(d));
    }
    void publish(u32 signature = records::signature_el32) {
        page.efi_loader.loader_signature = signature;
        page.efi_loader.desc_size = stride;
        page.efi_loader.memmap_low = addr_of(map.data());
        page.efi_loader.memmap_size = static_cast<u32>(map.size());
    }
};

// Of the four descriptors only the two of conventional memory give areas. The e820 entry alone
// would offer 26 slots, so using it as well would show at 128 MiB.
TEST_F(EfiMap, OnlyConventionalMemoryIsUsedAndE820IsIgnored) {
    add(efi::loader_code, 8 * MiB, 8 * MiB);
    add(efi::conventional_memory, 16 * MiB, 48 * MiB);
    add(efi::boot_services_data, 64 * MiB, 64 * MiB);
    add(efi::conventional_memory, 200 * MiB, 16 * MiB);
    publish(records::signature_el64);
    add_e820(128 * MiB, 64 * MiB);
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{16 * MiB, 18}, {200 * MiB, 2}}));
    EXPECT_EQ(console(), "");
}

// The ordinary 48 MiB range has room for 18 slots and is dropped all the same once reliable memory
// is present. The last descriptor also carries memory_wb, so the attribute has to be tested as a
// bit and not compared as a whole.
TEST_F(EfiMap, AnyMoreReliableDescriptorRestrictsTheWalkToReliableMemory) {
    add(efi::conventional_memory, 16 * MiB, 48 * MiB);
    add(efi::runtime_services_data, 64 * MiB, MiB, efi::memory_more_reliable);
    add(efi::conventional_memory, 100 * MiB, 16 * MiB, efi::memory_more_reliable | efi::memory_wb);
    publish();
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{100 * MiB, 2}}));
}

// 4 MiB can't hold the image. An EFI map that was read but gave nothing still counts as the
// source, though the e820 entry has room for slots.
TEST_F(EfiMap, AMapWithoutSlotsDoesNotFallBackToE820) {
    add(efi::conventional_memory, 16 * MiB, 4 * MiB);
    publish();
    add_e820(16 * MiB, 64 * MiB);
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stub::slot_area_count, 0u);
}

// A nonzero high half of the map address is the case that does go on to e820: 64 MiB at 128 MiB,
// or 26 slots. The expected text pins the line breaks too.
TEST_F(EfiMap, MapAboveFourGibWarnsAndUsesE820) {
    add(efi::conventional_memory, 16 * MiB, 48 * MiB);
    publish();
    page.efi_loader.memmap_high = 1;
    add_e820(128 * MiB, 64 * MiB);
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{128 * MiB, 26}}));
    EXPECT_EQ(console(), "\n\nEFI memmap is above 4GB, can't be handled now on x86_32. EFI should be disabled.\n\n\n");
}

TEST_F(EfiMap, StrideDecidesTheCountAndAShortStrideReadsNothing) {
    stride = 56;
    add(efi::conventional_memory, 16 * MiB, 48 * MiB);
    add(efi::conventional_memory, 200 * MiB, 16 * MiB);
    publish();
    // 111 / 56 is 1, so the descriptor at 200 MiB is left out although its own fields lie within
    // the size.
    page.efi_loader.memmap_size = 2 * stride - 1;  // the second descriptor is not whole
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{16 * MiB, 18}}));

    // 39 is one byte less than a 40-byte descriptor. Zero is the case in which working out the
    // count would divide by zero unless the stride is checked first.
    for (u32 short_stride : {0u, 24u, 39u}) {
        reset_kaslr_globals();
        stub::usable_memory_limit = 512 * MiB;
        page.efi_loader.desc_size = short_stride;
        page.efi_loader.memmap_size = static_cast<u32>(map.size());
        stub::walk_memory_map(16 * MiB, image);
        EXPECT_EQ(stub::slot_area_count, 0u) << short_stride;
    }
}

TEST_F(EfiMap, DescriptorsThatWouldRunPast4GibAreNotRead) {
    // The loader's record names a map whose first descriptor would end past
    // 4 GiB: nothing of it is read (the host has nothing mapped there, so a
    // read would fault), and the e820 list is not used either.
    add_e820(128 * MiB, 64 * MiB);
    // 0xffffffe0 leaves 32 bytes below 4 GiB, less than a descriptor. 0xffffffd1 leaves 47: the 40
    // bytes of fields would fit, but the stride of 48 ends one byte past the limit, so the bound
    // is taken on the stride.
    for (u32 low : {0xffffffe0u, 0xffffffd1u}) {
        reset_kaslr_globals();
        stub::usable_memory_limit = 512 * MiB;
        page.efi_loader = {records::signature_el32, 0, stride, 1, low, 4 * stride, 0, 0};
        stub::walk_memory_map(16 * MiB, image);
        EXPECT_EQ(stub::slot_area_count, 0u) << std::hex << low;
    }
}

// With 41 bytes per entry the second descriptor starts at an odd offset, so the walk may neither
// round the stride nor rely on aligned entries.
TEST_F(EfiMap, UnalignedStride) {
    stride = 41;
    add(efi::conventional_memory, 16 * MiB, 48 * MiB);
    add(efi::conventional_memory, 200 * MiB, 16 * MiB);
    publish();
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{16 * MiB, 18}, {200 * MiB, 2}}));
}

// The first entry is RAM but ends below the 16 MiB minimum. The reserved and the persistent-memory
// entries are large enough for slots, so their types alone keep them out.
TEST_F(SlotAreas, E820WalkUsesRamEntriesUpToTheCount) {
    add_e820(0, 0x9fc00);
    add_e820(16 * MiB, 48 * MiB, records::E820_RESERVED);
    add_e820(64 * MiB, 16 * MiB, records::E820_PMEM);
    add_e820(100 * MiB, 16 * MiB);
    add_e820(200 * MiB, 16 * MiB);
    page.e820_count = 4;  // the last entry is not counted
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stored_areas(), (std::vector<area>{{100 * MiB, 2}}));
}

TEST_F(SlotAreas, E820CountAbove128ReadsOnlyThePageList) {
    // The 128 real entries are reserved and start at 4 GiB, so none can yield a slot. Any area
    // found must come from a read behind the list.
    for (u32 i = 0; i < records::e820_max_entries; ++i) add_e820(0x100000000ull + i * GiB, GiB, records::E820_RESERVED);
    // What an entry 128 would hold, were it read: the bytes after the list.
    const records::e820_entry beyond{16 * MiB, 48 * MiB, records::E820_RAM};
    // The list starts at offset 0x2d0 and has 20-byte entries, so entry 128 would start at 0xcd0,
    // still inside the page. It is written as RAM with room for 18 slots.
    std::memcpy(reinterpret_cast<u8*>(&page) + 0x2d0 + 128 * 20, &beyond, sizeof(beyond));
    page.e820_count = 200;
    stub::walk_memory_map(16 * MiB, image);
    EXPECT_EQ(stub::slot_area_count, 0u);
}

TEST_F(SlotAreas, WalkStopsWhenTheAreasAreFull) {
    // Each 2 MiB entry holds a 1 MiB image once, which gives one area with one slot. All 120
    // entries lie below the 512 MiB limit, so only the full table can stop the walk at 100.
    for (u32 i = 0; i < 120; ++i) add_e820(16 * MiB + u64{i} * 4 * MiB, 2 * MiB);
    stub::walk_memory_map(16 * MiB, MiB);
    EXPECT_EQ(stub::slot_area_count, 100u);
    EXPECT_EQ(stub::total_slot_count, 100u);
    // The areas kept are the first ones in list order: the last comes from entry 99, at 16 + 396 =
    // 412 MiB.
    EXPECT_EQ(stub::slot_areas[99].start, 16 * MiB + 99 * 4 * MiB);
    EXPECT_EQ(console(), "Aborted e820/efi memmap scan (slot_areas full)!\n");
}

}  // namespace
