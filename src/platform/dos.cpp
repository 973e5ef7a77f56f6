// The DOS backend's services: every service of the table is the DOS service
// itself, called through interrupt 21h from a small inline-asm function.
//
// Each function loads the registers the service takes, returns what it
// gives, and reports the carry flag as the error (the code in AX). Every
// register that the service changes is an output or a clobber. BP, DS and ES
// are saved around each interrupt, since some services (59h) and some
// resident programs do not keep them; pops leave the flags alone, so the
// carry flag survives them.
//
// Memory model (see dos_start.S and dos.ld): CS is the PSP's segment and
// holds the code; DS = ES = SS is a segment of its own with the data, the
// heap and the stack. Pointers are offsets in DS, function pointers offsets
// in CS.
//
// Divisions: critical errors as the file services meet them; files and
// drives; clock; console and process; interrupt vectors; the table. The
// memory and the library calls that the compiler may emit are in
// dos_runtime.cpp.
#include <stdint.h>

#include "platform/dos_runtime.h"
#include "platform/platform.h"

#define DOS_INT21     \
    "pushl %%ebp\n\t" \
    "pushw %%ds\n\t"  \
    "pushw %%es\n\t"  \
    "int $0x21\n\t"   \
    "popw %%es\n\t"   \
    "popw %%ds\n\t"   \
    "popl %%ebp"

// ---------------------------------------------------------------------------
// Critical errors.
//
// The interrupt 24h entry (dos_start.S) runs inside DOS and calls nothing
// there: it notes the report below and makes the failing call come back. Fail
// where DOS offers it (3.1 and later, when the report allows it): DOS drops the
// transfer that failed, finishes its own bookkeeping and returns from the call
// with an error. Without Fail, a write gets Ignore. What a real kernel does
// with Ignore on a write (FreeDOS 2040 reporting 2.11 or 3.00, as DOS 2.x and
// 3.0 themselves): it counts the sectors it could not write as written. A dirty
// buffer (a directory or FAT sector) is marked clean, so nothing is left to
// fail again at the disk reset or in the next program; but a file write (40h)
// goes on as if its data had reached the disk: the file's length and clusters
// grow by the block, whose bytes on the disk are whatever the sectors held. So
// dos_write mends such a write before the report is taken up: it cuts the file
// again where the write began, and the call fails (error 83). That is a mend of
// what the kernel recorded, not a retry: the block is not written again, and
// the target holds what reached it before the failure and nothing else. The
// program writes a file only at its end (a target is cut at its first
// write-out), so where the write began is the length the file had. Returning
// through the frame instead, as a failing read does, was tried and refused: the
// kernel's dirty directory or FAT buffer of a write-protected disk then stays
// dirty, and the next disk reset meets it again, in the next program or the
// shell, which asks Abort, Retry, Ignore, Fail. A read without Fail returns
// from the call through the frame that DOS left on our stack (Ignore would let
// DOS go on with a sector it never read, Retry would ask for ever, Abort would
// end the run without its report); so does a read that DOS asks about again
// within the same call after Fail (FreeDOS counting the free clusters of a
// drive without a disk asks once for each cluster). Either way the file service
// that made the call takes up the report once the call is back, and hands it to
// the handler there, on the program's own stack, outside DOS.

extern "C" {
volatile uint8_t dos_critical_pending;     // set by the entry, with:
volatile uint16_t dos_critical_ax;         // AH: bit 7 set: not a block device
volatile uint16_t dos_critical_di;         // the low byte: the error code
volatile uint16_t dos_critical_attribute;  // the device header's attribute word
volatile uint8_t dos_critical_answer;      // 0: Ignore; else Fail or the frame
uint8_t dos_has_fail;                      // DOS 3.1 or later
}

