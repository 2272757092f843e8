// Turning kernel_payload into a runnable kernel at a given physical address:
// inflate the gzip member, place the ELF segments, apply the relocations.
#pragma once

#include "runtime/types.h"

namespace stub {

// Receives every error of the unpacking; either returns or never returns.
using unpack_error_handler = void (*)(const char* message);

constexpr u32 unpack_failed = 0xffffffff;

// Returns entry_offset (e_entry - 16 MiB), or unpack_failed after an error
// that the handler returned from: a gzip error (a stream that ends before
// output_len bytes included), an ELF file that is not valid or whose program
// headers find no room on the early heap, or a relocation outside the
// kernel. The early heap then holds what it held on entry. The decompressor
// road hands fatal_halt, which never returns. The virtual load address is
// not read.
u32 unpack_kernel(u32 output, u32 virtual_address, unpack_error_handler handler);

// The only input refill routine: the payload is always wholly in memory.
int refill_none(u8* buffer, u32 size);

// Bytes of the decoder's workspace taken from the early heap: zlib's state
// and its 32 KiB history window.
constexpr int inflate_workspace_size = 0xa000;

}  // namespace stub
