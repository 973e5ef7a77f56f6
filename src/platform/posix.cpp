// The POSIX backend: DOS services on a Linux (or other POSIX) host.
//
// The folder the process starts in is drive C:, and its current directory is
// the root, the way an emulator mounts a host folder as a drive. Qualified
// names therefore keep their DOS form ("C:\151.2SA"); this file alone turns
// them into host paths, relative to a descriptor of that folder, so the
// folder may lie at any depth and have any name.
//
// The tool runs unattended, often as root, in folders that others fill, so
// the host's looser rules are narrowed to what DOS would do:
// - a DOS name denotes one host file: the exact upper-case name when it
//   exists, else the first of its case variants in byte order; the other
//   variants are invisible, as long names are;
// - a create never replaces or truncates, and never goes through a link;
// - a link is followed only when its owner is root or the owner of the file
//   it leads to; a FIFO or socket is refused, never waited on;
// - a file that nobody may write, or an immutable one, is read-only for
//   root too, as the attribute is on DOS;
// - a delete removes only the file that the run last had open under that
//   name, at the size it last measured;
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
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_errors.h"
#include "platform/posix_lock.h"
#include "platform/posix_note.h"
#include "platform/posix_stop.h"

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

void copy_name(char* to, const char* from) {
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
    copy_name(last_failure.name, name);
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
    mode_t type;       // 0: never opened through the backend
    bool open;         //
    dev_t device;      // the identity of what the open reached
    ino_t inode;       //
    bool identified;   // device and inode known
    int64_t measured;  // the size last seen: at the open or a move to the end; -1 after a write
    int64_t position;  // of a regular file, as the run moved it; -1 when unknown
    uint32_t order;    // which open of the run it was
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
// Names and lookup.

int root_fd = -1;

// What DOS reports for a region that another program keeps locked: a lock
// held past the longest wait, or a lock file that cannot be trusted.
void folder_lock_failed(const FolderHold& h) {
    note_failure("lock", lock_file_name, h.error, h.reason, 0);
    last_extended = dos_ext_lock_violation;
    if (critical_handler != nullptr) critical_handler({critical_general_failure, true});
}

// The folder is held (posix_lock.cpp) from the reading of the clock, or
// from its first use where no clock was read, to the end of the run; a
// lock that could not be had is reported at that first use.
int root() {
    if (root_fd < 0) {
        const FolderHold& h = hold_folder();
        if (h.folder < 0) {
            errno = h.error;
            return -1;
        }
        root_fd = h.folder;
        if (h.outcome == Hold::busy || h.outcome == Hold::refused) folder_lock_failed(h);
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

bool same_in_upper(const char* host, const char* dos) {
    size_t i = 0;
    for (; host[i] != 0 && dos[i] != 0; i++) {
        char c = host[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != dos[i]) return false;
    }
    return host[i] == 0 && dos[i] == 0;
}

// Joins a folder path ("" or ending in '/') and a name; false when the
// result would not fit.
bool join(char* out, const char* folder, const char* name) {
    size_t a = strlen(folder), b = strlen(name);
    if (a + b + 1 > static_cast<size_t>(posix_name_max)) {
        out[0] = 0;  // a failure note may still name it
        return false;
    }
    memcpy(out, folder, a);
    memcpy(out + a, name, b);
    out[a + b] = 0;
    return true;
}

enum class Look { found, missing, failed };  // failed: errno says why

// Reads the folder `dir` for the first case variant of `dos` in byte order,
// raw, through the kernel's own listing call: every failed read is a failure,
// never a shorter listing.
alignas(8) char listing[8192];

Look scan_for_variant(const char* dir, const char* dos, char* name) {
    int fd = root();
    if (fd < 0) return Look::failed;
    bool own = dir[0] != 0;
    if (own) {
        fd = again([&] { return openat(root_fd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) return Look::failed;
    } else if (lseek(fd, 0, SEEK_SET) < 0) {
        return Look::failed;
    }
    Look result = Look::missing;
    for (;;) {
        ssize_t n = again([&] { return getdents64(fd, listing, sizeof listing); });
        if (n < 0) {
            result = Look::failed;
            break;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent64*>(listing + at);
            at += d->d_reclen;
            if (!same_in_upper(d->d_name, dos)) continue;
            if (result == Look::missing || strcmp(d->d_name, name) < 0) strcpy(name, d->d_name);
            result = Look::found;
        }
    }
    if (own) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return result;
}

// What the backend asks of a file: its type and mode for the checks, its
// owners for the link rule and the attribute, its identity and size for the
// delete. The immutable flag comes with every answer.
constexpr unsigned stat_mask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;

int stat_at(const char* path, int flags, struct statx* st) {
    return again([&] { return statx(root(), path[0] != 0 ? path : ".", flags, stat_mask, st); });
}

int stat_fd(int fd, struct statx* st) {
    return again([&] { return statx(fd, "", AT_EMPTY_PATH, stat_mask, st); });
}

// Finds the host file for the DOS name `dos` in `folder`: the exact name,
// else its first case variant. Gives its path and its lstat.
Look look_up(const char* folder, const char* dos, char* path, struct statx* st) {
    if (!join(path, folder, dos)) {
        errno = ENAMETOOLONG;
        return Look::failed;
    }
    if (stat_at(path, AT_SYMLINK_NOFOLLOW, st) == 0) return Look::found;
    if (errno != ENOENT) return Look::failed;
    char name[posix_name_max];
    Look l = scan_for_variant(folder, dos, name);
    if (l != Look::found) return l;
    join(path, folder, name);
    if (stat_at(path, AT_SYMLINK_NOFOLLOW, st) == 0) return Look::found;
    return errno == ENOENT ? Look::missing : Look::failed;
}

bool is_link(const struct statx& st) { return S_ISLNK(st.stx_mode); }

// A link may be followed when its owner could have reached the file anyway:
// root's links, and a user's links to that user's own files.
bool safe_link(uint32_t link_owner, uint32_t file_owner) {
    return link_owner == 0 || link_owner == file_owner;
}

// A qualified name's folders as a host path ("" or ending in '/'), each found
// as the lookup finds a file and each a directory; a folder reached through
// a link follows the link rule. `leaf` gets the last part of the name.
struct HostName {
    char folder[posix_name_max];
    char leaf[posix_name_max];
};

uint8_t resolve(const char* service, const char* dos, HostName* h) {
    h->folder[0] = 0;
    h->leaf[0] = 0;
    if ((dos[0] != 'C' && dos[0] != 'c') || dos[1] != ':' || (dos[2] != '\\' && dos[2] != '/'))
        return refusal(service, dos, dos_path_not_found, "not on drive C:");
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
        char path[posix_name_max];
        struct statx st;
        Look l = look_up(h->folder, part, path, &st);
        if (l == Look::failed) return host_failure(service, dos, errno);
        if (l == Look::missing) return refusal(service, dos, dos_path_not_found, "no such folder");
        if (is_link(st)) {
            struct statx target;
            if (stat_at(path, 0, &target) != 0)
                return refusal(service, path, dos_path_not_found, "link to nothing");
            if (!safe_link(st.stx_uid, target.stx_uid))
                return refusal(service, path, dos_access_denied, "link by another user");
            st = target;
        }
        if (!S_ISDIR(st.stx_mode))
            return refusal(service, path, dos_path_not_found, "not a folder");
        size_t n = strlen(path);
        if (n + 2 > static_cast<size_t>(posix_name_max))
            return refusal(service, dos, dos_path_not_found, "name too long");
        path[n] = '/';
        path[n + 1] = 0;
        strcpy(h->folder, path);
        p = end + 1;
    }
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

// What every open does once the host gave a descriptor: a FIFO or socket is
// refused (nothing may wait on it), so is a directory, a link that its owner
// could not follow himself, and a write to a read-only file; a standard
// handle that was closed at start must not become a file, or the report
// would be written into it. `link_owner` is -1 when no link was followed.
DosResult finish_open(int fd, const char* path, int flags, int64_t link_owner) {
    const char* service = service_name(flags);
    uint8_t access = access_code(flags);
    struct statx st = {};
    if (flags & O_EXCL) {
        // Made by this very call: an empty regular file, nothing to check.
        // The open that follows a create measures it.
        st.stx_mode = S_IFREG | S_IWUSR;
        st.stx_size = 0;
    } else if (stat_fd(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        return {0, host_failure(service, path, saved, access)};
    }
    const char* refused = nullptr;
    if (S_ISDIR(st.stx_mode))
        refused = "a folder";
    else if (S_ISFIFO(st.stx_mode) || S_ISSOCK(st.stx_mode))
        refused = "a FIFO or socket";
    else if (link_owner >= 0 && !safe_link(static_cast<uint32_t>(link_owner), st.stx_uid))
        refused = "link by another user";
    else if (writes(flags) && nobody_writes(st))
        refused = "read-only";
    if (refused != nullptr) {
        close(fd);
        return {0, refusal(service, path, dos_access_denied, refused, access)};
    }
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
        f->identified = !(flags & O_EXCL);
        f->device = makedev(st.stx_dev_major, st.stx_dev_minor);
        f->inode = st.stx_ino;
        f->measured = static_cast<int64_t>(st.stx_size);
        f->position = S_ISREG(st.stx_mode) ? 0 : -1;
        f->order = ++opens;
        copy_name(f->path, path);
    }
    return {static_cast<uint16_t>(fd), 0};
}

constexpr int open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// O_CREAT alone only tells the create's open of an existing file from an
// open: the one creation there is goes with O_EXCL.
int open_at(int dir, const char* path, int flags) {
    if (!(flags & O_EXCL)) flags &= ~O_CREAT;
    return again([&] { return openat(dir, path[0] != 0 ? path : ".", flags | open_flags, 0666); });
}

// Follows the link at `path`, read from the link itself so that the target
// checked is the target opened. A link that leads nowhere is refused: an open
// must not end in a creation elsewhere.
DosResult open_through_link(const char* folder, const char* path, int flags) {
    const char* service = service_name(flags);
    uint8_t access = access_code(flags);
    int link = open_at(root(), path, O_PATH | O_NOFOLLOW);
    if (link < 0) return {0, host_failure(service, path, errno, access)};
    struct statx st;
    static char target[4096];
    ssize_t n = -1;
    if (stat_fd(link, &st) == 0)
        n = again([&] { return readlinkat(link, "", target, sizeof target - 1); });
    int saved = errno;
    close(link);
    if (n < 0) return {0, host_failure(service, path, saved, access)};
    if (!is_link(st))
        return {0, refusal(service, path, dos_access_denied, "changed while opened", access)};
    target[n] = 0;
    int dir = root();
    if (folder[0] != 0) {
        dir = open_at(root(), folder, O_PATH | O_DIRECTORY);
        if (dir < 0) return {0, host_failure(service, path, errno, access)};
    }
    // What the link leads to is looked at before it is opened, so that a
    // foreign link to a device or a FIFO does not even open it; the open
    // itself is checked again, as the target may change in between.
    struct statx file;
    const char* refused = nullptr;
    if (again([&] { return statx(dir, target, 0, STATX_TYPE | STATX_UID, &file); }) == 0) {
        if (!safe_link(st.stx_uid, file.stx_uid))
            refused = "link by another user";
        else if (S_ISFIFO(file.stx_mode) || S_ISSOCK(file.stx_mode))
            refused = "a FIFO or socket";
    } else if (errno == ENOENT) {
        refused = "link to nothing";
    }
    int fd = refused == nullptr ? open_at(dir, target, flags & ~O_EXCL) : -1;
    saved = errno;
    if (dir != root_fd) close(dir);
    if (refused != nullptr) return {0, refusal(service, path, dos_access_denied, refused, access)};
    if (fd < 0) {
        if (saved == ENOENT)
            return {0, refusal(service, path, dos_access_denied, "link to nothing", access)};
        return {0, host_failure(service, path, saved, access)};
    }
    return finish_open(fd, path, flags, st.stx_uid);
}

// Opens the host file at `path` as it is, the last part not followed unless
// it is a link that may be. `missing` tells that nothing has the name, which
// is no failure yet: the caller may look further. A FIFO opened without a
// reader answers ENXIO, which must read as what it is, not as a missing
// device.
DosResult open_leaf(const char* folder, const char* path, int flags, bool* missing) {
    *missing = false;
    int fd = open_at(root(), path, flags | O_NOFOLLOW);
    if (fd >= 0) return finish_open(fd, path, flags, -1);
    int saved = errno;
    if (saved == ENOENT) {
        *missing = true;
        return {0, 0};
    }
    struct statx st;
    if (saved == ELOOP && stat_at(path, AT_SYMLINK_NOFOLLOW, &st) == 0 && is_link(st))
        return open_through_link(folder, path, flags);
    if (saved == ENXIO && stat_at(path, AT_SYMLINK_NOFOLLOW, &st) == 0 &&
        (S_ISFIFO(st.stx_mode) || S_ISSOCK(st.stx_mode)))
        return {0, refusal(service_name(flags), path, dos_access_denied, "a FIFO or socket",
                           access_code(flags))};
    return {0, host_failure(service_name(flags), path, saved, access_code(flags))};
}

// Opens the host file that the DOS name denotes: the exact name, else the
// first case variant; 2 when there is none.
DosResult open_existing(const char* service, const char* name, int flags) {
    HostName h;
    uint8_t e = resolve(service, name, &h);
    if (e != 0) return {0, e};
    char path[posix_name_max];
    if (!join(path, h.folder, h.leaf))
        return {0, refusal(service, name, dos_path_not_found, "name too long")};
    bool missing;
    DosResult r = open_leaf(h.folder, path, flags, &missing);
    if (!missing) return r;
    char variant[posix_name_max];
    Look l = scan_for_variant(h.folder, h.leaf, variant);
    if (l == Look::failed) return {0, host_failure(service, path, errno, access_code(flags))};
    if (l == Look::found) {
        join(path, h.folder, variant);
        r = open_leaf(h.folder, path, flags, &missing);
        if (!missing) return r;
    }
    return {0, refusal(service, path, dos_file_not_found, nullptr, access_code(flags))};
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
    if (!join(path, h.folder, h.leaf))
        return {0, refusal("create", name, dos_path_not_found, "name too long")};
    int fd = open_at(root(), path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (fd >= 0) return finish_open(fd, path, O_RDWR | O_CREAT | O_EXCL, -1);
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

DosResult posix_read(uint16_t handle, void* buf, uint16_t count) {
    ssize_t n = again([&] { return read(handle, buf, count); });
    OpenFile* f = file_of(handle);
    if (f != nullptr && f->position >= 0) f->position = n < 0 ? -1 : f->position + n;
    if (n < 0) return {0, host_failure("read", path_of(handle), errno)};
    return {static_cast<uint16_t>(n), 0};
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
DosResult cut_file(uint16_t handle) {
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

DosResult posix_write(uint16_t handle, const void* buf, uint16_t count) {
    if (count == 0) return cut_file(handle);
    note_written(handle);
    const char* p = static_cast<const char*>(buf);
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = write(handle, p + done, count - done);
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
    }
    note_moved(handle, done);
    return {done, 0};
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
// `st` is the lstat of `path`; a link counts as the file it leads to.
bool fill_record(const char* path, const char fcb[11], struct statx st) {
    if (is_link(st) && stat_at(path, 0, &st) != 0) return false;
    if (!S_ISREG(st.stx_mode)) return false;
    bool read_only = nobody_writes(st) || !bits_allow_write(st);
    uint8_t* r = transfer_address;
    memset(r, 0, search_record_size);
    r[0x15] = static_cast<uint8_t>(0x20 | (read_only ? 0x01 : 0));
    uint32_t size = st.stx_size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(st.stx_size);
    for (int i = 0; i < 4; i++) r[0x1A + i] = static_cast<uint8_t>(size >> (8 * i));
    name_from_fcb(fcb, reinterpret_cast<char*>(r + search_record_name));
    return true;
}

void end_search() {
    if (search.fd >= 0) close(search.fd);
    search.fd = -1;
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
                if (failed) return host_failure("find next", search.folder, saved);
                break;
            }
        }
        auto* d = reinterpret_cast<dirent64*>(search_listing + search.at);
        search.at += d->d_reclen;
        char have[11];
        if (!fcb_form(d->d_name, have, false) || !fcb_match(search.want, have)) continue;
        char dos[13], path[posix_name_max];
        name_from_fcb(have, dos);
        struct statx st;
        if (look_up(search.folder, dos, path, &st) != Look::found) continue;
        if (strcmp(path + strlen(search.folder), d->d_name) != 0) continue;
        if (fill_record(path, have, st)) return 0;
    }
    return refusal("find next", search.folder, dos_no_more_files, nullptr);
}

void posix_set_transfer_address(uint8_t* record43) { transfer_address = record43; }

uint8_t posix_find_first(const char* pattern, uint16_t) {
    end_search();
    HostName h;
    uint8_t e = resolve("find first", pattern, &h);
    if (e != 0) return e;
    strcpy(search.folder, h.folder);
    if (!fcb_form(h.leaf, search.want, true))
        return refusal("find first", pattern, dos_file_not_found, "no 8.3 form");
    if (strpbrk(h.leaf, "*?") == nullptr) {
        char path[posix_name_max];
        struct statx st;
        Look l = look_up(h.folder, h.leaf, path, &st);
        if (l == Look::failed) return host_failure("find first", path, errno);
        if (l == Look::found && fill_record(path, search.want, st)) return 0;
        return refusal("find first", pattern, dos_file_not_found, nullptr);
    }
    search.fd = open_at(root(), h.folder, O_RDONLY | O_DIRECTORY);
    if (search.fd < 0) return host_failure("find first", h.folder, errno);
    search.got = search.at = 0;
    uint8_t r = hand_out_match();
    if (r != dos_no_more_files) return r;
    return refusal("find first", pattern, dos_file_not_found, nullptr);
}

uint8_t posix_find_next() { return hand_out_match(); }

// DOS refuses to delete a read-only file. The file deleted must be the one
// that the run last had open under this name, at the size it last measured:
// a file that took the name since (an operator's rename into place) or that
// grew stays, and the delete answers "file not found", since the file the run
// meant is gone. What is left is the moment between the check and the
// unlink, which the host offers no way to close.
uint8_t posix_remove(const char* name) {
    HostName h;
    uint8_t e = resolve("delete", name, &h);
    if (e != 0) return e;
    char path[posix_name_max];
    struct statx st;
    Look l = look_up(h.folder, h.leaf, path, &st);
    if (l == Look::failed) return host_failure("delete", path, errno);
    if (l == Look::missing) return refusal("delete", name, dos_file_not_found, nullptr);
    struct statx file = st;
    if (is_link(st) && stat_at(path, 0, &file) != 0) file = st;
    if (S_ISDIR(file.stx_mode)) return refusal("delete", path, dos_access_denied, "a folder");
    if (nobody_writes(file)) return refusal("delete", path, dos_access_denied, "read-only");
    if (!is_root() && again([&] { return faccessat(root(), path, W_OK, AT_EACCESS); }) != 0 &&
        errno == EACCES)
        return host_failure("delete", path, EACCES);
    if (const OpenFile* f = last_opened(path)) {
        bool same = f->device == makedev(file.stx_dev_major, file.stx_dev_minor) &&
                    f->inode == file.stx_ino &&
                    (f->measured < 0 || f->measured == static_cast<int64_t>(file.stx_size));
        if (!same)
            return refusal("delete", path, dos_file_not_found,
                           "replaced or changed since measured");
    }
    if (again([&] { return unlinkat(root(), path, 0); }) != 0)
        return host_failure("delete", path, errno);
    return 0;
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
