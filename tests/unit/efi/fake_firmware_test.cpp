// The fake firmware's own contract, which every EFI test relies on.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fakes/fake_firmware.h"

namespace {

// Drives the fake UEFI firmware through the tables an EFI program would use, then checks both the
// returned statuses and the state the fake records. The fixture resets the shared firmware object
// before each test and takes boot services from its system table. Tests arrange state through fw,
// make calls through the service tables and inspect the result through fw again. Order matters
// within a test, because recorded calls, occurrence numbers and outstanding allocations build up
// from one call to the next.
struct FakeFirmwareTest : ::testing::Test {
    fake::firmware_state* fw = nullptr;
    efi::boot_services* bs = nullptr;
    void SetUp() override {
        fake::reset_firmware();
        fw = &fake::firmware();
        bs = fw->system_table()->boot;
    }
};

TEST_F(FakeFirmwareTest, SystemTableLooksLikeFirmware) {
    efi::system_table* st = fw->system_table();
    EXPECT_EQ(st->hdr.signature, efi::system_table_signature);
    ASSERT_NE(st->boot, nullptr);
    ASSERT_NE(st->runtime, nullptr);
    ASSERT_NE(st->con_out, nullptr);

    void* iface = nullptr;
    ASSERT_EQ(bs->handle_protocol(fw->image_handle(), &efi::loaded_image_protocol_guid, &iface), efi::success);
    EXPECT_EQ(iface, &fw->loaded_image);
    fw->set_load_options(u"ab");
    // The size is in bytes and includes the terminator: two characters plus the null, at 2 bytes
    // each, give 6.
    EXPECT_EQ(fw->loaded_image.load_options_size, 6u);

    st->con_out->output_string(st->con_out, reinterpret_cast<const efi::char16*>(u"hi\r\n"));
    EXPECT_EQ(fw->console_ascii(), "hi\r\n");
}

TEST_F(FakeFirmwareTest, MemoryMapProbeStrideAndKey) {
    fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 4),
                      fake::descriptor(efi::loader_data, 0x200000, 1)};
    // A stride larger than the 40-byte record exposes callers that step by sizeof instead of the
    // reported descriptor size. Two descriptors then need 2 * 56 = 112 bytes.
    fw->descriptor_size = 56;
    efi::uintn size = 0, key = 0, dsize = 0;
    uint32_t version = 0;
    // A null buffer of size zero is the sizing probe: the call fails, yet still fills in the
    // needed size and the stride.
    EXPECT_EQ(bs->get_memory_map(&size, nullptr, &key, &dsize, &version), efi::buffer_too_small);
    EXPECT_EQ(size, 112u);
    EXPECT_EQ(dsize, 56u);

    std::vector<uint8_t> buf(size);
    ASSERT_EQ(bs->get_memory_map(&size, reinterpret_cast<efi::memory_descriptor*>(buf.data()), &key, &dsize,
                                 &version),
              efi::success);
    efi::memory_descriptor second;
    // The second record starts at one stride, byte 56; indexing a descriptor array would read from
    // byte 40, inside the filler.
    std::memcpy(&second, buf.data() + 56, sizeof(second));
    EXPECT_EQ(second.physical_start, 0x200000u);
    EXPECT_EQ(buf[40], 0xcc);  // filler past the 40-byte record

    // Allocations change the key; ExitBootServices checks it.
    void* pool = nullptr;
    ASSERT_EQ(bs->allocate_pool(efi::loader_data, 16, &pool), efi::success);
    EXPECT_EQ(bs->exit_boot_services(fw->image_handle(), key), efi::invalid_parameter);
    // The refused exit leaves boot services running, so a second attempt with the current key can
    // succeed.
    EXPECT_EQ(bs->exit_boot_services(fw->image_handle(), fw->map_key), efi::success);

    // After the exit every call is recorded as such and does nothing.
    EXPECT_EQ(bs->free_pool(pool), efi::unsupported);
    // The refused free leaves the pool on the books, and the successful exit itself does not count
    // as a call after exit.
    EXPECT_EQ(fw->outstanding_pools.size(), 1u);
    ASSERT_EQ(fw->calls_after_exit().size(), 1u);
    EXPECT_EQ(fw->calls_after_exit()[0].name, "FreePool");
}

