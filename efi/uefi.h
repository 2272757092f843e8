// UEFI tables, protocols and GUIDs used by the EFI stub, in their IA32
// layouts (UEFI Specification 2.10; section numbers in the comments).
// IA32 UEFI calls use the C calling convention, so plain function pointers
// serve. The i386 ABI aligns 64-bit fields to 4 bytes while UEFI requires
// natural alignment: such fields carry alignas(8).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace efi {

using status = uint32_t;  // EFI_STATUS (UINTN)
using handle = void*;
using uintn = uint32_t;
using char16 = uint16_t;
using physical_address = uint64_t;

constexpr status success = 0;
constexpr status err_bit = 0x80000000u;
constexpr status load_error = 0x80000001u;
constexpr status invalid_parameter = 0x80000002u;
constexpr status unsupported = 0x80000003u;
constexpr status buffer_too_small = 0x80000005u;
constexpr status not_ready = 0x80000006u;
constexpr status device_error = 0x80000007u;
constexpr status out_of_resources = 0x80000009u;
constexpr status not_found = 0x8000000eu;
constexpr status access_denied = 0x8000000fu;

// 2.3.1: EFI_GUID
struct guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(guid) == 16);

// 4.2: EFI_TABLE_HEADER
struct table_header {
    alignas(8) uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};
static_assert(sizeof(table_header) == 24);

constexpr uint64_t system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t dxe_services_signature = 0x565245535f455844ull;  // "DXE_SERV"

// 7.2: EFI_MEMORY_TYPE
enum memory_type : uint32_t {
    reserved_memory_type = 0,
    loader_code = 1,
    loader_data = 2,
    boot_services_code = 3,
    boot_services_data = 4,
    runtime_services_code = 5,
    runtime_services_data = 6,
    conventional_memory = 7,
    unusable_memory = 8,
    acpi_reclaim_memory = 9,
    acpi_memory_nvs = 10,
    memory_mapped_io = 11,
    memory_mapped_io_port_space = 12,
    pal_code = 13,
    persistent_memory = 14,
};

// 7.2: EFI_ALLOCATE_TYPE
enum allocate_type : uint32_t { allocate_any_pages = 0, allocate_max_address = 1, allocate_address = 2 };

// 7.2: memory attributes
constexpr uint64_t memory_wb = 0x8;
constexpr uint64_t memory_xp = 0x4000;
constexpr uint64_t memory_ro = 0x20000;
constexpr uint64_t memory_sp = 0x40000;
constexpr uint64_t memory_more_reliable = 0x10000;
constexpr uint64_t memory_hot_pluggable = 0x100000;

