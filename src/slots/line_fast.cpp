// Fast paths of the line copy. Each one takes over only where it can show
// that the line rules (line_rules.cpp) would do exactly the same there, byte
// for byte and system call for system call, and hands back otherwise. None
// of them makes a system call: every read and write stays with the rules'
// operations, so a failure is reported where the rules would report it.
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

// In plain CR LF text the bytes written are the bytes read. When the output
// buffer stands at the same offset as the read position in a full input
// block, every line that ends inside the block lands at the same offset of
// the output buffer and fills it to no more than 512 bytes: the rules would
// read and write each such line with no system call, and their bytes are a
// copy of the block. The line that crosses into the next block is left to
// the rules, which read that block before they write this one out.
double copy_plain_lines(double counter, double bound) {
    ChannelEntry* in = find_channel(1);
    ChannelEntry* out = find_channel(2);
    if (in == nullptr || out == nullptr || (in->flags & flag_data_ended) ||
        in->held != channel_buffer_size || in->buffer_size != channel_buffer_size ||
        out->buffer_size != channel_buffer_size || !(out->mode & mode_writes))
        return counter;
    unsigned from = in->index;
    if (from >= channel_buffer_size || out->index != from) return counter;
    unsigned lines, end;
    if (!plain_lines(in->buffer, from, &lines, &end) || lines == 0) return counter;
    // The passes take one line each; the bound must let the last of them in.
    if (!within_bound(counter + static_cast<int32_t>(lines - 1), bound)) return counter;
    __builtin_memcpy(out->buffer + from, in->buffer + from, end - from);
    in->index = static_cast<uint16_t>(end);
    out->index = static_cast<uint16_t>(end);
    return counter + static_cast<int32_t>(lines);
}
