// The RSDP search: the page's own value, the EFI configuration table in both
// layouts, and the scan of the EBDA and the BIOS read-only area.
#include <cstring>
#include <vector>

#include "kaslr/acpi_rsdp.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

using namespace kaslr_test;

// What the console shows last when a search halts. The two halting tests append it to the error
// text they expect.
constexpr char halted_tail[] = " -- System halted";

// Writes an RSDP at a fixed low address with correct checksums.
void put_rsdp(u32 address, u8 revision) {
    // The two sums depend on this order: the second covers the first 20 bytes, so byte 8 must be
    // final before byte 32 is worked out. With revision 0 the signature and 0xaa add up to 0xc9
    // modulo 256, and byte 8 becomes 0x37. With revision 2 the first 20 bytes then sum to 0, 36
    // and 0x55 add 0x79, and byte 32 becomes 0x87.
    u8* p = fake::low(address);
    std::memset(p, 0, 36);
    std::memcpy(p, "RSD PTR ", 8);
    p[15] = revision;
    p[16] = 0xaa;  // an RSDT address, so that the sums are not trivially 0
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + p[i]);
    p[8] = static_cast<u8>(-sum);  // checksum byte
    if (revision > 1) {
        p[20] = 36;
        p[24] = 0x55;
        sum = 0;
        for (int i = 0; i < 36; ++i) sum = static_cast<u8>(sum + p[i]);
        p[32] = static_cast<u8>(-sum);  // extended checksum byte
    }
}

// The word at 0x40e holds a real-mode segment, so the area starts at 16 times its value: 0x9fc0
// stands for 0x9fc00.
void set_ebda_segment(uint16_t segment) { std::memcpy(fake::low(0x40e), &segment, 2); }

struct Rsdp : KaslrTest {};

TEST_F(Rsdp, AddressInThePageIsReturnedSilently) {
    page.rsdp_address = 0x123456789ull;
    // A scan would find this valid table, so the result shows that the page's value ends the
    // search first. That value lies above 4 GiB, which also shows that its upper half is kept.
    put_rsdp(0xe0000, 0);
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0x123456789ull);
    EXPECT_EQ(console(), "");
}

TEST_F(Rsdp, BiosBootScansEbdaFirstThenTheRomArea) {
    // Both places hold a valid table and the lower one has to win. The page is zeroed, so no EFI
    // loader signature is set, which accounts for the console line.
    set_ebda_segment(0x9fc0);
    put_rsdp(0x9fc00 + 0x30, 2);
    put_rsdp(0xe0000, 0);
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0x9fc30u);
    EXPECT_EQ(console(), "No EFI environment detected.\n");
}

// One row of the scan test. `prepare` writes the tables into cleared low memory, and `found` is
// the expected result, with 0 for no table.
struct scan_case {
    const char* name;
    uint16_t segment;
    std::function<void()> prepare;
    u64 found;
};

TEST_F(Rsdp, ScanTable) {
    // Adding 1 to a byte turns a sum of 0 into 1 modulo 256, so whichever checksum covers that
    // offset fails, whatever the byte held.
    auto corrupt = [](u32 address, int offset) { ++*fake::low(address + offset); };
    // Segment 0x40 would put the EBDA at 0x400 and 0x41 puts it at 0x410, so the pair of rows
    // fixes the lowest segment that is scanned. Offset 1008 is the last 16-byte step inside the
    // first KiB. Rows with segment 0 leave just the ROM area to search.
    const std::vector<scan_case> cases = {
        {"nothing anywhere", 0x9fc0, [] {}, 0},
        {"segment 0x40 skips the EBDA", 0x40, [] { put_rsdp(0x410, 0); put_rsdp(0xf0000, 0); }, 0xf0000},
        {"segment 0x41 scans it", 0x41, [] { put_rsdp(0x410, 0); put_rsdp(0xf0000, 0); }, 0x410},
        {"last EBDA position", 0x9fc0, [] { put_rsdp(0x9fc00 + 1008, 0); }, 0x9fc00 + 1008},
        {"one KiB past the EBDA start is not scanned", 0x9000, [] { put_rsdp(0x90000 + 1024, 0); }, 0},
        {"revision 0: bytes 20..35 do not matter",
         0,
         [] {
             put_rsdp(0xe1230, 0);
             std::memset(fake::low(0xe1230 + 20), 0x5a, 16);
         },
         0xe1230},
        {"revision 2 with a bad extended sum is skipped",
         0,
         [&] {
             put_rsdp(0xe0100, 2);
             // Byte 30 lies outside the 20-byte sum, so the extended sum alone fails here. The
             // good table behind it shows that the scan goes on after a rejected candidate.
             corrupt(0xe0100, 30);
             put_rsdp(0xe0200, 2);
         },
         0xe0200},
        {"bad 20-byte sum is skipped",
         0,
         [&] {
             put_rsdp(0xe0100, 0);
             // Byte 19 is the last one that the short sum covers.
             corrupt(0xe0100, 19);
             put_rsdp(0xfe000, 0);
         },
         0xfe000},
        {"revision 1 checks only 20 bytes",
         0,
         [&] {
             put_rsdp(0xe0100, 1);
             // The same damage as in the revision 2 row, yet the table is accepted, because the
             // extended sum is not looked at below revision 2.
             corrupt(0xe0100, 30);
         },
         0xe0100},
        {"unaligned signature is never found",
         0,
         [] {
             // One table sits 8 bytes off a 16-byte boundary and the other a single byte below
             // one; both have correct sums, so their position is what rules them out.
             put_rsdp(0xe0108, 0);
             put_rsdp(0xeffff, 0);
         },
         0},
        {"signature without the trailing blank", 0, [] { put_rsdp(0xe0100, 0); *fake::low(0xe0107) = 0; }, 0},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing comes first, since a table left by the row before could be found instead. It
        // also wipes the segment word, which therefore has to be written afterwards.
        std::fill(fake::state().low_memory.begin(), fake::state().low_memory.end(), 0);
        c.prepare();
        set_ebda_segment(c.segment);
        EXPECT_EQ(stub::locate_acpi_rsdp(), c.found);
    }
}

