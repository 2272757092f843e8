// Leaving boot services: the final map, the stale-key retry, the e820
// conversion with merging and the extension node.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/exit_boot.h"
#include "records/boot_params.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace records {

// For comparing and printing entries in expectations.
inline bool operator==(const e820_entry& a, const e820_entry& b) {
    // Defined in the namespace of e820_entry so that argument-dependent lookup finds it when gtest
    // compares whole vectors of entries; in the anonymous namespace below, the vector comparison
    // would not see it.
    return a.range_base == b.range_base && a.range_length == b.range_length && a.range_type == b.range_type;
}

// gtest finds this by the same lookup and prints readable fields instead of raw bytes when an
// expectation fails. The stream is put back to decimal before the type, because std::hex sticks.
inline void PrintTo(const e820_entry& e, std::ostream* os) {
    *os << "{0x" << std::hex << uint64_t(e.range_base) << ", 0x" << uint64_t(e.range_length) << ", "
        << std::dec << uint32_t(e.range_type) << "}";
}

}  // namespace records

namespace {

using records::e820_entry;
using records::setup_data_node;

constexpr uint64_t KiB = 0x400;
constexpr uint64_t MiB = 0x100000;

// n conventional one-page ranges with a page between each: none merge.
std::vector<efi::memory_descriptor> separate(unsigned n, uint64_t base = 16 * MiB) {
    // The step of 0x2000 is two pages and the length is one, so i = 2 gives 16 MiB + 0x4000 and
    // the page before it stays a hole.
    std::vector<efi::memory_descriptor> map;
    for (unsigned i = 0; i < n; ++i) map.push_back(fake::descriptor(efi::conventional_memory, base + i * 0x2000, 1));
    return map;
}

struct ExitBootTest : FirmwareTest {
    std::unique_ptr<records::boot_param_page> page;

    // Tests that loop over cases call this again by hand at the top of the loop, so that counts
    // and links left in the page by one case do not reach the next.
    void SetUp() override {
        FirmwareTest::SetUp();
        page = std::make_unique<records::boot_param_page>();
        std::memset(page.get(), 0, sizeof(*page));
    }

    efi::status run() { return stub::exit_boot(fw->image_handle(), page.get()); }

    // Runs `action` right before the nth call of `name`.
    void before(const std::string& name, unsigned nth, std::function<void()> action) {
        // Hooks stack: the earlier one is copied into the new lambda and runs first, so a test can
        // register actions for several calls. The lambda copies name, nth and action, but whatever
        // the action itself captured by reference must outlive run().
        auto previous = fw->before_call;
        fw->before_call = [=](const fake::firmware_call& c) {
            if (previous) previous(c);
            if (c.name == name && c.nth == nth) action();
        };
    }

    void add_to_map(const std::vector<efi::memory_descriptor>& more) {
        fw->memory_map.insert(fw->memory_map.end(), more.begin(), more.end());
    }

    std::vector<e820_entry> page_entries() const {
        return {page->e820_list, page->e820_list + page->e820_count};
    }

    // The last node of the setup_data chain (null when it is empty).
    setup_data_node* chain_tail() const {
        // The walk keeps just the low 32 bits of a link, so a link whose low half is zero ends the
        // chain whatever its high half holds. Nodes must therefore lie below 4 GiB, and the chain
        // must not loop.
        uint32_t at = uint32_t(page->hdr.setup_data);
        setup_data_node* node = nullptr;
        while (at) {
            node = stub::ptr_at<setup_data_node>(at);
            at = uint32_t(node->node_next);
        }
        return node;
    }

