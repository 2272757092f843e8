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
// A counter that has just been programmed loads its count on the next pulse
// of the 1.19 MHz timer clock, within a microsecond, so a working timer
// answers one of the first two read-backs with the bit clear. Where no timer
// answers at all, every read gives 0xff and the bit never clears: the bound
// ends the wait after about 4000 port accesses (a few milliseconds).
constexpr unsigned pit_read_back_attempts = 1000;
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

// The count of counter 0. A counter that reports "null count" has not been
// loaded since it was programmed; it is asked again, a bounded number of
// times. After the last attempt its count is taken as it read (0xffff with
// no timer at all), so the value then rests on the banner and page alone.
u16 read_pit_counter0() {
    u8 low = 0;
    u8 high = 0;
    for (unsigned attempt = 0; attempt < pit_read_back_attempts; ++attempt) {
        port_io_hooks.write8(pit_read_back_counter0, pit_command_port);
        const u8 status = port_io_hooks.read8(pit_counter0_port);
        low = port_io_hooks.read8(pit_counter0_port);
        high = port_io_hooks.read8(pit_counter0_port);
        if (!(status & pit_status_null_count)) break;
    }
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
