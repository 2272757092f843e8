// A small UEFI boot loader for the handover road: started from the UEFI
// shell as
//
//   efi_loader.efi [-s STATE] [-r RAMDISK] [-a] [-b] [-c FRAGMENTS] [-g FRAGMENTS] IMAGE [command line...]
//
// it reads IMAGE from its own volume, loads the image's protected-mode part
// into pages of init_size bytes, builds a boot-parameters page of its own
// (the image's header copied in, the command line from its own LoadOptions,
// optionally secure_boot_state and an initial RAM disk) and calls the 32-bit
// EFI handover entry at the part + handover_offset with (image handle,
// system table, page), as a UEFI boot loader does. It reports its steps on
// the firmware console as "efi-loader: ..." lines.
//
// Two options hand the image a copy of the system table instead of the
// firmware's own, with the same services: -a makes it look like UEFI 2.00
// firmware from "American Megatrends", -b spoils its signature.
//
// -c FRAGMENTS hands over a setup_data chain that links back into itself
// (three nodes, the last linked to the first), and makes the memory map
// longer by 2 x FRAGMENTS descriptors: single pages of ACPI reclaimable
// memory, each followed by a free one. -g FRAGMENTS does the same with a
// chain whose second node links above 4 GiB: the link's high half is 1, its
// low half names the third node, which is then no node of the chain.
//
// Freestanding and position-independent like the stub: every global is
// reached relative to the program, and nothing needs run-time relocation.
#pragma GCC visibility push(hidden)

#include "records/boot_params.h"
#include "tests/efi_loader/efi_fixture.h"

