; QEXIT.COM: ends QEMU from inside the machine. The isa-debug-exit device
; (port F4h) makes QEMU exit with status (value << 1) | 1; the suite
; (freedos.py) takes 21h, that is status 67, as "AUTOEXEC.BAT ran to its end".
	org 100h
	mov dx, 0F4h
	mov al, 21h
	out dx, al
.halt:	hlt			; no device there: stop here
	jmp .halt
