// Fast paths of the line copy. Each one takes over only where it can show
// that the line rules (line_rules.cpp) would do exactly the same there, byte
// for byte and system call for system call, and hands back otherwise.
#include "files/channels.h"
#include "slots/line_copy.h"

bool line_fast_paths = true;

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
// the next block is copied the same way. Otherwise the rules read the
// crossing line on and write it, and then take over. Each read and
// write-out is reported where the rules would make it, and with the same
// bytes waiting in the output buffer, so a failure leaves the target as the
// rules would leave it.
double copy_plain_lines(double counter, double bound, const CopySites& sites) {
    ChannelEntry* in = find_channel(1);
    ChannelEntry* out = find_channel(2);
    if (in == nullptr || out == nullptr || (in->flags & flag_data_ended) ||
        in->held != channel_buffer_size || in->buffer_size != channel_buffer_size ||
        out->buffer_size != channel_buffer_size || !channel_writes(out))
        return counter;
    unsigned from = in->index;
    if (from >= channel_buffer_size || out->index != from) return counter;
    // The rules would keep each crossing line in the store, its first bytes
    // before the read that ends it: the store must take such a line, less
    // than two blocks, without growing. It has grown for the first line.
    if (kept_capacity() < 2 * channel_buffer_size) return counter;
    unsigned lines, end;
    if (!plain_lines(in->buffer, from, &lines, &end) || lines == 0) return counter;
    // The passes take one line each; the bound must let the last of them in.
    if (!within_bound(counter + static_cast<int32_t>(lines - 1), bound)) return counter;
    for (;;) {
        __builtin_memcpy(out->buffer + from, in->buffer + from, channel_buffer_size - from);
        counter += static_cast<int32_t>(lines);
        in->index = static_cast<uint16_t>(end);
        out->index = static_cast<uint16_t>(end);
        // The next pass reads the next block. A block holds fewer passes
        // than this, so while the bound is this far away none of them meets
        // it; nearer, each test is made.
        bool bound_far = within_bound(counter + static_cast<int32_t>(channel_buffer_size), bound);
        if (!bound_far && !within_bound(counter, bound)) return counter;
        uint16_t crossing = static_cast<uint16_t>(channel_buffer_size - end);
        bool cr_last = crossing != 0 && in->buffer[channel_buffer_size - 1] == cr;
        call_site_address = crossing != 0 ? sites.read_line : sites.at_end;
        in->index = channel_buffer_size;
        uint16_t n = fill_channel(in);
        if (n == 0) {
            in->flags |= flag_data_ended;
        } else {
            in->held = n;
            in->index = 0;
        }
        // The lines of the next block: after the LF of a CR that ended this
        // one, and then only if the crossing line ends in it.
        unsigned next_from = cr_last ? 1 : 0, next_lines, next_end;
        if (n == channel_buffer_size && (!cr_last || in->buffer[0] == lf) &&
            plain_lines(in->buffer, next_from, &next_lines, &next_end)) {
            unsigned passes = next_lines + (cr_last ? 1 : 0);
            if (passes != 0 &&
                (bound_far || within_bound(counter + static_cast<int32_t>(passes - 1), bound))) {
                call_site_address = sites.write_line;
                out->index = channel_buffer_size;
                flush_channel(out);
                if (cr_last) {
                    // The crossing line's LF; it is all of that pass.
                    out->buffer[0] = lf;
                    counter += 1;
                }
                from = next_from;
                lines = next_lines;
                end = next_end;
                continue;
            }
        }
        // at_end has read the block: the rest of it, and the passes after
        // it, are the rules'.
        if (crossing == 0) return counter;
        // read_line has kept the crossing line's first bytes and read the
        // block: the rules read the line on, or take its line end, and write
        // it.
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
}
