// Inside the line copy: what the line rules, the fast paths beside them and
// the block scan share. Nothing outside src/slots uses this header.
//
// The fast paths are chosen at link time, as the block scan is: the
// programs link line_fast.cpp; line_plain.cpp, which has none, takes its
// place where the rules alone are wanted. The line-copy fuzz target links
// the line copy twice, once with each, compiling it into the namespaces
// that KUTAVRIN_LINE_COPY names (slots.h); the programs leave it undefined.
#ifndef KUTAVRIN_LINE_COPY_H
#define KUTAVRIN_LINE_COPY_H

#include <stdint.h>

#include "files/channels.h"
#include "slots/slots.h"

enum : uint8_t { nul = 0x00, lf = 0x0A, cr = 0x0D, ctrl_z = 0x1A };

KUTAVRIN_LINE_COPY_BEGIN

// -- The line rules (line_rules.cpp) -----------------------------------------

// Appends bytes to the text of the line being read; raises 5 when it would
// keep more than a line text holds, 14 when no memory is left for it.
void keep_bytes(const uint8_t* bytes, uint16_t n);

// read_line from the point where the line's text so far is kept: reads on
// until the line ends. `after_lf`: whether the last byte so far is an LF.
void start_line();
LineText read_rest_of_line(ChannelEntry* e, bool after_lf);
// read_line when a CR has just ended the line: takes its line end.
LineText end_line_at_cr(ChannelEntry* e);
// How many bytes the line's text can take before the store must grow.
uint16_t kept_capacity();

// write_line on an entry.
void put_line(ChannelEntry* e, LineText text);

// The pass bound test of copy_lines.
bool within_bound(double counter, double bound);

// -- The fast paths (line_fast.cpp, or none: line_plain.cpp) ------------------

// read_line, having just fetched a byte that it keeps (any but NUL): keeps it
// (line_plain.cpp), or it and the bytes after it up to the next CR, NUL or
// Ctrl-Z in the block in one go (line_fast.cpp). Gives whether the last byte
// kept is an LF.
bool keep_ordinary_run(ChannelEntry* in);

// Where copy_lines calls each operation, as the operation noted it: a
// failure in a pass that the fast path does is reported there.
struct CopySites {
    const void* at_end;
    const void* read_line;
    const void* write_line;
};

// copy_lines, before pass `counter`: does the passes of plain CR LF text,
// block after block, for as long as it can show that the rules would do the
// same (line_plain.cpp: none). Gives the counter of the first pass that it
// left to the rules.
double copy_plain_lines(double counter, double bound, const CopySites& sites);

KUTAVRIN_LINE_COPY_END

// -- The block scan -----------------------------------------------------------
// The DOS program links block_scan_scalar.cpp; the host program
// block_scan_select.cpp, which gives each of these the function of the
// widest width that the processor has (block_scans.h).

// The offset of the first CR, NUL or Ctrl-Z in buffer[from, held), or held.
// `buffer` is a channel's whole 512-byte buffer.
unsigned find_special(const uint8_t* buffer, unsigned from, unsigned held);

// Whether block[from, 512) is plain CR LF text: no NUL, no Ctrl-Z, every LF
// preceded by a CR and every CR followed by an LF, both inside that range,
// but for a CR in the last byte, whose LF would be in the next block. If so,
// `*lines` is the number of its CRs that an LF follows, and `*end` the
// offset just after its last LF (`from` when it has none).
bool plain_lines(const uint8_t* block, unsigned from, unsigned* lines, unsigned* end);

#endif
