// load_initial_ramdisk over arbitrary Load File 2 answers: a provider on the
// RAM-disk device path (or on an empty path, or on another vendor's path, or
// none at all), now and then with a null interface; the size probe's status
// and size; the second call's status, the bytes it writes (never more than
// the buffer holds) and the byte count it reports (now and then any
// count at all); a TPM for the measurement or none; the hard limit; the PE
// road's image or the handover road's null one; noinitrd; one failing
// firmware call; and a LocateDevicePath, HandleProtocol or LocateProtocol
// that answers success and hands out nothing.
//
// Checks: on failure nothing stays allocated and no table is installed; on
// success with a table, the table is installed, 8 bytes of EfiLoaderData
// pool, and names bytes inside the RAM disk's pages that begin with what the
// provider wrote; the measured bytes are the RAM disk's first bytes, as
// many as the table publishes; on success without a table nothing stays
// allocated; a provider found with success but without a handle or an
// interface is no provider (the boot goes on without its RAM disk).
#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/initrd.h"
#include "efi/options.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u32;
using stub::u64;
using stub::u8;

struct provider_world {
    efi::load_file2_protocol protocol{};
    efi::tcg2_protocol tcg2{};
    efi::status probe_status = efi::buffer_too_small;
    u32 size = 0;  // what the probe reports
    efi::status load_status = efi::success;
    u32 written = 0;   // bytes the second call writes (at most the buffer)
    u32 reported = 0;  // the byte count it reports
    u8 seed = 0;
    unsigned calls = 0;
    unsigned hashes = 0;
    u64 hashed_data = 0, hashed_length = 0;
};
provider_world lf2;

u8 pattern(u32 i) { return static_cast<u8>(lf2.seed ^ (i * 13) ^ (i >> 9)); }

// The byte loops over the RAM disk are not traced: they would cost more
// than the rest of the run.
__attribute__((noinline, no_sanitize("coverage"))) void fill(u8* bytes, u32 n) {
    for (u32 i = 0; i < n; ++i) bytes[i] = pattern(i);
}

__attribute__((noinline, no_sanitize("coverage"))) bool filled(const u8* bytes, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (bytes[i] != pattern(i)) return false;
    return true;
}

efi::status load_file(efi::load_file2_protocol* self, efi::device_path* path, uint8_t boot_policy, efi::uintn* size,
                      void* buffer) {
    CHECK(self == &lf2.protocol && path && size && boot_policy == 0);
    ++lf2.calls;
    if (!buffer) {
        CHECK(lf2.calls == 1);
        *size = lf2.size;
        return lf2.probe_status;
    }
    CHECK(lf2.calls == 2);
    const u32 room = u32(*size);
    const u32 n = lf2.written < room ? lf2.written : room;
    fill(static_cast<u8*>(buffer), n);
    *size = lf2.reported;
    return lf2.load_status;
}

// Whether [address, address + length) lies in one outstanding page run.
bool in_pages(u64 address, u64 length) {
    for (const auto& [start, run] : fake::firmware().outstanding_pages)
        if (address >= start && address - start <= u64(run.pages) * 4096 &&
            length <= u64(run.pages) * 4096 - (address - start))
            return true;
    return false;
}

efi::status hash_log_extend_event(efi::tcg2_protocol*, uint64_t, efi::physical_address data, uint64_t length,
                                  efi::tcg2_event*) {
    CHECK(length > 0 && in_pages(data, length));
    ++lf2.hashes;
    lf2.hashed_data = data;
    lf2.hashed_length = length;
    return efi::success;
}

