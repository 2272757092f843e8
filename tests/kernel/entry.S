/*
 * Entry of the test kernel and the words that only assembly can make.
 *
 * The kernel runs with paging off at whatever physical address the image
 * chose. Everything it needs is reached relative to its own run-time
 * address (GOTOFF), except the deliberately absolute references below,
 * whose values prove that the image applied the relocations for the place
 * where the kernel runs.
 */
#define PAGE_ENTRY_SCRATCH 0x1e4

	.code32
	.section .text.kernel_entry, "ax"
	.globl	kernel_entry
	.hidden	kernel_entry
	.type	kernel_entry, @function
kernel_entry:
	/* No stack is promised at the hand-off. The page's entry_scratch word
	   serves as a one-word stack for the flags and the address probe (as
	   it does for the image's own entry) and gets its value back after. */
	movl	%esp, %edi
	movl	PAGE_ENTRY_SCRATCH(%esi), %edx
	leal	PAGE_ENTRY_SCRATCH + 4(%esi), %esp
	pushfl
	popl	%ecx
	call	1f
1:	popl	%ebp
	movl	%edx, PAGE_ENTRY_SCRATCH(%esi)
	addl	$_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ebp

	/* Record the machine state as it was handed over. The variables live
	   in initialised data: the uninitialised data is examined below. */
	movl	%ecx, entry_eflags@GOTOFF(%ebp)
	movl	%esi, entry_esi@GOTOFF(%ebp)
	movl	%ebx, entry_ebx@GOTOFF(%ebp)
	movl	%edi, entry_esp@GOTOFF(%ebp)
	movl	%edx, entry_scratch_word@GOTOFF(%ebp)
	movw	%cs, entry_cs@GOTOFF(%ebp)
	movw	%ds, entry_ds@GOTOFF(%ebp)
	movw	%es, entry_es@GOTOFF(%ebp)
	movw	%fs, entry_fs@GOTOFF(%ebp)
	movw	%gs, entry_gs@GOTOFF(%ebp)
	movw	%ss, entry_ss@GOTOFF(%ebp)
	movl	%cr0, %eax
	movl	%eax, entry_cr0@GOTOFF(%ebp)
	sgdt	entry_gdtr@GOTOFF(%ebp)
	sidt	entry_idtr@GOTOFF(%ebp)
	cld

	/* The image copies only the initialised part of each segment, so the
	   uninitialised data holds whatever lay there: note the first non-zero
	   word (0xffffffff when all are zero), then clear it as a kernel does. */
	leal	kernel_bss_start@GOTOFF(%ebp), %edi
	leal	kernel_bss_end@GOTOFF(%ebp), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	movl	%ecx, %edx
	xorl	%eax, %eax
	repe	scasl
	movl	$0xffffffff, %ebx
	je	2f
	leal	-4(%edi), %ebx
	leal	kernel_bss_start@GOTOFF(%ebp), %eax
	subl	%eax, %ebx
2:	movl	%ebx, entry_bss_first_nonzero@GOTOFF(%ebp)
	leal	kernel_bss_start@GOTOFF(%ebp), %edi
	movl	%edx, %ecx
	xorl	%eax, %eax
	rep	stosl

	leal	kernel_stack_top@GOTOFF(%ebp), %esp
	call	kernel_main		/* extern "C" void kernel_main() */
3:	cli
	hlt
	jmp	3b
	.size	kernel_entry, . - kernel_entry

	/* extern "C" void absolute_code_refs(u32 out[6]): the immediates of
	   these instructions are absolute addresses that the relocation list
	   must name; the last one only looks like an address and must stay. */
	.section .text.absolute_code_refs, "ax"
	.globl	absolute_code_refs
	.hidden	absolute_code_refs
	.type	absolute_code_refs, @function
absolute_code_refs:
	movl	4(%esp), %edx
	movl	$kernel_entry, %eax
	movl	%eax, 0(%edx)
	movl	$rodata_pattern, 4(%edx)
	movl	$data_pattern, 8(%edx)
	movl	$bss_marker, 12(%edx)
	movl	$data_pattern + 12, 16(%edx)
	movl	$0xc1000010, 20(%edx)
	ret
	.size	absolute_code_refs, . - absolute_code_refs

/* Absolute references in data: the same targets as in code. */
	.section .rodata.absolute_refs, "a"
	.balign	4
	.globl	absolute_rodata_refs
	.hidden	absolute_rodata_refs
absolute_rodata_refs:
	.long	kernel_entry, rodata_pattern, data_pattern, bss_marker, data_pattern + 12
	.long	0xc1000010

	.section .data.absolute_refs, "aw"
	.balign	4
	.globl	absolute_data_refs
	.hidden	absolute_data_refs
absolute_data_refs:
	.long	kernel_entry, rodata_pattern, data_pattern, bss_marker, data_pattern + 12
	.long	0xc1000010

/* Known bytes at the start of the read-only data, in initialised data and
   at the very end of the initialised data, to show that each segment was
   placed whole and unchanged. */
	.section .rodata.pattern, "a"
	.balign	16
	.globl	rodata_pattern
	.hidden	rodata_pattern
rodata_pattern:
	.set	i, 0
	.rept	64
	.byte	(i * 7 + 3) & 0xff
	.set	i, i + 1
	.endr

	.section .data.pattern, "aw"
	.balign	16
	.globl	data_pattern
	.hidden	data_pattern
data_pattern:
	.set	i, 0
	.rept	64
	.byte	(i * 13 + 5) & 0xff
	.set	i, i + 1
	.endr

	.section .kernel_data_tail, "aw"
	.balign	16
	.globl	data_tail_pattern
	.hidden	data_tail_pattern
data_tail_pattern:
	.set	i, 0
	.rept	28
	.byte	(i * 11 + 1) & 0xff
	.set	i, i + 1
	.endr
	.globl	data_last_word
	.hidden	data_last_word
data_last_word:
	.long	data_tail_pattern

/* The machine state at entry (initialised data, see above). */
	.section .data.entry_state, "aw"
	.balign	8
	.globl	entry_gdtr, entry_idtr
	.hidden	entry_gdtr, entry_idtr
entry_gdtr:	.quad	0
entry_idtr:	.quad	0
	.irp	name, entry_eflags, entry_esi, entry_ebx, entry_esp, entry_scratch_word, entry_cr0, entry_bss_first_nonzero, entry_cs, entry_ds, entry_es, entry_fs, entry_gs, entry_ss
	.globl	\name
	.hidden	\name
\name:	.long	0
	.endr

	.section .bss.kernel_stack, "aw", @nobits
	.balign	16
	.globl	bss_marker
	.hidden	bss_marker
bss_marker:
	.skip	16
kernel_stack:
	.skip	16384
	.globl	kernel_stack_top
	.hidden	kernel_stack_top
kernel_stack_top:

	.section .note.test_kernel, "a", @note
	.balign	4
	.long	4f - 3f		/* namesz */
	.long	6f - 5f		/* descsz */
	.long	1		/* type */
3:	.asciz	"TestKrnl"
4:	.balign	4
5:	.long	0x00010000	/* report format 1.0 */
6:	.balign	4

	.section .note.GNU-stack, "", @progbits
