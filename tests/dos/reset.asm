; RESET.COM: a disk reset (int 21h AH=0Dh), as the next program may do.
; A buffer that the kernel still holds for a failing disk is written out
; here, and fails again: the shell's critical-error handler then asks
; Abort, Retry, Ignore, Fail and waits, so the case's run never ends.
	org 100h
	mov ah, 0Dh
	int 21h
	mov ax, 4C00h
	int 21h
