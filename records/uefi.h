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
constexpr status timeout = 0x80000012u;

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

// 7.1: event types and the timer delay of SetTimer
using event = void*;
constexpr uint32_t evt_timer = 0x80000000u;
enum timer_delay : uint32_t { timer_cancel = 0, timer_periodic = 1, timer_relative = 2 };

// 12.3: EFI_INPUT_KEY and EFI_SIMPLE_TEXT_INPUT_PROTOCOL (ConIn)
struct input_key {
    uint16_t scan_code;
    char16 unicode_char;
};
static_assert(sizeof(input_key) == 4);

struct simple_text_input {
    status (*reset)(simple_text_input* self, uint8_t extended_verification);
    status (*read_key_stroke)(simple_text_input* self, input_key* key);
    event wait_for_key;
};
static_assert(offsetof(simple_text_input, read_key_stroke) == 4);
static_assert(offsetof(simple_text_input, wait_for_key) == 8);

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
    status (*create_event)(uint32_t type, uintn notify_tpl, void* notify_function, void* notify_context,
                           event* out);
    status (*set_timer)(event e, timer_delay type, uint64_t trigger_time);
    status (*wait_for_event)(uintn count, event* events, uintn* index);
    void* signal_event;
    status (*close_event)(event e);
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
    status (*stall)(uintn microseconds);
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
static_assert(offsetof(boot_services, create_event) == 52);
static_assert(offsetof(boot_services, set_timer) == 56);
static_assert(offsetof(boot_services, wait_for_event) == 60);
static_assert(offsetof(boot_services, close_event) == 68);
static_assert(offsetof(boot_services, stall) == 136);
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

// 8.2: variable attributes (GetVariable's Attributes)
constexpr uint32_t variable_non_volatile = 0x1;
constexpr uint32_t variable_bootservice_access = 0x2;
constexpr uint32_t variable_runtime_access = 0x4;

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
    simple_text_input* con_in;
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
static_assert(offsetof(system_table, con_in) == 36);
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

// TCG EFI Protocol Specification (TPM 2.0), EFI_TCG2_PROTOCOL and the
// records it takes. The event record and its header are packed: HeaderSize
// is 14 and the PCR index lies at byte 10 of the event.
using tcg2_event_log_format = uint32_t;  // EFI_TCG2_EVENT_LOG_FORMAT, a bitmap
constexpr tcg2_event_log_format tcg2_event_log_format_tcg_1_2 = 0x1;
constexpr tcg2_event_log_format tcg2_event_log_format_tcg_2 = 0x2;

// EFI_TCG2_EVENT_HEADER
struct __attribute__((packed)) tcg2_event_header {
    uint32_t header_size;  // sizeof(tcg2_event_header)
    uint16_t header_version;
    uint32_t pcr_index;
    uint32_t event_type;
};
static_assert(sizeof(tcg2_event_header) == 14);
static_assert(offsetof(tcg2_event_header, pcr_index) == 6);
constexpr uint16_t tcg2_event_header_version = 1;

// EFI_TCG2_EVENT: Size counts the whole record, the event data that
// follows the header included.
struct __attribute__((packed)) tcg2_event {
    uint32_t size;
    tcg2_event_header header;
    // uint8_t event[] follows
};
static_assert(sizeof(tcg2_event) == 18);
static_assert(offsetof(tcg2_event, header) == 4);

// EFI_TCG2_PROTOCOL. GetEventLog's outputs are 64-bit physical addresses of
// the log's first byte and of its last entry's first byte.
struct tcg2_protocol {
    void* get_capability;
    status (*get_event_log)(tcg2_protocol* self, tcg2_event_log_format format, physical_address* log_location,
                            physical_address* log_last_entry, uint8_t* log_truncated);
    status (*hash_log_extend_event)(tcg2_protocol* self, uint64_t flags, physical_address data_to_hash,
                                    uint64_t data_to_hash_length, tcg2_event* event);
    void* submit_command;
    void* get_active_pcr_banks;
    void* set_active_pcr_banks;
    void* get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(tcg2_protocol, get_event_log) == 4);
static_assert(offsetof(tcg2_protocol, hash_log_extend_event) == 8);
static_assert(sizeof(tcg2_protocol) == 28);

