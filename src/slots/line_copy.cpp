// The line copy and the text-line rules.
//
// Reading: a CR, or CR LF, ends a line, unless the CR comes right after an
// LF of the same line; an LF never ends one; NUL bytes are dropped; the data
// end at the physical end of the file or at the first Ctrl-Z. Writing: each
// line gets CR LF. Both go through the channels' 512-byte buffers.
//
// read_line finds the next CR, NUL or Ctrl-Z 64 bytes at a time. A line that
// lies whole in the buffer is handed on where it lies; only a line that
// crosses a block, holds a NUL, or ends on the last byte of a block (the
// next block decides on its LF) is gathered in the line store. copy_lines
// finds its two channels once, and copies lines that need no system call
// (they lie whole in the input block and fit into the output buffer)
// itself, finding their CRs with memchr.
#include "files/channels.h"
#include "platform/platform.h"
#include "slots/slots.h"

enum : uint8_t { nul = 0x00, lf = 0x0A, cr = 0x0D, ctrl_z = 0x1A };

static ChannelEntry* open_entry(int channel) {
    ChannelEntry* e = find_channel(channel);
    if (e == nullptr) raise_error(error_bad_file_name_or_number);
    return e;
}

// ---------------------------------------------------------------------------
// Reading.

// Reads the next block. False, with data_ended set, when none comes.
static bool refill(ChannelEntry* e) {
    uint16_t n = fill_channel(e);
    if (n == 0) {
        e->flags |= flag_data_ended;
        return false;
    }
    e->held = n;
    e->index = 0;
    return true;
}

static bool fetch_byte(ChannelEntry* e, uint8_t* byte) {
    if (e->flags & flag_data_ended) return false;
    if (e->index == e->held && !refill(e)) return false;
    uint8_t b = e->buffer[e->index++];
    if (b == ctrl_z) {
        e->index--;
        e->flags |= flag_data_ended;
        return false;
    }
    *byte = b;
    return true;
}

static void put_back_byte(ChannelEntry* e) { e->index--; }

// Two searches. Within a line that lies in the block, the next CR is looked
// for with memchr, which the platform gives in its fastest form (on Linux
// the C library's, a vector at a time), and a NUL or Ctrl-Z only once per
// run of lines. The general search, which crosses whole blocks of long
// lines, looks for all three at once.
static inline unsigned find_byte(const uint8_t* buffer, unsigned from, unsigned to, uint8_t byte) {
    if (from >= to) return to;
    const void* hit = __builtin_memchr(buffer + from, byte, to - from);
    return hit != nullptr ? static_cast<unsigned>(static_cast<const uint8_t*>(hit) - buffer) : to;
}

// Counted in 32-bit halves: the DOS build has no library helper for 64 bits.
static inline unsigned first_set_bit(uint64_t x) {
    uint32_t low = static_cast<uint32_t>(x);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<uint32_t>(x >> 32));
}

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef int8_t Lanes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// The helpers take and give plain values, not vectors, so that a build for a
// processor without vector registers has no vector calling convention to meet.

// Whether the 64 bytes at p hold a byte up to Ctrl-Z: their smallest byte.
static inline bool has_low_byte(const uint8_t* p) {
    Bytes16 a, b, c, d;
    __builtin_memcpy(&a, p, 16);
    __builtin_memcpy(&b, p + 16, 16);
    __builtin_memcpy(&c, p + 32, 16);
    __builtin_memcpy(&d, p + 48, 16);
    a = a < b ? a : b;
    c = c < d ? c : d;
    Words2 low = reinterpret_cast<Words2>((a < c ? a : c) <= uint8_t{ctrl_z});
    return (low[0] | low[1]) != 0;
}

// The first lane, from lane `skip` on, of the 16 bytes at p that holds a byte
// up to Ctrl-Z; 16 when there is none. The lanes are little-endian, so the
// lowest set bit is the first lane.
static inline unsigned first_low_lane(const uint8_t* p, unsigned skip) {
    static const Bytes16 lane_number = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes16 v;
    __builtin_memcpy(&v, p, 16);
    Lanes16 low = v <= uint8_t{ctrl_z};
    if (skip != 0) low &= lane_number >= static_cast<uint8_t>(skip);
    Words2 w = reinterpret_cast<Words2>(low);
    if (w[0] != 0) return first_set_bit(w[0]) / 8;
    if (w[1] != 0) return 8 + first_set_bit(w[1]) / 8;
    return 16;
}

constexpr unsigned last_lanes = channel_buffer_size - 16;

