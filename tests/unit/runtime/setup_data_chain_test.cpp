// The one walk of the setup_data chain: where a chain ends, also one that
// links back into itself or above 4 GiB, and linking a node at that end.
#include <gtest/gtest.h>

#include <vector>

#include "records/boot_params.h"
#include "runtime/setup_data_chain.h"

namespace {

using stub::addr_of;
using stub::u32;
using stub::u64;

constexpr int end_of_chain = -1;

// Nodes in host memory; links[i] is the index node i links to, or
// end_of_chain.
struct chain {
    std::vector<records::setup_data_node> nodes;
    explicit chain(const std::vector<int>& links) : nodes(links.size()) {
        for (size_t i = 0; i < links.size(); ++i) {
            nodes[i] = {};
            nodes[i].node_type = records::SETUP_PCI;
            nodes[i].node_next = links[i] == end_of_chain ? 0 : address(size_t(links[i]));
        }
    }
    u32 address(size_t i) const { return addr_of(&nodes[i]); }
    u64 head() const { return nodes.empty() ? 0 : address(0); }
    std::vector<u32> walked() const {
        std::vector<u32> out;
        stub::for_each_setup_data_node(head(), [&](u32 at, const records::setup_data_node& node) {
            EXPECT_EQ(&node, &nodes[(at - address(0)) / sizeof(node)]);
            out.push_back(at);
        });
        return out;
    }
};

std::vector<int> looping(int length, int back_to) {
    std::vector<int> links;
    for (int i = 0; i + 1 < length; ++i) links.push_back(i + 1);
    links.push_back(back_to);
    return links;
}

TEST(SetupDataChain, EndsAtLinkOfZeroOrAtTheLinkBack) {
    struct chain_case {
        const char* name;
        std::vector<int> links;  // node 0 is the head
        int tail;                // index of the last node, end_of_chain for none
        bool links_back;
    };
    const chain_case cases[] = {
        {"empty chain", {}, end_of_chain, false},
        {"one node", {end_of_chain}, 0, false},
        {"three nodes in address order", {1, 2, end_of_chain}, 2, false},
        {"three nodes out of order", {2, end_of_chain, 1}, 1, false},
        {"a node linked to itself", {0}, 0, true},
        {"three nodes linking back to the head", {1, 2, 0}, 2, true},
        {"a loop behind the head", {1, 2, 1}, 2, true},
        {"the last of three linked to itself", {1, 2, 2}, 2, true},
        {"a two-node loop", {1, 0}, 1, true},
        {"a long tail before a long loop", looping(1000, 377), 999, true},
        {"a long chain that ends", looping(1000, end_of_chain), 999, false},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        const chain ch(c.links);
        const stub::setup_data_chain_end end = stub::find_setup_data_end(ch.head());
        EXPECT_EQ(end.tail, c.tail == end_of_chain ? 0u : ch.address(size_t(c.tail)));
        EXPECT_EQ(end.links_back, c.links_back);
        // Every node once, in chain order, wherever the chain ends.
        std::vector<u32> order;
        for (size_t at = 0, n = 0; n < c.links.size() && !c.links.empty(); ++n) {
            order.push_back(ch.address(at));
            if (int(at) == c.tail) break;
            at = size_t(c.links[at]);
        }
        EXPECT_EQ(ch.walked(), order);
    }
}

TEST(SetupDataChain, ALinkAbove4GibEndsTheChain) {
    // Each link of a three-node chain in turn gets a high half, its low
    // half kept: the walk ends at the node that holds it, and no node behind
    // it (nor the node its low half names) is read.
    struct high_case {
        const char* name;
        std::vector<int> links;
        int high_at;  // the node whose link gets the high half; -1: the head
        int tail;
        std::vector<int> walked;
    };
    const high_case cases[] = {
        {"the head", {1, 2, end_of_chain}, -1, end_of_chain, {}},
        {"the first link", {1, 2, end_of_chain}, 0, 0, {0}},
        {"the second link", {1, 2, end_of_chain}, 1, 1, {0, 1}},
        {"the last link, low half 0", {1, 2, end_of_chain}, 2, 2, {0, 1, 2}},
        {"a link back to the head", {1, 2, 0}, 2, 2, {0, 1, 2}},
        {"a link to the node itself", {1, 1}, 1, 1, {0, 1}},
    };
    for (const high_case& c : cases) {
        SCOPED_TRACE(c.name);
        chain ch(c.links);
        u64 head = ch.head();
        if (c.high_at < 0)
            head |= u64{0xdead} << 32;
        else
            ch.nodes[size_t(c.high_at)].node_next |= u64{0xbeef} << 32;
        const stub::setup_data_chain_end end = stub::find_setup_data_end(head);
        EXPECT_EQ(end.tail, c.tail == end_of_chain ? 0u : ch.address(size_t(c.tail)));
        EXPECT_TRUE(end.links_high);
        EXPECT_FALSE(end.links_back);
        std::vector<u32> walked, want;
        stub::for_each_setup_data_node(head, [&](u32 at, const records::setup_data_node&) { walked.push_back(at); });
        for (int i : c.walked) want.push_back(ch.address(size_t(i)));
        EXPECT_EQ(walked, want);
    }
    // Low links only: no link above 4 GiB, whether the chain ends or loops.
    EXPECT_FALSE(stub::find_setup_data_end(chain({1, end_of_chain}).head()).links_high);
    EXPECT_FALSE(stub::find_setup_data_end(chain({1, 0}).head()).links_high);
    EXPECT_FALSE(stub::find_setup_data_end(0).links_high);
}

TEST(SetupDataChain, LinkingAtTheEndReplacesTheLinkBack) {
    records::boot_param_page page{};
    records::setup_data_node added{};
    stub::link_setup_data_node(&page, 0, &added);
    EXPECT_EQ(page.hdr.setup_data, addr_of(&added));

    chain ch({1, 2, 1});
    page.hdr.setup_data = ch.head();
    stub::link_setup_data_node(&page, stub::find_setup_data_end(page.hdr.setup_data).tail, &added);
    EXPECT_EQ(page.hdr.setup_data, ch.head());
    EXPECT_EQ(ch.nodes[2].node_next, addr_of(&added));
    const auto end = stub::find_setup_data_end(page.hdr.setup_data);
    EXPECT_EQ(end.tail, addr_of(&added));
    EXPECT_FALSE(end.links_back);

    // A link above 4 GiB is replaced the same way, and so is such a head.
    chain high({1, end_of_chain});
    high.nodes[1].node_next = u64{1} << 32;
    page.hdr.setup_data = high.head();
    stub::link_setup_data_node(&page, stub::find_setup_data_end(page.hdr.setup_data).tail, &added);
    EXPECT_EQ(high.nodes[1].node_next, addr_of(&added));
    page.hdr.setup_data = high.head() | u64{1} << 32;
    stub::link_setup_data_node(&page, stub::find_setup_data_end(page.hdr.setup_data).tail, &added);
    EXPECT_EQ(page.hdr.setup_data, addr_of(&added));
}

}  // namespace
