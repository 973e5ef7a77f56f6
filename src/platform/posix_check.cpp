// --check and --dry-run.
//
// A dry run is a verbose run over the backend that writes nothing. A check
// is many of them: a run stops at its first failure, so each source is
// judged by a run of its own, in a child process, which passes over the
// sources of the slots before it (they count as absent) and ends when the
// next slot begins. What the check says of a source is what that run said:
// its exit status, its report and its -v line. The child also tells the
// check, through a pipe, how long the source was and what its bytes held
// that the rules read otherwise than an operator may expect.
#include "platform/posix_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/posix_lock.h"
#include "platform/posix_read_only.h"
#include "platform/posix_verbose.h"
#include "platform/posix_watch.h"

namespace {

constexpr int hours = 25;  // 00 to 24: the last half second of the day is hour 24
constexpr int slots = 8;

SystemTime clock_reading;

SystemTime fixed_clock() { return clock_reading; }

// The moment a run reads as `hour`: its first second, but for hour 24.
SystemTime start_of(int hour) {
    if (hour == 24) return {23, 59, 59, 50};
    return {static_cast<uint8_t>(hour), 0, 0, 0};
}

// The table beneath the watched file services.
SystemServices unwatched;

// The clock of the run: set to `hour`, else the reading taken before.
void run_writing_nothing(int hour) {
    if (hour != hour_now) clock_reading = start_of(hour);
    write_nothing(linux_services);
    linux_services.time = fixed_clock;
    unwatched = linux_services;
    posix_verbose_on();
    watch_file_services(linux_services, unwatched);
}

// ---------------------------------------------------------------------------
// In the child: the slot it judges, and what it tells the check.

struct Told {
    bool reached;        // the slot began
    bool created;        // its source was absent: the probe created it
    bool measured;       //
    unsigned size;       // the source's length, as the probe measured it
    char source[8];      // its DOS name
    unsigned long nuls;  // what its data held, as far as the run read them
    bool lf, cr, cr_after_lf, ends_in_nul_after_line_end;
    long long ctrl_z_at;  // -1: none read
};

int judged_slot;
int told_fd = -1;
Told told;
int source_handle = -1;
void tell() {
    if (told_fd < 0) return;
    told.created = watched_source_created();
    ssize_t w = write(told_fd, &told, sizeof told);
    (void)w;
    close(told_fd);
    told_fd = -1;
}

void child_note(const RunNote& note) {
    if (note.kind == note_slot_begins && note.slot > judged_slot) {
        tell();
        _exit(0);
    }
    posix_note(note);
    if (note.kind != note_slot_begins) return;
    if (note.slot < judged_slot) {
        read_only_pass_over(note.source);
    } else if (note.slot == judged_slot) {
        told.reached = true;
        snprintf(told.source, sizeof told.source, "%s", note.source);
    }
}

void child_terminate(uint8_t status) {
    tell();
    posix_services.terminate(status);
}

bool is_source(const char* name) {
    const char* base = strrchr(name, '\\');
    base = base != nullptr ? base + 1 : name;
    return told.reached && strcmp(base, told.source) == 0;
}

const SystemServices* watched;  // the table the child's run uses, watched

DosResult child_open(const char* name, uint8_t access) {
    DosResult r = watched->open(name, access);
    if (r.error == 0 && access == access_read && is_source(name)) source_handle = r.value;
    return r;
}

// The bytes that the copy reads, looked at as they go by, up to the end of
// the data.
uint8_t last_byte, last_kept;
bool any_byte;
unsigned long long source_read;

void data_end() {
    told.ends_in_nul_after_line_end =
        any_byte && last_byte == 0 && (last_kept == '\r' || last_kept == '\n');
}

void look_at(const uint8_t* bytes, uint16_t n) {
    for (uint16_t i = 0; i < n; i++) {
        uint8_t b = bytes[i];
        if (b == 0x1A) {
            told.ctrl_z_at = static_cast<long long>(source_read + i);
            data_end();
            return;
        }
        if (b == 0) told.nuls++;
        if (b == '\n') told.lf = true;
        if (b == '\r') {
            told.cr = true;
            if (any_byte && last_byte == '\n') told.cr_after_lf = true;
        }
        if (b != 0) last_kept = b;
        last_byte = b;
        any_byte = true;
    }
}

DosResult child_read(uint16_t handle, void* buf, uint16_t count) {
    DosResult r = watched->read(handle, buf, count);
    if (r.error == 0 && handle == source_handle && told.ctrl_z_at < 0) {
        look_at(static_cast<const uint8_t*>(buf), r.value);
        source_read += r.value;
        if (r.value == 0) data_end();
    }
    return r;
}

DosPosition child_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    DosPosition p = watched->seek(handle, origin, offset);
    if (p.error == 0 && told.reached && !told.measured && origin == seek_from_end && offset == 0) {
        told.measured = true;
        told.size = p.value;
    }
    return p;
}

SystemServices child_below;

