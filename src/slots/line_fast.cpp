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
// the next block goes to the output the same way, whole, as the output
// buffer then starts where the input block does. Its bytes are not copied:
// the two channels exchange their buffers, so that the next block is read
// into the one just written out. Otherwise the rules read the crossing
// line on and write it, and then take over. Each read and write-out is
// reported where the rules would make it, and with the same bytes waiting in
// the output buffer, so a failure leaves the target as the rules would leave
// it.

namespace {

// The read that the rules make next, as they would make it: the block is
// used up, so fetching its next byte reads another, or finds the end.
// Gives the bytes read.
uint16_t read_next_block(ChannelEntry* in) {
    in->index = channel_buffer_size;
    uint16_t n = fill_channel(in);
    if (n == 0) {
        in->flags |= flag_data_ended;
    } else {
        in->held = n;
        in->index = 0;
    }
    return n;
}

// Does the block just read (`n` bytes) continue the run? Only a full one
// that is plain, and ends the crossing line (a CR last in the block before
// it ends that line only with the LF first in this one). Gives the passes
// that it holds, the crossing line's counted, and where its lines end. A
// run has not met the end of the data, so a full block is all that it
// needs to know of the read.
bool next_block_continues(const ChannelEntry* in, uint16_t n, bool cr_last, unsigned* passes,
                          unsigned* end) {
    if (n != channel_buffer_size) return false;
    if (cr_last && in->buffer[0] != lf) return false;
    unsigned lines;
    if (!plain_lines(in->buffer, cr_last ? 1 : 0, &lines, end)) return false;
    *passes = lines + (cr_last ? 1 : 0);
    return *passes != 0;
}

// The run stops with a line crossing into the block just read: read_line
// has kept the line's first bytes, those from `end` on in the output
// buffer, and read the block. The rules read the line on, or take its line
// end, and write it; that is one more pass after `counter`.
double end_crossing_line(ChannelEntry* in, ChannelEntry* out, unsigned end, double counter,
                         bool cr_last, const CopySites& sites) {
    uint16_t crossing = static_cast<uint16_t>(channel_buffer_size - end);
    line_under_way = counter;
    start_line();
    LineText text;
    if (cr_last) {
        keep_bytes(out->buffer + end, static_cast<uint16_t>(crossing - 1));
        text = end_line_at_cr(in);
    } else {
        keep_bytes(out->buffer + end, crossing);
        text = read_rest_of_line(in, false);
    }
    call_site_address = sites.write_line;
    put_line(out, text);
    return counter + 1;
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

// A block holds fewer passes than bytes. So the bound, tested once for the
// pass this far after the passes done, lets in every pass of the blocks up
// to there, and need not be tested again for each of them.
constexpr uint32_t block = channel_buffer_size, far_span = 64 * block;

// The counter `n` passes on. The bound is a length of 31 bits, and no pass
// is done past it, so the passes done and any other count added fit.
double after(double counter, uint32_t n) { return counter + static_cast<int32_t>(n); }

// The run, block after block, from its first block's lines copied, up to
// `end` in both blocks: gives the counter of the first pass left to the
// rules. The passes are counted whole from `counter` on: `done` of them.
double copy_run(ChannelEntry* in, ChannelEntry* out, double counter, uint32_t done, unsigned end,
                double bound, const CopySites& sites) {
    // Each pass while done + block <= far_until is within the bound.
    uint32_t far_until = 0;
    for (;;) {
        out->index = static_cast<uint16_t>(end);
        // The next pass reads the next block. While the bound is a block's
        // bytes away none of the block's passes meets it; nearer, each test
        // is made.
        if (done + block > far_until) {
            if (within_bound(after(after(counter, done), far_span), bound)) {
                far_until = done + far_span;
            } else if (within_bound(after(after(counter, done), block), bound)) {
                far_until = done + block;
            } else if (!within_bound(after(counter, done), bound)) {
                // The bound ends the copy here: the rules read nothing
                // more, so the input's buffer may hold the block before.
                in->index = static_cast<uint16_t>(end);
                return after(counter, done);
            }
        }
        bool crossing = end != block;
        call_site_address = crossing ? sites.read_line : sites.at_end;
        uint16_t n = read_next_block(in);
        // The crossing line's first bytes are in the output buffer still.
        bool cr_last = crossing && out->buffer[block - 1] == cr;
        unsigned passes, next_end;
        if (next_block_continues(in, n, cr_last, &passes, &next_end) &&
            (done + block <= far_until ||
             within_bound(after(after(counter, done), passes - 1), bound))) {
            // The crossing line ends: write_line writes the buffer out, and
            // the block, the crossing line's LF first, follows it.
            call_site_address = sites.write_line;
            out->index = block;
            if (out->flags & flag_truncate_pending)
                flush_channel(out);
            else
                write_block(out);
            uint8_t* written_out = out->buffer;
            out->buffer = in->buffer;
            in->buffer = written_out;
            done += passes;
            end = next_end;
            continue;
        }
        // at_end has read the block: the rest of it, and the passes after
        // it, are the rules'.
        if (!crossing) return after(counter, done);
        return end_crossing_line(in, out, end, after(counter, done), cr_last, sites);
    }
}

}  // namespace

double copy_plain_lines(double counter, double bound, const CopySites& sites) {
    ChannelEntry* in = find_channel(1);
    ChannelEntry* out = find_channel(2);
    if (!run_can_start(in, out)) return counter;
    unsigned from = in->index, lines, end;
    if (!plain_lines(in->buffer, from, &lines, &end) || lines == 0) return counter;
    // The passes take one line each; the bound must let the last of them in.
    if (!within_bound(counter + static_cast<int32_t>(lines - 1), bound)) return counter;
    __builtin_memcpy(out->buffer + from, in->buffer + from, channel_buffer_size - from);
    return copy_run(in, out, counter, lines, end, bound, sites);
}

KUTAVRIN_LINE_COPY_END
