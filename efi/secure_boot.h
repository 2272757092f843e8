// Whether the firmware started the image under UEFI Secure Boot, condensed
// from the firmware variables SecureBoot, SetupMode and MokSBStateRT into the
// page's secure_boot_state byte.
#pragma once

#include "runtime/types.h"

namespace stub {

// Values of secure_boot_state (0: nobody has set it; never produced here).
constexpr u8 secure_boot_undetermined = 1;
constexpr u8 secure_boot_disabled = 2;
constexpr u8 secure_boot_enabled = 3;

// Reads the three variables (one byte each) through the runtime services of
// firmware_systab while boot services are active. Returns 2 without a
// SecureBoot variable, with SecureBoot 0, in setup mode, or when the
// first-stage loader runs without validation (a volatile MokSBStateRT of 1);
// 1 with the level-3 message when SecureBoot cannot be read; otherwise 3
// with the level-6 message "UEFI Secure Boot is enabled.".
u8 read_secure_boot_state();

}  // namespace stub
