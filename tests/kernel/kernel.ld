/*
 * The test kernel is linked like a real kernel proper: virtual base
 * 0xc1000000, physical base 16 MiB, a read/execute and a read/write
 * PT_LOAD segment, a PT_NOTE, and the uninitialised data after the
 * initialised data. The ELF header and program headers are not loaded;
 * the first segment starts at file offset 0x1000, so they lie inside its
 * destination range as the unpacker expects. e_entry is the physical
 * address of kernel_entry.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
}

virtual_to_physical = 0xc0000000;

SECTIONS
{
  . = 0xc1000000;
  kernel_start = .;

  .text : AT(ADDR(.text) - virtual_to_physical) {
    KEEP(*(.text.kernel_entry))
    *(.text .text.*)
  } :text

  .rodata : AT(ADDR(.rodata) - virtual_to_physical) {
    *(.rodata .rodata.*)
  } :text

  .notes : AT(ADDR(.notes) - virtual_to_physical) {
    KEEP(*(.note.test_kernel))
  } :text :note

  . = ALIGN(0x1000);
  .data : AT(ADDR(.data) - virtual_to_physical) {
    kernel_data_start = .;
    *(.data .data.*)
    *(.got) *(.got.plt)
    /* The tail pattern and the last word, whose relocation lies right
       below the start of the uninitialised data. */
    . = ALIGN(16);
    KEEP(*(.kernel_data_tail))
    kernel_data_end = .;
  } :data

  .bss : AT(ADDR(.bss) - virtual_to_physical) {
    kernel_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    kernel_bss_end = .;
  } :data
  kernel_end = .;

  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note.GNU-stack) *(.note.gnu.*) *(.interp) *(.dynamic) }
}

kernel_entry_physical = kernel_entry - virtual_to_physical;

ASSERT(kernel_data_end == kernel_bss_start, "the uninitialised data must follow the last relocated word")
ASSERT(SIZEOF(.bss) > 0, "the test kernel needs uninitialised data")
