/*
 * The 32-bit entry's output_address macro as a cdecl routine for the host
 * test: u64 output_address_probe(u32 load, u32 page_alignment,
 * u32 built_alignment, u32 init_size) returns the output in the low half and
 * the buffer's end in the high half, or 0 when the macro found no room.
 */
#include "decompressor/output_address.inc"

	.text
	.globl	output_address_probe
	.type	output_address_probe, @function
output_address_probe:
	pushl	%ebp
	pushl	%ebx
	movl	12(%esp), %ebp
	movl	16(%esp), %eax
	movl	20(%esp), %ecx
	movl	24(%esp), %edx
	output_address 1f
	movl	%ebx, %eax
	jmp	2f
1:	xorl	%eax, %eax
	xorl	%edx, %edx
2:	popl	%ebx
	popl	%ebp
	ret
	.size	output_address_probe, . - output_address_probe

	.section .note.GNU-stack, "", @progbits
