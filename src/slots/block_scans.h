// The block scans of the line copy, each in a namespace of its own, so that
// the host program links every width beside the others and the tests call
// each one directly. The line copy itself calls the ones that line_copy.h
// declares: on a host those of the widest width the processor has
// (block_scan_select.cpp), in the DOS program the scalar ones.
//
// Each namespace holds the two functions of line_copy.h's block scan:
//   unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held);
//   bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end);
#ifndef KUTAVRIN_BLOCK_SCANS_H
#define KUTAVRIN_BLOCK_SCANS_H

#include <stdint.h>

#define KUTAVRIN_DECLARE_SCAN(ns)                                                          \
    namespace ns {                                                                         \
    unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held);            \
    bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end); \
    }

// The vector scan, from block_scan_vector.cpp: 16 bytes at a time on the
// baseline x86-64 instruction set, 32 with AVX2, 64 with AVX-512BW.
KUTAVRIN_DECLARE_SCAN(scan16)
KUTAVRIN_DECLARE_SCAN(scan32)
KUTAVRIN_DECLARE_SCAN(scan64)
// The scalar scan, from block_scan_scalar.cpp, as the tests build it beside
// the others; the DOS program has it without a namespace.
KUTAVRIN_DECLARE_SCAN(scan_scalar)

#undef KUTAVRIN_DECLARE_SCAN

#endif
