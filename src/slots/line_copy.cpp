// The line copy and the text-line rules.
//
// Reading: a CR, or CR LF, ends a line, unless the CR comes right after an
// LF of the same line; an LF never ends one; NUL bytes are dropped; the data
// end at the physical end of the file or at the first Ctrl-Z. Writing: each
// line gets CR LF. Both go through the channels' 512-byte buffers.
//
// read_line finds the next CR, NUL or Ctrl-Z a word at a time. A line that
// lies whole in the buffer is handed on where it lies; only a line that
// crosses a block, holds a NUL, or ends on the last byte of a block (the
// next block decides on its LF) is gathered in the line store.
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

// Counted in 32-bit halves: the DOS build has no library helper for 64 bits.
static inline unsigned first_set_bit(uint64_t x) {
    uint32_t low = static_cast<uint32_t>(x);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<uint32_t>(x >> 32));
}

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// The offset of the first CR, NUL or Ctrl-Z in buffer[from, held), or held.
// Whole 16-byte groups are read even past held: the buffer is 512 bytes and
// was cleared when the channel was opened, and a hit past held is no hit.
// The lanes are little-endian, so the lowest set bit is the first hit.
static inline uint16_t find_special(const uint8_t* buffer, uint16_t from, uint16_t held) {
    uint16_t i = from;
    while (i + 16 <= channel_buffer_size) {
        Bytes16 v;
        __builtin_memcpy(&v, buffer + i, 16);
        Words2 hits = reinterpret_cast<Words2>((v == uint8_t{cr}) | (v == uint8_t{nul}) | (v == uint8_t{ctrl_z}));
        uint64_t low = hits[0], high = hits[1];
        if ((low | high) != 0) {
            uint16_t at = static_cast<uint16_t>(
                i + (low != 0 ? first_set_bit(low) : 64 + first_set_bit(high)) / 8);
            return at < held ? at : held;
        }
        i = static_cast<uint16_t>(i + 16);
        if (i >= held) return held;
    }
    for (; i < held; i++) {
        uint8_t b = buffer[i];
        if (b == cr || b == nul || b == ctrl_z) return i;
    }
    return held;
}

// The line store: one block of memory, grown by doubling, kept for the run.
static uint8_t* store;
static uint16_t store_capacity;
static uint16_t stored;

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

KUTAVRIN_OPERATION LineText read_line(int channel) {
    NOTE_CALL_SITE();
    ChannelEntry* e = open_entry(channel);
    if ((e->flags & flag_data_ended) || (e->index == e->held && !refill(e)))
        raise_error(error_input_past_end);

    const uint8_t* buf = e->buffer;
    uint16_t i = e->index, held = e->held;
    uint16_t run = i;         // first kept byte not yet in the store
    uint16_t line_start = i;  // where the line began in this block
    int before_block = -1;    // the byte before line_start, -1 at the line's start
    bool gathered = false;
    stored = 0;

    for (;;) {
        uint16_t p = find_special(buf, i, held);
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

KUTAVRIN_OPERATION bool at_end(int channel) {
    NOTE_CALL_SITE();
    ChannelEntry* e = open_entry(channel);
    uint8_t byte;
    if (!fetch_byte(e, &byte)) return true;
    put_back_byte(e);
    return false;
}

// ---------------------------------------------------------------------------
// Writing.

// Appends one piece (a text or a line end). A piece of 512 bytes or more that
// meets a full buffer goes to the file in one write of its own.
static inline void put_piece(ChannelEntry* e, const uint8_t* bytes, uint16_t n) {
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

KUTAVRIN_OPERATION void write_line(int channel, LineText text) {
    NOTE_CALL_SITE();
    static const uint8_t line_end[2] = {cr, lf};
    ChannelEntry* e = open_entry(channel);
    put_piece(e, text.bytes, text.length);
    put_piece(e, line_end, 2);
}

// ---------------------------------------------------------------------------

// The pass count is bounded by the source's length, so even a source that
// grew while it was read is copied no further than it was long.
void copy_lines() {
    double bound = channel_length(1);
    for (double counter = 1; counter <= bound; counter += 1) {
        if (at_end(1)) break;
        LineText text = read_line(1);
        write_line(2, text);
    }
    close_channel(2);
}
