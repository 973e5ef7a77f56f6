// No fast path: linked in place of line_fast.cpp where the line rules alone
// are wanted (the line-copy fuzz target compares the two). Each function
// takes over nothing beyond what the rules do themselves.
#include "files/channels.h"
#include "slots/line_copy.h"

KUTAVRIN_LINE_COPY_BEGIN

// The byte just fetched, alone.
bool keep_ordinary_run(ChannelEntry* in) {
    const uint8_t* byte = in->buffer + (in->index - 1u);
    keep_bytes(byte, 1);
    return *byte == lf;
}

double copy_plain_lines(double counter, double, const CopySites&) { return counter; }

KUTAVRIN_LINE_COPY_END
