// The test kernel's report of the EFI configuration tables (efi_tables.cpp).
#pragma once

#include "records/boot_params.h"

// Reports the configuration tables of the system table that the page's
// efi_loader record names (nothing when the record is not EL32 or the table
// lies above 4 GiB): "efi_config_tables", "efi_config_table[i]: GUID
// ADDRESS", "boot_seed_size", and the TPM event log's "tpm_*" lines.
void report_efi_tables(const volatile records::boot_param_page& page);
