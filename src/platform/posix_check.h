// --check and --dry-run of the Linux program: the real slot run and line
// copy over the backend that writes nothing (posix_read_only.h).
#ifndef KUTAVRIN_POSIX_CHECK_H
#define KUTAVRIN_POSIX_CHECK_H

// An hour from 0 to 24, or one of these.
enum : int { hour_now = -1, every_hour = -2 };

// Sets the run up to do nothing but tell, on standard error, what it would
// do (the -v lines) at `hour`. Returns; the run then goes ahead.
void prepare_dry_run(int hour);

// Judges every source of `hour` (or of every hour) on its own: a run of
// its own over the backend that writes nothing, in a child process per
// slot and hour. The findings, the summary and, for every hour, the grid go
// to standard output, and the process ends: 0 when every source would
// install, 1 when one would fail. Returns only in a child, whose run then
// goes ahead.
void check_sources(int hour);

#endif
