// Shared scene of the tests of the UEFI entry points, efi_stub_entry and the
// kernel placement: the fake firmware with a memory map whose free range lies
// where the 32-bit host has no mappings (16 to 64 MiB), a small kernel packed
// by the image builder as the payload, and the protocols that the fake
// firmware does not have (RNG, memory attribute, DXE services) as test
// objects that record their calls and can fail any one of them, and a TCG2
// protocol with an event log.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decompressor/image_layout.h"
#include "efi/efi_globals.h"
#include "efi/entry.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "efi/options.h"
#include "efi/placement.h"
#include "efi/rng_bytes.h"
#include "imagebuilder/payload.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/synthetic_kernel.h"

namespace entry_test {

using stub::addr_of;
using stub::u32;
using stub::u64;
using stub::u8;

constexpr u32 MiB = 0x100000;
// The fixture's map offers these 48 MiB, 0x3000 pages, as its only conventional memory.
constexpr u32 free_start = 16 * MiB;
constexpr u32 free_end = 64 * MiB;

// ---- the payload ----

struct packed_kernel {
    // The fields are successive stages of one build: the description yields an ELF image, the ELF
    // yields layout and content, and content is compressed into member.
    test_support::synthetic_kernel kernel;
    imagebuilder::kernel_layout layout;
    std::vector<uint8_t> content;
    std::vector<uint8_t> member;
};

// Built once, on first use, and then shared by the tests of the process. Callers get a const
// reference, so a test that wants a different payload has to change a copy, as corrupt_payload
// does.
inline const packed_kernel& sample_payload() {
    static const packed_kernel k = [] {
        packed_kernel p;
        p.kernel = test_support::sample_kernel(0x5000, false, 7);
        // Must be set before make_kernel_elf, which builds the ELF from this description.
        p.kernel.entry_offset = 0x40;
        const std::vector<uint8_t> elf = test_support::make_kernel_elf(p.kernel);
        const imagebuilder::elf_file f(elf, "kernel");
        p.layout = imagebuilder::analyse_kernel(f);
        p.content = imagebuilder::decompressed_content(f, p.layout);
        p.member = imagebuilder::gzip_member(p.content);
        return p;
    }();
    return k;
}

// ---- protocols the fake firmware lacks ----

struct protocol_call {
    std::string name;
    // Counted from 1 and separately for each name, so the first GetRNG is 1 whatever other calls
    // came before it.
    unsigned nth;
    std::vector<u64> args;
    // Holds success unless a failure was injected. A status the routine itself produces, such as
    // not_found for an address outside gcd, is not written back here.
    efi::status result;
    // Together with calls_before this places the call in the firmware's own records: a test can
    // tell which output and which firmware calls came earlier, although the two call lists are
    // separate.
    size_t console_before;  // console units written before the call
    size_t calls_before;    // firmware calls made before it
};

// The protocol routines are plain function pointers without a context of their own, so they reach
// their object through current. One instance can therefore be active at a time, and it has to
// outlive the code that calls the routines.
struct test_protocols {
    efi::rng_protocol rng{};
    // Repeated for requests longer than the list, so it must not be empty when bytes are asked
    // for. Read as little-endian 32-bit words, the default gives 0x12345678 and 0x9abcdef0.
    std::vector<u8> rng_bytes = {0x78, 0x56, 0x34, 0x12, 0xf0, 0xde, 0xbc, 0x9a};
    efi::memory_attribute_protocol attributes{};
    efi::dxe_services_table dxe{};
    // Searched in order, so the first of two overlapping descriptors wins. An empty list makes
    // each lookup return not_found.
    std::vector<efi::gcd_memory_space_descriptor> gcd;  // GetMemorySpaceDescriptor answers from these
    // When set, answers GetMemorySpaceDescriptor instead (a broken GCD map).
    std::function<efi::status(u64, efi::gcd_memory_space_descriptor*)> gcd_answer;
    // EFI_TCG2_PROTOCOL: GetEventLog answers per format from event_logs (a
    // format without an answer is EFI_INVALID_PARAMETER); HashLogExtendEvent
    // records the data and length of each measurement.
    efi::tcg2_protocol tcg2{};
    struct event_log_answer {
        u64 location;
        u64 last_entry;
    };
    std::map<u32, event_log_answer> event_logs;

    std::vector<protocol_call> calls;
    std::map<std::string, unsigned> occurrences;
    struct failure {
        std::string name;
        unsigned nth;  // 0: every call
        efi::status status;
    };
    // Entries stay active after they match, and the earliest matching entry decides. A specific
    // failure must therefore be added before a catch-all with nth 0 for the same name.
    std::vector<failure> failures;

