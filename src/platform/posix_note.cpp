// The Linux program's account of a run, one line per slot on standard error:
//
//   kutavrin: slot 1: no source 141.2SA
//   kutavrin: slot 2: 142.2SA was empty, deleted
//   kutavrin: slot 3: 143.2SA copied to TAVRIN3.SYS, 12 lines, 345 bytes
//   kutavrin: slot 4: 144.2SA: open for reading and writing: Permission denied
//
// It looks at the folder only when asked to, and only to read: whether a
// slot source was there, and what the slot file holds after its copy. Its
// lines go out before the report, which keeps standard output to itself.
#include "platform/posix_note.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

bool posix_verbose;

namespace {

uint8_t slot;
bool source_found;

void say(const char* format, ...) {
    char line[512];
    int n = snprintf(line, sizeof line, "kutavrin: slot %u: ", slot);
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

// The host name of a DOS name in the folder, found as the backend finds it:
// the name itself, else one that reads the same in upper case; "" if none.
std::string host_name(const char* dos) {
    struct stat st;
    if (fstatat(AT_FDCWD, dos, &st, AT_SYMLINK_NOFOLLOW) == 0) return dos;
    DIR* d = opendir(".");
    if (d == nullptr) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        size_t i = 0;
        for (; e->d_name[i] != 0 && dos[i] != 0; i++) {
            char c = e->d_name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != dos[i]) break;
        }
        if (e->d_name[i] == 0 && dos[i] == 0) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// A line the copy wrote ends in CR LF, and its text holds no CR, so the
// CRs in the slot file count its lines.
void say_copied(const RunNote& note) {
    std::string name = host_name(note.target);
    int fd = name.empty() ? -1 : open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        say("%s copied to %s", note.source, note.target);
        return;
    }
    unsigned long long lines = 0, bytes = 0;
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += static_cast<unsigned long long>(n);
        for (const char* p = block; (p = static_cast<const char*>(memchr(p, '\r', block + n - p)));
             p++)
            lines++;
    }
    close(fd);
    say("%s copied to %s, %llu line%s, %llu byte%s", note.source, note.target, lines,
        lines == 1 ? "" : "s", bytes, bytes == 1 ? "" : "s");
}

}  // namespace

void posix_note(const RunNote& note) {
    if (!posix_verbose) return;
    switch (note.kind) {
        case note_slot_begins:
            slot = note.slot;
            source_found = !host_name(note.source).empty();
            break;
        case note_source_copied: say_copied(note); break;
        case note_source_deleted:
            if (source_found)
                say("%s was empty, deleted", note.source);
            else
                say("no source %s", note.source);
            break;
        case note_error: say("%s", note.message); break;
    }
}
