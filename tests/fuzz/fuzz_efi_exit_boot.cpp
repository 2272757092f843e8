// exit_boot over arbitrary memory maps: descriptors of any type (also above
// 14), sizes, gaps and strides (also shorter than a descriptor), enough of
// them to need the e820 extension node; a boot loader's setup_data chain; a
// map that changes right before up to three calls (the GetMemoryMap reads,
// the stub's own AllocatePool, InstallConfigurationTable and the
// DisconnectController of the PCI shutdown, ExitBootServices), descriptors
// taken out or put in, now and then with a new descriptor size; a map key
// that goes stale before the first ExitBootServices; one failing firmware
// call; the PCI bus-master shutdown over up to three devices, or none; and a
// firmware whose GetMemoryMap or LocateHandle claims more bytes than it
// wrote.
//
// Checks: on success boot services are gone and no call followed; the
// page's efi_loader_record describes the published final snapshot, which
// holds the firmware's final map unless the firmware claimed more bytes
// than it wrote; the e820 entries in the page and in the extension node
// (appended after the loader's nodes) are what a plain model of the
// conversion makes of that snapshot, merges included; no map halts the
// conversion after the exit (the final snapshot holds no more descriptors,
// at the stride it was read with, than the page and the node hold, so a map
// that grows past them fails before the exit or at its retry); the sizing
// probe follows the PCI shutdown's last disconnect; a read that claims more
// bytes than its buffer fails; a firmware that tells the truth and a map
// that never outgrows a read's room (the snapshot's probe and 8 more, at
// most what the sizing probe sized the node for, or the page's 128) end in
// success unless the key is stale at both exits; a failure leaves boot
// services alive, and one before the first ExitBootServices nothing
// allocated.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "efi/exit_boot.h"
#include "efi/options.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u16;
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
    records::boot_param_page page{};
    const fuzz_firmware::loader_chain chain(fdp, page);

    fw.descriptor_size = fuzz_firmware::descriptor_size(fdp);
    descriptor_maker make{fdp, fdp.ConsumeIntegralInRange<u64>(0, 16) * 0x100000};
    const size_t count = fuzz_firmware::map_length(fdp);
    for (size_t i = 0; i < count; ++i) fw.memory_map.push_back(make.next());

    // The map changes before some of the calls; the key may go stale
    // before the first ExitBootServices.
    const u32 stride = fw.descriptor_size;
    fuzz_firmware::change_map_while_working(
        fdp, fw, {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "ExitBootServices", "DisconnectController"},
        [&] { return make.next(); });
    const bool stale = fdp.ConsumeBool();
    // The map's length at each GetMemoryMap, the sizing probe first.
    std::vector<size_t> lengths;
    std::vector<u32> strides;
    fuzz_firmware::also_before_call(fw, [&](const fake::firmware_call& c) {
        if (c.name == "GetMemoryMap") {
            lengths.push_back(fw.memory_map.size());
            strides.push_back(fw.descriptor_size);
        }
        if (c.name == "ExitBootServices" && c.nth == 1 && stale) fw.touch_map();
    });
    fuzz_firmware::inject_failure(fdp, fw,
                                  {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "ExitBootServices"});

    // The PCI shutdown before the exit, with devices whose disconnects may
    // change the map.
    const int devices = one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<int>(0, 3) : -1;
    stub::disable_early_pci_dma_flag = devices >= 0;
    for (int i = 0; i < devices; ++i) {
        static constexpr u16 classes[] = {0x0200, efi::pci_class_bridge_pci, efi::pci_class_display_vga};
        fw.add_pci(fdp.ConsumeIntegralInRange<u32>(0, 3), u32(i), 0, 0x8086, 0x1000,
                   classes[fdp.ConsumeIntegralInRange<size_t>(0, std::size(classes) - 1)]);
    }
    fuzz_firmware::inject_size_excess(fdp, fw, {"GetMemoryMap", "LocateHandle"});

    bool halted = false;
    efi::status st = efi::success;
    try {
        st = stub::exit_boot(fw.image_handle(), &page);
    } catch (const fake::halted&) {
        halted = true;
    }
    fw.before_call = nullptr;
    CHECK(fw.calls_after_exit().empty());
    CHECK(!halted);

    // The descriptors the sizing probe reported; one answered by an injected
    // EFI_BUFFER_TOO_SMALL told the stub nothing: it sized the node for none.
    const std::vector<fake::firmware_call> reads = fw.calls_named("GetMemoryMap");
    const u32 probed = !reads.empty() && !reads[0].injected && strides[0] ? u32(lengths[0]) : 0;

    // The node is sized after everything the stub itself does to the map
    // before the exit but allocate: no disconnect follows the sizing probe.
    bool probed_yet = false;
    for (const fake::firmware_call& c : fw.calls) {
        probed_yet |= c.name == "GetMemoryMap";
        CHECK(!probed_yet || c.name != "DisconnectController");
    }

    // A read that claims more than its buffer fails the exit.
    for (const fake::firmware_call& c : reads)
        if (c.args[1] && c.result == efi::success && c.out > c.args[0]) CHECK(st != efi::success);
    const bool truthful = fw.failures.empty() && !fw.size_excess.count("GetMemoryMap") &&
                          stride >= sizeof(efi::memory_descriptor) &&
                          std::count(strides.begin(), strides.end(), stride) == std::ssize(strides);
    // With a truthful firmware the exit fails only for a map that outgrew a
    // read's room (the snapshot's probe and 8 more, at most the sizing
    // probe's count and 8 more, or the page's 128) or for a key that is
    // stale at both exits.
    if (truthful && reads.size() >= 3) {
        const size_t limit = std::max<size_t>(records::e820_max_entries, probed + stub::snapshot_spare_descriptors);
        const size_t room = std::min(lengths[1] + stub::snapshot_spare_descriptors, limit);
        bool fit = true;
        for (size_t i = 2; i < lengths.size(); ++i) fit &= lengths[i] <= room;
        const std::vector<fake::firmware_call> exits = fw.calls_named("ExitBootServices");
        const bool refused_twice = exits.size() == 2 && exits[1].result != efi::success;
        if (fit && !refused_twice) CHECK(st == efi::success);
    }

    if (st != efi::success) {
        CHECK(!fw.boot_services_exited);
        // Before the first ExitBootServices the node goes back too.
        if (fw.count("ExitBootServices") == 0) CHECK(fw.outstanding_pools.empty());
        return 0;
    }
    CHECK(fw.boot_services_exited);

    // The loader record names the published snapshot.
    const records::efi_loader_record& rec = page.efi_loader;
    CHECK(rec.loader_signature == records::signature_el32 && rec.systab_low == stub::addr_of(fw.system_table()));
    CHECK(rec.systab_high == 0 && rec.memmap_high == 0 && rec.desc_size == fw.descriptor_size);
    const auto* snapshot = static_cast<const stub::efi_map_record*>(fw.config_table(stub::exit_memmap_table_guid));
    CHECK(snapshot && rec.memmap_low == stub::addr_of(snapshot->descriptors()) && rec.memmap_size == snapshot->map_size);
    CHECK(page.above_1m_kib == stub::above_1m_kib);

    // The final map as the kernel reads it from the snapshot: the firmware's
    // map, unless the firmware claimed more than it wrote (whatever the
    // buffer held past its descriptors is then part of the claim).
    std::vector<efi::memory_descriptor> published(stub::whole_descriptors(snapshot->map_size, fw.descriptor_size));
    for (size_t i = 0; i < published.size(); ++i)
        std::memcpy(&published[i], snapshot->descriptors() + i * fw.descriptor_size, sizeof(published[i]));
    if (!fw.size_excess.count("GetMemoryMap") && fw.descriptor_size >= sizeof(efi::memory_descriptor)) {
        CHECK(published.size() == fw.memory_map.size());
        for (size_t i = 0; i < published.size(); ++i)
            CHECK(published[i].type == fw.memory_map[i].type &&
                  published[i].physical_start == fw.memory_map[i].physical_start &&
                  published[i].number_of_pages == fw.memory_map[i].number_of_pages &&
                  published[i].attribute == fw.memory_map[i].attribute);
    }
    CHECK(fits(published, fw.descriptor_size, probed));
    const std::vector<records::e820_entry> want = model_entries(published, fw.descriptor_size);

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
