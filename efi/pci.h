// The EFI stub's work on the PCI devices that the firmware exposes through
// EFI_PCI_IO_PROTOCOL.
//
// collect_pci_option_roms copies each device's option ROM image, with the
// device's identity and location, into a pci_rom_node appended to the page's
// setup_data chain, so that the kernel has ROMs that it cannot read back from
// the device once the firmware is gone. stop_pci_bus_masters, the first act of
// leaving boot services, disconnects the drivers of devices off bus 0 that are
// not VGA-compatible display controllers and clears the bus-master bit of
// every PCI-to-PCI bridge, so that no device keeps writing into memory that
// the kernel is about to reuse. Neither can fail the boot; both report with
// level-3 messages.
#pragma once

#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// A setup_data node of type 3 (SETUP_PCI): one device's option ROM. The
// ROM image follows the fixed part, rom_size bytes long; node_len counts the
// bytes from `vendor` to the end of the image.
struct __attribute__((packed)) pci_rom_node {
    u64 node_next;
    u32 node_type;
    u32 node_len;
    u16 vendor;  // configuration offset 0x00
    u16 devid;   // configuration offset 0x02
    u64 rom_size;
    u32 pci_segment;
    u32 pci_bus;
    u32 pci_device;
    u32 pci_function;
    // u8 rom_bytes[rom_size] follows
};
static_assert(sizeof(pci_rom_node) == 44);
static_assert(offsetof(pci_rom_node, node_type) == 8);
static_assert(offsetof(pci_rom_node, node_len) == 12);
static_assert(offsetof(pci_rom_node, vendor) == 16);
static_assert(offsetof(pci_rom_node, devid) == 18);
static_assert(offsetof(pci_rom_node, rom_size) == 20);
static_assert(offsetof(pci_rom_node, pci_segment) == 28);
static_assert(offsetof(pci_rom_node, pci_function) == 40);

// node_len = rom_size + this: the fixed part after the setup_data header.
constexpr u32 pci_rom_node_len_extra = sizeof(pci_rom_node) - sizeof(records::setup_data_node);

// The largest option ROM copied (16 MiB).
constexpr u64 pci_rom_max_size = 0x1000000;

// Appends one pci_rom_node per device with a ROM of 1 byte to 16 MiB to
// the page's setup_data chain, in handle order, after the nodes already on
// it. Reports failures and goes on.
void collect_pci_option_roms(records::boot_param_page* page);

// Disconnects the drivers of every PCI device off bus 0 that is not a
// VGA-compatible display controller, then clears the bus-master enable bit
// of every PCI-to-PCI bridge.
void stop_pci_bus_masters();

}  // namespace stub
