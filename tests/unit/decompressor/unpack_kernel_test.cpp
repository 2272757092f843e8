// unpack_kernel against payloads made by the image builder.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "imagebuilder/payload.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/synthetic_kernel.h"

namespace {

using test_support::synthetic_kernel;

// Messages given to the error callback, in order. It is a global because the callback is a plain
// function pointer without a context argument. The callback returns, so unpack_kernel carries on
// to its own failure return.
std::vector<std::string> handled;
void record_error(const char* m) { handled.push_back(m); }

struct UnpackTest : ::testing::Test {
    synthetic_kernel kernel = test_support::sample_kernel(0x5000, false, 3);
    std::vector<uint8_t> elf;
    imagebuilder::kernel_layout layout;
    std::vector<uint8_t> content;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> out_storage;
    uint32_t output = 0;

    void SetUp() override {
        fake::reset();
        handled.clear();
        reset_heap();
        stub::con_cols = stub::con_rows = stub::console_serial_port = 0;
        build();
    }
    // A halt leaves the early heap as it was at the halt.
    static void reset_heap() {
        stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
        stub::early_heap_live = 0;
    }
    void build() {
        elf = test_support::make_kernel_elf(kernel);
        const imagebuilder::elf_file f(elf, "kernel");
        layout = imagebuilder::analyse_kernel(f);
        content = imagebuilder::decompressed_content(f, layout);
        set_payload(imagebuilder::gzip_member(content));
    }
    void set_payload(std::vector<uint8_t> p) {
        payload = std::move(p);
        stub::image_size_block = {layout.kernel_total_size, layout.kernel_exec_size,
                                  static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(content.size())};
        stub::payload_layout = {0, 0, layout.reloc_limit};
        fake::payload_address = stub::addr_of(payload.data());
        out_storage.assign(std::max<size_t>(content.size(), layout.kernel_total_size) + 0x2000, 0);
        output = (stub::addr_of(out_storage.data()) + 0xfff) & ~0xfffu;
    }
    // Rebuild the payload from `content` after a test changed it.
    void repack() { set_payload(imagebuilder::gzip_member(content)); }
    uint32_t word_at(uint32_t offset) const {
        uint32_t v;
        std::memcpy(&v, stub::ptr_at<uint8_t>(output + offset), 4);
        return v;
    }
    uint32_t unpack() { return stub::unpack_kernel(output, 0, record_error); }
    // A serial console on COM1 that is always ready; fake::uart_output()
    // then reads back what reached it.
    static void open_serial() {
        stub::install_default_port_hooks();
        stub::console_serial_port = 0x3f8;
        fake::state().port_reader = [](uint16_t) { return uint8_t{0x20}; };
    }
};

// What reaches the serial console at each halt: the message between blank
// lines, then " -- System halted", CR before every LF.
const char elf_halt[] = "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted";
const char phdrs_halt[] = "\r\n\r\nFailed to allocate space for phdrs\r\n\r\n -- System halted";
const char relocation_halt[] = "\r\n\r\n32-bit relocation outside of kernel!\r\n\r\n\r\n -- System halted";

TEST_F(UnpackTest, PlacesSegmentsAndRelocatesByTheDistanceFrom16MiB) {
    EXPECT_EQ(unpack(), kernel.entry_offset);
    EXPECT_TRUE(handled.empty());
    // The kernel is linked at physical 16 MiB, and the same distance is added to its virtual
    // addresses. With output at 0x5002000 delta is 0x4002000, and a word 0xc1000100 becomes
    // 0xc5002100. For an output below 16 MiB the unsigned arithmetic wraps and still comes out
    // right.
    const uint32_t delta = output - 0x1000000;
    // Segments keep their linked distance from each other, so data is looked for at this offset
    // rather than at its offset in the file.
    const uint32_t data_off = test_support::data_virtual(kernel) - test_support::text_virtual();
    for (uint32_t o : kernel.text_pointers) {
        uint32_t orig;
        std::memcpy(&orig, kernel.text.data() + o, 4);
        EXPECT_EQ(word_at(o), orig + delta);
    }
    for (uint32_t o : kernel.data_pointers) {
        uint32_t orig;
        std::memcpy(&orig, kernel.data.data() + o, 4);
        EXPECT_EQ(word_at(data_off + o), orig + delta);
    }
    // Text must begin right at the output address, although it sits 0x1000 bytes into the ELF
    // file.
    EXPECT_EQ(std::memcmp(stub::ptr_at<uint8_t>(output) + 4, kernel.text.data() + 4, 12), 0);
    EXPECT_EQ(stub::early_heap_live, 0);
}

// A compiler's absolute operands lie at any byte offset, and the list
// begins wherever the ELF file ends: words at every offset modulo 4, read
// from a list at every alignment, each grow by the distance and nothing
// around them changes.
TEST_F(UnpackTest, RelocatesWordsAtAnyAlignmentFromAListAtAnyAlignment) {
    kernel.text_pointers.clear();
    kernel.data_pointers.clear();
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t o = 0x101 + 9 * i;
        const uint32_t v = test_support::text_virtual() + 0x40 * i;
        std::memcpy(kernel.text.data() + o, &v, 4);
        kernel.text_pointers.push_back(o);
    }
    for (uint32_t list_shift = 0; list_shift < 4; ++list_shift) {
        SCOPED_TRACE("list " + std::to_string(list_shift) + " bytes after the ELF file");
        build();
        content.insert(content.begin() + static_cast<long>(elf.size()), list_shift, uint8_t{0xa5});
        repack();
        std::vector<uint8_t> want = kernel.text;
        const uint32_t delta = output - 0x1000000;
        for (uint32_t o : kernel.text_pointers) {
            uint32_t w;
            std::memcpy(&w, want.data() + o, 4);
            w += delta;
            std::memcpy(want.data() + o, &w, 4);
        }
        ASSERT_EQ(unpack(), kernel.entry_offset);
        EXPECT_EQ(std::memcmp(stub::ptr_at<uint8_t>(output), want.data(), want.size()), 0);
    }
}

