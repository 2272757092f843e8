// What the fuzz targets of the EFI stub's firmware answers share: the fake
// firmware (tests/fakes/fake_firmware.h) with the stub's pointers at it, the
// statuses a firmware answers with, and failures injected where the input
// says.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <initializer_list>
#include <iterator>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/uefi.h"
#include "tests/fakes/fake_firmware.h"

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

namespace fuzz_firmware {

// A status other than EFI_SUCCESS.
inline efi::status failure(FuzzedDataProvider& fdp) {
    static constexpr efi::status statuses[] = {
        efi::load_error, efi::invalid_parameter, efi::unsupported,  efi::buffer_too_small, efi::not_ready,
        efi::device_error, efi::out_of_resources, efi::not_found, efi::access_denied,      efi::timeout,
    };
    return statuses[fdp.ConsumeIntegralInRange<size_t>(0, std::size(statuses) - 1)];
}

// EFI_SUCCESS or, when the input says so, a failure.
inline efi::status status(FuzzedDataProvider& fdp) { return fdp.ConsumeBool() ? failure(fdp) : efi::success; }

// A fresh fake firmware, the stub's system-table pointer at it, every
// message printed.
inline fake::firmware_state& fresh_firmware() {
    fake::reset_firmware();
    fake::firmware_state& fw = fake::firmware();
    stub::firmware_systab = fw.system_table();
    stub::efi_log_level = 7;
    return fw;
}

// The one fake firmware, kept across inputs when a target needs only its
// console and variables: the record of calls, failures and output begins
// anew.
inline fake::firmware_state& reused_firmware() {
    fake::firmware_state& fw = fake::firmware();
    fw.calls.clear();
    fw.occurrences.clear();
    fw.failures.clear();
    fw.console.clear();
    stub::firmware_systab = fw.system_table();
    stub::efi_log_level = 7;
    return fw;
}

// Makes the nth call (1 to 3) of one of `names` fail, or none of them.
inline void inject_failure(FuzzedDataProvider& fdp, fake::firmware_state& fw,
                           std::initializer_list<const char*> names) {
    const size_t pick = fdp.ConsumeIntegralInRange<size_t>(0, names.size());
    if (pick == names.size()) return;
    const unsigned nth = fdp.ConsumeIntegralInRange<unsigned>(1, 3);
    fw.fail(names.begin()[pick], nth, failure(fdp));
}

}  // namespace fuzz_firmware
