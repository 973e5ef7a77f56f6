// A preloaded library that fails one chosen system call of a kutavrin run.
//
// Only calls that the program makes itself count: the return address must
// lie in the main executable, so the loader, the C library's own calls and
// the sanitizer runtimes are neither counted nor failed. Calls are numbered
// from 1 in the order the program makes them.
//
// Environment:
//   SWEEP_LOG    file that receives one line per counted call ("trace 7 openat
//                path 081.2SA": number, call, and the name it was given or
//                the file its descriptor stands for), the
//                line of the injected fault ("hit"), leaked descriptors at
//                exit ("leak") and "end" once the run has exited.
//   SWEEP_CALL   the number of the call to fail; none when unset.
//   SWEEP_FAULT  an errno number, or "short" for a read or write that moves
//                half of what it was asked (a short write stores half).
//   SWEEP_TRACE  when set, every counted call is logged.
//   SWEEP_TIME   seconds since the epoch that the real-time clock reads.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <poll.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// The fortified opens, declared by the C library only for fortified code;
// the names are the C library's.
extern "C" int __open_2(const char* path, int flags);  // NOLINT(bugprone-reserved-identifier)
extern "C" int __openat_2(int dir, const char* path,   // NOLINT(bugprone-reserved-identifier)
                          int flags);

namespace {

uintptr_t program_low, program_high;
int log_fd = -1;
bool tracing;
long fail_at;
int fail_errno;
bool fail_short;
long counted;
time_t fixed_time = -1;

// The descriptors that the program's own opens gave out, by file identity,
// so that a descriptor number that another library reuses is not blamed.
constexpr int tracked_max = 1024;
struct Opened {
    bool open;
    dev_t dev;
    ino_t ino;
} opened[tracked_max];

int find_program(dl_phdr_info* info, size_t, void*) {
    // The first object is the program itself.
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        if (program_low == 0 || lo < program_low) program_low = lo;
        if (hi > program_high) program_high = hi;
    }
    return 1;
}

void say(const char* fmt, ...) {
    if (log_fd < 0) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    if (::write(log_fd, line, static_cast<size_t>(n)) < 0) {
    }
}

__attribute__((constructor)) void start() {
    dl_iterate_phdr(find_program, nullptr);
    if (const char* p = getenv("SWEEP_LOG"))
        log_fd = ::open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd >= 0 && log_fd < 10) {
        // Keep low numbers for the program, whose handles tests look at.
        int moved = fcntl(log_fd, F_DUPFD_CLOEXEC, 100);
        ::close(log_fd);
        log_fd = moved;
    }
    tracing = getenv("SWEEP_TRACE") != nullptr;
    if (const char* c = getenv("SWEEP_CALL")) fail_at = atol(c);
    if (const char* f = getenv("SWEEP_FAULT")) {
        if (strcmp(f, "short") == 0)
            fail_short = true;
        else
            fail_errno = atoi(f);
    }
    if (const char* t = getenv("SWEEP_TIME")) fixed_time = static_cast<time_t>(atoll(t));
}

bool from_program(void* return_address) {
    auto a = reinterpret_cast<uintptr_t>(return_address);
    return a >= program_low && a < program_high;
}

// The file's name in its folder; "." for a folder, since the run's own
// folder has a different name in every case; "pipe" and the like for others.
const char* fd_name(int fd, char* out, size_t size) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return ".";
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) n = 0;
    out[n] = 0;
    if (char* bracket = strchr(out, ':')) *bracket = 0;
    const char* slash = strrchr(out, '/');
    return slash != nullptr && slash[1] != 0 ? slash + 1 : out;
}

enum class Kind { plain, transfer };

// Whether `dir` is this process's folder of descriptors, /proc/self/fd.
bool is_descriptor_folder(int dir) {
    char link[64], is[64], want[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, is, sizeof is - 1);
    if (n < 0) return false;
    is[n] = 0;
    snprintf(want, sizeof want, "/proc/%d/fd", static_cast<int>(getpid()));
    return strcmp(is, want) == 0;
}

// A reopen through /proc/self/fd/N (the whole path, or N in the folder of
// descriptors) and a call on a descriptor with an empty path (AT_EMPTY_PATH,
// readlinkat of an O_PATH link) are about the file of that descriptor: the
// log names it, not the path.
int descriptor_of(int dir, const char* path) {
    constexpr char self[] = "/proc/self/fd/";
    if (path != nullptr && strncmp(path, self, sizeof self - 1) == 0)
        return atoi(path + sizeof self - 1);
    if (path != nullptr && path[0] == 0) return dir;
    if (path != nullptr && path[0] >= '0' && path[0] <= '9' && dir >= 0 &&
        is_descriptor_folder(dir))
        return atoi(path);
    return -1;
}