void become_child(int slot, int out, int err, int result) {
    judged_slot = slot;
    told.ctrl_z_at = -1;
    told_fd = result;
    int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(nothing, 0);
    dup2(out, 1);
    dup2(err, 2);
    child_below = linux_services;
    watched = &child_below;
    linux_services.open = child_open;
    linux_services.read = child_read;
    linux_services.seek = child_seek;
    linux_services.note = child_note;
    linux_services.terminate = child_terminate;
}

// ---------------------------------------------------------------------------
// In the check.

enum class Verdict { absent, empty, installs, fails };

struct Judged {
    Verdict verdict;
    unsigned size;
    char source[16];
    char message[64];  // the report's message
    char cause[400];   // the run's -v line for the failure, without its prefix
    Told told;
};

int failures, installs, empties;

// Everything the child wrote to `fd`, cut to fit.
size_t take(int fd, char* to, size_t room) {
    size_t got = 0;
    for (;;) {
        char junk[512];
        char* at = got + 1 < room ? to + got : junk;
        size_t want = got + 1 < room ? room - 1 - got : sizeof junk;
        ssize_t n = read(fd, at, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (at != junk) got += static_cast<size_t>(n);
    }
    to[got] = 0;
    close(fd);
    return got;
}

[[noreturn]] void cannot_check(const char* what) {
    fprintf(stderr, "kutavrin: cannot check: %s: %s\n", what, strerror(errno));
    exit(2);
}

// Runs the child for one slot of `hour`; true in the child.
bool judge(int hour, int slot, Judged* j) {
    int out[2], err[2], result[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
        cannot_check("pipe");
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) cannot_check("fork");
    if (child == 0) {
        close(out[0]), close(err[0]), close(result[0]);
        run_writing_nothing(hour);
        become_child(slot, out[1], err[1], result[1]);
        return true;
    }
    close(out[1]), close(err[1]), close(result[1]);
    char report[4096], lines[16384];
    take(out[0], report, sizeof report);
    take(err[0], lines, sizeof lines);
    Told t{};
    ssize_t n = read(result[0], &t, sizeof t);
    close(result[0]);
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) cannot_check("wait");
    *j = {};
    j->told = n == static_cast<ssize_t>(sizeof t) ? t : Told{};
    if (j->told.reached)
        snprintf(j->source, sizeof j->source, "%.7s", j->told.source);
    else
        snprintf(j->source, sizeof j->source, "slot %c", static_cast<char>('0' + slot));
    j->size = j->told.size;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        j->verdict = j->told.created ? Verdict::absent
                     : j->size == 0  ? Verdict::empty
                                     : Verdict::installs;
        return false;
    }
    j->verdict = Verdict::fails;
    // "\r\nMessage in module KUTAVRIN at address ...\r\n"
    const char* m = report[0] == '\r' ? report + 2 : report;
    const char* in = strstr(m, " in module ");
    if (WIFEXITED(status) && in != nullptr)
        snprintf(j->message, sizeof j->message, "%.*s", static_cast<int>(in - m), m);
    else
        snprintf(j->message, sizeof j->message, "the check of this slot ended unexpectedly");
    // The last line is the failure's.
    size_t length = strlen(lines);
    while (length > 0 && lines[length - 1] == '\n') lines[--length] = 0;
    const char* last = strrchr(lines, '\n');
    last = last != nullptr ? last + 1 : lines;
    const char* colon = strstr(last, ": ");
    if (strncmp(last, "kutavrin: ", 10) == 0 && colon != nullptr) {
        const char* after_slot = strstr(last + 10, ": ");
        if (strncmp(last + 10, "slot ", 5) == 0 && after_slot != nullptr) colon = after_slot;
        snprintf(j->cause, sizeof j->cause, "%s", colon + 2);
    }
    return false;
}

void warn(const Judged& j, const char* what) { printf("%s: warning: %s\n", j.source, what); }

void report(const Judged& j) {
    if (j.verdict == Verdict::fails) {
        // A cause that names the source as it is on disk starts the line.
        size_t n = strlen(j.source);
        bool names_source = strncmp(j.cause, j.source, n) == 0 && j.cause[n] == ':';
        if (names_source)
            printf("%s (the run would fail: %s)\n", j.cause, j.message);
        else if (j.cause[0] != 0 && strcmp(j.cause, j.message) != 0)
            printf("%s: %s (the run would fail: %s)\n", j.source, j.cause, j.message);
        else
            printf("%s: the run would fail: %s\n", j.source, j.message);
    }
    const Told& t = j.told;
    if (t.lf && !t.cr)
        warn(j, "LF line ends only: the run reads it as one line");
    else if (t.cr_after_lf)
        warn(j, "a CR right after an LF does not end a line");
    if (t.nuls != 0) warn(j, "NUL bytes are dropped");
    if (t.ends_in_nul_after_line_end) warn(j, "a NUL after the last line end adds an empty line");
    if (t.ctrl_z_at >= 0 && t.size > t.ctrl_z_at + 1)
        warn(j, "the data after a Ctrl-Z are not copied");
}

