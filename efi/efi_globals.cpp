#include "efi/efi_globals.h"

namespace stub {

constinit efi::system_table* firmware_systab = nullptr;
constinit efi::loaded_image* loaded_image_iface = nullptr;
constinit efi::dxe_services_table* dxe_services_ptr = nullptr;
constinit efi::memory_attribute_protocol* memory_attribute_iface = nullptr;
constinit u8 exit_boot_services_called = 0;

}  // namespace stub
