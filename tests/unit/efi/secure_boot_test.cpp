// The Secure Boot state from the variables SecureBoot, SetupMode and
// MokSBStateRT, against the fake firmware's GetVariable.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/secure_boot.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u32;
using stub::u8;
using bytes_t = std::vector<u8>;

constexpr u32 volatile_attributes = efi::variable_bootservice_access | efi::variable_runtime_access;
// Adds just the non-volatile bit, the one difference between mok_volatile_1 and mok_nv_1 below;
// that bit alone moves the expected state from 2 to 3.
constexpr u32 nv_attributes = efi::variable_non_volatile | volatile_attributes;

// Whether each GetVariable asked for the attributes, in call order; the
// call itself goes on to the fake.
std::vector<bool> attributes_asked;
decltype(efi::runtime_services::get_variable) fake_get_variable = nullptr;

// Records before it forwards, so a call that the fake fails is noted too and the list stays in
// step with the fake's own call log.
efi::status recording_get_variable(const efi::char16* name, const efi::guid* vendor, uint32_t* attributes,
                                   efi::uintn* size, void* data) {
    attributes_asked.push_back(attributes != nullptr);
    return fake_get_variable(name, vendor, attributes, size, data);
}

struct variable_value {
    bytes_t data;
    u32 attributes = volatile_attributes;
};

// One row of the table. An empty optional leaves that variable unset, which is a different case
// from a read that fails.
struct StateCase {
    const char* name;
    std::optional<variable_value> secure_boot;
    std::optional<variable_value> setup_mode;
    std::optional<variable_value> mok_sb_state;
    efi::status fail_status;  // injected into GetVariable call fail_nth (0: none)
    unsigned fail_nth;
    // 1 goes with error_message, 3 with enabled_message, and 2 with an empty console.
    u8 expected;
    const char* console;
};

constexpr const char* enabled_message = "EFI stub: UEFI Secure Boot is enabled.\r\n";
constexpr const char* error_message = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// The TEST_F tests below share this fixture and have no parameter, so SetUp and TearDown must not
// call GetParam().
struct SecureBootState : ::testing::TestWithParam<StateCase> {
    fake::firmware_state* fw = nullptr;

    void SetUp() override {
        fake::reset();
        fake::reset_firmware();
        fw = &fake::firmware();
        stub::firmware_systab = fw->system_table();
        stub::efi_log_level = 7;
        attributes_asked.clear();
        // Must be saved before the next line replaces it: saved afterwards, recording_get_variable
        // would forward to itself without end.
        fake_get_variable = fw->system_table()->runtime->get_variable;
        fw->system_table()->runtime->get_variable = recording_get_variable;
    }
    void TearDown() override {
        // Goes through the runtime pointer, so a test that sets it to null has to put it back
        // before it ends.
        fw->system_table()->runtime->get_variable = fake_get_variable;
        stub::firmware_systab = nullptr;
    }
};

TEST_P(SecureBootState, Condensed) {
    const StateCase& c = GetParam();
    if (c.secure_boot) fw->set_variable(u"SecureBoot", efi::global_variable_guid, c.secure_boot->data,
                                        c.secure_boot->attributes);
    if (c.setup_mode) fw->set_variable(u"SetupMode", efi::global_variable_guid, c.setup_mode->data,
                                       c.setup_mode->attributes);
    if (c.mok_sb_state)
        fw->set_variable(u"MokSBStateRT", efi::first_stage_loader_guid, c.mok_sb_state->data,
                         c.mok_sb_state->attributes);
    // The same names under the other vendor must not be read by mistake.
    fw->set_variable(u"MokSBStateRT", efi::global_variable_guid, {1}, volatile_attributes);
    fw->set_variable(u"SecureBoot", efi::first_stage_loader_guid, {1}, nv_attributes);
    // Calls count from 1 in read order: 1 is SecureBoot, 2 SetupMode, 3 MokSBStateRT.
    if (c.fail_nth) fw->fail("GetVariable", c.fail_nth, c.fail_status);

    EXPECT_EQ(stub::read_secure_boot_state(), c.expected);
    EXPECT_EQ(fw->console_ascii(), c.console);

    // Each read asks for one byte; only MokSBStateRT asks for attributes.
    const auto reads = fw->calls_named("GetVariable");
    const std::u16string names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    const efi::guid vendors[] = {efi::global_variable_guid, efi::global_variable_guid, efi::first_stage_loader_guid};
    // Fewer than three reads are accepted, since the state can be settled early. These two checks
    // are ASSERTs because the loop indexes three-element arrays and attributes_asked by i.
    ASSERT_LE(reads.size(), 3u);
    ASSERT_EQ(attributes_asked.size(), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].text, names[i]);
        EXPECT_TRUE(fake::same_guid(reads[i].guid, vendors[i])) << i;
        EXPECT_EQ(reads[i].args[0], 1u) << i;
        EXPECT_EQ(attributes_asked[i], i == 2) << i;
    }
}

