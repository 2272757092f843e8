// Enrols Secure Boot keys and resets: a fixture of the UEFI boot tests.
// Started from the UEFI shell as
//
//   sb_enrol.efi VARIABLE FILE [VARIABLE FILE...]
//
// it writes each FILE of its own volume into VARIABLE (db, dbx, KEK or PK)
// as a time-based authenticated write: the file is the variable's data as
// signed for that write (EFI_VARIABLE_AUTHENTICATION_2 and the signature
// lists), made by the test from keys of its own. Writing PK last takes the
// platform out of setup mode. It prints "sb-enrol: ..." lines: SetupMode and
// SecureBoot before and after (0xffffffff when unreadable), the status of
// every write; then it resets the machine cold, so that the firmware starts
// again with the keys in force. A failure ends it through Exit with the
// failing status instead.
#pragma GCC visibility push(hidden)

#include "tests/efi_loader/efi_fixture.h"

namespace {

using namespace fixture;

// 8.2: SetVariable's attributes for an authenticated key variable.
constexpr u32 time_based_authenticated_write_access = 0x20;
constexpr u32 key_variable_attributes = efi::variable_non_volatile | efi::variable_bootservice_access |
                                        efi::variable_runtime_access | time_based_authenticated_write_access;
constexpr u32 reset_cold = 0;  // 8.5.1: EfiResetCold

// 32.6.1: EFI_IMAGE_SECURITY_DATABASE_GUID, the vendor of db and dbx.
constexpr efi::guid image_security_database_guid = {0xd719b2cb, 0x3d3a, 0x4596,
                                                    {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

using set_variable_fn = efi::status (*)(const efi::char16* name, const efi::guid* vendor, u32 attributes,
                                        efi::uintn size, const void* data);
using reset_system_fn = void (*)(u32 type, efi::status reset_status, efi::uintn size, const void* data);

// Held in place, not through pointers: the program has no run-time
// relocation to fix addresses up.
struct key_variable {
    char word[4];  // as named on the command line
    char16_t name[4];
    bool image_database;  // vendor: the image security database, else the global variables
};
constexpr key_variable key_variables[] = {
    {"PK", u"PK", false},
    {"KEK", u"KEK", false},
    {"db", u"db", true},
    {"dbx", u"dbx", true},
};
constexpr char usage[] = "usage: sb_enrol.efi {PK|KEK|db|dbx} FILE ...";

const efi::char16* units_of(const char16_t* text) { return reinterpret_cast<const efi::char16*>(text); }

bool same_word(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// "sb-enrol: SetupMode: 0x........" and the same for SecureBoot.
void report_mode() {
    const char16_t* names[2] = {u"SetupMode", u"SecureBoot"};
    for (int i = 0; i < 2; ++i) {
        u8 value = 0;
        efi::uintn size = 1;
        const efi::status st =
            systab->runtime->get_variable(units_of(names[i]), &efi::global_variable_guid, nullptr, &size, &value);
        report(i == 0 ? "SetupMode" : "SecureBoot", st == efi::success ? value : 0xffffffffu);
    }
}

}  // namespace

extern "C" __attribute__((section(".text.efi_main"), used, force_align_arg_pointer)) efi::status efi_main(
    efi::handle image, efi::system_table* table) {
    systab = table;
    line_tag = "sb-enrol";
    const efi::loaded_image* self = own_loaded_image(image);
    file_protocol* root = own_volume(self, image);

    // LoadOptions: the shell's command, this program's name first, as ASCII
    // words of at most 63 characters.
    const efi::char16* options = static_cast<const efi::char16*>(self->load_options);
    const efi::uintn units = options ? self->load_options_size / 2 : 0;
    efi::uintn at = 0;
    char word[64];
    auto next_word = [&]() -> bool {
        while (at < units && options[at] == ' ') ++at;
        u32 n = 0;
        for (; at < units && options[at] && options[at] != ' '; ++at)
            if (n < 63) word[n++] = options[at] < 0x80 ? static_cast<char>(options[at]) : '?';
        word[n] = 0;
        return n != 0;
    };
    next_word();

    report_mode();
    int written = 0;
    while (next_word()) {
        const key_variable* variable = nullptr;
        for (const key_variable& v : key_variables)
            if (same_word(word, v.word)) variable = &v;
        if (!variable || !next_word()) give_up(usage, efi::invalid_parameter, image);
        const loaded_file f = read_file(root, word, efi::loader_data, image);
        const efi::status st = reinterpret_cast<set_variable_fn>(table->runtime->set_variable)(
            units_of(variable->name),
            variable->image_database ? &image_security_database_guid : &efi::global_variable_guid,
            key_variable_attributes, f.size, f.data);
        report(variable->word, st);
        if (st != efi::success) give_up("SetVariable refused the write", st, image);
        table->boot->free_pool(f.data);
        ++written;
    }
    if (!written) give_up(usage, efi::invalid_parameter, image);
    report_mode();
    say("resetting");
    reinterpret_cast<reset_system_fn>(table->runtime->reset_system)(reset_cold, efi::success, 0, nullptr);
    give_up("ResetSystem returned", efi::device_error, image);
}