std::vector<u8> path_bytes(const void* p, size_t n) {
    const u8* b = static_cast<const u8*>(p);
    return std::vector<u8>(b, b + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();
    lf2 = {};
    lf2.protocol.load_file = load_file;
    lf2.tcg2.hash_log_extend_event = hash_log_extend_event;
    stub::noinitrd_flag = one_in(fdp, 16);
    stub::nochunk_flag = 0;

    // The provider's handle and path: the RAM disk's path, an empty one (it
    // then covers every path), another vendor's, or no provider.
    std::vector<u8> path = path_bytes(&stub::initrd_device_path, sizeof(stub::initrd_device_path));
    const int where = fdp.ConsumeIntegralInRange<int>(0, 7);
    if (where == 5) path = path_bytes(&stub::initrd_device_path.end, sizeof(stub::initrd_device_path.end));
    if (where == 6) path[4] ^= 0xff;  // the GUID's first byte
    if (where != 7) {
        const efi::handle h = fw.new_handle();
        fw.install_protocol(h, efi::device_path_protocol_guid, path.data());
        fw.install_protocol(h, efi::load_file2_protocol_guid, one_in(fdp, 16) ? nullptr : &lf2.protocol);
    }
    lf2.probe_status = fdp.ConsumeIntegralInRange<int>(0, 7) < 6 ? efi::buffer_too_small : fuzz_firmware::status(fdp);
    lf2.size = one_in(fdp, 8) ? fdp.ConsumeIntegral<u32>() : fdp.ConsumeIntegralInRange<u32>(0, 0x20000);
    lf2.load_status = fuzz_firmware::status(fdp);
    lf2.written = one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<u32>(0, 0x20000) : lf2.size;
    lf2.reported = one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<u32>(0, 0x20000) : lf2.written;
    lf2.seed = fdp.ConsumeIntegral<u8>();
    if (!one_in(fdp, 4)) fw.install_protocol(fw.new_handle(), efi::tcg2_protocol_guid, &lf2.tcg2);
    const u32 hard_limit = one_in(fdp, 4) ? fdp.ConsumeIntegral<u32>() : 0xffffffffu;
    const efi::loaded_image* image = one_in(fdp, 4) ? &fw.loaded_image : nullptr;
    fuzz_firmware::inject_failure(fdp, fw,
                                  {"LocateDevicePath", "HandleProtocol", "AllocatePages", "AllocatePool",
                                   "InstallConfigurationTable", "FreePages"});
    const bool free_fails = !fw.failures.empty() && fw.failures[0].name == "FreePages";
    if (one_in(fdp, 16)) lf2.reported = fdp.ConsumeIntegral<u32>();
    fuzz_firmware::inject_empty_success(fdp, fw, {"LocateDevicePath", "HandleProtocol", "LocateProtocol"});

    stub::initrd_config_table* const untouched = reinterpret_cast<stub::initrd_config_table*>(uintptr_t(0x5a5a5a5a));
    stub::initrd_config_table* table = untouched;
    const efi::status st = stub::load_initial_ramdisk(image, 0x37ffffff, hard_limit, &table);

    auto* installed = static_cast<stub::initrd_config_table*>(fw.config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID));
    // A provider's handle or interface handed out as nothing with success:
    // no provider, and without LoadOptions to name files no RAM disk.
    bool no_provider = false, failed = false;
    for (const fake::firmware_call& c : fw.calls) {
        if (!c.injected) continue;
        if (c.result != efi::success) failed = true;
        if (c.result == efi::success && (c.name == "LocateDevicePath" || c.name == "HandleProtocol")) no_provider = true;
    }
    if (no_provider && !failed) CHECK(st == efi::success && table == untouched && !installed);
    if (st != efi::success) {
        CHECK(table == untouched && !installed);
        CHECK(fw.outstanding_pools.empty());
        if (!free_fails) CHECK(fw.outstanding_pages.empty());
    } else if (table != untouched) {
        CHECK(table == installed);
        const auto pool = fw.outstanding_pools.find(stub::addr_of(table));
        CHECK(pool != fw.outstanding_pools.end() && pool->second.type == efi::loader_data &&
              pool->second.size == sizeof(stub::initrd_config_table));
        CHECK(fw.outstanding_pools.size() == 1 && fw.outstanding_pages.size() == 1);
        CHECK(in_pages(table->initrd_base, table->initrd_size));
        const u8* bytes = stub::ptr_at<const u8>(table->initrd_base);
        const u32 held = table->initrd_size < lf2.written ? table->initrd_size : lf2.written;
        CHECK(filled(bytes, held));
        CHECK(lf2.hashes <= 1);
        if (lf2.hashes) CHECK(lf2.hashed_data == table->initrd_base && lf2.hashed_length == table->initrd_size);
    } else {
        CHECK(!installed && fw.outstanding_pools.empty() && fw.outstanding_pages.empty());
    }
    return 0;
}
