// The Linux program's account of a run on standard error (--verbose): what
// became of each slot, and before a report, which file failed and why.
#ifndef KUTAVRIN_POSIX_NOTE_H
#define KUTAVRIN_POSIX_NOTE_H

#include "platform/platform.h"

// Off unless watch_file_services turned it on; the notes are then ignored.
extern bool posix_verbose;

void posix_note(const RunNote& note);

// The table that the Linux program runs on: the POSIX backend's.
extern SystemServices linux_services;

// Turns the notes on, and watches the file services of linux_services, so
// that the note before a report can name the failing file, call and errno.
// Called before the run.
void watch_file_services();

#endif
