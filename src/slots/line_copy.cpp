// The line copy: the lines of channel 1 to channel 2, each with CR LF.
#include "files/channels.h"
#include "slots/line_copy.h"
#include "slots/slots.h"

// The pass count is bounded by the source's length, so even a source that
// grew while it was read is copied no further than it was long. Each pass
// tests the bound, then the end of the data, then reads and writes one line;
// the fast path may do whole runs of passes at once before the next test.
void copy_lines() {
    double bound = channel_length(1);
    for (double counter = 1;; counter += 1) {
        if (line_fast_paths) counter = copy_plain_lines(counter, bound);
        if (!within_bound(counter, bound)) break;
        if (at_end(1)) break;
        write_line(2, read_line(1));
    }
    close_channel(2);
}
