#include "runtime/setup_data_chain.h"

namespace stub {

namespace {

// A link above 4 GiB names no node that a 32-bit address reaches.
bool above_4gib(u64 link) { return link >> 32 != 0; }

u64 link_of(u32 node) { return ptr_at<const records::setup_data_node>(node)->node_next; }

// The node a link leads to; 0 (the end) for a link above 4 GiB.
u32 next_of(u32 node) {
    const u64 link = link_of(node);
    return above_4gib(link) ? 0 : static_cast<u32>(link);
}

}  // namespace

setup_data_chain_end find_setup_data_end(u64 head) {
    if (above_4gib(head)) return {0, false, true};
    const u32 first = static_cast<u32>(head);
    if (first == 0) return {};

    // Brent's cycle search: `probe` runs ahead, `mark` waits at the node
    // where the current power-of-two stretch began; `before` is the node
    // whose link led to `probe`. A chain that ends gives its last node.
    u32 mark = first;
    u32 before = first;
    u32 probe = next_of(first);
    u32 stretch = 1;  // nodes probed since `mark` was set
    u32 power = 1;
    while (probe != 0 && probe != mark) {
        if (stretch == power) {
            mark = probe;
            power <<= 1;
            stretch = 0;
        }
        before = probe;
        probe = next_of(probe);
        ++stretch;
    }
    if (probe == 0) return {before, false, above_4gib(link_of(before))};

    // The loop is `stretch` nodes long. A lead of that many nodes from the
    // head meets a trailing walk at the first node of the loop; the node the
    // lead came from there is the last node of the chain.
    u32 lead = first;
    before = 0;
    for (u32 i = 0; i < stretch; ++i) {
        before = lead;
        lead = next_of(lead);
    }
    for (u32 trail = first; trail != lead; trail = next_of(trail)) {
        before = lead;
        lead = next_of(lead);
    }
    return {before, true};
}

void link_setup_data_node(records::boot_param_page* page, u32 tail, records::setup_data_node* node) {
    if (tail)
        ptr_at<records::setup_data_node>(tail)->node_next = addr_of(node);
    else
        page->hdr.setup_data = addr_of(node);
}

}  // namespace stub