// TCG EFI Protocol Specification (TPM 2.0), EFI_TCG2_FINAL_EVENTS_TABLE:
// the events logged after GetEventLog was first called, as TCG_PCR_EVENT2
// records from offset 16 on.
struct tcg2_final_events_table {
    alignas(8) uint64_t version;
    alignas(8) uint64_t number_of_events;
    // TCG_PCR_EVENT2 events[] follow
};
static_assert(offsetof(tcg2_final_events_table, number_of_events) == 8);
static_assert(sizeof(tcg2_final_events_table) == 16);

// TCG PC Client Platform Firmware Profile Specification: event types and
// the event-log records (all packed, little-endian).
constexpr uint32_t tcg_ev_no_action = 3;
constexpr uint32_t tcg_ev_event_tag = 6;
constexpr uint32_t tcg_sha1_digest_size = 20;

// TCG_PCClientTaggedEvent
struct __attribute__((packed)) tcg_tagged_event {
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
    // uint8_t tagged_event_data[] follows
};
static_assert(sizeof(tcg_tagged_event) == 8);

// TCG_PCClientPCREventStruct (TCG_PCR_EVENT): every event of a TCG 1.2
// format log, and the first event of a crypto-agile log.
struct __attribute__((packed)) tcg_pcr_event {
    uint32_t pcr_index;
    uint32_t event_type;
    uint8_t digest[tcg_sha1_digest_size];
    uint32_t event_size;
    // uint8_t event[] follows
};
static_assert(offsetof(tcg_pcr_event, digest) == 8);
static_assert(offsetof(tcg_pcr_event, event_size) == 28);
static_assert(sizeof(tcg_pcr_event) == 32);

// TCG_EfiSpecIDEventStruct: the event data of a crypto-agile log's first
// event, naming the digests that every later event carries.
struct __attribute__((packed)) tcg_efi_spec_id_event {
    uint8_t signature[16];  // "Spec ID Event03" and its NUL
    uint32_t platform_class;
    uint8_t spec_version_minor;
    uint8_t spec_version_major;
    uint8_t spec_errata;
    uint8_t uintn_size;
    uint32_t number_of_algorithms;
    // tcg_efi_spec_id_event_algorithm_size digest_sizes[] follow
};
static_assert(offsetof(tcg_efi_spec_id_event, number_of_algorithms) == 24);
static_assert(sizeof(tcg_efi_spec_id_event) == 28);

struct __attribute__((packed)) tcg_efi_spec_id_event_algorithm_size {
    uint16_t algorithm_id;
    uint16_t digest_size;
};
static_assert(sizeof(tcg_efi_spec_id_event_algorithm_size) == 4);

