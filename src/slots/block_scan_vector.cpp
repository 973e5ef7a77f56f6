// The block scan sixteen bytes at a time, with the compiler's generic
// vectors, for hosts with vector registers.
#include "slots/line_copy.h"

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef int8_t Lanes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// The helpers take and give plain values, not vectors, so that no vector
// calling convention is needed where they are not inlined.

static inline Bytes16 load(const uint8_t* p) {
    Bytes16 v;
    __builtin_memcpy(&v, p, 16);
    return v;
}

static inline Words2 words(Lanes16 lanes) { return __builtin_bit_cast(Words2, lanes); }

static inline bool any_lane(Lanes16 lanes) {
    Words2 w = words(lanes);
    return (w[0] | w[1]) != 0;
}

// Counted in 32-bit halves, which every target has an instruction for.
static inline unsigned first_set_bit(uint64_t x) {
    uint32_t low = static_cast<uint32_t>(x);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<uint32_t>(x >> 32));
}

// The lowest lane set, or 16. The lanes are little-endian, so the lowest set
// bit is in the first lane.
static inline unsigned first_lane(Lanes16 lanes) {
    Words2 w = words(lanes);
    if (w[0] != 0) return first_set_bit(w[0]) / 8;
    if (w[1] != 0) return 8 + first_set_bit(w[1]) / 8;
    return 16;
}

static const Bytes16 lane_number = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

static inline Lanes16 special_lanes(Bytes16 v) {
    return (v == uint8_t{cr}) | (v == uint8_t{nul}) | (v == uint8_t{ctrl_z});
}

static inline Bytes16 smaller(Bytes16 a, Bytes16 b) { return a < b ? a : b; }

// Whether the 128 bytes at p hold a byte up to Ctrl-Z. Text rarely holds
// such a byte other than TAB, LF and CR, so long lines pass by 128 bytes at
// a time.
enum : unsigned { stretch = 128 };

static inline bool has_low_byte(const uint8_t* p) {
    Bytes16 a = smaller(smaller(load(p), load(p + 16)), smaller(load(p + 32), load(p + 48)));
    Bytes16 b = smaller(smaller(load(p + 64), load(p + 80)), smaller(load(p + 96), load(p + 112)));
    return any_lane(smaller(a, b) <= uint8_t{ctrl_z});
}

// Whole 16-byte groups of the buffer: the group that holds `from`, with its
// lanes before `from` passed over, and so on, passing over stretches that
// hold no byte up to Ctrl-Z; the last stretch ends at `held` and may reach
// back over bytes already looked at. A hit at or past `held` is no hit. The
// buffer is 512 bytes, so nothing reaches past it.
unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held) {
    if (from >= held) return held;
    unsigned at = from & ~15u;
    Lanes16 hits =
        special_lanes(load(buffer + at)) & (lane_number >= static_cast<uint8_t>(from - at));
    for (;;) {
        unsigned lane = first_lane(hits);
        if (lane < 16) return at + lane < held ? at + lane : held;
        at += 16;
        while (at + stretch <= held && !has_low_byte(buffer + at)) at += stretch;
        if (at >= held) return held;
        if (at + stretch > held && held >= stretch && !has_low_byte(buffer + held - stretch))
            return held;
        hits = special_lanes(load(buffer + at));
    }
}

// The sum of the lanes, each at most 32 here (one a group); at most four
// lanes of a word count CRs in a plain block, as a CR's LF takes the next.
static inline unsigned lane_sum(Bytes16 counts) {
    Words2 w = __builtin_bit_cast(Words2, counts);
    const uint64_t ones = 0x0101010101010101u;
    return static_cast<unsigned>((w[0] * ones) >> 56) + static_cast<unsigned>((w[1] * ones) >> 56);
}

// The highest lane set, or -1.
static inline int last_lane(Lanes16 lanes) {
    Words2 w = words(lanes);
    if (w[1] != 0) return 15 - __builtin_clzll(w[1]) / 8;
    if (w[0] != 0) return 7 - __builtin_clzll(w[0]) / 8;
    return -1;
}

