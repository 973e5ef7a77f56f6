# CRITICAL.COM's stand-in for a DOS kernel that meets a failing disk: an
# interrupt 21h hook in front of DOSBox's own (which never raises interrupt
# 24h). critical.cpp sets it up through the words below, in the data
# segment.
#
# When the armed function (hook_function) is called, the hook does what a
# kernel does for a critical error: it keeps the caller's registers on the
# caller's stack as ES DS BP DI SI DX CX BX AX, loads AH (hook_ax), DI
# (hook_di) and BP:SI (hook_device_header), and issues int 24h. If the
# program answers, the hook ends the call as the kernel would: Fail gives
# the carry flag and the code 5, Ignore gives success, Retry asks again,
# Abort ends the run with exit status 253. A program that never answers (its handler leaves the call on its
# own) leaves the hook, like a kernel, with the failed write still to do.
#
# Once it has been raised, hook_next_function (if not 0) is armed instead,
# for a second critical error later in the run.
#
# With hook_dirties set, that write stays pending until the program answers:
# every disk reset (0Dh) asks again, as a kernel with a dirty buffer does.
# After 20 such questions the hook ends the run with exit status 254, so
# that a program that loops on them ends quickly instead of running out of
# stack.
#
# On terminate (4Ch) the hook puts the previous vector back first: the
# program's memory is gone afterwards. A program that ends with a file
# handle still open (beyond the five standard ones) ends with exit status
# 252 instead of its own, and one that leaves the failed write waiting in
# the kernel (the next program to touch the disk would meet it) with 251.
#
# With hook_version set, the hook answers get DOS version (30h) with it.

	.code16
	.text

	.globl critical_hook
critical_hook:
	pushw %ds
	pushw %bx
	movw %cs:dos_data_segment, %bx
	movw %bx, %ds
	cmpb $0x4C, %ah
	je terminating
	cmpb $0x30, %ah
	jne 0f
	cmpw $0, hook_version
	je chain
	movw hook_version, %ax		# the DOS version played
	popw %bx
	popw %ds
	iret
0:	cmpb hook_function, %ah
	jne 1f
	cmpb $0, hook_armed
	je chain
	movb hook_next_function, %bl	# armed next, if any
	movb %bl, hook_function
	movb %bl, hook_armed
	movb hook_dirties, %bl
	movb %bl, hook_dirty
	jmp raise

1:	cmpb $0x0D, %ah
	jne chain
	cmpb $0, hook_dirty
	je chain
	incw hook_rounds
	cmpw $20, hook_rounds
	jb raise
	movb $1, hook_stopped
	movw $0x4CFE, %ax
	jmp terminating

chain:
	popw %bx
	popw %ds
	ljmp *%cs:hook_previous

terminating:
	pushw %es
	pushw %si
	pushw %cx
	cmpb $0, hook_stopped		# the hook's own end keeps its status
	jne 3f
	lesw %cs:0x34, %si		# the PSP's handle table and its size
	movw %cs:0x32, %cx
	movw $5, %bx
1:	cmpw %cx, %bx
	jae 3f
	cmpb $0xFF, %es:(%bx,%si)
	je 2f
	movb $0xFC, %al			# a file handle left open: exit status 252
2:	incw %bx
	jmp 1b
3:	cmpb $0, hook_stopped
	jne 4f
	cmpb $0, hook_dirty
	je 4f
	movb $0xFB, %al			# a failed write still waiting: 251
4:	xorw %bx, %bx
	movw %bx, %es
	cli
	movw %cs:hook_previous, %cx
	movw %cx, %es:0x84
	movw %cs:hook_previous+2, %cx
	movw %cx, %es:0x86
	sti
	popw %cx
	popw %si
	popw %es
	jmp chain

raise:
	popw %bx
	popw %ds
	pushw %es
	pushw %ds
	pushw %bp
	pushw %di
	pushw %si
	pushw %dx
	pushw %cx
	pushw %bx
	pushw %ax
2:	movw %cs:dos_data_segment, %bp
	movw %bp, %ds
	movw hook_ax, %ax
	movw hook_di, %di
	movw $hook_device_header, %si
	int $0x24
	movw %cs:dos_data_segment, %bx
	movw %bx, %ds
	cmpb $1, %al			# Retry: ask again
	jne 3f
	incw hook_rounds
	cmpw $20, hook_rounds
	jb 2b
	movb $1, hook_stopped
	movw $0x4CFE, %ax
	int $0x21
3:	cmpb $2, %al			# Abort: the kernel ends the program
	jne 4f
	movb $1, hook_stopped
	movw $0x4CFD, %ax
	int $0x21
4:	movb $0, hook_dirty		# answered: the kernel drops the write
	movb %al, %cs:answer
	popw %ax
	popw %bx
	popw %cx
	popw %dx
	popw %si
	popw %di
	popw %bp
	popw %ds
	popw %es
	pushw %bp
	movw %sp, %bp
	cmpb $3, %cs:answer
	jne 5f
	orb $1, 6(%bp)			# Fail: the carry flag and error 5
	movw $5, %ax
	jmp 6f
5:	andb $0xFE, 6(%bp)		# Ignore: the call succeeded
6:	popw %bp
	iret

	.balign 2
	.globl hook_previous
hook_previous:
	.word 0, 0
answer:
	.byte 0

	.section .note.GNU-stack,"",@progbits
