// Name lookup and the safety rules (posix_names.h). Written from the rule
// that systemd's chase() applies in its safe mode: every component is opened
// with O_PATH|O_NOFOLLOW from the descriptor of the one before, looked at on
// its own descriptor, and a link is read from its descriptor and walked the
// same way; so what was checked is what comes next, and no path is ever
// looked up a second time.
#include "platform/posix_names.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix_again.h"

namespace {

Looked failure(int error) { return {Outcome::failed, error, nullptr}; }
Looked refusal(const char* reason) { return {Outcome::refused, 0, reason}; }
Looked missing() { return {Outcome::missing, 0, nullptr}; }
Looked found() { return {Outcome::found, 0, nullptr}; }

int open_path(int dir, const char* name) {
    return again([&] { return openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
}

// The descriptors that places hold. A failure that goes to the
// critical-error handler does not come back to close them; the end of the
// process does (close_places).
constexpr int held_max = 64;
int held[held_max];
int held_count;

void hold(int fd) {
    if (held_count < held_max) held[held_count++] = fd;
}

void let_go(int fd) {
    for (int i = 0; i < held_count; i++)
        if (held[i] == fd) {
            held[i] = held[--held_count];
            return;
        }
}

// Reaches `name` in `dir`, not followed, and looks at it.
Looked step(int dir, const char* name, Place* to) {
    to->reset();
    to->fd = open_path(dir, name);
    if (to->fd < 0) return errno == ENOENT ? missing() : failure(errno);
    to->owned = true;
    hold(to->fd);
    if (stat_fd(to->fd, &to->st) != 0) {
        int saved = errno;
        to->reset();
        return failure(saved);
    }
    return found();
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

// Lists `dir` through the kernel's own listing call: every failed read is a
// failure, never a shorter listing. `each` sees every name.
alignas(8) char listing[8192];

template <typename Each>
Looked list(const Place& dir, Each each) {
    // "." of the folder's own descriptor is that folder: nothing is looked
    // up by name.
    int fd = again([&] { return openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return failure(errno);
    Looked result = found();
    for (;;) {
        ssize_t n = again([&] { return getdents64(fd, listing, sizeof listing); });
        if (n < 0) {
            result = failure(errno);
            break;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent64*>(listing + at);
            at += d->d_reclen;
            each(d->d_name);
        }
    }
    close(fd);
    return result;
}

// The first case variant of `dos` in byte order; missing when none.
Looked first_variant(const Place& dir, const char* dos, char* host) {
    bool any = false;
    Looked l = list(dir, [&](const char* name) {
        if (!same_in_upper(name, dos)) return;
        if (!any || strcmp(name, host) < 0) strcpy(host, name);
        any = true;
    });
    if (l.outcome != Outcome::found) return l;
    return any ? found() : missing();
}

// What is left to walk, and room to put a link's target in front of it.
char todo[8192];
char joined[8192];
char target[4096];
constexpr int links_at_most = 40;

Looked unsafe_step() { return refusal("unsafe link: leads from one user's files to another's"); }

bool is_dot(const char* part, size_t length) { return length == 1 && part[0] == '.'; }

// Walks `todo` from `at`, whose next step is taken from `from_owner`.
Looked walk(Place* at, uint32_t from_owner, Place* reached) {
    int links = links_at_most;
    size_t pos = 0;
    for (;;) {
        if (pos == 0 && todo[0] == '/') {
            // An absolute path steps into "/" first.
            Place top;
            Looked l = step(AT_FDCWD, "/", &top);
            if (l.outcome != Outcome::found)
                return l.outcome == Outcome::missing ? failure(ENOENT) : l;
            if (unsafe_transition(from_owner, top.st.stx_uid)) return unsafe_step();
            from_owner = top.st.stx_uid;
            at->take(&top);
        }
        while (todo[pos] == '/') pos++;
        if (todo[pos] == 0) {
            reached->take(at);
            return found();
        }
        size_t length = strcspn(todo + pos, "/");
        if (length > 255) return failure(ENAMETOOLONG);
        char part[256];
        memcpy(part, todo + pos, length);
        part[length] = 0;
        pos += length;
        size_t rest = pos;
        while (todo[rest] == '/') rest++;
        bool last = todo[rest] == 0;
        if (is_dot(part, length)) continue;
        Place next;
        Looked l = step(at->fd, part, &next);
        if (l.outcome != Outcome::found) return l;
        if (unsafe_transition(from_owner, next.st.stx_uid)) return unsafe_step();
        if (S_ISLNK(next.st.stx_mode)) {
            if (links-- == 0) return failure(ELOOP);
            ssize_t n = again([&] { return readlinkat(next.fd, "", target, sizeof target - 1); });
            if (n < 0) return failure(errno);
            if (n == 0) return missing();
            target[n] = 0;
            int w = snprintf(joined, sizeof joined, "%s/%s", target, todo + rest);
            if (w < 0 || static_cast<size_t>(w) >= sizeof joined) return failure(ENAMETOOLONG);
            strcpy(todo, joined);
            pos = 0;
            from_owner = next.st.stx_uid;
            continue;
        }
        if (!last && !S_ISDIR(next.st.stx_mode)) return failure(ENOTDIR);
        from_owner = next.st.stx_uid;
        at->take(&next);
    }
}

// fs.protected_hardlinks, read once: -1 until then, 0 when off or unknown.
int hard_links_protected = -1;

bool kernel_protects_hard_links() {
    if (hard_links_protected < 0) {
        hard_links_protected = 0;
        int fd =
            again([] { return open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC); });
        if (fd >= 0) {
            char c = 0;
            if (again([&] { return read(fd, &c, 1); }) == 1 && c != '0') hard_links_protected = 1;
            close(fd);
        }
    }
    return hard_links_protected == 1;
}

// The files that this run created (the probe's empty source, a new slot
// file), by identity: in a folder of another user, the step into one of
// them gains that user nothing, since the run made it there moments ago. It
// is how a run as root finds the probe's file in an operator's folder. Any
// other file of another owner than the folder's, root's included, may have
// been moved in by the folder's owner (a setuid file from a folder he may
// change, say) and is refused.
constexpr int made_max = 32;
struct Made {
    uint32_t major, minor;
    uint64_t inode;
} made[made_max];
int made_count;

bool made_by_this_run(const struct statx& st) {
    if (!S_ISREG(st.stx_mode) || st.stx_nlink != 1) return false;
    for (int i = 0; i < made_count; i++)
        if (made[i].inode == st.stx_ino && made[i].major == st.stx_dev_major &&
            made[i].minor == st.stx_dev_minor)
            return true;
    return false;
}

}  // namespace

int stat_fd(int fd, struct statx* st) {
    return again(
        [&] { return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, name_stat_mask, st); });
}

Place::~Place() { reset(); }

void Place::reset() {
    if (owned && fd >= 0) {
        let_go(fd);
        close(fd);
    }
    fd = -1;
    owned = false;
}

void Place::take(Place* from) {
    if (from == this) return;
    reset();
    fd = from->fd;
    owned = from->owned;
    st = from->st;
    from->fd = -1;
    from->owned = false;
}

bool unsafe_transition(uint32_t from_owner, uint32_t to_owner) {
    return from_owner != 0 && from_owner != to_owner;
}

Looked find_entry(const Place& dir, const char* dos, char* host, Place* entry) {
    strcpy(host, dos);
    Looked l = step(dir.fd, host, entry);
    if (l.outcome == Outcome::missing) {
        l = first_variant(dir, dos, host);
        if (l.outcome != Outcome::found) return l;
        l = step(dir.fd, host, entry);
        if (l.outcome == Outcome::missing) {
            // The one second look: a name that the listing has just shown.
            Looked again_listed = listed(dir, host);
            if (again_listed.outcome == Outcome::failed) return again_listed;
            if (again_listed.outcome == Outcome::found)
                return {Outcome::failed, ENOENT, "listed, yet not found"};
            return missing();
        }
    }
    if (l.outcome != Outcome::found) return l;
    if (foreign_hard_link(dir.st, entry->st))
        return refusal("a hard link to a file of another user than the folder's");
    if (unsafe_transition(dir.st.stx_uid, entry->st.stx_uid) && !made_by_this_run(entry->st))
        return refusal("owned by another user than the folder's owner");
    return l;
}

Looked listed(const Place& dir, const char* host) {
    bool there = false;
    Looked l = list(dir, [&](const char* name) { there = there || strcmp(name, host) == 0; });
    if (l.outcome != Outcome::found) return l;
    return there ? found() : missing();
}

Looked follow_link(const Place& dir, const Place& link, Place* reached) {
    ssize_t n = again([&] { return readlinkat(link.fd, "", target, sizeof target - 1); });
    if (n < 0) return failure(errno);
    if (n == 0) return missing();
    target[n] = 0;
    strcpy(todo, target);
    Place at;
    at.fd = dir.fd;  // lent
    at.st = dir.st;
    return walk(&at, link.st.stx_uid, reached);
}

// An absolute path starts at "/" as its own first step; a relative one at
// the current folder, whose owner the first step is taken from.
Looked walk_to_folder(const char* path, Place* reached) {
    if (strlen(path) >= sizeof todo) return failure(ENAMETOOLONG);
    strcpy(todo, path);
    Place at;
    Looked l = step(AT_FDCWD, path[0] == '/' ? "/" : ".", &at);
    if (l.outcome != Outcome::found) return l.outcome == Outcome::missing ? failure(ENOENT) : l;
    l = walk(&at, at.st.stx_uid, reached);
    if (l.outcome == Outcome::found && !S_ISDIR(reached->st.stx_mode)) return failure(ENOTDIR);
    return l;
}

char* put_decimal(char* at, unsigned long value) {
    char digits[20];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

namespace {

// This process's folder of descriptors, /proc/self/fd, opened at the first
// reopen and kept: each reopen then looks up one name in it, the number,
// rather than walking /proc, self, fd and the number from the root every
// time; the entry reached is the same. A child of fork(2) would reach its
// parent's descriptors through it, so the child lets it go and opens its
// own. Where it cannot be kept, or opened, the whole path is taken as before.
int descriptor_folder = -1;
bool forgotten_at_fork;

void forget_descriptor_folder() {
    if (descriptor_folder >= 0) close(descriptor_folder);
    descriptor_folder = -1;
}

int kept_descriptor_folder() {
    if (descriptor_folder >= 0) return descriptor_folder;
    if (!forgotten_at_fork) {
        if (pthread_atfork(nullptr, nullptr, forget_descriptor_folder) != 0) return -1;
        forgotten_at_fork = true;
    }
    int saved = errno;
    descriptor_folder =
        again([] { return open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    errno = saved;  // the whole path meets the same trouble, and tells it
    return descriptor_folder;
}

// `call(folder, name)` on the entry of `fd`: the number in the kept folder,
// or the whole path from the root.
template <typename Call>
int by_descriptor(int fd, Call call) {
    char path[40] = "/proc/self/fd/";
    constexpr size_t prefix = sizeof "/proc/self/fd/" - 1;
    *put_decimal(path + prefix, static_cast<unsigned>(fd)) = 0;
    int folder = kept_descriptor_folder();
    if (folder >= 0) return again([&] { return call(folder, path + prefix); });
    return again([&] { return call(AT_FDCWD, path); });
}

}  // namespace

int reopen_descriptor(int fd, int flags) {
    return by_descriptor(
        fd, [&](int folder, const char* name) { return openat(folder, name, flags | O_CLOEXEC); });
}

int access_descriptor(int fd, int mode) {
    return by_descriptor(fd, [&](int folder, const char* name) {
        return faccessat(folder, name, mode, AT_EACCESS);
    });
}

bool foreign_hard_link(const struct statx& folder, const struct statx& file) {
    if ((!S_ISREG(file.stx_mode) && !S_ISLNK(file.stx_mode)) || file.stx_nlink <= 1) return false;
    if (file.stx_uid == folder.stx_uid) return false;
    return !kernel_protects_hard_links();
}

void note_made(int fd) {
    struct statx st;
    if (made_count == made_max || stat_fd(fd, &st) != 0) return;
    made[made_count++] = {st.stx_dev_major, st.stx_dev_minor, st.stx_ino};
}

void close_places() {
    while (held_count > 0) close(held[--held_count]);
}
