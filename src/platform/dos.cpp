// The DOS backend: every service of the table is the DOS service itself,
// called through interrupt 21h from a small inline-asm function.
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
// Divisions: files and drives; clock; console and process; interrupt
// vectors and the critical-error handler; memory; the library calls that
// the compiler may emit (memory primitives, soft float); the table.
#include <stdint.h>

#include "files/channels.h"
#include "platform/dos_float.h"
#include "platform/platform.h"
#include "slots/slots.h"

#define DOS_INT21     \
    "pushl %%ebp\n\t" \
    "pushw %%ds\n\t"  \
    "pushw %%es\n\t"  \
    "int $0x21\n\t"   \
    "popw %%es\n\t"   \
    "popw %%ds\n\t"   \
    "popl %%ebp"

namespace {

// The near address of a buffer or name, for DX, SI or DI.
inline uint16_t near(const void* p) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

DosResult result(uint16_t ax, bool carry) {
    if (carry) return {0, static_cast<uint8_t>(ax)};
    return {ax, 0};
}

// ---------------------------------------------------------------------------
// Files and drives.

uint8_t dos_current_drive() {
    uint16_t ax = 0x1900;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "cc");
    return static_cast<uint8_t>(ax);
}

// 36h: AX is FFFFh for a drive that does not exist; BX, CX, DX are counts.
uint16_t dos_free_space(uint8_t drive) {
    uint16_t ax = 0x3600, dx = drive;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+d"(dx) : : "ebx", "ecx", "cc");
    return ax;
}

uint8_t dos_current_directory(uint8_t drive, char* path64) {
    uint16_t ax = 0x4700;
    bool carry;
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "=@ccc"(carry)
                     : "d"(uint16_t{drive}), "S"(near(path64))
                     : "memory");
    return carry ? static_cast<uint8_t>(ax) : 0;
}

DosResult dos_open(const char* name, uint8_t access) {
    uint16_t ax = static_cast<uint16_t>(0x3D00 | access);
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "d"(near(name)) : "memory");
    return result(ax, carry);
}

DosResult dos_create(const char* name, uint16_t attr) {
    uint16_t ax = 0x3C00;
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "c"(attr), "d"(near(name)) : "memory");
    return result(ax, carry);
}

uint8_t dos_close(uint16_t handle) {
    uint16_t ax = 0x3E00;
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "b"(handle) : "memory");
    return carry ? static_cast<uint8_t>(ax) : 0;
}

// 3Fh and 40h take the same registers: the handle, the count and the buffer.
DosResult transfer(uint16_t function, uint16_t handle, const void* buf, uint16_t count) {
    uint16_t ax = function;
    bool carry;
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "=@ccc"(carry)
                     : "b"(handle), "c"(count), "d"(near(buf))
                     : "memory");
    return result(ax, carry);
}

DosResult dos_read(uint16_t handle, void* buf, uint16_t count) {
    return transfer(0x3F00, handle, buf, count);
}

// A count of 0 cuts the file at the current position.
DosResult dos_write(uint16_t handle, const void* buf, uint16_t count) {
    return transfer(0x4000, handle, buf, count);
}

// 42h: the offset in CX:DX, the new position back in DX:AX.
DosPosition dos_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    uint16_t ax = static_cast<uint16_t>(0x4200 | origin);
    uint16_t dx = static_cast<uint16_t>(offset);
    uint16_t cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    bool carry;
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "+d"(dx), "=@ccc"(carry)
                     : "b"(handle), "c"(cx)
                     : "memory");
    if (carry) return {0, static_cast<uint8_t>(ax)};
    return {(static_cast<uint32_t>(dx) << 16) | ax, 0};
}

DosResult dos_device_info(uint16_t handle) {
    uint16_t ax = 0x4400, dx = 0;
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+d"(dx), "=@ccc"(carry) : "b"(handle));
    if (carry) return {0, static_cast<uint8_t>(ax)};
    return {dx, 0};
}

uint8_t dos_set_device_info(uint16_t handle, uint16_t info) {
    uint16_t ax = 0x4401;
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "b"(handle), "d"(info));
    return carry ? static_cast<uint8_t>(ax) : 0;
}

void dos_set_transfer_address(uint8_t* record43) {
    uint16_t ax = 0x1A00;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : "d"(near(record43)) : "memory", "cc");
}

uint8_t dos_find_first(const char* pattern, uint16_t attr) {
    uint16_t ax = 0x4E00;
    bool carry;
    __asm__ volatile(DOS_INT21
                     : "+a"(ax), "=@ccc"(carry)
                     : "c"(attr), "d"(near(pattern))
                     : "memory");
    return carry ? static_cast<uint8_t>(ax) : 0;
}

uint8_t dos_find_next() {
    uint16_t ax = 0x4F00;
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : : "memory");
    return carry ? static_cast<uint8_t>(ax) : 0;
}

uint8_t dos_remove(const char* name) {
    uint16_t ax = 0x4100;
    bool carry;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "=@ccc"(carry) : "d"(near(name)) : "memory");
    return carry ? static_cast<uint8_t>(ax) : 0;
}

