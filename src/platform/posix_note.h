// The Linux program's account of a run on standard error (--verbose): what
// became of each slot, and before a report, which file failed and why.
#ifndef KUTAVRIN_POSIX_NOTE_H
#define KUTAVRIN_POSIX_NOTE_H

#include "platform/platform.h"

// Off unless the command line turns it on; the notes are then ignored.
extern bool posix_verbose;

void posix_note(const RunNote& note);

// The POSIX backend with its file services watched for posix_note, which
// the Linux program runs on.
extern const SystemServices verbose_services;

#endif
