// collect_pci_option_roms and stop_pci_bus_masters over arbitrary PCI
// answers and a boot loader's setup_data chain: up to five PCI I/O handles
// (location, identity, class word, command register, option ROM of any
// claimed size with a null or real image, configuration reads and writes
// and GetLocation that fail, now and then a null interface), one failing
// firmware call, and a firmware that lies: a device's PCI I/O that comes
// (the last device's) or goes right before one of the LocateHandle calls,
// so that a size probe and its read answer for different handles; a
// HandleProtocol that answers success without an interface; LocateHandle
// reads that claim more bytes than they wrote.
//
// Checks: the loader's nodes stay as they were and the new nodes follow
// them, each a complete pci_rom_node of a device with a ROM of 1 byte to
// 16 MiB, in handle order, each in a pool block of its exact size; no other
// block stays allocated; without an injected failure or answer every such
// device that the read of the handles found has its node (none when that
// read failed), exactly the devices found by the shutdown's read that are
// off bus 0 and not VGA-compatible display controllers lose their drivers,
// and exactly the bridges among them whose bus-master bit was set have it
// cleared, every other bit kept.
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "efi/pci.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u16;
using stub::u32;
using stub::u64;
using stub::u8;

struct device_facts {
    fake::pci_device* device;
    bool null_interface;
    bool rom_usable;  // an image of 1 byte to 16 MiB
    u16 command_before;
};

