// Double-precision arithmetic on bit patterns, for the DOS build: the pass
// counter of the line copy is a double, and a .COM file links no library
// and must not assume a coprocessor. Only what that code needs is here:
// conversion from a 32-bit integer, addition and comparison, exact to IEEE
// 754 binary64 with rounding to nearest, ties to even.
#ifndef KUTAVRIN_DOS_FLOAT_H
#define KUTAVRIN_DOS_FLOAT_H

#include <stdint.h>

uint64_t double_from_int(int32_t value);
uint64_t double_add(uint64_t a, uint64_t b);
// -1, 0 or 1 as a is below, equal to or above b; 2 when either is a NaN.
int double_compare(uint64_t a, uint64_t b);

#endif
