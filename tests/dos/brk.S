# BRK.COM 0 / BRK.COM 1 switches extended break checking off or on (21h,
# 33h/01h); BRK.COM alone ends with the setting as its exit status, for
# IF ERRORLEVEL.
	.code16
	.text
	.globl _start
_start:
	movb 0x80, %cl			# the command line: length, then text
	movw $0x81, %si
1:	testb %cl, %cl
	jz 2f
	movb (%si), %dl
	incw %si
	decb %cl
	subb $'0', %dl
	cmpb $1, %dl
	ja 1b
	movw $0x3301, %ax
	int $0x21
	movw $0x4C00, %ax
	int $0x21
2:	movw $0x3300, %ax
	int $0x21
	movb %dl, %al
	movb $0x4C, %ah
	int $0x21

	.section .note.GNU-stack,"",@progbits