TEST_F(FakeFirmwareTest, FailureInjectionHitsTheChosenOccurrence) {
    // Occurrences count from 1, so the first allocation passes and only the second fails.
    fw->fail("AllocatePool", 2, efi::out_of_resources);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(bs->allocate_pool(efi::loader_data, 8, &a), efi::success);
    EXPECT_EQ(bs->allocate_pool(efi::loader_data, 8, &b), efi::out_of_resources);
    EXPECT_EQ(bs->allocate_pool(efi::loader_data, 8, &c), efi::success);
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(fw->calls[1].injected);
    // An injected failure still uses up its occurrence number, which makes the next allocation the
    // third.
    EXPECT_EQ(fw->calls[2].nth, 3u);
    EXPECT_EQ(fw->outstanding_pools.size(), 2u);
    // This passes the address of the local variable, not the pool address stored in it.
    EXPECT_EQ(bs->free_pool(&a), efi::invalid_parameter);  // not a pool
}

TEST_F(FakeFirmwareTest, ExitThrowsWithTheStatus) {
    try {
        bs->exit(fw->image_handle(), efi::load_error, 0, nullptr);
        // The fake leaves Exit by throwing, so reaching this line means control came back to the
        // caller.
        FAIL() << "Exit returned";
    } catch (const fake::efi_exit& e) {
        EXPECT_EQ(e.status, efi::load_error);
        EXPECT_EQ(e.image, fw->image_handle());
    }
    EXPECT_EQ(fw->calls.back().name, "Exit");
}

TEST_F(FakeFirmwareTest, ConfigurationTablesAndHandles) {
    int x = 0, y = 0;
    ASSERT_EQ(bs->install_configuration_table(&efi::acpi_20_table_guid, &x), efi::success);
    ASSERT_EQ(bs->install_configuration_table(&efi::acpi_20_table_guid, &y), efi::success);  // replaces
    EXPECT_EQ(fw->system_table()->number_of_table_entries, 1u);
    EXPECT_EQ(fw->system_table()->configuration[0].vendor_table, &y);
    // A null table removes the entry for its GUID; removing it again finds nothing.
    ASSERT_EQ(bs->install_configuration_table(&efi::acpi_20_table_guid, nullptr), efi::success);
    EXPECT_EQ(fw->system_table()->number_of_table_entries, 0u);
    EXPECT_EQ(bs->install_configuration_table(&efi::acpi_20_table_guid, nullptr), efi::not_found);

    efi::handle h1 = fw->new_handle(), h2 = fw->new_handle();
    fw->install_protocol(h1, efi::rng_protocol_guid, &x);
    fw->install_protocol(h2, efi::rng_protocol_guid, &y);
    efi::uintn size = 0;
    EXPECT_EQ(bs->locate_handle(efi::by_protocol, &efi::rng_protocol_guid, nullptr, &size, nullptr),
              efi::buffer_too_small);
    // The size is in bytes, not handles: two matches at 4 bytes each. The next call passes it back
    // as the buffer's capacity.
    EXPECT_EQ(size, 8u);
    efi::handle found[2] = {};
    ASSERT_EQ(bs->locate_handle(efi::by_protocol, &efi::rng_protocol_guid, nullptr, &size, found), efi::success);
    EXPECT_EQ(found[0], h1);
    EXPECT_EQ(found[1], h2);
    void* iface = nullptr;
    ASSERT_EQ(bs->locate_protocol(&efi::rng_protocol_guid, nullptr, &iface), efi::success);
    // With two handles carrying the protocol, the interface of the one installed first is
    // returned.
    EXPECT_EQ(iface, &x);
    EXPECT_EQ(bs->locate_protocol(&efi::memory_attribute_protocol_guid, nullptr, &iface), efi::not_found);
}

TEST_F(FakeFirmwareTest, PagesHonourTheirBoundsAndAreRealMemory) {
    efi::physical_address max = 0x3fffffff;
    ASSERT_EQ(bs->allocate_pages(efi::allocate_max_address, efi::loader_data, 3, &max), efi::success);
    // The limit is inclusive and applies to the last byte: three pages may start no higher than
    // 0x3fffd000, ending at 0x3fffffff.
    EXPECT_LE(max + 3 * 4096 - 1, 0x3fffffffu);
    std::memset(reinterpret_cast<void*>(uintptr_t(max)), 0, 3 * 4096);

    // A fixed address must be free memory of the map.
    efi::physical_address at = 0x10000000;
    EXPECT_EQ(bs->allocate_pages(efi::allocate_address, efi::loader_code, 1, &at), efi::not_found);
    fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x10000000, 16)};
    ASSERT_EQ(bs->allocate_pages(efi::allocate_address, efi::loader_code, 2, &at), efi::success);
    EXPECT_EQ(at, 0x10000000u);
    *reinterpret_cast<volatile uint8_t*>(uintptr_t(at) + 8191) = 1;
    // This is the second of the two pages just allocated, so it is no longer free.
    efi::physical_address overlap = 0x10001000;
    EXPECT_EQ(bs->allocate_pages(efi::allocate_address, efi::loader_code, 1, &overlap), efi::not_found);
    EXPECT_EQ(bs->free_pages(at, 2), efi::success);
    // Entries count allocations, not pages: the three-page block from the start of the test is the
    // one left.
    EXPECT_EQ(fw->outstanding_pages.size(), 1u);
}