// TCG_PCR_EVENT2, its fixed start: then `digest_count` times {AlgorithmId
// u16, digest}, EventSize u32 and the event data.
struct __attribute__((packed)) tcg_pcr_event2_head {
    uint32_t pcr_index;
    uint32_t event_type;
    uint32_t digest_count;  // TPML_DIGEST_VALUES.count
};
static_assert(sizeof(tcg_pcr_event2_head) == 12);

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
constexpr guid tcg2_protocol_guid = {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr guid tcg2_final_events_table_guid = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// The stub's copy of the TPM event log for the kernel (installed, never
// looked up; not to be confused with the final-events table above).
constexpr guid tpm_event_log_table_guid = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
// Vendor GUID of the first-stage loader's variables (MokSBStateRT).
constexpr guid first_stage_loader_guid = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr guid global_variable_guid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr guid simple_file_system_protocol_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid device_path_protocol_guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// 10.3.1: the end node of a device path (Type 0x7F, SubType 0xFF for the
// end of the entire path). Device-path nodes are byte-packed and may lie at
// any address.
constexpr uint8_t end_device_path_type = 0x7f;
constexpr uint8_t end_entire_device_path_subtype = 0xff;

// 10.3.5.3: Vendor-Defined Media Device Path (Type 4, SubType 3).
constexpr uint8_t media_device_path_type = 0x04;
constexpr uint8_t media_vendor_dp_subtype = 0x03;
struct __attribute__((packed)) vendor_media_device_path {
    device_path header;  // length 20
    guid vendor_guid;
};
static_assert(sizeof(device_path) == 4);
static_assert(sizeof(vendor_media_device_path) == 20);
static_assert(offsetof(vendor_media_device_path, vendor_guid) == 4);

// 13.2: EFI_LOAD_FILE2_PROTOCOL. BootPolicy must be FALSE; a call without a
// buffer, or with one too small, answers EFI_BUFFER_TOO_SMALL and the size.
struct load_file2_protocol {
    status (*load_file)(load_file2_protocol* self, device_path* file_path, uint8_t boot_policy, uintn* buffer_size,
                        void* buffer);
};
static_assert(sizeof(load_file2_protocol) == 4);

// 8.3: EFI_TIME
struct time_record {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t pad1;
    uint32_t nanosecond;
    int16_t time_zone;
    uint8_t daylight;
    uint8_t pad2;
};
static_assert(sizeof(time_record) == 16);

// 13.5.1: EFI_FILE_PROTOCOL (revision 2 layout; the stub uses Open, Close,
// Read and GetInfo only).
struct file_protocol {
    alignas(8) uint64_t revision;
    status (*open)(file_protocol* self, file_protocol** new_handle, const char16* file_name, uint64_t open_mode,
                   uint64_t attributes);
    status (*close)(file_protocol* self);
    void* delete_file;
    status (*read)(file_protocol* self, uintn* buffer_size, void* buffer);
    void* write;
    status (*get_position)(file_protocol* self, uint64_t* position);
    status (*set_position)(file_protocol* self, uint64_t position);
    status (*get_info)(file_protocol* self, const guid* information_type, uintn* buffer_size, void* buffer);
    void* set_info;
    void* flush;
    void* open_ex;
    void* read_ex;
    void* write_ex;
    void* flush_ex;
};
static_assert(offsetof(file_protocol, open) == 8);
static_assert(offsetof(file_protocol, close) == 12);
static_assert(offsetof(file_protocol, read) == 20);
static_assert(offsetof(file_protocol, get_info) == 36);
static_assert(offsetof(file_protocol, flush) == 44);
static_assert(sizeof(file_protocol) == 64);

// 13.5.2: open modes of EFI_FILE_PROTOCOL.Open.
constexpr uint64_t file_mode_read = 0x1;

// 13.4.1: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
struct simple_file_system_protocol {
    alignas(8) uint64_t revision;
    status (*open_volume)(simple_file_system_protocol* self, file_protocol** root);
};
static_assert(offsetof(simple_file_system_protocol, open_volume) == 8);
static_assert(sizeof(simple_file_system_protocol) == 16);

// 13.5.16: EFI_FILE_INFO, its fixed part; the NUL-terminated FileName
// follows at offset 80.
struct file_info {
    alignas(8) uint64_t size;
    alignas(8) uint64_t file_size;
    alignas(8) uint64_t physical_size;
    time_record create_time;
    time_record last_access_time;
    time_record modification_time;
    alignas(8) uint64_t attribute;
};
static_assert(offsetof(file_info, file_size) == 8);
static_assert(offsetof(file_info, physical_size) == 16);
static_assert(offsetof(file_info, create_time) == 24);
static_assert(offsetof(file_info, modification_time) == 56);
static_assert(offsetof(file_info, attribute) == 72);
static_assert(sizeof(file_info) == 80);

constexpr uint64_t file_directory = 0x10;  // 13.5.16: Attribute bit of a directory

// 13.2 and 13.5.16: GUIDs of the Load File 2 protocol and of EFI_FILE_INFO.
constexpr guid load_file2_protocol_guid = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// 12.9: EFI_GRAPHICS_OUTPUT_PROTOCOL (GOP) and its mode records.
// EFI_GRAPHICS_PIXEL_FORMAT; a firmware may report values above these.
constexpr uint32_t pixel_red_green_blue_reserved_8bit_per_color = 0;
constexpr uint32_t pixel_blue_green_red_reserved_8bit_per_color = 1;
constexpr uint32_t pixel_bit_mask = 2;
constexpr uint32_t pixel_blt_only = 3;

struct pixel_bitmask {
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
};
static_assert(sizeof(pixel_bitmask) == 16);

struct graphics_output_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;  // EFI_GRAPHICS_PIXEL_FORMAT
    pixel_bitmask pixel_information;
    uint32_t pixels_per_scan_line;
};
static_assert(offsetof(graphics_output_mode_information, pixel_format) == 12);
static_assert(offsetof(graphics_output_mode_information, pixel_information) == 16);
static_assert(offsetof(graphics_output_mode_information, pixels_per_scan_line) == 32);
static_assert(sizeof(graphics_output_mode_information) == 36);

