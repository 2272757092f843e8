// The platform layer: every processor instruction, port access and physical
// memory access of the stub goes through these routines. The target
// implementation (platform/x86) is inline assembly for flat 32-bit protected
// mode; the host build links tests/fakes/fake_platform.cpp instead.
#pragma once

#include <stdint.h>

namespace stub::hw {

// Port I/O: one IN or OUT instruction each.
uint8_t port_read8(uint16_t port);
void port_write8(uint8_t value, uint16_t port);
void port_write16(uint16_t value, uint16_t port);

// PAUSE, for polling loops.
void cpu_pause();

// HLT in an endless loop; a wake-up by an interrupt halts again. The
// interrupt flag is left as it is.
[[noreturn]] void halt_forever();

// CPUID(leaf, subleaf): EAX, EBX, ECX, EDX.
struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf);

uint32_t read_eflags();
void write_eflags(uint32_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);

// FNINIT, then FNSTSW into *status and FNSTCW into *control. Without a
// coprocessor the stores do not happen and the callers' presets stay.
void x87_init_and_store(uint16_t* status, uint16_t* control);

// RDRAND with a 32-bit operand: true (carry set) with the value in *value.
bool rdrand32(uint32_t* value);
// RDTSC.
uint64_t rdtsc();

// A pointer through which physical memory at `addr` is read and written.
// The stub runs with paging off (or identity-mapped under UEFI), so on the
// target this is the address itself; the host fake maps the first MiB to a
// buffer of its own and passes higher addresses through.
void* phys(uint32_t addr);

template <typename T>
inline T* phys_as(uint32_t addr) {
    return static_cast<T*>(phys(addr));
}

// Block copies with the string instructions: REP MOVSL for n / 4 words,
// then REP MOVSB for the last n mod 4 bytes. string_copy_forward runs from
// the lowest byte upwards (direction flag clear, as it always is);
// string_copy_backward runs from the highest byte downwards with the
// direction flag set, and clears it again within the same instruction
// sequence, so that no other code ever runs with the flag set. Each is
// correct for the overlap its direction allows: forward when the
// destination lies below the source or apart from it, backward when it
// lies above. The instructions touch no privileged state, so the host build
// runs this same code (x86/string_copy.cpp).
void string_copy_forward(void* d, const void* s, uint32_t n);
void string_copy_backward(void* d, const void* s, uint32_t n);

// A 32-bit word at any byte address: x86 allows a plain MOV at any
// alignment, so each is one load or store on the target and the host.
inline uint32_t load_u32(const void* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline void store_u32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

// Jump to the kernel proper on the UEFI roads: ESI = EBX = page; stack,
// interrupt flag and segments as the firmware had them.
[[noreturn]] void enter_kernel_efi(uint32_t entry, uint32_t page);

}  // namespace stub::hw
