// PCI option ROMs as setup_data nodes and the bus-master shutdown before
// leaving boot services.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/exit_boot.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "efi/options.h"
#include "efi/pci.h"
#include "records/boot_params.h"
#include "runtime/page.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using records::setup_data_node;
using stub::u32;
using stub::u8;

// The base class sits in the high byte and the subclass in the low byte. 0x0300 and 0x0380
// therefore share base class 0x03 and differ in the subclass alone, so a check of the high byte
// could not tell a VGA controller from another display device.
constexpr uint16_t class_network = 0x0200;
constexpr uint16_t class_vga = 0x0300;
constexpr uint16_t class_other_display = 0x0380;
constexpr uint16_t class_bridge = 0x0604;

// Byte i is seed + 7 * i, cut to 8 bits: rom_bytes(3, 0x10) gives 0x10, 0x17, 0x1e. Neighbouring
// bytes differ, so a copy that is shifted by one or cut short does not compare equal to the
// original.
std::vector<u8> rom_bytes(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed + i * 7);
    return v;
}


// A loader's node on the chain before the stub runs.
struct loader_node {
    // The header has to come first, because the chain links hold the address of the header and its
    // contents are read from the bytes right behind it.
    setup_data_node header{};
    // Four recognisable bytes that a test can compare after the walk. They match the node_len of 4
    // that the tests put in the header.
    u8 data[4] = {1, 2, 3, 4};
};

// Tests that loop over cases call SetUp() again at the top of each round and then compare call
// counts and console text exactly, so they rely on the firmware, its log and the page all starting
// over there.
struct Pci : FirmwareTest {
    std::unique_ptr<records::boot_param_page> page;

    void SetUp() override {
        FirmwareTest::SetUp();
        // The level and the flag are globals of the stub, so they are set here for each round and
        // do not depend on what ran before.
        stub::efi_log_level = 7;
        stub::disable_early_pci_dma_flag = 1;
        // This frees the page of the previous round. A pointer into the old page must not be used
        // after SetUp().
        page = std::make_unique<records::boot_param_page>();
        // A zero setup_data is an empty chain, so a test that sets nothing begins without loader
        // nodes.
        std::memset(page.get(), 0, sizeof(*page));
    }
    void TearDown() override {
        // The globals outlive the fixture. The test of leaving boot services ends with the DMA
        // flag at 0, which later tests would otherwise inherit.
        stub::efi_log_level = 7;
        stub::disable_early_pci_dma_flag = 1;
    }

    void collect() { stub::collect_pci_option_roms(page.get()); }

    // The chain's nodes in order.
    std::vector<const setup_data_node*> chain() const {
        std::vector<const setup_data_node*> out;
        // Just the low 32 bits of a link are followed, so a link whose low half is 0 ends this
        // walk even when its high half is set. The tests therefore check the high halves
        // separately. The loop has no bound and must not be used on a chain that may run in a
        // circle.
        for (u32 at = u32(page->hdr.setup_data); at; at = u32(out.back()->node_next))
            out.push_back(stub::ptr_at<const setup_data_node>(at));
        return out;
    }

    // Carriage returns are taken out so that expected messages can be written with a plain
    // newline.
    std::string console() const { return without_cr(fw->console_ascii()); }

    // Only the option-ROM nodes may stay allocated.
    void expect_only_nodes_left(size_t nodes) const {
        // The buffer for the handle list is a pool as well, so forgetting to free it raises this
        // count by one. Loader nodes live in the test's own memory and are not counted.
        EXPECT_EQ(fw->outstanding_pools.size(), nodes);
        for (const auto& [address, pool] : fw->outstanding_pools) EXPECT_EQ(pool.type, efi::loader_data);
    }
};

// The setup_data header is at the start of a ROM node, so the address on the chain is also the
// address of the whole node.
const stub::pci_rom_node* as_rom(const setup_data_node* n) { return reinterpret_cast<const stub::pci_rom_node*>(n); }

// Reads the size by its fixed byte offset instead of through the struct, so a change in the
// struct's padding is noticed. Offset 20 is not a multiple of 8, and copying bytes makes no demand
// on alignment.
uint64_t rom_size_at_20(const setup_data_node* n) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const u8*>(n) + 20, 8);
    return v;
}

