// The POSIX backend: DOS services on a Linux (or other POSIX) host.
//
// The folder the process starts in is drive C:, and its current directory is
// the root, the way an emulator mounts a host folder as a drive. Qualified
// names therefore keep their DOS form ("C:\151.2SA"); this file alone turns
// them into host paths, relative to a descriptor of that folder, so the
// folder may lie at any depth and have any name.
//
// Host names are matched without regard to case, as DOS names are: an exact
// match is tried first, then the folder is searched for a name that reads
// the same in upper case. Files that DOS creates get the upper-case name.
//
// Divisions: handles and names; errno to DOS codes (one table); file
// services; search; clock, console and process; memory; the table.
#include "platform/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// Handles and names.

int root_fd = -1;

int root() {
    if (root_fd < 0) root_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return root_fd;
}

// The file type of each handle that open or create gave out, so that the
// device information needs no further system call.
constexpr int known_handles = 256;
mode_t handle_type[known_handles];

uint16_t last_extended;
CriticalHandler critical_handler;

bool upper_equal(const char* host, const std::string& dos) {
    size_t i = 0;
    for (; host[i] != 0 && i < dos.size(); i++) {
        char c = host[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != dos[i]) return false;
    }
    return host[i] == 0 && i == dos.size();
}

// Looks in `dir` (relative to the root, "" for the root) for an entry whose
// upper-case name is `dos`. Gives the host name, or "" when there is none.
// The root as a directory stream as well, kept for the run: a search there
// rewinds it and reads it again, and so costs no open, close or checks of a
// new stream. The slot run only ever looks in the root.
DIR* root_listing() {
    static DIR* listing;
    if (listing == nullptr && root() >= 0) listing = fdopendir(root_fd);
    return listing;
}

