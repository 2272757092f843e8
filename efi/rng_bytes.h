// Random bytes from the firmware's EFI_RNG_PROTOCOL, for the kernel
// placement.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace efi {

// UEFI 2.10, 37.5.1: EFI_RNG_PROTOCOL. A null algorithm asks for the
// firmware's default one.
struct rng_protocol {
    status (*get_info)(rng_protocol* self, uintn* algorithm_list_size, guid* algorithm_list);
    status (*get_rng)(rng_protocol* self, const guid* algorithm, uintn value_length, uint8_t* value);
};
static_assert(offsetof(rng_protocol, get_rng) == 4);

}  // namespace efi

namespace stub {

// Fills `size` bytes at `buffer` with the default algorithm of the first RNG
// protocol. Returns the status of LocateProtocol when there is none, else
// that of GetRNG; on failure the buffer may be left as it was.
efi::status rng_get_bytes(u32 size, void* buffer);

}  // namespace stub