// Checks one node against its device, both by field and by byte offset. The image starts at byte
// 44, and node_len leaves out the 16-byte setup_data header: a ROM of 513 bytes gives node_len 541
// in a pool of 557 bytes.
void expect_rom_node(const setup_data_node* n, const fake::pci_device& d) {
    const auto* r = as_rom(n);
    EXPECT_EQ(n->node_type, records::SETUP_PCI);
    EXPECT_EQ(n->node_len, d.rom.size() + 28);
    EXPECT_EQ(rom_size_at_20(n), d.rom.size());
    // Configuration words 0 and 2 are the vendor and device IDs, so the node is compared with what
    // the device itself would answer.
    EXPECT_EQ(r->vendor, d.config_word(0));
    EXPECT_EQ(r->devid, d.config_word(2));
    EXPECT_EQ(r->pci_segment, d.segment);
    EXPECT_EQ(r->pci_bus, d.bus);
    EXPECT_EQ(r->pci_device, d.device);
    EXPECT_EQ(r->pci_function, d.function);
    const u8* image = reinterpret_cast<const u8*>(n) + 44;
    EXPECT_EQ(std::vector<u8>(image, image + d.rom.size()), d.rom);
    // The lookup by address succeeds just when the node starts its own pool. A node placed
    // somewhere inside a larger allocation would make at() throw and the test fail.
    const auto& pool = fake::firmware().outstanding_pools.at(stub::addr_of(n));
    EXPECT_EQ(pool.type, efi::loader_data);
    EXPECT_EQ(pool.size, d.rom.size() + 44);
}

// --- option ROMs -------------------------------------------------------------

TEST_F(Pci, RomNodesFollowTheLoaderNodesInHandleOrder) {
    // Both nodes are on the stack and the chain holds their addresses, so they have to live until
    // the last look at the chain.
    loader_node first, second;
    first.header.node_type = 0x10;
    first.header.node_len = 4;
    first.header.node_next = stub::addr_of(&second);
    second.header.node_type = 0x11;
    second.header.node_len = 4;
    page->hdr.setup_data = stub::addr_of(&first);

    // The reference is used again after more devices are added, so the fake must keep its devices
    // at fixed addresses.
    auto& a = fw->add_pci(1, 2, 3, 0x1234, 0x5678, class_network);
    // A segment other than 0 makes sure the field is really copied, since a forgotten one would
    // most likely read as 0.
    a.segment = 5;
    a.set_rom(rom_bytes(3, 0x10));
    fw->add_pci(0, 1, 0, 0x8086, 0x1237, class_bridge);  // no ROM
    auto& c = fw->add_pci(0, 2, 0, 0x1af4, 0x1050, class_vga);
    // Sizes 3 and 513 are not multiples of 4, so rounding the image length anywhere would show in
    // the node's length, its size field or its pool.
    c.set_rom(rom_bytes(513, 0x55));

    collect();
    const auto nodes = chain();
    // Two loader nodes and two ROM nodes: the bridge between the two ROM devices contributes
    // nothing and does not stop the walk.
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0], &first.header);
    EXPECT_EQ(nodes[1], &second.header);
    EXPECT_EQ(second.header.node_type, 0x11u);  // the loader's node keeps its contents
    EXPECT_EQ(second.header.node_len, 4u);
    EXPECT_EQ(std::vector<u8>(second.data, second.data + 4), (std::vector<u8>{1, 2, 3, 4}));
    expect_rom_node(nodes[2], a);
    expect_rom_node(nodes[3], c);
    // The last appended node has to end the chain itself, because whatever walks the chain later
    // stops at a zero link and nowhere else.
    EXPECT_EQ(nodes[3]->node_next, 0u);
    EXPECT_EQ(console(), "");
    expect_only_nodes_left(2);
}

TEST_F(Pci, FirstNodeHeadsAnEmptyChain) {
    page->hdr.setup_data = 0x500000000ull;  // a head above 4 GiB: cut, the chain is empty
    auto& a = fw->add_pci(0, 3, 0, 0x10de, 0x0001, class_vga);
    a.set_rom(rom_bytes(16, 1));
    auto& b = fw->add_pci(2, 0, 1, 0x10ec, 0x8168, class_network);
    b.set_rom(rom_bytes(8, 2));
    collect();
    const auto nodes = chain();
    ASSERT_EQ(nodes.size(), 2u);
    // chain() ignores the high half, so a leftover 5 up there would go unnoticed by the walk and
    // is checked on its own.
    EXPECT_EQ(page->hdr.setup_data >> 32, 0u);
    EXPECT_EQ(page->hdr.setup_data, stub::addr_of(nodes[0]));
    // The second ROM node hangs on the first one, not on the head, so the place to append moves
    // along with each node.
    EXPECT_EQ(nodes[0]->node_next, stub::addr_of(nodes[1]));
    expect_rom_node(nodes[0], a);
    expect_rom_node(nodes[1], b);
    EXPECT_EQ(console(), "EFI stub: WARNING: setup_data chain starts above 4GB at 0x500000000; cut there\n");
}

