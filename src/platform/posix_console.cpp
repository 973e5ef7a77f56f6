// The POSIX backend's clock, console and process: the time of day, the
// console output, break checking and the key wait on the terminal, and the
// end of the run, which gives the folder lock back.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix_backend.h"
#include "platform/posix_lock.h"
#include "platform/posix_stop.h"

namespace {

// Standard input is asked whether it is a terminal by several services; a
// descriptor that is not one cannot become one during the run (the run
// never replaces it), so that answer is kept.
bool input_not_terminal;

}  // namespace

bool is_terminal(int fd) {
    if (fd == 0 && input_not_terminal) return false;
    bool yes = isatty(fd);
    if (fd == 0 && !yes) input_not_terminal = true;
    return yes;
}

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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
