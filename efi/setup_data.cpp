#include "efi/setup_data.h"

#include "efi/firmware_console.h"
#include "runtime/setup_data_chain.h"

namespace stub {

u32 setup_data_append_point(records::boot_param_page* page) {
    const setup_data_chain_end end = find_setup_data_end(page->hdr.setup_data);
    if (end.links_back) {
        records::setup_data_node* tail = ptr_at<records::setup_data_node>(end.tail);
        efi_log(EFI_LOG_WARNING "WARNING: setup_data chain links back from node 0x%08lx to node 0x%08lx; cut there\n",
                end.tail, u32(tail->node_next));
        tail->node_next = 0;
    }
    return end.tail;
}

}  // namespace stub
