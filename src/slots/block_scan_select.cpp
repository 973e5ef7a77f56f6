// The host's block scan: of the widths that block_scan_vector.cpp is built
// for (block_scans.h), the widest that the processor has, chosen once, as
// the program is loaded: each function of the scan is an indirect function
// (GNU ifunc), whose resolver asks the processor, through CPUID as the
// compiler's runtime reads it, whether it and the system have AVX-512BW or
// AVX2. The program itself is built for the baseline x86-64, which has the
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

__attribute__((no_sanitize("address", "undefined"))) Width widest() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw")) return width64;
    if (__builtin_cpu_supports("avx2")) return width32;
    return width16;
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
