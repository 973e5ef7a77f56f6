# Start-up and interrupt entries of KUTAVRIN.COM.
#
# DOS loads the file at PSP:0100h with every segment register on the PSP.
# The code stays in that segment (CS). The data, the heap and the stack get
# a segment of their own (DS = ES = SS) that begins just behind the code, so
# that a whole 64 KB is left for the two channel entries, the line store and
# the stack; dos.ld places the data for it. The C++ code is built for a flat
# 16-bit segment and never needs to know that CS differs from DS.
#
# Divisions: start-up; the break entry (interrupt 23h); the critical-error
# entry (interrupt 24h); the words kept in the code segment.

	.code16
	.section .text.start, "ax"

	.globl stack_size		# (the build reports it)
	.set stack_size, 4096		# the stack below the top of the data segment
	.set psp_memory_top, 0x0002	# paragraph just past the memory DOS gave us

# ---------------------------------------------------------------------------
# Start-up.

	.globl _start
_start:
	cld
	movw %cs, %ax
	addw $__data_paragraph, %ax
	movw %ax, %cs:dos_data_segment

	# The data segment ends at 64 KB or where our memory does; the top is
	# kept 16 bytes short of 64 KB so that no address computed from the
	# stack pointer runs past the end of the segment.
	movw %cs:psp_memory_top, %bx
	subw %ax, %bx
	jbe no_memory
	movw $0xFFF0, %dx
	cmpw $0x1000, %bx
	jae 1f
	shlw $4, %bx
	movw %bx, %dx
1:	movw $__bss_end, %bx
	addw $stack_size, %bx
	jc no_memory
	cmpw %bx, %dx
	jb no_memory
	movw %dx, %cs:dos_stack_top

	cli
	movw %ax, %ss
	movw %dx, %sp
	sti
	movzwl %sp, %esp		# the C++ code addresses through ESP
	movw %ax, %ds
	movw %ax, %es

	# DOS leaves whatever was in memory before: .bss starts zeroed here.
	movw $__bss_start, %di
	movw $__bss_end, %cx
	subw %di, %cx
	xorb %al, %al
	rep stosb

	movw %cs:dos_stack_top, %ax
	subw $stack_size, %ax
	movw %ax, dos_heap_end

	# Static initialisers (a reference bound to the service table).
	movw $__init_array_start, %si
2:	cmpw $__init_array_end, %si
	jae 3f
	calll *(%si)
	addw $4, %si
	jmp 2b
3:	calll main
	movw $0x4C00, %ax		# main never returns; should it, end quietly
	int $0x21

no_memory:
	movw $no_memory_text, %dx	# DS is still the PSP, and the text is in CS
	movb $0x09, %ah
	int $0x21
	movw $0x4CFF, %ax
	int $0x21

no_memory_text:
	.ascii "Not enough memory\r\n$"

# ---------------------------------------------------------------------------
# Interrupt 23h (Ctrl-C, Ctrl-Break): ignored; the interrupted service goes on.

	.globl dos_break_entry
dos_break_entry:
	iret

# ---------------------------------------------------------------------------
# Interrupt 24h (critical error). DOS calls it on the program's stack with,
# from the top: IP CS FLAGS of this interrupt; AX BX CX DX SI DI BP DS ES as
# they were at the failing int 21h; IP CS FLAGS of that int 21h. AH bit 7 is
# clear for a disk, DI's low byte is the error code, BP:SI is the device
# header.
#
# The failing call is not returned into: the entry drops those 30 bytes, so
# the stack is where it was just before the int 21h instruction, and goes on
# into dos_critical_error (dos.cpp), which hands the report to the file
# channels' handler; that one never returns. Should DOS have called us on a
# stack of its own, the program's stack is taken up again from its top,
# since nothing in the abandoned frames is used any more.

	.globl dos_critical_entry
dos_critical_entry:
	movw %ax, %dx			# AH: where the error happened
	movw %di, %cx			# DI: the error code
	xorw %bx, %bx
	testb $0x80, %ah
	jz 1f
	movw %bp, %es
	movw %es:4(%si), %bx		# the device's attribute word
1:	movw %cs:dos_data_segment, %ax
	movw %ss, %si
	cmpw %ax, %si
	jne 2f
	addw $30, %sp
	jmp 3f
2:	movw %ax, %ss			# the move to SS holds interrupts off for one instruction
	movw %cs:dos_stack_top, %sp
3:	movw %ax, %ds
	movw %ax, %es
	movzwl %sp, %esp
	cld
	sti
	# Until a service above 0Ch runs, DOS still counts itself inside a
	# critical error; get current drive (19h) changes nothing else.
	movb $0x19, %ah
	int $0x21
	movzwl %bx, %ebx
	pushl %ebx
	movzwl %cx, %ecx
	pushl %ecx
	movzwl %dx, %edx
	pushl %edx
	calll dos_critical_error
4:	hlt
	jmp 4b

# ---------------------------------------------------------------------------
# Words that the interrupt entries need before DS is set up.

	.balign 2
	.globl dos_data_segment
dos_data_segment:
	.word 0
dos_stack_top:
	.word 0

	.section .note.GNU-stack,"",@progbits
