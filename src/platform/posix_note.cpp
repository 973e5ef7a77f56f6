// The Linux program's account of a run, one line per slot on standard error:
//
//   kutavrin: slot 1: no source 141.2SA
//   kutavrin: slot 2: 142.2SA was empty, deleted
//   kutavrin: slot 3: 143.2SA copied to TAVRIN3.SYS, 12 lines, 345 bytes
//   kutavrin: slot 4: 144.2SA: open for reading and writing: Permission denied
//
// Everything it tells comes from the file services, watched while --verbose
// is on (`watch_file_services`): a source that the probe had to create was
// not there; what was written to the slot file during the copy is what the
// slot file holds; and which file failed, and why, is the last call that
// failed, or the call under way, for a failure that the critical-error
// handler takes out of the call. Its lines go out before the report, which
// keeps standard output to itself.
//
// What the host said about a failure (the host file, errno or the
// backend's own reason for a refusal) is the backend's record of its last
// failure, taken when that record changed during the call.
#include "platform/posix_note.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/posix_identity.h"

bool posix_verbose;

namespace {

uint8_t slot;
const char* slot_source;
const char* slot_target;

// What the slot's calls showed: whether the probe created its source, and
// what the copy wrote to its slot file. Since the first write-out cuts the
// slot file to nothing, those bytes are what it holds.
bool source_created;
unsigned long long target_bytes, target_line_ends;

// ---------------------------------------------------------------------------
// The calls watched.

const SystemServices& real = posix_services;

struct HostCall {
    bool set;
    const char* what;
    char dos_name[16];          // the DOS name without drive, which tells calls apart
    char name[posix_name_max];  // the host file, else the DOS name
    int error;                  // errno, or 0 for a refusal of the backend's own
    const char* reason;         // that refusal's reason, when it gave one
    uint8_t dos_error;
};

HostCall under_way, last_failed;

// A name cut to fit, as "%s" would give it; every watched call copies one,
// so it must cost little beside the call.
void put_name(char* to, size_t size, const char* from) {
    size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = 0;
}

// Calls made while one is under way come from the critical-error handler,
// which closes the file it was working on: they must not hide the call
// that failed.
int depth;

// The backend's record as it was when the call under way began.
PosixFailure record_before;
bool had_record;

// Field by field: the record's padding, and its name's bytes after the
// end, say nothing.
bool same_record(const PosixFailure& a, const PosixFailure& b) {
    return a.service == b.service && a.access == b.access && a.error == b.error &&
           a.reason == b.reason && strcmp(a.name, b.name) == 0;
}

// What the backend noted about the failure of the call under way, if it
// noted anything during that call.
void take_record(HostCall& c) {
    const PosixFailure* f = posix_last_failure();
    if (f == nullptr || (had_record && same_record(*f, record_before))) return;
    put_name(c.name, sizeof c.name, f->name);
    c.error = f->error;
    c.reason = f->reason;
}

// The DOS name of each handle that the run opened, for the calls on it.
constexpr int named_handles = 256;
char handle_name[named_handles][16];

void copy_name(char out[16], const char* qualified) {
    const char* base = qualified;
    for (const char* p = qualified; *p != 0; p++)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    put_name(out, 16, base);
}

const char* name_of(uint16_t handle) { return handle < named_handles ? handle_name[handle] : ""; }

void start(const char* what, const char* name) {
    if (depth++ != 0) return;
    under_way.set = true;
    under_way.what = what;
    put_name(under_way.dos_name, sizeof under_way.dos_name, name);
    put_name(under_way.name, sizeof under_way.name, name);
    under_way.error = 0;
    under_way.reason = nullptr;
    const PosixFailure* f = posix_last_failure();
    had_record = f != nullptr;
    if (had_record) record_before = *f;
}

// A failed call is kept until the same call on the same file succeeds: a
// missing file's open fails before its creation and is then opened again,
// while the write-only retry of a refused append open leaves the refusal
// to be told.
void finish(uint8_t dos_error) {
    if (--depth != 0) return;
    under_way.set = false;
    if (dos_error != 0) {
        last_failed = under_way;
        last_failed.set = true;
        last_failed.dos_error = dos_error;
        take_record(last_failed);
    } else if (last_failed.set && last_failed.what == under_way.what &&
               strcmp(last_failed.dos_name, under_way.dos_name) == 0) {
        last_failed.set = false;
    }
}

const char* open_what(uint8_t access) {
    return access == access_read    ? "open for reading"
           : access == access_write ? "open for writing"
                                    : "open for reading and writing";
}

DosResult v_open(const char* name, uint8_t access) {
    char base[16];
    copy_name(base, name);
    start(open_what(access), base);
    DosResult r = real.open(name, access);
    finish(r.error);
    if (r.error == 0 && r.value < named_handles) memcpy(handle_name[r.value], base, 16);
    return r;
}

DosResult v_create(const char* name, uint16_t attr) {
    char base[16];
    copy_name(base, name);
    start("create", base);
    DosResult r = real.create(name, attr);
    finish(r.error);
    if (r.error == 0 && slot_source != nullptr && strcmp(base, slot_source) == 0)
        source_created = true;
    if (r.error == 0 && r.value < named_handles) memcpy(handle_name[r.value], base, 16);
    return r;
}

uint8_t v_close(uint16_t handle) {
    start("close", name_of(handle));
    uint8_t e = real.close(handle);
    finish(e);
    return e;
}

DosResult v_read(uint16_t handle, void* buf, uint16_t count) {
    start("read", name_of(handle));
    DosResult r = real.read(handle, buf, count);
    finish(r.error);
    return r;
}

// A disk that takes only part of a write is no error for DOS, but it is
// where "Disk full" comes from.
DosResult v_write(uint16_t handle, const void* buf, uint16_t count) {
    start("write", name_of(handle));
    DosResult r = real.write(handle, buf, count);
    finish(r.error != 0 ? r.error : r.value < count ? 1 : 0);
    if (r.error == 0 && slot_target != nullptr && strcmp(name_of(handle), slot_target) == 0) {
        target_bytes += r.value;
        // A plain count, which the compiler turns into a vector loop.
        const auto* bytes = static_cast<const uint8_t*>(buf);
        unsigned crs = 0;
        for (uint16_t k = 0; k < r.value; k++) crs += bytes[k] == '\r';
        target_line_ends += crs;
    }
    return r;
}

DosPosition v_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    start("move the file pointer", name_of(handle));
    DosPosition r = real.seek(handle, origin, offset);
    finish(r.error);
    return r;
}

