// The block scan W bytes at a time, with the compiler's generic vectors, for
// hosts with vector registers. One source for every width: the build
// compiles it once per width, with KUTAVRIN_SCAN_WIDTH (16, 32 or 64) and
// the instruction set of that width (none beyond the baseline for 16,
// -mavx2 for 32, -mavx512bw for 64), each into its own namespace
// (block_scans.h); block_scan_select.cpp picks one as the program starts.
//
// Only this file's own functions are compiled at the wider width: they call
// nothing, and the helpers below are always inlined, so no code of another
// file is ever compiled with instructions that the processor may lack.
#include "slots/block_scans.h"
#include "slots/line_copy.h"

#ifndef KUTAVRIN_SCAN_WIDTH
#error "KUTAVRIN_SCAN_WIDTH must be the width in bytes: 16, 32 or 64"
#endif

// GCC would otherwise regroup the chains of minimums, ORs and sums of the
// groups into trees, each needing its own register, and spill them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-reassoc")
#endif

namespace KUTAVRIN_SCAN_NAMESPACE {

namespace {

constexpr unsigned width = KUTAVRIN_SCAN_WIDTH;
static_assert(width == 16 || width == 32 || width == 64, "a width of 16, 32 or 64 bytes");
static_assert(channel_buffer_size % width == 0, "whole groups in a block");

typedef uint8_t Bytes __attribute__((vector_size(width)));
typedef int8_t Lanes __attribute__((vector_size(width)));

#define INLINE inline __attribute__((always_inline))

INLINE Bytes load(const uint8_t* p) {
    Bytes v;
    __builtin_memcpy(&v, p, width);
    return v;
}

alignas(64) const uint8_t numbers[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

INLINE Bytes lane_number() { return load(numbers); }

// One bit per lane, the first lane lowest: the processor's byte-mask
// instruction at this width (a vector compare gives each lane all ones or
// all zeros, so the top bit of a lane is the lane).
INLINE uint64_t lane_bits(Lanes lanes) {
    typedef char Chars __attribute__((vector_size(width)));
    Chars c = __builtin_bit_cast(Chars, lanes);
#if KUTAVRIN_SCAN_WIDTH == 64
    return __builtin_ia32_cvtb2mask512(c);
#elif KUTAVRIN_SCAN_WIDTH == 32
    return static_cast<uint32_t>(__builtin_ia32_pmovmskb256(c));
#else
    return static_cast<uint16_t>(__builtin_ia32_pmovmskb128(c));
#endif
}

INLINE bool any_lane(Lanes lanes) { return lane_bits(lanes) != 0; }

// The lowest lane set, or `width`.
INLINE unsigned first_lane(Lanes lanes) {
    uint64_t bits = lane_bits(lanes);
    return bits != 0 ? static_cast<unsigned>(__builtin_ctzll(bits)) : width;
}

// The highest lane set, or -1.
INLINE int last_lane(Lanes lanes) {
    uint64_t bits = lane_bits(lanes);
    return bits != 0 ? 63 - __builtin_clzll(bits) : -1;
}

INLINE Lanes special_lanes(Bytes v) {
    return (v == uint8_t{cr}) | (v == uint8_t{nul}) | (v == uint8_t{ctrl_z});
}

INLINE Bytes smaller(Bytes a, Bytes b) { return a < b ? a : b; }

// Whether the 128 bytes at p hold a byte up to Ctrl-Z. Text rarely holds
// such a byte other than TAB, LF and CR, so long lines pass by 128 bytes at
// a time.
constexpr unsigned stretch = 128;

INLINE bool has_low_byte(const uint8_t* p) {
    Bytes least = load(p);
#pragma GCC unroll 8
    for (unsigned i = width; i < stretch; i += width) least = smaller(least, load(p + i));
    return any_lane(least <= uint8_t{ctrl_z});
}

// The sum of the lanes, each a count of at most 32: the processor's sums of
// absolute differences from zero add eight lanes at a time.
INLINE unsigned lane_sum(Bytes counts) {
    typedef char Chars __attribute__((vector_size(width)));
    typedef long long Sums __attribute__((vector_size(width)));
    Chars c = __builtin_bit_cast(Chars, counts), zero = {};
#if KUTAVRIN_SCAN_WIDTH == 64
    Sums sums = __builtin_bit_cast(Sums, __builtin_ia32_psadbw512(c, zero));
#elif KUTAVRIN_SCAN_WIDTH == 32
    Sums sums = __builtin_bit_cast(Sums, __builtin_ia32_psadbw256(c, zero));
#else
    Sums sums = __builtin_bit_cast(Sums, __builtin_ia32_psadbw128(c, zero));
#endif
    typedef long long Sums2 __attribute__((vector_size(16)));
    Sums2 half;
    __builtin_memcpy(&half, &sums, 16);
#pragma GCC unroll 4
    for (unsigned i = 1; i < width / 16; i++) {
        Sums2 next;
        __builtin_memcpy(&next, reinterpret_cast<const char*>(&sums) + 16 * i, 16);
        half += next;
    }
    long long total = half[0] + half[1];
    return static_cast<unsigned>(total);
}

// What the groups of a block showed so far.
struct Scan {
    Lanes bad;      // lanes where an LF and the byte before it disagree
    Bytes crs;      // per lane, the CRs counted
    Bytes least;    // the smallest byte, 0 for a NUL
    Bytes least_z;  // the smallest byte with Ctrl-Z turned into 0
};

// One group against the same bytes one place earlier.
INLINE void scan_group(Scan& s, Bytes v, Bytes before) {
    Lanes cr_before = before == uint8_t{cr};
    s.bad |= (v == uint8_t{lf}) ^ cr_before;
    s.crs -= __builtin_bit_cast(Bytes, cr_before);
    s.least = smaller(s.least, v);
    s.least_z = smaller(s.least_z, v ^ uint8_t{ctrl_z});
}

// The groups from `width` to the end of the block, all of them, so that the
// compiler lays them out one after another.
INLINE void scan_all_but_first(Scan& s, const uint8_t* block) {
    constexpr unsigned half = channel_buffer_size / 2;
#pragma GCC unroll 32
    for (unsigned at = width; at < half; at += width)
        scan_group(s, load(block + at), load(block + at - 1));
    // The first half's results, made before the second half starts: the
    // compiler would otherwise make every group's comparisons first, more
    // of them than there are registers, and keep the rest on the stack.
    __asm__("" : "+x"(s.bad), "+x"(s.crs), "+x"(s.least), "+x"(s.least_z));
#pragma GCC unroll 32
    for (unsigned at = half; at < channel_buffer_size; at += width)
        scan_group(s, load(block + at), load(block + at - 1));
}

}  // namespace

// Whole groups of the buffer: the group that holds `from`, with its lanes
// before `from` passed over, and so on, passing over stretches that hold no
// byte up to Ctrl-Z; the last stretch ends at `held` and may reach back over
// bytes already looked at. A hit at or past `held` is no hit. The buffer is
// 512 bytes, a whole number of groups, so nothing reaches past it.
unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held) {
    if (from >= held) return held;
    unsigned at = from & ~(width - 1);
    Lanes hits =
        special_lanes(load(buffer + at)) & (lane_number() >= static_cast<uint8_t>(from - at));
    for (;;) {
        unsigned lane = first_lane(hits);
        if (lane < width) return at + lane < held ? at + lane : held;
        at += width;
        while (at + stretch <= held && !has_low_byte(buffer + at)) at += stretch;
        if (at >= held) return held;
        if (at + stretch > held && held >= stretch && !has_low_byte(buffer + held - stretch))
            return held;
        hits = special_lanes(load(buffer + at));
    }
}

// Each LF must have a CR before it and each CR but one in the last byte an
// LF after it; an LF at `from` has no CR before it in the range. The first
// group of the buffer, having no byte before it, is paired the other way
// round: each CR with the byte after it (up to the one at `width`, which the
// next group looks at again). When `from` is inside a group, that group's
// lanes before `from` are passed over, and the pairing of `from` with the
// byte before it too: that byte ended the previous line. The CRs are
// counted where their LF is, so one in the last byte is not.
namespace {

INLINE bool plain_from(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end) {
    if (block[from] == lf) return false;
    unsigned at = from & ~(width - 1);
    uint8_t first = static_cast<uint8_t>(from - at);
    Bytes v = load(block + at);
    Lanes inside = lane_number() >= first;
    // The lanes before `from` count as the largest byte.
    Bytes own = v | __builtin_bit_cast(Bytes, ~inside);
    Scan s;
    s.least = own;
    s.least_z = own ^ __builtin_bit_cast(Bytes, inside & uint8_t{ctrl_z});
    if (at == 0) {
        Lanes is_cr = (v == uint8_t{cr}) & inside;
        s.bad = is_cr ^ ((load(block + 1) == uint8_t{lf}) & inside);
        s.crs = __builtin_bit_cast(Bytes, is_cr) &
                (__builtin_bit_cast(Bytes, lane_number() < uint8_t{width - 1}) & uint8_t{1});
        scan_all_but_first(s, block);
    } else {
        Lanes later = lane_number() > first;
        Lanes cr_before = (load(block + at - 1) == uint8_t{cr}) & later;
        s.bad = ((v == uint8_t{lf}) ^ cr_before) & later;
        s.crs = __builtin_bit_cast(Bytes, cr_before) & 1;
        for (at += width; at < channel_buffer_size; at += width)
            scan_group(s, load(block + at), load(block + at - 1));
    }
    s.bad |= smaller(s.least, s.least_z) == uint8_t{0};
    if (any_lane(s.bad)) return false;
    unsigned count = lane_sum(s.crs);
    *lines = count;
    // The last LF, looked for from the end, group by group; there is one,
    // at or after `from`, when a line is.
    if (count == 0) {
        *end = from;
        return true;
    }
    at = channel_buffer_size - width;
    Lanes lfs;
    while (!any_lane(lfs = load(block + at) == uint8_t{lf})) at -= width;
    *end = at + static_cast<unsigned>(last_lane(lfs)) + 1;
    return true;
}

}  // namespace

// The scan from 0 and from 1 (after the LF of a CR that ended the block
// before) is that of every block that continues a run of plain lines: its
// masks are the compiler's constants there.
bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end) {
    if (from == 0) return plain_from(block, 0, lines, end);
    if (from == 1) return plain_from(block, 1, lines, end);
    return plain_from(block, from, lines, end);
}

}  // namespace KUTAVRIN_SCAN_NAMESPACE
