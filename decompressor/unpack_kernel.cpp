#include "decompressor/unpack_kernel.h"

#include <zlib.h>

#include "decompressor/image_layout.h"
#include "platform/platform.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

constexpr u32 refill_size = 0x4000;

// Filled by memcpy from the decompressed file, so the field order and sizes must match the file
// format exactly.
struct __attribute__((packed)) elf32_header {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf32_header) == 52);

struct __attribute__((packed)) elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

constexpr u32 PT_LOAD = 1;

// zlib takes its state and its window from the one workspace block, so the
// early heap holds exactly two blocks while the stream is decoded.
struct workspace_carver {
    u8* base;
    u32 used;
};

// Hands out 8-byte aligned pieces from the front of the block: with used at 13, a request for 8
// items of 4 bytes starts at 16 and leaves used at 48. The 64-bit product keeps a huge request
// from wrapping past the limit check.
voidpf workspace_alloc(voidpf opaque, uInt items, uInt size) {
    auto* w = static_cast<workspace_carver*>(opaque);
    const u64 bytes = static_cast<u64>(items) * size;
    const u32 start = (w->used + 7) & ~7u;
    if (start + bytes > static_cast<u64>(inflate_workspace_size)) return Z_NULL;
    w->used = static_cast<u32>(start + bytes);
    return w->base + start;
}

// Single pieces are never given back; unpack_kernel frees the whole block after decoding.
void workspace_free(voidpf, voidpf) {}

// Inflates the member into exactly [output, output + output_len); false
// after an error that has gone to the handler.
bool inflate_payload(z_stream* stream, u32 output, unpack_error_handler handler) {
    u8* const input = ptr_at<u8>(kernel_payload_address());
    const u32 input_len = image_size_block.input_len;

    if (input_len < 10 || input[0] != 0x1f || input[1] != 0x8b || input[2] != 0x08) {
        handler("Not a gzip file");
        return false;
    }
    stream->next_in = input + 10;
    stream->avail_in = input_len - 10;
    if (input[3] & 0x08) {  // FNAME: skip the name and its NUL
        for (;;) {
            if (stream->avail_in == 0) {
                handler("header error");
                return false;
            }
            const u8 c = *stream->next_in++;
            --stream->avail_in;
            if (c == 0) break;
        }
    }

    if (inflateInit2(stream, -MAX_WBITS) != Z_OK) {
        handler("Out of memory while allocating workspace");
        return false;
    }
    stream->next_out = ptr_at<u8>(output);
    stream->avail_out = image_size_block.output_len;

    for (;;) {
        if (stream->avail_in == 0) {
            const int got = refill_none(input, refill_size);
            if (got < 0) {
                handler("read error");
                return false;
            }
            stream->next_in = input;
            stream->avail_in = static_cast<uInt>(got);
        }
        const int r = inflate(stream, Z_NO_FLUSH);
        // A stream that ends before output_len bytes is no whole kernel: the
        // relocation list is read backwards from the last of those bytes.
        if (r == Z_STREAM_END && stream->avail_out == 0) return true;
        if (r != Z_OK) {
            handler("uncompression error");
            return false;
        }
    }
}

// Bounds of the buffer that the ELF file's tables and segments may use: a
// damaged payload is refused instead of writing outside the kernel's buffer.
bool inside(u64 offset, u64 length, u64 limit) { return offset <= limit && length <= limit - offset; }

// Copies the program headers into `phdrs` and moves every PT_LOAD segment
// to its place; false at the first table or segment that does not fit the
// buffer.
bool move_segments(u32 output, const elf32_header& ehdr, elf32_phdr* phdrs, u32 table_bytes) {
    const u32 output_len = image_size_block.output_len;
    const u32 image_len = output_len > image_size_block.kernel_total_size ? output_len : image_size_block.kernel_total_size;
    if (!inside(ehdr.e_phoff, table_bytes, output_len)) return false;
    memcpy(phdrs, ptr_at<u8>(output + ehdr.e_phoff), table_bytes);

    for (u32 i = 0; i < ehdr.e_phnum; ++i) {
        const elf32_phdr& ph = phdrs[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_paddr < records::kernel_link_address || !inside(ph.p_offset, ph.p_filesz, output_len) ||
            !inside(ph.p_paddr - records::kernel_link_address, ph.p_filesz, image_len))
            return false;
        memmove(ptr_at<u8>(output + (ph.p_paddr - records::kernel_link_address)), ptr_at<u8>(output + ph.p_offset),
                ph.p_filesz);
    }
    return true;
}

