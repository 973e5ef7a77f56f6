// The Linux program's account of a run, one line per slot on standard error:
//
//   kutavrin: slot 1: no source 141.2SA
//   kutavrin: slot 2: 142.2SA was empty, deleted
//   kutavrin: slot 3: 143.2SA copied to TAVRIN3.SYS, 12 lines, 345 bytes
//   kutavrin: slot 4: 144.2SA: open for reading and writing: Permission denied
//
// Everything it tells comes from the run's notes and the watched file
// services (posix_watch.cpp): a source that the probe had to create was not
// there; what was written to the slot file during the copy is what the slot
// file holds; the lines copied are the copy's own count; which file failed,
// and why, is the call to blame that the watch gives. Its lines go out
// before the report, which keeps standard output to itself.
//
// When standard error is the journal (JOURNAL_STREAM names it, see
// sd-daemon(3)), each line starts with its priority: <3> for the failure,
// <6> for the others, so that "journalctl -p err" finds a failed run.
#include "platform/posix_verbose.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/posix_identity.h"
#include "platform/posix_lock.h"
#include "platform/posix_watch.h"

bool posix_verbose;

namespace {

uint8_t slot;

// -1 until asked: standard error does not change during the run.
int to_journal = -1;

bool stderr_is_journal() {
    if (to_journal < 0) {
        to_journal = 0;
        const char* stream = getenv("JOURNAL_STREAM");
        unsigned long long device, inode;
        struct stat st;
        if (stream != nullptr && sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
            fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode)
            to_journal = 1;
    }
    return to_journal == 1;
}

enum Priority { priority_err = 3, priority_info = 6 };

__attribute__((format(printf, 2, 3))) void say(Priority priority, const char* format, ...) {
    char line[512];
    int n = stderr_is_journal() ? snprintf(line, sizeof line, "<%d>", priority) : 0;
    // Before slot 1 only the clock is read.
    n += slot != 0 ? snprintf(line + n, sizeof line - n, "kutavrin: slot %u: ", slot)
                   : snprintf(line + n, sizeof line - n, "kutavrin: ");
    va_list args;
    va_start(args, format);
    n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    for (int done = 0; done < n;) {
        ssize_t w = write(2, line + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<int>(w);
    }
}

// The backend's own reason (which may come with the errno that led to it:
// a listed name that is not found, a rename the file system refuses), or
// the system's, or, where neither was given, what DOS would have meant.
const char* reason(const WatchedCall& c) {
    if (c.reason != nullptr) return c.reason;
    if (c.error != 0) return strerror(c.error);
    switch (c.dos_error) {
        case dos_file_not_found: return "No such file";
        case dos_path_not_found: return "No such folder";
        case dos_too_many_open_files: return "Too many open files";
        case dos_access_denied: return "Access denied";
        case dos_insufficient_memory: return "Not enough memory";
        default: return "Refused";
    }
}

// What stops a copy with no call failing: the line's text, which the line
// rules keep in memory.
const struct {
    const char* message;
    const char* line_is;
} line_failures[] = {
    {"Illegal function call", "is longer than 32,766 bytes"},
    {"Out of string space", "finds no memory left for its text"},
};

const char* source;
const char* target;

void say_failure(const RunNote& note) {
    WatchedCall c = watched_failure();
    const PosixFailure* f = posix_last_failure();
    if (c.set) {
        // The lock file's failure (the folder held by another run, a lock
        // file that cannot be trusted) is no failure of the slot's call.
        if (strcmp(c.name, lock_file_name) == 0) {
            say(priority_err, "%s: %s", c.name, reason(c));
            return;
        }
        char hint[400];
        const char* why = nullptr;
        // The kernel's refusal, or the backend's own of another user's
        // file (posix_names.cpp), which the kernel would give next.
        bool refused = c.error == EACCES || c.error == EPERM ||
                       (c.error == 0 && c.dos_error == dos_access_denied);
        if (refused) why = identity_hint(AT_FDCWD, c.name, hint, sizeof hint);
        if (why != nullptr)
            say(priority_err, "%s: %s: %s (%s)", c.name, c.what, reason(c), why);
        else
            say(priority_err, "%s: %s: %s", c.name, c.what, reason(c));
        return;
    }
    if (slot == 0 && f != nullptr) {
        say(priority_err, "%s: %s", f->service, f->error != 0 ? strerror(f->error) : note.message);
        return;
    }
    if (note.lines > 0)
        for (const auto& l : line_failures)
            if (strcmp(note.message, l.message) == 0) {
                say(priority_err, "%s: line %.0f of %s %s", target, note.lines, source, l.line_is);
                return;
            }
    say(priority_err, "%s", note.message);
}

}  // namespace

void posix_verbose_on() { posix_verbose = true; }

void posix_note(const RunNote& note) {
    if (!posix_verbose) return;
    switch (note.kind) {
        case note_slot_begins:
            slot = note.slot;
            source = note.source;
            target = note.target;
            watch_slot(note.source, note.target);
            break;
        case note_source_copied: {
            unsigned long long bytes = watched_target_bytes();
            say(priority_info, "%s copied to %s, %.0f line%s, %llu byte%s", note.source,
                note.target, note.lines, note.lines == 1 ? "" : "s", bytes, bytes == 1 ? "" : "s");
            break;
        }
        case note_source_deleted:
            if (watched_source_created())
                say(priority_info, "no source %s", note.source);
            else
                say(priority_info, "%s was empty, deleted", note.source);
            break;
        case note_error: say_failure(note); break;
    }
}
