#include "efi/holdings.h"

#include "decompressor/image_layout.h"
#include "efi/efi_globals.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/placement.h"
#include "efi/setup_data.h"
#include "efi/tpm.h"
#include "records/boot_params.h"
#include "runtime/page.h"
#include "runtime/string_routines.h"

namespace stub {

constinit stub_holdings holdings = {};

namespace {

constexpr u32 param_page_size = sizeof(records::boot_param_page);

// Removes a table the stub installed and frees its pool. The entry goes
// first: the list must never name freed memory.
void uninstall(const efi::guid& g, void* table) {
    firmware_systab->boot->install_configuration_table(&g, nullptr);
    firmware_systab->boot->free_pool(table);
}

}  // namespace

void give_back_holdings() {
    efi::boot_services* const bs = firmware_systab->boot;
    stub_holdings& h = holdings;

    if (h.chain_end_known) give_back_setup_data_nodes(active_param_page, h.chain_end, h.chain_link_was);
    if (h.tpm_log) uninstall(tpm_log_table_guid, h.tpm_log);
    if (h.initrd_table) uninstall(ORVEX_EFI_INITRD_MEDIA_GUID, h.initrd_table);
    if (h.initrd_bytes) return_pages(h.initrd_bytes, h.initrd_base);

    if (h.kernel_region && unprotect_kernel_text(h.kernel_region, image_size_block.kernel_exec_size) == efi::success)
        return_pages(kernel_region_size(), h.kernel_region);

    if (h.cmdline) bs->free_pool(h.cmdline);
    if (h.param_page) return_pages(param_page_size, h.param_page);

    // Given back once: should Exit come back, nothing is freed twice.
    memset(&h, 0, sizeof(h));
}

}  // namespace stub
