// locate_acpi_rsdp over arbitrary BIOS areas and EFI configuration tables.
// The input gives the page's rsdp_address and EFI record (signature, high
// halves, system table), the system table in the 32-bit or 64-bit layout
// with its configuration table (entries under the ACPI GUIDs or others,
// tables above 4 GiB), the EBDA segment at 0x40e, and candidate RSDPs (right
// or wrong signature, checksums and revision, aligned or not) placed in the
// EBDA's first KiB and in 0xe0000-0xfffff through the platform fake. The
// system table may also lie: no signature, a NumberOfTableEntries that is
// not the number of entries given (up to the search's bound of 1024, or far
// above it, or with a high half), a ConfigurationTable above 4 GiB, or a
// system table or configuration table placed so that its bytes would run
// past 4 GiB. The fake's low memory ends right after the last byte that the
// scan of the highest EBDA may read, and the EFI tables live in blocks of
// their exact size (a count up to the bound gets that many entries, zeros
// after the given ones), so that AddressSanitizer reports any read beyond
// them; nothing at all is mapped where a table would run past 4 GiB.
//
// Checks: the result (or the halt) is what a plain model of the search
// gives: the page's value, else, when the system table and its
// configuration table can be used, the ACPI 2.0 then ACPI 1.0 entry, else
// the first 16-byte position of the EBDA's first KiB, then of the BIOS
// area, that holds a valid RSDP.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/uefi.h"
#include "kaslr/acpi_rsdp.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using stub::u16;
using stub::u32;
using stub::u64;
using stub::u8;

constexpr u32 bios_start = 0xe0000;
constexpr u32 bios_end = 0x100000;
constexpr u32 ebda_window = 1024;
// The last position of the highest EBDA (segment 0xffff) and the 36 bytes a
// revision-2 RSDP there spans.
constexpr u32 low_memory_size = 0xffff0 + ebda_window - 16 + 36;
// The largest NumberOfTableEntries the search reads.
constexpr u32 config_entries_max = 1024;

u8* memory = nullptr;  // the fake's low memory
u8* low(u32 address) { return memory + address; }

__attribute__((noinline, no_sanitize("coverage"))) u8 byte_sum(const u8* p, u32 n) {
    u8 sum = 0;
    for (u32 i = 0; i < n; ++i) sum = static_cast<u8>(sum + p[i]);
    return sum;
}

// The model's own scan is not traced: it would cost as much as the search.
__attribute__((noinline, no_sanitize("coverage"))) bool valid_rsdp(u32 address) {
    const u8* p = low(address);
    if (p[0] != 'R' || std::memcmp(p, "RSD PTR ", 8) != 0 || byte_sum(p, 20) != 0) return false;
    return p[15] <= 1 || byte_sum(p, 36) == 0;
}

__attribute__((noinline, no_sanitize("coverage"))) u32 model_scan() {
    u16 segment;
    std::memcpy(&segment, low(0x40e), 2);
    if (segment > 0x40)
        for (u32 a = segment * 16u; a < segment * 16u + ebda_window; a += 16)
            if (valid_rsdp(a)) return a;
    for (u32 a = bios_start; a < bios_end; a += 16)
        if (valid_rsdp(a)) return a;
    return 0;
}

