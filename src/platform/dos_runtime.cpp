// The runtime that DOS lacks, for the DOS backend: the memory behind the
// table's allocate and release, the memory primitives, and the double
// arithmetic that the compiler calls for the line copy's pass counter.
//
// Divisions: memory; memory primitives; software doubles.
#include "platform/dos_runtime.h"

#include <stdint.h>

#include "platform/dos_float.h"

namespace {

inline uint16_t near(const void* p) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory: the space between the end of .bss and the stack in the data
// segment, as blocks that tile it, each with a 2-byte header (the size,
// header included, and bit 0 set while in use).
//
// A request takes the lowest free block that fits. It is cut from the top
// of that block when the youngest block in use borders the block from
// below, and from the bottom otherwise, so that the youngest block keeps
// bordering free space. A block that grows by being copied into a bigger
// one is released right after its successor is taken; its space then joins
// the free run beside it instead of being left as a hole behind the new
// block, and a block that doubles each time fits beside its predecessor
// rather than needing the sum of every earlier size on top.

extern "C" uint8_t __heap_start[];
extern "C" {
uint16_t dos_heap_end;  // set by the start-up code
}

namespace {

constexpr uint16_t header_size = 2;
constexpr uint16_t block_used = 1;

bool heap_ready;
uint16_t youngest;  // the block taken last, while it is in use; 0: none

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

}  // namespace

void* dos_allocate(uint16_t size) {
    if (!heap_ready) prepare_heap();
    uint32_t need32 = (static_cast<uint32_t>(size) + header_size + 1) & ~1u;
    if (need32 < 4) need32 = 4;
    if (need32 > 0xFFF0) return nullptr;
    uint16_t need = static_cast<uint16_t>(need32);

    uint16_t found = 0;
    each_block([&](uint16_t at) {
        if (in_use(at) || block_size(at) < need) return true;
        found = at;
        return false;
    });
    if (found == 0) return nullptr;

    uint16_t at = found;
    uint16_t spare = static_cast<uint16_t>(block_size(found) - need);
    if (spare < 4) {
        header(found) |= block_used;
    } else if (youngest != 0 && youngest + block_size(youngest) == found) {
        header(found) = spare;
        at = static_cast<uint16_t>(found + spare);
        header(at) = static_cast<uint16_t>(need | block_used);
    } else {
        header(found) = static_cast<uint16_t>(need | block_used);
        header(static_cast<uint16_t>(found + need)) = spare;
    }
    youngest = at;
    return reinterpret_cast<void*>(at + header_size);
}

// Frees the block and joins every run of free neighbours.
void dos_release(void* block) {
    if (block == nullptr) return;
    uint16_t at = static_cast<uint16_t>(near(block) - header_size);
    if (at == youngest) youngest = 0;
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
// The memory primitives: the compiler may call them for any copy or clear.
// ES = DS here.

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

// ---------------------------------------------------------------------------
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
