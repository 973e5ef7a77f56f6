// The guarded delete (posix_delete.h). Unlinking a name after checking what
// it names cannot be made safe: a rename into place between the check and
// the unlink has the unlink remove the new file. Moving the name aside
// first closes that: once the entry is under a name that only this run
// uses, what is looked at there is what is unlinked, and a file that took
// the public name meanwhile is not touched at all.
#include "platform/posix_delete.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix_again.h"

namespace {

constexpr size_t prefix_length = sizeof delete_prefix - 1;

// A private name: the prefix, this process and a count, and the public
// name, so that a later run knows where the file belongs.
unsigned made;
char private_name[320];
char said[800];

bool refused_flag(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

int move(int dir, const char* from, const char* to) {
    return again([&] { return renameat2(dir, from, dir, to, RENAME_NOREPLACE); });
}

// Whether the entry now under `name` is the one measured: 1, 0, or -1 when
// it cannot be looked at (errno).
int is_measured(int dir, const char* name, const Measured& m) {
    struct statx st;
    if (again([&] {
            return statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE, &st);
        }) != 0)
        return -1;
    if (makedev(st.stx_dev_major, st.stx_dev_minor) != m.device || st.stx_ino != m.inode) return 0;
    // A link is removed, never what it leads to: its identity is enough.
    if (m.link || m.size < 0) return 1;
    return S_ISREG(st.stx_mode) && static_cast<int64_t>(st.stx_size) == m.size ? 1 : 0;
}

DeleteResult stranded(const char* kept) {
    snprintf(said, sizeof said,
             "another file took the name again; the file that had it stays as %s", kept);
    return {Deleted::stranded, EEXIST, said};
}

// Puts `name` back to `host`; the result to give when that is done.
DeleteResult put_back(int dir, const char* name, const char* host, DeleteResult done) {
    if (move(dir, name, host) == 0) return done;
    int e = errno;
    if (e == EEXIST) return stranded(name);
    snprintf(said, sizeof said, "the file that had the name stays as %s", name);
    return {Deleted::failed, e, said};
}

// Makes the private name for `host`, a name of the folder (at most 255
// bytes: it fits).
void name_aside(const char* host) {
    memcpy(private_name, delete_prefix, prefix_length);
    char* at = put_decimal(private_name + prefix_length, static_cast<unsigned long>(getpid()));
    *at++ = '-';
    at = put_decimal(at, ++made);
    *at++ = '.';
    size_t n = strnlen(host, static_cast<size_t>(private_name + sizeof private_name - 1 - at));
    memcpy(at, host, n);
    at[n] = 0;
}

}  // namespace

DeleteResult guarded_delete(const Place& dir, const char* host, const Measured& measured) {
    int tries = 0;
    for (;;) {
        name_aside(host);
        if (move(dir.fd, host, private_name) == 0) break;
        int e = errno;
        if (e == ENOENT) return {Deleted::gone, e, nullptr};
        if (refused_flag(e)) return {Deleted::unsupported, e, nullptr};
        // Someone else's file under a name of ours: take another (this is
        // no lookup tried again, only a name that must be new).
        if (e == EEXIST && ++tries < 4) continue;
        return {Deleted::failed, e, nullptr};
    }
    int same = is_measured(dir.fd, private_name, measured);
    if (same < 0) {
        int e = errno;
        return put_back(dir.fd, private_name, host, {Deleted::failed, e, nullptr});
    }
    if (same == 0) return put_back(dir.fd, private_name, host, {Deleted::changed, 0, nullptr});
    if (again([&] { return unlinkat(dir.fd, private_name, 0); }) == 0)
        return {Deleted::done, 0, nullptr};
    int e = errno;
    return put_back(dir.fd, private_name, host, {Deleted::failed, e, nullptr});
}

namespace {

// Private names found by one listing, put right after it.
constexpr int batch = 16;
char leftovers[batch][256];

DeleteResult put_right(int dir, const char* name) {
    const char* host = strchr(name + prefix_length, '.');
    struct statx st;
    if (again([&] {
            return statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE, &st);
        }) != 0)
        return {Deleted::failed, errno, nullptr};
    bool empty = S_ISREG(st.stx_mode) && st.stx_size == 0;
    if (empty || host == nullptr || host[1] == 0) {
        // An empty file was measured empty and meant to go; a name of ours
        // that tells no public name holds nothing the run put there.
        if (!empty) {
            snprintf(said, sizeof said, "%s tells no name to put it back to", name);
            return {Deleted::stranded, 0, said};
        }
        if (again([&] { return unlinkat(dir, name, 0); }) != 0)
            return {Deleted::failed, errno, nullptr};
        return {Deleted::done, 0, nullptr};
    }
    host++;
    if (move(dir, name, host) == 0) return {Deleted::done, 0, nullptr};
    if (errno == EEXIST) {
        snprintf(said, sizeof said,
                 "an earlier run's delete left %s's file as %s, and the name is taken", host, name);
        return {Deleted::stranded, EEXIST, said};
    }
    return {Deleted::failed, errno, nullptr};
}

}  // namespace

DeleteResult recover_deletes(const Place& dir) {
    for (int round = 0; round < 64; round++) {
        int found = 0;
        int fd = again([&] { return openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) return {Deleted::failed, errno, nullptr};
        alignas(8) static char listing[8192];
        for (;;) {
            ssize_t n = again([&] { return getdents64(fd, listing, sizeof listing); });
            if (n < 0) {
                int e = errno;
                close(fd);
                return {Deleted::failed, e, nullptr};
            }
            if (n == 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* d = reinterpret_cast<dirent64*>(listing + at);
                at += d->d_reclen;
                if (found < batch && strncmp(d->d_name, delete_prefix, prefix_length) == 0)
                    strcpy(leftovers[found++], d->d_name);
            }
        }
        close(fd);
        for (int i = 0; i < found; i++) {
            DeleteResult r = put_right(dir.fd, leftovers[i]);
            if (r.how != Deleted::done) return r;
        }
        if (found < batch) break;
    }
    return {Deleted::done, 0, nullptr};
}
