#include "efi/setup_data.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "runtime/setup_data_chain.h"

namespace stub {

namespace {

// The link that leaves a chain's last node `tail`, or the page's head field
// when the chain is empty (tail 0).
u64 link_at(const records::boot_param_page* page, u32 tail) {
    return tail ? ptr_at<const records::setup_data_node>(tail)->node_next : page->hdr.setup_data;
}

}  // namespace

u32 setup_data_append_point(records::boot_param_page* page) {
    const setup_data_chain_end end = find_setup_data_end(page->hdr.setup_data);
    // The first time, the chain ends in the loader's link: remembered as the
    // loader left it, so that a failed boot can give the chain back so.
    if (!holdings.chain_end_known) {
        holdings.chain_end_known = 1;
        holdings.chain_end = end.tail;
        holdings.chain_link_was = link_at(page, end.tail);
    }
    if (end.links_high && end.tail == 0) {
        efi_log(EFI_LOG_WARNING "WARNING: setup_data chain starts above 4GB at 0x%llx; cut there\n",
                page->hdr.setup_data);
        page->hdr.setup_data = 0;
    } else if (end.links_back || end.links_high) {
        records::setup_data_node* tail = ptr_at<records::setup_data_node>(end.tail);
        if (end.links_back)
            efi_log(EFI_LOG_WARNING "WARNING: setup_data chain links back from node 0x%08lx to node 0x%08lx; cut there\n",
                    end.tail, u32(tail->node_next));
        else
            efi_log(EFI_LOG_WARNING "WARNING: setup_data chain links above 4GB from node 0x%08lx to 0x%llx; cut there\n",
                    end.tail, tail->node_next);
        tail->node_next = 0;
    }
    return end.tail;
}

void give_back_setup_data_nodes(records::boot_param_page* page, u32 tail, u64 link_was) {
    // Before the exit the stub's only nodes are the option ROMs', linked one
    // after another behind the loader's last link; an unchanged link (or one
    // that was only cut) leads to none of them.
    const u64 link = link_at(page, tail);
    if (link != link_was) {
        for (u32 at = u32(link); at;) {
            records::setup_data_node* node = ptr_at<records::setup_data_node>(at);
            at = u32(node->node_next);
            firmware_systab->boot->free_pool(node);
        }
    }
    if (tail)
        ptr_at<records::setup_data_node>(tail)->node_next = link_was;
    else
        page->hdr.setup_data = link_was;
}

}  // namespace stub