// Counts a call of the program; true when this one is to fail (errno set).
// `fd` or `path` name the file for the log.
bool due(void* ra, const char* call, int fd, const char* path, Kind kind = Kind::plain) {
    if (!from_program(ra)) return false;
    long n = ++counted;
    bool hit = n == fail_at && (fail_errno != 0 || (fail_short && kind == Kind::transfer));
    if (tracing || hit) {
        int saved = errno;
        char buf[256];
        int of = descriptor_of(fd, path);
        if (of >= 0) fd = of, path = nullptr;
        const char* what = path != nullptr ? path : fd >= 0 ? fd_name(fd, buf, sizeof buf) : "-";
        say("%s %ld %s %s %s\n", hit ? "hit" : "trace", n, call, path != nullptr ? "path" : "file",
            what);
        errno = saved;
    }
    if (hit && !fail_short) errno = fail_errno;
    return hit;
}

void note_open(void* ra, int fd) {
    if (fd < 0 || fd >= tracked_max || !from_program(ra)) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    opened[fd] = {true, st.st_dev, st.st_ino};
}

// At exit: every file the program opened must be closed again. The folder
// itself stays open for the whole run, and is let go by the exit.
__attribute__((destructor)) void audit() {
    for (int fd = 0; fd < tracked_max; fd++) {
        if (!opened[fd].open) continue;
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != opened[fd].dev || st.st_ino != opened[fd].ino)
            continue;
        if (S_ISDIR(st.st_mode)) continue;
        char buf[256];
        say("leak %d %s\n", fd, fd_name(fd, buf, sizeof buf));
    }
    say("end\n");
}

// Only a creating open passes a mode.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static auto real_##name = real<decltype(&::name)>(#name)
#define RA __builtin_return_address(0)

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (due(RA, "open", -1, path)) return -1;
    int fd = real_open(path, flags, mode);
    note_open(RA, fd);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (due(RA, "openat", dir, path)) return -1;
    int fd = real_openat(dir, path, flags, mode);
    note_open(RA, fd);
    return fd;
}

// The checked form that _FORTIFY_SOURCE makes of an open whose flags the
// compiler cannot see.
int __open_2(const char* path, int flags) {  // NOLINT(bugprone-reserved-identifier)
    REAL(__open_2);
    if (due(RA, "open", -1, path)) return -1;
    int fd = real___open_2(path, flags);
    note_open(RA, fd);
    return fd;
}

int __openat_2(int dir, const char* path, int flags) {  // NOLINT(bugprone-reserved-identifier)
    REAL(__openat_2);
    if (due(RA, "openat", dir, path)) return -1;
    int fd = real___openat_2(dir, path, flags);
    note_open(RA, fd);
    return fd;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    REAL(renameat2);
    if (due(RA, "renameat2", -1, from)) return -1;
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
    REAL(fstatat);
    if (due(RA, "fstatat", dir, path)) return -1;
    return real_fstatat(dir, path, st, flags);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    if (due(RA, "fchmod", fd, nullptr)) return -1;
    return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t user, gid_t group) {
    REAL(fchown);
    if (due(RA, "fchown", fd, nullptr)) return -1;
    return real_fchown(fd, user, group);
}

// The user database answers with the error number itself.
int getpwuid_r(uid_t uid, passwd* entry, char* buf, size_t size, passwd** found) {
    REAL(getpwuid_r);
    if (due(RA, "getpwuid_r", -1, "-")) {
        *found = nullptr;
        return errno;
    }
    return real_getpwuid_r(uid, entry, buf, size, found);
}

int initgroups(const char* user, gid_t group) {
    REAL(initgroups);
    if (due(RA, "initgroups", -1, "-")) return -1;
    return real_initgroups(user, group);
}

int setgid(gid_t group) {
    REAL(setgid);
    if (due(RA, "setgid", -1, "-")) return -1;
    return real_setgid(group);
}

int setuid(uid_t user) {
    REAL(setuid);
    if (due(RA, "setuid", -1, "-")) return -1;
    return real_setuid(user);
}

int fchdir(int fd) {
    REAL(fchdir);
    if (due(RA, "fchdir", fd, nullptr)) return -1;
    return real_fchdir(fd);
}

int nanosleep(const timespec* want, timespec* left) {
    REAL(nanosleep);
    if (due(RA, "nanosleep", -1, "-")) return -1;
    return real_nanosleep(want, left);
}

