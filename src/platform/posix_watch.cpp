// The watched file services. A watched call notes what it is about before
// it goes to the backend, and what came of it after; what the host said
// about a failure (the host file, errno or the backend's own reason for a
// refusal) is the backend's record of its last failure, taken when that
// record changed during the call.
#include "platform/posix_watch.h"

#include <string.h>

namespace {

const SystemServices* below = &posix_services;

const char* slot_source;
const char* slot_target;
bool source_created;
unsigned long long target_bytes;

WatchedCall under_way, last_failed;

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
void take_record(WatchedCall& c) {
    const PosixFailure* f = posix_last_failure();
    if (f == nullptr || (had_record && same_record(*f, record_before))) return;
    put_name(c.name, sizeof c.name, f->name);
    c.error = f->error;
    c.reason = f->reason;
}

// The DOS name of each handle that the run opened, for the calls on it: the
// name the program asked for, not the host file that the POSIX backend's
// table of handles holds (posix_handle_path), and for the handles of the
// files that the backend writing nothing only pretends as well.
constexpr int named_handles = 256;
char handle_name[named_handles][16];

void base_name(char out[16], const char* qualified) {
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

void name_handle(DosResult r, const char* base) {
    if (r.error == 0 && r.value < named_handles) memcpy(handle_name[r.value], base, 16);
}

DosResult w_open(const char* name, uint8_t access) {
    char base[16];
    base_name(base, name);
    start(open_what(access), base);
    DosResult r = below->open(name, access);
    finish(r.error);
    name_handle(r, base);
    return r;
}

DosResult w_create(const char* name, uint16_t attr) {
    char base[16];
    base_name(base, name);
    start("create", base);
    DosResult r = below->create(name, attr);
    finish(r.error);
    if (r.error == 0 && slot_source != nullptr && strcmp(base, slot_source) == 0)
        source_created = true;
    name_handle(r, base);
    return r;
}

uint8_t w_close(uint16_t handle) {
    start("close", name_of(handle));
    uint8_t e = below->close(handle);
    finish(e);
    return e;
}

DosResult w_read(uint16_t handle, void* buf, uint16_t count) {
    start("read", name_of(handle));
    DosResult r = below->read(handle, buf, count);
    finish(r.error);
    return r;
}

// A disk that takes only part of a write is no error for DOS, but it is
// where "Disk full" comes from.
DosResult w_write(uint16_t handle, const void* buf, uint16_t count) {
    start("write", name_of(handle));
    DosResult r = below->write(handle, buf, count);
    finish(r.error != 0 ? r.error : r.value < count ? 1 : 0);
    if (r.error == 0 && slot_target != nullptr && strcmp(name_of(handle), slot_target) == 0)
        target_bytes += r.value;
    return r;
}

DosPosition w_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    start("move the file pointer", name_of(handle));
    DosPosition r = below->seek(handle, origin, offset);
    finish(r.error);
    return r;
}

uint8_t w_remove(const char* name) {
    char base[16];
    base_name(base, name);
    start("delete", base);
    uint8_t e = below->remove(name);
    finish(e);
    return e;
}

}  // namespace

void watch_file_services(SystemServices& run_table, const SystemServices& beneath) {
    below = &beneath;
    run_table.open = w_open;
    run_table.create = w_create;
    run_table.close = w_close;
    run_table.read = w_read;
    run_table.write = w_write;
    run_table.seek = w_seek;
    run_table.remove = w_remove;
}

void watch_slot(const char* source, const char* target) {
    slot_source = source;
    slot_target = target;
    source_created = false;
    target_bytes = 0;
    last_failed.set = false;
}

bool watched_source_created() { return source_created; }
unsigned long long watched_target_bytes() { return target_bytes; }

WatchedCall watched_failure() {
    WatchedCall c = last_failed;
    if (under_way.set) {
        c = under_way;
        c.dos_error = 0;
        take_record(c);
        under_way.set = false;
        depth = 0;
    }
    return c;
}
