// The Linux program's account of a run on standard error (--verbose): what
// became of each slot, and before a report, which file failed and why.
#ifndef KUTAVRIN_POSIX_VERBOSE_H
#define KUTAVRIN_POSIX_VERBOSE_H

#include "platform/platform.h"

// The note service of the POSIX backend: tells the run when the lines are
// on, and is silent otherwise.
void posix_note(const RunNote& note);

// Whether the lines are on; other parts of the backend add a line of their
// own to them (posix_stop.cpp).
extern bool posix_verbose;

// Turns the lines on. The file services of the table that the run uses must
// be watched (posix_watch.h) from then on: the lines are read from them.
void posix_verbose_on();

#endif
