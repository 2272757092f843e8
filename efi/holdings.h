// What the EFI stub holds on the firmware's side and has not yet handed on to
// the kernel: memory it allocated, tables it installed, the link it changed
// in a loader's setup_data chain. The steps that take something record it
// here; exit_to_firmware gives it all back before Exit, so that a boot
// manager that tries its next entry finds its memory as it was. The record
// lives in stub_bss (zero at entry) and is never cleared on the way to the
// kernel: on that road it is simply not used again.
#pragma once

#include "runtime/types.h"

namespace stub {

struct stub_holdings {
    u32 param_page;           // the PE road's boot-parameters page (4096 bytes)
    void* cmdline;            // its command-line pool
    u32 kernel_region;        // the kernel's pages, kernel_region_size() bytes
    u32 initrd_base;          // the RAM disk's pages, initrd_bytes long
    u32 initrd_bytes;
    void* initrd_table;       // initrd_config_table, installed
    void* tpm_log;            // tpm_log_table, installed
    // Where the loader's setup_data chain ended when the stub first came to
    // append to it (the last node; 0: the page's header field, the chain
    // was empty) and the link the loader had left there.
    u8 chain_end_known;
    u32 chain_end;
    u64 chain_link_was;
};

extern stub_holdings holdings;

// Gives back everything recorded: the loader's chain link is restored and
// the stub's option-ROM nodes behind it freed, the TPM log and RAM-disk
// tables are removed and freed, the RAM disk's pages, the kernel's region
// (read-only protection taken away first; a region whose protection cannot
// be taken away is kept, since the firmware would hand it out as writable
// memory) and the PE road's command line and page are returned. The boot
// seed table stays installed: it carries the seed of the stage before, whose
// own table it replaced, to whatever the firmware starts next. Statuses are
// not looked at. Calls boot services, so it runs only while they exist.
void give_back_holdings();

}  // namespace stub