TEST_F(UnpackTest, HeapIsWholeAgainAfterASuccessfulCall) {
    unpack();
    // Read after the call because SetUp zeroed it. If the call left the heap partly used, the next
    // block would start above this address.
    const uint32_t first = stub::early_heap_start;
    EXPECT_EQ(stub::addr_of(stub::malloc(16)), first);
}

TEST_F(UnpackTest, NoteSegmentIsNotMoved) {
    // A PT_NOTE whose p_paddr would land at the kernel's start if it were placed.
    auto* ph = reinterpret_cast<Elf32_Phdr*>(content.data() + sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr));
    // Text and data take the first two program headers. The check stops the test if the note is
    // not the third one, since the edit below would then move a real segment.
    ASSERT_EQ(ph->p_type, static_cast<uint32_t>(PT_NOTE));
    // 16 MiB maps to offset 0 of the output, so placing the note would overwrite the very text
    // bytes compared below.
    ph->p_paddr = 0x1000000;
    repack();
    unpack();
    EXPECT_EQ(std::memcmp(stub::ptr_at<uint8_t>(output) + 4, kernel.text.data() + 4, 12), 0);
}

TEST_F(UnpackTest, ListWithOnlyTheZeroWordChangesNothing) {
    // The list begins with a zero word directly behind the ELF file. Cutting there removes its
    // entries, so the pointers must keep their linked values even though the kernel has moved.
    content.resize(elf.size() + 4);  // the 0 word alone
    repack();
    unpack();
    for (uint32_t o : kernel.text_pointers) {
        uint32_t orig;
        std::memcpy(&orig, kernel.text.data() + o, 4);
        EXPECT_EQ(word_at(o), orig);
    }
}

TEST_F(UnpackTest, FnameIsSkipped) {
    std::vector<uint8_t> p = payload;
    // Byte 3 holds the gzip flags and 0x08 announces a file name. The name follows the fixed
    // 10-byte header and includes its terminating zero, which sizeof counts.
    p[3] = 0x08;
    const char name[] = "kernel.elf";
    p.insert(p.begin() + 10, name, name + sizeof(name));
    set_payload(p);
    EXPECT_EQ(unpack(), kernel.entry_offset);
    EXPECT_TRUE(handled.empty());
}

struct gzip_failure {
    const char* name;
    // Builds the damaged file from an intact one; lambdas without captures convert to this pointer
    // type.
    std::vector<uint8_t> (*make)(const std::vector<uint8_t>& good);
    const char* message;
};

class UnpackGzipFailure : public UnpackTest, public ::testing::WithParamInterface<gzip_failure> {};

// Each of these failures must be reported exactly once, and because the handler returns, the call
// has to release its memory and give back unpack_failed.
TEST_P(UnpackGzipFailure, GoesToTheHandlerAndReturnsAllOnes) {
    set_payload(GetParam().make(payload));
    EXPECT_EQ(unpack(), stub::unpack_failed);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], GetParam().message);
    EXPECT_EQ(stub::early_heap_live, 0);  // stream and workspace released
}

