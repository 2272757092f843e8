/*
 * The UEFI test loader: one flat position-independent image from address 0
 * (code, read-only data, data, then the zero-filled rest), wrapped as a PE32
 * EFI application by mkimage --efi-app. It must need no run-time relocation.
 */
OUTPUT_FORMAT("elf32-i386")
ENTRY(efi_main)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.efi_main))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.got) *(.got.plt)
  }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynamic : { *(.dynamic) }
  .rel.dyn : { *(.rel.dyn) *(.rel.*) }
  .bss : {
    *(.bss .bss.*)
    *(COMMON)
  }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) }
}

ASSERT(SIZEOF(.rel.dyn) == 0, "the loader must need no run-time relocation")
