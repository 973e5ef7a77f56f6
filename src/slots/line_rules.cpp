// The text-line rules, one byte at a time.
//
// Reading: a CR ends a line, with the LF right after it if there is one,
// unless the CR comes right after an LF of the same line; an LF never ends
// a line; NUL bytes are dropped; the data end at the physical end of the
// file or at the first Ctrl-Z. Writing: each line gets CR LF. Both go
// through the channels' 512-byte buffers.
//
// These are the only places where the rules are applied. The fast paths in
// line_fast.cpp take over stretches of bytes for which they can show that
// these rules would do exactly the same; line_plain.cpp, linked in their
// place, takes over nothing.
#include "files/channels.h"
#include "platform/platform.h"
#include "slots/line_copy.h"
#include "slots/slots.h"

KUTAVRIN_LINE_COPY_BEGIN

static ChannelEntry* open_entry(int channel) {
    ChannelEntry* e = find_channel(channel);
    if (e == nullptr) raise_error(error_bad_file_name_or_number);
    return e;
}

// ---------------------------------------------------------------------------
// Bytes of an input channel.

// The next byte of data, or false at the end of the data. A Ctrl-Z stays
// unread, and once the data have ended the file is not read again.
static bool fetch_byte(ChannelEntry* e, uint8_t* byte) {
    if (e->flags & flag_data_ended) return false;
    if (e->index == e->held) {
        uint16_t n = fill_channel(e);
        if (n == 0) {
            e->flags |= flag_data_ended;
            return false;
        }
        e->held = n;
        e->index = 0;
    }
    uint8_t b = e->buffer[e->index++];
    if (b == ctrl_z) {
        e->index--;
        e->flags |= flag_data_ended;
        return false;
    }
    *byte = b;
    return true;
}

// Only right after fetch_byte gave a byte, which is then still in the buffer.
static void put_back_byte(ChannelEntry* e) { e->index--; }

// ---------------------------------------------------------------------------
// The text of the line being read: one block of memory, grown by doubling,
// kept for the run.

static uint8_t* store;
static uint16_t store_capacity;
static uint16_t stored;

// The most that a run holds at once: its two channel entries with their
// buffers, and the line store at its longest beside the half-size block it
// grew from.
extern const uint16_t heap_need =
    2 * (sizeof(ChannelEntry) + channel_buffer_size) + (line_text_max / 2 + 1) + line_text_max;

// One doubling at a time, however much is asked for, so that the store asks
// for memory in the same steps whether its bytes come one by one or many at
// once.
static void grow_store() {
    uint32_t capacity = store_capacity != 0 ? store_capacity * 2u : 1024u;
    if (capacity > line_text_max) capacity = line_text_max;
    auto* bigger = static_cast<uint8_t*>(system_services.allocate(static_cast<uint16_t>(capacity)));
    if (bigger == nullptr) raise_error(error_out_of_string_space);
    if (stored != 0) __builtin_memcpy(bigger, store, stored);
    if (store != nullptr) system_services.release(store);
    store = bigger;
    store_capacity = static_cast<uint16_t>(capacity);
}

void keep_bytes(const uint8_t* bytes, uint16_t n) {
    uint32_t need = static_cast<uint32_t>(stored) + n;
    if (need > line_text_max) raise_error(error_illegal_function_call);
    while (need > store_capacity) grow_store();
    __builtin_memcpy(store + stored, bytes, n);
    stored = static_cast<uint16_t>(need);
}

// An empty line may come before the store exists; it must still point at
// memory, since write_line copies from it.
static LineText kept_text() {
    static const uint8_t nothing = 0;
    return LineText{store != nullptr ? store : &nothing, stored};
}

// ---------------------------------------------------------------------------
// The three operations.

// A CR has ended the line: an LF right after it belongs to the line end.
static void take_line_end(ChannelEntry* e) {
    uint8_t next;
    if (fetch_byte(e, &next) && next != lf) put_back_byte(e);
}

void start_line() { stored = 0; }

uint16_t kept_capacity() { return store_capacity; }

LineText read_rest_of_line(ChannelEntry* e, bool after_lf) {
    uint8_t byte;
    while (fetch_byte(e, &byte)) {
        if (byte == cr && !after_lf) {
            take_line_end(e);
            break;
        }
        // A NUL is dropped, but it is still the line's last byte for the
        // rule on CR: in LF NUL CR the CR ends the line.
        after_lf = byte != nul && keep_ordinary_run(e);
    }
    return kept_text();
}

LineText end_line_at_cr(ChannelEntry* e) {
    take_line_end(e);
    return kept_text();
}

// The first fetch only tells whether a line is there at all.
static LineText next_line(ChannelEntry* e) {
    uint8_t byte;
    if (!fetch_byte(e, &byte)) raise_error(error_input_past_end);
    put_back_byte(e);
    start_line();
    return read_rest_of_line(e, false);
}

KUTAVRIN_OPERATION LineText read_line(int channel) {
    NOTE_CALL_SITE();
    return next_line(open_entry(channel));
}

// Looks ahead by one byte: fetched, then given back.
KUTAVRIN_OPERATION bool at_end(int channel) {
    NOTE_CALL_SITE();
    ChannelEntry* e = open_entry(channel);
    uint8_t byte;
    if (!fetch_byte(e, &byte)) return true;
    put_back_byte(e);
    return false;
}

// Appends one piece (the text, or the line end). When a byte is to be
// appended to a full buffer, the buffer is written out first; if 512 bytes or
// more of the piece are left at that moment, they go to the file in one
// write of their own.
static void put_piece(ChannelEntry* e, const uint8_t* bytes, uint16_t n) {
    for (;;) {
        uint16_t room = static_cast<uint16_t>(e->buffer_size - e->index);
        uint16_t part = n < room ? n : room;
        __builtin_memcpy(e->buffer + e->index, bytes, part);
        e->index = static_cast<uint16_t>(e->index + part);
        bytes += part;
        n = static_cast<uint16_t>(n - part);
        if (n == 0) return;
        flush_channel(e);
        if (n >= 512) {
            write_direct(e, bytes, n);
            return;
        }
    }
}

void put_line(ChannelEntry* e, LineText text) {
    static const uint8_t line_end[2] = {cr, lf};
    put_piece(e, text.bytes, text.length);
    put_piece(e, line_end, 2);
}

KUTAVRIN_OPERATION void write_line(int channel, LineText text) {
    NOTE_CALL_SITE();
    put_line(open_entry(channel), text);
}

// The bound test is a call of its own: inlined, the compiler may turn it
// around (bound >= counter), and the DOS build's software arithmetic has
// only the one comparison that the rule names.
__attribute__((noinline)) bool within_bound(double counter, double bound) {
    return counter <= bound;
}

KUTAVRIN_LINE_COPY_END
