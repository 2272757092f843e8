// Throughput of unpack_kernel (inflate into the output buffer, ELF
// placement, relocations) against zlib's own inflate of the same gzip
// member into one buffer, both in this one 32-bit program.
//
//   build/bench/unpack_bench [rounds, default 9] [decompressed MiB ..., default 1 8 32]
//
// For each size it builds two synthetic kernels: one with the pointer density
// of the test fixtures (a pointer every ~4 KiB of text) and one with that of
// a real kernel (one R_386_32 every ~84 bytes of text, at any byte offset).
// Each round times inflate, then unpack_kernel, over the same buffer, so
// that drifts of the machine's speed hit both sides alike; the table gives
// the minimum and the median of each side and of the per-round ratio
// inflate time / unpack_kernel time (1.0: unpacking costs nothing beyond
// inflate). To show where the difference goes, each round also times the
// segment moves alone (memmove of every PT_LOAD segment within the buffer);
// "rest" is unpack_kernel less inflate and the moves: the relocation walk,
// the ELF header reads and the heap. The heap peak is the most early heap
// that one unpack_kernel holds at once.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "imagebuilder/payload.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/string_routines.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/synthetic_kernel.h"

namespace {

// steady_clock never steps back when the system time is changed, so a measured round can't come
// out negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the process instead of returning, so a decompression error is never counted as a finished
// round.
void fail(const char* m) {
    std::fprintf(stderr, "unpack_kernel: %s\n", m);
    std::exit(1);
}

struct summary {
    double min, median;
};

summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

// Adds text pointers until there is one every `spacing` bytes on average,
// at any byte offset as a compiler's absolute operands lie, never two
// overlapping.
void add_text_pointers(test_support::synthetic_kernel& k, uint32_t spacing, uint32_t seed) {
    std::mt19937 rng(seed);
    std::set<uint32_t> taken(k.text_pointers.begin(), k.text_pointers.end());
    const uint32_t size = static_cast<uint32_t>(k.text.size());
    const uint32_t jitter = spacing / 2;
    for (uint32_t o = 16; o + 4 <= size; o += spacing - jitter / 2 + rng() % (jitter + 1)) {
        auto next = taken.lower_bound(o > 3 ? o - 3 : 0);
        if (next != taken.end() && *next < o + 4) continue;
        const uint32_t v = test_support::text_virtual() + rng() % size;
        std::memcpy(k.text.data() + o, &v, 4);
        taken.insert(o);
    }
    k.text_pointers.assign(taken.begin(), taken.end());
}

// The most early heap that one unpack_kernel holds at once: the smallest
// arena with which it still succeeds, less the arena's last byte, which no
// block reaches.
uint32_t peak_heap_use(uint32_t output) {
    auto succeeds = [&](uint32_t room) {
        stub::early_heap_start = stub::addr_of(stub::early_heap_arena);
        stub::early_heap_end = stub::early_heap_start + room;
        stub::early_heap_next = 0;
        stub::early_heap_live = 0;
        try {
            return stub::unpack_kernel(output, 0, [](const char*) {}) != stub::unpack_failed;
        } catch (const fake::halted&) {  // no room for the program headers
            return false;
        }
    };
    uint32_t too_small = 0, enough = sizeof stub::early_heap_arena;
    if (!succeeds(enough)) fail("does not fit the early heap");
    while (enough - too_small > 1) {
        const uint32_t room = too_small + (enough - too_small) / 2;
        (succeeds(room) ? enough : too_small) = room;
    }
    stub::early_heap_setup();
    return enough - 1;
}

void run(unsigned mib, bool realistic, int rounds) {
    // Text, data (an eighth of the text) and, with dense pointers, the
    // kernel's relocation sections (8 bytes each) and the list (4 bytes
    // each) make up the decompressed size.
    constexpr uint32_t dense_spacing = 84;
    const double per_text_byte = 9.0 / 8 + (realistic ? 12.0 / dense_spacing : 0);
    auto kernel = test_support::sample_kernel(static_cast<uint32_t>(mib * 1048576.0 / per_text_byte), false, 11);
    if (realistic) add_text_pointers(kernel, dense_spacing, 12);
    const imagebuilder::elf_file elf(test_support::make_kernel_elf(kernel), "kernel");
    const auto layout = imagebuilder::analyse_kernel(elf);
    const auto content = imagebuilder::decompressed_content(elf, layout);
    const auto member = imagebuilder::gzip_member(content);

    stub::image_size_block = {layout.kernel_total_size, layout.kernel_exec_size, static_cast<uint32_t>(member.size()),
                              static_cast<uint32_t>(content.size())};
    stub::payload_layout = {0, 0, layout.reloc_limit};
    fake::payload_address = stub::addr_of(member.data());
    std::vector<uint8_t> out(std::max<size_t>(content.size(), layout.kernel_total_size) + 0x2000);
    const uint32_t output = (stub::addr_of(out.data()) + 0xfff) & ~0xfffu;
    uint8_t* const out_ptr = stub::ptr_at<uint8_t>(output);

    struct move {
        uint32_t to, from, n;
    };
    std::vector<move> moves;
    for (const auto& p : elf.segments())
        if (p.p_type == PT_LOAD) moves.push_back({p.p_paddr - 0x1000000, p.p_offset, p.p_filesz});

    const uint32_t heap = peak_heap_use(output);  // also warms the buffer and the caches

    std::vector<double> t_inflate, t_unpack, t_move, rest, ratio;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        z_stream z{};
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = const_cast<Bytef*>(member.data() + 10);
        z.avail_in = static_cast<uInt>(member.size() - 10);
        z.next_out = out_ptr;
        z.avail_out = static_cast<uInt>(content.size());
        if (inflate(&z, Z_NO_FLUSH) != Z_STREAM_END) fail("zlib's inflate did not finish");
        inflateEnd(&z);
        t_inflate.push_back(seconds_since(t0));

        t0 = std::chrono::steady_clock::now();
        if (stub::unpack_kernel(output, 0, fail) == stub::unpack_failed) std::exit(1);
        t_unpack.push_back(seconds_since(t0));
        ratio.push_back(t_inflate.back() / t_unpack.back());

        t0 = std::chrono::steady_clock::now();
        for (const move& m : moves) stub::memmove(out_ptr + m.to, out_ptr + m.from, m.n);
        t_move.push_back(seconds_since(t0));
        rest.push_back(t_unpack.back() - t_inflate.back() - t_move.back());
    }
    const summary i = summarise(t_inflate), u = summarise(t_unpack), q = summarise(ratio);
    std::printf("| %5.1f | %-11s | %8zu | %9zu | %7.2f | %7.2f | %7.2f | %7.2f | %5.3f | %5.3f | %5.2f | %5.2f | %6u |\n",
                content.size() / 1048576.0, realistic ? "every 84 B" : "every 4 KiB", layout.relocations.size(),
                member.size(), i.min * 1e3, i.median * 1e3, u.min * 1e3, u.median * 1e3, q.min, q.median,
                summarise(t_move).median * 1e3, summarise(rest).median * 1e3, heap);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::vector<unsigned> sizes;
    for (int a = 2; a < argc; ++a) sizes.push_back(static_cast<unsigned>(std::max(1, std::atoi(argv[a]))));
    if (sizes.empty()) sizes = {1, 8, 32};

    std::printf("%d rounds each, inflate then unpack_kernel; times in ms; ratio = inflate / unpack_kernel\n\n", rounds);
    std::printf("| MiB | text pointers | relocations | gzip bytes | inflate min | inflate median | unpack min | "
                "unpack median | ratio min | ratio median | move median | rest median | heap peak |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (unsigned mib : sizes)
        for (bool realistic : {false, true}) run(mib, realistic, rounds);
    return 0;
}