    // n one-page conventional descriptors 8 KiB apart, which the page's
    // loader record describes as the final map (for the conversion alone).
    std::vector<stub::map_descriptor> describe_final_map(unsigned n) {
        std::vector<stub::map_descriptor> map(n);
        for (unsigned i = 0; i < n; ++i) map[i] = {efi::conventional_memory, 0, 16 * MiB + i * 0x2000, 0, 1, 0};
        page->efi_loader.memmap_low = stub::addr_of(map.data());
        page->efi_loader.desc_size = sizeof(stub::map_descriptor);
        page->efi_loader.memmap_size = uint32_t(map.size() * sizeof(stub::map_descriptor));
        return map;
    }

    static const e820_entry* node_entries(const setup_data_node* node) {
        // The entries start 16 bytes into the node, right after its link, type and length fields.
        return reinterpret_cast<const e820_entry*>(reinterpret_cast<const uint8_t*>(node) + 16);
    }

    // Boot services were left and nothing called the firmware afterwards.
    void expect_clean_exit() const {
        EXPECT_TRUE(fw->boot_services_exited);
        EXPECT_TRUE(fw->calls_after_exit().empty());
        // The last recorded call must be the exit itself, so this also fails if run() came back
        // without reaching it.
        EXPECT_EQ(fw->calls.back().name, "ExitBootServices");
    }