struct graphics_output_protocol_mode {
    uint32_t max_mode;
    uint32_t mode;
    graphics_output_mode_information* info;
    uintn size_of_info;
    alignas(8) physical_address frame_buffer_base;
    uintn frame_buffer_size;
};
static_assert(offsetof(graphics_output_protocol_mode, info) == 8);
static_assert(offsetof(graphics_output_protocol_mode, frame_buffer_base) == 16);
static_assert(offsetof(graphics_output_protocol_mode, frame_buffer_size) == 24);

struct graphics_output_protocol {
    status (*query_mode)(graphics_output_protocol* self, uint32_t mode_number, uintn* size_of_info,
                         graphics_output_mode_information** info);
    status (*set_mode)(graphics_output_protocol* self, uint32_t mode_number);
    void* blt;
    graphics_output_protocol_mode* mode;
};
static_assert(offsetof(graphics_output_protocol, set_mode) == 4);
static_assert(offsetof(graphics_output_protocol, mode) == 12);
static_assert(sizeof(graphics_output_protocol) == 16);

// EFI_UGA_DRAW_PROTOCOL: the EFI 1.x graphics interface that the GOP
// replaced; old firmware offers it alone. GetMode gives the resolution only.
struct uga_draw_protocol {
    status (*get_mode)(uga_draw_protocol* self, uint32_t* horizontal_resolution, uint32_t* vertical_resolution,
                       uint32_t* color_depth, uint32_t* refresh_rate);
    void* set_mode;
    void* blt;
};
static_assert(sizeof(uga_draw_protocol) == 12);

// 14.4: EFI_PCI_IO_PROTOCOL. Pci.Read and Pci.Write reach the device's
// configuration space; GetLocation gives segment, bus, device and function.
enum pci_io_width : uint32_t {
    pci_io_width_uint8 = 0,
    pci_io_width_uint16 = 1,
    pci_io_width_uint32 = 2,
    pci_io_width_uint64 = 3,
};

struct pci_io_protocol;
using pci_io_config = status (*)(pci_io_protocol* self, pci_io_width width, uint32_t offset, uintn count,
                                 void* buffer);

// EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS
struct pci_io_config_access {
    pci_io_config read;
    pci_io_config write;
};

// EFI_PCI_IO_PROTOCOL_ACCESS (memory and I/O space; not used here)
struct pci_io_access {
    void* read;
    void* write;
};

struct pci_io_protocol {
    void* poll_mem;
    void* poll_io;
    pci_io_access mem;
    pci_io_access io;
    pci_io_config_access pci;
    void* copy_mem;
    void* map;
    void* unmap;
    void* allocate_buffer;
    void* free_buffer;
    void* flush;
    status (*get_location)(pci_io_protocol* self, uintn* segment, uintn* bus, uintn* device, uintn* function);
    void* attributes;
    void* get_bar_attributes;
    void* set_bar_attributes;
    alignas(8) uint64_t rom_size;
    void* rom_image;
};
static_assert(offsetof(pci_io_protocol, pci) == 24);
static_assert(offsetof(pci_io_protocol, get_location) == 56);
static_assert(offsetof(pci_io_protocol, rom_size) == 72);
static_assert(offsetof(pci_io_protocol, rom_image) == 80);
static_assert(sizeof(pci_io_protocol) == 88);

// PCI Local Bus Specification 3.0, 6.1: configuration-space offsets of the
// type-0/type-1 common header, the command register's bus-master enable bit,
// and the class words (base class << 8 | sub-class, read as one u16 at 0x0a)
// of a VGA-compatible display controller and a PCI-to-PCI bridge.
constexpr uint32_t pci_vendor_id_offset = 0x00;
constexpr uint32_t pci_device_id_offset = 0x02;
constexpr uint32_t pci_command_offset = 0x04;
constexpr uint32_t pci_class_device_offset = 0x0a;
constexpr uint16_t pci_command_bus_master = 0x0004;
constexpr uint16_t pci_class_display_vga = 0x0300;
constexpr uint16_t pci_class_bridge_pci = 0x0604;

// GUIDs of the display and PCI protocols (12.9, 14.4; UGA Draw from EFI 1.x;
// the console-out device GUID marks the handle of the active console).
constexpr guid graphics_output_protocol_guid = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr guid uga_draw_protocol_guid = {0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr guid pci_io_protocol_guid = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr guid console_out_device_guid = {0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

}  // namespace efi
