// The block scan one byte at a time, for processors without vector
// registers: the DOS program links it as its block scan. The tests build it
// once more into the namespace scan_scalar (block_scans.h), to compare the
// host's scans with it.
#include "slots/line_copy.h"

#ifdef KUTAVRIN_SCAN_NAMESPACE
namespace KUTAVRIN_SCAN_NAMESPACE {
#endif

unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held) {
    for (unsigned i = from; i < held; i++) {
        uint8_t c = buffer[i];
        if (c == cr || c == nul || c == ctrl_z) return i;
    }
    return held;
}

bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end) {
    unsigned crs = 0, after_lf = from;
    for (unsigned i = from; i < channel_buffer_size; i++) {
        uint8_t c = block[i];
        if (c == nul || c == ctrl_z) return false;
        bool cr_here = c == cr;
        bool last = i + 1 == channel_buffer_size;
        bool lf_next = !last && block[i + 1] == lf;
        if (cr_here != lf_next && !last) return false;
        crs += lf_next;
        if (c == lf) after_lf = i + 1;
    }
    if (block[from] == lf) return false;
    *lines = crs;
    *end = after_lf;
    return true;
}

#ifdef KUTAVRIN_SCAN_NAMESPACE
}  // namespace KUTAVRIN_SCAN_NAMESPACE
#endif