namespace {

CriticalHandler critical_handler;

// A report left from a call that does not take one up (the console, the
// disk reset) must not be charged to the next file service. Every service
// that may meet a critical error clears it first, so that the entry, which
// finds it set, knows the kernel is asking again within the same call.
inline void clear_critical_report() { dos_critical_pending = 0; }

// A report counts as one on a disk for a block device, or for a device
// whose attribute has bit 7 set.
void take_up_critical_report() {
    if (!dos_critical_pending) return;
    dos_critical_pending = 0;
    bool block_device = (dos_critical_ax & 0x8000) == 0;
    CriticalError e{static_cast<uint8_t>(dos_critical_di),
                    block_device || (dos_critical_attribute & 0x0080) != 0};
    if (critical_handler != nullptr) critical_handler(e);
}

// The near address of a buffer or name, for DX, SI or DI.
inline uint16_t near(const void* p) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

DosResult result(uint16_t ax, bool carry) {
    if (carry) return {0, static_cast<uint8_t>(ax)};
    return {ax, 0};
}

inline uint8_t error(uint16_t ax, bool carry) { return carry ? static_cast<uint8_t>(ax) : 0; }

// ---------------------------------------------------------------------------
// Files and drives. Every service here but 19h, 1Ah, 59h and 30h may meet a
// critical error, and takes up its report.

uint8_t dos_current_drive() {
    uint16_t ax = 0x1900;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "cc");
    return static_cast<uint8_t>(ax);
}

// 36h: AX is FFFFh for a drive that does not exist; BX, CX, DX are counts.
uint16_t dos_free_space(uint8_t drive) {
    uint16_t ax = 0x3600, dx = drive;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+d"(dx) : : "ebx", "ecx", "memory", "cc");
    take_up_critical_report();
    return ax;
}

uint8_t dos_current_directory(uint8_t drive, char* path64) {
    uint16_t ax = 0x4700;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "=@ccc"(carry)
                     : "d"(uint16_t{drive}), "S"(near(path64))
                     : "memory");
    take_up_critical_report();
    return error(ax, carry);
}

DosResult dos_open(const char* name, uint8_t access) {
    uint16_t ax = static_cast<uint16_t>(0x3D00 | access);
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "d"(near(name)) : "memory");
    take_up_critical_report();
    return result(ax, carry);
}

DosResult dos_create(const char* name, uint16_t attr) {
    uint16_t ax = 0x3C00;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "c"(attr), "d"(near(name)) : "memory");
    take_up_critical_report();
    return result(ax, carry);
}

uint8_t dos_close(uint16_t handle) {
    uint16_t ax = 0x3E00;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "b"(handle) : "memory");
    take_up_critical_report();
    return error(ax, carry);
}

// 3Fh and 40h take the same registers: the handle, the count and the buffer.
// The caller takes up the report.
DosResult transfer(uint16_t function, uint16_t handle, const void* buf, uint16_t count) {
    uint16_t ax = function;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "=@ccc"(carry)
                     : "b"(handle), "c"(count), "d"(near(buf))
                     : "memory");
    return result(ax, carry);
}

DosResult dos_read(uint16_t handle, void* buf, uint16_t count) {
    DosResult r = transfer(0x3F00, handle, buf, count);
    take_up_critical_report();
    return r;
}

// 42h/01h and a write of 0 bytes: the file cut `back` bytes before the
// current position. A critical error on the way (the same failing disk) is
// answered by the entry like any other; it changes nothing of the report
// that is being mended, which is put back afterwards.
void cut_back(uint16_t handle, uint16_t back) {
    uint16_t ax = dos_critical_ax, di = dos_critical_di, attribute = dos_critical_attribute;
    uint16_t seek = 0x4201, dx = static_cast<uint16_t>(-back), cx = 0xFFFF;
    __asm__ volatile(DOS_INT21 : "+a"(seek), "+d"(dx) : "b"(handle), "c"(cx) : "memory", "cc");
    transfer(0x4000, handle, nullptr, 0);
    dos_critical_ax = ax;
    dos_critical_di = di;
    dos_critical_attribute = attribute;
    dos_critical_pending = 1;
}

// A count of 0 cuts the file at the current position. A write that met a
// critical error answered with Ignore (DOS before 3.1) is cut off again and
// fails: the kernel counted a block it never wrote (see above).
DosResult dos_write(uint16_t handle, const void* buf, uint16_t count) {
    DosResult r = transfer(0x4000, handle, buf, count);
    if (dos_critical_pending && dos_critical_answer == 0 && r.error == 0 && r.value != 0) {
        cut_back(handle, r.value);
        r = {0, dos_fail_on_critical};
    }
    take_up_critical_report();
    return r;
}