std::string find_any_case(const std::string& dir, const std::string& dos) {
    DIR* d = dir.empty() ? root_listing() : nullptr;
    bool own = d == nullptr;
    if (own) {
        int fd =
            openat(root(), dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return "";
        d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            return "";
        }
    } else {
        rewinddir(d);
    }
    std::string found;
    while (dirent* de = readdir(d))
        if (upper_equal(de->d_name, dos)) {
            found = de->d_name;
            break;
        }
    if (own) closedir(d);
    return found;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return fstatat(root(), path.empty() ? "." : path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// A qualified DOS name as a host path relative to the root. `error` becomes
// 3 when a directory on the way does not exist (or the name is not on C:),
// and 2 when only the last part is missing; the path then ends in the DOS
// form of that part, which is what a creation uses.
struct HostPath {
    std::string path;
    uint8_t error;
    bool stated = false;  // st: the lstat of the last part, found by its own name
    struct stat st = {};
};

HostPath host_path(const char* name) {
    HostPath r{"", 0};
    if ((name[0] != 'C' && name[0] != 'c') || name[1] != ':' || (name[2] != '\\' && name[2] != '/'))
        return {"", dos_path_not_found};
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = name + 3;; p++) {
        if (*p == 0 || *p == '\\' || *p == '/') {
            parts.push_back(part);
            part.clear();
            if (*p == 0) break;
        } else {
            part += *p;
        }
    }
    for (size_t i = 0; i < parts.size(); i++) {
        bool last = i + 1 == parts.size();
        std::string candidate = r.path.empty() ? parts[i] : r.path + "/" + parts[i];
        if (parts[i].empty()) {
            if (!last) return {"", dos_path_not_found};
            r.path = candidate;
            break;
        }
        struct stat st;
        if (fstatat(root(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            std::string host = find_any_case(r.path, parts[i]);
            if (!host.empty())
                candidate = r.path.empty() ? host : r.path + "/" + host;
            else
                r.error = last ? dos_file_not_found : dos_path_not_found;
        } else if (last) {
            r.stated = true;
            r.st = st;
        }
        if (!last && (r.error != 0 || !is_directory(candidate))) return {"", dos_path_not_found};
        r.path = candidate;
    }
    return r;
}

// ---------------------------------------------------------------------------
// errno to DOS codes: the one table. `critical` rows are device failures,
// which DOS reports through interrupt 24h rather than as an error code.

struct ErrnoRow {
    int number;
    uint8_t dos_error;
    uint16_t extended;
    bool critical;
    uint8_t critical_code;
};

constexpr uint8_t general_failure = 0x0C;

const ErrnoRow errno_table[] = {
    {ENOENT, dos_file_not_found, 2, false, 0},
    {ENOTDIR, dos_path_not_found, 3, false, 0},
    {ELOOP, dos_path_not_found, 3, false, 0},
    {ENAMETOOLONG, dos_path_not_found, 3, false, 0},
    {EMFILE, dos_too_many_open_files, 4, false, 0},
    {ENFILE, dos_too_many_open_files, 4, false, 0},
    {EACCES, dos_access_denied, dos_ext_access_denied, false, 0},
    {EPERM, dos_access_denied, dos_ext_access_denied, false, 0},
    {EISDIR, dos_access_denied, dos_ext_access_denied, false, 0},
    {ETXTBSY, dos_access_denied, dos_ext_sharing_violation, false, 0},
    {EBUSY, dos_access_denied, dos_ext_sharing_violation, false, 0},
    {EAGAIN, dos_access_denied, dos_ext_lock_violation, false, 0},
    {ENOSPC, dos_access_denied, dos_ext_cannot_make_entry, false, 0},
    {EDQUOT, dos_access_denied, dos_ext_cannot_make_entry, false, 0},
    {EMLINK, dos_access_denied, dos_ext_cannot_make_entry, false, 0},
    {EFBIG, dos_access_denied, dos_ext_access_denied, false, 0},
    {ENOMEM, dos_insufficient_memory, 8, false, 0},
    {EBADF, 6, 6, false, 0},
    {EINVAL, 1, 1, false, 0},
    {EOVERFLOW, 1, 1, false, 0},
    {EROFS, 0, 19, true, critical_write_protected},
    {ENXIO, 0, 20, true, critical_unknown_unit},
    {ENODEV, 0, 20, true, critical_unknown_unit},
    {ENOMEDIUM, 0, 21, true, critical_not_ready},
    {EMEDIUMTYPE, 0, 26, true, critical_unknown_media},
    {EIO, 0, 31, true, general_failure},
};

// Anything not in the table is taken as a failure of the disk itself.
constexpr ErrnoRow unknown_errno = {0, 0, 31, true, general_failure};

const ErrnoRow& errno_row(int number) {
    for (const ErrnoRow& row : errno_table)
        if (row.number == number) return row;
    return unknown_errno;
}

// The DOS error for the current errno. A device failure goes to the
// critical-error handler, which does not come back.
uint8_t dos_error(int number = errno) {
    const ErrnoRow& row = errno_row(number);
    last_extended = row.extended;
    if (row.critical && critical_handler != nullptr) critical_handler({row.critical_code, true});
    if (row.critical) return 31;
    return row.dos_error;
}

DosResult fail(int number = errno) { return {0, dos_error(number)}; }

// A write that the disk could not take in full is not an error for DOS: it
// reports fewer bytes written.
bool is_no_room(int number) { return number == ENOSPC || number == EDQUOT || number == EFBIG; }

// ---------------------------------------------------------------------------
// File services.

uint8_t posix_current_drive() { return 2; }

uint16_t posix_free_space(uint8_t drive) { return drive == 0 || drive == 3 ? 1 : 0xFFFF; }

uint8_t posix_current_directory(uint8_t drive, char* path64) {
    if (drive != 0 && drive != 3) return 15;
    path64[0] = 0;
    return 0;
}

void note_handle(int fd, mode_t type) {
    if (fd < known_handles) handle_type[fd] = type;
}

// Opens, and gives back DOS's answers for what a host allows: a directory
// is refused, and a FIFO or device must not block the open.
DosResult open_host(const std::string& path, int flags) {
    int fd;
    do fd = openat(root(), path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail();
    if (fd <= 2) {
        // Standard handles closed at start: a file must not become one, or
        // the report would be written into it.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) return fail();
        fd = moved;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        return fail(saved);
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    note_handle(fd, st.st_mode & S_IFMT);
    return {static_cast<uint16_t>(fd), 0};
}

int access_flags(uint8_t access) {
    if (access == access_read) return O_RDONLY;
    return access == access_write ? O_WRONLY : O_RDWR;
}

DosResult posix_open(const char* name, uint8_t access) {
    if (access > access_read_write) return {0, 12};
    HostPath p = host_path(name);
    if (p.error != 0) {
        last_extended = p.error;
        return {0, p.error};
    }
    return open_host(p.path, access_flags(access));
}

DosResult posix_create(const char* name, uint16_t) {
    HostPath p = host_path(name);
    if (p.error == dos_path_not_found) {
        last_extended = p.error;
        return {0, p.error};
    }
    return open_host(p.path, O_RDWR | O_CREAT | O_TRUNC);
}

uint8_t posix_close(uint16_t handle) {
    if (close(handle) != 0 && errno != EINTR) return dos_error();
    return 0;
}

DosResult posix_read(uint16_t handle, void* buf, uint16_t count) {
    ssize_t n;
    do n = read(handle, buf, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail();
    return {static_cast<uint16_t>(n), 0};
}

// A write of 0 bytes cuts the file at the current position.
DosResult cut_file(uint16_t handle) {
    if (handle < known_handles && handle_type[handle] != S_IFREG) return {0, 0};
    off_t at = lseek(handle, 0, SEEK_CUR);
    if (at < 0) return fail();
    if (ftruncate(handle, at) != 0) return fail();
    return {0, 0};
}

DosResult posix_write(uint16_t handle, const void* buf, uint16_t count) {
    if (count == 0) return cut_file(handle);
    const char* p = static_cast<const char*>(buf);
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = write(handle, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (is_no_room(errno)) break;
            if (done != 0) break;
            return fail();
        }
        if (n == 0) break;
        done = static_cast<uint16_t>(done + n);
    }
    return {done, 0};
}

// Positions are 32-bit on DOS; a file of 2 GiB or more cannot be measured,
// rather than being measured wrong.
DosPosition posix_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    int whence = origin == seek_from_start     ? SEEK_SET
                 : origin == seek_from_current ? SEEK_CUR
                                               : SEEK_END;
    off_t at = lseek(handle, offset, whence);
    if (at < 0) return {0, dos_error()};
    if (at > 0x7FFFFFFF) return {0, dos_error(EOVERFLOW)};
    return {static_cast<uint32_t>(at), 0};
}

DosResult posix_device_info(uint16_t handle) {
    mode_t type;
    if (handle >= 3 && handle < known_handles && handle_type[handle] != 0) {
        type = handle_type[handle];
    } else {
        struct stat st;
        if (fstat(handle, &st) != 0) return fail();
        type = st.st_mode & S_IFMT;
    }
    if (type != S_IFCHR) return {0x0002, 0};  // a file on drive C:
    uint16_t info = device_is_character;
    if (isatty(handle)) info |= device_console_input | device_console_output;
    return {info, 0};
}

uint8_t posix_set_device_info(uint16_t, uint16_t) { return 0; }

// ---------------------------------------------------------------------------
// Search: find first gathers every match at once; find next hands them out.

uint8_t* transfer_address;
std::vector<std::string> matches;
size_t next_match;

// The eleven characters of an 8.3 name, blank-padded; false when the host
// name has no 8.3 form and so cannot be seen from DOS.
bool fcb_form(const std::string& name, char out[11], bool pattern) {
    memset(out, ' ', 11);
    if (name.empty() || name == "." || name == "..") return false;
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
        return false;
    auto fill = [&](const std::string& s, char* to, size_t width) {
        for (size_t i = 0; i < s.size(); i++) {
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
    };
    return fill(base, out, 8) && fill(ext, out + 8, 3);
}

bool fcb_match(const char pattern[11], const char name[11]) {
    for (int i = 0; i < 11; i++)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

void dos_name(const char fcb[11], char* out) {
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
bool is_ordinary(const std::string& path, struct stat* st) {
    return fstatat(root(), path.c_str(), st, 0) == 0 && S_ISREG(st->st_mode);
}

// The read-only attribute: a file that this process may not write.
bool access_allows_write(const struct stat& st) {
    static const uid_t user = geteuid();
    static const gid_t group = getegid();
    if (user == 0) return true;
    if (st.st_uid == user) return st.st_mode & S_IWUSR;
    if (st.st_gid == group) return st.st_mode & S_IWGRP;
    return st.st_mode & S_IWOTH;
}

uint8_t fill_record(const std::string& path, const char fcb[11]) {
    struct stat st;
    if (!is_ordinary(path, &st)) return 18;
    uint8_t* r = transfer_address;
    memset(r, 0, search_record_size);
    r[0x15] = static_cast<uint8_t>(0x20 | (access_allows_write(st) ? 0 : 0x01));
    uint32_t size = st.st_size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(st.st_size);
    for (int i = 0; i < 4; i++) r[0x1A + i] = static_cast<uint8_t>(size >> (8 * i));
    dos_name(fcb, reinterpret_cast<char*>(r + search_record_name));
    return 0;
}

uint8_t hand_out_match() {
    while (next_match < matches.size()) {
        const std::string& path = matches[next_match++];
        size_t slash = path.rfind('/');
        std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        char fcb[11];
        if (fcb_form(leaf, fcb, false) && fill_record(path, fcb) == 0) return 0;
    }
    return 18;  // no more files
}

void posix_set_transfer_address(uint8_t* record43) { transfer_address = record43; }

uint8_t posix_find_first(const char* pattern, uint16_t) {
    matches.clear();
    next_match = 0;
    std::string full = pattern;
    size_t cut = full.find_last_of("\\/");
    std::string leaf = full.substr(cut + 1);
    HostPath dir = host_path(full.substr(0, cut + 1).c_str());
    if (dir.error != 0) {
        last_extended = dos_path_not_found;
        return dos_path_not_found;
    }
    std::string prefix = dir.path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    char want[11];
    if (!fcb_form(leaf, want, true)) return dos_file_not_found;
    bool wildcard = leaf.find_first_of("*?") != std::string::npos;
    std::string exact = prefix.empty() ? leaf : prefix + "/" + leaf;
    struct stat st;
    if (!wildcard && fstatat(root(), exact.c_str(), &st, 0) == 0) {
        matches.push_back(exact);
    } else {
        int fd = openat(root(), prefix.empty() ? "." : prefix.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return dos_error();
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            return dos_error();
        }
        while (dirent* de = readdir(d)) {
            char have[11];
            if (fcb_form(de->d_name, have, false) && fcb_match(want, have))
                matches.push_back(prefix.empty() ? de->d_name : prefix + "/" + de->d_name);
        }
        closedir(d);
    }
    uint8_t r = hand_out_match();
    if (r != 0) {
        last_extended = dos_file_not_found;
        return dos_file_not_found;
    }
    return 0;
}

uint8_t posix_find_next() { return hand_out_match(); }

uint8_t posix_remove(const char* name) {
    HostPath p = host_path(name);
    if (p.error != 0) {
        last_extended = p.error;
        return p.error;
    }
    // DOS refuses to delete a read-only file; here that is a file the
    // process may not write.
    struct stat st;
    bool stated = p.stated;
    if (stated)
        st = p.st;
    else
        stated = fstatat(root(), p.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stated && S_ISDIR(st.st_mode)) return dos_error(EISDIR);
    if (faccessat(root(), p.path.c_str(), W_OK, 0) != 0 && errno == EACCES)
        return dos_error(EACCES);
    if (unlinkat(root(), p.path.c_str(), 0) != 0) return dos_error();
    return 0;
}

uint16_t posix_extended_error() { return last_extended; }
uint8_t posix_version() { return 5; }
void posix_reset_disk() {}

// ---------------------------------------------------------------------------
// Clock, console and process.

SystemTime posix_time() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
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

bool own_terminal(termios* t) { return tcgetattr(0, t) == 0 && tcgetpgrp(0) == getpgrp(); }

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
    tcsetattr(0, TCSANOW, &t);
}

void put_terminal_back() {
    if (terminal_changed) tcsetattr(0, TCSANOW, &saved_terminal);
    terminal_changed = false;
}

// A run stopped from outside still leaves the terminal as it found it.
void on_stop_signal(int sig) {
    put_terminal_back();
    signal(sig, SIG_DFL);
    raise(sig);
}

void posix_ignore_break() {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the run
    signal(SIGXFSZ, SIG_IGN);  // nor a file size limit: the write comes up short
    signal(SIGTERM, on_stop_signal);
    signal(SIGHUP, on_stop_signal);
}

// The wait: type-ahead dropped (TCSAFLUSH), one byte read without echo.
// Every key must reach us as a byte: Ctrl-C and Ctrl-\ (ISIG), Ctrl-V and
// Ctrl-O (IEXTEN), and Ctrl-S and Ctrl-Q, which flow control (IXON) would
// otherwise keep, leaving the wait unended and the output stopped.
uint8_t posix_flush_and_read_key() {
    termios t;
    if (tcgetattr(0, &t) == 0) {
        if (!terminal_changed) saved_terminal = t;
        terminal_changed = true;
        before_key = t;
        raw_for_key = true;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(0, TCSAFLUSH, &t);
    }
    unsigned char c = 0;
    ssize_t n;
    do n = read(0, &c, 1);
    while (n < 0 && errno == EINTR);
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
        tcsetattr(0, TCSANOW, &before_key);
    }
}

void posix_terminate(uint8_t status) {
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

// Distance from the start of the program image, as two 16-bit halves: the
// same for every run of one build, whatever address the image was loaded at.
extern "C" char __executable_start;

static CallSite posix_call_site(const void* return_address) {
    auto linear = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(return_address) -
                                        reinterpret_cast<uintptr_t>(&__executable_start));
    return {static_cast<uint16_t>(linear >> 16), static_cast<uint16_t>(linear)};
}

const SystemServices posix_services = {
    posix_current_drive,
    posix_free_space,
    posix_current_directory,
    posix_open,
    posix_create,
    posix_close,
    posix_read,
    posix_write,
    posix_seek,
    posix_device_info,
    posix_set_device_info,
    posix_set_transfer_address,
    posix_find_first,
    posix_find_next,
    posix_remove,
    posix_extended_error,
    posix_version,
    posix_reset_disk,
    posix_time,
    posix_console_out,
    posix_get_break,
    posix_set_break,
    posix_ignore_break,
    posix_flush_and_read_key,
    posix_flush_keys,
    posix_terminate,
    posix_install_critical_handler,
    posix_restore_critical_handler,
    posix_allocate,
    posix_release,
    posix_call_site,
};