// The offset of the first byte up to Ctrl-Z in buffer[from, held), or held.
// 64 bytes at a time while they lie before held, then 16 at a time, where
// the last 16 may reach past held, though not past the buffer: the buffer is
// 512 bytes and was cleared when the channel was opened, and a hit past held
// is no hit. Near the end of the buffer its last 16 bytes are read, and
// their lanes before `from` are passed over.
static inline unsigned find_low_byte(const uint8_t* buffer, unsigned from, unsigned held) {
    unsigned at = from;
    for (; at + 64 <= held; at += 64) {
        if (has_low_byte(buffer + at)) {
            for (;; at += 16) {
                unsigned lane = first_low_lane(buffer + at, 0);
                if (lane < 16) return at + lane;
            }
        }
    }
    while (at < held) {
        unsigned start = at <= last_lanes ? at : last_lanes;
        unsigned lane = first_low_lane(buffer + start, at - start);
        if (lane < 16) {
            unsigned hit = start + lane;
            return hit < held ? hit : held;
        }
        at = start + 16;
    }
    return held;
}

// The offset of the first CR, NUL or Ctrl-Z in buffer[from, held), or held.
// Text rarely holds a byte up to Ctrl-Z other than these (TAB and LF are the
// usual ones), so the search is for any such byte, and each one found is
// then looked at.
static inline uint16_t find_special(const uint8_t* buffer, unsigned from, unsigned held) {
    for (;;) {
        unsigned p = find_low_byte(buffer, from, held);
        if (p == held) return static_cast<uint16_t>(held);
        uint8_t c = buffer[p];
        if (c == cr || c == nul || c == ctrl_z) return static_cast<uint16_t>(p);
        from = p + 1;
    }
}

// The line store: one block of memory, grown by doubling, kept for the run.
static uint8_t* store;
static uint16_t store_capacity;
static uint16_t stored;

// The most that a run holds at once: its two channel entries, and the line
// store at its longest beside the half-size block it grew from.
extern const uint16_t heap_need =
    2 * sizeof(ChannelEntry) + (line_text_max / 2 + 1) + line_text_max;

static void grow_store(uint16_t need) {
    uint32_t capacity = store_capacity != 0 ? store_capacity * 2u : 1024u;
    if (capacity < need) capacity = need;
    if (capacity > line_text_max) capacity = line_text_max;
    auto* bigger = static_cast<uint8_t*>(system_services.allocate(static_cast<uint16_t>(capacity)));
    if (bigger == nullptr) raise_error(error_out_of_string_space);
    if (stored != 0) __builtin_memcpy(bigger, store, stored);
    if (store != nullptr) system_services.release(store);
    store = bigger;
    store_capacity = static_cast<uint16_t>(capacity);
}

static void keep(const uint8_t* bytes, uint16_t n) {
    if (n == 0) return;
    uint32_t need = static_cast<uint32_t>(stored) + n;
    if (need > line_text_max) raise_error(error_illegal_function_call);
    if (need > store_capacity) grow_store(static_cast<uint16_t>(need));
    __builtin_memcpy(store + stored, bytes, n);
    stored = static_cast<uint16_t>(need);
}

// An empty line may come before the store exists; it must still point at
// memory, since the copy hands its bytes on.
static inline LineText gathered_text(const uint8_t* somewhere) {
    return LineText{stored != 0 ? store : somewhere, stored};
}

// The general rules, for a line that does not simply end with CR LF (or a
// lone CR) inside the block: one that crosses into the next block, holds a
// NUL or an LF CR, or ends at the end of the data. `p` is the first CR, NUL
// or Ctrl-Z from the read position on, as find_special gave it.
__attribute__((noinline)) static LineText gather_line(ChannelEntry* e, uint16_t p) {
    const uint8_t* buf = e->buffer;
    uint16_t i = e->index, held = e->held;
    uint16_t run = i;         // first kept byte not yet in the store
    uint16_t line_start = i;  // where the line began in this block
    int before_block = -1;    // the byte before line_start, -1 at the line's start
    bool gathered = false;
    stored = 0;

    for (;; p = find_special(buf, i, held)) {
        if (p == held) {
            keep(buf + run, static_cast<uint16_t>(held - run));
            gathered = true;
            before_block = buf[held - 1];
            e->index = held;
            if (!refill(e)) return gathered_text(buf);
            i = run = line_start = 0;
            held = e->held;
            continue;
        }
        uint8_t c = buf[p];
        if (c == nul) {
            keep(buf + run, static_cast<uint16_t>(p - run));
            gathered = true;
            i = run = static_cast<uint16_t>(p + 1);
            continue;
        }
        if (c == cr && (p > line_start ? buf[p - 1] : before_block) == lf) {
            i = static_cast<uint16_t>(p + 1);
            continue;
        }
        if (c == ctrl_z) {
            e->index = p;
            e->flags |= flag_data_ended;
        } else if (p + 1 < held) {
            uint8_t next = buf[p + 1];
            e->index = static_cast<uint16_t>(p + (next == lf ? 2 : 1));
            if (next == ctrl_z) e->flags |= flag_data_ended;
        } else {
            // The CR is the last byte of the block.
            keep(buf + run, static_cast<uint16_t>(p - run));
            e->index = held;
            if (refill(e)) {
                if (buf[0] == lf) e->index = 1;
                if (buf[0] == ctrl_z) e->flags |= flag_data_ended;
            }
            return gathered_text(buf);
        }
        if (!gathered) return LineText{buf + run, static_cast<uint16_t>(p - run)};
        keep(buf + run, static_cast<uint16_t>(p - run));
        return gathered_text(buf);
    }
}