TEST_F(Rsdp, LastRomPositionIsTested) {
    // The checksums at 0xffff0 read on past 1 MiB.
    fake::state().low_memory.resize(0x100000 + 0x100);
    // 0xffff0 is the last 16-byte boundary below 1 MiB. A revision 2 table there runs up to
    // 0x100013, with 16 of its bytes below the boundary and 20 above.
    put_rsdp(0xffff0, 2);
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0xffff0u);
}

// A UEFI loader's tables in host memory: a system table and a configuration
// table in the 64-bit (24-byte entries) or 32-bit (20-byte entries) layout.
struct EfiTables : Rsdp {
    std::vector<u8> systab = std::vector<u8>(0x80, 0);
    // Growing this vector can move its data, so publish() has to follow the last add_entry().
    std::vector<u8> config;
    // Selects the entry size and the field offsets, so use() must come before add_entry() and
    // publish(). A test that changes the layout must also clear `config`.
    bool wide = true;

    void use(u32 signature) {
        wide = signature == records::signature_el64;
        page.efi_loader.loader_signature = signature;
        page.efi_loader.systab_low = addr_of(systab.data());
        std::memcpy(systab.data(), &efi::system_table_signature, 8);
    }
    void add_entry(const efi::guid& g, u64 table) {
        const size_t at = config.size();
        config.resize(at + (wide ? 24 : 20));
        std::memcpy(config.data() + at, &g, 16);
        if (wide)
            std::memcpy(config.data() + at + 16, &table, 8);
        else
            std::memcpy(config.data() + at + 16, &table, 4);
    }
    void publish() {
        const u32 table = addr_of(config.data());
        const u32 count = static_cast<u32>(config.size() / (wide ? 24 : 20));
        std::memcpy(systab.data() + (wide ? 0x70 : 0x44), &table, 4);
        std::memcpy(systab.data() + (wide ? 0x68 : 0x40), &count, 4);
    }
};

// Matches neither ACPI GUID. Put first, it makes the search step over an entry, which works only
// with the right entry size.
constexpr efi::guid other_guid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(EfiTables, Acpi20IsPreferredInEitherLayoutAndReturnedUnchecked) {
    for (u32 signature : {records::signature_el64, records::signature_el32}) {
        SCOPED_TRACE(signature == records::signature_el64 ? "EL64" : "EL32");
        config.clear();
        clear_console();
        use(signature);
        add_entry(other_guid, 0x1000);
        // The older GUID stands before the newer one, so taking the first match would give 0x2000.
        // No RSDP is written at 0x3000, hence a check of signature or sums would reject the
        // address.
        add_entry(efi::acpi_table_guid, 0x2000);
        add_entry(efi::acpi_20_table_guid, 0x3000);
        publish();
        EXPECT_EQ(stub::locate_acpi_rsdp(), 0x3000u);
        EXPECT_EQ(console(), "");
    }
}

