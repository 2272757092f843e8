// Host fake of the platform layer, with the knobs the unit tests turn.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

// Thrown by the fake halt_forever: a test catches it to see that the stub
// stopped the machine.
struct halted {};

// Thrown by the fake enter_kernel_efi.
struct kernel_entered {
    uint32_t entry;
    uint32_t page;
};

struct port_access {
    enum kind_t { read8, write8, write16 } kind;
    uint16_t port;
    uint16_t value;
    bool operator==(const port_access&) const = default;
};

struct platform_state {
    // Every port access in order; reads answer through `port_reader`
    // (0xff when it is empty).
    std::vector<port_access> ports;
    std::function<uint8_t(uint16_t)> port_reader;

    unsigned pauses = 0;
    unsigned halts = 0;

    // CPUID answers by leaf (subleaf ignored); a missing leaf answers zeros.
    std::map<uint32_t, stub::hw::cpuid_result> cpuid_leaves;
    std::vector<uint32_t> cpuid_calls;
    // The subleaf of each call, in the order of cpuid_calls.
    std::vector<uint32_t> cpuid_subleaves;

    // EFLAGS: the bits in eflags_writable change when written; the others
    // keep eflags_value.
    uint32_t eflags_value = 0x2;
    uint32_t eflags_writable = 0x200000 | 0x40000;

    uint32_t cr0 = 0x11;
    std::vector<uint32_t> cr0_writes;

    // x87: when present FNSTSW stores x87_status and FNSTCW x87_control.
    bool x87_present = true;
    uint16_t x87_status = 0;
    uint16_t x87_control = 0x37f;

    // RDRAND answers in turn; an empty queue fails.
    std::deque<std::pair<bool, uint32_t>> rdrand_answers;
    unsigned rdrand_calls = 0;
    uint64_t tsc = 0;
    unsigned rdtsc_calls = 0;

    // Physical memory below 1 MiB (BIOS data area, text memory, ROM area).
    // phys() maps every address below its size here, so a test may grow it.
    std::vector<uint8_t> low_memory = std::vector<uint8_t>(0x100000, 0);
};

// The one fake machine; reset() gives a fresh one.
platform_state& state();
void reset();

// The bytes written to a UART's data register (base port), in order.
std::string uart_output(uint16_t port = 0x3f8);

// Bytes written to text memory are read back through this.
inline uint8_t* low(uint32_t addr) { return state().low_memory.data() + addr; }

}  // namespace fake
