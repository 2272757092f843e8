// read_secure_boot_state over arbitrary answers for SecureBoot, SetupMode
// and MokSBStateRT: each variable missing or present with 0 to 3 bytes of
// data and any attributes, one GetVariable call that fails with the
// input's status, and a firmware whose successful reads claim more bytes
// than they wrote.
//
// Checks: the state is what a plain model of the rules gives, a read that
// claims more than its one byte being a failed read (EFI_BUFFER_TOO_SMALL,
// its byte not taken), and the messages are those of that state (the error
// for 1, the notice for 3).
#include <cstdint>
#include <string>
#include <vector>

#include "efi/secure_boot.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u32;
using stub::u8;

struct variable {
    const char16_t* name;
    const efi::guid* vendor;
    bool present;
    std::vector<u8> data;
    u32 attributes;
};

// One read of one byte, as the firmware answers it.
struct answer {
    efi::status status;
    u8 byte;  // what the stub's byte holds afterwards (it starts as 0)
    u32 attributes;
};

answer read(const variable& v, efi::status injected, u32 excess) {
    if (injected != efi::success) return {injected, 0, 0};
    if (!v.present) return {efi::not_found, 0, 0};
    if (v.data.size() + excess > 1) return {efi::buffer_too_small, 0, 0};
    return {efi::success, v.data.empty() ? u8{0} : v.data[0], v.attributes};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::reused_firmware();
    fw.variables.clear();

    variable vars[3] = {{u"SecureBoot", &efi::global_variable_guid, false, {}, 0},
                        {u"SetupMode", &efi::global_variable_guid, false, {}, 0},
                        {u"MokSBStateRT", &efi::first_stage_loader_guid, false, {}, 0}};
    for (variable& v : vars) {
        v.present = !one_in(fdp, 4);
        v.data = fdp.ConsumeBytes<u8>(fdp.ConsumeIntegralInRange<size_t>(0, 3));
        v.attributes = one_in(fdp, 4) ? fdp.ConsumeIntegral<u32>() : fdp.ConsumeIntegralInRange<u32>(0, 7);
        if (v.present) fw.set_variable(v.name, *v.vendor, v.data, v.attributes);
    }
    // The nth GetVariable call fails (0: none); calls go in the order above.
    const unsigned failing = fdp.ConsumeIntegralInRange<unsigned>(0, 3);
    const efi::status injected = fuzz_firmware::failure(fdp);
    if (failing) fw.fail("GetVariable", failing, injected);
    fuzz_firmware::inject_size_excess(fdp, fw, {"GetVariable"});
    const auto claimed = fw.size_excess.find("GetVariable");
    const u32 excess = claimed == fw.size_excess.end() ? 0 : claimed->second;

    const answer secure = read(vars[0], failing == 1 ? injected : efi::success, excess);
    u8 want;
    if (secure.status == efi::not_found) {
        want = stub::secure_boot_disabled;
    } else if (secure.status != efi::success) {
        want = stub::secure_boot_undetermined;
    } else {
        const answer setup = read(vars[1], failing == 2 ? injected : efi::success, excess);
        if (secure.byte == 0 || setup.byte == 1) {
            want = stub::secure_boot_disabled;
        } else {
            const answer mok = read(vars[2], failing == 3 ? injected : efi::success, excess);
            want = mok.status == efi::success && !(mok.attributes & efi::variable_non_volatile) && mok.byte == 1
                       ? stub::secure_boot_disabled
                       : stub::secure_boot_enabled;
        }
    }

    const u8 got = stub::read_secure_boot_state();
    CHECK(got == want);
    const std::string console = fw.console_ascii();
    CHECK((console.find("Could not determine UEFI Secure Boot status.") != std::string::npos) ==
          (want == stub::secure_boot_undetermined));
    CHECK((console.find("UEFI Secure Boot is enabled.") != std::string::npos) == (want == stub::secure_boot_enabled));
    return 0;
}