const variable_value on{{1}};
const variable_value off{{0}};
// Starts with 1, so code that took the first byte of an overlong value would be caught:
// SetupModeTooLong would give 2, not 3.
const variable_value two_bytes{{1, 0}};
const variable_value mok_volatile_1{{1}, volatile_attributes};
const variable_value mok_nv_1{{1}, nv_attributes};
const variable_value mok_volatile_0{{0}, volatile_attributes};
const variable_value mok_volatile_2{{2}, volatile_attributes};

// The rows fix an asymmetry. SecureBoot that cannot be read gives 1 with an error, but a missing
// one quietly gives 2. SetupMode and MokSBStateRT lower the state to 2 only when read as the
// single byte 1, the latter also without the non-volatile bit; missing, overlong, failed or other
// values leave it at 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, SecureBootState,
    ::testing::Values(
        StateCase{"NoSecureBootVariable", {}, {}, {}, 0, 0, 2, ""},
        StateCase{"EnabledWithoutMok", on, off, {}, 0, 0, 3, enabled_message},
        StateCase{"AnyNonZeroByteIsOn", variable_value{{0x80}}, off, {}, 0, 0, 3, enabled_message},
        StateCase{"SecureBootOff", off, off, {}, 0, 0, 2, ""},
        StateCase{"SetupMode", on, on, {}, 0, 0, 2, ""},
        StateCase{"SetupModeOtherThanOneIsUserMode", on, variable_value{{2}}, {}, 0, 0, 3, enabled_message},
        StateCase{"SetupModeMissing", on, {}, {}, 0, 0, 3, enabled_message},
        StateCase{"SetupModeTooLong", on, two_bytes, {}, 0, 0, 3, enabled_message},
        StateCase{"SetupModeReadFails", on, on, {}, efi::device_error, 2, 3, enabled_message},
        StateCase{"MokVolatileOne", on, off, mok_volatile_1, 0, 0, 2, ""},
        StateCase{"MokNonVolatileOne", on, off, mok_nv_1, 0, 0, 3, enabled_message},
        StateCase{"MokVolatileZero", on, off, mok_volatile_0, 0, 0, 3, enabled_message},
        StateCase{"MokVolatileTwo", on, off, mok_volatile_2, 0, 0, 3, enabled_message},
        StateCase{"MokTooLong", on, off, variable_value{{1, 0}, volatile_attributes}, 0, 0, 3, enabled_message},
        StateCase{"MokReadFails", on, off, mok_volatile_1, efi::device_error, 3, 3, enabled_message},
        StateCase{"SecureBootTooLong", two_bytes, off, {}, 0, 0, 1, error_message},
        StateCase{"SecureBootReadFails", on, off, {}, efi::device_error, 1, 1, error_message}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(SecureBootState, AReadThatClaimsMoreThanItsByteIsAFailedRead) {
    // One of the three reads answers success with a DataSize above the one
    // byte it was given: its byte is not taken, as for a longer variable.
    struct Case {
        unsigned claiming;  // the GetVariable that claims two bytes
        u8 expected;
        const char* console;
    } cases[] = {
        {1, stub::secure_boot_undetermined, error_message},  // SecureBoot 1
        {2, stub::secure_boot_enabled, enabled_message},     // SetupMode 1: user mode
        {3, stub::secure_boot_enabled, enabled_message},     // a volatile MokSBStateRT 1 does not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claiming);
        // The framework has already run SetUp once and will run TearDown once more, so each pass
        // undoes before it sets up. Without the TearDown, SetUp could save the recorder as the
        // fake.
        TearDown();
        SetUp();
        fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1});
        // SetupMode is 1 only in the pass where its read overclaims: if that byte were taken, the
        // state would be 2 instead of enabled.
        fw->set_variable(u"SetupMode", efi::global_variable_guid, {u8(c.claiming == 2)});
        // Set only for its own pass, as a volatile 1 that is read properly would turn the other
        // enabled result into 2.
        if (c.claiming == 3)
            fw->set_variable(u"MokSBStateRT", efi::first_stage_loader_guid, {1}, volatile_attributes);
        // The excess is set anew before each GetVariable, back to 0 for the others, so exactly one
        // read claims two bytes.
        fw->before_call = [&](const fake::firmware_call& call) {
            if (call.name == "GetVariable") fw->size_excess["GetVariable"] = call.nth == c.claiming ? 1 : 0;
        };
        EXPECT_EQ(stub::read_secure_boot_state(), c.expected);
        EXPECT_EQ(fw->console_ascii(), c.console);
    }
}

TEST_F(SecureBootState, WithoutRuntimeServicesTheStateIsUndetermined) {
    // No variable can be read: the error and "undetermined", no call.
    fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1});
    efi::runtime_services* const runtime = fw->system_table()->runtime;
    fw->system_table()->runtime = nullptr;
    // These checks stay EXPECTs: a failing ASSERT would return before runtime is restored, and
    // TearDown would then go through a null pointer.
    EXPECT_EQ(stub::read_secure_boot_state(), stub::secure_boot_undetermined);
    EXPECT_EQ(fw->console_ascii(), error_message);
    EXPECT_TRUE(fw->calls_named("GetVariable").empty());
    fw->system_table()->runtime = runtime;  // for TearDown
}

}  // namespace