// A candidate: the right signature or a near miss, a revision, and a sum
// over 20 and over 36 bytes that is right or off by the input's amount.
void place_candidate(FuzzedDataProvider& fdp, u32 address) {
    u8* p = low(address);
    std::memcpy(p, one_in(fdp, 8) ? "RSD PTR!" : "RSD PTR ", 8);
    for (u32 i = 8; i < 36; ++i) p[i] = fdp.ConsumeIntegral<u8>();
    p[15] = fdp.ConsumeIntegralInRange<u8>(0, 3);
    const u8 off20 = one_in(fdp, 4) ? fdp.ConsumeIntegral<u8>() : 0;
    const u8 off36 = one_in(fdp, 4) ? fdp.ConsumeIntegral<u8>() : 0;
    p[8] = static_cast<u8>(p[8] - byte_sum(p, 20) + off20);  // the checksum byte
    p[32] = static_cast<u8>(p[32] - byte_sum(p, 36) + off36);  // the extended checksum byte
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static records::boot_param_page* const page = [] {
        fake::state().low_memory = std::vector<u8>(low_memory_size, 0);
        memory = fake::low(0);
        return static_cast<records::boot_param_page*>(std::calloc(1, sizeof(records::boot_param_page)));
    }();
    FuzzedDataProvider fdp(data, size);
    std::memset(page, 0, sizeof(*page));
    stub::active_param_page = page;
    stub::con_cols = stub::con_rows = stub::console_serial_port = 0;

    if (one_in(fdp, 8)) page->rsdp_address = fdp.ConsumeIntegral<u64>();
    records::efi_loader_record& rec = page->efi_loader;
    const int signature = fdp.ConsumeIntegralInRange<int>(0, 3);
    rec.loader_signature = signature == 0   ? records::signature_el32
                           : signature == 1 ? records::signature_el64
                           : signature == 2 ? 0
                                            : fdp.ConsumeIntegral<u32>();
    if (one_in(fdp, 8)) rec.systab_high = fdp.ConsumeIntegral<u32>();
    if (one_in(fdp, 8)) rec.memmap_high = fdp.ConsumeIntegral<u32>();
    const bool wide = rec.loader_signature == records::signature_el64;

    // The configuration table and the system table, each exactly as long as
    // the layout makes it.
    const u32 entry_size = wide ? 24 : 20;
    const u32 given = fdp.ConsumeIntegralInRange<u32>(0, 12);
    // NumberOfTableEntries: the entries given, more (up to the bound and
    // past it), or a 64-bit count with a high half.
    u64 count = given;
    if (one_in(fdp, 4)) count = fdp.ConsumeIntegralInRange<u32>(0, config_entries_max + 8);
    if (one_in(fdp, 16)) count = fdp.ConsumeIntegral<u32>();
    if (wide && one_in(fdp, 16)) count |= u64{fdp.ConsumeIntegralInRange<u32>(1, ~0u)} << 32;
    const u32 allocated = count <= config_entries_max && count > given ? static_cast<u32>(count) : given;
    u8* config = static_cast<u8*>(std::calloc(allocated ? allocated : 1, entry_size));
    struct entry {
        int guid;  // 0 ACPI 2.0, 1 ACPI 1.0, 2 another
        u64 table;
    };
    std::vector<entry> entries(given);
    for (u32 i = 0; i < given; ++i) {
        entry& e = entries[i];
        e.guid = fdp.ConsumeIntegralInRange<int>(0, 2);
        const efi::guid other = {fdp.ConsumeIntegral<u32>(), 0x2d88, 0x11d3, {0x9a, 0x16, 0, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
        const efi::guid& g = e.guid == 0 ? efi::acpi_20_table_guid : e.guid == 1 ? efi::acpi_table_guid : other;
        e.table = fdp.ConsumeIntegral<u32>();
        if (wide && one_in(fdp, 8)) e.table |= u64{fdp.ConsumeIntegral<u32>()} << 32;
        std::memcpy(config + i * entry_size, &g, 16);
        std::memcpy(config + i * entry_size + 16, &e.table, wide ? 8 : 4);
    }
    // ConfigurationTable: the entries, none, above 4 GiB, or so close to
    // 4 GiB that the entries counted would run past it.
    u64 table = stub::addr_of(config);
    const int placement = fdp.ConsumeIntegralInRange<int>(0, 15);
    if (placement == 1) table = 0;
    if (placement == 2 && wide) table |= u64{fdp.ConsumeIntegralInRange<u32>(1, ~0u)} << 32;
    const bool table_past_top = placement == 3 && count >= 1 && count <= config_entries_max;
    if (table_past_top) table = (u64{1} << 32) - fdp.ConsumeIntegralInRange<u32>(1, u32(count) * entry_size - 1);

    const u32 systab_size = wide ? 0x78 : 0x48;
    u8* systab = static_cast<u8*>(std::malloc(systab_size));
    std::memset(systab, 0xee, systab_size);
    const bool signed_table = !one_in(fdp, 8);
    u64 signature_word = efi::system_table_signature;
    if (!signed_table) signature_word ^= u64{fdp.ConsumeIntegralInRange<u8>(1, 255)} << (8 * fdp.ConsumeIntegralInRange<int>(0, 7));
    std::memcpy(systab, &signature_word, 8);
    std::memcpy(systab + (wide ? 0x68 : 0x40), &count, wide ? 8 : 4);
    std::memcpy(systab + (wide ? 0x70 : 0x44), &table, wide ? 8 : 4);
    const int systab_placement = fdp.ConsumeIntegralInRange<int>(0, 15);
    rec.systab_low = stub::addr_of(systab);
    if (systab_placement == 1) rec.systab_low = 0;
    const bool systab_past_top = systab_placement == 2;
    if (systab_past_top) rec.systab_low = 0u - fdp.ConsumeIntegralInRange<u32>(1, systab_size - 1);

    // The BIOS areas: the EBDA segment, then candidates in the EBDA's first
    // KiB and in the BIOS area, and a few stray bytes.
    const u16 segment = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<u16>(0x9000, 0x9fc0) : fdp.ConsumeIntegral<u16>();
    std::memcpy(low(0x40e), &segment, 2);
    std::vector<u32> touched;
    const int candidates = fdp.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < candidates; ++i) {
        const bool in_ebda = fdp.ConsumeBool();
        const u32 from = in_ebda ? segment * 16u : bios_start;
        const u32 span = in_ebda ? ebda_window : bios_end - bios_start;
        u32 at = from + fdp.ConsumeIntegralInRange<u32>(0, span / 16 - 1) * 16;
        if (one_in(fdp, 8)) at += fdp.ConsumeIntegralInRange<u32>(1, 15);
        if (at + 36 > low_memory_size) at = low_memory_size - 36;
        place_candidate(fdp, at);
        touched.push_back(at);
    }

    // What the search must give.
    const int kind = rec.systab_high || rec.memmap_high ? stub::efi_firmware_none
                     : rec.loader_signature == records::signature_el64 ? stub::efi_firmware_64
                     : rec.loader_signature == records::signature_el32 ? stub::efi_firmware_32
                                                                       : stub::efi_firmware_none;
    bool want_halt = false;
    u64 want = page->rsdp_address;
    if (want == 0 && kind != stub::efi_firmware_none) {
        const bool usable =
            !systab_past_top && signed_table && count <= config_entries_max && table >> 32 == 0 && !table_past_top;
        if (rec.systab_low == 0 || (usable && table == 0)) want_halt = true;
        // Entries past the given ones are zeros: no GUID of theirs matches.
        for (int guid = 0; guid < 2 && usable && !want_halt && want == 0; ++guid)
            for (u32 i = 0; i < given && i < count; ++i) {
                const entry& e = entries[i];
                if (e.table >> 32) break;  // the search ends at a table above 4 GiB
                if (e.guid == guid) {
                    want = e.table;
                    break;
                }
            }
    }
    if (want == 0 && !want_halt) want = model_scan();

    bool halted = false;
    u64 got = 0;
    try {
        got = stub::locate_acpi_rsdp();
    } catch (const fake::halted&) {
        halted = true;
    }
    CHECK(halted == want_halt);
    if (!halted) CHECK(got == want);

    for (u32 at : touched) std::memset(low(at), 0, 36);
    std::memset(low(0x40e), 0, 2);
    std::free(systab);
    std::free(config);
    return 0;
}
