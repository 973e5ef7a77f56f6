# SETCLOCK.COM n: sets the BIOS clock to n ticks since midnight (int 1Ah,
# AH=01h), from which DOS reports the time of day. The tests give each run
# its hour this way, since DOSBox has no TIME command and ignores 2Dh.
	.code16
	.text
	.globl _start
_start:
	xorl %eax, %eax
	xorw %cx, %cx
	movb 0x80, %cl			# the command line: length, then text
	movw $0x81, %si
	jcxz 2f
1:	movb (%si), %bl
	incw %si
	subb $'0', %bl
	cmpb $9, %bl
	ja 3f
	imull $10, %eax, %eax
	movzbl %bl, %ebx
	addl %ebx, %eax
3:	loop 1b
2:	movl %eax, %edx			# DX the low word of the count
	shrl $16, %eax
	movw %ax, %cx			# CX the high word
	movb $0x01, %ah
	int $0x1A
	movw $0x4C00, %ax
	int $0x21

	.section .note.GNU-stack,"",@progbits
