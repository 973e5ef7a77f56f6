; DOSVER.COM M.NN: sets the version that int 21h AH=30h reports from now
; on, through the FreeDOS kernel's int 21h AX=33FCh (BL major, BH minor),
; so that a run meets the kernel as DOS 2.11 or 3.00 would. ERRORLEVEL 1
; for a command tail that is not M.NN.
	org 100h
	mov si, 81h		; the command tail
	call number
	mov bl, al
	cmp byte [si], '.'
	jne bad
	inc si
	call number
	mov bh, al
	mov ax, 33FCh
	int 21h
	mov ax, 4C00h
	int 21h
bad:	mov ax, 4C01h
	int 21h

; A decimal number at SI, after blanks, into AL; SI past it.
number:	xor ax, ax
.blank:	cmp byte [si], ' '
	jne .digit
	inc si
	jmp .blank
.digit:	mov cl, [si]
	sub cl, '0'
	cmp cl, 9
	ja .done
	mov ch, 10
	mul ch
	add al, cl
	inc si
	jmp .digit
.done:	ret
