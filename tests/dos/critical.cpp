// CRITICAL.COM: the program's own code on the DOS backend, with an entry
// point that makes a file operation meet a critical error. DOSBox never
// calls interrupt 24h, so an int 21h hook (critical_hook.S) plays the
// kernel: the create of an absent file opened for append (or the close of
// the handle it gave) raises int 24h with the report the case gives, and
// the run must end in the report of that error, with the output waiting
// for CRIT.TXT written out and no file handle left open.
//
// The first letter of the command line picks the case. AH bit 3 says that
// Fail may be answered (DOS 3.1 and later), bit 5 Ignore, bit 0 a write;
// without Fail, a write is answered with Ignore where DOS allows it, and
// otherwise the program must come back from the call on its own.
//   D  drive not ready on a block device, no Fail      -> Disk not ready
//   C  not ready on a character device                 -> Device timeout
//   B  not ready, device attribute with bit 7 set      -> Disk not ready
//   W  write-protected disk                            -> Permission denied
//   P  out of paper on a character device, no Fail     -> Out of paper
//   R  write-protected, and every disk reset asks again until the kernel
//      is answered (a dirty buffer)                    -> Permission denied
//   O  as R, Ignore but no Fail                        -> Permission denied
//   V  as R on DOS 3.0, which has no Fail              -> Permission denied
//   H  write-protected at the close of the created file's handle, which
//      the failed close leaves open                    -> Permission denied
//   X  as W, and again when the closing at exit writes CRIT.TXT out: the
//      handler is not entered again, the refused write is reported by its
//      own rule, and CRIT.TXT keeps nothing   -> Permission denied, then
//                                                Path/File access error
#include <stdint.h>

#include "errors/errors.h"
#include "files/channels.h"
#include "slots/slots.h"

extern "C" {
// Read by critical_hook.S.
uint8_t hook_function, hook_next_function, hook_armed, hook_dirties, hook_dirty, hook_stopped;
uint16_t hook_ax, hook_di, hook_rounds, hook_version;
// A device header: next (far), attribute, strategy, interrupt, name.
uint16_t hook_device_header[9] = {0xFFFF,         0xFFFF,         0,      0,     0,
                                  'L' | 'P' << 8, 'T' | '1' << 8, 0x2020, 0x2020};
void critical_hook();
}

struct Case {
    char letter;
    uint8_t function, next_function;
    uint16_t ax, di, attribute;
    bool dirties;
    uint16_t version;  // 30h's answer: AL major, AH minor; 0: DOSBox's own
};

static const Case cases[] = {
    {'D', 0x3C, 0, 0x0001, 0x02, 0x0000, false, 0},
    {'C', 0x3C, 0, 0xB800, 0x02, 0x8000, false, 0},
    {'B', 0x3C, 0, 0xB800, 0x02, 0x8080, false, 0},
    {'W', 0x3C, 0, 0x3901, 0x00, 0x0000, false, 0},
    {'P', 0x3C, 0, 0x8000, 0x09, 0x8000, false, 0},
    {'R', 0x3C, 0, 0x3901, 0x00, 0x0000, true, 0},
    {'O', 0x3C, 0, 0x2101, 0x00, 0x0000, true, 0},
    {'H', 0x3E, 0, 0x3901, 0x00, 0x0000, false, 0},
    {'X', 0x3C, 0x40, 0x3901, 0x00, 0x0000, false, 0},
    {'V', 0x3C, 0, 0x0101, 0x00, 0x0000, true, 0x0003},
};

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

// Puts the hook in front of the int 21h vector; the hook takes itself out
// at terminate.
static void install_hook() {
    uint16_t ax = 0x3521, bx, es;
    __asm__ volatile(
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %%cx\n\t"
        "popw %%es"
        : "+a"(ax), "=b"(bx), "=c"(es)
        :
        : "cc");
    __asm__ volatile("movw %0, %%cs:hook_previous\n\tmovw %1, %%cs:hook_previous+2"
                     :
                     : "r"(bx), "r"(es)
                     : "memory");
    uint16_t cs;
    __asm__("movw %%cs, %0" : "=r"(cs));
    ax = 0x2521;
    __asm__ volatile(
        "pushw %%ds\n\t"
        "movw %%bx, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        : "+a"(ax)
        : "b"(cs), "d"(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(critical_hook)))
        : "memory", "cc");
}

int main() {
    char letter = command_letter();
    for (const Case& c : cases)
        if (c.letter == letter) {
            hook_ax = c.ax;
            hook_di = c.di;
            hook_device_header[2] = c.attribute;
            hook_dirties = c.dirties;
            hook_function = c.function;
            hook_next_function = c.next_function;
            hook_version = c.version;
        }
    install_hook();
    prepare_process();
    open_channel("CRIT.TXT", 2, mode_output);
    static const uint8_t kept[] = {'k', 'e', 'p', 't'};
    write_line(2, LineText{kept, 4});
    hook_armed = 1;
    open_channel("PROBE.TXT", 1, mode_append);
    end_program();
}