// The cut files sit on both sides of a boundary: 9 bytes is one short of the fixed header, while
// 10 bytes is a full header with no compressed data behind it.
const gzip_failure gzip_failures[] = {
    {"short", [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 9); },
     "Not a gzip file"},
    {"bad_magic",
     [](const std::vector<uint8_t>& g) {
         auto p = g;
         p[1] = 0x8c;
         return p;
     },
     "Not a gzip file"},
    {"not_deflate",
     [](const std::vector<uint8_t>& g) {
         auto p = g;
         // Byte 2 is the compression method, where 8 stands for deflate.
         p[2] = 7;
         return p;
     },
     "Not a gzip file"},
    {"header_only", [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 10); },
     "read error"},
    {"truncated", [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + g.size() / 2); },
     "read error"},
    {"fname_unterminated",
     [](const std::vector<uint8_t>& g) {
         // The flag promises a name, but the input ends after three characters with no terminating
         // zero.
         std::vector<uint8_t> p(g.begin(), g.begin() + 10);
         p[3] = 0x08;
         p.insert(p.end(), {'a', 'b', 'c'});
         return p;
     },
     "header error"},
    {"corrupt",
     [](const std::vector<uint8_t>& g) {
         auto p = g;
         // Starts at 10 to leave the header valid, so the error has to come from inflating the
         // data.
         for (size_t i = 10; i < 40; ++i) p[i] ^= 0xff;
         return p;
     },
     "uncompression error"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnpackGzipFailure, ::testing::ValuesIn(gzip_failures),
                         [](const auto& info) { return std::string(info.param.name); });

// The stream must fill output_len bytes exactly: one that runs on past them
// or ends before them (the relocation list would be read from bytes it
// never wrote) is an uncompression error, on both roads.
TEST_F(UnpackTest, OutputOfAnyOtherLengthThanOutputLenIsAnUncompressionError) {
    const uint32_t built = stub::image_size_block.output_len;
    for (const int64_t change : {-4, -1, 1, 4, 0x1000}) {
        SCOPED_TRACE(change);
        stub::image_size_block.output_len = static_cast<uint32_t>(built + change);
        handled.clear();
        reset_heap();
        EXPECT_EQ(unpack(), stub::unpack_failed);
        EXPECT_EQ(handled, std::vector<std::string>{"uncompression error"});
        EXPECT_EQ(stub::early_heap_live, 0);
        open_serial();
        fake::state().ports.clear();
        EXPECT_THROW(stub::unpack_kernel(output, 0, stub::fatal_halt), fake::halted);
        EXPECT_EQ(fake::uart_output(), "\r\n\r\nuncompression error\r\n\r\n -- System halted");
        stub::console_serial_port = 0;
    }
}

TEST_F(UnpackTest, ZeroOutputAddress) {
    EXPECT_EQ(stub::unpack_kernel(0, 0, record_error), stub::unpack_failed);
    EXPECT_EQ(handled, std::vector<std::string>{"Out of memory while allocating output buffer"});
}

TEST_F(UnpackTest, HeapExhaustion) {
    // Set up by hand so that the hog can be allocated first; unpack_kernel then has to work with
    // what is left of this heap.
    stub::early_heap_setup();
    // Leave room for the stream but not for the workspace.
    void* hog = stub::malloc(0x10000 - 0x400);
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(unpack(), stub::unpack_failed);
    EXPECT_EQ(handled, std::vector<std::string>{"Out of memory while allocating workspace"});
    EXPECT_EQ(stub::early_heap_live, 1);  // the stream went back, the hog stays
    // No room for the stream either.
    handled.clear();
    // Takes what is left except 16 bytes, too little for a z_stream.
    ASSERT_NE(stub::malloc(static_cast<int>(stub::early_heap_end - stub::early_heap_next - 16)), nullptr);
    EXPECT_EQ(unpack(), stub::unpack_failed);
    EXPECT_EQ(handled, std::vector<std::string>{"Out of memory while allocating z_stream"});
}

// ELF failures go to the handler like the gzip errors: a handler that
// returns gets the message, and the call returns all ones with the early
// heap as it was. Under fatal_halt, the decompressor road's handler, the
// console shows the halt text in full.
struct elf_failure_case {
    const char* name;
    void (*damage)(std::vector<uint8_t>& content);
    const char* progress;  // what the console showed before the failure
    const char* message;
    const char* halt;
};

