// The POSIX backend: DOS services on a Linux (or other POSIX) host.
//
// The folder the process starts in is drive C:, and its current directory is
// the root, the way an emulator mounts a host folder as a drive. Qualified
// names therefore keep their DOS form ("C:\151.2SA"); this file alone turns
// them into host names, found from a descriptor of that folder, so the
// folder may lie at any depth and have any name.
//
// The tool runs unattended, often as root, in folders that others fill, so
// the host's looser rules are narrowed to what DOS would do:
// - a DOS name denotes one host file: the exact upper-case name when it
//   exists, else the first of its case variants in byte order; the other
//   variants are invisible, as long names are;
// - a create never replaces or truncates, and never goes through a link;
// - every name is walked one component at a time on O_PATH descriptors,
//   and no step may lead from one user's folder or link into another
//   user's object; what is opened is the object checked, through its
//   descriptor (posix_names.cpp);
// - a FIFO or socket is refused, never opened or waited on; so is another
//   user's hard link where the kernel does not guard hard links;
// - a file that nobody may write, or an immutable one, is read-only for
//   root too, as the attribute is on DOS;
// - a delete removes only the file that the run last had open under that
//   name, at the size it last measured, and never another that takes the
//   name meanwhile (posix_delete.cpp);
// - no exception and no allocation of the backend's own: names live in
//   fixed buffers.
//
// Divisions: failures; handles; names and lookup; file services; search;
// clock, console and process; memory; the table.
#include "platform/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_delete.h"
#include "platform/posix_errors.h"
#include "platform/posix_lock.h"
#include "platform/posix_names.h"
#include "platform/posix_stop.h"
#include "platform/posix_verbose.h"