// 59h takes BX = 0 and changes BX, CX, DX, SI, DI, BP, DS and ES.
uint16_t dos_extended_error() {
    uint16_t ax = 0x5900, bx = 0;
    __asm__ volatile(DOS_INT21 : "+a"(ax), "+b"(bx) : : "ecx", "edx", "esi", "edi", "cc");
    return ax;
}

// 30h: AL the major version (0 before DOS 2.0), BH the maker, BL:CX a serial.
uint8_t dos_version() {
    uint16_t ax = 0x3000;
    __asm__ volatile(DOS_INT21 : "+a"(ax) : : "ebx", "ecx", "cc");
    return static_cast<uint8_t>(ax);
}

void dos_reset_disk() {
    uint16_t ax = 0x0D00;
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
// Console and process.

// 06h with DL = FFh would read a key instead; the report and the prompt
// hold no such byte.
void dos_console_out(uint8_t c) {
    uint16_t ax = 0x0600;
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
// Interrupt vectors and the critical-error handler.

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

CriticalHandler critical_handler;
FarAddress previous_critical;
bool critical_installed;

void dos_ignore_break() { set_vector(0x23, in_code(dos_break_entry)); }

void dos_install_critical_handler(CriticalHandler handler) {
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

}  // namespace

// Reached from dos_critical_entry on the program's own stack, the failing
// call already left. `ax` and `di` are the registers DOS passed to interrupt
// 24h; `attribute` is the device header's attribute word when AH bit 7 says
// the error was not on a block device. A report counts as one on a disk for
// a block device, or for a device whose attribute has bit 7 set.
extern "C" [[noreturn]] void dos_critical_error(uint32_t ax, uint32_t di, uint32_t attribute) {
    bool block_device = (ax & 0x8000) == 0;
    CriticalError e{static_cast<uint8_t>(di), block_device || (attribute & 0x0080) != 0};
    if (critical_handler != nullptr) critical_handler(e);
    dos_terminate(255);
}

// ---------------------------------------------------------------------------
// Memory: the space between the end of .bss and the stack in the data
// segment, as blocks that tile it, each with a 2-byte header (the size,
// header included, and bit 0 set while in use).
//
// The line store grows by doubling and holds its old block while it copies
// into the new one, so at the longest line a 16,384-byte block and a
// 32,766-byte one are alive together. Large blocks are therefore put at
// alternate ends of the free space: the old block's space then joins the
// free middle, and the longest line fits beside its predecessor and the two
// channel entries (about 50 KB in all), instead of needing the sum of every
// earlier size on top.

extern "C" uint8_t __heap_start[];
extern "C" {
uint16_t dos_heap_end;  // set by the start-up code
}

namespace {

constexpr uint16_t header_size = 2;
constexpr uint16_t block_used = 1;
constexpr uint16_t large_block = 1024;

// The bytes a request of `size` takes: header, and an even size.
constexpr uint16_t block_for(uint16_t size) {
    return static_cast<uint16_t>((size + header_size + 1) & ~1u);
}

bool heap_ready;
bool large_at_top = true;

inline uint16_t& header(uint16_t at) { return *reinterpret_cast<uint16_t*>(at); }
inline uint16_t block_size(uint16_t at) { return static_cast<uint16_t>(header(at) & ~block_used); }
inline bool in_use(uint16_t at) { return (header(at) & block_used) != 0; }

uint16_t heap_start() { return static_cast<uint16_t>((near(__heap_start) + 1) & ~1u); }

void prepare_heap() {
    heap_ready = true;
    uint16_t start = heap_start();
    uint16_t end = static_cast<uint16_t>(dos_heap_end & ~1u);
    if (end >= start + 4)
        header(start) = static_cast<uint16_t>(end - start);
    else
        dos_heap_end = start;  // no room for a block: every request fails
}

// Walks the blocks in address order.
template <typename Visit>
void each_block(Visit visit) {
    uint16_t end = static_cast<uint16_t>(dos_heap_end & ~1u);
    for (uint16_t at = heap_start(); at < end && block_size(at) != 0;
         at = static_cast<uint16_t>(at + block_size(at)))
        if (!visit(at)) return;
}

void* dos_allocate(uint16_t size) {
    if (!heap_ready) prepare_heap();
    uint32_t need32 = (static_cast<uint32_t>(size) + header_size + 1) & ~1u;
    if (need32 < 4) need32 = 4;
    if (need32 > 0xFFF0) return nullptr;
    uint16_t need = static_cast<uint16_t>(need32);

    bool at_top = false;
    if (need >= large_block) {
        at_top = large_at_top;
        large_at_top = !large_at_top;
    }
    uint16_t found = 0;
    each_block([&](uint16_t at) {
        if (in_use(at) || block_size(at) < need) return true;
        found = at;
        return at_top;  // the lowest fit, or go on to the highest
    });
    if (found == 0) return nullptr;

    uint16_t spare = static_cast<uint16_t>(block_size(found) - need);
    if (spare < 4) {
        header(found) |= block_used;
        return reinterpret_cast<void*>(found + header_size);
    }
    if (at_top) {
        header(found) = spare;
        uint16_t at = static_cast<uint16_t>(found + spare);
        header(at) = static_cast<uint16_t>(need | block_used);
        return reinterpret_cast<void*>(at + header_size);
    }
    header(found) = static_cast<uint16_t>(need | block_used);
    header(static_cast<uint16_t>(found + need)) = spare;
    return reinterpret_cast<void*>(found + header_size);
}

// Frees the block and joins every run of free neighbours.
void dos_release(void* block) {
    if (block == nullptr) return;
    uint16_t at = static_cast<uint16_t>(near(block) - header_size);
    header(at) = block_size(at);
    uint16_t free_run = 0;
    each_block([&](uint16_t b) {
        if (in_use(b)) {
            free_run = 0;
        } else if (free_run != 0) {
            header(free_run) = static_cast<uint16_t>(block_size(free_run) + block_size(b));
        } else {
            free_run = b;
        }
        return true;
    });
}

// ---------------------------------------------------------------------------

CallSite dos_call_site(const void* return_address) {
    return {code_segment(), near(return_address)};
}

}  // namespace

// ---------------------------------------------------------------------------
// The C library primitives that the compiler may call. ES = DS here.

extern "C" void* memcpy(void* dst, const void* src, uint32_t n) {
    void* d = dst;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

extern "C" void* memmove(void* dst, const void* src, uint32_t n) {
    if (near(dst) <= near(src) || near(dst) >= near(src) + n) return memcpy(dst, src, n);
    const uint8_t* s = static_cast<const uint8_t*>(src) + n - 1;
    uint8_t* d = static_cast<uint8_t*>(dst) + n - 1;
    __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dst;
}

extern "C" void* memset(void* dst, int c, uint32_t n) {
    void* d = dst;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

// The line copy's searches; a byte at a time is what this processor has.
extern "C" void* memchr(const void* s, int c, uint32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(s);
    for (; n != 0; n--, p++)
        if (*p == static_cast<uint8_t>(c)) return const_cast<uint8_t*>(p);
    return nullptr;
}

// The line copy counts its passes in a double. Without a coprocessor to
// rely on, the DOS build is compiled with -msoft-float, and the compiler
// calls these (GCC's names and meanings; a double comes and goes as its 8
// bytes). Products and quotients are not needed: the link would name them.

namespace {
inline uint64_t bits(double d) {
    uint64_t u;
    __builtin_memcpy(&u, &d, 8);
    return u;
}
inline double from_bits(uint64_t u) {
    double d;
    __builtin_memcpy(&d, &u, 8);
    return d;
}
// -1, 0 or 1, and `unordered` when either is a NaN.
inline int compare(double a, double b, int unordered) {
    int c = double_compare(bits(a), bits(b));
    return c == 2 ? unordered : c;
}
}  // namespace

extern "C" {
double __floatsidf(int32_t i) { return from_bits(double_from_int(i)); }
double __adddf3(double a, double b) { return from_bits(double_add(bits(a), bits(b))); }
double __subdf3(double a, double b) {
    return from_bits(double_add(bits(a), bits(b) ^ (1ull << 63)));
}
double __negdf2(double a) { return from_bits(bits(a) ^ (1ull << 63)); }

// Each comparison's result, set against 0, is the answer to its own
// question; a NaN makes every question false (and `not equal` true).
int __eqdf2(double a, double b) { return compare(a, b, 1); }
int __nedf2(double a, double b) { return compare(a, b, 1); }
int __ltdf2(double a, double b) { return compare(a, b, 1); }
int __ledf2(double a, double b) { return compare(a, b, 1); }
int __gtdf2(double a, double b) { return compare(a, b, -1); }
int __gedf2(double a, double b) { return compare(a, b, -1); }
int __unorddf2(double a, double b) { return double_compare(bits(a), bits(b)) == 2; }
}

// ---------------------------------------------------------------------------

namespace {

const SystemServices dos_services = {
    dos_current_drive,
    dos_free_space,
    dos_current_directory,
    dos_open,
    dos_create,
    dos_close,
    dos_read,
    dos_write,
    dos_seek,
    dos_device_info,
    dos_set_device_info,
    dos_set_transfer_address,
    dos_find_first,
    dos_find_next,
    dos_remove,
    dos_extended_error,
    dos_version,
    dos_reset_disk,
    dos_time,
    dos_console_out,
    dos_get_break,
    dos_set_break,
    dos_ignore_break,
    dos_flush_and_read_key,
    dos_flush_keys,
    dos_terminate,
    dos_install_critical_handler,
    dos_restore_critical_handler,
    dos_allocate,
    dos_release,
    dos_call_site,
};

}  // namespace

const SystemServices& system_services = dos_services;

// The heap that a run needs at most: both channel entries, and the line
// store at its longest beside the block it grew from. The build reads this
// word from the .COM to report the memory the program needs.
extern "C" const uint16_t dos_heap_need = 2 * block_for(sizeof(ChannelEntry)) +
                                          block_for(line_text_max / 2 + 1) +
                                          block_for(line_text_max);
