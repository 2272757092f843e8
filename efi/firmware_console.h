// The EFI stub's reports: the firmware's text console (ConOut of the system
// table) and the levelled message routine efi_log.
//
// A message format may begin with a level marker, the byte 0x01 and a digit
// '0' to '7'. A message with a level is printed only when its level is below
// efi_log_level, and then after the prefix "EFI stub: ". A format without a
// marker, or with the marker 0x01 'c', is printed whatever the level. The
// message text itself carries its word ("ERROR: ", "WARNING: ", "DEBUG: "):
//   efi_log(EFI_LOG_ERROR "ERROR: Failed to parse options\n");
//
// Nothing is allocated: the routines work as long as boot services exist.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

// Level markers, as string literals to put before a format.
#define EFI_LOG_LEVEL(n) "\001" #n
#define EFI_LOG_ERROR EFI_LOG_LEVEL(3)
#define EFI_LOG_WARNING EFI_LOG_LEVEL(4)
#define EFI_LOG_INFO EFI_LOG_LEVEL(6)
#define EFI_LOG_DEBUG EFI_LOG_LEVEL(7)
// A message without level, whatever the log level.
#define EFI_LOG_NOLEVEL "\001" "c"

namespace stub {

// Messages with a level below this are printed. Built 7 (errors, warnings
// and information); quiet makes it 4, efi=debug 10.
extern s32 efi_log_level;

// Hands one NUL-terminated UTF-16 string to ConOut's OutputString and
// returns its status.
efi::status efi_write_utf16(const efi::char16* text);

// Writes NUL-terminated UTF-8 to the console, each line feed as CR LF.
// Malformed UTF-8 is shown byte by byte as the characters U+0080 to U+00FF.
void efi_write_utf8(const char* text);

// Formats and prints a message (at most 255 bytes; a longer one is cut and
// followed by "[Message truncated]\n"). Returns 0 when the level suppressed
// it, the length printed, or -1 when it was cut.
s32 efi_log(const char* format, ...);

}  // namespace stub