namespace {

// Every interruptible host call goes through this: a signal that arrives
// during the call must not become a failure of the service.
template <typename Call>
auto again(Call call) {
    decltype(call()) r;
    do r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

// ---------------------------------------------------------------------------
// Failures: the DOS answer and what the host said, noted for a fuller report.

uint16_t last_extended;
CriticalHandler critical_handler;
PosixFailure last_failure;
bool any_failure;

// A host path, whole or cut to the room of a name (posix_name_max); none
// gives an empty one.
void copy_path(char* to, const char* from) {
    int i = 0;
    if (from != nullptr)
        for (; i < posix_name_max - 1 && from[i] != 0; i++) to[i] = from[i];
    to[i] = 0;
}

void note_failure(const char* service, const char* name, int error, const char* reason,
                  uint8_t access) {
    any_failure = true;
    last_failure.service = service;
    last_failure.access = access;
    last_failure.error = error;
    last_failure.reason = reason;
    copy_path(last_failure.name, name);
}

// A failed host call: the one errno table gives the DOS code and extended
// error; a device failure goes to the critical-error handler, which does not
// come back.
uint8_t host_answer(const char* service, const char* name, int number, uint8_t access = 0) {
    note_failure(service, name, number, nullptr, access);
    const ErrnoRow& row = errno_row(number);
    last_extended = row.extended;
    return row.dos_error;
}

uint8_t host_failure(const char* service, const char* name, int number, uint8_t access = 0) {
    uint8_t code = host_answer(service, name, number, access);
    const ErrnoRow& row = errno_row(number);
    if (row.critical && critical_handler != nullptr) critical_handler({row.critical_code, true});
    return code;
}

// A refusal of the backend's own, with no failed host call behind it. DOS
// sets the extended error to the code itself.
uint8_t refusal(const char* service, const char* name, uint8_t code, const char* reason,
                uint8_t access = 0) {
    note_failure(service, name, 0, reason, access);
    last_extended = code;
    return code;
}

// ---------------------------------------------------------------------------
// Handles: what open gave out, so that device information needs no further
// call and a delete can tell the file it measured from one that took its
// name since.

struct OpenFile {
    mode_t type;         // 0: never opened through the backend
    bool open;           //
    dev_t entry_device;  // the identity of the folder entry the open went by:
    ino_t entry_inode;   // the file itself, or a link to it
    bool link;           //
    bool identified;     // the entry's identity is known
    int64_t measured;    // the size last seen: at the open or a move to the end; -1 after a write
    int64_t position;    // of a regular file, as the run moved it; -1 when unknown
    uint32_t order;      // which open of the run it was
    char path[posix_name_max];
};

constexpr int known_handles = 256;
OpenFile files[known_handles];
uint32_t opens;

OpenFile* file_of(int fd) { return fd >= 0 && fd < known_handles ? &files[fd] : nullptr; }

const char* path_of(int fd) {
    OpenFile* f = file_of(fd);
    return f != nullptr && f->open ? f->path : nullptr;
}

// The file that the run opened last under `path`, open or closed since.
const OpenFile* last_opened(const char* path) {
    const OpenFile* best = nullptr;
    for (const OpenFile& f : files)
        if (f.identified && strcmp(f.path, path) == 0 && (best == nullptr || f.order > best->order))
            best = &f;
    return best;
}

// ---------------------------------------------------------------------------
// Names and lookup (posix_names.cpp does the walking and the rules).

int root_fd = -1;
Place folder;  // lends root_fd, with what the folder was when the run took it

// What an earlier run's delete left that this run could not put right: every
// file service then fails, the files named, until an operator has looked.
DeleteResult leftover{Deleted::done, 0, nullptr};

// What DOS reports for a region that another program keeps locked: a lock
// held past the longest wait, or a lock file that cannot be trusted.
void folder_lock_failed(const FolderHold& h) {
    note_failure("lock", lock_file_name, h.error, h.reason, 0);
    last_extended = dos_ext_lock_violation;
    if (critical_handler != nullptr) critical_handler({critical_general_failure, true});
}

// The folder is held (posix_lock.cpp) from the reading of the clock, or
// from its first use where no clock was read, to the end of the run; a
// lock that could not be had is reported at that first use. Once it is
// held, what an earlier run's delete left there is put right.
// Set for the backend that writes nothing (posix_read_only_run): what an
// earlier run's delete left is left for a run to put right; and while an
// open is judged (posix_open_judged).
bool read_only_run;
bool judging;

int root() {
    if (root_fd < 0) {
        const FolderHold& h = hold_folder();
        if (h.folder < 0) {
            errno = h.error;
            return -1;
        }
        struct statx st;
        if (stat_fd(h.folder, &st) != 0) return -1;
        root_fd = h.folder;
        folder.fd = root_fd;
        folder.st = st;
        if (h.outcome == Hold::busy || h.outcome == Hold::refused)
            folder_lock_failed(h);
        else if (!read_only_run)
            leftover = recover_deletes(folder);
    }
    return root_fd;
}

// Whether this process runs as root, asked once: the user does not change
// during the run.
int as_root = -1;

bool is_root() {
    if (as_root < 0) as_root = geteuid() == 0;
    return as_root != 0;
}

// Joins a folder path ("" or ending in '/') and a name; false when the
// result would not fit.
bool join(char* out, const char* folder_path, const char* name) {
    size_t a = strlen(folder_path), b = strlen(name);
    if (a + b + 1 > static_cast<size_t>(posix_name_max)) {
        out[0] = 0;  // a failure note may still name it
        return false;
    }
    memcpy(out, folder_path, a);
    memcpy(out + a, name, b);
    out[a + b] = 0;
    return true;
}

bool is_link(const struct statx& st) { return S_ISLNK(st.stx_mode); }

// A lookup that failed. An ENOENT here is never "no such file": it came from
// a listing, or from a name the listing has just shown, or from a descriptor
// the run holds; the errno table would make it "file not found", which the
// probe takes for an absent source. Picked by hand: the disk has failed.
uint8_t lookup_failure(const char* service, const char* name, const Looked& l, uint8_t access = 0) {
    if (l.error != ENOENT) return host_failure(service, name, l.error, access);
    note_failure(service, name, ENOENT, l.reason, access);
    const ErrnoRow& row = errno_row(EIO);
    last_extended = row.extended;
    if (critical_handler != nullptr) critical_handler({row.critical_code, true});
    return row.dos_error;
}

// A qualified name's folders, each found as the lookup finds a file, each a
// folder, reached by the rules; `dir` is the last of them, `folder_path` its
// host path relative to the slot folder ("" or ending in '/') for the
// notes, `leaf` the last part of the name.
struct HostName {
    Place dir;
    char folder_path[posix_name_max];
    char leaf[posix_name_max];
};

uint8_t resolve(const char* service, const char* dos, HostName* h, uint8_t access = 0) {
    h->folder_path[0] = 0;
    h->leaf[0] = 0;
    if ((dos[0] != 'C' && dos[0] != 'c') || dos[1] != ':' || (dos[2] != '\\' && dos[2] != '/'))
        return refusal(service, dos, dos_path_not_found, "not on drive C:");
    if (root() < 0) return host_failure(service, dos, errno);
    // Picked by hand: a file left aside that cannot go back is access denied.
    if (leftover.how == Deleted::stranded)
        return refusal(service, dos, dos_access_denied, leftover.reason, access);
    if (leftover.how != Deleted::done)
        return lookup_failure(service, dos, {Outcome::failed, leftover.error, nullptr}, access);
    h->dir.fd = folder.fd;  // lent
    h->dir.st = folder.st;
    const char* p = dos + 3;
    for (;;) {
        const char* end = p;
        while (*end != 0 && *end != '\\' && *end != '/') end++;
        size_t length = static_cast<size_t>(end - p);
        if (length >= static_cast<size_t>(posix_name_max))
            return refusal(service, dos, dos_path_not_found, "name too long");
        char part[posix_name_max];
        memcpy(part, p, length);
        part[length] = 0;
        if (*end == 0) {
            strcpy(h->leaf, part);
            return 0;
        }
        if (length == 0) return refusal(service, dos, dos_path_not_found, "empty folder name");
        char host[256], path[posix_name_max];
        Place entry;
        Looked l = find_entry(h->dir, part, host, &entry);
        if (!join(path, h->folder_path, host))
            return refusal(service, dos, dos_path_not_found, "name too long");
        if (l.outcome == Outcome::failed) return lookup_failure(service, path, l);
        if (l.outcome == Outcome::missing)
            return refusal(service, dos, dos_path_not_found, "no such folder");
        if (l.outcome == Outcome::refused)
            return refusal(service, path, dos_access_denied, l.reason);
        if (is_link(entry.st)) {
            Place to;
            l = follow_link(h->dir, entry, &to);
            if (l.outcome == Outcome::failed) return lookup_failure(service, path, l);
            if (l.outcome == Outcome::missing)
                return refusal(service, path, dos_path_not_found, "link to nothing");
            if (l.outcome == Outcome::refused)
                return refusal(service, path, dos_access_denied, l.reason);
            entry.take(&to);
        }
        if (!S_ISDIR(entry.st.stx_mode))
            return refusal(service, path, dos_path_not_found, "not a folder");
        size_t n = strlen(path);
        if (n + 2 > static_cast<size_t>(posix_name_max))
            return refusal(service, dos, dos_path_not_found, "name too long");
        path[n] = '/';
        path[n + 1] = 0;
        strcpy(h->folder_path, path);
        h->dir.take(&entry);
        p = end + 1;
    }
}

// The entry that the DOS name h->leaf denotes in h->dir, and what it leads
// to (itself when it is no link): `path` names it for the notes. Gives 0,
// or the DOS answer; `*missing` when nothing has the name, which is no
// failure yet.
uint8_t find_object(const char* service, HostName& h, char* path, Place* entry, Place* object,
                    bool* missing, uint8_t access = 0) {
    *missing = false;
    char host[256];
    Looked l = find_entry(h.dir, h.leaf, host, entry);
    if (!join(path, h.folder_path, host))
        return refusal(service, h.leaf, dos_path_not_found, "name too long", access);
    if (l.outcome == Outcome::failed) return lookup_failure(service, path, l, access);
    if (l.outcome == Outcome::missing) {
        *missing = true;
        return dos_file_not_found;
    }
    if (l.outcome == Outcome::refused)
        return refusal(service, path, dos_access_denied, l.reason, access);
    if (!is_link(entry->st)) {
        object->fd = entry->fd;  // lent
        object->st = entry->st;
        return 0;
    }
    l = follow_link(h.dir, *entry, object);
    if (l.outcome == Outcome::failed) return lookup_failure(service, path, l, access);
    // An open must not end in a creation elsewhere.
    if (l.outcome == Outcome::missing)
        return refusal(service, path, dos_access_denied, "link to nothing", access);
    if (l.outcome == Outcome::refused)
        return refusal(service, path, dos_access_denied, l.reason, access);
    return 0;
}
// The read-only attribute. A file that nobody may write, or one marked
// immutable, is read-only for every user, root included: that is how an
// operator locks a slot, and root must honour it as DOS would.
bool nobody_writes(const struct statx& st) {
    if ((st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE) &&
           (st.stx_attributes & STATX_ATTR_IMMUTABLE);
}

// What the permission bits say of this process writing the file; the
// search record's attribute is all it serves, so groups beyond the first
// and access lists are not asked.
uid_t user;
gid_t group;

bool bits_allow_write(const struct statx& st) {
    if (is_root()) return true;
    if (user == 0 && group == 0) user = geteuid(), group = getegid();
    if (st.stx_uid == user) return st.stx_mode & S_IWUSR;
    if (st.stx_gid == group) return st.stx_mode & S_IWGRP;
    return st.stx_mode & S_IWOTH;
}

// ---------------------------------------------------------------------------
// File services.

uint8_t posix_current_drive() { return 2; }

uint16_t posix_free_space(uint8_t drive) { return drive == 0 || drive == 3 ? 1 : 0xFFFF; }

uint8_t posix_current_directory(uint8_t drive, char* path64) {
    if (drive != 0 && drive != 3)
        return refusal("current directory", nullptr, dos_invalid_drive, "no such drive");
    path64[0] = 0;
    return 0;
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

const char* service_name(int flags) { return (flags & O_CREAT) ? "create" : "open"; }

uint8_t access_code(int flags) {
    int mode = flags & O_ACCMODE;
    return mode == O_RDONLY ? access_read : mode == O_WRONLY ? access_write : access_read_write;
}

// What is refused before anything is opened, on the object's own
// descriptor: a FIFO or socket (nothing may wait on it), a write
// to a read-only file, and another user's hard link where the kernel does
// not guard them.
const char* refused_object(const struct statx& dir, const struct statx& st, int flags) {
    if (S_ISFIFO(st.stx_mode) || S_ISSOCK(st.stx_mode)) return "a FIFO or socket";
    if (writes(flags) && nobody_writes(st)) return "read-only";
    if (foreign_hard_link(dir, st))
        return "a hard link to a file of another user than the folder's";
    return nullptr;
}

// What every open does once the host gave a descriptor of the object that
// was checked (`st`; `entry` is the folder's entry for it, the same or a
// link): a standard handle that was closed at start must not become a
// file, or the report would be written into it.
DosResult finish_open(int fd, const char* path, int flags, const struct statx& st,
                      const struct statx& entry) {
    const char* service = service_name(flags);
    uint8_t access = access_code(flags);
    if (fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        close(fd);
        if (moved < 0) return {0, host_failure(service, path, saved, access)};
        fd = moved;
    }
    if (S_ISCHR(st.stx_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (OpenFile* f = file_of(fd)) {
        f->type = st.stx_mode & S_IFMT;
        f->open = true;
        // Made by this very call: the open that follows a create measures it.
        f->identified = !(flags & O_EXCL);
        f->entry_device = makedev(entry.stx_dev_major, entry.stx_dev_minor);
        f->entry_inode = entry.stx_ino;
        f->link = is_link(entry);
        f->measured = static_cast<int64_t>(st.stx_size);
        f->position = S_ISREG(st.stx_mode) ? 0 : -1;
        f->order = ++opens;
        copy_path(f->path, path);
    }
    return {static_cast<uint16_t>(fd), 0};
}

constexpr int open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// What the kernel would say to this process writing the object open as
// `fd` (through /proc/self/fd, as every open here is made), or creating in
// or deleting from the folder `fd`: 0 or errno.
int kernel_refuses(int fd, int mode = W_OK) {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (again([&] { return faccessat(AT_FDCWD, self, mode, AT_EACCESS); }) == 0) return 0;
    return errno;
}

// Opens the host file that the DOS name denotes: the exact name, else the
// first case variant; 2 when there is none. What is opened is the object
// checked, through its descriptor.
DosResult open_existing(const char* service, const char* name, int flags) {
    uint8_t access = access_code(flags);
    HostName h;
    uint8_t e = resolve(service, name, &h, access);
    if (e != 0) return {0, e};
    char path[posix_name_max];
    Place entry, object;
    bool missing;
    e = find_object(service, h, path, &entry, &object, &missing, access);
    if (missing) return {0, refusal(service, path, dos_file_not_found, nullptr, access)};
    if (e != 0) return {0, e};
    if (const char* refused = refused_object(h.dir.st, object.st, flags))
        return {0, refusal(service, path, dos_access_denied, refused, access)};
    // A judged open reads, and asks the kernel what the open for writing
    // would meet: a folder refuses it, a file may not let this user write.
    bool judged_write = judging && writes(flags);
    if (judged_write && S_ISDIR(object.st.stx_mode))
        return {0, lookup_failure(service, path, {Outcome::failed, EISDIR, nullptr}, access)};
    int open_as = judging ? O_RDONLY : flags & ~(O_CREAT | O_EXCL);
    int fd = reopen(object, open_as | open_flags);
    if (fd >= 0 && judged_write && S_ISREG(object.st.stx_mode)) {
        int refused = kernel_refuses(fd);
        if (refused != 0) {
            close(fd);
            return {0, host_failure(service, path, refused, access)};
        }
    }
    if (fd < 0) {
        // No file under /proc/self/fd: /proc is not mounted, and no object
        // can be opened from its descriptor; a path looked up again could
        // be another object.
        const char* why = errno == ENOENT ? "cannot open by descriptor: no /proc" : nullptr;
        return {0, lookup_failure(service, path, {Outcome::failed, errno, why}, access)};
    }
    // A folder opened to read has done nothing; to write, the host refuses.
    if (S_ISDIR(object.st.stx_mode)) {
        close(fd);
        return {0, refusal(service, path, dos_access_denied, "a folder", access)};
    }
    return finish_open(fd, path, flags, object.st, entry.st);
}

int access_flags(uint8_t access) {
    if (access == access_read) return O_RDONLY;
    return access == access_write ? O_WRONLY : O_RDWR;
}

// A file open for writing holds the stop signals until it is closed
// (posix_stop.cpp).
DosResult opened(DosResult r, bool for_writing, bool by_create = false) {
    if (for_writing && r.error == 0)
        opened_for_writing(r.value, path_of(r.value), by_create);
    else if (for_writing)
        opened_for_writing(-1, nullptr, false);
    return r;
}

DosResult posix_open(const char* name, uint8_t access) {
    if (access > access_read_write)
        return {0, refusal("open", name, dos_invalid_access, "no such access", access)};
    bool for_writing = access != access_read;
    if (for_writing) hold_stops_for_open();
    return opened(open_existing("open", name, access_flags(access)), for_writing);
}

// DOS reaches its create only for a file that the open did not find. The
// host's create never replaces: a file that turns up under the name after
// all (a rename racing the run, a listing that missed it) is opened as it
// is, and a link under the name is never created through.
DosResult create_file(const char* name) {
    HostName h;
    uint8_t e = resolve("create", name, &h);
    if (e != 0) return {0, e};
    char path[posix_name_max];
    if (!join(path, h.folder_path, h.leaf))
        return {0, refusal("create", name, dos_path_not_found, "name too long")};
    int fd = again([&] {
        return openat(h.dir.fd, h.leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | open_flags, 0666);
    });
    if (fd >= 0) {
        note_made(fd);
        struct statx made = {};
        made.stx_mode = S_IFREG | S_IWUSR;
        return finish_open(fd, path, O_RDWR | O_CREAT | O_EXCL, made, made);
    }
    if (errno != EEXIST) return {0, host_failure("create", path, errno)};
    return open_existing("create", name, O_RDWR | O_CREAT);
}

DosResult posix_create(const char* name, uint16_t) {
    hold_stops_for_open();
    return opened(create_file(name), true, true);
}

uint8_t posix_close(uint16_t handle) {
    OpenFile* f = file_of(handle);
    const char* path = path_of(handle);
    if (f != nullptr) f->open = false, f->position = -1;
    // After EINTR the descriptor is gone all the same: never close it twice.
    int closed = close(handle), saved = errno;
    closed_file(handle);
    if (closed != 0 && saved != EINTR) return host_failure("close", path, saved);
    return 0;
}

// The line copy reads and writes a block at a time, so a call that succeeds
// at once takes the short way: the host call, and what it leaves known, out
// of line, so that neither needs the other's registers. A signal, a failure
// or a short write goes on out of line, with the same calls in the same
// order as before.
__attribute__((noinline)) DosResult read_done(int handle, ssize_t n) {
    OpenFile* f = file_of(handle);
    if (f != nullptr && f->position >= 0) f->position += n;
    return {static_cast<uint16_t>(n), 0};
}

// The read after a first one that failed (`n` its answer).
__attribute__((noinline)) DosResult read_on(int handle, void* buf, size_t count, ssize_t n) {
    while (n < 0 && errno == EINTR) n = read(handle, buf, count);
    if (n >= 0) return read_done(handle, n);
    if (OpenFile* f = file_of(handle)) f->position = -1;
    return {0, host_failure("read", path_of(handle), errno)};
}

DosResult posix_read(uint16_t handle, void* buf, uint16_t count) {
    int fd = handle;
    size_t size = count;
    ssize_t n = read(fd, buf, size);
    if (n >= 0) return read_done(fd, n);
    return read_on(fd, buf, size, n);
}

void note_written(uint16_t handle) {
    if (OpenFile* f = file_of(handle)) f->measured = -1;
}

// The file pointer of a regular file as the run's own calls moved it: no
// other process shares the descriptor, so only those calls move it.
void note_moved(uint16_t handle, int64_t by) {
    OpenFile* f = file_of(handle);
    if (f != nullptr && f->position >= 0) f->position = by < 0 ? -1 : f->position + by;
}

int64_t known_position(uint16_t handle) {
    OpenFile* f = file_of(handle);
    return f != nullptr && f->open ? f->position : -1;
}

// A write of 0 bytes cuts the file at the current position.
__attribute__((noinline)) DosResult cut_file(uint16_t handle) {
    OpenFile* f = file_of(handle);
    if (f != nullptr && f->open && f->type != S_IFREG) return {0, 0};
    off_t at = known_position(handle);
    if (at < 0) at = lseek(handle, 0, SEEK_CUR);
    if (at < 0) return {0, host_failure("write", path_of(handle), errno)};
    note_written(handle);
    if (again([&] { return ftruncate(handle, at); }) != 0)
        return {0, host_failure("write", path_of(handle), errno)};
    return {0, 0};
}

// A write that the disk could not take in full is not an error for DOS: it
// reports fewer bytes written.
bool is_no_room(int number) { return number == ENOSPC || number == EDQUOT || number == EFBIG; }

// A write that took every byte.
__attribute__((noinline)) DosResult written(int handle, ssize_t n) {
    if (OpenFile* f = file_of(handle)) {
        f->measured = -1;
        if (f->position >= 0) f->position += n;
    }
    return {static_cast<uint16_t>(n), 0};
}

// The write after a first one that did not take every byte (`n` its answer).
__attribute__((noinline)) DosResult write_on(int handle, const void* buf, ssize_t size, ssize_t n) {
    uint16_t count = static_cast<uint16_t>(size);
    note_written(handle);
    const char* p = static_cast<const char*>(buf);
    uint16_t done = 0;
    for (;; n = write(handle, p + done, count - done)) {
        if (n < 0) {
            if (errno == EINTR) continue;
            if (is_no_room(errno) || done != 0) {
                note_failure("write", path_of(handle), errno, nullptr, 0);
                break;
            }
            note_moved(handle, -1);
            return {0, host_failure("write", path_of(handle), errno)};
        }
        if (n == 0) break;
        done = static_cast<uint16_t>(done + n);
        if (done >= count) break;
    }
    note_moved(handle, done);
    return {done, 0};
}

DosResult posix_write(uint16_t handle, const void* buf, uint16_t count) {
    if (count == 0) return cut_file(handle);
    int fd = handle;
    ssize_t size = count;
    ssize_t n = write(fd, buf, size);
    if (n == size) return written(fd, n);
    return write_on(fd, buf, size, n);
}

// Positions are 32-bit on DOS; a file of 2 GiB or more cannot be measured,
// rather than being measured wrong. A move to the end is the run measuring
// the file: the size is kept for the delete.
DosPosition posix_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    int whence = origin == seek_from_start     ? SEEK_SET
                 : origin == seek_from_current ? SEEK_CUR
                                               : SEEK_END;
    // Asking the position, or moving to where the pointer stands, needs no
    // call; the size always does, since others may change it.
    off_t at = known_position(handle);
    bool known =
        at >= 0 && ((whence == SEEK_CUR && offset == 0) || (whence == SEEK_SET && offset == at));
    if (!known) at = lseek(handle, offset, whence);
    OpenFile* f = file_of(handle);
    if (f != nullptr && f->open && f->type == S_IFREG) f->position = at < 0 ? -1 : at;
    if (at < 0) return {0, host_failure("seek", path_of(handle), errno)};
    if (at > 0x7FFFFFFF) return {0, host_failure("seek", path_of(handle), EOVERFLOW)};
    if (whence == SEEK_END && offset == 0 && f != nullptr) f->measured = at;
    return {static_cast<uint32_t>(at), 0};
}

// Standard input is asked whether it is a terminal by several services; a
// descriptor that is not one cannot become one during the run (the run
// never replaces it), so that answer is kept.
bool input_not_terminal;

bool is_terminal(int fd) {
    if (fd == 0 && input_not_terminal) return false;
    bool yes = isatty(fd);
    if (fd == 0 && !yes) input_not_terminal = true;
    return yes;
}

DosResult posix_device_info(uint16_t handle) {
    mode_t type;
    OpenFile* f = file_of(handle);
    if (handle >= 3 && f != nullptr && f->open) {
        type = f->type;
    } else {
        // A standard handle that cannot be asked about is no failing disk
        // of the run's: the answer is an error, and the handle is not the
        // console.
        struct stat st;
        if (again([&] { return fstat(handle, &st); }) != 0)
            return {0, host_answer("device information", path_of(handle), errno)};
        type = st.st_mode & S_IFMT;
    }
    if (type != S_IFCHR) return {0x0002, 0};  // a file on drive C:
    uint16_t info = device_is_character;
    if (is_terminal(handle)) info |= device_console_input | device_console_output;
    return {info, 0};
}

uint8_t posix_set_device_info(uint16_t, uint16_t) { return 0; }

// ---------------------------------------------------------------------------
// Search. A name without wildcards has at most one answer, found as the
// lookup finds a file; a pattern lists the folder as find next goes along,
// and a case variant counts only where the lookup would pick it.

uint8_t* transfer_address;

struct Search {
    Place dir;  // the folder being listed
    char folder[posix_name_max];
    char want[11];
    int fd = -1;  // the folder being listed; -1 when the search is over
    ssize_t got = 0, at = 0;
};
Search search;
alignas(8) char search_listing[4096];

// The eleven characters of an 8.3 name, blank-padded; false when the host
// name has no 8.3 form and so cannot be seen from DOS.
bool fcb_part(const char* s, size_t length, char* to, size_t width, bool pattern) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
        if (c == '*' && pattern) {
            for (size_t j = i; j < width; j++) to[j] = '?';
            return true;
        }
        if (!pattern && (c == '*' || c == '?')) return false;
        if (c < 0x20 || strchr("\"+,:;<=>[]|\\/ ", c) != nullptr) return false;
        to[i] = static_cast<char>(c);
    }
    return true;
}

bool fcb_form(const char* name, char out[11], bool pattern) {
    memset(out, ' ', 11);
    if (name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    const char* dot = strchr(name, '.');
    size_t base = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    const char* ext = dot != nullptr ? dot + 1 : "";
    size_t ext_length = strlen(ext);
    if (base == 0 || base > 8 || ext_length > 3 || strchr(ext, '.') != nullptr) return false;
    return fcb_part(name, base, out, 8, pattern) && fcb_part(ext, ext_length, out + 8, 3, pattern);
}

bool fcb_match(const char pattern[11], const char name[11]) {
    for (int i = 0; i < 11; i++)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

void name_from_fcb(const char fcb[11], char* out) {
    int n = 0;
    for (int i = 0; i < 8 && fcb[i] != ' '; i++) out[n++] = fcb[i];
    if (fcb[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && fcb[i] != ' '; i++) out[n++] = fcb[i];
    }
    out[n] = 0;
}

// Only regular files count: with search attribute 0, DOS shows no
// directories, and host FIFOs, sockets and devices stand for system files.
// A link counts as the file it leads to, reached by the rules.
bool fill_record(const Place& dir, const Place& entry, const char fcb[11]) {
    Place object;
    const struct statx* st = &entry.st;
    if (is_link(entry.st)) {
        if (follow_link(dir, entry, &object).outcome != Outcome::found) return false;
        st = &object.st;
    }
    if (!S_ISREG(st->stx_mode)) return false;
    bool read_only = nobody_writes(*st) || !bits_allow_write(*st);
    uint8_t* r = transfer_address;
    memset(r, 0, search_record_size);
    r[0x15] = static_cast<uint8_t>(0x20 | (read_only ? 0x01 : 0));
    uint32_t size = st->stx_size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(st->stx_size);
    for (int i = 0; i < 4; i++) r[0x1A + i] = static_cast<uint8_t>(size >> (8 * i));
    name_from_fcb(fcb, reinterpret_cast<char*>(r + search_record_name));
    return true;
}

void end_search() {
    if (search.fd >= 0) close(search.fd);
    search.fd = -1;
    search.dir.reset();
}

// The next entry of the listing that DOS would show: an 8.3 name that
// matches, that is the one the lookup picks for its DOS name, and that is a
// regular file.
uint8_t hand_out_match() {
    while (search.fd >= 0) {
        if (search.at >= search.got) {
            search.got =
                again([] { return getdents64(search.fd, search_listing, sizeof search_listing); });
            search.at = 0;
            if (search.got <= 0) {
                int saved = errno;
                bool failed = search.got < 0;
                end_search();
                if (failed)
                    return lookup_failure("find next", search.folder,
                                          {Outcome::failed, saved, nullptr});
                break;
            }
        }
        auto* d = reinterpret_cast<dirent64*>(search_listing + search.at);
        search.at += d->d_reclen;
        char have[11];
        if (!fcb_form(d->d_name, have, false) || !fcb_match(search.want, have)) continue;
        char dos[13], host[256];
        name_from_fcb(have, dos);
        Place entry;
        Looked l = find_entry(search.dir, dos, host, &entry);
        if (l.outcome == Outcome::failed) {
            char path[posix_name_max];
            join(path, search.folder, d->d_name);
            end_search();
            return lookup_failure("find next", path, l);
        }
        if (l.outcome != Outcome::found) continue;
        if (strcmp(host, d->d_name) != 0) continue;
        if (fill_record(search.dir, entry, have)) return 0;
    }
    return refusal("find next", search.folder, dos_no_more_files, nullptr);
}

void posix_set_transfer_address(uint8_t* record43) { transfer_address = record43; }

uint8_t posix_find_first(const char* pattern, uint16_t) {
    end_search();
    HostName h;
    uint8_t e = resolve("find first", pattern, &h);
    if (e != 0) return e;
    strcpy(search.folder, h.folder_path);
    if (!fcb_form(h.leaf, search.want, true))
        return refusal("find first", pattern, dos_file_not_found, "no 8.3 form");
    if (strpbrk(h.leaf, "*?") == nullptr) {
        char host[256], path[posix_name_max];
        Place entry;
        Looked l = find_entry(h.dir, h.leaf, host, &entry);
        join(path, h.folder_path, host);
        if (l.outcome == Outcome::failed) return lookup_failure("find first", path, l);
        if (l.outcome == Outcome::found && fill_record(h.dir, entry, search.want)) return 0;
        return refusal("find first", pattern, dos_file_not_found, nullptr);
    }
    search.fd = again([&] { return openat(h.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (search.fd < 0)
        return lookup_failure("find first", h.folder_path, {Outcome::failed, errno, nullptr});
    search.dir.take(&h.dir);
    search.got = search.at = 0;
    uint8_t r = hand_out_match();
    if (r != dos_no_more_files) return r;
    return refusal("find first", pattern, dos_file_not_found, nullptr);
}

uint8_t posix_find_next() { return hand_out_match(); }

// DOS refuses to delete a read-only file. The file deleted must be the one
// that the run last had open under this name, at the size it last measured
// (posix_delete.cpp): a file that took the name since (an operator's rename
// into place) or that grew stays, and the delete answers "file not found",
// since the file the run meant is gone.
// The checks of a delete, up to the delete itself: 0, with the file's folder,
// path, host name, what was measured of it and its owner, or the DOS answer.
uint8_t check_remove(const char* name, HostName* hn, char* path, char* host, Measured* measured,
                     uint32_t* owner) {
    HostName& h = *hn;
    uint8_t e = resolve("delete", name, &h);
    if (e != 0) return e;
    Place entry, object;
    Looked l = find_entry(h.dir, h.leaf, host, &entry);
    join(path, h.folder_path, host);
    if (l.outcome == Outcome::failed) return lookup_failure("delete", path, l);
    if (l.outcome == Outcome::missing) return refusal("delete", name, dos_file_not_found, nullptr);
    if (l.outcome == Outcome::refused) return refusal("delete", path, dos_access_denied, l.reason);
    // The checks are made on what the name leads to; a link that leads
    // nowhere the rules allow is looked at as itself. The name is removed.
    const struct statx* file = &entry.st;
    const Place* checked = &entry;
    if (is_link(entry.st) && follow_link(h.dir, entry, &object).outcome == Outcome::found) {
        file = &object.st;
        checked = &object;
    }
    if (S_ISDIR(file->stx_mode)) return refusal("delete", path, dos_access_denied, "a folder");
    if (nobody_writes(*file)) return refusal("delete", path, dos_access_denied, "read-only");
    if (!is_root() && !is_link(checked->st)) {
        char self[32];
        snprintf(self, sizeof self, "/proc/self/fd/%d", checked->fd);
        if (again([&] { return faccessat(AT_FDCWD, self, W_OK, AT_EACCESS); }) != 0 &&
            errno == EACCES)
            return host_failure("delete", path, EACCES);
    }
    *owner = entry.st.stx_uid;
    Measured& m = *measured;
    m = Measured{makedev(entry.st.stx_dev_major, entry.st.stx_dev_minor), entry.st.stx_ino,
                 is_link(entry.st), -1};
    if (const OpenFile* f = last_opened(path)) {
        if (f->entry_device != m.device || f->entry_inode != m.inode ||
            (f->measured >= 0 && !f->link &&
             f->measured != static_cast<int64_t>(entry.st.stx_size)))
            return refusal("delete", path, dos_file_not_found,
                           "replaced or changed since measured");
        m.size = f->measured;
    } else {
        m.size = static_cast<int64_t>(entry.st.stx_size);
    }
    return 0;
}

uint8_t posix_remove(const char* name) {
    HostName h;
    char path[posix_name_max], host[256];
    Measured m;
    uint32_t owner = 0;
    uint8_t e = check_remove(name, &h, path, host, &m, &owner);
    if (e != 0) return e;
    DeleteResult d = guarded_delete(h.dir, host, m);
    switch (d.how) {
        case Deleted::done: return 0;
        case Deleted::gone:
            return refusal("delete", path, dos_file_not_found, "gone before the delete");
        case Deleted::changed:
            return refusal("delete", path, dos_file_not_found,
                           "replaced or changed since measured");
        // Picked by hand: a file left under its private name, and a file
        // system on which no delete can be made safe, are access denied.
        case Deleted::stranded: return refusal("delete", path, dos_access_denied, d.reason);
        case Deleted::unsupported:
            note_failure("delete", path, d.error,
                         "the file system cannot rename without replacing (RENAME_NOREPLACE), "
                         "and no unguarded delete is made",
                         0);
            last_extended = dos_access_denied;
            return dos_access_denied;
        case Deleted::failed: break;
    }
    if (d.reason != nullptr) {
        // Whatever failed, the file is under its private name: as stranded.
        note_failure("delete", path, d.error, d.reason, 0);
        last_extended = dos_access_denied;
        return dos_access_denied;
    }
    return lookup_failure("delete", path, {Outcome::failed, d.error, nullptr});
}
uint16_t posix_extended_error() { return last_extended; }
uint8_t posix_version() { return 5; }
void posix_reset_disk() {}

// ---------------------------------------------------------------------------
// Clock, console and process.

// The clock cannot fail on DOS. When the host cannot give the local time
// (no memory for the zone, a time it cannot break down) the hour would be
// garbage, and a wrong hour installs the wrong files: the clock device has
// failed, and the run ends with that report.
SystemTime posix_time() {
    hold_folder();  // the hour is the one in which the run holds the folder
    timespec now;
    tm local;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &local) == nullptr) {
        note_failure("clock", nullptr, errno, nullptr, 0);
        last_extended = dos_ext_general_failure;
        if (critical_handler != nullptr) critical_handler({critical_general_failure, false});
        _exit(255);
    }
    return {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
            static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec),
            static_cast<uint8_t>(now.tv_nsec / 10000000)};
}

// Nothing comes back from the console service, so nothing here may stop the
// run: a closed pipe (SIGPIPE is ignored) or a full disk loses the byte. A
// standard output that another program left non-blocking is waited for, as a
// blocking one would be, so the report does not lose bytes to a busy reader.
void posix_console_out(uint8_t c) {
    for (;;) {
        if (write(1, &c, 1) >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{1, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    }
}

// Break checking stands for the terminal's ISIG flag: with it off, Ctrl-C
// and Ctrl-\ typed during the run are plain bytes, not signals. It is only
// touched when standard input is a terminal and the run is in its
// foreground, so a run in the background never changes someone else's
// terminal. `saved_terminal` is the terminal as the run found it, taken at
// the first change and put back whole at the end; `before_key` is the
// run's own setting, which the key wait returns to.
termios saved_terminal;
termios before_key;
bool terminal_changed;
bool raw_for_key;
uint8_t break_setting = 1;

bool get_terminal(termios* t) {
    if (input_not_terminal) return false;
    if (tcgetattr(0, t) == 0) return true;
    if (errno == ENOTTY) input_not_terminal = true;
    return false;
}

// A setting that waits for output to drain may be interrupted.
void set_terminal(int when, const termios* t) {
    again([&] { return tcsetattr(0, when, t); });
}

bool own_terminal(termios* t) { return get_terminal(t) && tcgetpgrp(0) == getpgrp(); }

uint8_t posix_get_break() {
    termios t;
    if (own_terminal(&t)) return (t.c_lflag & ISIG) ? 1 : 0;
    return break_setting;
}

void posix_set_break(uint8_t on) {
    break_setting = on;
    termios t;
    if (!own_terminal(&t) || ((t.c_lflag & ISIG) != 0) == (on != 0)) return;
    if (!terminal_changed) saved_terminal = t;
    terminal_changed = true;
    if (on)
        t.c_lflag |= ISIG;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    set_terminal(TCSANOW, &t);
}

void put_terminal_back() {
    if (terminal_changed) set_terminal(TCSANOW, &saved_terminal);
    terminal_changed = false;
}

// A run stopped from outside closes its files and leaves the terminal as
// it found it; a file open for writing held the signal until it was closed.
void on_stop_signal(int sig) {
    for (int fd = 3; fd < known_handles; fd++)
        if (files[fd].open) {
            files[fd].open = false;
            close(fd);
        }
    put_terminal_back();
    end_as_signal(sig);
}

void posix_ignore_break() {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the run
    signal(SIGXFSZ, SIG_IGN);  // nor a file size limit: the write comes up short
    install_stop_handler(on_stop_signal);
}

// The wait: type-ahead dropped (TCSAFLUSH), one byte read without echo.
// Every key must reach us as a byte: Ctrl-C and Ctrl-\ (ISIG), Ctrl-V and
// Ctrl-O (IEXTEN), and Ctrl-S and Ctrl-Q, which flow control (IXON) would
// otherwise keep, leaving the wait unended and the output stopped.
uint8_t posix_flush_and_read_key() {
    settle_stop_signals();
    unlock_folder();
    termios t;
    if (get_terminal(&t)) {
        if (!terminal_changed) saved_terminal = t;
        terminal_changed = true;
        before_key = t;
        raw_for_key = true;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        set_terminal(TCSAFLUSH, &t);
    }
    unsigned char c = 0;
    again([&] { return read(0, &c, 1); });
    return c;
}

// The rest of a key that sends several bytes (an arrow: ESC [ A) follows
// within moments, over a slow line too; it is read away until the line has
// been quiet for 30 ms, for at most 100 rounds so that a stream of input
// cannot hold the exit up. The terminal goes back to the run's setting;
// the break setting and the end of the process put back the rest.
void posix_flush_keys() {
    pollfd p{0, POLLIN, 0};
    unsigned char junk[64];
    for (int round = 0; round < 100; round++)
        if (poll(&p, 1, 30) <= 0 || !(p.revents & POLLIN) || read(0, junk, sizeof junk) <= 0) break;
    tcflush(0, TCIFLUSH);
    if (raw_for_key) {
        raw_for_key = false;
        set_terminal(TCSANOW, &before_key);
    }
}

void posix_terminate(uint8_t status) {
    settle_stop_signals();
    unlock_folder();
    put_terminal_back();
    close_places();
    exit(status);
}

void posix_install_critical_handler(CriticalHandler handler) { critical_handler = handler; }
void posix_restore_critical_handler() { critical_handler = nullptr; }

// ---------------------------------------------------------------------------
// Memory.

void* posix_allocate(uint16_t size) { return malloc(size); }
void posix_release(void* block) { free(block); }

}  // namespace

const PosixFailure* posix_last_failure() { return any_failure ? &last_failure : nullptr; }

const char* posix_handle_path(uint16_t handle) { return path_of(handle); }

// ---------------------------------------------------------------------------
// Judging without writing, for the backend that writes nothing. Each asks
// the rules above and then the kernel, as the identity of this process,
// what the call that writes would meet; a failure is noted and answered as
// that call would be.

DosResult posix_open_judged(const char* name, uint8_t access) {
    judging = true;
    DosResult r = posix_open(name, access);
    judging = false;
    return r;
}

uint8_t posix_judge_create(const char* name) {
    HostName h;
    uint8_t e = resolve("create", name, &h);
    if (e != 0) return e;
    char path[posix_name_max];
    join(path, h.folder_path, h.leaf);
    int refused = kernel_refuses(h.dir.fd, W_OK | X_OK);
    return refused != 0 ? host_failure("create", path, refused) : 0;
}

// Beyond the rules and the folder's access, a folder with the sticky bit
// lets only the owners of the file or the folder take the name away.
uint8_t posix_judge_remove(const char* name) {
    HostName h;
    char path[posix_name_max], host[256];
    Measured m;
    uint32_t owner = 0;
    uint8_t e = check_remove(name, &h, path, host, &m, &owner);
    if (e != 0) return e;
    int refused = kernel_refuses(h.dir.fd, W_OK | X_OK);
    if (refused == 0 && !is_root() && (h.dir.st.stx_mode & S_ISVTX) && owner != geteuid() &&
        h.dir.st.stx_uid != geteuid())
        refused = EPERM;
    return refused != 0 ? host_failure("delete", path, refused) : 0;
}

void posix_read_only_run() {
    read_only_run = true;
    share_folder_lock();
}

// Distance from the start of the program image, as two 16-bit halves: the
// same for every run of one build, whatever address the image was loaded at.
extern "C" char __executable_start;

static CallSite posix_call_site(const void* return_address) {
    auto linear = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(return_address) -
                                        reinterpret_cast<uintptr_t>(&__executable_start));
    return {static_cast<uint16_t>(linear >> 16), static_cast<uint16_t>(linear)};
}

const SystemServices posix_services = {
    .current_drive = posix_current_drive,
    .free_space = posix_free_space,
    .current_directory = posix_current_directory,
    .open = posix_open,
    .create = posix_create,
    .close = posix_close,
    .read = posix_read,
    .write = posix_write,
    .seek = posix_seek,
    .device_info = posix_device_info,
    .set_device_info = posix_set_device_info,
    .set_transfer_address = posix_set_transfer_address,
    .find_first = posix_find_first,
    .find_next = posix_find_next,
    .remove = posix_remove,
    .extended_error = posix_extended_error,
    .version = posix_version,
    .reset_disk = posix_reset_disk,
    .time = posix_time,
    .console_out = posix_console_out,
    .get_break = posix_get_break,
    .set_break = posix_set_break,
    .ignore_break = posix_ignore_break,
    .flush_and_read_key = posix_flush_and_read_key,
    .flush_keys = posix_flush_keys,
    .terminate = posix_terminate,
    .install_critical_handler = posix_install_critical_handler,
    .restore_critical_handler = posix_restore_critical_handler,
    .allocate = posix_allocate,
    .release = posix_release,
    .call_site = posix_call_site,
    .note = posix_note,
    .take_command_line = posix_take_command_line,
};