// Most lines lie whole in the block and end with a CR that does not follow
// an LF, the byte after it in the block too: such a line is taken where it
// lies, with no read. `p` is the first CR, NUL or Ctrl-Z from the read
// position on. False, with nothing changed, for any other line.
static inline bool take_whole_line(ChannelEntry* e, unsigned p, LineText* text) {
    const uint8_t* buf = e->buffer;
    unsigned i = e->index;
    if (p + 1 >= e->held || buf[p] != cr || (p != i && buf[p - 1] == lf)) return false;
    uint8_t next = buf[p + 1];
    e->index = static_cast<uint16_t>(p + (next == lf ? 2 : 1));
    if (next == ctrl_z) e->flags |= flag_data_ended;
    *text = LineText{buf + i, static_cast<uint16_t>(p - i)};
    return true;
}

// A line from a block that has data left, and that is not at the end of
// the data: `p` as for take_whole_line.
static inline LineText line_from(ChannelEntry* e, unsigned p) {
    LineText text;
    if (take_whole_line(e, p, &text)) return text;
    return gather_line(e, static_cast<uint16_t>(p));
}

static inline LineText next_line(ChannelEntry* e) {
    if ((e->flags & flag_data_ended) || (e->index == e->held && !refill(e)))
        raise_error(error_input_past_end);
    return line_from(e, find_special(e->buffer, e->index, e->held));
}

// at_end looks ahead by one byte: fetched, then given back.
static inline bool input_at_end(ChannelEntry* e) {
    uint8_t byte;
    if (!fetch_byte(e, &byte)) return true;
    put_back_byte(e);
    return false;
}

KUTAVRIN_OPERATION LineText read_line(int channel) {
    NOTE_CALL_SITE();
    return next_line(open_entry(channel));
}

KUTAVRIN_OPERATION bool at_end(int channel) {
    NOTE_CALL_SITE();
    return input_at_end(open_entry(channel));
}

// ---------------------------------------------------------------------------
// Writing.

static const uint8_t line_end[2] = {cr, lf};

// Appends one piece (a text or a line end). A piece of 512 bytes or more that
// meets a full buffer goes to the file in one write of its own.
static void put_piece(ChannelEntry* e, const uint8_t* bytes, uint16_t n) {
    for (;;) {
        uint16_t room = static_cast<uint16_t>(e->buffer_size - e->index);
        if (n <= room) {
            __builtin_memcpy(e->buffer + e->index, bytes, n);
            e->index = static_cast<uint16_t>(e->index + n);
            return;
        }
        __builtin_memcpy(e->buffer + e->index, bytes, room);
        e->index = e->buffer_size;
        bytes += room;
        n = static_cast<uint16_t>(n - room);
        flush_channel(e);
        if (n >= 512) {
            write_direct(e, bytes, n);
            return;
        }
    }
}

// A line and its line end that both fit in the buffer meet no write-out, so
// they go in together, with no write. False, with nothing changed, when they
// don't fit.
static inline bool put_in_room(ChannelEntry* e, LineText text) {
    uint16_t at = e->index;
    if (text.length + 2u > static_cast<unsigned>(e->buffer_size - at)) return false;
    uint8_t* to = e->buffer + at;
    __builtin_memcpy(to, text.bytes, text.length);
    to[text.length] = cr;
    to[text.length + 1] = lf;
    e->index = static_cast<uint16_t>(at + text.length + 2);
    return true;
}

// Otherwise the text and the line end are pieces of their own.
__attribute__((noinline)) static void put_pieces(ChannelEntry* e, LineText text) {
    put_piece(e, text.bytes, text.length);
    put_piece(e, line_end, 2);
}

static inline void put_line(ChannelEntry* e, LineText text) {
    if (!put_in_room(e, text)) put_pieces(e, text);
}

KUTAVRIN_OPERATION void write_line(int channel, LineText text) {
    NOTE_CALL_SITE();
    put_line(open_entry(channel), text);
}

// ---------------------------------------------------------------------------
// The copy.

// read_line's `p` when copy_lines has not searched the block.
constexpr unsigned not_searched = ~0u;

