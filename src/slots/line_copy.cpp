// The line copy: the lines of channel 1 to channel 2, each with CR LF.
#include "slots/line_copy.h"

#include "files/channels.h"
#include "slots/slots.h"

KUTAVRIN_LINE_COPY_BEGIN

// The pass count is bounded by the source's length, so even a source that
// grew while it was read is copied no further than it was long. Each pass
// tests the bound, then the end of the data, then reads and writes one line;
// the fast path may do whole runs of passes at once before the next test.
// The fast path is let in once each operation has noted where it is called;
// line_plain.cpp, when linked in its place, does no pass. The pass under way
// is kept where an error note finds it, for the host that names the line a
// failure stopped at.
double copy_lines() {
    double bound = channel_length(1);
    CopySites sites{};
    double counter = 1;
    for (;; counter += 1) {
        if (sites.write_line != nullptr) counter = copy_plain_lines(counter, bound, sites);
        if (!within_bound(counter, bound)) break;
        bool ended = at_end(1);
        sites.at_end = call_site_address;
        if (ended) break;
        line_under_way = counter;
        LineText text = read_line(1);
        sites.read_line = call_site_address;
        write_line(2, text);
        sites.write_line = call_site_address;
    }
    line_under_way = 0;
    close_channel(2);
    return counter - 1;
}

KUTAVRIN_LINE_COPY_END