    static inline test_protocols* current = nullptr;

    // Fills in the interfaces only. The firmware does not offer them until one of the fixture's
    // install functions is called, so a test without that call runs as if the protocol were
    // absent.
    test_protocols() {
        current = this;
        rng.get_rng = get_rng;
        attributes.set_memory_attributes = set_attributes;
        attributes.clear_memory_attributes = clear_attributes;
        dxe.hdr.signature = efi::dxe_services_signature;
        dxe.get_memory_space_descriptor = get_descriptor;
        dxe.set_memory_space_attributes = set_space_attributes;
        tcg2.get_event_log = get_event_log;
        tcg2.hash_log_extend_event = hash_log_extend_event;
    }
    ~test_protocols() {
        // The check keeps a newer instance registered if it was constructed before this one is
        // destroyed.
        if (current == this) current = nullptr;
    }
    test_protocols(const test_protocols&) = delete;
    test_protocols& operator=(const test_protocols&) = delete;

    void fail(const std::string& name, unsigned nth, efi::status status) { failures.push_back({name, nth, status}); }
    std::vector<protocol_call> named(const std::string& name) const {
        std::vector<protocol_call> out;
        for (const auto& c : calls)
            if (c.name == name) out.push_back(c);
        return out;
    }

    // Records the call; an injected failure answers instead of the routine.
    static bool injected(const char* name, std::vector<u64> args, efi::status* status) {
        // With fail("GetRNG", 2, st), the first call gets nth 1, matches nothing and returns
        // false; the second gets nth 2 and returns true with st. The caller's status is written
        // only when the result is true, so routines must not read it otherwise.
        test_protocols& p = *current;
        const unsigned nth = ++p.occurrences[name];
        // The entry is added before the failures are searched, so refused calls are recorded as
        // well, and the loop below can correct the result through calls.back().
        p.calls.push_back(
            {name, nth, std::move(args), efi::success, fake::firmware().console.size(), fake::firmware().calls.size()});
        for (const auto& f : p.failures)
            if (f.name == name && (f.nth == 0 || f.nth == nth)) {
                *status = p.calls.back().result = f.status;
                return true;
            }
        return false;
    }

