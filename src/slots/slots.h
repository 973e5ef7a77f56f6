// Slot transfer: the slot run and the line copy.
#ifndef KUTAVRIN_SLOTS_H
#define KUTAVRIN_SLOTS_H

#include <stdint.h>

enum : uint16_t { line_text_max = 32766 };

// A line without its line end. The bytes stay valid until the next read from
// the channel they came from.
struct LineText {
    const uint8_t* bytes;
    uint16_t length;
};

[[noreturn]] void run_slots();

// The line copy (line_copy.h) is in the namespace KUTAVRIN_LINE_COPY when
// that is defined: only the fuzz target does, to link it twice.
#ifdef KUTAVRIN_LINE_COPY
#define KUTAVRIN_LINE_COPY_BEGIN namespace KUTAVRIN_LINE_COPY {
#define KUTAVRIN_LINE_COPY_END }
#else
#define KUTAVRIN_LINE_COPY_BEGIN
#define KUTAVRIN_LINE_COPY_END
#endif

KUTAVRIN_LINE_COPY_BEGIN
// Gives the number of lines copied.
double copy_lines();
bool at_end(int channel);
LineText read_line(int channel);
void write_line(int channel, LineText text);
KUTAVRIN_LINE_COPY_END

#endif
