// exit_boot over arbitrary memory maps: descriptors of any type (also above
// 14), sizes, gaps and strides (also shorter than a descriptor), enough of
// them to need the e820 extension node; a map that grows at one of the
// GetMemoryMap calls, a map key that goes stale before the first
// ExitBootServices, a boot loader's setup_data chain, and one failing
// firmware call.
//
// Checks: on success boot services are gone and no call followed; the
// page's efi_loader_record describes the published final snapshot; the
// e820 entries in the page and in the extension node (appended after the
// loader's nodes) are what a plain model of the conversion makes of the
// final map, merges included; no map halts the conversion after the exit
// (the final snapshot has no room for more descriptors than the page and
// the node hold, so a map that grows past them fails before); a failure
// leaves boot services alive, and one before the first ExitBootServices
// nothing allocated.
#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/exit_boot.h"
#include "efi/options.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u32;
using stub::u64;

struct descriptor_maker {
    FuzzedDataProvider& fdp;
    u64 at = 0;

    efi::memory_descriptor next() {
        if (one_in(fdp, 4)) at += fdp.ConsumeIntegralInRange<u64>(1, 64) * 4096;  // a gap
        if (one_in(fdp, 32)) at = fdp.ConsumeIntegral<u64>();
        // Mostly a few common types, so that neighbours merge.
        static constexpr u32 common[] = {efi::conventional_memory, efi::boot_services_data, efi::loader_data,
                                         efi::reserved_memory_type, efi::acpi_reclaim_memory};
        const u32 type = one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<u32>(0, 20)
                                        : common[fdp.ConsumeIntegralInRange<size_t>(0, std::size(common) - 1)];
        const u64 pages = one_in(fdp, 16) ? fdp.ConsumeIntegral<u64>() : fdp.ConsumeIntegralInRange<u64>(1, 256);
        efi::memory_descriptor d = fake::descriptor(type, at, pages, one_in(fdp, 8) ? fdp.ConsumeIntegral<u64>() : 0);
        at += pages * 4096;
        return d;
    }
};

// The conversion as a plain model: merged entries of the final map.
std::vector<records::e820_entry> model_entries(const std::vector<efi::memory_descriptor>& map, u32 stride) {
    std::vector<records::e820_entry> out;
    if (stride < sizeof(efi::memory_descriptor)) return out;
    for (const efi::memory_descriptor& d : map) {
        if (d.type >= stub::efi_e820_type_count) continue;
        const u32 type = stub::efi_e820_type_map[d.type];
        const u64 length = d.number_of_pages * 4096;
        if (!out.empty() && out.back().range_type == type &&
            out.back().range_base + out.back().range_length == d.physical_start) {
            out.back().range_length += length;
            continue;
        }
        out.push_back({d.physical_start, length, type});
    }
    return out;
}

// Whether the final map fits: the page's 128 entries, then a node made for
// `probed` descriptors, which at the 129th entry must hold one entry for
// every descriptor still to convert.
bool fits(const std::vector<efi::memory_descriptor>& map, u32 stride, u32 probed) {
    if (stride < sizeof(efi::memory_descriptor)) return true;
    const u64 spare = stub::snapshot_spare_descriptors;
    const u64 node = probed + spare > records::e820_max_entries
                         ? 16 + 20 * (probed + spare - records::e820_max_entries)
                         : 0;
    u32 entries = 0, type = 0;
    u64 end = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        const efi::memory_descriptor& d = map[i];
        if (d.type >= stub::efi_e820_type_count) continue;
        const u32 t = stub::efi_e820_type_map[d.type];
        if (entries && t == type && end == d.physical_start) {
            end += d.number_of_pages * 4096;
            continue;
        }
        if (entries == records::e820_max_entries) return node && 16 + 20 * u64(map.size() - i) <= node;
        ++entries;
        type = t;
        end = d.physical_start + d.number_of_pages * 4096;
    }
    return true;
}

