#include "efi/boot_seed.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/memory.h"
#include "runtime/string_routines.h"

namespace stub {

efi::status publish_boot_seed() {
    efi::boot_services* bs = firmware_systab->boot;

    efi::rng_protocol* rng = nullptr;
    efi::status st = bs->locate_protocol(&efi::rng_protocol_guid, nullptr, reinterpret_cast<void**>(&rng));
    if (st != efi::success) return st;
    if (!rng) return efi::not_found;  // reported with success, but not there

    // A seed left by a boot loader or an earlier stage belongs to whoever
    // published it; one longer than the limit is not carried over.
    boot_seed_table* previous = static_cast<boot_seed_table*>(find_config_table(boot_seed_table_guid));
    const u32 carried = previous && previous->seed_size <= boot_seed_carry_limit ? previous->seed_size : 0;
    const u32 block_size = sizeof(boot_seed_table) + boot_seed_fresh_bytes + carried;

    void* block = nullptr;
    st = bs->allocate_pool(efi::acpi_reclaim_memory, block_size, &block);
    if (st != efi::success) {
        efi_log(EFI_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    } else {
        boot_seed_table* seed = static_cast<boot_seed_table*>(block);
        st = rng->get_rng(rng, &efi::rng_algorithm_raw_guid, boot_seed_fresh_bytes, seed->seed_bytes());
        if (st == efi::unsupported) st = rng->get_rng(rng, nullptr, boot_seed_fresh_bytes, seed->seed_bytes());
        if (st == efi::success) {
            seed->seed_size = boot_seed_fresh_bytes + carried;
            if (carried) memcpy(seed->seed_bytes() + boot_seed_fresh_bytes, previous->seed_bytes(), carried);
            // Installing under the same GUID replaces the previous entry.
            st = bs->install_configuration_table(&boot_seed_table_guid, seed);
            if (st == efi::success) {
                if (carried) {
                    memset(previous->seed_bytes(), 0, carried);
                    bs->free_pool(previous);
                }
                return efi::success;
            }
        }
        // The block may hold fresh bytes (a partial GetRNG, or a failed
        // installation) and a copy of the previous seed: wipe it all.
        memset(seed, 0, block_size);
        bs->free_pool(seed);
        efi_log(EFI_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    }
    if (previous) efi_log(EFI_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return st;
}

}  // namespace stub