uint8_t v_remove(const char* name) {
    char base[16];
    copy_name(base, name);
    start("delete", base);
    uint8_t e = real.remove(name);
    finish(e);
    return e;
}

// The backend's own reason (which may come with the errno that led to it:
// a listed name that is not found, a rename the file system refuses), or
// the system's, or, where neither was given, what DOS would have meant.
const char* reason(const HostCall& c) {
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

// ---------------------------------------------------------------------------
// The lines.

void say(const char* format, ...) {
    char line[512];
    // Before slot 1 only the clock is read.
    int n = slot != 0 ? snprintf(line, sizeof line, "kutavrin: slot %u: ", slot)
                      : snprintf(line, sizeof line, "kutavrin: ");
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

// A line the copy wrote ends in CR LF, and its text holds a CR only right
// after an LF, which text prepared with CR LF line ends does not have: the
// CRs written count its lines.
void say_copied(const RunNote& note) {
    say("%s copied to %s, %llu line%s, %llu byte%s", note.source, note.target, target_line_ends,
        target_line_ends == 1 ? "" : "s", target_bytes, target_bytes == 1 ? "" : "s");
}

}  // namespace

void posix_note(const RunNote& note) {
    if (!posix_verbose) return;
    switch (note.kind) {
        case note_slot_begins:
            slot = note.slot;
            slot_source = note.source;
            slot_target = note.target;
            source_created = false;
            target_bytes = target_line_ends = 0;
            last_failed.set = false;
            break;
        case note_source_copied: say_copied(note); break;
        case note_source_deleted:
            if (source_created)
                say("no source %s", note.source);
            else
                say("%s was empty, deleted", note.source);
            break;
        case note_error: {
            // A device failure leaves the call under way for the report.
            HostCall c = last_failed;
            if (under_way.set) {
                c = under_way;
                c.dos_error = 0;
                take_record(c);
                under_way.set = false;
                depth = 0;
            }
            const PosixFailure* f = posix_last_failure();
            char hint[400];
            const char* why = nullptr;
            // The kernel's refusal, or the backend's own of another user's
            // file (posix_names.cpp), which the kernel would give next.
            bool refused = c.error == EACCES || c.error == EPERM ||
                           (c.error == 0 && c.dos_error == dos_access_denied);
            if (c.set && refused)
                why = identity_hint(AT_FDCWD, c.name, hint, sizeof hint);
            if (c.set && why != nullptr)
                say("%s: %s: %s (%s)", c.name, c.what, reason(c), why);
            else if (c.set)
                say("%s: %s: %s", c.name, c.what, reason(c));
            else if (slot == 0 && f != nullptr)
                say("%s: %s", f->service, f->error != 0 ? strerror(f->error) : note.message);
            else
                say("%s", note.message);
            break;
        }
    }
}

// The backend's own services; with --verbose, the file services are the
// watched ones above. Without it the run pays nothing for them.
SystemServices linux_services = posix_services;

void watch_file_services() {
    posix_verbose = true;
    linux_services.open = v_open;
    linux_services.create = v_create;
    linux_services.close = v_close;
    linux_services.read = v_read;
    linux_services.write = v_write;
    linux_services.seek = v_seek;
    linux_services.remove = v_remove;
}
