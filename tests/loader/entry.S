/*
 * Entry of the test loader: the multiboot (version 1) header that QEMU's
 * -kernel looks for, the switch to the loader's own descriptor table and
 * stack, the interrupt table, and the jump into the image.
 */
#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003	/* modules page-aligned, memory information */
#define CODE_SELECTOR 0x10
#define DATA_SELECTOR 0x18

	.code32
	.section .multiboot_header, "a"
	.balign	4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.globl	loader_entry
loader_entry:
	/* EAX = multiboot magic, EBX = multiboot information. */
	cli
	cld
	movl	$loader_stack_top, %esp
	lgdt	loader_gdtr
	ljmp	$CODE_SELECTOR, $1f
1:	movl	$DATA_SELECTOR, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	pushl	%ebx
	pushl	%eax
	call	loader_main		/* extern "C" void loader_main(u32 magic, u32 info) */
2:	cli
	hlt
	jmp	2b

/* extern "C" void load_idt(const void* table_register) */
	.globl	load_idt
load_idt:
	movl	4(%esp), %eax
	lidt	(%eax)
	ret

/*
 * extern "C" void enter_image(u32 entry, u32 page, u32 eflags, u32 selector)
 * Jumps to entry with ESI = page, the given EFLAGS (interrupts included),
 * DS and SS = 0x18, ES, FS and GS = selector, and junk in the registers
 * that the entry contract leaves undefined. Never returns.
 */
	.globl	enter_image
enter_image:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	movl	12(%esp), %ecx
	movl	16(%esp), %edx
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	$0x5eb05eb0, %ebx
	movl	$0xd1d1d1d1, %edi
	movl	$0xb9b9b9b9, %ebp
	movl	$0xd0d0d0d0, %edx
	pushl	%ecx
	movl	$0xc0c0c0c0, %ecx
	popfl
	jmp	*%eax

/*
 * Interrupt stubs, 16 bytes apart: vector n's stub is at
 * interrupt_stubs + 16 * n. A hardware interrupt (vectors 0x08-0x0f and
 * 0x70-0x77, where the BIOS leaves the interrupt controllers) is
 * acknowledged and returns; anything else is an unexpected exception.
 */
	.balign	16
	.globl	interrupt_stubs
interrupt_stubs:
	.set	vector, 0
	.rept	256
	.balign	16
	pushl	$vector
	jmp	interrupt_common
	.set	vector, vector + 1
	.endr

interrupt_common:
	pushl	%eax
	movl	4(%esp), %eax
	cmpl	$0x08, %eax
	jb	4f
	cmpl	$0x0f, %eax
	jbe	3f
	cmpl	$0x70, %eax
	jb	4f
	cmpl	$0x77, %eax
	ja	4f
	pushl	%eax
	movb	$0x20, %al
	outb	%al, $0xa0		/* end of interrupt, secondary controller */
	popl	%eax
3:	movb	$0x20, %al
	outb	%al, $0x20		/* end of interrupt, primary controller */
	popl	%eax
	addl	$4, %esp
	iret
4:	popl	%eax
	call	loader_exception	/* extern "C" void loader_exception(u32 vector, u32 word1, u32 word2, u32 word3) */
5:	cli
	hlt
	jmp	5b

	.data
	.balign	16
loader_gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x10: flat 4 GiB code */
	.quad	0x00cf92000000ffff	/* 0x18: flat 4 GiB data */
	.quad	0x00cf92000000ffff	/* 0x20: the same, a second selector */
loader_gdt_end:
	.balign	4
	.word	0
loader_gdtr:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.bss
	.balign	16
	.skip	16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
