// A UEFI boot-service driver for the boot tests: the Load File 2 provider
// of the initial RAM disk that a UEFI boot loader registers for the image.
// Loaded with the EFI shell's `load` command before the image (or the UEFI
// test loader) is started, it reads the file provided_initrd.img from its
// own volume and installs, on a handle of its own, the vendor media device
// path of the initial RAM disk together with an EFI_LOAD_FILE2_PROTOCOL
// whose LoadFile hands out that file's bytes. It then returns success and
// stays resident for the images started after it.
//
// Each LoadFile call is reported on the firmware console as an
// "initrd-provider: ..." line, so that a test sees whether and how the
// image asked.
//
// Freestanding and position-independent like the stub: nothing needs
// run-time relocation, so the protocol's function pointer is filled in at
// run time.
#pragma GCC visibility push(hidden)

#include "tests/efi_loader/efi_fixture.h"

namespace {

using namespace fixture;

constexpr char provided_file[] = "provided_initrd.img";

// The device path that the image looks up: one vendor media node with the
// initial RAM disk's GUID (5568e427-68fc-4f3d-ac74-ca555231cc68), then the
// end node. Declared here from the published values, not taken from the
// stub, so that the test sees the stub's own.
struct __attribute__((packed)) initrd_media_path {
    u8 type, sub_type;
    u16 length;
    efi::guid vendor;
    u8 end_type, end_sub_type;
    u16 end_length;
};
static_assert(sizeof(initrd_media_path) == 24);
constexpr initrd_media_path media_path = {
    0x04, 0x03, 20, {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}},
    0x7f, 0xff, 4};

constexpr efi::guid device_path_guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi::guid load_file2_guid = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

// UEFI 2.10, 13.2: EFI_LOAD_FILE2_PROTOCOL.
struct load_file2 {
    efi::status (*load_file)(load_file2* self, efi::device_path* file_path, u8 boot_policy, efi::uintn* size,
                             void* buffer);
};

using install_multiple = efi::status (*)(efi::handle* handle, ...);

load_file2 protocol;
loaded_file served;

// UEFI 2.10, 13.2: the path left after the device path's handle must be
// the end node (there is one file), BootPolicy must be FALSE; a null or too
// small buffer learns the size.
efi::status load_file(load_file2*, efi::device_path* file_path, u8 boot_policy, efi::uintn* size, void* buffer) {
    if (!file_path || !size) return efi::invalid_parameter;
    if (boot_policy) return efi::unsupported;
    if (file_path->type != 0x7f || file_path->sub_type != 0xff) return efi::not_found;
    if (!buffer || *size < served.size) {
        report("size probe, answered", served.size);
        *size = served.size;
        return efi::buffer_too_small;
    }
    memcpy(buffer, served.data, served.size);
    *size = served.size;
    report("loaded into", reinterpret_cast<u32>(buffer));
    return efi::success;
}

}  // namespace

extern "C" __attribute__((section(".text.efi_main"), used, force_align_arg_pointer)) efi::status efi_main(
    efi::handle image, efi::system_table* table) {
    systab = table;
    line_tag = "initrd-provider";
    served = read_file(own_volume(own_loaded_image(image), image), provided_file, efi::boot_services_data, image);
    protocol.load_file = load_file;

    efi::handle handle = nullptr;
    const efi::status st = reinterpret_cast<install_multiple>(table->boot->install_multiple_protocol_interfaces)(
        &handle, &device_path_guid, &media_path, &load_file2_guid, &protocol, nullptr);
    if (st != efi::success) give_up("cannot install the Load File 2 provider", st, image);
    put(line_tag);
    put(": serving ");
    put(provided_file);
    put(", ");
    put_hex(served.size);
    put(" bytes\n");
    return efi::success;
}
