// The setup_data chain of a boot-parameters page, walked by one rule
// wherever the stub follows it (the slot search of the decompressor road,
// the option-ROM and e820-extension appends of the UEFI roads): from the
// header field setup_data, through each node_next, until a link of 0, a
// link back to a node already walked, or a link whose high half is not 0.
// Nodes are reached through 32-bit addresses only, so a link above 4 GiB
// ends the chain there (the head too): no address is ever cut to its low
// half. A loader's chain may loop; a walk by this rule still ends, and sees
// every node of the chain once.
#pragma once

#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

struct setup_data_chain_end {
    u32 tail = 0;             // the chain's last node; 0 for an empty chain
    bool links_back = false;  // the tail's node_next names a node of the chain
    bool links_high = false;  // the tail's node_next (the head, for an empty
                              // chain) names an address above 4 GiB
};

// Finds the last node of the chain that starts at `head`. In a chain that
// links back, the last node is the one whose link leads to a node already
// on the chain: cutting that link (or linking a new node there) leaves the
// same nodes as one chain that ends. Time linear in the nodes, no memory.
setup_data_chain_end find_setup_data_end(u64 head);

// Calls visit(address, node) for each node of the chain, in chain order.
template <typename Visit>
void for_each_setup_data_node(u64 head, Visit visit) {
    const u32 tail = find_setup_data_end(head).tail;
    if (tail == 0) return;
    for (u32 at = static_cast<u32>(head);;) {
        const auto& node = *ptr_at<const records::setup_data_node>(at);
        visit(at, node);
        if (at == tail) break;
        at = static_cast<u32>(node.node_next);
    }
}

// Makes `node` the last node of the page's chain: linked from `tail` (the
// end find_setup_data_end gave; its link back or above 4 GiB, if any, is
// replaced), or the head when the chain is empty (a head above 4 GiB is
// replaced too). The link's high half is 0.
void link_setup_data_node(records::boot_param_page* page, u32 tail, records::setup_data_node* node);

}  // namespace stub