bool same_entry(const records::e820_entry& a, const records::e820_entry& b) {
    return a.range_base == b.range_base && a.range_length == b.range_length && a.range_type == b.range_type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();
    stub::disable_early_pci_dma_flag = 0;
    records::boot_param_page page{};
    const fuzz_firmware::loader_chain chain(fdp, page);

    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 6: fw.descriptor_size = 40; break;
        case 7: fw.descriptor_size = fdp.ConsumeIntegralInRange<u32>(0, 80); break;
        default: fw.descriptor_size = 48; break;
    }
    descriptor_maker make{fdp, fdp.ConsumeIntegralInRange<u64>(0, 16) * 0x100000};
    const size_t count = one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<size_t>(100, 300)
                                        : fdp.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t i = 0; i < count; ++i) fw.memory_map.push_back(make.next());

    // The map grows before one GetMemoryMap call; the key may go stale
    // before the first ExitBootServices.
    const unsigned grow_at = fdp.ConsumeIntegralInRange<unsigned>(0, 4);
    std::vector<efi::memory_descriptor> growth(fdp.ConsumeIntegralInRange<size_t>(0, 20));
    for (efi::memory_descriptor& d : growth) d = make.next();
    const bool stale = fdp.ConsumeBool();
    u32 probed = 0;
    fw.before_call = [&](const fake::firmware_call& c) {
        if (c.name == "GetMemoryMap") {
            if (c.nth == grow_at) fw.memory_map.insert(fw.memory_map.end(), growth.begin(), growth.end());
            if (c.nth == 1) probed = fw.descriptor_size ? u32(fw.memory_map.size()) : 0;
        }
        if (c.name == "ExitBootServices" && c.nth == 1 && stale) fw.touch_map();
    };
    fuzz_firmware::inject_failure(fdp, fw,
                                  {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "ExitBootServices"});

    bool halted = false;
    efi::status st = efi::success;
    try {
        st = stub::exit_boot(fw.image_handle(), &page);
    } catch (const fake::halted&) {
        halted = true;
    }
    fw.before_call = nullptr;
    CHECK(fw.calls_after_exit().empty());
    // A sizing probe answered by an injected EFI_BUFFER_TOO_SMALL told the
    // stub nothing: it sized the node for no descriptors.
    for (const fake::firmware_call& c : fw.calls)
        if (c.name == "GetMemoryMap" && c.nth == 1 && c.injected) probed = 0;

    const std::vector<records::e820_entry> want = model_entries(fw.memory_map, fw.descriptor_size);
    CHECK(!halted);
    if (st != efi::success) {
        CHECK(!fw.boot_services_exited);
        // Before the first ExitBootServices the node goes back too.
        if (fw.count("ExitBootServices") == 0) CHECK(fw.outstanding_pools.empty());
        return 0;
    }
    CHECK(fw.boot_services_exited);
    CHECK(fits(fw.memory_map, fw.descriptor_size, probed));

    // The loader record names the published snapshot.
    const records::efi_loader_record& rec = page.efi_loader;
    CHECK(rec.loader_signature == records::signature_el32 && rec.systab_low == stub::addr_of(fw.system_table()));
    CHECK(rec.systab_high == 0 && rec.memmap_high == 0 && rec.desc_size == fw.descriptor_size);
    const auto* snapshot = static_cast<const stub::efi_map_record*>(fw.config_table(stub::exit_memmap_table_guid));
    CHECK(snapshot && rec.memmap_low == stub::addr_of(snapshot->descriptors()) && rec.memmap_size == snapshot->map_size);
    CHECK(page.above_1m_kib == stub::above_1m_kib);

    // The entries: the page's, then the extension node's.
    const u32 in_page = want.size() < records::e820_max_entries ? u32(want.size()) : records::e820_max_entries;
    CHECK(page.e820_count == in_page);
    for (u32 i = 0; i < in_page; ++i) CHECK(same_entry(page.e820_list[i], want[i]));
    const u32 node_at = chain.appended(page);
    if (want.size() > records::e820_max_entries) {
        CHECK(node_at != 0);
        const auto* node = stub::ptr_at<const records::setup_data_node>(node_at);
        CHECK(node->node_type == records::SETUP_E820_EXT && node->node_next == 0);
        CHECK(node->node_len == (want.size() - records::e820_max_entries) * sizeof(records::e820_entry));
        const auto* entries = reinterpret_cast<const records::e820_entry*>(node + 1);
        for (size_t i = records::e820_max_entries; i < want.size(); ++i)
            CHECK(same_entry(entries[i - records::e820_max_entries], want[i]));
    } else {
        CHECK(node_at == 0);
    }
    return 0;
}
