// Stop signals. `systemctl stop`, a shutdown, a hang-up or a supervisor's
// stop during a copy would leave the slot file half written, and the next
// run repairs it only if that hour has a source for that slot. So the stop
// signals are held from the open of a file for writing until its close (a
// slot file of 90 MB takes under a second), and acted on then: the run's
// files are closed and the process ends as the signal would (its default
// action, raised again), and -v says so.
//
// The signals held are those that end a process by default and that a
// service manager or supervisor sends to stop one: SIGTERM (systemd,
// init scripts, runit, s6, supervisord, docker, kill), SIGHUP (systemd's
// SendSIGHUP=, a terminal hung up), SIGUSR1 and SIGUSR2 (supervisord and
// docker let a stop signal be chosen). SIGINT and SIGQUIT are ignored
// during the whole run anyway (the DOS break setting); SIGKILL cannot be
// held, and is what TimeoutStopSec= ends in; SIGABRT (a watchdog, abort())
// asks for the state as it is; SIGXCPU comes from a CPU limit, whose hard
// limit is SIGKILL anyway. A signal that arrives while no file is open for
// writing ends the run at once.
#include "platform/posix_stop.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/posix_verbose.h"

namespace {

const struct {
    int number;
    const char* name;
} stops[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};

// Made at its first use, the same for the whole run.
sigset_t stop_signals;
bool stop_signals_made;

const sigset_t& stop_set() {
    if (!stop_signals_made) {
        sigemptyset(&stop_signals);
        for (const auto& stop : stops) sigaddset(&stop_signals, stop.number);
        stop_signals_made = true;
    }
    return stop_signals;
}

// The descriptors open for writing, by number, and which of them a create
// gave. The file channels create a missing file, close it and open it again
// for the writing itself: the signals stay held from that close to the open
// that follows (`after_create`), so a stop never leaves a slot file made
// and left empty.
constexpr int tracked = 1024;
bool writing[tracked];
bool created[tracked];
int writers;
bool after_create;
char created_name[posix_name_max];

// The file whose close let a held signal through, for the note.
char held_until[posix_name_max];
char names[16][posix_name_max];
int name_fd[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

void remember_name(int fd, const char* path) {
    for (int i = 0; i < 16; i++)
        if (name_fd[i] < 0 || name_fd[i] == fd) {
            name_fd[i] = fd;
            names[i][0] = 0;
            if (path != nullptr) {
                size_t n = strnlen(path, posix_name_max - 1);
                memcpy(names[i], path, n);
                names[i][n] = 0;
            }
            return;
        }
}

const char* name_for(int fd) {
    for (int i = 0; i < 16; i++)
        if (name_fd[i] == fd) return names[i];
    return "";
}

void forget_name(int fd) {
    for (int& f : name_fd)
        if (f == fd) f = -1;
}

// Which file held a signal is for -v's note alone: a run without it does
// not ask.
void release(const char* closed) {
    sigset_t pending;
    if (closed != nullptr && posix_verbose && sigpending(&pending) == 0)
        for (const auto& stop : stops)
            if (sigismember(&pending, stop.number)) {
                size_t n = strnlen(closed, posix_name_max - 1);
                memcpy(held_until, closed, n);
                held_until[n] = 0;
            }
    sigprocmask(SIG_UNBLOCK, &stop_set(), nullptr);  // a held signal is taken here
}

void put(char* line, size_t& n, const char* text) {
    size_t k = strlen(text);
    if (n + k > 300) k = 300 - n;
    for (size_t i = 0; i < k; i++) line[n + i] = text[i];
    n += k;
}

}  // namespace

void install_stop_handler(void (*handler)(int)) {
    struct sigaction a = {};
    a.sa_handler = handler;
    a.sa_mask = stop_set();
    for (const auto& stop : stops) sigaction(stop.number, &a, nullptr);
}

void hold_stops_for_open() { sigprocmask(SIG_BLOCK, &stop_set(), nullptr); }

void opened_for_writing(int fd, const char* path, bool by_create) {
    if (fd >= 0 && fd < tracked && !writing[fd]) {
        writing[fd] = true;
        created[fd] = by_create;
        writers++;
        remember_name(fd, path);
    }
    bool was_after_create = after_create;
    after_create = false;
    if (writers == 0) release(was_after_create ? created_name : nullptr);
}

void closed_file(int fd) {
    if (fd < 0 || fd >= tracked || !writing[fd]) return;
    writing[fd] = false;
    writers--;
    char name[posix_name_max];
    strcpy(name, name_for(fd));
    forget_name(fd);
    if (created[fd]) {
        after_create = true;
        strcpy(created_name, name);
        return;
    }
    if (writers == 0) release(name);
}

void settle_stop_signals() {
    bool was_after_create = after_create;
    after_create = false;
    if (writers == 0) release(was_after_create ? created_name : nullptr);
}

void end_as_signal(int sig) {
    if (posix_verbose) {
        char line[320];
        size_t n = 0;
        put(line, n, "kutavrin: stopped by ");
        const char* name = "a signal";
        for (const auto& stop : stops)
            if (stop.number == sig) name = stop.name;
        put(line, n, name);
        if (held_until[0] != 0) {
            put(line, n, ", held until ");
            put(line, n, held_until);
            put(line, n, " was closed");
        }
        line[n++] = '\n';
        for (size_t done = 0; done < n;) {
            ssize_t w = write(2, line + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
    signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    _exit(128 + sig);  // never reached: the default action ends the process
}
