/*
 * The stub: code, read-only data and initialised data, then the CRC-32
 * trailer as the last 4 bytes of the file, then stub_bss (stub_stack first).
 * Linked at 0 as a position-independent executable; the image builder puts
 * it after the payload and checks that it needs no run-time relocation.
 */
OUTPUT_FORMAT("elf32-i386")
ENTRY(efi_app_entry)

SECTIONS
{
  . = 0;
  stub_image_start = .;
  .text : {
    KEEP(*(.text.relocated_tail))
    KEEP(*(.text.efi_entry*))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .data : {
    __init_array_start = .;
    KEEP(*(.init_array*)) KEEP(*(.ctors*)) KEEP(*(.fini_array*)) KEEP(*(.dtors*))
    __init_array_end = .;
    KEEP(*(.data.boot_gdt)) KEEP(*(.data.image_size_block)) KEEP(*(.data.payload_layout))
    *(.data .data.*)
    *(.got) *(.got.plt)
  }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynamic : { *(.dynamic) }
  .rel.dyn : { *(.rel.dyn) *(.rel.*) }
  .trailer : {
    /* Pad so that the CRC word ends on a 16-byte boundary. */
    . = ALIGN(16);
    . = . + 12;
    stub_crc_slot = .;
    LONG(0)
  }
  stub_init_end = .;
  .bss . : {
    stub_bss_start = .;
    KEEP(*(.bss.stub_stack))
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    stub_bss_end = .;
  }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) }
}

ASSERT(__init_array_end == __init_array_start, "the stub must have no global constructors")
ASSERT(stub_bss_start == stub_init_end, "stub_bss must follow the CRC trailer directly")
ASSERT((stub_bss_start & 15) == 0, "the initialised part must be a multiple of 16 bytes")
ASSERT(SIZEOF(.rel.dyn) == 0, "the stub must need no run-time relocation")
ASSERT(stub_stack == stub_bss_start, "stub_stack must open stub_bss")
ASSERT(SIZEOF(.bss) >= 4096, "stub_bss must hold stub_stack")