// The bytes one place earlier than the first group of the buffer: its own,
// shifted up by one lane, with 0 in lane 0.
static inline Bytes16 shifted_by_one(Bytes16 v) {
    Words2 w = __builtin_bit_cast(Words2, v);
    Words2 shifted = {w[0] << 8, (w[1] << 8) | (w[0] >> 56)};
    return __builtin_bit_cast(Bytes16, shifted);
}

// What the groups of a block showed so far.
struct Scan {
    Lanes16 bad;      // lanes where an LF and the byte before it disagree
    Bytes16 crs;      // per lane, minus the CRs seen as the byte before
    Bytes16 least;    // the smallest byte, 0 for a NUL
    Bytes16 least_z;  // the smallest byte with Ctrl-Z turned into 0
};

static inline void scan_group(Scan& s, Bytes16 v, Bytes16 before) {
    Lanes16 cr_before = before == uint8_t{cr};
    s.bad |= (v == uint8_t{lf}) ^ cr_before;
    s.crs += __builtin_bit_cast(Bytes16, cr_before);
    s.least = smaller(s.least, v);
    s.least_z = smaller(s.least_z, v ^ uint8_t{ctrl_z});
}

// The groups from `at` to the end of the block, each against the same bytes
// one place earlier.
static inline void scan_rest(Scan& s, const uint8_t* block, unsigned at) {
#pragma GCC unroll 16
    for (; at < channel_buffer_size; at += 16)
        scan_group(s, load(block + at), load(block + at - 1));
}

// Each LF must have a CR before it and each CR but one in the last byte an
// LF after it; an LF at `from` has no CR before it in the range. The first group of the buffer
// gets its earlier bytes by shifting its own by one lane, as no byte lies
// before the buffer; its lane 0 then stands for an LF at 0, refused already.
// When `from` is inside a group, that group's lanes before `from` are passed
// over, and the pairing of `from` with the byte before it too: that byte
// ended the previous line. The CRs are counted where they are the byte
// before another, so one in the last byte is not.
bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end) {
    if (block[from] == lf) return false;
    Scan s = {Lanes16{}, Bytes16{}, ~Bytes16{}, ~Bytes16{}};
    unsigned at = from & ~15u;
    Bytes16 v = load(block + at);
    if (from == 0) {
        // The first group against the bytes one place later instead: each
        // CR with an LF after it, and each LF after a CR (up to the one at
        // 16, which the next group looks at again). Its CRs but the last
        // are counted; the next group counts that one.
        Lanes16 is_cr = v == uint8_t{cr};
        s.bad = is_cr ^ (load(block + 1) == uint8_t{lf});
        s.crs = __builtin_bit_cast(Bytes16, is_cr & (lane_number < 15));
        s.least = v;
        s.least_z = v ^ uint8_t { ctrl_z };
        scan_rest(s, block, 16);
    } else {
        uint8_t first = static_cast<uint8_t>(from - at);
        Bytes16 before = at != 0 ? load(block + at - 1) : shifted_by_one(v);
        Lanes16 inside = lane_number > first;
        Lanes16 cr_before = (before == uint8_t{cr}) & inside;
        s.bad = ((v == uint8_t{lf}) ^ cr_before) & inside;
        s.crs = __builtin_bit_cast(Bytes16, cr_before);
        // The lanes before `from` count as the largest byte.
        Bytes16 own = v | __builtin_bit_cast(Bytes16, lane_number < first);
        s.least = own;
        s.least_z = own ^ __builtin_bit_cast(Bytes16, (lane_number >= first) & uint8_t{ctrl_z});
        scan_rest(s, block, at + 16);
    }
    s.bad |= smaller(s.least, s.least_z) == uint8_t{0};
    if (any_lane(s.bad)) return false;
    *lines = lane_sum(-s.crs);
    // The last LF, looked for from the end, group by group; there is one,
    // at or after `from`, when a line is.
    *end = from;
    if (*lines == 0) return true;
    at = channel_buffer_size - 16;
    Lanes16 lfs;
    while (!any_lane(lfs = load(block + at) == uint8_t{lf})) at -= 16;
    *end = at + static_cast<unsigned>(last_lane(lfs)) + 1;
    return true;
}
