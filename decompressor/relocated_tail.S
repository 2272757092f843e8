/*
 * relocated_tail: continues the 32-bit entry in the moved copy, with
 * ESI = page and EBX = output. Zeroes stub_bss (stub_stack included, which is
 * empty here), calls extract_kernel(page, output) on stub_stack and jumps to
 * the address it returns with ESI = page and EBX = 0.
 *
 * boot_gdt is the stub's descriptor table; slot 0 doubles as the image of
 * the table register (limit, base written at run time).
 */
	.code32
	.section .text.relocated_tail, "ax"
	.globl relocated_tail
	.hidden relocated_tail
relocated_tail:
	call	1f
1:	popl	%edx
	addl	$_GLOBAL_OFFSET_TABLE_ + (. - 1b), %edx
	leal	stub_bss_start@GOTOFF(%edx), %edi
	leal	stub_bss_end@GOTOFF(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep	stosl

	subl	$8, %esp
	pushl	%ebx		/* output */
	pushl	%esi		/* page */
	call	extract_kernel	/* extern "C" u32 extract_kernel(boot_param_page*, u32) */
	addl	$16, %esp
	xorl	%ebx, %ebx
	jmp	*%eax

	.section .data.boot_gdt, "aw"
	.balign 16
	.globl boot_gdt
	.hidden boot_gdt
boot_gdt:
	.word	0x001f		/* limit: four descriptors */
	.long	0		/* base, written at run time */
	.word	0
	.quad	0		/* 0x08: null */
	.quad	0x00cf9a000000ffff	/* 0x10: flat 4 GiB code, execute/read */
	.quad	0x00cf92000000ffff	/* 0x18: flat 4 GiB data, read/write */

	/* stub_stack: the first 4 KiB of stub_bss (the linker script puts this
	   section first). */
	.section .bss.stub_stack, "aw", @nobits
	.balign 16
	.globl stub_stack
	.hidden stub_stack
stub_stack:
	.skip	4096
