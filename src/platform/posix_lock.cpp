// The folder lock. A scheduled run and a manual one may start together; the
// second waits until the first has finished its last slot, so neither sees
// the other's probe files. The lock is flock(2) on the lock file
// `.kutavrin.lock` in the folder, which flock(1) can take too:
//
// - a program that reads slot files takes it shared while it reads, and
//   never sees a slot file while a run writes it;
// - a program that prepares sources takes it exclusively, and a run never
//   sees half of them.
//
// Any descriptor can take a flock, so the lock file's mode is the guard:
// 0660 with the folder's group when the folder gives its group any access
// (that group is who the folder is shared with), else 0600. Nobody outside
// can open it, so nobody outside can hold a run up. (The lock on the folder
// itself, which earlier versions took, needs only a descriptor of the
// folder, so any user who can list it could hold every run up.)
//
// The lock file is opened as an attacker with the right to add files to the
// folder could not turn against the run: never through a link, never a
// FIFO, device or folder (looked at on an O_PATH descriptor before it is
// opened, and opened from that very descriptor), never a file with a second
// name (a hard link to a file elsewhere), and only a file of the run's own
// user, the folder's owner or root, which no one outside may open. One of
// the run's own with the wrong mode is put right. Anything else stops the
// run before it touches a file, as access denied; the name stays as it is.
//
// The wait is bounded: a run that holds the folder for longer than a minute
// is stuck (stopped, or blocked writing its report), and waiting for it
// would only pile up further runs behind it. The waiting run then fails as
// DOS does on a locked region, with "Permission denied".
//
// A file system that cannot lock at all is run on without the lock, as DOS
// runs without file sharing loaded; so is one where the lock file cannot be
// made for want of room or on a read-only file system, where the run then
// meets the same trouble with its own files.
#include "platform/posix_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix_again.h"
#include "platform/posix_names.h"

