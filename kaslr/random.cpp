#include "kaslr/random.h"

#include "build_banner.h"
#include "platform/platform.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/page.h"

namespace stub {

namespace {

constexpr unsigned rdrand_attempts = 10;
constexpr u16 pit_command_port = 0x43;
constexpr u16 pit_counter0_port = 0x40;
// Read-back command: latch count and status of counter 0.
constexpr u8 pit_read_back_counter0 = 0xc2;
// Status bit "null count": counter 0 has not been loaded yet.
constexpr u8 pit_status_null_count = 0x40;
constexpr u32 fold_multiplier = 0x3f39e593;

// The banner is hashed as whole little-endian words. A banner whose length
// is not a multiple of 4 has its last word padded with the NUL bytes that
// follow it in build_banner (the array is sized for that); the terminating
// NUL of a banner that fills its words exactly is not hashed.
constexpr unsigned banner_words = (build_banner_length + 3) / 4;
static_assert(sizeof(build_banner) >= banner_words * 4);

u32 load_le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

u32 hash_words(u32 h, const u8* bytes, unsigned words) {
    for (unsigned i = 0; i < words; ++i) h = ((h >> 7) | (h << 25)) ^ load_le32(bytes + 4 * i);
    return h;
}

u16 read_pit_counter0() {
    u8 status;
    u8 low;
    u8 high;
    // A counter that reports "null count" has not been loaded since it was
    // programmed; ask again until it has.
    do {
        port_io_hooks.write8(pit_read_back_counter0, pit_command_port);
        status = port_io_hooks.read8(pit_counter0_port);
        low = port_io_hooks.read8(pit_counter0_port);
        high = port_io_hooks.read8(pit_counter0_port);
    } while (status & pit_status_null_count);
    return static_cast<u16>(high << 8 | low);
}

}  // namespace

u32 random_fold(u32 h) {
    const u64 p = static_cast<u64>(h) * fold_multiplier;
    return static_cast<u32>(p) + static_cast<u32>(p >> 32);
}

u32 boot_random_u32(const char* purpose) {
    u32 h = hash_words(0, reinterpret_cast<const u8*>(build_banner), banner_words);
    h = hash_words(h, reinterpret_cast<const u8*>(active_param_page), sizeof(records::boot_param_page) / 4);

    console_write(purpose);
    console_write(" KASLR using");

    bool rdrand_contributed = false;
    if (cpu_feature_present(feature_rdrand)) {
        console_write(" RDRAND");
        for (unsigned i = 0; i < rdrand_attempts; ++i) {
            u32 value;
            if (hw::rdrand32(&value)) {
                h ^= value;
                rdrand_contributed = true;
                break;
            }
        }
    }

    const bool has_tsc = cpu_feature_present(feature_tsc);
    if (has_tsc) {
        console_write(" RDTSC");
        h ^= static_cast<u32>(hw::rdtsc());
    }

    if (!has_tsc && !rdrand_contributed) {
        console_write(" i8254");
        h ^= read_pit_counter0();
    }

    const u32 result = random_fold(h);
    console_write("...\n");
    return result;
}

}  // namespace stub