    // The pool of the extension node, when one was made.
    const fake::pool_allocation* node_pool() const {
        // The pool type tells the two allocations apart: the node is loader_data, while the map
        // snapshot is acpi_reclaim_memory.
        for (const auto& [address, pool] : fw->outstanding_pools)
            if (pool.type == efi::loader_data) return &pool;
        return nullptr;
    }
};

TEST_F(ExitBootTest, SuccessFillsTheLoaderRecordAndPublishesTheFinalMap) {
    fw->memory_map = separate(3);
    fw->descriptor_version = 7;
    ASSERT_EQ(run(), efi::success);
    expect_clean_exit();

    // The PCI bus-master shutdown (built on) looks for PCI I/O handles first.
    EXPECT_EQ(fw->call_names(), (std::vector<std::string>{"LocateHandle", "GetMemoryMap", "GetMemoryMap",
                                                          "AllocatePool", "InstallConfigurationTable",
                                                          "GetMemoryMap", "ExitBootServices"}));
    const auto* record = static_cast<const stub::efi_map_record*>(fw->config_table(efi::boot_memmap_table_guid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(fw->outstanding_pools.at(stub::addr_of(record)).type, efi::acpi_reclaim_memory);
    EXPECT_EQ(fw->calls_named("ExitBootServices")[0].args[1], record->map_key);

    const records::efi_loader_record& l = page->efi_loader;
    EXPECT_EQ(l.loader_signature, records::signature_el32);
    EXPECT_EQ(l.systab_low, stub::addr_of(fw->system_table()));
    EXPECT_EQ(l.systab_high, 0u);
    EXPECT_EQ(l.desc_size, 48u);
    EXPECT_EQ(l.desc_version, 7u);
    EXPECT_EQ(l.memmap_low, stub::addr_of(record) + 20);
    EXPECT_EQ(l.memmap_high, 0u);
    EXPECT_EQ(l.memmap_size, 3u * 48);

    EXPECT_EQ(page->above_1m_kib, 0x8000u);
    EXPECT_EQ(page_entries(), (std::vector<e820_entry>{{16 * MiB, 4 * KiB, 1},
                                                       {16 * MiB + 8 * KiB, 4 * KiB, 1},
                                                       {16 * MiB + 16 * KiB, 4 * KiB, 1}}));
    EXPECT_EQ(page->hdr.setup_data, 0u);
}

TEST_F(ExitBootTest, NeighboursOfOneE820TypeMerge) {
    // Merging needs both the same e820 type and touching ranges; the UEFI types may differ.
    fw->memory_map = {
        fake::descriptor(efi::loader_data, 1 * MiB, 16),               // \ .
        fake::descriptor(efi::boot_services_code, 1 * MiB + 64 * KiB, 16),  //  > one RAM entry
        fake::descriptor(efi::conventional_memory, 1 * MiB + 128 * KiB, 32),  // /
        fake::descriptor(efi::conventional_memory, 2 * MiB, 16),       // after a gap: new entry
        fake::descriptor(15, 2 * MiB + 64 * KiB, 16),                   // no entry, and no break
        fake::descriptor(efi::conventional_memory, 2 * MiB + 64 * KiB, 16),  // merges across it
        fake::descriptor(efi::acpi_reclaim_memory, 2 * MiB + 128 * KiB, 1),  // adjacent, other type
        fake::descriptor(0x70000000, 3 * MiB - 4 * KiB, 1),             // OEM type: no entry
        fake::descriptor(efi::reserved_memory_type, 3 * MiB, 1),        // \ both reserved
        fake::descriptor(efi::memory_mapped_io, 3 * MiB + 4 * KiB, 1),  // /
    };
    ASSERT_EQ(run(), efi::success);
    // The first run is 16 + 16 + 32 pages = 64 pages, or 256 KiB. The second is 64 + 64 KiB,
    // joined although a type 15 descriptor stands between the two in the map. The two reserved
    // pages make the 8 KiB entry.
    EXPECT_EQ(page_entries(), (std::vector<e820_entry>{{1 * MiB, 256 * KiB, 1},
                                                       {2 * MiB, 128 * KiB, 1},
                                                       {2 * MiB + 128 * KiB, 4 * KiB, 3},
                                                       {3 * MiB, 8 * KiB, 2}}));
}

TEST_F(ExitBootTest, EveryUefiTypeMapsToItsE820Type) {
    // Indexed by UEFI memory type: for example conventional memory (7) becomes 1, and ACPI reclaim
    // memory (9) becomes 3.
    const uint32_t expected[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    // The hole after each page keeps neighbours of one e820 type from merging, so that entry t
    // still belongs to UEFI type t.
    for (uint32_t t = 0; t < 16; ++t) fw->memory_map.push_back(fake::descriptor(t, 16 * MiB + t * 0x2000, 1));
    ASSERT_EQ(run(), efi::success);
    const auto entries = page_entries();
    ASSERT_EQ(entries.size(), 15u);  // type 15 gives none
    for (uint32_t t = 0; t < 15; ++t) {
        EXPECT_EQ(entries[t].range_base, 16 * MiB + t * 0x2000) << t;
        EXPECT_EQ(entries[t].range_type, expected[t]) << t;
    }
}

// The node gets 16 bytes of header and 20 for each descriptor past 120, which leaves eight entries
// of slack below the page's 128: 121 gives 16 + 20 = 36, and 130 gives 16 + 10 * 20 = 216.
TEST_F(ExitBootTest, ExtensionNodeIsSizedByTheProbe) {
    struct Case {
        unsigned descriptors;
        uint32_t node_bytes;  // 0: no node
    } cases[] = {{120, 0}, {121, 36}, {130, 216}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptors);
        SetUp();
        fw->memory_map = separate(c.descriptors);
        ASSERT_EQ(run(), efi::success);
        const auto pools = fw->calls_named("AllocatePool");
        if (c.node_bytes) {
            // The node is allocated first and the snapshot second.
            ASSERT_EQ(pools.size(), 2u);
            EXPECT_EQ(pools[0].args, (std::vector<uint64_t>{efi::loader_data, c.node_bytes}));
        } else {
            EXPECT_EQ(pools.size(), 1u);  // the snapshot only
        }
        expect_clean_exit();
    }
}

TEST_F(ExitBootTest, ExactlyOneHundredTwentyEightEntriesLinkNoNode) {
    // 130 descriptors, two pairs of which merge.
    fw->memory_map = separate(126);
    // The 126 separate pages end below 17 MiB, so these two pairs touch nothing but each other:
    // 126 + 2 = 128 entries.
    add_to_map({fake::descriptor(efi::conventional_memory, 64 * MiB, 1),
                fake::descriptor(efi::conventional_memory, 64 * MiB + 4 * KiB, 1),
                fake::descriptor(efi::conventional_memory, 80 * MiB, 1),
                fake::descriptor(efi::conventional_memory, 80 * MiB + 4 * KiB, 1)});
    ASSERT_EQ(run(), efi::success);
    EXPECT_EQ(page->e820_count, 128);
    // The last slot of the page's list must still accept a merge: the 130th descriptor extends
    // entry 128 rather than needing room of its own.
    EXPECT_EQ(page->e820_list[127].range_base, 80 * MiB);
    EXPECT_EQ(page->e820_list[127].range_length, 8 * KiB);
    EXPECT_EQ(page->hdr.setup_data, 0u);
    // The node made by the sizing step stays allocated, unlinked.
    const fake::pool_allocation* node = node_pool();
    ASSERT_NE(node, nullptr);
    // Sizing counts descriptors before merging, so 130 of them ask for 16 + 10 * 20 bytes even
    // though no entry ends up in the node.
    EXPECT_EQ(node->size, 216u);
    expect_clean_exit();
}

TEST_F(ExitBootTest, EntriesPast128GoIntoANodeAfterTheExistingChain) {
    // Two loader nodes on the chain; the new node must follow the second.
    struct loader_node {
        setup_data_node head;
        uint8_t data[8];
    } __attribute__((packed));
    loader_node first{{0, 3, 8}, {1, 2, 3, 4, 5, 6, 7, 8}};
    loader_node second{{0, 3, 8}, {9, 9, 9, 9, 9, 9, 9, 9}};
    // Linked by hand, since the address of second is not known when first is initialised.
    first.head.node_next = stub::addr_of(&second);
    page->hdr.setup_data = stub::addr_of(&first);

    // 131 descriptors: entries 129 and 130 in the node, the last descriptor
    // merging into entry 130 across nothing but the node boundary.
    fw->memory_map = separate(130);
    // Separate page number 129 (from zero) ends at exactly this address, so the two join into one
    // range of 8 KiB.
    add_to_map({fake::descriptor(efi::conventional_memory, 16 * MiB + 129 * 0x2000 + 4 * KiB, 1)});
    ASSERT_EQ(run(), efi::success);
    expect_clean_exit();

    EXPECT_EQ(page->e820_count, 128);
    EXPECT_EQ(page->e820_list[127].range_base, 16 * MiB + 127 * 0x2000);
    EXPECT_EQ(first.head.node_next, stub::addr_of(&second));
    EXPECT_EQ(second.data[0], 9);
    const setup_data_node* node = chain_tail();
    ASSERT_NE(node, nullptr);
    ASSERT_NE(static_cast<const void*>(node), static_cast<const void*>(&second));
    EXPECT_EQ(second.head.node_next, stub::addr_of(node));  // high half 0
    EXPECT_EQ(node->node_type, records::SETUP_E820_EXT);
    // The length covers the two entries in use, 2 * 20, without the header and without the spare
    // room that sizing 131 descriptors left.
    EXPECT_EQ(node->node_len, 40u);
    EXPECT_EQ(node->node_next, 0u);
    EXPECT_EQ(node_entries(node)[0], (e820_entry{16 * MiB + 128 * 0x2000, 4 * KiB, 1}));
    EXPECT_EQ(node_entries(node)[1], (e820_entry{16 * MiB + 129 * 0x2000, 8 * KiB, 1}));
}

TEST_F(ExitBootTest, NodeBecomesTheHeadOfAnEmptyChain) {
    // Only the low half of setup_data counts: this chain is empty.
    page->hdr.setup_data = 0x500000000ull;
    fw->memory_map = separate(130);
    ASSERT_EQ(run(), efi::success);
    const setup_data_node* node = chain_tail();
    ASSERT_NE(node, nullptr);
    // Compares all 64 bits, so the stale high half must be gone as well; otherwise the link would
    // lead above 4 GiB.
    EXPECT_EQ(page->hdr.setup_data, stub::addr_of(node));
    EXPECT_EQ(node->node_len, 40u);
}

TEST_F(ExitBootTest, LinkWithZeroLowHalfEndsTheChain) {
    setup_data_node loader{0x700000000ull, 3, 0};  // low half 0: never followed to address 0
    page->hdr.setup_data = stub::addr_of(&loader);
    fw->memory_map = separate(129);
    ASSERT_EQ(run(), efi::success);
    const setup_data_node* node = chain_tail();
    // The page links to the loader's node, so the tail cannot be null here; finding a different
    // node proves that one was appended.
    ASSERT_NE(static_cast<const void*>(node), static_cast<const void*>(&loader));
    EXPECT_EQ(loader.node_next, stub::addr_of(node));
}

// A loader's chain of three nodes; links[i] names the node that node i
// links to, node 0 is the head.
struct looping_chain {
    setup_data_node nodes[3] = {};
    explicit looping_chain(const std::vector<int>& links) {
        for (size_t i = 0; i < links.size(); ++i) {
            nodes[i].node_type = 3;
            nodes[i].node_next = stub::addr_of(&nodes[links[i]]);
        }
    }
    // The nodes from `head` in chain order, at most 8: a chain that still
    // loops shows as 8.
    static std::vector<const setup_data_node*> walk(uint64_t head) {
        std::vector<const setup_data_node*> out;
        for (uint32_t at = uint32_t(head); at && out.size() < 8; at = uint32_t(out.back()->node_next))
            out.push_back(stub::ptr_at<const setup_data_node>(at));
        return out;
    }
};

const std::vector<std::pair<const char*, std::vector<int>>> looping_chains = {
    {"a node linked to itself", {0}},
    {"three nodes linking back to the head", {1, 2, 0}},
    {"a loop behind the head", {1, 2, 1}},
};

TEST_F(ExitBootTest, ChainThatLinksBackIsCutBeforeTheExitAndTheNodeFollowsIt) {
    for (const auto& [name, links] : looping_chains) {
        SCOPED_TRACE(name);
        SetUp();
        looping_chain loader(links);
        page->hdr.setup_data = stub::addr_of(&loader.nodes[0]);
        fw->memory_map = separate(130);
        ASSERT_EQ(run(), efi::success);
        expect_clean_exit();

        // The warning went out while the console could still be used.
        const setup_data_node& last = loader.nodes[links.size() - 1];
        char warning[160];
        std::snprintf(warning, sizeof(warning),
                      "EFI stub: WARNING: setup_data chain links back from node 0x%08x to node 0x%08x; cut there\n",
                      stub::addr_of(&last), stub::addr_of(&loader.nodes[links.back()]));
        EXPECT_EQ(without_cr(fw->console_ascii()), warning);
        const auto names = fw->call_names();
        EXPECT_LT(std::find(names.begin(), names.end(), "OutputString") - names.begin(),
                  std::find(names.begin(), names.end(), "ExitBootServices") - names.begin());

        const auto chain = looping_chain::walk(page->hdr.setup_data);
        ASSERT_EQ(chain.size(), links.size() + 1);
        for (size_t i = 0; i < links.size(); ++i) EXPECT_EQ(chain[i], &loader.nodes[i]);
        EXPECT_EQ(chain.back()->node_type, records::SETUP_E820_EXT);
        EXPECT_EQ(chain.back()->node_len, 40u);
        EXPECT_EQ(chain.back()->node_next, 0u);
    }
}

TEST_F(ExitBootTest, ChainThatLinksAbove4GibIsCutBeforeTheExitAndTheNodeFollowsIt) {
    // The link's low half names a bystander node: it is not walked, and the
    // extension node is linked from the loader's node, not from it.
    looping_chain loader({1, 2, 0});
    setup_data_node& bystander = loader.nodes[1];
    loader.nodes[0].node_next = stub::addr_of(&bystander) | uint64_t{1} << 32;
    const setup_data_node before = bystander;
    page->hdr.setup_data = stub::addr_of(&loader.nodes[0]);
    fw->memory_map = separate(130);
    ASSERT_EQ(run(), efi::success);
    expect_clean_exit();

    char warning[160];
    std::snprintf(warning, sizeof(warning),
                  "EFI stub: WARNING: setup_data chain links above 4GB from node 0x%08x to 0x1%08x; cut there\n",
                  stub::addr_of(&loader.nodes[0]), stub::addr_of(&bystander));
    EXPECT_EQ(without_cr(fw->console_ascii()), warning);
    EXPECT_EQ(std::memcmp(&bystander, &before, sizeof(before)), 0);
    const auto chain = looping_chain::walk(page->hdr.setup_data);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], &loader.nodes[0]);
    EXPECT_EQ(chain[1]->node_type, records::SETUP_E820_EXT);
    EXPECT_EQ(chain[1]->node_next, 0u);
}

TEST_F(ExitBootTest, ConversionAfterTheExitAppendsWhereAChainLinksBack) {
    // The conversion alone (no console, no firmware): a chain that still
    // links back gets the node where it does.
    const std::vector<stub::map_descriptor> map = describe_final_map(130);
    for (const auto& [name, links] : looping_chains) {
        SCOPED_TRACE(name);
        looping_chain loader(links);
        page->hdr.setup_data = stub::addr_of(&loader.nodes[0]);
        std::vector<uint8_t> node(16 + 20 * 2);
        auto* n = reinterpret_cast<setup_data_node*>(node.data());
        ASSERT_EQ(stub::convert_final_memmap(page.get(), n, uint32_t(node.size())), efi::success);
        const auto chain = looping_chain::walk(page->hdr.setup_data);
        ASSERT_EQ(chain.size(), links.size() + 1);
        EXPECT_EQ(chain.back(), n);
        EXPECT_EQ(n->node_next, 0u);
    }
    EXPECT_TRUE(fw->calls.empty());
}

TEST_F(ExitBootTest, MapThatOutgrowsThePageAndTheNodeFailsBeforeTheExit) {
    // The final snapshot has room for no more descriptors than the page and
    // the node hold: a map that grows past them after the sizing probe fails
    // the read while boot services still run (once the conversion after the
    // exit found it too long and halted), and the node goes back.
    // The room is counted in descriptors: a read that answers with a
    // smaller descriptor size than the probes fits more of them into the
    // same bytes, and is no more a map the page and the node can hold.
    struct Case {
        unsigned probed, final_count;
        uint32_t room;    // descriptors the snapshot has room for
        unsigned before;  // the GetMemoryMap before which the map changes
        uint32_t final_stride;
    } cases[] = {
        {120, 129, 128, 2, 48},  // no node was made
        {121, 131, 129, 2, 48},  // a node for one entry, three still to convert at entry 129
        {121, 154, 129, 3, 40},  // 154 descriptors of 40 bytes in the room of 129 of 48
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.final_count);
        SetUp();
        fw->memory_map = separate(c.probed);
        before("GetMemoryMap", c.before, [&] {
            fw->memory_map = separate(c.final_count);
            fw->descriptor_size = c.final_stride;
        });
        EXPECT_EQ(run(), efi::buffer_too_small);
        EXPECT_FALSE(fw->boot_services_exited);
        EXPECT_EQ(fw->count("ExitBootServices"), 0u);
        EXPECT_EQ(fw->calls_named("AllocatePool").back().args[1], 20 + c.room * 48);
        EXPECT_TRUE(fw->outstanding_pools.empty());
        EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), nullptr);
    }
}

