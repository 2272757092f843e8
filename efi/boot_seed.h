// Seed material for the kernel from the firmware's EFI_RNG_PROTOCOL.
//
// publish_boot_seed installs boot_seed_table: 32 fresh bytes from the
// firmware followed by the seed that an earlier boot stage may have
// published under the same GUID. Every copy of seed bytes that it discards
// is overwritten with zeros before its pool is freed. rng_get_bytes (the
// random bytes of the kernel placement) is declared in efi/rng_bytes.h.
#pragma once

#include "efi/rng_bytes.h"
#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// boot_seed_table, the configuration table under the random seed table GUID:
// seed_size, then seed_size bytes of seed.
struct boot_seed_table {
    u32 seed_size;

    u8* seed_bytes() { return reinterpret_cast<u8*>(this) + sizeof(boot_seed_table); }
    const u8* seed_bytes() const { return reinterpret_cast<const u8*>(this) + sizeof(boot_seed_table); }
};
static_assert(sizeof(boot_seed_table) == 4);

constexpr efi::guid boot_seed_table_guid = efi::random_seed_table_guid;

// Fresh bytes asked of the firmware for each new table.
constexpr u32 boot_seed_fresh_bytes = 32;
// The longest previous seed that is carried over into the new table.
constexpr u32 boot_seed_carry_limit = 512;

// Builds and installs a new boot_seed_table (EfiACPIReclaimMemory pool) from
// 32 bytes of the raw RNG algorithm (the default one where the firmware has
// no raw algorithm) and the previous table's seed when that holds at most
// 512 bytes; the previous table's seed is then wiped and its pool freed.
// Without the RNG protocol nothing happens and nothing is printed. On a
// failure the previous table stays installed and untouched. Returns
// EFI_SUCCESS or the failing status; the boot goes on either way.
efi::status publish_boot_seed();

}  // namespace stub
