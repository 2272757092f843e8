/*
 * The test loader runs where it is linked, at 8 MiB: above the image's
 * default load address (1 MiB and the few MiB after it), below the
 * decompressor's output buffers (16 MiB and up) and the 17 MiB and 32 MiB
 * load addresses that the tests choose. QEMU places the modules (the image
 * and a RAM disk) right after it.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS
{
  . = 0x800000;
  loader_start = .;
  .text : {
    KEEP(*(.multiboot_header))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : {
    *(.bss .bss.*)
    *(COMMON)
  }
  . = ALIGN(4096);
  loader_end = .;
  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note*) *(.interp) }
}
