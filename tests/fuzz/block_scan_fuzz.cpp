// The block scans against each other under libFuzzer: each width of the
// vector scan that the processor has, called directly, against the scalar
// scan, on the same block from the same offset. The widths the processor
// lacks are named once, with the reason, as the target starts.
//
// Input: two bytes for the offset (modulo 512), two for the end of the data
// (modulo 513), then the block; a short block is filled up by repeating it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "slots/block_scans.h"

namespace {

constexpr unsigned block_size = 512;

struct Scan {
    unsigned width;
    const char* feature;
    unsigned (*find_special)(const uint8_t*, unsigned, unsigned);
    bool (*plain_lines)(const uint8_t*, unsigned, unsigned*, unsigned*);
    bool present;
};

Scan scans[] = {
    {16, nullptr, scan16::find_special, scan16::plain_lines, true},
    {32, "avx2", scan32::find_special, scan32::plain_lines, false},
    {64, "avx512bw", scan64::find_special, scan64::plain_lines, false},
};

void choose_widths() {
    __builtin_cpu_init();
    scans[1].present = __builtin_cpu_supports("avx2");
    scans[2].present = __builtin_cpu_supports("avx512bw");
    for (const Scan& s : scans) {
        if (s.present)
            fprintf(stderr, "block_scan_fuzz: the %u-byte scan is compared with the scalar one\n",
                    s.width);
        else
            fprintf(stderr, "block_scan_fuzz: SKIPPED the %u-byte scan: the processor has no %s\n",
                    s.width, s.feature);
    }
}

[[noreturn]] void differ(const char* what, unsigned width, unsigned from, unsigned held) {
    fprintf(stderr, "%s: the %u-byte scan differs from the scalar one (from %u, held %u)\n", what,
            width, from, held);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool chosen = false;
    if (!chosen) {
        choose_widths();
        chosen = true;
    }
    if (size < 5) return 0;
    unsigned from = (data[0] | data[1] << 8) % block_size;
    unsigned held = (data[2] | data[3] << 8) % (block_size + 1);
    data += 4;
    size -= 4;
    // Exactly 512 bytes, so that a read past the block is the sanitizer's.
    uint8_t* block = static_cast<uint8_t*>(malloc(block_size));
    for (unsigned i = 0; i < block_size; i++) block[i] = data[i % size];
    unsigned want_lines = 0, want_end = 0;
    bool want = scan_scalar::plain_lines(block, from, &want_lines, &want_end);
    unsigned want_special = scan_scalar::find_special(block, from, held);
    for (const Scan& s : scans) {
        if (!s.present) continue;
        unsigned lines = 0, end = 0;
        bool got = s.plain_lines(block, from, &lines, &end);
        if (got != want || (want && (lines != want_lines || end != want_end)))
            differ("plain_lines", s.width, from, held);
        if (s.find_special(block, from, held) != want_special)
            differ("find_special", s.width, from, held);
    }
    free(block);
    return 0;
}
