// The POSIX backend's file services: the drive, open, create, close, read,
// write, seek, device information and delete, and the judging of the writes
// for the backend that writes nothing.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix_backend.h"
#include "platform/posix_delete.h"
#include "platform/posix_stop.h"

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

namespace {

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
        if (fd >= records_used) records_used = fd + 1;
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
    if (access_descriptor(fd, mode) == 0) return 0;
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
    int fd = reopen_descriptor(object.fd, open_as | open_flags);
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

}  // namespace

DosResult posix_open(const char* name, uint8_t access) {
    if (access > access_read_write)
        return {0, refusal("open", name, dos_invalid_access, "no such access", access)};
    bool for_writing = access != access_read;
    if (for_writing) hold_stops_for_open();
    return opened(open_existing("open", name, access_flags(access)), for_writing);
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

DosResult posix_read(uint16_t handle, void* buf, uint16_t count) {
    int fd = handle;
    size_t size = count;
    ssize_t n = read(fd, buf, size);
    if (n >= 0) return read_done(fd, n);
    return read_on(fd, buf, size, n);
}

namespace {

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

}  // namespace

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

namespace {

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
    if (!is_root() && !is_link(checked->st) && access_descriptor(checked->fd, W_OK) != 0 &&
        errno == EACCES)
        return host_failure("delete", path, EACCES);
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

}  // namespace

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
// ---------------------------------------------------------------------------
// Judging without writing, for the backend that writes nothing. Each asks
// the backend's rules and then the kernel, as the identity of this process,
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
