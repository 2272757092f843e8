#include "efi/pci.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/setup_data.h"
#include "records/uefi.h"
#include "runtime/setup_data_chain.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

// The PCI I/O handles, read in two calls (size probe, then the buffer).
struct pci_handle_list {
    efi::handle* handles = nullptr;
    u32 count = 0;
};

// The second LocateHandle into the buffer allocated from the probe's size;
// the count never exceeds what the buffer holds.
efi::status read_pci_handles(u32 probed_bytes, void* buffer, pci_handle_list* list) {
    efi::uintn size = probed_bytes;
    const efi::status st = firmware_systab->boot->locate_handle(efi::by_protocol, &efi::pci_io_protocol_guid, nullptr,
                                                                &size, static_cast<efi::handle*>(buffer));
    if (st != efi::success) return st;
    list->handles = static_cast<efi::handle*>(buffer);
    list->count = (size < probed_bytes ? size : probed_bytes) / sizeof(efi::handle);
    return efi::success;
}

efi::status probe_pci_handles(efi::uintn* size) {
    *size = 0;
    return firmware_systab->boot->locate_handle(efi::by_protocol, &efi::pci_io_protocol_guid, nullptr, size, nullptr);
}

efi::pci_io_protocol* pci_io_of(efi::handle h) {
    void* iface = nullptr;
    if (firmware_systab->boot->handle_protocol(h, &efi::pci_io_protocol_guid, &iface) != efi::success) return nullptr;
    return static_cast<efi::pci_io_protocol*>(iface);
}

efi::status read_config_word(efi::pci_io_protocol* pci, u32 offset, u16* value) {
    return pci->pci.read(pci, efi::pci_io_width_uint16, offset, 1, value);
}

// One device's node, complete before it is linked; null when the device has
// no usable ROM or the node cannot be completed (it is then freed).
pci_rom_node* make_rom_node(efi::pci_io_protocol* pci) {
    efi::boot_services* bs = firmware_systab->boot;
    if (!pci->rom_image) return nullptr;
    if (pci->rom_size - 1 > pci_rom_max_size - 1) return nullptr;  // 0, or above 16 MiB
    const u32 rom_size = u32(pci->rom_size);

    void* pool = nullptr;
    if (bs->allocate_pool(efi::loader_data, rom_size + sizeof(pci_rom_node), &pool) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    pci_rom_node* node = static_cast<pci_rom_node*>(pool);
    memset(node, 0, sizeof(*node));
    node->node_type = records::SETUP_PCI;
    node->node_len = rom_size + pci_rom_node_len_extra;
    node->node_next = 0;
    node->rom_size = pci->rom_size;

    u16 word = 0;
    if (read_config_word(pci, efi::pci_vendor_id_offset, &word) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
        bs->free_pool(pool);
        return nullptr;
    }
    node->vendor = word;
    word = 0;
    if (read_config_word(pci, efi::pci_device_id_offset, &word) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to read rom->devid\n");
        bs->free_pool(pool);
        return nullptr;
    }
    node->devid = word;

    efi::uintn segment = 0, bus = 0, device = 0, function = 0;
    if (pci->get_location(pci, &segment, &bus, &device, &function) != efi::success) {
        bs->free_pool(pool);
        return nullptr;
    }
    node->pci_segment = segment;
    node->pci_bus = bus;
    node->pci_device = device;
    node->pci_function = function;

    memcpy(reinterpret_cast<u8*>(node) + sizeof(pci_rom_node), pci->rom_image, rom_size);
    return node;
}

}  // namespace

void collect_pci_option_roms(records::boot_param_page* page) {
    efi::boot_services* bs = firmware_systab->boot;
    efi::uintn size = 0;
    if (probe_pci_handles(&size) != efi::buffer_too_small) return;
    const u32 probed = size;
    void* buffer = nullptr;
    if (bs->allocate_pool(efi::loader_data, probed, &buffer) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    pci_handle_list list;
    if (read_pci_handles(probed, buffer, &list) != efi::success) {
        bs->free_pool(buffer);
        return;
    }

    u32 tail = setup_data_append_point(page);
    for (u32 i = 0; i < list.count; ++i) {
        efi::pci_io_protocol* pci = pci_io_of(list.handles[i]);
        if (!pci) continue;
        pci_rom_node* node = make_rom_node(pci);
        if (!node) continue;
        link_setup_data_node(page, tail, reinterpret_cast<records::setup_data_node*>(node));
        tail = addr_of(node);
    }
    bs->free_pool(buffer);
}

void stop_pci_bus_masters() {
    efi::boot_services* bs = firmware_systab->boot;
    efi::uintn size = 0;
    const efi::status probe = probe_pci_handles(&size);
    if (probe == efi::success || probe == efi::not_found) return;
    if (probe != efi::buffer_too_small) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    const u32 probed = size;
    void* buffer = nullptr;
    if (bs->allocate_pool(efi::loader_data, probed, &buffer) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    pci_handle_list list;
    if (read_pci_handles(probed, buffer, &list) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->free_pool(buffer);
        return;
    }

    // Pass 1: devices off bus 0, display controllers that are VGA-compatible
    // excepted, lose their drivers. A device whose location or class cannot
    // be read keeps them.
    for (u32 i = 0; i < list.count; ++i) {
        efi::pci_io_protocol* pci = pci_io_of(list.handles[i]);
        if (!pci) continue;
        // Zero before each call: a firmware may answer success without
        // writing, and a location nobody wrote reads as bus 0, whose devices
        // keep their drivers.
        efi::uintn segment = 0, bus = 0, device = 0, function = 0;
        if (pci->get_location(pci, &segment, &bus, &device, &function) != efi::success) continue;
        if (bus == 0) continue;
        u16 class_word = 0;
        if (read_config_word(pci, efi::pci_class_device_offset, &class_word) != efi::success) continue;
        if (class_word == efi::pci_class_display_vga) continue;
        bs->disconnect_controller(list.handles[i], nullptr, nullptr);  // every driver; the status does not matter
    }

    // Pass 2: no PCI-to-PCI bridge forwards bus-master cycles any more.
    for (u32 i = 0; i < list.count; ++i) {
        efi::pci_io_protocol* pci = pci_io_of(list.handles[i]);
        if (!pci) continue;
        // A register that a successful read left unwritten reads as 0: no
        // bridge, no bus-master bit, nothing written back.
        u16 class_word = 0;
        if (read_config_word(pci, efi::pci_class_device_offset, &class_word) != efi::success) continue;
        if (class_word != efi::pci_class_bridge_pci) continue;
        u16 command = 0;
        if (read_config_word(pci, efi::pci_command_offset, &command) != efi::success) continue;
        if (!(command & efi::pci_command_bus_master)) continue;
        command = u16(command & ~efi::pci_command_bus_master);
        if (pci->pci.write(pci, efi::pci_io_width_uint16, efi::pci_command_offset, 1, &command) != efi::success)
            efi_log(EFI_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
    bs->free_pool(buffer);
}

}  // namespace stub
