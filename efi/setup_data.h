// The EFI stub's side of the page's setup_data chain: where its own nodes
// (option ROMs, the e820 extension) are appended.
#pragma once

#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// The last node of the page's chain, after which the stub appends its own
// nodes (0: the chain is empty). A loader's chain that links back into
// itself is cut where it first does so, with a level-4 warning: the nodes
// appended after it are then reached, and the kernel gets the loader's nodes
// as a chain that ends. A chain that links above 4 GiB (or starts there) is
// cut at that link in the same way: the stub reaches nodes through 32-bit
// addresses only, so what lies beyond is neither followed nor written, and
// the kernel, entered with paging off, could not reach it either. The first
// call remembers the loader's last link as the loader left it (holdings.h),
// so that a failed boot can unlink the stub's nodes and undo the cut.
// Prints, so it runs only while boot services do.
u32 setup_data_append_point(records::boot_param_page* page);

// Gives the page's chain back as the loader left it: the link that leaves
// `tail` (the page's head field for 0), which held `link_was`, gets that
// value again, and the stub's nodes that had been linked there are freed.
void give_back_setup_data_nodes(records::boot_param_page* page, u32 tail, u64 link_was);

}  // namespace stub
