OUTPUT_FORMAT("elf32-i386")
ENTRY(code32_entry)
SECTIONS
{
  . = 0;
  .head : { *(.head) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.data*) *(.bss*) }
}
