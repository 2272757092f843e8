/*
 * Stands in for the machine behind stub::hw: hardware operations are answered from values a test
 * sets and logged for it to inspect. They share one heap-allocated platform_state, built on the
 * first state() call and replaced by reset(). Halting and entering the kernel throw, so control
 * unwinds to the test's catch.
 */
#include "tests/fakes/fake_platform.h"

namespace fake {

namespace {
platform_state* current = nullptr;
}

platform_state& state() {
    if (!current) current = new platform_state;
    return *current;
}

void reset() {
    // References and low-memory pointers obtained earlier dangle after this.
    delete current;
    current = new platform_state;
}

std::string uart_output(uint16_t port) {
    std::string out;
    // Any 8-bit write to the port counts, so a UART divisor byte sent there shows up too.
    for (const auto& a : state().ports)
        if (a.kind == port_access::write8 && a.port == port) out += static_cast<char>(a.value);
    return out;
}

}  // namespace fake

namespace stub::hw {

uint8_t port_read8(uint16_t port) {
    auto& s = fake::state();
    uint8_t v = s.port_reader ? s.port_reader(port) : 0xff;
    s.ports.push_back({fake::port_access::read8, port, v});
    return v;
}

void port_write8(uint8_t value, uint16_t port) {
    fake::state().ports.push_back({fake::port_access::write8, port, value});
}

void port_write16(uint16_t value, uint16_t port) {
    fake::state().ports.push_back({fake::port_access::write16, port, value});
}

void cpu_pause() { ++fake::state().pauses; }

void halt_forever() {
    ++fake::state().halts;
    throw fake::halted{};
}

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    auto& s = fake::state();
    s.cpuid_calls.push_back(leaf);
    s.cpuid_subleaves.push_back(subleaf);
    auto it = s.cpuid_leaves.find(leaf);
    return it == s.cpuid_leaves.end() ? cpuid_result{0, 0, 0, 0} : it->second;
}

uint32_t read_eflags() { return fake::state().eflags_value; }

void write_eflags(uint32_t value) {
    auto& s = fake::state();
    // With the defaults, writing 0x200000 gives 0x200002: bit 21 is taken, bit 1 stays.
    s.eflags_value = (s.eflags_value & ~s.eflags_writable) | (value & s.eflags_writable);
}

uint32_t read_cr0() { return fake::state().cr0; }

void write_cr0(uint32_t value) {
    auto& s = fake::state();
    s.cr0 = value;
    s.cr0_writes.push_back(value);
}

void x87_init_and_store(uint16_t* status, uint16_t* control) {
    auto& s = fake::state();
    // The caller's two words stay untouched, so whatever it preset there survives.
    if (!s.x87_present) return;
    *status = s.x87_status;
    *control = s.x87_control;
}

bool rdrand32(uint32_t* value) {
    auto& s = fake::state();
    ++s.rdrand_calls;
    if (s.rdrand_answers.empty()) return false;
    auto [ok, v] = s.rdrand_answers.front();
    s.rdrand_answers.pop_front();
    // A failing answer is used up too, but leaves *value alone.
    if (ok) *value = v;
    return ok;
}

uint64_t rdtsc() {
    auto& s = fake::state();
    ++s.rdtsc_calls;
    return s.tsc;
}

void* phys(uint32_t addr) {
    // A test may grow low_memory past 1 MiB to cover reads that run over
    // the end of the ROM area.
    auto& low = fake::state().low_memory;
    // With the default size 0xfffff lies in the vector, while 0x100000 becomes the host pointer of
    // that value.
    if (addr < low.size()) return low.data() + addr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}

void enter_kernel_efi(uint32_t entry, uint32_t page) { throw fake::kernel_entered{entry, page}; }

}  // namespace stub::hw
