// The fixture the EFI unit tests share: a fresh fake machine and fake
// firmware, with the stub's system-table pointer at the fake's table and
// the stub's record of the boot's progress (the exit called, what it holds)
// as at entry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "efi/efi_globals.h"
#include "efi/holdings.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

struct FirmwareTest : ::testing::Test {
    fake::firmware_state* fw = nullptr;

    void SetUp() override {
        fake::reset();
        fake::reset_firmware();
        fw = &fake::firmware();
        stub::firmware_systab = fw->system_table();
        stub::exit_boot_services_called = 0;
        stub::holdings = {};
    }
};

// Console text without the carriage returns the firmware console adds.
inline std::string without_cr(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out.push_back(c);
    return out;
}
