// Target implementation of the platform layer: flat 32-bit protected mode.
#include "platform/platform.h"

namespace stub::hw {

uint8_t port_read8(uint16_t port) {
    uint8_t v;
    // The "Nd" constraint lets a constant port up to 255 be encoded in the instruction itself; any
    // other port goes through DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_write8(uint8_t value, uint16_t port) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void port_write16(uint16_t value, uint16_t port) {
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

void cpu_pause() { asm volatile("pause"); }

void halt_forever() {
    for (;;) asm volatile("hlt");
}

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_result r;
    // ECX is loaded for every leaf, so leaves that have subleaves never see a leftover register
    // value.
    asm volatile("cpuid"
                 : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}

uint32_t read_eflags() {
    uint32_t v;
    asm volatile("pushfl; popl %0" : "=r"(v));
    return v;
}

void write_eflags(uint32_t value) {
    asm volatile("pushl %0; popfl" : : "r"(value) : "cc", "memory");
}

uint32_t read_cr0() {
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }

void x87_init_and_store(uint16_t* status, uint16_t* control) {
    // "+m" marks both words as read as well as written, so the compiler must store the callers'
    // presets before the asm; with "=m" it could drop them.
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}

bool rdrand32(uint32_t* value) {
    uint32_t v;
    uint8_t ok;
    // SETC takes the carry flag directly after RDRAND, before another instruction can change it.
    asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
    *value = v;
    return ok != 0;
}

uint64_t rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void* phys(uint32_t addr) { return reinterpret_cast<void*>(addr); }

void enter_kernel_efi(uint32_t entry, uint32_t page) {
    // A jump pushes no return address; fixing page in ESI and EBX forces entry into some other
    // register.
    asm volatile("jmp *%0" : : "r"(entry), "S"(page), "b"(page) : "memory");
    __builtin_unreachable();
}

}  // namespace stub::hw
