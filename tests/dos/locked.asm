; LOCKED.COM: stays resident and answers every extended-error call
; (int 21h AH=59h) with "sharing violation" (32), as DOS does with SHARE
; loaded after an open that another program's sharing mode refuses. The
; boot floppy has no SHARE; the refusal itself stays the kernel's (a
; read-only file opened for writing). So the program's rule shows: from
; DOS 3.0 on it asks 59h after "access denied", before 3.0 it must not.
	org 100h
start:	jmp install

old21:	dd 0

hook:	cmp ah, 59h
	je .answer
	jmp far [cs:old21]
.answer:
	mov ax, 32		; sharing violation
	mov bx, 0A02h		; class: locked; action: retry after a while
	mov ch, 2		; locus: a block device
	iret

install:
	mov ax, 3521h		; the kernel's vector, in ES:BX
	int 21h
	mov [old21], bx
	mov [old21 + 2], es
	mov dx, hook
	mov ax, 2521h
	int 21h
	mov dx, (install - start + 100h + 15) / 16	; paragraphs kept, PSP too
	mov ax, 3100h
	int 21h
