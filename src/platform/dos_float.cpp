// Double-precision arithmetic on bit patterns (dos_float.h). dos_runtime.cpp turns
// these into the calls that code built with -msoft-float makes.
#include "platform/dos_float.h"

namespace {

constexpr uint64_t sign_bit = 1ull << 63;
constexpr uint64_t fraction_mask = (1ull << 52) - 1;
constexpr uint64_t quiet_bit = 1ull << 51;
constexpr uint64_t infinity = 0x7FFull << 52;
constexpr int max_exponent = 0x7FF;

inline int exponent_of(uint64_t x) { return static_cast<int>((x >> 52) & 0x7FF); }
inline bool is_nan(uint64_t x) {
    return exponent_of(x) == max_exponent && (x & fraction_mask) != 0;
}

}  // namespace

uint64_t double_from_int(int32_t value) {
    if (value == 0) return 0;
    uint64_t sign = value < 0 ? sign_bit : 0;
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int top = 31 - __builtin_clz(magnitude);  // every 32-bit integer is exact
    uint64_t fraction = (static_cast<uint64_t>(magnitude) << (52 - top)) & fraction_mask;
    return sign | (static_cast<uint64_t>(1023 + top) << 52) | fraction;
}

// The significands carry three more bits below the last place (guard, round
// and sticky), so that one rounding at the end gives the exact result.
uint64_t double_add(uint64_t a, uint64_t b) {
    int ea = exponent_of(a), eb = exponent_of(b);
    if (ea == max_exponent || eb == max_exponent) {
        if (is_nan(a)) return a | quiet_bit;
        if (is_nan(b)) return b | quiet_bit;
        if (ea == eb && ((a ^ b) & sign_bit)) return sign_bit | infinity | quiet_bit;  // inf - inf
        return ea == max_exponent ? a : b;
    }
    if ((a & ~sign_bit) < (b & ~sign_bit)) {
        uint64_t t = a;
        a = b;
        b = t;
        int te = ea;
        ea = eb;
        eb = te;
    }
    uint64_t ma = a & fraction_mask, mb = b & fraction_mask;
    if (ea != 0)
        ma |= 1ull << 52;
    else
        ea = 1;
    if (eb != 0)
        mb |= 1ull << 52;
    else
        eb = 1;
    ma <<= 3;
    mb <<= 3;
    int shift = ea - eb;
    if (shift > 55) {
        mb = mb != 0;
    } else if (shift > 0) {
        uint64_t sticky = (mb & ((1ull << shift) - 1)) != 0;
        mb = (mb >> shift) | sticky;
    }

    uint64_t sign = a & sign_bit;
    int e = ea;
    uint64_t m;
    if (((a ^ b) & sign_bit) == 0) {
        m = ma + mb;
        if (m & (1ull << 56)) {
            m = (m >> 1) | (m & 1);
            e++;
        }
    } else {
        m = ma - mb;
        if (m == 0) return 0;  // an exact zero is +0
        while (!(m & (1ull << 55)) && e > 1) {
            m <<= 1;
            e--;
        }
    }

    uint64_t below = m & 7;
    m >>= 3;
    if (below > 4 || (below == 4 && (m & 1))) m++;
    if (m & (1ull << 53)) {
        m >>= 1;
        e++;
    }
    if (e >= max_exponent) return sign | infinity;
    if (!(m & (1ull << 52))) e = 0;  // below the smallest normal
    // The shift is of a 64-bit value; the analyzer takes it for the int it was cast from.
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
    return sign | (static_cast<uint64_t>(e) << 52) | (m & fraction_mask);
}

int double_compare(uint64_t a, uint64_t b) {
    if (is_nan(a) || is_nan(b)) return 2;
    if (((a | b) & ~sign_bit) == 0) return 0;  // +0 and -0
    int64_t ka = (a & sign_bit) ? -static_cast<int64_t>(a & ~sign_bit) : static_cast<int64_t>(a);
    int64_t kb = (b & sign_bit) ? -static_cast<int64_t>(b & ~sign_bit) : static_cast<int64_t>(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}
