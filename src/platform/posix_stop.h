// Stop signals (posix_stop.cpp): a run that is told to stop while it
// writes a file finishes that file first.
#ifndef KUTAVRIN_POSIX_STOP_H
#define KUTAVRIN_POSIX_STOP_H

// Installs `handler` for every stop signal, each blocked while it runs.
void install_stop_handler(void (*handler)(int));

// Around an open that may give a descriptor for writing: the stop signals
// are held from before the open. `fd` is what the open gave, -1 when it
// failed; `path` names the file for the note.
void hold_stops_for_open();
void opened_for_writing(int fd, const char* path, bool by_create);

// After the close of `fd`: when no file open for writing is left, the stop
// signals that arrived meanwhile are acted on, here.
void closed_file(int fd);

// Where the run has closed its files (its end, the wait for a key): a stop
// signal still held is acted on.
void settle_stop_signals();

// Ends the process as `sig` would, from its handler once the run's files are
// closed: with -v, says so first.
[[noreturn]] void end_as_signal(int sig);

#endif