u16 class_word(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return efi::pci_class_display_vga;
        case 1: return 0x0380;
        case 2: return efi::pci_class_bridge_pci;
        case 3: return 0x0200;
        default: return fdp.ConsumeIntegral<u16>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();
    records::boot_param_page page{};
    const fuzz_firmware::loader_chain chain(fdp, page);

    std::vector<device_facts> devices;
    const int count = fdp.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < count; ++i) {
        const u32 bus = fdp.ConsumeIntegralInRange<u32>(0, 3);
        const u32 slot = fdp.ConsumeIntegralInRange<u32>(0, 31);
        const u32 function = fdp.ConsumeIntegralInRange<u32>(0, 7);
        const u16 vendor = fdp.ConsumeIntegral<u16>();
        const u16 device_id = fdp.ConsumeIntegral<u16>();
        fake::pci_device& d = fw.add_pci(bus, slot, function, vendor, device_id, class_word(fdp));
        d.segment = fdp.ConsumeIntegralInRange<u32>(0, 1);
        d.set_config_word(efi::pci_command_offset, fdp.ConsumeIntegral<u16>());
        // The ROM: none, an image whose size is 0, real bytes, or a claim
        // past 16 MiB (whose image must not be read).
        bool rom_usable = false;
        switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
            case 3: break;
            case 4:
                d.set_rom({0x55});
                d.protocol.rom_size = 0;
                break;
            case 5:
                d.set_rom({0x55, 0xaa});
                d.protocol.rom_size = fdp.ConsumeBool() ? 0x1000001 : fdp.ConsumeIntegralInRange<u64>(0x1000001, ~u64{0});
                break;
            default: {
                std::vector<u8> rom = fdp.ConsumeBytes<u8>(fdp.ConsumeIntegralInRange<size_t>(1, 2048));
                if (rom.empty()) rom.push_back(0x55);
                d.set_rom(std::move(rom));
                rom_usable = true;
                break;
            }
        }
        for (u32 offset : {efi::pci_vendor_id_offset, efi::pci_device_id_offset, efi::pci_command_offset,
                           efi::pci_class_device_offset})
            if (one_in(fdp, 16)) d.read_status[offset] = fuzz_firmware::failure(fdp);
        if (one_in(fdp, 16))
            d.write_status[efi::pci_command_offset] = fuzz_firmware::failure(fdp);
        if (one_in(fdp, 16)) d.location_status = fuzz_firmware::failure(fdp);
        const bool null_interface = one_in(fdp, 16);
        if (null_interface) fw.install_protocol(d.handle, efi::pci_io_protocol_guid, nullptr);
        devices.push_back({&d, null_interface, rom_usable, d.config_word(efi::pci_command_offset)});
    }
    const size_t failures_before = fw.failures.size();
    fuzz_firmware::inject_failure(fdp, fw,
                                  {"LocateHandle", "AllocatePool", "HandleProtocol", "Pci.Read", "Pci.Write",
                                   "GetLocation", "DisconnectController"});

    // A device whose PCI I/O comes (the last one: it keeps its place in
    // handle order) or goes right before the nth LocateHandle.
    const bool change = !devices.empty() && one_in(fdp, 8);
    const bool comes = change && fdp.ConsumeBool();
    const size_t changing = !change || comes ? devices.size() - 1
                                             : fdp.ConsumeIntegralInRange<size_t>(0, devices.size() - 1);
    const unsigned change_at = change ? fdp.ConsumeIntegralInRange<unsigned>(1, 4) : 0;
    if (change) {
        const device_facts& f = devices[changing];
        fuzz_firmware::protocol_comes_or_goes(fw, f.device->handle, efi::pci_io_protocol_guid,
                                              f.null_interface ? nullptr : &f.device->protocol, comes, change_at);
    }
    // Whether the read of the handles (the LocateHandle that was given a
    // buffer) succeeded, and whether it found device i.
    auto found_by_read = [&](size_t i) {
        for (const fake::firmware_call& c : fw.calls)
            if (c.name == "LocateHandle" && c.args[1] != 0)
                return c.result == efi::success &&
                       (!change || i != changing || (comes ? c.nth >= change_at : c.nth < change_at));
        return false;
    };
    fuzz_firmware::inject_empty_success(fdp, fw, {"HandleProtocol"});
    fuzz_firmware::inject_size_excess(fdp, fw, {"LocateHandle"});
    const bool injected = fw.failures.size() != failures_before;

    stub::collect_pci_option_roms(&page);

    // The new nodes, after the loader's.
    std::set<u64> nodes;
    size_t next_device = 0;
    for (u32 at = chain.appended(page); at != 0;) {
        const auto* node = stub::ptr_at<const stub::pci_rom_node>(at);
        const auto pool = fw.outstanding_pools.find(at);
        CHECK(pool != fw.outstanding_pools.end() && pool->second.type == efi::loader_data);
        CHECK(node->node_type == records::SETUP_PCI && node->rom_size >= 1 && node->rom_size <= stub::pci_rom_max_size);
        CHECK(pool->second.size == node->rom_size + sizeof(stub::pci_rom_node));
        CHECK(node->node_len == node->rom_size + stub::pci_rom_node_len_extra);
        // The device it describes: a later one than the last node's.
        auto describes = [&](const device_facts& f) {
            const fake::pci_device& d = *f.device;
            return f.rom_usable && !f.null_interface && d.protocol.rom_size == node->rom_size &&
                   std::memcmp(d.rom.data(), node + 1, node->rom_size) == 0 &&
                   node->vendor == d.config_word(efi::pci_vendor_id_offset) &&
                   node->devid == d.config_word(efi::pci_device_id_offset) && node->pci_segment == d.segment &&
                   node->pci_bus == d.bus && node->pci_device == d.device && node->pci_function == d.function;
        };
        while (next_device < devices.size() && !describes(devices[next_device])) ++next_device;
        CHECK(next_device < devices.size());
        ++next_device;
        nodes.insert(at);
        at = u32(node->node_next);
        CHECK(nodes.size() <= devices.size());
    }
    CHECK(fw.outstanding_pools.size() == nodes.size());
    if (!injected) {
        size_t wanted = 0;
        for (size_t i = 0; i < devices.size(); ++i) {
            const device_facts& f = devices[i];
            wanted += found_by_read(i) && f.rom_usable && !f.null_interface &&
                      f.device->location_status == efi::success &&
                      !f.device->read_status.count(efi::pci_vendor_id_offset) &&
                      !f.device->read_status.count(efi::pci_device_id_offset);
        }
        CHECK(nodes.size() == wanted);
    }

    fw.calls.clear();
    stub::stop_pci_bus_masters();
    fw.before_call = nullptr;
    CHECK(fw.outstanding_pools.size() == nodes.size());
    if (!injected) {
        std::set<u64> disconnected;
        for (const fake::firmware_call& c : fw.calls)
            if (c.name == "DisconnectController") disconnected.insert(c.args[0]);
        for (size_t i = 0; i < devices.size(); ++i) {
            const device_facts& f = devices[i];
            const fake::pci_device& d = *f.device;
            const bool found = found_by_read(i) && !f.null_interface;
            const u16 cls = d.config_word(efi::pci_class_device_offset);
            const bool class_read = !d.read_status.count(efi::pci_class_device_offset);
            const bool loses_drivers = found && d.location_status == efi::success && d.bus != 0 && class_read &&
                                       cls != efi::pci_class_display_vga;
            CHECK(disconnected.count(stub::addr_of(d.handle)) == (loses_drivers ? 1u : 0u));
            const bool cleared = found && class_read && cls == efi::pci_class_bridge_pci &&
                                 !d.read_status.count(efi::pci_command_offset) &&
                                 (f.command_before & efi::pci_command_bus_master) &&
                                 !d.write_status.count(efi::pci_command_offset);
            const u16 command = d.config_word(efi::pci_command_offset);
            CHECK(command == (cleared ? u16(f.command_before & ~efi::pci_command_bus_master) : f.command_before));
        }
    }
    return 0;
}
