#include "efi/rng_bytes.h"

#include "efi/efi_globals.h"

namespace stub {

efi::status rng_get_bytes(u32 size, void* buffer) {
    efi::rng_protocol* rng = nullptr;
    efi::status st = firmware_systab->boot->locate_protocol(&efi::rng_protocol_guid, nullptr,
                                                            reinterpret_cast<void**>(&rng));
    if (st != efi::success) return st;
    if (!rng) return efi::not_found;  // reported with success, but not there
    return rng->get_rng(rng, nullptr, size, static_cast<u8*>(buffer));
}

}  // namespace stub
