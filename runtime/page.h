// The boot-parameters page in use, shared by every stage of the stub.
#pragma once

#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// Set first by extract_kernel or efi_stub_entry; the console, the
// command-line routines and the placement code reach the page only through it.
extern records::boot_param_page* active_param_page;

}  // namespace stub