TEST_F(EfiTables, Acpi10IsTheSecondChoice) {
    use(records::signature_el32);
    add_entry(other_guid, 0x1000);
    add_entry(efi::acpi_table_guid, 0x2000);
    publish();
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0x2000u);
}

TEST_F(EfiTables, NeitherGuidFallsBackToTheBiosScan) {
    use(records::signature_el64);
    add_entry(other_guid, 0x1000);
    publish();
    // With no ACPI entry the search reports the error and still scans low memory, where this table
    // is found.
    put_rsdp(0xe0040, 0);
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0xe0040u);
    EXPECT_EQ(console(), "Error getting RSDP address.\n");
}

TEST_F(EfiTables, EntryAbove4GibEndsEachSearch) {
    use(records::signature_el64);
    // 2^32 is the first address that does not fit in 32 bits. The search for each of the two GUIDs
    // stops here with its own error line, so the good entry behind it is not seen; low memory
    // holds no table either, and the result is 0.
    add_entry(other_guid, 0x100000000ull);
    add_entry(efi::acpi_20_table_guid, 0x3000);
    publish();
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0u);
    EXPECT_EQ(console(),
              "Error: EFI config table entry located above 4GB.\n"
              "Error: EFI config table entry located above 4GB.\n"
              "Error getting RSDP address.\n");

    // Behind the entry that matches, a high entry is never reached.
    config.clear();
    clear_console();
    add_entry(efi::acpi_20_table_guid, 0x3000);
    add_entry(other_guid, 0x100000000ull);
    publish();
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0x3000u);
    EXPECT_EQ(console(), "");
}

// A system table or configuration table that cannot be used is passed over
// like one without an ACPI entry: each case has an ACPI 2.0 entry that a
// search reading the tables as they stand would return. Tables whose bytes
// would reach past 4 GiB must not be read at all: the host process has
// nothing mapped at the top, so a read there would fault.
TEST_F(EfiTables, UnusableTablesFallBackToTheBiosScan) {
    struct table_case {
        const char* name;
        u32 signature;
        std::function<void(EfiTables&)> spoil;
        const char* message;
    };
    auto write_u32 = [](std::vector<u8>& v, size_t at, u32 value) { std::memcpy(v.data() + at, &value, 4); };
    const char* const bad_signature = "EFI system table has a bad signature.\n";
    const char* const systab_too_high = "EFI system table is located above 4GB and cannot be accessed.\n";
    const char* const config_too_high = "EFI config table is located above 4GB and cannot be accessed.\n";
    const char* const too_many = "EFI config table has too many entries.\n";
    const table_case cases[] = {
        {"no system-table signature", records::signature_el64, [](EfiTables& t) { t.systab[0] ^= 1; }, bad_signature},
        {"the signature of another table", records::signature_el32,
         [](EfiTables& t) { std::memcpy(t.systab.data(), &efi::dxe_services_signature, 8); }, bad_signature},
        {"ConfigurationTable above 4 GiB", records::signature_el64, [&](EfiTables& t) { write_u32(t.systab, 0x74, 1); },
         config_too_high},
        {"0x10000000 entries", records::signature_el32, [&](EfiTables& t) { write_u32(t.systab, 0x40, 0x10000000); },
         too_many},
        {"1025 entries", records::signature_el64, [&](EfiTables& t) { write_u32(t.systab, 0x68, 1025); }, too_many},
        {"a 64-bit count with a high half", records::signature_el64,
         [&](EfiTables& t) { write_u32(t.systab, 0x6c, 1); }, too_many},
        {"64-bit system table 0x70 bytes below 4 GiB", records::signature_el64,
         [](EfiTables& t) { t.page.efi_loader.systab_low = 0xffffff90; }, systab_too_high},
        {"32-bit system table 0x40 bytes below 4 GiB", records::signature_el32,
         [](EfiTables& t) { t.page.efi_loader.systab_low = 0xffffffc0; }, systab_too_high},
        {"32-bit entries from 20 bytes below 4 GiB", records::signature_el32,
         [&](EfiTables& t) {
             write_u32(t.systab, 0x44, 0xffffffec);
             write_u32(t.systab, 0x40, 2);
         },
         config_too_high},
        {"64-bit entries from 256 bytes below 4 GiB", records::signature_el64,
         [&](EfiTables& t) {
             write_u32(t.systab, 0x70, 0xffffff00);
             write_u32(t.systab, 0x68, 11);
         },
         config_too_high},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.name);
        systab.assign(systab.size(), 0);
        config.clear();
        clear_console();
        use(c.signature);
        add_entry(efi::acpi_20_table_guid, 0x3000);
        publish();
        c.spoil(*this);
        put_rsdp(0xe0040, 0);
        EXPECT_EQ(stub::locate_acpi_rsdp(), 0xe0040u);
        EXPECT_EQ(console(), std::string(c.message) + "Error getting RSDP address.\n");
    }

    // 1024 entries are searched, the last one included.
    systab.assign(systab.size(), 0);
    config.clear();
    clear_console();
    use(records::signature_el64);
    for (int i = 0; i < 1023; ++i) add_entry(other_guid, 0x1000);
    add_entry(efi::acpi_20_table_guid, 0x3000);
    publish();
    EXPECT_EQ(stub::locate_acpi_rsdp(), 0x3000u);
    EXPECT_EQ(console(), "");
}

