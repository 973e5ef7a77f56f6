/* Layout of KUTAVRIN.COM.
 *
 * The code is linked at 0100h of the PSP's segment, where DOS loads the
 * file. The data follow it in the file, at the next paragraph, but are
 * linked at offset 10h of a segment of their own: the start-up code sets
 * DS = ES = SS = CS + __data_paragraph. Offset 0 of that segment holds
 * nothing, so that no object has the address of a null pointer. .bss, the
 * heap and the stack follow the data in the same segment (dos_start.S).
 *
 * The start-up code runs no static initialisers: the program has none, and
 * the ASSERT below keeps it so.
 *
 * The file is made from the ELF output with objcopy -O binary, which lays
 * out the sections by load address.
 */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    . = ALIGN(16);
    __code_end = .;
    __data_paragraph = (__code_end - 0x10) / 16;

    .data 0x10 : AT(__code_end) {
        *(.rodata .rodata.*)
        *(.data .data.*)
    }
    __data_end = .;

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    __heap_start = __bss_end;

    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "KUTAVRIN.COM runs no static initialisers")

    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr)
        *(.comment)
        *(.note .note.*)
        *(.gnu.linkonce.*)
    }
}
