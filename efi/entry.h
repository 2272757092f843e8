// The image's two UEFI doors and its one way out, and the main routine
// behind them.
//
// efi_app_entry is the PE/COFF entry point (AddressOfEntryPoint): firmware
// calls it when it starts the file as an EFI application. It builds a fresh
// boot-parameters page with the command line made from LoadOptions.
// loader_handover_entry is the 32-bit EFI handover entry at the protected-mode
// part + handover_offset: a UEFI boot loader calls it with a page of its own.
// Both run on the caller's stack under boot services, clear stub_bss first and
// hand over to efi_stub_entry: the run ends in the jump to the kernel or in
// Exit through exit_to_firmware. Only a system table that cannot be called
// through (none, a wrong signature, no boot services) makes an entry return,
// with EFI_INVALID_PARAMETER and without a single firmware call: UEFI passes
// an entry point's result on as it would Exit's status, and a loader that
// called the handover entry gets it back as the call's result.
#pragma once

#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/types.h"

// Called by firmware and loaders with the IA32 UEFI calling convention (cdecl,
// every argument a 32-bit stack slot); their names stay unmangled so that the
// image builder finds them in the linked stub.
extern "C" {
efi::status efi_app_entry(efi::handle image, efi::system_table* systab);
efi::status loader_handover_entry(efi::handle image, efi::system_table* systab, records::boot_param_page* page);
}

namespace stub {

// Gives back what the stub holds (give_back_holdings), then Exit(image,
// status, 0, no exit data). Should Exit come back, the processor halts:
// there is nobody left to return to.
[[noreturn]] void exit_to_firmware(efi::handle image, efi::status status);

// The main line of both UEFI roads (options, placement, page completion,
// exit from boot services, jump to the kernel). It returns only for a
// system table that cannot be used, with EFI_INVALID_PARAMETER.
efi::status efi_stub_entry(efi::handle image, efi::system_table* systab, records::boot_param_page* page);

// Options that turn physical randomisation off, scanned in slot order. Fixed
// slots rather than a table of string pointers: the stub has no run-time
// relocation.
constexpr u32 kaslr_blocking_option_count = 4;
constexpr u32 kaslr_blocking_option_slot = 14;
extern const char kaslr_blocking_options[kaslr_blocking_option_count][kaslr_blocking_option_slot];

// The entry of kaslr_blocking_options found by the pre-scan, or null.
extern const char* kaslr_blocking_option;

// The pre-scan: for each option text in slot order, any occurrence on the
// command line counts that starts the line or follows white space. Returns
// the first entry that counts, or null (also for a null line).
const char* find_kaslr_blocking_option(const char* cmdline);

// True when the table header carries the UEFI system-table signature.
bool system_table_signature_valid(const efi::system_table* systab);

// True when the stub can call through the table: it exists, carries the
// signature and names boot services.
bool system_table_usable(const efi::system_table* systab);

}  // namespace stub