// Case variants of a source name that the run does not see: it reads one
// host file for a DOS name.
void warn_case_variants(int hour) {
    DIR* d = opendir(".");
    if (d == nullptr) return;
    int count[slots] = {};
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strlen(n) != 7 || n[0] - '0' != hour / 10 || n[1] - '0' != hour % 10 || n[2] < '1' ||
            n[2] > '8' || n[3] != '.' || n[4] != '2' || (n[5] | 32) != 's' || (n[6] | 32) != 'a')
            continue;
        count[n[2] - '1']++;
    }
    closedir(d);
    for (int s = 0; s < slots; s++)
        if (count[s] > 1)
            printf("%02d%d.2SA: warning: %d names differ only in case; the run reads one of them\n",
                   hour, s + 1, count[s]);
}

// A slot file that this identity may not write fails the first run that
// installs its slot.
void warn_slot_files() {
    for (int s = 1; s <= slots; s++) {
        char name[16];
        snprintf(name, sizeof name, "TAVRIN%d.SYS", s);
        if (faccessat(AT_FDCWD, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0 &&
            faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            printf("%s: warning: the run may not write it: %s\n", name, strerror(errno));
    }
}

// A cell of the grid: four characters at most.
void cell(const Judged& j, char out[8]) {
    unsigned size = j.size;
    if (j.verdict == Verdict::fails)
        snprintf(out, 8, "!");
    else if (j.verdict == Verdict::absent)
        snprintf(out, 8, "-");
    else if (size <= 9999)
        snprintf(out, 8, "%u", size);
    else if (size <= 999u * 1024)
        snprintf(out, 8, "%uK", (size + 1023) / 1024);
    else
        snprintf(out, 8, "%uM", (size + 1024 * 1024 - 1) / (1024 * 1024));
}

// The hour that a run would read from the clock reading: hundredths of 50
// and more count as the next second, which may carry into the hour.
int current_hour() {
    const SystemTime& t = clock_reading;
    int hour = t.hour;
    if (t.hundredths >= 50 && t.second == 59 && t.minute == 59) hour++;
    return hour;
}

// Taken from the heap by the check alone, so that a run's data stay small.
Judged (*judged)[slots];

void print_grid(int now) {
    printf("\nhour  ");
    for (int s = 1; s <= slots; s++) printf("%5d", s);
    printf("\n");
    for (int h = 0; h < hours; h++) {
        printf("%s%02d   ", h == now ? ">" : " ", h);
        for (int s = 0; s < slots; s++) {
            char c[8];
            cell(judged[h][s], c);
            printf("%5s", c);
        }
        printf("\n");
    }
    printf("(size in bytes, K or M past 9999; - absent, 0 empty, ! would fail; > now)\n");
}

}  // namespace

void prepare_dry_run(int hour) {
    posix_read_only_run();
    if (hour == hour_now) clock_reading = posix_services.time();
    run_writing_nothing(hour);
}

void check_sources(int hour) {
    int first = hour, last = hour;
    posix_read_only_run();
    clock_reading = posix_services.time();  // once, for every child of the current hour
    int now = current_hour();
    if (hour == hour_now) first = last = now;
    if (hour == every_hour) first = 0, last = hours - 1;
    // The check holds the folder shared from its start (its children share
    // the hold), so that a run that holds it now makes the check wait once,
    // not every child in turn, and a run started meanwhile waits until the
    // check has read it all.
    if (hold_folder().outcome == Hold::busy) {
        fprintf(stderr, "kutavrin: cannot check: %s\n", lock_busy_reason);
        exit(2);
    }
    judged = static_cast<Judged(*)[slots]>(calloc(hours, sizeof *judged));
    if (judged == nullptr) cannot_check("memory");
    warn_slot_files();
    for (int h = first; h <= last; h++) {
        int stop = 0;
        warn_case_variants(h);
        for (int s = 1; s <= slots; s++) {
            Judged& j = judged[h][s - 1];
            // A run in the current hour reads the clock; any other is set.
            if (judge(hour == hour_now ? hour_now : h, s, &j)) return;
            report(j);
            if (j.verdict == Verdict::fails) {
                failures++;
                if (stop == 0) stop = s;
            } else if (j.verdict == Verdict::installs) {
                installs++;
            } else if (j.verdict == Verdict::empty) {
                empties++;
            }
        }
        if (stop != 0)
            printf("hour %02d: a run would stop at slot %d (%s), leaving the slots after it\n", h,
                   stop, judged[h][stop - 1].source);
    }
    if (hour == every_hour) print_grid(now);
    if (hour == every_hour)
        printf("every hour: ");
    else
        printf("hour %02d: ", first);
    printf("%d source%s would install, %d empty would be deleted, %d would fail\n", installs,
           installs == 1 ? "" : "s", empties, failures);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kutavrin: write error: %s\n", strerror(errno));
        exit(2);
    }
    exit(failures != 0 ? 1 : 0);
}
