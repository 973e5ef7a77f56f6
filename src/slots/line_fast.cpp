// Fast paths of the line copy. Each one takes over only where it can show
// that the line rules (line_rules.cpp) would do exactly the same there, byte
// for byte and system call for system call, and hands back otherwise.
#include "files/channels.h"
#include "slots/line_copy.h"

KUTAVRIN_LINE_COPY_BEGIN

// read_line has just fetched a byte that is kept, the one before the read
// position. It and the bytes after it up to the next CR, NUL or Ctrl-Z in
// the block are all kept, and fetching them reads nothing; so the rules,
// taking them one by one, would keep the same bytes and leave the read
// position at the same place.
bool keep_ordinary_run(ChannelEntry* in) {
    unsigned from = in->index - 1u;
    unsigned to = find_special(in->buffer, in->index, in->held);
    keep_bytes(in->buffer + from, static_cast<uint16_t>(to - from));
    in->index = static_cast<uint16_t>(to);
    return in->buffer[to - 1] == lf;
}

// In plain CR LF text the bytes written are the bytes read. While the output
// buffer stands at the same offset as the read position in a full input
// block, every line that ends inside the block lands at the same offset of
// the output buffer, and the rules would read and write it with no system
// call: the block from the read position on is copied in one go. The line
// that crosses into the next block waits in the output buffer, past the
// bytes counted as waiting, while the next block is read (in read_line, or
// in at_end when no line crosses) and checked. Its bytes in this block are
// ordinary ones, and perhaps a CR in the last byte, which ends it if the
// next block begins with its LF. If the next block is plain and ends the
// line, the rules would now write the buffer out (in write_line): it is, and
// the next block is copied the same way, whole, as the output buffer then
// starts where the input block does. Otherwise the rules read the crossing
// line on and write it, and then take over. Each read and write-out is
// reported where the rules would make it, and with the same bytes waiting in
// the output buffer, so a failure leaves the target as the rules would leave
// it.

namespace {

// What the run has reached: the passes done, and in the blocks in and out,
// the offset after the last line copied.
struct Run {
    ChannelEntry* in;
    ChannelEntry* out;
    double counter;
    unsigned end;
};

// The read that the rules make next, as they would make it: the block is
// used up, so fetching its next byte reads another, or finds the end.
void read_next_block(ChannelEntry* in) {
    in->index = channel_buffer_size;
    uint16_t n = fill_channel(in);
    if (n == 0) {
        in->flags |= flag_data_ended;
    } else {
        in->held = n;
        in->index = 0;
    }
}

// Does the block just read continue the run? Only a full one that is plain,
// and ends the crossing line (a CR last in the block before it ends that
// line only with the LF first in this one). Gives the passes that it holds,
// the crossing line's counted, and where its lines end.
bool next_block_continues(const ChannelEntry* in, bool cr_last, unsigned* passes, unsigned* end) {
    if (in->held != channel_buffer_size || (in->flags & flag_data_ended)) return false;
    if (cr_last && in->buffer[0] != lf) return false;
    unsigned lines;
    if (!plain_lines(in->buffer, cr_last ? 1 : 0, &lines, end)) return false;
    *passes = lines + (cr_last ? 1 : 0);
    return *passes != 0;
}

// The run stops with a line crossing into the block just read: read_line
// has kept the line's first bytes and read the block. The rules read the
// line on, or take its line end, and write it; that is one more pass.
double end_crossing_line(const Run& run, bool cr_last, const CopySites& sites) {
    uint16_t crossing = static_cast<uint16_t>(channel_buffer_size - run.end);
    line_under_way = run.counter;
    start_line();
    LineText text;
    if (cr_last) {
        keep_bytes(run.out->buffer + run.end, static_cast<uint16_t>(crossing - 1));
        text = end_line_at_cr(run.in);
    } else {
        keep_bytes(run.out->buffer + run.end, crossing);
        text = read_rest_of_line(run.in, false);
    }
    call_site_address = sites.write_line;
    put_line(run.out, text);
    return run.counter + 1;
}

// Whether a run can start at the read position: a full block of a disk
// file in, a channel that writes out, both buffers at the same offset, and
// a line store that the crossing lines need not grow (the rules would keep
// each crossing line there, its first bytes before the read that ends it:
// less than two blocks; it has grown for the first line).
bool run_can_start(const ChannelEntry* in, const ChannelEntry* out) {
    return in != nullptr && out != nullptr && !(in->flags & flag_data_ended) &&
           in->held == channel_buffer_size && in->buffer_size == channel_buffer_size &&
           out->buffer_size == channel_buffer_size && channel_writes(out) &&
           in->index < channel_buffer_size && out->index == in->index &&
           kept_capacity() >= 2 * channel_buffer_size;
}

// The run, block after block, from its first block's lines copied: gives
// the counter of the first pass left to the rules.
double copy_run(Run& run, unsigned lines, double bound, const CopySites& sites) {
    ChannelEntry* in = run.in;
    ChannelEntry* out = run.out;
    for (;;) {
        run.counter += static_cast<int32_t>(lines);
        in->index = static_cast<uint16_t>(run.end);
        out->index = static_cast<uint16_t>(run.end);
        // The next pass reads the next block. A block holds fewer passes
        // than this, so while the bound is this far away none of them meets
        // it; nearer, each test is made.
        bool bound_far =
            within_bound(run.counter + static_cast<int32_t>(channel_buffer_size), bound);
        if (!bound_far && !within_bound(run.counter, bound)) return run.counter;
        bool crossing = run.end != channel_buffer_size;
        bool cr_last = crossing && in->buffer[channel_buffer_size - 1] == cr;
        call_site_address = crossing ? sites.read_line : sites.at_end;
        read_next_block(in);
        unsigned passes, next_end;
        if (next_block_continues(in, cr_last, &passes, &next_end) &&
            (bound_far || within_bound(run.counter + static_cast<int32_t>(passes - 1), bound))) {
            // The crossing line ends: write_line writes the buffer out, and
            // the block, the crossing line's LF first, follows it.
            call_site_address = sites.write_line;
            out->index = channel_buffer_size;
            flush_channel(out);
            copy_block(out->buffer, in->buffer);
            lines = passes;
            run.end = next_end;
            continue;
        }
        // at_end has read the block: the rest of it, and the passes after
        // it, are the rules'.
        if (!crossing) return run.counter;
        return end_crossing_line(run, cr_last, sites);
    }
}

}  // namespace

double copy_plain_lines(double counter, double bound, const CopySites& sites) {
    ChannelEntry* in = find_channel(1);
    ChannelEntry* out = find_channel(2);
    if (!run_can_start(in, out)) return counter;
    unsigned from = in->index, lines;
    Run run{in, out, counter, 0};
    if (!plain_lines(in->buffer, from, &lines, &run.end) || lines == 0) return counter;
    // The passes take one line each; the bound must let the last of them in.
    if (!within_bound(counter + static_cast<int32_t>(lines - 1), bound)) return counter;
    __builtin_memcpy(out->buffer + from, in->buffer + from, channel_buffer_size - from);
    return copy_run(run, lines, bound, sites);
}

KUTAVRIN_LINE_COPY_END