namespace {

using namespace fixture;

constexpr u32 page_size = 4096;
constexpr u8 loader_type = 0xff;   // boot protocol: a loader without an assigned id
constexpr u8 bss_fill = 0xa5;      // what the image finds beyond its initialised bytes
constexpr u32 options_max = 4096;  // LoadOptions bytes looked at, as ASCII
constexpr u32 old_ami_revision = 0x00020000;
constexpr char16_t ami_vendor[] = u"American Megatrends";

// ---- small helpers ----

u32 text_length(const char* s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

u32 parse_number(const char* s) {
    u32 v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2; *s; ++s) v = v * 16 + (*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
    } else {
        for (; *s; ++s) v = v * 10 + (*s - '0');
    }
    return v;
}

u32 pages_for(u32 bytes) { return (bytes + page_size - 1) / page_size; }

u32 allocate_pages(efi::memory_type type, u32 bytes, efi::handle image) {
    efi::physical_address address = 0xffffffff;
    const efi::status st = systab->boot->allocate_pages(efi::allocate_max_address, type, pages_for(bytes), &address);
    if (st != efi::success) give_up("AllocatePages failed", st, image);
    return static_cast<u32>(address);
}

template <typename T>
T read_le(const u8* p) {
    T v = 0;
    for (u32 i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

// -c: three setup_data nodes whose last links back to the first; -g: three
// nodes whose second links above 4 GiB to the low half of the third. Both:
// the memory map fragmented, a run of 2 x fragments free pages becomes ACPI
// reclaimable and free pages in turn.
enum class chain_shape { looping, above_4g };
void hand_over_chain(records::boot_param_page* page, chain_shape shape, u32 fragments, efi::handle image) {
    auto* nodes = static_cast<records::setup_data_node*>(
        allocate_pool(efi::loader_data, 3 * sizeof(records::setup_data_node), image));
    for (u32 i = 0; i < 3; ++i) {
        nodes[i].node_type = 0x10 + i;
        nodes[i].node_len = 0;
        nodes[i].node_next = reinterpret_cast<u32>(&nodes[(i + 1) % 3]);
    }
    if (shape == chain_shape::above_4g) {
        nodes[1].node_next |= u64{1} << 32;
        nodes[2].node_next = 0;
    }
    page->hdr.setup_data = reinterpret_cast<u32>(&nodes[0]);
    report("setup_data", reinterpret_cast<u32>(&nodes[0]));

    if (fragments == 0) return;
    const u32 run = allocate_pages(efi::loader_data, 2 * fragments * page_size, image);
    systab->boot->free_pages(run, 2 * fragments);
    for (u32 i = 0; i < fragments; ++i) {
        efi::physical_address at = run + 2 * i * page_size;
        const efi::status st = systab->boot->allocate_pages(efi::allocate_address, efi::acpi_reclaim_memory, 1, &at);
        if (st != efi::success) give_up("cannot fragment the memory map", st, image);
    }
    report("fragments", fragments);
}

}  // namespace

// The PE entry point (IA32 UEFI calling convention: cdecl, 4-byte stack
// alignment at most).
extern "C" __attribute__((section(".text.efi_main"), used, force_align_arg_pointer)) efi::status efi_main(
    efi::handle image, efi::system_table* table) {
    systab = table;
    line_tag = "efi-loader";
    say("start");
    efi::loaded_image* self = own_loaded_image(image);

    // LoadOptions as ASCII: the shell passes the whole command, its own name
    // first.
    static char options[options_max + 1];
    u32 length = 0;
    const u16* units = static_cast<const u16*>(self->load_options);
    for (u32 i = 0; units && i < self->load_options_size / 2 && length < options_max; ++i) {
        const u16 u = units[i];
        if (u == 0) break;
        options[length++] = u < 0x80 ? static_cast<char>(u) : '?';
    }
    options[length] = 0;

    // Words: the loader's name, its options, the image; the rest of the line,
    // exactly as given, is the kernel command line.
    char* cursor = options;
    auto next_word = [&]() -> char* {
        while (*cursor == ' ') ++cursor;
        if (!*cursor) return nullptr;
        char* word = cursor;
        while (*cursor && *cursor != ' ') ++cursor;
        if (*cursor) {
            *cursor++ = 0;
            while (*cursor == ' ') ++cursor;
        }
        return word;
    };
    next_word();
    const char* image_name = nullptr;
    const char* ramdisk_name = nullptr;
    bool set_secure_boot_state = false;
    u32 secure_boot_state = 0;
    bool pose_as_ami = false;
    bool spoil_signature = false;
    bool chain = false;
    chain_shape shape = chain_shape::looping;
    u32 fragments = 0;
    while (char* word = next_word()) {
        if (same_text(word, "-s")) {
            const char* value = next_word();
            if (!value) give_up("-s needs a value", efi::invalid_parameter, image);
            set_secure_boot_state = true;
            secure_boot_state = parse_number(value);
        } else if (same_text(word, "-a")) {
            pose_as_ami = true;
        } else if (same_text(word, "-b")) {
            spoil_signature = true;
        } else if (same_text(word, "-c") || same_text(word, "-g")) {
            const char* value = next_word();
            if (!value) give_up("-c and -g need a number of fragments", efi::invalid_parameter, image);
            chain = true;
            shape = word[1] == 'g' ? chain_shape::above_4g : chain_shape::looping;
            fragments = parse_number(value);
        } else if (same_text(word, "-r")) {
            ramdisk_name = next_word();
            if (!ramdisk_name) give_up("-r needs a file", efi::invalid_parameter, image);
        } else {
            image_name = word;
            break;
        }
    }
    if (!image_name) give_up("usage: efi_loader.efi [-s STATE] [-r RAMDISK] [-a] [-b] [-c|-g FRAGMENTS] IMAGE [command line]", efi::invalid_parameter, image);
    const char* cmdline = cursor;

    file_protocol* root = own_volume(self, image);
    const loaded_file file = read_file(root, image_name, efi::loader_data, image);
    const u8* f = file.data;
    if (file.size < 0x400 || read_le<u32>(f + 0x202) != records::header_magic_hdrs)
        give_up("not an image with a boot-protocol header", efi::load_error, image);
    if (read_le<u16>(f + 0x206) < 0x020b || !(read_le<u16>(f + 0x236) & records::XLF_EFI_HANDOVER_32) ||
        read_le<u32>(f + 0x264) == 0)
        give_up("the image has no 32-bit EFI handover entry", efi::unsupported, image);
    const u32 setup_sects = f[0x1f1] ? f[0x1f1] : 4;
    const u32 pm_offset = (setup_sects + 1) * 512;
    const u32 pm_size = read_le<u32>(f + 0x1f4) * 16;
    const u32 init_size = read_le<u32>(f + 0x260);
    const u32 handover_offset = read_le<u32>(f + 0x264);
    if (pm_offset > file.size || pm_size > file.size - pm_offset || init_size < pm_size || handover_offset >= pm_size)
        give_up("the image's sizes do not fit the file", efi::load_error, image);

    // The protected-mode part in pages of init_size bytes; what follows its
    // initialised bytes is left with a pattern, not zero, as memory a loader
    // does not clear.
    const u32 pm = allocate_pages(efi::loader_code, init_size, image);
    u8* part = reinterpret_cast<u8*>(pm);
    memcpy(part, f + pm_offset, pm_size);
    memset(part + pm_size, bss_fill, init_size - pm_size);

    // The loader's page: the header copied from the image (0x1f1 up to the
    // end that the jump at 0x200 names), then the loader's own fields.
    const u32 page_address = allocate_pages(efi::loader_data, page_size, image);
    auto* page = reinterpret_cast<records::boot_param_page*>(page_address);
    memset(page, 0, page_size);
    const u32 header_end = 0x202 + f[0x201];
    memcpy(reinterpret_cast<u8*>(page) + 0x1f1, f + 0x1f1, header_end - 0x1f1);
    page->hdr.type_of_loader = loader_type;

    const u32 cmdline_length = text_length(cmdline);
    char* cmdline_copy = static_cast<char*>(allocate_pool(efi::loader_data, cmdline_length + 1, image));
    memcpy(cmdline_copy, cmdline, cmdline_length + 1);
    page->hdr.cmd_line_ptr = reinterpret_cast<u32>(cmdline_copy);
    page->cmd_line_ptr_high = 0;
    if (set_secure_boot_state) page->secure_boot_state = static_cast<u8>(secure_boot_state);
    if (ramdisk_name) {
        const loaded_file ramdisk = read_file(root, ramdisk_name, efi::loader_data, image);
        const u32 at = allocate_pages(efi::loader_data, ramdisk.size, image);
        memcpy(reinterpret_cast<void*>(at), ramdisk.data, ramdisk.size);
        page->hdr.ramdisk_image = at;
        page->hdr.ramdisk_size = ramdisk.size;
        report("ramdisk_image", at);
        report("ramdisk_size", ramdisk.size);
    }
    table->boot->free_pool(file.data);
    if (chain) hand_over_chain(page, shape, fragments, image);

    efi::system_table* passed = table;
    if (pose_as_ami || spoil_signature) {
        passed = static_cast<efi::system_table*>(allocate_pool(efi::loader_data, sizeof(efi::system_table), image));
        memcpy(passed, table, sizeof(efi::system_table));
        if (pose_as_ami) {
            passed->hdr.revision = old_ami_revision;
            passed->firmware_vendor = reinterpret_cast<const efi::char16*>(ami_vendor);
        }
        if (spoil_signature) passed->hdr.signature ^= 0x100;
    }

    report("system_table", reinterpret_cast<u32>(passed));
    report("pm_part", pm);
    report("init_size", init_size);
    report("handover_offset", handover_offset);
    report("page", page_address);
    report("cmd_line_ptr", page->hdr.cmd_line_ptr);
    report("secure_boot_state", page->secure_boot_state);
    say("calling the handover entry");

    // The entry returns only when it refuses the system table (the image
    // then calls nothing of the firmware, Exit included): its result is this
    // program's, passed on as Exit's status would be.
    using handover_entry = efi::status (*)(efi::handle, efi::system_table*, records::boot_param_page*);
    const efi::status st = reinterpret_cast<handover_entry>(pm + handover_offset)(image, passed, page);

    report("handover_returned", st);
    return st;
}