// 7.2: EFI_MEMORY_DESCRIPTOR (walkers step by the firmware's descriptor size)
struct memory_descriptor {
    uint32_t type;
    alignas(8) uint64_t physical_start;
    alignas(8) uint64_t virtual_start;
    alignas(8) uint64_t number_of_pages;
    alignas(8) uint64_t attribute;
};
static_assert(sizeof(memory_descriptor) == 40);
static_assert(offsetof(memory_descriptor, physical_start) == 8);
static_assert(offsetof(memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(memory_descriptor, attribute) == 32);

enum locate_search_type : uint32_t { all_handles = 0, by_register_notify = 1, by_protocol = 2 };

struct device_path {
    uint8_t type;
    uint8_t sub_type;
    uint8_t length[2];
};

// 12.4: EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
struct simple_text_output {
    status (*reset)(simple_text_output* self, uint8_t extended);
    status (*output_string)(simple_text_output* self, const char16* text);
    status (*test_string)(simple_text_output* self, const char16* text);
    status (*query_mode)(simple_text_output* self, uintn mode, uintn* cols, uintn* rows);
    status (*set_mode)(simple_text_output* self, uintn mode);
    status (*set_attribute)(simple_text_output* self, uintn attribute);
    status (*clear_screen)(simple_text_output* self);
    status (*set_cursor_position)(simple_text_output* self, uintn col, uintn row);
    status (*enable_cursor)(simple_text_output* self, uint8_t visible);
    void* mode;
};
static_assert(offsetof(simple_text_output, output_string) == 4);

// 7: EFI_BOOT_SERVICES
struct boot_services {
    table_header hdr;
    void* raise_tpl;
    void* restore_tpl;
    status (*allocate_pages)(allocate_type type, memory_type mem, uintn pages, physical_address* address);
    status (*free_pages)(physical_address address, uintn pages);
    status (*get_memory_map)(uintn* map_size, memory_descriptor* map, uintn* map_key, uintn* descriptor_size,
                             uint32_t* descriptor_version);
    status (*allocate_pool)(memory_type mem, uintn size, void** buffer);
    status (*free_pool)(void* buffer);
    void* create_event;
    void* set_timer;
    void* wait_for_event;
    void* signal_event;
    void* close_event;
    void* check_event;
    void* install_protocol_interface;
    void* reinstall_protocol_interface;
    void* uninstall_protocol_interface;
    status (*handle_protocol)(handle h, const guid* protocol, void** interface);
    void* reserved;
    void* register_protocol_notify;
    status (*locate_handle)(locate_search_type type, const guid* protocol, void* key, uintn* size, handle* buffer);
    status (*locate_device_path)(const guid* protocol, device_path** path, handle* device);
    status (*install_configuration_table)(const guid* g, void* table);
    status (*load_image)(uint8_t boot_policy, handle parent, device_path* path, void* source, uintn size,
                         handle* image);
    status (*start_image)(handle image, uintn* exit_data_size, char16** exit_data);
    status (*exit)(handle image, status exit_status, uintn exit_data_size, char16* exit_data);
    void* unload_image;
    status (*exit_boot_services)(handle image, uintn map_key);
    void* get_next_monotonic_count;
    void* stall;
    void* set_watchdog_timer;
    status (*connect_controller)(handle controller, handle* driver, device_path* remaining, uint8_t recursive);
    status (*disconnect_controller)(handle controller, handle driver, handle child);
    status (*open_protocol)(handle h, const guid* protocol, void** interface, handle agent, handle controller,
                            uint32_t attributes);
    void* close_protocol;
    void* open_protocol_information;
    void* protocols_per_handle;
    void* locate_handle_buffer;
    status (*locate_protocol)(const guid* protocol, void* registration, void** interface);
    void* install_multiple_protocol_interfaces;
    void* uninstall_multiple_protocol_interfaces;
    void* calculate_crc32;
    void* copy_mem;
    void* set_mem;
    void* create_event_ex;
};
static_assert(offsetof(boot_services, allocate_pages) == 24 + 2 * 4);
static_assert(offsetof(boot_services, get_memory_map) == 40);
static_assert(offsetof(boot_services, handle_protocol) == 88);
static_assert(offsetof(boot_services, locate_handle) == 100);
static_assert(offsetof(boot_services, install_configuration_table) == 108);
static_assert(offsetof(boot_services, exit) == 120);
static_assert(offsetof(boot_services, exit_boot_services) == 128);
static_assert(offsetof(boot_services, disconnect_controller) == 148);
static_assert(offsetof(boot_services, locate_protocol) == 172);
static_assert(sizeof(boot_services) == 200);

// 8: EFI_RUNTIME_SERVICES
struct runtime_services {
    table_header hdr;
    void* get_time;
    void* set_time;
    void* get_wakeup_time;
    void* set_wakeup_time;
    void* set_virtual_address_map;
    void* convert_pointer;
    status (*get_variable)(const char16* name, const guid* vendor, uint32_t* attributes, uintn* size, void* data);
    void* get_next_variable_name;
    void* set_variable;
    void* get_next_high_monotonic_count;
    void* reset_system;
    void* update_capsule;
    void* query_capsule_capabilities;
    void* query_variable_info;
};
static_assert(offsetof(runtime_services, get_variable) == 48);

constexpr uint32_t variable_non_volatile = 0x1;

// 4.6: EFI_CONFIGURATION_TABLE (IA32: 20 bytes)
struct configuration_table {
    guid vendor_guid;
    void* vendor_table;
};
static_assert(sizeof(configuration_table) == 20);

// 4.3: EFI_SYSTEM_TABLE
struct system_table {
    table_header hdr;
    const char16* firmware_vendor;
    uint32_t firmware_revision;
    handle console_in_handle;
    void* con_in;
    handle console_out_handle;
    simple_text_output* con_out;
    handle standard_error_handle;
    simple_text_output* std_err;
    runtime_services* runtime;
    boot_services* boot;
    uintn number_of_table_entries;
    configuration_table* configuration;
};
static_assert(offsetof(system_table, firmware_vendor) == 24);
static_assert(offsetof(system_table, con_out) == 44);
static_assert(offsetof(system_table, runtime) == 56);
static_assert(offsetof(system_table, boot) == 60);
static_assert(offsetof(system_table, number_of_table_entries) == 0x40);
static_assert(offsetof(system_table, configuration) == 0x44);

// 9.1: EFI_LOADED_IMAGE_PROTOCOL
struct loaded_image {
    uint32_t revision;
    handle parent_handle;
    system_table* system;
    handle device_handle;
    device_path* file_path;
    void* reserved;
    uint32_t load_options_size;
    void* load_options;
    void* image_base;
    alignas(8) uint64_t image_size;
    memory_type image_code_type;
    memory_type image_data_type;
    void* unload;
};
static_assert(offsetof(loaded_image, load_options_size) == 24);
static_assert(offsetof(loaded_image, load_options) == 28);
static_assert(offsetof(loaded_image, image_size) == 40);

// 7.x (UEFI 2.10 "EFI Memory Attribute Protocol")
struct memory_attribute_protocol {
    status (*get_memory_attributes)(memory_attribute_protocol* self, physical_address base, uint64_t length,
                                    uint64_t* attributes);
    status (*set_memory_attributes)(memory_attribute_protocol* self, physical_address base, uint64_t length,
                                    uint64_t attributes);
    status (*clear_memory_attributes)(memory_attribute_protocol* self, physical_address base, uint64_t length,
                                      uint64_t attributes);
};

// PI Specification, volume 2, 7.2: GCD memory space descriptor and the DXE
// services table.
enum gcd_memory_kind : uint32_t {
    gcd_memory_type_nonexistent = 0,
    gcd_memory_type_reserved = 1,
    gcd_memory_type_system_memory = 2,
    gcd_memory_type_memory_mapped_io = 3,
};
struct gcd_memory_space_descriptor {
    alignas(8) uint64_t base_address;
    alignas(8) uint64_t length;
    alignas(8) uint64_t capabilities;
    alignas(8) uint64_t attributes;
    gcd_memory_kind gcd_memory_type;
    handle image_handle;
    handle device_handle;
};
static_assert(offsetof(gcd_memory_space_descriptor, gcd_memory_type) == 32);
static_assert(sizeof(gcd_memory_space_descriptor) == 48);

struct dxe_services_table {
    table_header hdr;
    void* add_memory_space;
    void* allocate_memory_space;
    void* free_memory_space;
    void* remove_memory_space;
    status (*get_memory_space_descriptor)(physical_address base, gcd_memory_space_descriptor* descriptor);
    status (*set_memory_space_attributes)(physical_address base, uint64_t length, uint64_t attributes);
};
static_assert(offsetof(dxe_services_table, get_memory_space_descriptor) == 40);

// GUIDs
constexpr guid loaded_image_protocol_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid memory_attribute_protocol_guid = {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
constexpr guid dxe_services_table_guid = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
constexpr guid boot_memmap_table_guid = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr guid rng_protocol_guid = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr guid rng_algorithm_raw_guid = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr guid random_seed_table_guid = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid acpi_20_table_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr guid acpi_table_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr guid global_variable_guid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr guid simple_file_system_protocol_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid device_path_protocol_guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

}  // namespace efi