TEST_F(Pci, LinkWithZeroLowHalfEndsTheWalk) {
    loader_node only;
    only.header.node_type = 0x10;
    // Cut to 32 bits this link is 0, so the loader's node is the last one whichever way the walk
    // reads it. What matters is that the high half is noticed, reported and replaced.
    only.header.node_next = 0x700000000ull;
    page->hdr.setup_data = stub::addr_of(&only);
    auto& a = fw->add_pci(1, 0, 0, 0x1234, 0x1, class_network);
    a.set_rom(rom_bytes(4, 9));
    collect();
    const auto nodes = chain();
    ASSERT_EQ(nodes.size(), 2u);
    // All 64 bits are compared. Storing just the low half of the new address would leave 0x7 in
    // the upper half and a link that points above 4 GiB.
    EXPECT_EQ(only.header.node_next, stub::addr_of(nodes[1]));  // high half 0 now
    expect_rom_node(nodes[1], a);
    char warning[128];
    std::snprintf(warning, sizeof(warning),
                  "EFI stub: WARNING: setup_data chain links above 4GB from node 0x%08x to 0x700000000; cut there\n",
                  stub::addr_of(&only));
    EXPECT_EQ(console(), warning);
}

TEST_F(Pci, ChainIsCutAtALinkAbove4GibAndNothingIsWrittenThroughItsLowHalf) {
    // The low half of the link names a bystander that looks like the last
    // node of a chain: it is neither walked nor linked from.
    for (bool from_head : {true, false}) {
        SCOPED_TRACE(from_head ? "the head" : "the loader node's link");
        // The fixture already ran SetUp() once before the test body. Running it again gives the
        // second round a console and a pool list without traces of the first.
        SetUp();
        loader_node node, bystander;
        node.header.node_type = 0x10;
        bystander.header.node_type = 0x11;
        // The shift binds tighter than the OR, so the bystander's address stays in the low half:
        // an address of 0x08001000 becomes the link 0x208001000.
        const uint64_t high_link = stub::addr_of(&bystander) | uint64_t{0x2} << 32;
        if (from_head) {
            page->hdr.setup_data = high_link;
        } else {
            page->hdr.setup_data = stub::addr_of(&node);
            node.header.node_next = high_link;
        }
        // A full copy taken before the walk, so that a write to the bystander's header or data is
        // caught by the comparison afterwards.
        const loader_node before = bystander;
        auto& a = fw->add_pci(1, 0, 0, 0x1234, 0x1, class_network);
        a.set_rom(rom_bytes(4, 9));

        collect();
        EXPECT_EQ(std::memcmp(&bystander, &before, sizeof(bystander)), 0);
        const auto nodes = chain();
        // Cut at the head, the chain holds the ROM node alone. Cut at the loader node's link, that
        // node stays and the ROM node follows it.
        ASSERT_EQ(nodes.size(), from_head ? 1u : 2u);
        if (!from_head) {
            EXPECT_EQ(nodes[0], &node.header);
        }
        expect_rom_node(nodes.back(), a);
        EXPECT_EQ(nodes.back()->node_next, 0u);
        char warning[160];
        // The expected text has the high half 2 written into the format and prints the low half
        // with %08x, which matches the link built above.
        if (from_head)
            std::snprintf(warning, sizeof(warning),
                          "EFI stub: WARNING: setup_data chain starts above 4GB at 0x2%08x; cut there\n",
                          stub::addr_of(&bystander));
        else
            std::snprintf(warning, sizeof(warning),
                          "EFI stub: WARNING: setup_data chain links above 4GB from node 0x%08x to 0x2%08x; cut there\n",
                          stub::addr_of(&node), stub::addr_of(&bystander));
        EXPECT_EQ(console(), warning);

        // A failed boot gives the chain back as the loader left it: the
        // link above 4 GiB again, the ROM's node freed.
        stub::active_param_page = page.get();
        // Undoing the chain needs the page, which is why active_param_page is set just before this
        // call.
        stub::give_back_holdings();
        // The link must come back with its high half, in the head or in the loader's node,
        // depending on where this round had put it.
        EXPECT_EQ(from_head ? page->hdr.setup_data : node.header.node_next, high_link);
        EXPECT_TRUE(fw->outstanding_pools.empty());
        EXPECT_EQ(std::memcmp(&bystander, &before, sizeof(bystander)), 0);
        // The next SetUp() frees the page, so the global must not go on pointing at it.
        stub::active_param_page = nullptr;
    }
}