namespace {

// A minute in pauses of 10 ms. Counted rather than timed, so that a clock
// that is set back, or held still, cannot make the wait endless.
constexpr long look_again_ns = 10 * 1000 * 1000;
constexpr int looks = 60 * 100;

bool shared;  // share_folder_lock

FolderHold hold = {-1, Hold::unlocked, 0, nullptr};
int lock_fd = -1;

// Every call that a signal may interrupt is made again.
int stat_of(int fd, struct stat* st) {
    return again([&] { return fstat(fd, st); });
}

void close_quietly(int fd) {
    int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
}

// A lock file that cannot be made for want of room, on a read-only file
// system, or in a folder where this run may make no file: the run goes on
// without it, and meets the same refusal at its own first create.
bool cannot_make_here(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS || error == EMLINK ||
           error == EACCES || error == EPERM;
}

constexpr int no_lock_here = -2;

// The mode the lock file must have in this folder, and its group.
mode_t wanted_mode(const struct stat& folder) { return (folder.st_mode & 070) ? 0660 : 0600; }

// Reopens what the O_PATH descriptor `path_fd` holds for reading, without
// looking the name up again; where /proc is not mounted, by name, checked
// afterwards to be the same file.
int reopen(int dir, int path_fd, const struct stat& seen) {
    int fd = reopen_descriptor(path_fd, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        fd = again([&] {
            return openat(dir, lock_file_name,
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        });
    if (fd < 0) return -1;
    struct stat now;
    if (stat_of(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        close_quietly(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Makes the lock file, 0600 from the start; the folder's group is given its
// part only once the file is in that group. -1 with EEXIST when the name
// was taken meanwhile. `made`: what the file made is.
int make_lock_file(int dir, const struct stat& folder, struct stat* made) {
    int fd = again([&] {
        return openat(dir, lock_file_name,
                      O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                      0600);
    });
    if (fd < 0) return cannot_make_here(errno) ? no_lock_here : -1;
    // Where the folder cannot take new names (no right to, a read-only file
    // system), the host opens a file that appeared meanwhile instead of
    // failing: only a file made now is taken as made.
    struct stat& st = *made;
    if (stat_of(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid() || st.st_size != 0) {
        close_quietly(fd);
        errno = EEXIST;
        return -1;
    }
    if (wanted_mode(folder) == 0660 &&
        (st.st_gid == folder.st_gid ||
         again([&] { return fchown(fd, static_cast<uid_t>(-1), folder.st_gid); }) == 0))
        again([&] { return fchmod(fd, 0660); });
    return fd;
}

// The lock file, made or checked; -1 with `why` (or errno) when it cannot be
// trusted or opened, no_lock_here when it cannot be made. `opened`: what the file
// opened is (its device and inode stay what they were while it is open).
int open_lock_file(int dir, const struct stat& folder, const char** why, struct stat* opened) {
    *why = nullptr;
    int path_fd =
        again([&] { return openat(dir, lock_file_name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (path_fd < 0) {
        if (errno != ENOENT) return -1;
        return shared ? no_lock_here : make_lock_file(dir, folder, opened);
    }
    struct stat& st = *opened;
    if (stat_of(path_fd, &st) != 0) {
        close_quietly(path_fd);
        return -1;
    }
    uid_t me = geteuid();
    if (S_ISLNK(st.st_mode))
        *why = "the lock file is a link";
    else if (!S_ISREG(st.st_mode))
        *why = "the lock file is not a regular file";
    else if (st.st_nlink != 1)
        *why = "the lock file has another name (a hard link)";
    else if (st.st_uid != me && st.st_uid != folder.st_uid && st.st_uid != 0)
        *why = "the lock file belongs to another user";
    int fd = -1;
    if (*why == nullptr) fd = reopen(dir, path_fd, st);
    close_quietly(path_fd);
    if (fd < 0) return -1;
    // Open to nobody outside the folder's group.
    mode_t mode = wanted_mode(folder);
    bool group_ok = (st.st_mode & 070) == 0 || (mode == 0660 && st.st_gid == folder.st_gid);
    if (((st.st_mode & 07) == 0 && group_ok) || shared) return fd;
    if (st.st_uid == me) {
        mode_t fixed = mode == 0660 && st.st_gid == folder.st_gid ? 0660 : 0600;
        if (again([&] { return fchmod(fd, fixed); }) == 0) return fd;
    }
    close_quietly(fd);
    *why = "the lock file is open to users outside the folder's group";
    return -1;
}

// Waits for the lock on `fd`: 0 when held, EWOULDBLOCK when still held by
// another after the longest wait, another errno when the file system cannot
// lock.
int take(int fd) {
    for (int look = 0;; look++) {
        if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (look == looks) return EWOULDBLOCK;
        timespec pause{0, look_again_ns};
        nanosleep(&pause, nullptr);
    }
}

// The name still stands for the file locked (`locked`, as it was opened): one
// that was replaced while this run waited is locked again, as whoever
// replaced it locks the new one.
bool still_named(int dir, const struct stat& locked) {
    struct stat now;
    return again([&] { return fstatat(dir, lock_file_name, &now, AT_SYMLINK_NOFOLLOW); }) == 0 &&
           now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
}

void take_lock(int dir) {
    struct stat folder;
    if (stat_of(dir, &folder) != 0) {
        hold.outcome = Hold::refused, hold.error = errno, hold.reason = nullptr;
        return;
    }
    for (int tries = 0; tries < 8; tries++) {
        const char* why;
        struct stat file;
        int fd = open_lock_file(dir, folder, &why, &file);
        if (fd == no_lock_here) {
            hold.outcome = Hold::unlocked;
            return;
        }
        if (fd < 0 && why == nullptr && errno == EEXIST) continue;
        if (fd < 0) {
            hold.outcome = Hold::refused;
            hold.error = why != nullptr ? 0 : errno;
            hold.reason = why;
            return;
        }
        int e = take(fd);
        if (e == EWOULDBLOCK) {
            close(fd);
            hold.outcome = Hold::busy;
            hold.error = 0;
            hold.reason = lock_busy_reason;
            return;
        }
        if (e != 0) {  // no locks on this file system
            close(fd);
            hold.outcome = Hold::unlocked;
            return;
        }
        if (still_named(dir, file)) {
            lock_fd = fd;
            hold.outcome = Hold::held;
            return;
        }
        close(fd);
    }
    hold.outcome = Hold::refused, hold.error = 0, hold.reason = "the lock file keeps changing";
}

int refused_error;

}  // namespace

void refuse_folder(int error) { refused_error = error; }

void share_folder_lock() { shared = true; }

const FolderHold& hold_folder() {
    if (hold.folder >= 0) return hold;
    if (refused_error != 0) {
        hold.error = refused_error;
        return hold;
    }
    hold.folder = again([] { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (hold.folder < 0) {
        hold.error = errno;
        return hold;
    }
    hold.error = 0;
    take_lock(hold.folder);
    return hold;
}

// Closing the lock file lets the lock go.
void unlock_folder() {
    if (lock_fd < 0) return;
    close(lock_fd);
    lock_fd = -1;
}
