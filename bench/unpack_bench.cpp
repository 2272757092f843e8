// Throughput of unpack_kernel (inflate into the output buffer, ELF
// placement, relocations) against zlib's own inflate of the same gzip
// member into one buffer, both in this one 32-bit program.
//
//   build/bench/unpack_bench [decompressed MiB, default 12] [rounds, default 5]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "imagebuilder/payload.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "tests/fakes/fake_image.h"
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

}  // namespace

int main(int argc, char** argv) {
    const unsigned mib = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 12;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The default of 12 gives 12 * 1048576 * 8 / 9 = 11184810 for the first argument.
    const auto kernel = test_support::sample_kernel(mib * 0x100000 * 8 / 9, false, 11);
    const imagebuilder::elf_file elf(test_support::make_kernel_elf(kernel), "kernel");
    const auto layout = imagebuilder::analyse_kernel(elf);
    const auto content = imagebuilder::decompressed_content(elf, layout);
    const auto member = imagebuilder::gzip_member(content);
    std::printf("payload: %zu bytes compressed, %zu bytes decompressed, %zu relocations\n", member.size(),
                content.size(), layout.relocations.size());

    // unpack_kernel takes its lengths from these globals, not from parameters, so they must be
    // filled in before the first round.
    stub::image_size_block = {layout.kernel_total_size, layout.kernel_exec_size, static_cast<uint32_t>(member.size()),
                              static_cast<uint32_t>(content.size())};
    stub::payload_layout = {0, 0, layout.reloc_limit};
    fake::payload_address = stub::addr_of(member.data());
    // The larger of the two sizes is needed because the buffer holds first the decompressed file
    // and then the placed kernel. Aligning the start costs at most 0xfff bytes of the extra
    // 0x2000.
    std::vector<uint8_t> out(std::max<size_t>(content.size(), layout.kernel_total_size) + 0x2000);
    // Rounds up to a 4 KiB boundary: 0x12345010 becomes 0x12346000.
    const uint32_t output = (stub::addr_of(out.data()) + 0xfff) & ~0xfffu;

    double best_unpack = 1e9, best_inflate = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        // Each round inflates over the last round's result, so relocations are again applied to
        // fresh words.
        if (stub::unpack_kernel(output, 0, fail) == stub::unpack_failed) return 1;
        best_unpack = std::min(best_unpack, seconds_since(t0));

        t0 = std::chrono::steady_clock::now();
        z_stream z{};
        // Negative window bits select raw deflate, as in unpack_kernel; hence the 10-byte gzip
        // header is stepped over by hand below.
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = const_cast<Bytef*>(member.data() + 10);
        z.avail_in = static_cast<uInt>(member.size() - 10);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(content.size());
        if (inflate(&z, Z_NO_FLUSH) != Z_STREAM_END) return 1;
        inflateEnd(&z);
        best_inflate = std::min(best_inflate, seconds_since(t0));
    }
    const double mb = content.size() / 1e6;
    std::printf("unpack_kernel: %.1f MB/s (best of %d, %.2f ms)\n", mb / best_unpack, rounds, best_unpack * 1e3);
    std::printf("zlib inflate:  %.1f MB/s (best of %d, %.2f ms)\n", mb / best_inflate, rounds, best_inflate * 1e3);
    // The size cancels out, leaving best_inflate / best_unpack: 10 ms against 12.5 ms prints
    // 0.800.
    std::printf("ratio unpack_kernel / inflate: %.3f\n", (mb / best_unpack) / (mb / best_inflate));
    return 0;
}