TEST_F(EfiTables, HighHalvesMeanNoEfiAndNoHalt) {
    for (int which = 0; which < 2; ++which) {
        clear_console();
        use(records::signature_el32);
        // A low half of 0 by itself halts, as MissingSystemTableHalts shows. That the BIOS scan
        // runs instead means the high halves are tested first.
        page.efi_loader.systab_low = 0;
        page.efi_loader.systab_high = which == 0;
        page.efi_loader.memmap_high = which == 1;
        put_rsdp(0xe0040, 0);
        EXPECT_EQ(stub::locate_acpi_rsdp(), 0xe0040u);
        EXPECT_EQ(console(), "EFI system table is located above 4GB and cannot be accessed.\n");
    }
}

TEST_F(EfiTables, MissingSystemTableHalts) {
    use(records::signature_el64);
    page.efi_loader.systab_low = 0;
    // The fake machine halts by throwing, which returns control to the test so that the console
    // can be read.
    EXPECT_THROW(stub::locate_acpi_rsdp(), fake::halted);
    EXPECT_EQ(console(), std::string("EFI system table not found.\n\nEFI support advertised, but unable to locate "
                                     "system table.\n\n") +
                             halted_tail);
}

TEST_F(EfiTables, MissingConfigTableHalts) {
    use(records::signature_el32);
    publish();  // an empty table: address of no data, count 0
    // Whether data() of an empty vector is null is left to the library, so the address field of
    // the 32-bit layout is set to 0 explicitly.
    std::memset(systab.data() + 0x44, 0, 4);
    EXPECT_THROW(stub::locate_acpi_rsdp(), fake::halted);
    EXPECT_EQ(console(), std::string("\n\nEFI config table not found.\n\n") + halted_tail);
}

TEST_F(EfiTables, ReadersOfThePage) {
    // 7 is a marker: the check after the failing calls shows that `table` was not written.
    u32 table = 7;
    u32 count = 7;
    EXPECT_EQ(stub::efi_config_table_from_page(&page, nullptr, &count), -22);
    EXPECT_EQ(stub::efi_config_table_from_page(&page, &table, nullptr), -22);
    EXPECT_EQ(console(), "");

    // The page has neither a system table nor a signature. The message names the table, so its
    // address is checked before the signature.
    EXPECT_EQ(stub::efi_config_table_from_page(&page, &table, &count), -22);
    EXPECT_EQ(console(), "EFI system table not found.");

    clear_console();
    page.efi_loader.systab_low = addr_of(systab.data());  // no signature
    EXPECT_EQ(stub::efi_config_table_from_page(&page, &table, &count), -22);
    EXPECT_EQ(console(), "No EFI environment detected.\n");
    EXPECT_EQ(table, 7u);

    use(records::signature_el64);
    add_entry(efi::acpi_20_table_guid, 0x3000);
    publish();
    EXPECT_EQ(stub::efi_config_table_from_page(&page, &table, &count), 0);
    EXPECT_EQ(table, addr_of(config.data()));
    EXPECT_EQ(count, 1u);
    // The entry in memory would match, but a count of 0 means it is not examined.
    EXPECT_EQ(stub::find_vendor_table(&page, table, 0, efi::acpi_20_table_guid), 0u);
    EXPECT_EQ(stub::find_vendor_table(&page, table, 1, efi::acpi_table_guid), 0u);
    EXPECT_EQ(stub::find_vendor_table(&page, table, 1, efi::acpi_20_table_guid), 0x3000u);
    EXPECT_EQ(stub::efi_firmware_type(&page), stub::efi_firmware_64);
    page.efi_loader.loader_signature = records::signature_el32;
    EXPECT_EQ(stub::efi_firmware_type(&page), stub::efi_firmware_32);
}

}  // namespace
