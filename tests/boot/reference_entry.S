/*
 * reference_entry: the 32-bit entry of the boot tests' reference image, an
 * image without payload or stub that bootlib.make_reference_image builds
 * around an already placed and relocated kernel. It copies the kernel to
 * its output address and makes the hand-off with the register values of
 * its parameter block, so that the runner can show what the test kernel
 * reports for a good hand-off and for each kind of bad one.
 *
 * Entered like the image: flat 32-bit mode, ESI = page. Position-
 * independent; the parameter block lies at offset 4.
 */
	.code32
	.section .text, "ax"
	.globl	reference_entry
reference_entry:
	jmp	start
	.balign	4
params:
p_output:	.long	0	/* where the kernel goes */
p_blob:		.long	0	/* offset of the kernel bytes from reference_entry */
p_blob_size:	.long	0
p_entry:	.long	0	/* entry offset from the output address */
p_eflags:	.long	0	/* EFLAGS at the hand-off */
p_ebx:		.long	0	/* EBX at the hand-off */
p_selector:	.long	0	/* DS, ES, FS, GS and SS at the hand-off */
p_fill_offset:	.long	0	/* a range after the kernel bytes, filled */
p_fill_size:	.long	0	/*   with p_fill_byte, as left-over memory */
p_fill_byte:	.long	0

start:
	cli
	cld
	leal	0x1e8(%esi), %esp	/* the page's entry_scratch word as a stack */
	call	1f
1:	popl	%ebp
	subl	$(1b - reference_entry), %ebp
	movl	%esi, %edx

	movl	(p_output - reference_entry)(%ebp), %edi
	movl	(p_blob - reference_entry)(%ebp), %esi
	addl	%ebp, %esi
	movl	(p_blob_size - reference_entry)(%ebp), %ecx
	rep	movsb
	movl	(p_output - reference_entry)(%ebp), %edi
	addl	(p_fill_offset - reference_entry)(%ebp), %edi
	movl	(p_fill_size - reference_entry)(%ebp), %ecx
	movl	(p_fill_byte - reference_entry)(%ebp), %eax
	rep	stosb

	movl	%edx, %esi
	movl	(p_output - reference_entry)(%ebp), %eax
	addl	(p_entry - reference_entry)(%ebp), %eax
	movl	(p_ebx - reference_entry)(%ebp), %ebx
	pushl	(p_eflags - reference_entry)(%ebp)
	movl	(p_selector - reference_entry)(%ebp), %ecx
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	movl	%ecx, %ds
	popfl
	jmp	*%eax

	.section .note.GNU-stack, "", @progbits
