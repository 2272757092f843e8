/*
 * code32_entry: the 32-bit protected-mode entry, the first byte of the
 * protected-mode part. Entered in flat 32-bit mode with paging off and
 * ESI = the boot-parameters page. It computes the output address, moves the
 * whole protected-mode part so that its footprint ends at output + init_size,
 * and continues in the copy at relocated_tail with ESI = page, EBX = output.
 *
 * Everything is reached relative to the run-time address; the offsets of the
 * stub's pieces and the image's own kernel alignment come from entry_params,
 * which the image builder fills in.
 */
#include "output_address.inc"

#define PAGE_ENTRY_SCRATCH_TOP 0x1e8
#define PAGE_KERNEL_ALIGNMENT 0x230
#define PAGE_INIT_SIZE 0x260
#define DATA_SELECTOR 0x18
#define STACK_BYTES 4096

	.code32
	.section .head, "ax"
	.globl code32_entry
code32_entry:
	cld
	cli
	/* The page's entry_scratch word is the stack of the address probe. */
	leal	PAGE_ENTRY_SCRATCH_TOP(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - code32_entry), %ebp	/* EBP = load address */

	/* Load the stub's own descriptor table where the image was loaded. */
	movl	(entry_params + 8 - code32_entry)(%ebp), %eax
	addl	%ebp, %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss

	/* EBX = output = load address rounded up to kernel_alignment, at least
	   16 MiB; EDX = output + init_size. */
	movl	PAGE_KERNEL_ALIGNMENT(%esi), %eax
	movl	(entry_params + 16 - code32_entry)(%ebp), %ecx
	movl	PAGE_INIT_SIZE(%esi), %edx
	output_address no_room

	/* EDX = copy base = output + init_size - footprint */
	subl	(entry_params + 4 - code32_entry)(%ebp), %edx

	/* Stack at the top of the copy's stub_stack; every flag bit 0. */
	movl	(entry_params - code32_entry)(%ebp), %ecx	/* initialised bytes */
	leal	STACK_BYTES(%edx, %ecx), %esp
	pushl	$0
	popfl
	pushl	%esi

	/* Copy the initialised bytes, highest word first. */
	leal	-4(%ebp, %ecx), %esi
	leal	-4(%edx, %ecx), %edi
	shrl	$2, %ecx
	std
	rep	movsl
	cld
	popl	%esi

	/* Continue with the copy's descriptor table and code. */
	movl	(entry_params + 8 - code32_entry)(%ebp), %eax
	addl	%edx, %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	(entry_params + 12 - code32_entry)(%ebp), %eax
	addl	%edx, %eax
	jmp	*%eax

	/* The buffer would reach past 4 GiB: there is nowhere to place the
	   kernel, and no console yet to say so. Stop with interrupts off. */
no_room:
	hlt
	jmp	no_room

	/* entry_param_block: init_bytes, footprint, boot_gdt offset,
	   relocated_tail offset (from the part's first byte), the image's own
	   kernel alignment. */
	.balign 4
	.globl entry_params
entry_params:
	.long	0, 0, 0, 0, 0
	.globl code32_entry_end
code32_entry_end:
