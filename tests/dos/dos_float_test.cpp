// The DOS build's double arithmetic against the host's own IEEE 754 unit:
// the same bits for every sum, conversion and comparison.
#include "platform/dos_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

double value(uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// Zeros, the edges of the subnormal and normal ranges, infinities, NaN, and
// values where a sum carries, cancels or rounds to even.
std::vector<double> edges() {
    using L = std::numeric_limits<double>;
    std::vector<double> v = {0.0,
                             1.0,
                             1.5,
                             2.0,
                             3.0,
                             0.1,
                             1e16,
                             1e300,
                             L::denorm_min(),
                             2 * L::denorm_min(),
                             L::min(),
                             L::min() - L::denorm_min(),
                             L::max(),
                             L::epsilon(),
                             1 + L::epsilon(),
                             9007199254740992.0,
                             9007199254740993.0,
                             4503599627370496.5,
                             L::infinity(),
                             L::quiet_NaN(),
                             2147483647.0,
                             32766.0};
    size_t n = v.size();
    for (size_t i = 0; i < n; i++) v.push_back(-v[i]);
    return v;
}

void expect_sum(uint64_t a, uint64_t b) {
    double want = value(a) + value(b);
    uint64_t got = double_add(a, b);
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(value(got))) << std::hex << a << " + " << b;
    } else {
        EXPECT_EQ(got, bits(want)) << std::hex << a << " + " << b;
    }
}

TEST(DosFloat, SumsOfEdgeValues) {
    for (double a : edges())
        for (double b : edges()) expect_sum(bits(a), bits(b));
}

// Random patterns with exponents close together, so that alignment,
// cancellation and rounding all happen, and some far apart.
TEST(DosFloat, SumsOfRandomValues) {
    std::mt19937_64 rng(2026);
    for (int i = 0; i < 300000; i++) {
        uint64_t a = rng(), b = rng();
        int spread = i % 3 == 0 ? 2047 : 60;
        uint64_t ea = (a >> 52) & 0x7FF;
        uint64_t eb = (ea + (rng() % (2 * spread + 1)) - spread) & 0x7FF;
        b = (b & ~(0x7FFull << 52)) | (eb << 52);
        expect_sum(a, b);
    }
}

TEST(DosFloat, IntegersConvertExactly) {
    std::mt19937 rng(7);
    std::vector<int32_t> v = {0,
                              1,
                              -1,
                              2,
                              3,
                              32766,
                              32767,
                              -32768,
                              65536,
                              std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::min()};
    for (int i = 0; i < 10000; i++) v.push_back(static_cast<int32_t>(rng()));
    for (int32_t i : v) EXPECT_EQ(double_from_int(i), bits(static_cast<double>(i))) << i;
}

TEST(DosFloat, Comparisons) {
    for (double a : edges())
        for (double b : edges()) {
            int want = (std::isnan(a) || std::isnan(b)) ? 2 : a < b ? -1 : a > b ? 1 : 0;
            EXPECT_EQ(double_compare(bits(a), bits(b)), want) << a << " vs " << b;
        }
}

// The pass counter's own use: counting up by one to a bound.
TEST(DosFloat, CountingByOneIsExact) {
    uint64_t one = double_from_int(1), counter = one;
    for (int32_t n = 1; n <= 70000; n++) {
        ASSERT_EQ(counter, double_from_int(n));
        ASSERT_LE(double_compare(counter, double_from_int(n)), 0);
        ASSERT_EQ(double_compare(counter, double_from_int(n - 1)), 1);
        counter = double_add(counter, one);
    }
}

}  // namespace
