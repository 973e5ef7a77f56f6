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
# entry (interrupt 24h); the word kept in the code segment.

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

	movw %dx, %ax			# the stack's top, still in DX
	subw $stack_size, %ax
	movw %ax, dos_heap_end

	# The program has no static initialisers: dos.ld refuses them.
	calll main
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
# clear for a disk, bit 3 set where Fail may be answered (DOS 3.1 and
# later), DI's low byte is the error code, BP:SI is the device header.
#
# Nothing here calls into the program: the report is noted for the file
# service that made the call (dos.cpp), and the call is made to come back,
# by the first of these that applies:
#   Fail, where DOS has it (3.1 and later) and the report allows it: DOS
#     drops the transfer, finishes its own bookkeeping and returns with the
#     carry flag set.
#   Ignore, for a write, where DOS allows it (any DOS before 3.1; bit 5 of
#     AH from 3.1 on): DOS counts the sectors it could not write as written
#     (a dirty buffer is marked clean, so nothing is left waiting to fail
#     again at the disk reset or in the next program) and goes on; for the
#     data of a file write (40h) that means a block of whatever the disk
#     held, which dos.cpp cuts off again (dos_critical_answer says Ignore).
#   Otherwise (a read on DOS 2 and 3.0, where Ignore would let DOS go on
#     with a sector it never read), return from the int 21h here, through
#     its frame, with the carry flag set and error 83 ("fail on interrupt
#     24h"), as DOS itself does from 3.1 on.
# A read that DOS asks about again within the same call, after Fail, is
# left through the frame: FreeDOS counts the free clusters of a drive
# without a disk (36h) by reading the FAT entry of each, and asks once for
# each of them, each time with the drive's time-out.
# The same answer serves a critical error that comes while one is being
# handled (the disk reset, the report, the closing at exit): none of them
# enters the handler again.
#
# Should DOS have called us on a stack of its own, there is no frame of
# ours to return through, and Ignore is the one answer left that lets the
# call come back.

	.globl dos_critical_entry
dos_critical_entry:
	pushw %ds
	pushw %bx
	movw %cs:dos_data_segment, %bx
	movw %bx, %ds
	movw %ax, dos_critical_ax
	movw %di, dos_critical_di
	xorw %bx, %bx
	testb $0x80, %ah
	jz 1f
	pushw %es
	movw %bp, %es
	movw %es:4(%si), %bx		# the device's attribute word
	popw %es
1:	movw %bx, dos_critical_attribute
	movb $1, %bl
	xchgb %bl, dos_critical_pending	# BL: a report already in this call
	movb $3, dos_critical_answer	# Fail, or the return through the frame
	testb %bl, %bl
	jz 6f
	testb $0x01, %ah		# a read that DOS asks about again
	jz 3f
6:	cmpb $0, dos_has_fail
	je 2f
	movb $3, %bl			# Fail
	testb $0x08, %ah
	jnz 4f
	testb $0x20, %ah		# Ignore allowed?
	jz 3f
2:	movb $0, %bl			# Ignore
	testb $0x01, %ah		# a write?
	jnz 4f
3:	movw %ss, %bx
	cmpw %cs:dos_data_segment, %bx
	movb $0, %bl			# Ignore, on a stack not ours
	jne 4f
	popw %bx
	popw %ds
	jmp 5f
4:	movb %bl, dos_critical_answer
	movb %bl, %al
	popw %bx
	popw %ds
	iret

5:	addw $6, %sp			# this interrupt's IP CS FLAGS
	popw %ax
	popw %bx
	popw %cx
	popw %dx
	popw %si
	popw %di
	popw %bp
	popw %ds
	popw %es
	# Until a service above 0Ch runs, DOS still counts itself inside a
	# critical error; get current drive (19h) changes nothing else.
	movb $0x19, %ah
	int $0x21
	movw $83, %ax
	pushw %bp
	movw %sp, %bp
	orb $1, 6(%bp)			# the carry flag, in the FLAGS that iret takes
	popw %bp
	iret

# ---------------------------------------------------------------------------
# The word that the critical-error entry needs before DS is set up.

	.balign 2
	.globl dos_data_segment
dos_data_segment:
	.word 0

	.section .note.GNU-stack,"",@progbits