// Copies lines from the read position of `in` into the room left in the
// buffer of `out` for as long as each needs no system call: it lies whole in
// the input block, holds no NUL, and ends with a CR that does not follow an
// LF, with the byte after the CR in the block as well, and it fits with CR LF
// into the room. Requires data_ended clear. Gives the number of lines copied;
// `*stop` is then the first CR, NUL or Ctrl-Z from the new read position on
// (held for none), or not_searched after a Ctrl-Z ended the data.
static unsigned copy_plain_lines(ChannelEntry* in, ChannelEntry* out, unsigned* stop) {
    const uint8_t* src = in->buffer;
    uint8_t* dst = out->buffer;
    unsigned i = in->index, held = in->held;
    unsigned o = out->index, room = out->buffer_size - o;
    // No line of this run reaches past the first NUL or Ctrl-Z.
    unsigned clean = find_byte(src, i, find_byte(src, i, held, ctrl_z), nul);
    // A line that ends in CR LF is written as it was read, so such lines
    // are copied together, from `same` on, when a line of another kind or
    // the end of the run comes.
    unsigned same = i, same_out = o;
    unsigned lines = 0;
    for (;;) {
        unsigned p = find_byte(src, i, clean, cr);
        unsigned n = p - i;
        if (p == clean || p + 1 >= held || (n != 0 && src[p - 1] == lf) || n + 2 > room) {
            *stop = p;
            break;
        }
        lines++;
        room -= n + 2;
        uint8_t next = src[p + 1];
        if (next == lf) {
            i = p + 2;
            o += n + 2;
            continue;
        }
        __builtin_memcpy(dst + same_out, src + same, p - same);
        o += n;
        dst[o++] = cr;
        dst[o++] = lf;
        i = same = p + 1;
        same_out = o;
        if (next == ctrl_z) {
            in->flags |= flag_data_ended;
            *stop = not_searched;
            break;
        }
    }
    __builtin_memcpy(dst + same_out, src + same, i - same);
    in->index = static_cast<uint16_t>(i);
    out->index = static_cast<uint16_t>(o);
    return lines;
}

// The passes of copy_lines: at_end, read_line and write_line on the two
// entries, found once for the whole copy. Each notes its own call site, so
// that a failure is reported where that step of the copy stands. Neither
// entry can go away during the copy, as every failure ends the process.
static KUTAVRIN_OPERATION bool pass_at_end(ChannelEntry* in) {
    NOTE_CALL_SITE();
    if (in == nullptr) raise_error(error_bad_file_name_or_number);
    return input_at_end(in);
}

// read_line; `p` is the first CR, NUL or Ctrl-Z from the read position on
// when copy_lines has searched the block already, else not_searched.
static KUTAVRIN_OPERATION LineText pass_read_line(ChannelEntry* in, unsigned p) {
    NOTE_CALL_SITE();
    return p == not_searched ? next_line(in) : line_from(in, p);
}

// Only for a line that copy_lines found too long for the room left.
static KUTAVRIN_OPERATION void pass_write_line(ChannelEntry* out, LineText text) {
    NOTE_CALL_SITE();
    if (out == nullptr) raise_error(error_bad_file_name_or_number);
    put_pieces(out, text);
}

// The pass count is bounded by the source's length, so even a source that
// grew while it was read is copied no further than it was long. The test
// is a call of its own: inlined, the compiler may turn it around (bound >=
// counter), and the DOS build's software arithmetic has only the one
// comparison that the rule names.
__attribute__((noinline)) static bool within_bound(double counter, double bound) {
    return counter <= bound;
}

// While the input block has data left and the data have not ended, at_end
// is known without a read: it is false unless a Ctrl-Z is next. Lines that
// then need no system call are copied here (copy_plain_lines), as nothing
// in their passes can fail; every step that may need a system call goes
// through its operation. Such lines take at least one byte each, so while
// the passes for every byte left in the block are within the bound, the
// bound test of each of them would pass.
void copy_lines() {
    double bound = channel_length(1);
    ChannelEntry* in = find_channel(1);
    ChannelEntry* out = find_channel(2);
    unsigned p = not_searched;  // of the line at the read position, if searched
    for (double counter = 1; within_bound(counter, bound); counter += 1) {
        bool at_line = in != nullptr && !(in->flags & flag_data_ended) && in->index != in->held &&
                       in->buffer[in->index] != ctrl_z;
        if (at_line && p == not_searched && out != nullptr &&
            within_bound(counter + static_cast<int32_t>(in->held - in->index - 1), bound)) {
            unsigned lines = copy_plain_lines(in, out, &p);
            if (lines != 0) {
                counter += static_cast<int32_t>(lines - 1);
                continue;
            }
        }
        if (!at_line && pass_at_end(in)) break;
        LineText text = pass_read_line(in, at_line ? p : not_searched);
        p = not_searched;
        if (out == nullptr || !put_in_room(out, text)) pass_write_line(out, text);
    }
    close_channel(2);
}