TEST_F(Pci, ChainThatLinksBackIsCutWhereItDoesWithAWarning) {
    struct chain_case {
        const char* name;
        std::vector<int> links;  // loader node i links to node links[i]; node 0 is the head
        bool with_rom;
    };
    // In each case the last node is the one that links back, and the message check builds on that.
    // With links {1, 2, 1} the walk goes 0, 1, 2 and is cut at node 2, whose link names node 1
    // again.
    const chain_case cases[] = {
        {"a node linked to itself", {0}, true},
        {"three nodes linking back to the head", {1, 2, 0}, true},
        {"a loop behind the head", {1, 2, 1}, true},
        {"three nodes linking back, no ROM to append", {1, 2, 0}, false},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The vector gets its full size at once. Growing it later would move the nodes and leave
        // their links pointing at freed memory.
        std::vector<loader_node> nodes(c.links.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].header.node_type = 0x10 + u32(i);
            nodes[i].header.node_len = 4;
            nodes[i].header.node_next = stub::addr_of(&nodes[size_t(c.links[i])]);
        }
        page->hdr.setup_data = stub::addr_of(&nodes[0]);
        fake::pci_device& device = fw->add_pci(1, 0, 0, 0x1234, 0x1, class_network);
        // Without a ROM nothing is appended, yet the loop still has to be cut and reported.
        if (c.with_rom) device.set_rom(rom_bytes(6, 3));

        collect();
        // The loader's nodes once each, in their order, then the ROM's node;
        // the walk here is bounded, so a chain that still loops fails.
        std::vector<const setup_data_node*> walked;
        // Sixteen is well above the longest expected chain of four nodes, so a chain that still
        // runs in a circle stops here and fails the size check below.
        for (u32 at = u32(page->hdr.setup_data); at && walked.size() < 16; at = u32(walked.back()->node_next))
            walked.push_back(stub::ptr_at<const setup_data_node>(at));
        // The bool counts as 0 or 1: three loader nodes with a ROM make four, without one they
        // stay three.
        ASSERT_EQ(walked.size(), nodes.size() + c.with_rom);
        for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(walked[i], &nodes[i].header);
        if (c.with_rom) expect_rom_node(walked.back(), device);
        EXPECT_EQ(walked.back()->node_next, 0u);
        char warning[160];
        std::snprintf(warning, sizeof(warning),
                      "EFI stub: WARNING: setup_data chain links back from node 0x%08x to node 0x%08x; cut there\n",
                      stub::addr_of(&nodes.back()), stub::addr_of(&nodes[size_t(c.links.back())]));
        EXPECT_EQ(console(), warning);
        expect_only_nodes_left(c.with_rom);
    }
}