TEST_F(FakeFirmwareTest, VariablesAnswerWithTheirSize) {
    fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1, 0}, 6);
    uint8_t data[2] = {};
    // One byte is too small for the two-byte value; the failed call raises size to 2, which lets
    // the identical second call succeed.
    efi::uintn size = 1;
    uint32_t attributes = 0;
    const auto* name = reinterpret_cast<const efi::char16*>(u"SecureBoot");
    EXPECT_EQ(fw->system_table()->runtime->get_variable(name, &efi::global_variable_guid, &attributes, &size, data),
              efi::buffer_too_small);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(fw->system_table()->runtime->get_variable(name, &efi::global_variable_guid, &attributes, &size, data),
              efi::success);
    EXPECT_EQ(attributes, 6u);
    EXPECT_EQ(fw->calls.back().text, u"SecureBoot");
}

TEST_F(FakeFirmwareTest, SizesLieOnlyWhereAskedAndOnlyOnSuccess) {
    // The probes answer the true size; a successful call claims the excess
    // beyond what it wrote, however little it wrote.
    fw->memory_map = {fake::descriptor(efi::conventional_memory, 0x100000, 4)};
    fw->size_excess["GetMemoryMap"] = 7;
    fw->size_excess["LocateHandle"] = 2;
    fw->size_excess["GetVariable"] = 3;
    efi::uintn size = 0, key = 0, dsize = 0;
    uint32_t version = 0;
    EXPECT_EQ(bs->get_memory_map(&size, nullptr, &key, &dsize, &version), efi::buffer_too_small);
    EXPECT_EQ(size, 48u);
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(bs->get_memory_map(&size, reinterpret_cast<efi::memory_descriptor*>(buf.data()), &key, &dsize,
                                 &version),
              efi::success);
    EXPECT_EQ(size, 55u);

    int x = 0;
    const efi::handle h = fw->new_handle();
    fw->install_protocol(h, efi::rng_protocol_guid, &x);
    efi::handle found[2] = {};
    size = 0;
    EXPECT_EQ(bs->locate_handle(efi::by_protocol, &efi::rng_protocol_guid, nullptr, &size, nullptr),
              efi::buffer_too_small);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(bs->locate_handle(efi::by_protocol, &efi::rng_protocol_guid, nullptr, &size, found), efi::success);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(found[1], nullptr);  // nothing written past the one handle

    fw->set_variable(u"SecureBoot", efi::global_variable_guid, {1});
    uint8_t byte = 0;
    size = 1;
    EXPECT_EQ(fw->system_table()->runtime->get_variable(reinterpret_cast<const efi::char16*>(u"SecureBoot"),
                                                        &efi::global_variable_guid, nullptr, &size, &byte),
              efi::success);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(byte, 1u);

    // A protocol taken away leaves its handle and the handle's others.
    fw->install_protocol(h, efi::pci_io_protocol_guid, &x);
    fw->uninstall_protocol(h, efi::rng_protocol_guid);
    void* iface = nullptr;
    EXPECT_EQ(bs->handle_protocol(h, &efi::rng_protocol_guid, &iface), efi::unsupported);
    EXPECT_EQ(bs->handle_protocol(h, &efi::pci_io_protocol_guid, &iface), efi::success);
}

TEST_F(FakeFirmwareTest, AnInjectedSuccessHandsOutNothing) {
    fw->fail("HandleProtocol", 1, efi::success);
    void* iface = nullptr;
    EXPECT_EQ(bs->handle_protocol(fw->image_handle(), &efi::loaded_image_protocol_guid, &iface), efi::success);
    EXPECT_EQ(iface, nullptr);
    EXPECT_TRUE(fw->calls.back().injected);
}

}  // namespace
