// The host's block scan: of the widths that block_scan_vector.cpp is built
// for (block_scans.h), the widest that the processor has, chosen once, as
// the program is loaded: each function of the scan is an indirect function
// (GNU ifunc), whose resolver asks the processor (CPUID) and the system
// (XGETBV: which registers it saves) whether they have AVX-512BW or AVX2.
// The program itself is built for the baseline x86-64, which has the
// 16-byte width. Under valgrind the answer is valgrind's CPUID, so the scan
// that it runs is one that it emulates.
#include "slots/block_scans.h"
#include "slots/line_copy.h"

namespace {

enum Width { width16, width32, width64 };

// The resolvers run while the dynamic loader relocates the program, before
// any constructor and before the sanitizers have set themselves up, so
// nothing in them is instrumented.
#define RESOLVER extern "C" __attribute__((no_sanitize("address", "undefined"), used))

#define UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

struct Registers {
    uint32_t a, b, c, d;
};

UNINSTRUMENTED Registers cpuid(uint32_t leaf) {
    Registers r;
    __asm__("cpuid" : "=a"(r.a), "=b"(r.b), "=c"(r.c), "=d"(r.d) : "a"(leaf), "c"(0));
    return r;
}

// Three questions, not the dozen that the compiler's runtime asks as the
// program starts: in a virtual machine each CPUID is a trip out to the
// hypervisor, and a run is short.
UNINSTRUMENTED Width ask_processor() {
    if (cpuid(0).a < 7) return width16;
    // AVX, and XGETBV to ask whether the system saves its registers.
    uint32_t features = cpuid(1).c;
    constexpr uint32_t osxsave = 1u << 27, avx = 1u << 28;
    if (!(features & osxsave) || !(features & avx)) return width16;
    uint32_t saved, high;
    __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
    // The SSE and AVX registers; the AVX-512 masks and upper registers.
    constexpr uint32_t sse_avx = 0x06, avx512 = 0xE0;
    if ((saved & sse_avx) != sse_avx) return width16;
    uint32_t extended = cpuid(7).b;
    constexpr uint32_t avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30;
    if ((extended & avx512f) && (extended & avx512bw) && (saved & avx512) == avx512) return width64;
    if (extended & avx2) return width32;
    return width16;
}

// Asked once, for every resolver.
Width chosen;
bool asked;

UNINSTRUMENTED Width widest() {
    if (!asked) chosen = ask_processor(), asked = true;
    return chosen;
}

}  // namespace

RESOLVER decltype(&scan16::find_special) kutavrin_resolve_find_special() {
    Width w = widest();
    return w == width64   ? scan64::find_special
           : w == width32 ? scan32::find_special
                          : scan16::find_special;
}

RESOLVER decltype(&scan16::plain_lines) kutavrin_resolve_plain_lines() {
    Width w = widest();
    return w == width64   ? scan64::plain_lines
           : w == width32 ? scan32::plain_lines
                          : scan16::plain_lines;
}

unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held)
    __attribute__((ifunc("kutavrin_resolve_find_special")));
bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end)
    __attribute__((ifunc("kutavrin_resolve_plain_lines")));
