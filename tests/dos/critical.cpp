// CRITICAL.COM: the program's own code on the DOS backend, with an entry
// point that stands in for DOS reporting a critical error. DOSBox never
// calls interrupt 24h, so this plays DOS's part: it builds the stack that
// DOS builds during a failing int 21h (that call's return frame, then the
// caller's registers) and issues int 24h with the error in AH, DI and BP:SI.
// The handler must leave that call, take up the program's own stack and end
// the run through the error report, with the waiting output written out.
//
// The first letter of the command line picks the report:
//   D  drive not ready on a block device          -> Disk not ready
//   C  not ready on a character device             -> Device timeout
//   B  not ready, device attribute with bit 7 set  -> Disk not ready
//   W  write-protected disk                        -> Permission denied
//   P  out of paper on a character device          -> Out of paper
#include <stdint.h>

#include "errors/errors.h"
#include "files/channels.h"
#include "slots/slots.h"

struct Case {
    char letter;
    uint16_t ax, di, attribute;
};

static const Case cases[] = {
    {'D', 0x0002, 0x02, 0x0000}, {'C', 0x8000, 0x02, 0x8000}, {'B', 0x8000, 0x02, 0x8080},
    {'W', 0x0102, 0x00, 0x0000}, {'P', 0x8000, 0x09, 0x8000},
};

// A device header: next (far), attribute, strategy, interrupt, name.
static uint16_t device_header[9] = {0xFFFF,         0xFFFF,         0,      0,     0,
                                    'L' | 'P' << 8, 'T' | '1' << 8, 0x2020, 0x2020};

// The command line lies in the PSP, which is the code segment here.
static char command_letter() {
    for (uint16_t at = 0x81; at < 0x100; at++) {
        char c;
        __asm__ volatile("movb %%cs:(%%bx), %0" : "=q"(c) : "b"(at));
        if (c == '\r') break;
        if (c != ' ') return c;
    }
    return 'D';
}

[[noreturn]] static void report_critical_error(const Case& c) {
    device_header[2] = c.attribute;
    uint16_t header_offset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(device_header));
    __asm__ volatile(
        // What int 21h pushed: flags, CS, IP.
        "pushfw\n\t"
        "pushw %%cs\n\t"
        "pushw $0\n\t"
        // What DOS saved of the caller: ES DS BP DI SI DX CX BX AX, AX on top.
        "pushw %%es\n\t"
        "pushw %%ds\n\t"
        "pushw %%bp\n\t"
        "pushw %%di\n\t"
        "pushw %%si\n\t"
        "pushw %%dx\n\t"
        "pushw %%cx\n\t"
        "pushw %%bx\n\t"
        "pushw %%ax\n\t"
        "movw %%ds, %%bp\n\t"
        "movw %%dx, %%si\n\t"
        "movw %%cx, %%di\n\t"
        "int $0x24"
        :
        : "a"(c.ax), "c"(c.di), "d"(header_offset)
        : "memory");
    __builtin_unreachable();
}

int main() {
    prepare_process();
    open_channel("CRIT.TXT", 2, mode_output);
    static const uint8_t kept[] = {'k', 'e', 'p', 't'};
    write_line(2, LineText{kept, 4});
    char letter = command_letter();
    for (const Case& c : cases)
        if (c.letter == letter) report_critical_error(c);
    end_program();
}