// False after an error that has gone to the handler; the program-header copy
// is back on the early heap either way.
bool place_segments(u32 output, const elf32_header& ehdr, unpack_error_handler handler) {
    const u32 table_bytes = static_cast<u32>(ehdr.e_phnum) * sizeof(elf32_phdr);
    auto* phdrs = static_cast<elf32_phdr*>(malloc(static_cast<int>(table_bytes)));
    if (!phdrs) {
        handler("Failed to allocate space for phdrs");
        return false;
    }
    const bool placed = move_segments(output, ehdr, phdrs, table_bytes);
    free(phdrs);
    if (!placed) handler("Kernel is not a valid ELF file");
    return placed;
}

// False after an error that has gone to the handler; the words before the
// bad entry have been adjusted already.
bool apply_relocations(u32 output, u32 delta, unpack_error_handler handler) {
    const u32 limit = payload_layout.reloc_limit;
    u32 at = output + image_size_block.output_len - 4;
    for (;; at -= 4) {
        const u32 entry = hw::load_u32(ptr_at<u8>(at));
        if (entry == 0) return true;
        const u32 target = output + (entry - records::kernel_link_virtual);
        // The walk never reads below the buffer: a list without its 0 word
        // counts as a relocation outside the kernel.
        if (target < output || target > output + limit || at == output) {
            handler("32-bit relocation outside of kernel!\n");
            return false;
        }
        u8* const word = ptr_at<u8>(target);
        hw::store_u32(word, hw::load_u32(word) + delta);
    }
}

}  // namespace

int refill_none(u8*, u32) { return -1; }

u32 unpack_kernel(u32 output, u32, unpack_error_handler handler) {
    if (early_heap_start == 0) early_heap_setup();
    if (output == 0) {
        handler("Out of memory while allocating output buffer");
        return unpack_failed;
    }
    auto* stream = static_cast<z_stream*>(malloc(sizeof(z_stream)));
    if (!stream) {
        handler("Out of memory while allocating z_stream");
        return unpack_failed;
    }
    auto* workspace = static_cast<u8*>(malloc(inflate_workspace_size));
    if (!workspace) {
        handler("Out of memory while allocating workspace");
        free(stream);
        return unpack_failed;
    }
    workspace_carver carver{workspace, 0};
    memset(stream, 0, sizeof(*stream));
    stream->zalloc = workspace_alloc;
    stream->zfree = workspace_free;
    stream->opaque = &carver;

    const bool inflated = inflate_payload(stream, output, handler);
    // No inflateEnd: both blocks simply go back to the early heap.
    free(workspace);
    free(stream);
    if (!inflated) return unpack_failed;

    elf32_header ehdr;
    memcpy(&ehdr, ptr_at<u8>(output), sizeof(ehdr));
    if (ehdr.e_ident[0] != 0x7f || ehdr.e_ident[1] != 'E' || ehdr.e_ident[2] != 'L' || ehdr.e_ident[3] != 'F') {
        handler("Kernel is not a valid ELF file");
        return unpack_failed;
    }

    console_write("Parsing ELF... ");
    if (!place_segments(output, ehdr, handler)) return unpack_failed;

    const u32 entry_offset = ehdr.e_entry - records::kernel_link_address;
    const u32 delta = output - records::kernel_link_address;
    if (delta == 0) {
        console_write("No relocation needed... ");
        return entry_offset;
    }
    console_write("Performing relocations... ");
    return apply_relocations(output, delta, handler) ? entry_offset : unpack_failed;
}

}  // namespace stub
