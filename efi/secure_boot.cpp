#include "efi/secure_boot.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "records/uefi.h"

namespace stub {

namespace {

// A variable name as the NUL-terminated UTF-16 text GetVariable takes, made
// at compile time from ASCII (no pointers in the image's data).
template <size_t N>
struct utf16_name {
    efi::char16 text[N];
    consteval utf16_name(const char (&ascii)[N]) : text{} {
        for (size_t i = 0; i < N; ++i) text[i] = efi::char16(ascii[i]);
    }
};

constexpr utf16_name secure_boot_name("SecureBoot");
constexpr utf16_name setup_mode_name("SetupMode");
constexpr utf16_name mok_sb_state_name("MokSBStateRT");

// Reads a variable of exactly one byte into *value; a longer one fails
// (EFI_BUFFER_TOO_SMALL) and leaves *value alone. So does an answer of
// success that claims more than the one byte it was given: what the byte
// then holds is no whole value. A system table without runtime services has
// no variables to read.
efi::status read_byte_variable(const efi::char16* name, const efi::guid& vendor, u32* attributes, u8* value) {
    efi::runtime_services* runtime = firmware_systab->runtime;
    if (!runtime) return efi::unsupported;
    efi::uintn size = 1;
    u8 byte = *value;
    const efi::status st = runtime->get_variable(name, &vendor, attributes, &size, &byte);
    if (st != efi::success) return st;
    if (size > 1) return efi::buffer_too_small;
    *value = byte;
    return efi::success;
}

}  // namespace

u8 read_secure_boot_state() {
    u8 secure_boot = 0;
    const efi::status st = read_byte_variable(secure_boot_name.text, efi::global_variable_guid, nullptr, &secure_boot);
    if (st == efi::not_found) return secure_boot_disabled;
    if (st != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    // An unreadable SetupMode counts as user mode: the byte stays 0.
    u8 setup_mode = 0;
    read_byte_variable(setup_mode_name.text, efi::global_variable_guid, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

    // The first-stage loader's switch for running without validation counts
    // only as a volatile variable, made during this boot: a non-volatile one
    // may have been written by a system that ran earlier.
    u8 mok_sb_state = 0;
    u32 attributes = 0;
    if (read_byte_variable(mok_sb_state_name.text, efi::first_stage_loader_guid, &attributes, &mok_sb_state) ==
            efi::success &&
        !(attributes & efi::variable_non_volatile) && mok_sb_state == 1)
        return secure_boot_disabled;

    efi_log(EFI_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}

}  // namespace stub