Elf32_Ehdr& ehdr_of(std::vector<uint8_t>& c) { return *reinterpret_cast<Elf32_Ehdr*>(c.data()); }
Elf32_Phdr& phdr_of(std::vector<uint8_t>& c, int i) {
    return reinterpret_cast<Elf32_Phdr*>(c.data() + sizeof(Elf32_Ehdr))[i];
}

const char not_elf[] = "Kernel is not a valid ELF file";
const char no_phdrs[] = "Failed to allocate space for phdrs";
const char outside[] = "32-bit relocation outside of kernel!\n";

const elf_failure_case elf_failure_cases[] = {
    {"damaged_magic", [](std::vector<uint8_t>& c) { c[1] = 'X'; }, "", not_elf, elf_halt},
    {"no_heap_for_program_headers",
     [](std::vector<uint8_t>& c) { ehdr_of(c).e_phnum = 0x1000; },  // 128 KiB of program headers
     "Parsing ELF... ", no_phdrs, phdrs_halt},
    {"program_headers_outside_the_buffer",
     [](std::vector<uint8_t>& c) { ehdr_of(c).e_phoff = static_cast<uint32_t>(c.size()) - 8; }, "Parsing ELF... ",
     not_elf, elf_halt},
    {"segment_outside_the_buffer", [](std::vector<uint8_t>& c) { phdr_of(c, 1).p_filesz = 0x7fffffff; },
     "Parsing ELF... ", not_elf, elf_halt},
    {"segment_below_16_mib", [](std::vector<uint8_t>& c) { phdr_of(c, 0).p_paddr = 0xfff000; }, "Parsing ELF... ",
     not_elf, elf_halt},
};

class UnpackElfFailure : public UnpackTest, public ::testing::WithParamInterface<elf_failure_case> {};

TEST_P(UnpackElfFailure, GoesToTheHandlerAndReturnsAllOnes) {
    GetParam().damage(content);
    repack();
    open_serial();
    EXPECT_EQ(unpack(), stub::unpack_failed);
    EXPECT_EQ(handled, std::vector<std::string>{GetParam().message});
    EXPECT_EQ(stub::early_heap_live, 0);
    EXPECT_EQ(fake::uart_output(), GetParam().progress);
}