    static efi::status get_rng(efi::rng_protocol*, const efi::guid* algorithm, efi::uintn length, uint8_t* value) {
        efi::status st;
        // The algorithm pointer is recorded only as present (1) or null (0), which keeps the
        // expected arguments independent of addresses.
        if (injected("GetRNG", {algorithm ? 1u : 0u, length}, &st)) return st;
        // A request for 10 bytes gets the 8 of the default list and then 0x78 and 0x56 again.
        for (efi::uintn i = 0; i < length; ++i) value[i] = current->rng_bytes[i % current->rng_bytes.size()];
        return efi::success;
    }
    static efi::status set_attributes(efi::memory_attribute_protocol*, efi::physical_address base, uint64_t length,
                                      uint64_t attributes) {
        efi::status st;
        // Nothing is applied to real memory; the recorded arguments are the only effect. The other
        // attribute routines work the same way.
        return injected("SetMemoryAttributes", {base, length, attributes}, &st) ? st : efi::success;
    }
    static efi::status clear_attributes(efi::memory_attribute_protocol*, efi::physical_address base, uint64_t length,
                                        uint64_t attributes) {
        efi::status st;
        return injected("ClearMemoryAttributes", {base, length, attributes}, &st) ? st : efi::success;
    }
    static efi::status get_descriptor(efi::physical_address address, efi::gcd_memory_space_descriptor* out) {
        efi::status st;
        // The order of precedence is an injected failure, then gcd_answer, then the gcd list.
        if (injected("GetMemorySpaceDescriptor", {address}, &st)) return st;
        if (current->gcd_answer) return current->gcd_answer(address, out);
        for (const auto& d : current->gcd)
            if (d.base_address <= address && address - d.base_address < d.length) {
                *out = d;
                return efi::success;
            }
        return efi::not_found;
    }
    static efi::status get_event_log(efi::tcg2_protocol*, efi::tcg2_event_log_format format,
                                     efi::physical_address* location, efi::physical_address* last_entry,
                                     uint8_t* truncated) {
        efi::status st;
        if (injected("GetEventLog", {format}, &st)) return st;
        auto it = current->event_logs.find(format);
        // The output parameters are left untouched on this path and on an injected failure.
        if (it == current->event_logs.end()) return efi::invalid_parameter;
        *location = it->second.location;
        *last_entry = it->second.last_entry;
        *truncated = 0;
        return efi::success;
    }
    static efi::status hash_log_extend_event(efi::tcg2_protocol*, uint64_t, efi::physical_address data,
                                             uint64_t length, efi::tcg2_event*) {
        efi::status st;
        // The address is recorded, not the bytes behind it, so a test that checks the measured
        // data needs that memory to be still valid and unchanged.
        return injected("HashLogExtendEvent", {data, length}, &st) ? st : efi::success;
    }
    static efi::status set_space_attributes(efi::physical_address base, uint64_t length, uint64_t attributes) {
        efi::status st;
        return injected("SetMemorySpaceAttributes", {base, length, attributes}, &st) ? st : efi::success;
    }
};

inline efi::gcd_memory_space_descriptor gcd_descriptor(u64 base, u64 length, efi::gcd_memory_kind kind,
                                                       u64 attributes) {
    efi::gcd_memory_space_descriptor d{};
    d.base_address = base;
    d.length = length;
    d.gcd_memory_type = kind;
    d.attributes = attributes;
    return d;
}

// ---- how a run ended ----

struct outcome {
    // The default stands when the entry point simply returns, since run changes kind only in its
    // handlers.
    enum kind_t { returned, exited, kernel, halted } kind = returned;
    efi::status status = 0;  // Exit's status, or the entry's result when it returned
    efi::uintn exit_data_size = 0;
    u32 entry = 0;  // the kernel's entry and the page it was given
    u32 page = 0;
};

// The fakes report the ends that never return to the caller by throwing, and each is turned into a
// kind here. An exception of another type passes through to the test framework.
template <typename F>
outcome run(F&& f) {
    outcome o;
    try {
        // When f throws, this assignment does not take place, so status stays 0 for a started
        // kernel or a halt. Check kind before reading a 0 as success.
        o.status = f();
    } catch (const fake::efi_exit& e) {
        o.kind = outcome::exited;
        o.status = e.status;
        o.exit_data_size = e.exit_data_size;
    } catch (const fake::kernel_entered& k) {
        o.kind = outcome::kernel;
        o.entry = k.entry;
        o.page = k.page;
    } catch (const fake::halted&) {
        o.kind = outcome::halted;
    }
    return o;
}

inline std::string describe(const outcome& o) {
    switch (o.kind) {
    case outcome::returned: return "returned " + std::to_string(o.status);
    case outcome::exited: return "Exit " + std::to_string(o.status);
    case outcome::kernel: return "kernel";
    case outcome::halted: return "halted";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "?";
}

// A levelled message as it reaches the console.
inline std::string shown(const std::string& text) {
    // The prefix appears once, at the start, however many lines the text has: "a\nb\n" becomes
    // "EFI stub: a\r\nb\r\n".
    std::string out = "EFI stub: ";
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Every stub global the entry points, efi_stub_entry and the routines they
// call read or write, as the target's stub_bss and initialised data have them
// at entry.
inline void reset_stub_globals() {
    // Tests share one process, so a value left by an earlier run would leak into the next. A new
    // global that the entry points use needs a line here.
    stub::firmware_systab = nullptr;
    stub::loaded_image_iface = nullptr;
    stub::dxe_services_ptr = nullptr;
    stub::memory_attribute_iface = nullptr;
    stub::exit_boot_services_called = 0;
    stub::holdings = {};
    stub::kaslr_blocking_option = nullptr;
    stub::nokaslr_flag = 0;
    stub::noinitrd_flag = 0;
    stub::nochunk_flag = 0;
    // Unlike the other option flags this one starts set.
    stub::disable_early_pci_dma_flag = 1;
    stub::graphics_request = {};
    stub::load_option_descriptor_warned = 0;
    stub::load_option_workaround_warned = 0;
    stub::efi_log_level = 7;
    stub::active_param_page = nullptr;
    stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
    stub::early_heap_live = 0;
    stub::port_io_hooks = {};
    stub::con_cols = stub::con_rows = stub::console_serial_port = 0;
    stub::features_read = 0;
    stub::cpu_record = {};
    fake::stub_bss_clears = 0;
}

// A boot-parameters page of a boot loader (host memory, page-aligned).
struct loader_page {
    // Has to stay declared before page, whose initialiser reads it; members are initialised in
    // declaration order.
    void* mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    records::boot_param_page* page = static_cast<records::boot_param_page*>(mem);
    loader_page() { std::memset(mem, 0, 4096); }
    ~loader_page() { ::munmap(mem, 4096); }
    // A copy would unmap the same page a second time.
    loader_page(const loader_page&) = delete;
    loader_page& operator=(const loader_page&) = delete;
};

struct EntryFixture : ::testing::Test {
    fake::firmware_state* fw = nullptr;
    // Constructed with the fixture object, which the framework creates anew for each test, so
    // recorded calls and injected failures do not carry over.
    test_protocols protocols;
    // Owns the bytes that fake::payload_address refers to. Replace it through set_payload, because
    // a reallocation would leave that address stale.
    std::vector<uint8_t> payload;
    std::string loader_cmdline;  // the handover page's command line

    void SetUp() override {
        fake::reset();
        fake::reset_firmware();
        fw = &fake::firmware();
        reset_stub_globals();
        // A processor with a time-stamp counter and without RDRAND.
        auto& s = fake::state();
        // Leaf 0 gives 1 as the highest basic leaf. In leaf 1, bit 4 of EDX announces the
        // time-stamp counter, and ECX is 0, which leaves the RDRAND bit clear.
        s.cpuid_leaves[0] = {1, 0, 0, 0};
        s.cpuid_leaves[1] = {0x600, 0, 0, 1u << 4};
        s.tsc = 0x123456789abcull;
        fw->memory_map = {
            fake::descriptor(efi::boot_services_data, 0x100000, 0x100),
            fake::descriptor(efi::loader_code, 0x200000, 0x100),
            fake::descriptor(efi::conventional_memory, free_start, (free_end - free_start) / 4096),
            fake::descriptor(efi::reserved_memory_type, free_end, 0x10),
        };
        // Comes after the resets, so that the sizes and the payload address it stores are the ones
        // in force when the test body starts.
        set_payload(sample_payload().member);
    }
    void TearDown() override { stub::firmware_systab = nullptr; }

    void set_payload(std::vector<uint8_t> member) {
        const packed_kernel& k = sample_payload();
        payload = std::move(member);
        // The third size follows the member passed in, while the others come from the sample
        // kernel. A replacement member is thus still announced with the sample's decompressed
        // size.
        stub::image_size_block = {k.layout.kernel_total_size, k.layout.kernel_exec_size, u32(payload.size()),
                                  u32(k.content.size())};
        stub::payload_layout = {0, 0, k.layout.reloc_limit};
        // Taken after the move, when the vector has its final buffer.
        fake::payload_address = addr_of(payload.data());
    }
    // The payload with its deflate data damaged so that inflate fails.
    void corrupt_payload() {
        std::vector<uint8_t> m = sample_payload().member;
        // Inverts 32 bytes from the middle on, away from the gzip header and trailer. The length
        // does not change, so the sizes set_payload stores stay the same. The member must have at
        // least 64 bytes.
        for (size_t i = 0; i < 32; ++i) m[m.size() / 2 + i] ^= 0xff;
        set_payload(m);
    }

    void install_rng() { fw->install_protocol(fw->new_handle(), efi::rng_protocol_guid, &protocols.rng); }
    void install_memory_attributes() {
        fw->install_protocol(fw->new_handle(), efi::memory_attribute_protocol_guid, &protocols.attributes);
    }
    // DXE services are found through the configuration table rather than by locating a protocol,
    // hence the different call.
    void install_dxe() { fw->add_config_table(efi::dxe_services_table_guid, &protocols.dxe); }
    void install_tcg2() { fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &protocols.tcg2); }

    void set_load_options(const std::u16string& text) { fw->set_load_options(text); }

    outcome run_app() {
        return run([&] { return efi_app_entry(fw->image_handle(), fw->system_table()); });
    }
    outcome run_handover(records::boot_param_page* page) {
        return run([&] { return loader_handover_entry(fw->image_handle(), fw->system_table(), page); });
    }
    outcome run_stub_entry(records::boot_param_page* page) {
        return run([&] { return stub::efi_stub_entry(fw->image_handle(), fw->system_table(), page); });
    }

    std::string console() const { return fw->console_ascii(); }
    // Rounds up, so a region one byte over a page boundary counts one more page.
    u32 region_pages() const { return (stub::kernel_region_size() + 4095) / 4096; }
    // The address the kernel region was allocated at (the AllocateAddress call).
    u32 region_address() const {
        // Refused requests are skipped and the first successful one is taken; 0 means that no
        // fixed-address allocation succeeded.
        for (const auto& c : fw->calls_named("AllocatePages"))
            if (c.args[0] == efi::allocate_address && c.result == efi::success) return u32(c.out);
        return 0;
    }
};

}  // namespace entry_test