// 42h: the offset in CX:DX, the new position back in DX:AX.
DosPosition dos_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    uint16_t ax = static_cast<uint16_t>(0x4200 | origin);
    uint16_t dx = static_cast<uint16_t>(offset);
    uint16_t cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "+d"(dx), "=@ccc"(carry)
                     : "b"(handle), "c"(cx)
                     : "memory");
    take_up_critical_report();
    if (carry) return {0, static_cast<uint8_t>(ax)};
    return {(static_cast<uint32_t>(dx) << 16) | ax, 0};
}

DosResult dos_device_info(uint16_t handle) {
    uint16_t ax = 0x4400, dx = 0;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+d"(dx), "=@ccc"(carry) : "b"(handle) : "memory");
    take_up_critical_report();
    if (carry) return {0, static_cast<uint8_t>(ax)};
    return {dx, 0};
}

uint8_t dos_set_device_info(uint16_t handle, uint16_t info) {
    uint16_t ax = 0x4401;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "b"(handle), "d"(info) : "memory");
    take_up_critical_report();
    return error(ax, carry);
}

void dos_set_transfer_address(uint8_t* record43) {
    uint16_t ax = 0x1A00;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : "d"(near(record43)) : "memory", "cc");
}

uint8_t dos_find_first(const char* pattern, uint16_t attr) {
    uint16_t ax = 0x4E00;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "=@ccc"(carry)
                     : "c"(attr), "d"(near(pattern))
                     : "memory");
    take_up_critical_report();
    return error(ax, carry);
}

uint8_t dos_find_next() {
    uint16_t ax = 0x4F00;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : : "memory");
    take_up_critical_report();
    return error(ax, carry);
}

uint8_t dos_remove(const char* name) {
    uint16_t ax = 0x4100;
    bool carry;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "d"(near(name)) : "memory");
    take_up_critical_report();
    return error(ax, carry);
}

// 59h takes BX = 0 and changes BX, CX, DX, SI, DI, BP, DS and ES.
uint16_t dos_extended_error() {
    uint16_t ax = 0x5900, bx = 0;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+b"(bx) : : "ecx", "edx", "esi", "edi", "cc");
    return ax;
}

// 30h: AL the major version (0 before DOS 2.0), AH the minor, BH the maker,
// BL:CX a serial.
uint16_t full_version() {
    uint16_t ax = 0x3000;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "ebx", "ecx", "cc");
    return ax;
}

uint8_t dos_version() { return static_cast<uint8_t>(full_version()); }

// Takes up no report: it runs only while one is being handled, and a disk
// that still fails then has been reported already.
void dos_reset_disk() {
    uint16_t ax = 0x0D00;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "memory", "cc");
}

// ---------------------------------------------------------------------------
// Clock.

// 2Ch: CH hour, CL minute, DH second, DL hundredths.
SystemTime dos_time() {
    uint16_t ax = 0x2C00, cx, dx;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=c"(cx), "=d"(dx) : : "cc");
    return {static_cast<uint8_t>(cx >> 8), static_cast<uint8_t>(cx), static_cast<uint8_t>(dx >> 8),
            static_cast<uint8_t>(dx)};
}

// ---------------------------------------------------------------------------
// Console and process. A critical error here (standard output redirected to
// a failing disk) is answered and dropped: the report cannot fail.

// 06h with DL = FFh would read a key instead; the report and the prompt
// hold no such byte.
void dos_console_out(uint8_t c) {
    uint16_t ax = 0x0600;
    clear_critical_report();
    __asm__ volatile(DOS_INT21 : "+a"(ax) : "d"(uint16_t{c}) : "cc");
}

uint8_t dos_get_break() {
    uint16_t ax = 0x3300, dx = 0;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+d"(dx) : : "cc");
    return static_cast<uint8_t>(dx);
}

void dos_set_break(uint8_t on) {
    uint16_t ax = 0x3301;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : "d"(uint16_t{on}) : "cc");
}

// 0Ch empties the type-ahead buffer, then runs the service in AL: 07h reads
// a key without echo or break check; 00h reads nothing.
uint8_t dos_flush_and_read_key() {
    uint16_t ax = 0x0C07;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "memory", "cc");
    return static_cast<uint8_t>(ax);
}