TEST_F(ExitBootTest, ConversionReportsWhatDoesNotFit) {
    // The conversion alone, over a map the loader record describes.
    const std::vector<stub::map_descriptor> map = describe_final_map(131);

    std::vector<uint8_t> node(16 + 20 * 3);
    auto* n = reinterpret_cast<setup_data_node*>(node.data());
    EXPECT_EQ(stub::convert_final_memmap(page.get(), nullptr, 0), efi::buffer_too_small);
    EXPECT_EQ(stub::convert_final_memmap(page.get(), n, uint32_t(node.size() - 1)), efi::buffer_too_small);
    EXPECT_EQ(page->hdr.setup_data, 0u);
    ASSERT_EQ(stub::convert_final_memmap(page.get(), n, uint32_t(node.size())), efi::success);
    EXPECT_EQ(n->node_len, 60u);
    EXPECT_EQ(page->hdr.setup_data, stub::addr_of(n));

    // A stride shorter than a descriptor describes no descriptors at all.
    page->hdr.setup_data = 0;
    page->efi_loader.desc_size = 0;
    ASSERT_EQ(stub::convert_final_memmap(page.get(), nullptr, 0), efi::success);
    EXPECT_EQ(page->e820_count, 0);
}

TEST_F(ExitBootTest, StaleKeyRereadsIntoTheSameRecordAndRetriesOnce) {
    fw->memory_map = separate(4);
    // Changing the map just before the first exit attempt makes the key from the snapshot stale,
    // as a firmware event could.
    before("ExitBootServices", 1, [&] {
        add_to_map({fake::descriptor(efi::acpi_memory_nvs, 32 * MiB, 2)});
        fw->touch_map();
    });
    ASSERT_EQ(run(), efi::success);
    expect_clean_exit();

    const auto* record = static_cast<const stub::efi_map_record*>(fw->config_table(efi::boot_memmap_table_guid));
    const auto reads = fw->calls_named("GetMemoryMap");
    ASSERT_EQ(reads.size(), 4u);
    // The fourth read gets the same address and the full buffer size, not the size of the previous
    // map, so a map that grew from four to five descriptors still fits without a new allocation.
    EXPECT_EQ(reads[3].args, (std::vector<uint64_t>{record->buffer_size, stub::addr_of(record) + 20}));
    const auto exits = fw->calls_named("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_NE(exits[0].args[1], exits[1].args[1]);
    EXPECT_EQ(exits[1].args[1], fw->map_key);
    EXPECT_EQ(page->efi_loader.memmap_size, 5u * 48);
    EXPECT_EQ(page->e820_count, 5);
    // The fifth entry is the ACPI NVS range added by the hook, so the conversion used the second
    // read.
    EXPECT_EQ(page->e820_list[4].range_type, 4u);
}

TEST_F(ExitBootTest, ARereadThatClaimsMoreThanItsBufferIsAFailedRetry) {
    // After a stale key the map is read again into the same record; an
    // answer of success with a size beyond the record's room is no map to
    // convert: the retry fails, without a second ExitBootServices.
    fw->memory_map = separate(4);
    before("ExitBootServices", 1, [&] { fw->touch_map(); });
    before("GetMemoryMap", 4, [&] { fw->size_excess["GetMemoryMap"] = 9 * 48; });
    EXPECT_EQ(run(), efi::buffer_too_small);
    EXPECT_FALSE(fw->boot_services_exited);
    EXPECT_EQ(fw->count("ExitBootServices"), 1u);
    EXPECT_EQ(page->e820_count, 0);
    EXPECT_EQ(page->above_1m_kib, 0u);
}

TEST_F(ExitBootTest, ARereadAtASmallerStrideThatHoldsMoreThanTheRoomIsAFailedRetry) {
    // The stale key's re-read answers with 40-byte descriptors in the room
    // of 129 of 48 bytes: more than the page and the node hold, so the retry
    // fails instead of the conversion after the exit.
    fw->memory_map = separate(121);
    before("ExitBootServices", 1, [&] {
        fw->memory_map = separate(154);
        fw->descriptor_size = 40;
        fw->touch_map();
    });
    EXPECT_EQ(run(), efi::buffer_too_small);
    EXPECT_FALSE(fw->boot_services_exited);
    EXPECT_EQ(fw->count("ExitBootServices"), 1u);
    EXPECT_EQ(fw->count("GetMemoryMap"), 4u);
}

TEST_F(ExitBootTest, FailuresBeforeTheExitAreReturned) {
    struct Case {
        const char* what;
        unsigned descriptors;
        // Call name, which occurrence of it fails, and the status it then returns.
        std::vector<std::tuple<const char*, unsigned, efi::status>> failures;
        std::vector<std::pair<const char*, unsigned>> stale_before;  // ExitBootServices occurrences
        efi::status expect;
    };
    // Mostly in the order run() makes the calls. The occurrence numbers depend on the map size:
    // with 121 descriptors the first AllocatePool is the node, with 4 it is the snapshot. An error
    // from the snapshot probe comes back as load_error, while one from the read is passed on
    // unchanged.
    const std::vector<Case> cases = {
        {"empty map: the sizing probe succeeds", 0, {}, {}, efi::unsupported},
        {"sizing probe error", 4, {{"GetMemoryMap", 1, efi::device_error}}, {}, efi::device_error},
        {"extension node pool", 121, {{"AllocatePool", 1, efi::out_of_resources}}, {}, efi::out_of_resources},
        {"snapshot probe", 4, {{"GetMemoryMap", 2, efi::device_error}}, {}, efi::load_error},
        {"snapshot pool", 4, {{"AllocatePool", 1, efi::out_of_resources}}, {}, efi::out_of_resources},
        {"table install", 4, {{"InstallConfigurationTable", 1, efi::out_of_resources}}, {}, efi::out_of_resources},
        {"snapshot read", 4, {{"GetMemoryMap", 3, efi::device_error}}, {}, efi::device_error},
        {"ExitBootServices error is final at once", 4, {{"ExitBootServices", 1, efi::device_error}}, {},
         efi::device_error},
        {"re-read after a stale key", 4, {{"GetMemoryMap", 4, efi::device_error}}, {{"ExitBootServices", 1}},
         efi::device_error},
        {"stale key twice", 4, {}, {{"ExitBootServices", 1}, {"ExitBootServices", 2}}, efi::invalid_parameter},
        {"second ExitBootServices error", 4, {{"ExitBootServices", 2, efi::device_error}}, {{"ExitBootServices", 1}},
         efi::device_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fw->memory_map = separate(c.descriptors);
        for (const auto& [name, nth, status] : c.failures) fw->fail(name, nth, status);
        // Two entries for one case rely on before() keeping the earlier hook.
        for (const auto& [name, nth] : c.stale_before) before(name, nth, [&] { fw->touch_map(); });

        EXPECT_EQ(run(), c.expect);
        EXPECT_FALSE(fw->boot_services_exited);
        EXPECT_LE(fw->count("ExitBootServices"), 2u);
        // The page's memory fields are filled only after a successful exit, so a failed attempt
        // leaves them at zero.
        EXPECT_EQ(page->above_1m_kib, 0u);
        EXPECT_EQ(page->e820_count, 0);
    }
}

TEST_F(ExitBootTest, ErrorOtherThanStaleKeyIsNotRetried) {
    fw->memory_map = separate(4);
    fw->fail("ExitBootServices", 1, efi::device_error);
    EXPECT_EQ(run(), efi::device_error);
    EXPECT_EQ(fw->count("ExitBootServices"), 1u);
    // Node sizing, snapshot sizing and snapshot read; a fourth call would mean that the map was
    // read again for a retry.
    EXPECT_EQ(fw->count("GetMemoryMap"), 3u);
}

}  // namespace
