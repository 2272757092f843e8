// The EFI stub's pointers to firmware tables and interfaces, set by the
// entry points and efi_stub_entry. All live in stub_bss (zero on entry).
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

extern efi::system_table* firmware_systab;                  // the EFI system table
extern efi::loaded_image* loaded_image_iface;               // 0 on the handover road
extern efi::dxe_services_table* dxe_services_ptr;           // 0: none, or a bad signature
extern efi::memory_attribute_protocol* memory_attribute_iface;  // 0: the firmware has none
// Set once ExitBootServices has been called, whatever it answered: from then
// on UEFI allows no boot service but GetMemoryMap and ExitBootServices.
extern u8 exit_boot_services_called;

}  // namespace stub