void dos_flush_keys() {
    uint16_t ax = 0x0C00;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "memory", "cc");
}

[[noreturn]] void dos_terminate(uint8_t status) {
    uint16_t ax = static_cast<uint16_t>(0x4C00 | status);
    __asm__ volatile(DOS_INT21 : : "a"(ax) : "memory");
    __builtin_unreachable();
}

// ---------------------------------------------------------------------------
// Interrupt vectors.

struct FarAddress {
    uint16_t segment, offset;
};

inline uint16_t code_segment() {
    uint16_t cs;
    __asm__("movw %%cs, %0" : "=r"(cs));
    return cs;
}

// 35h: the vector in ES:BX.
FarAddress get_vector(uint8_t number) {
    uint16_t ax = static_cast<uint16_t>(0x3500 | number), bx, cx;
    __asm__ volatile(
        "pushl %%ebp\n\t"
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %%cx\n\t"
        "popw %%es\n\t"
        "popl %%ebp"
        : "+a"(ax), "=b"(bx), "=c"(cx)
        :
        : "cc");
    return {cx, bx};
}

// 25h: the vector from DS:DX, so DS is the handler's segment for the call.
void set_vector(uint8_t number, FarAddress handler) {
    uint16_t ax = static_cast<uint16_t>(0x2500 | number);
    __asm__ volatile(
        "pushl %%ebp\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "movw %%bx, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popl %%ebp"
        : "+a"(ax)
        : "b"(handler.segment), "d"(handler.offset)
        : "memory", "cc");
}

FarAddress in_code(void (*entry)()) {
    return {code_segment(), near(reinterpret_cast<const void*>(entry))};
}

}  // namespace

// In dos_start.S.
extern "C" void dos_break_entry();
extern "C" void dos_critical_entry();

namespace {

FarAddress previous_critical;
bool critical_installed;

void dos_ignore_break() { set_vector(0x23, in_code(dos_break_entry)); }

// Fail came with DOS 3.1: AL is the major version, AH the minor.
void dos_install_critical_handler(CriticalHandler handler) {
    uint16_t version = full_version();
    uint8_t major = static_cast<uint8_t>(version), minor = static_cast<uint8_t>(version >> 8);
    dos_has_fail = major > 3 || (major == 3 && minor >= 10);
    critical_handler = handler;
    previous_critical = get_vector(0x24);
    critical_installed = true;
    set_vector(0x24, in_code(dos_critical_entry));
}

void dos_restore_critical_handler() {
    if (!critical_installed) return;
    critical_installed = false;
    set_vector(0x24, previous_critical);
}

CallSite dos_call_site(const void* return_address) {
    return {code_segment(), near(return_address)};
}

// The DOS program says nothing beyond its report.
void dos_note(const RunNote&) {}
void dos_take_command_line(int, char**) {}

// ---------------------------------------------------------------------------

const SystemServices dos_services = {
    .current_drive = dos_current_drive,
    .free_space = dos_free_space,
    .current_directory = dos_current_directory,
    .open = dos_open,
    .create = dos_create,
    .close = dos_close,
    .read = dos_read,
    .write = dos_write,
    .seek = dos_seek,
    .device_info = dos_device_info,
    .set_device_info = dos_set_device_info,
    .set_transfer_address = dos_set_transfer_address,
    .find_first = dos_find_first,
    .find_next = dos_find_next,
    .remove = dos_remove,
    .extended_error = dos_extended_error,
    .version = dos_version,
    .reset_disk = dos_reset_disk,
    .time = dos_time,
    .console_out = dos_console_out,
    .get_break = dos_get_break,
    .set_break = dos_set_break,
    .ignore_break = dos_ignore_break,
    .flush_and_read_key = dos_flush_and_read_key,
    .flush_keys = dos_flush_keys,
    .terminate = dos_terminate,
    .install_critical_handler = dos_install_critical_handler,
    .restore_critical_handler = dos_restore_critical_handler,
    .allocate = dos_allocate,
    .release = dos_release,
    .call_site = dos_call_site,
    .note = dos_note,
    .take_command_line = dos_take_command_line,
};

}  // namespace

const SystemServices& system_services = dos_services;