TEST_F(Pci, RomSizeLimits) {
    // A real address for sizes that must be refused. It holds just 4 bytes, so copying any of the
    // claimed sizes from it would read past its end.
    static u8 small_image[4];
    // The limit of 16 MiB is itself allowed. The two largest sizes catch arithmetic that is too
    // narrow: 4 GiB + 1 cut to 32 bits would look like a one-byte ROM, and all ones plus the 44
    // bytes in front of the image wraps round to 43.
    const struct {
        const char* name;
        uint64_t size;  // RomSize reported; 0 bytes are read unless the node is made
        bool with_image;
        bool node;
    } cases[] = {
        {"size 0", 0, true, false},
        {"null image", 16, false, false},
        {"one byte", 1, true, true},
        {"16 MiB", 0x1000000, true, true},
        {"16 MiB + 1", 0x1000001, true, false},
        {"4 GiB + 1", 0x100000001ull, true, false},
        {"all ones", ~0ull, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto& d = fw->add_pci(1, 0, 0, 0x1234, 0x1, class_network);
        if (c.node) {
            d.set_rom(rom_bytes(size_t(c.size), 3));
        } else {
            // Size and image are set directly, since set_rom() would make them agree and these
            // cases need them not to.
            d.protocol.rom_size = c.size;
            d.protocol.rom_image = c.with_image ? small_image : nullptr;
        }
        collect();
        const auto nodes = chain();
        ASSERT_EQ(nodes.size(), c.node ? 1u : 0u);
        if (c.node) {
            expect_rom_node(nodes[0], d);
        }
        // A refused size has to be turned down before memory is asked for, so just the handle
        // buffer is counted.
        EXPECT_EQ(fw->count("AllocatePool"), c.node ? 2u : 1u);  // the handle buffer, then the node
        EXPECT_EQ(console(), "");
    }
}

// The faulty device comes first in the handle order. The good device's node can thus be there just
// when the walk went on after the fault.
TEST_F(Pci, DeviceFailuresDropOneNodeAndTheWalkGoesOn) {
    const struct {
        const char* name;
        std::function<void(fake::firmware_state&, fake::pci_device&)> fault;
        const char* message;
    } cases[] = {
        {"vendor read", [](auto&, fake::pci_device& d) { d.read_status[0x00] = efi::device_error; },
         "EFI stub: ERROR: Failed to read rom->vendor\n"},
        {"devid read", [](auto&, fake::pci_device& d) { d.read_status[0x02] = efi::device_error; },
         "EFI stub: ERROR: Failed to read rom->devid\n"},
        {"location", [](auto&, fake::pci_device& d) { d.location_status = efi::device_error; }, ""},
        {"node pool", [](fake::firmware_state& f, auto&) { f.fail("AllocatePool", 2, efi::out_of_resources); },
         "EFI stub: ERROR: Failed to allocate memory for 'rom'\n"},
        {"HandleProtocol", [](fake::firmware_state& f, auto&) { f.fail("HandleProtocol", 1, efi::unsupported); }, ""},
        {"null interface",
         [](fake::firmware_state& f, fake::pci_device& d) {
             // The handle stays in the list but has no interface behind it, so the walk must look
             // at the pointer before calling through it.
             f.install_protocol(d.handle, efi::pci_io_protocol_guid, nullptr);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto& bad = fw->add_pci(1, 0, 0, 0x1111, 0x2222, class_network);
        bad.set_rom(rom_bytes(32, 4));
        auto& good = fw->add_pci(1, 1, 0, 0x3333, 0x4444, class_network);
        good.set_rom(rom_bytes(16, 5));
        // The fault is set after both devices exist, because some faults change the device or its
        // handle. For the pool case the first AllocatePool is the handle buffer and the second is
        // the faulty device's node.
        c.fault(*fw, bad);
        collect();
        const auto nodes = chain();
        ASSERT_EQ(nodes.size(), 1u);
        expect_rom_node(nodes[0], good);
        // Failed ID reads and a failed node allocation print a line. A failed location, a failed
        // HandleProtocol and a null interface drop the device without a word.
        EXPECT_EQ(console(), c.message);
        expect_only_nodes_left(1);  // a dropped node and the handle buffer went back
    }
}

// Without a usable handle list there is nothing to walk, so the step ends with the page unchanged.
// The probe asks for the size with an empty buffer and goes on just when it is told the buffer is
// too small; success counts as an empty list.
TEST_F(Pci, HandleListFailuresEndTheStep) {
    const struct {
        const char* name;
        std::function<void(fake::firmware_state&)> fault;
        const char* message;
    } cases[] = {
        {"no handles", [](fake::firmware_state&) {}, ""},
        {"probe fails", [](fake::firmware_state& f) { f.fail("LocateHandle", 1, efi::device_error); }, ""},
        {"probe succeeds", [](fake::firmware_state& f) { f.fail("LocateHandle", 1, efi::success); }, ""},
        {"handle pool", [](fake::firmware_state& f) { f.fail("AllocatePool", 1, efi::out_of_resources); },
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
        {"second lookup", [](fake::firmware_state& f) { f.fail("LocateHandle", 2, efi::device_error); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The other cases have a device with a ROM, so an empty chain there is the result of the
        // fault and not of a machine without devices.
        if (std::string(c.name) != "no handles") fw->add_pci(1, 0, 0, 0x1, 0x2, class_network).set_rom({1, 2, 3});
        c.fault(*fw);
        collect();
        EXPECT_TRUE(chain().empty());
        EXPECT_EQ(page->hdr.setup_data, 0u);
        EXPECT_EQ(console(), c.message);
        // In the case of the second lookup the handle buffer is already allocated, so this also
        // covers freeing it on the way out.
        EXPECT_TRUE(fw->outstanding_pools.empty());
        EXPECT_EQ(fw->count("HandleProtocol"), 0u);
    }
}

TEST_F(Pci, HandleListIsReadInTwoCalls) {
    fw->add_pci(1, 0, 0, 0x1, 0x2, class_network).set_rom({1});
    fw->add_pci(1, 1, 0, 0x1, 0x3, class_network).set_rom({2});
    fw->add_pci(1, 2, 0, 0x1, 0x4, class_network).set_rom({3});
    collect();
    const auto locates = fw->calls_named("LocateHandle");
    ASSERT_EQ(locates.size(), 2u);
    // The first call passes size 0 and so learns how many bytes the list needs.
    EXPECT_EQ(locates[0].args, (std::vector<uint64_t>{efi::by_protocol, 0}));
    EXPECT_TRUE(fake::same_guid(locates[0].guid, efi::pci_io_protocol_guid));
    const auto pools = fw->calls_named("AllocatePool");
    // Three handles of 4 bytes each make 12. The second lookup then passes this same size along
    // with the buffer.
    EXPECT_EQ(pools[0].args, (std::vector<uint64_t>{efi::loader_data, 12}));
    EXPECT_EQ(locates[1].args, (std::vector<uint64_t>{efi::by_protocol, 12}));
    // The first pool given back is the handle buffer, recognised by the address that the first
    // allocation returned.
    EXPECT_EQ(fw->calls_named("FreePool").at(0).args[0], pools[0].out);
    EXPECT_EQ(chain().size(), 3u);
    // Every configuration access is one 16-bit word.
    for (const auto& r : fw->calls_named("Pci.Read"))
        EXPECT_EQ(r.args, (std::vector<uint64_t>{efi::pci_io_width_uint16, r.args[1], 1}));
}

// --- bus-master shutdown -------------------------------------------------------

std::vector<uint64_t> disconnected(const fake::firmware_state& fw) {
    // Handles in the order of the calls. A call that returned an error is listed too, since the
    // log records the attempt.
    std::vector<uint64_t> out;
    for (const auto& c : fw.calls_named("DisconnectController")) {
        EXPECT_EQ(c.args[1], 0u);  // no driver image: every driver
        out.push_back(c.args[0]);
    }
    return out;
}

// The call log keeps arguments as 64-bit numbers, so the handle pointer is turned into one for
// comparing.
uint64_t handle_of(const fake::pci_device& d) { return stub::addr_of(d.handle); }

TEST_F(Pci, DriversOffBusZeroAreDisconnectedExceptVgaControllers) {
    auto& on_bus0 = fw->add_pci(0, 1, 0, 0x1, 0x1, class_network);
    auto& vga = fw->add_pci(1, 0, 0, 0x1, 0x2, class_vga);
    auto& other_display = fw->add_pci(1, 0, 1, 0x1, 0x3, class_other_display);
    auto& nic = fw->add_pci(2, 0, 0, 0x1, 0x4, class_network);
    // A device whose location or class cannot be read keeps its driver: the step disconnects when
    // it knows the device is off bus 0 and not a VGA controller, and not on a guess.
    auto& no_location = fw->add_pci(3, 0, 0, 0x1, 0x5, class_network);
    no_location.location_status = efi::device_error;
    auto& no_class = fw->add_pci(3, 1, 0, 0x1, 0x6, class_network);
    no_class.read_status[0x0a] = efi::device_error;
    auto& vga_on_bus0 = fw->add_pci(0, 2, 0, 0x1, 0x7, class_vga);
    fw->fail("DisconnectController", 1, efi::device_error);  // its status does not matter

    stub::stop_pci_bus_masters();
    // The first of these two disconnects fails, and the second is made all the same. 0x0380 is
    // disconnected although it shares the base class with VGA.
    EXPECT_EQ(disconnected(*fw), (std::vector<uint64_t>{handle_of(other_display), handle_of(nic)}));
    (void)on_bus0;
    (void)vga;
    (void)vga_on_bus0;
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(fw->outstanding_pools.empty());
    // There is no bridge among the devices, so the second pass has no command register to change,
    // even though network devices can be bus masters too.
    EXPECT_EQ(fw->count("Pci.Write"), 0u);
}

// Leaves a page of the stack below the caller all ones, so that a local of
// a routine called next that no one writes reads as all ones, not as 0.
[[gnu::noinline]] void fill_stack_below() {
    // The array is volatile because the stores have no other effect and could be dropped. It lies
    // in this function's own frame, which the next call from the same caller reuses.
    volatile u8 junk[4096];
    for (volatile u8& b : junk) b = 0xff;
}

// Success without the answer written: a location nobody wrote is bus 0 (the
// drivers stay), a command register nobody wrote has no bus-master bit.
TEST_F(Pci, ShutdownAnswersThatWriteNothingChangeNothing) {
    auto& nic = fw->add_pci(2, 0, 0, 0x1, 0x4, class_network);
    auto& bridge = fw->add_pci(1, 0, 0, 0x8086, 0x5, class_bridge);
    // Bit 0x4, the bus-master bit, is set, so a wrong step in the second pass would have something
    // to clear.
    bridge.set_config_word(0x04, 0x0007);
    // Both devices are off bus 0 in truth. If the walk trusted leftover ones in its variables, it
    // would see a high bus number and disconnect both drivers.
    fw->fail("GetLocation", 0, efi::success);
    // Pass 2's reads of the bridge: its class (answered), then its command
    // register (success, nothing written).
    fw->before_call = [this, reads = 0](const fake::firmware_call& c) mutable {
        // The counter moves just for reads of offset 0x04. At the first of them the hook arms a
        // result for that very call, using its running number, which works because the hook runs
        // before the call is answered.
        if (c.name == "Pci.Read" && c.args[1] == 0x04 && ++reads == 1) fw->fail("Pci.Read", c.nth, efi::success);
    };

    // This has to come directly before the call under test, since another call in between could
    // overwrite the filled stack.
    fill_stack_below();
    stub::stop_pci_bus_masters();
    EXPECT_TRUE(disconnected(*fw).empty());
    // Leftover ones taken as the register's value would have the bus-master bit set and lead to a
    // write.
    EXPECT_EQ(fw->count("Pci.Write"), 0u);
    EXPECT_EQ(bridge.config_word(0x04), 0x0007);
    (void)nic;
}

TEST_F(Pci, BridgesLoseTheirBusMasterBit) {
    auto& bridge0 = fw->add_pci(0, 1, 0, 0x8086, 0x1, class_bridge);  // on bus 0, still cleared
    // The bus-master bit is 0x4, so 0x0107 must become 0x0103 with the other bits kept.
    bridge0.set_config_word(0x04, 0x0107);
    auto& clear_already = fw->add_pci(1, 0, 0, 0x8086, 0x2, class_bridge);
    // The bit is already 0 here, so the register must be read but not written.
    clear_already.set_config_word(0x04, 0x0003);
    auto& unreadable = fw->add_pci(1, 1, 0, 0x8086, 0x3, class_bridge);
    unreadable.set_config_word(0x04, 0x0007);
    // With an unreadable register there is no value to write back, and writing a made-up one would
    // disturb the other bits.
    unreadable.read_status[0x04] = efi::device_error;
    auto& write_fails = fw->add_pci(1, 2, 0, 0x8086, 0x4, class_bridge);
    write_fails.set_config_word(0x04, 0x0006);
    // The failed write is reported and leaves the register as it was. It must not keep the next
    // bridge from being handled.
    write_fails.write_status[0x04] = efi::device_error;
    auto& bridge2 = fw->add_pci(2, 0, 0, 0x8086, 0x5, class_bridge);
    // Nearly all bits set, to show that a single one goes: 0xfffe without 0x4 is 0xfffa.
    bridge2.set_config_word(0x04, 0xfffe);
    auto& nic = fw->add_pci(0, 3, 0, 0x8086, 0x6, class_network);  // a bus master, but no bridge
    nic.set_config_word(0x04, 0x0006);

    stub::stop_pci_bus_masters();
    EXPECT_EQ(bridge0.config_word(0x04), 0x0103);
    EXPECT_EQ(clear_already.config_word(0x04), 0x0003);
    EXPECT_EQ(unreadable.config_word(0x04), 0x0007);
    EXPECT_EQ(write_fails.config_word(0x04), 0x0006);
    EXPECT_EQ(bridge2.config_word(0x04), 0xfffa);
    EXPECT_EQ(nic.config_word(0x04), 0x0006);
    // One line, for the failed write. The bridge that could not be read is passed over silently.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");

    const auto writes = fw->calls_named("Pci.Write");
    ASSERT_EQ(writes.size(), 3u);  // bridge0, write_fails, bridge2
    for (const auto& w : writes) {
        EXPECT_EQ(w.args[0], efi::pci_io_width_uint16);
        EXPECT_EQ(w.args[1], 0x04u);
        EXPECT_EQ(w.args[2], 1u);
    }
    // The whole 16-bit word is written back, not the changed bit alone. writes[1] is the attempt
    // that failed.
    EXPECT_EQ(writes[0].args[3], 0x0103u);
    EXPECT_EQ(writes[2].args[3], 0xfffau);
    for (const auto& r : fw->calls_named("Pci.Read")) {
        EXPECT_EQ(r.args[0], efi::pci_io_width_uint16);
        EXPECT_EQ(r.args[2], 1u);
    }

    // Pass 2 starts after pass 1 has finished: no driver is disconnected
    // once the first command register is written.
    const auto names = fw->call_names();
    const auto first_write = std::find(names.begin(), names.end(), "Pci.Write");
    // The search begins at the first write, so a disconnect found there would mean that the two
    // passes are mixed.
    EXPECT_EQ(std::find(first_write, names.end(), "DisconnectController"), names.end());
    EXPECT_EQ(disconnected(*fw).size(), 4u);  // the bridges off bus 0
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

// Like the handle list of the ROM step, but here a failing lookup prints an error. Finding no
// handles, whether by success or by not_found, is normal and stays silent.
TEST_F(Pci, ShutdownHandleListFailures) {
    const char* locate = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";
    const struct {
        const char* name;
        std::function<void(fake::firmware_state&)> fault;
        std::string message;
        std::vector<std::string> calls;
    } cases[] = {
        {"no handles", [](fake::firmware_state&) {}, "", {"LocateHandle"}},
        {"probe succeeds", [](fake::firmware_state& f) { f.fail("LocateHandle", 1, efi::success); }, "",
         {"LocateHandle"}},
        {"probe not found", [](fake::firmware_state& f) { f.fail("LocateHandle", 1, efi::not_found); }, "",
         {"LocateHandle"}},
        {"probe fails", [](fake::firmware_state& f) { f.fail("LocateHandle", 1, efi::device_error); }, locate,
         {"LocateHandle", "OutputString"}},
        {"handle pool", [](fake::firmware_state& f) { f.fail("AllocatePool", 1, efi::out_of_resources); },
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n",
         {"LocateHandle", "AllocatePool", "OutputString"}},
        {"second lookup", [](fake::firmware_state& f) { f.fail("LocateHandle", 2, efi::device_error); }, locate,
         {"LocateHandle", "AllocatePool", "LocateHandle", "OutputString", "FreePool"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The bridge has its bus-master bit set, so there would be work to do if the handle list
        // could be read.
        if (std::string(c.name) != "no handles") fw->add_pci(1, 0, 0, 0x1, 0x2, class_bridge).set_config_word(4, 4);
        c.fault(*fw);
        stub::stop_pci_bus_masters();
        EXPECT_EQ(console(), c.message);
        auto names = fw->call_names();
        // Printing may take any number of OutputString calls, so these are dropped from both lists
        // and the order of the other calls is compared.
        names.erase(std::remove(names.begin(), names.end(), "OutputString"), names.end());
        auto expected = c.calls;
        expected.erase(std::remove(expected.begin(), expected.end(), "OutputString"), expected.end());
        // No case has a Pci.Read or a DisconnectController in its list, so no device is touched
        // when the handles are not known.
        EXPECT_EQ(names, expected);
        EXPECT_TRUE(fw->outstanding_pools.empty());
    }
}

// --- the shutdown as the first act of leaving boot services ----------------------

TEST_F(Pci, LeavingBootServicesStopsBusMastersFirstUnlessTurnedOff) {
    for (u8 flag : {1, 0}) {
        SCOPED_TRACE(int(flag));
        SetUp();
        // Set after SetUp(), which puts the flag back to 1.
        stub::disable_early_pci_dma_flag = flag;
        // A single free range of 16 pages at 1 MiB is enough of a memory map for exit_boot to
        // succeed.
        fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 16)};
        auto& bridge = fw->add_pci(1, 0, 0, 0x8086, 0x1, class_bridge);
        bridge.set_config_word(0x04, 0x0006);
        ASSERT_EQ(stub::exit_boot(fw->image_handle(), page.get()), efi::success);
        // 0x0006 without the bus-master bit 0x4 is 0x0002. With the flag at 0 the register is not
        // changed.
        EXPECT_EQ(bridge.config_word(0x04), flag ? 0x0002 : 0x0006);
        EXPECT_EQ(fw->count("DisconnectController"), flag ? 1u : 0u);

        // First of all, before the sizing probe, so that the probe counts
        // what the disconnects change in the map.
        const auto names = fw->call_names();
        // Ends the test before the list is indexed in case there are too few calls.
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[0], flag ? "LocateHandle" : "GetMemoryMap");
        EXPECT_TRUE(fw->calls_after_exit().empty());
    }
}

}  // namespace