TEST_P(UnpackElfFailure, HaltsWithTheMessageUnderFatalHalt) {
    GetParam().damage(content);
    repack();
    open_serial();
    EXPECT_THROW(stub::unpack_kernel(output, 0, stub::fatal_halt), fake::halted);
    EXPECT_EQ(fake::uart_output(), std::string(GetParam().progress) + GetParam().halt);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackElfFailure, ::testing::ValuesIn(elf_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Relocation entries at the edges of the kernel's initialised part.
struct reloc_case {
    const char* name;
    int64_t entry_from_limit;  // entry = 0xc1000000 + reloc_limit + this
    bool below_link;           // entry = 0xc0fffffc instead
    bool refused;
};

class UnpackRelocationBounds : public UnpackTest, public ::testing::WithParamInterface<reloc_case> {};

TEST_P(UnpackRelocationBounds, TargetsOutsideTheKernelFail) {
    const auto& c = GetParam();
    // Make room after the initialised part so that an accepted word is writable.
    const uint32_t entry = c.below_link ? 0xc0fffffcu : static_cast<uint32_t>(0xc1000000 + layout.reloc_limit + c.entry_from_limit);
    content.insert(content.end(), reinterpret_cast<const uint8_t*>(&entry), reinterpret_cast<const uint8_t*>(&entry) + 4);
    repack();
    open_serial();
    const std::string progress = "Parsing ELF... Performing relocations... ";
    if (c.refused) {
        EXPECT_EQ(unpack(), stub::unpack_failed);
        EXPECT_EQ(handled, std::vector<std::string>{outside});
        EXPECT_EQ(fake::uart_output(), progress);
        fake::state().ports.clear();
        EXPECT_THROW(stub::unpack_kernel(output, 0, stub::fatal_halt), fake::halted);
        EXPECT_EQ(fake::uart_output(), progress + relocation_halt);
    } else {
        EXPECT_EQ(unpack(), kernel.entry_offset);
        EXPECT_TRUE(handled.empty());
        EXPECT_EQ(fake::uart_output(), progress);
    }
}

// The limit itself is accepted. If reloc_limit were 0x5000, an entry of 0xc1005000 would pass and
// 0xc1005001 would halt; 0xc0fffffc lies one word below the link address.
const reloc_case reloc_cases[] = {
    {"at_limit", 0, false, false},
    {"past_limit", 1, false, true},
    {"below_link_address", 0, true, true},
    {"inside", -64, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnpackRelocationBounds, ::testing::ValuesIn(reloc_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnpackTest, AtTheLinkAddressNoRelocationIsNeeded) {
    void* at16 = mmap(reinterpret_cast<void*>(0x1000000), out_storage.size(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at16 != reinterpret_cast<void*>(0x1000000)) GTEST_SKIP() << "16 MiB is taken in this process";
    open_serial();
    // A list that would halt if it were read.
    const uint32_t bad = 0xc0000000;
    content.insert(content.end(), reinterpret_cast<const uint8_t*>(&bad), reinterpret_cast<const uint8_t*>(&bad) + 4);
    repack();
    EXPECT_EQ(stub::unpack_kernel(0x1000000, 0, record_error), kernel.entry_offset);
    EXPECT_EQ(fake::uart_output(), "Parsing ELF... No relocation needed... ");
    munmap(at16, out_storage.size());
}

// zlib's decoder takes its state and its history window from the one
// workspace block, carved on 8-byte boundaries in the order asked (a request
// that does not fit fails the decoder, and with it the boot). The zlib that
// is linked is driven here as unpack_kernel drives it, with every request
// recorded.
TEST_F(UnpackTest, EveryRequestOfTheDecoderFitsTheWorkspace) {
    std::vector<uint32_t> requests;
    z_stream s{};
    s.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
        static_cast<std::vector<uint32_t>*>(opaque)->push_back(items * size);
        return std::calloc(items, size);
    };
    s.zfree = [](voidpf, voidpf block) { std::free(block); };
    s.opaque = &requests;
    ASSERT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
    std::vector<uint8_t> out(content.size());
    s.next_in = payload.data() + 10;
    s.avail_in = static_cast<uInt>(payload.size() - 10);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(inflate(&s, Z_NO_FLUSH), Z_STREAM_END);
    EXPECT_EQ(out, content);
    inflateEnd(&s);

    // The state and the 32 KiB window at least, so that the sum is no empty one.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(std::find(requests.begin(), requests.end(), 1u << MAX_WBITS), requests.end());
    uint64_t carved = 0;
    std::string asked;
    for (uint32_t n : requests) {
        carved = ((carved + 7) & ~uint64_t{7}) + n;
        asked += " " + std::to_string(n);
    }
    EXPECT_LE(carved, static_cast<uint64_t>(stub::inflate_workspace_size))
        << "zlib asks for" << asked << " bytes, " << carved << " in all; the workspace holds "
        << stub::inflate_workspace_size;
}

// The most early heap an unpack holds at once, measured from outside: the
// smallest arena with which it still succeeds, less the byte that a block
// never reaches. With nothing live on entry it is the stream and the
// workspace; the program-header copy comes after both went back.
TEST_F(UnpackTest, HeapPeakIsTheStreamAndTheWorkspaceWithAQuarterOfTheArenaSpare) {
    const uint32_t arena = sizeof(stub::early_heap_arena);
    auto succeeds = [&](uint32_t room) {
        stub::early_heap_start = stub::addr_of(stub::early_heap_arena);
        stub::early_heap_end = stub::early_heap_start + room;
        stub::early_heap_next = 0;
        stub::early_heap_live = 0;
        handled.clear();
        try {
            return unpack() == kernel.entry_offset && handled.empty();
        } catch (const fake::halted&) {
            return false;
        }
    };
    uint32_t fails = 0, works = arena;
    ASSERT_TRUE(succeeds(works));
    ASSERT_FALSE(succeeds(fails));
    while (works - fails > 1) {
        const uint32_t mid = fails + (works - fails) / 2;
        (succeeds(mid) ? works : fails) = mid;
    }
    const uint32_t peak = works - 1;
    const uint32_t stream_block = (sizeof(z_stream) + 7) & ~7u;
    EXPECT_EQ(peak, stream_block + stub::inflate_workspace_size);
    // 41,016 bytes with a 56-byte stream: 24,520 spare, room for the
    // workspace to grow if a zlib's state does.
    EXPECT_GE(arena - peak, arena / 4) << "peak " << peak << " of " << arena;
}

}  // namespace