int tcflush(int fd, int queue) {
    REAL(tcflush);
    if (due(RA, "tcflush", fd, nullptr)) return -1;
    return real_tcflush(fd, queue);
}

pid_t tcgetpgrp(int fd) {
    REAL(tcgetpgrp);
    if (due(RA, "tcgetpgrp", fd, nullptr)) return -1;
    return real_tcgetpgrp(fd);
}

// A failed close still lets the descriptor go, as Linux does.
int close(int fd) {
    REAL(close);
    if (due(RA, "close", fd, nullptr)) {
        int saved = errno;
        real_close(fd);
        errno = saved;
        return -1;
    }
    return real_close(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
    REAL(read);
    if (due(RA, "read", fd, nullptr, Kind::transfer)) {
        if (!fail_short) return -1;
        return real_read(fd, buf, count > 1 ? count / 2 : count);
    }
    return real_read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    REAL(write);
    if (due(RA, "write", fd, nullptr, Kind::transfer)) {
        if (!fail_short) return -1;
        return count / 2 == 0 ? 0 : real_write(fd, buf, count / 2);
    }
    return real_write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    REAL(lseek);
    if (due(RA, "lseek", fd, nullptr)) return -1;
    return real_lseek(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
    REAL(fstat);
    if (due(RA, "fstat", fd, nullptr)) return -1;
    return real_fstat(fd, st);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
    REAL(statx);
    if (due(RA, "statx", dir, path)) return -1;
    return real_statx(dir, path, flags, mask, st);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    if (due(RA, "ftruncate", fd, nullptr)) return -1;
    return real_ftruncate(fd, length);
}

int unlinkat(int dir, const char* path, int flags) {
    REAL(unlinkat);
    if (due(RA, "unlinkat", -1, path)) return -1;
    return real_unlinkat(dir, path, flags);
}

int faccessat(int dir, const char* path, int mode, int flags) {
    REAL(faccessat);
    if (due(RA, "faccessat", dir, path)) return -1;
    return real_faccessat(dir, path, mode, flags);
}

int fcntl(int fd, int cmd, ...) {
    REAL(fcntl);
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (due(RA, "fcntl", fd, nullptr)) return -1;
    int r = real_fcntl(fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) note_open(RA, r);
    return r;
}

int flock(int fd, int operation) {
    REAL(flock);
    if (due(RA, "flock", fd, nullptr)) return -1;
    return real_flock(fd, operation);
}

ssize_t readlinkat(int dir, const char* path, char* buf, size_t size) {
    REAL(readlinkat);
    if (due(RA, "readlinkat", dir, path)) return -1;
    return real_readlinkat(dir, path, buf, size);
}

ssize_t getdents64(int fd, void* buf, size_t size) {
    REAL(getdents64);
    if (due(RA, "getdents64", fd, nullptr)) return -1;
    return real_getdents64(fd, buf, size);
}

int tcgetattr(int fd, termios* t) {
    REAL(tcgetattr);
    if (due(RA, "tcgetattr", fd, nullptr)) return -1;
    return real_tcgetattr(fd, t);
}

int tcsetattr(int fd, int when, const termios* t) {
    REAL(tcsetattr);
    if (due(RA, "tcsetattr", fd, nullptr)) return -1;
    return real_tcsetattr(fd, when, t);
}

int isatty(int fd) {
    REAL(isatty);
    if (due(RA, "isatty", fd, nullptr)) return 0;
    return real_isatty(fd);
}

int poll(pollfd* fds, nfds_t n, int timeout) {
    REAL(poll);
    if (due(RA, "poll", n > 0 ? fds[0].fd : -1, nullptr)) return -1;
    return real_poll(fds, n, timeout);
}

tm* localtime_r(const time_t* t, tm* out) {
    REAL(localtime_r);
    if (due(RA, "localtime_r", -1, "-")) return nullptr;
    return real_localtime_r(t, out);
}

// The clock: the chosen second, so that the run's hour is known, or a
// failure. Other clocks (the folder lock's wait) run as they are.
int clock_gettime(clockid_t id, timespec* ts) {
    REAL(clock_gettime);
    if (id == CLOCK_REALTIME && due(RA, "clock_gettime", -1, "-")) return -1;
    if (fixed_time >= 0 && id == CLOCK_REALTIME) {
        ts->tv_sec = fixed_time;
        ts->tv_nsec = 0;
        return 0;
    }
    return real_clock_gettime(id, ts);
}
}
