# FLUSH.COM: empties the type-ahead buffer and waits for a key (service 0Ch
# with 07h), as a program that asks for a key does; with standard input
# redirected from a file or NUL, DOSBox loops in it for ever and ignores
# SIGTERM meanwhile (test_dos_package.py).
        .code16
        .globl _start
_start:
        movw $0x0C07, %ax
        int $0x21
        movw $0x4C00, %ax
        int $0x21
