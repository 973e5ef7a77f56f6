"""The fault sweep: a full run of the real program in a folder with slot
sources of every kind, once for each system call that the run makes, with
that call failing (each errno that the call can give, or a short read or
write).

Whatever fails, a run must end with 0 or 255 and never by a signal or a
hang; on 255 standard output holds exactly one report (or the two that a
failing close at exit gives, with one address); sources with data and other
hours' files are never changed; the slots before the failure are done and
those after it untouched; nothing appears beside the folder; no file is left
open; and a second run without the fault puts every slot right. A run that
ends 0 has done every slot, whatever failed ("no such file" from a listing
or from a listed name is no missing source); an interrupted call changes
nothing, and neither does a failing flock (busy for a moment, or a file
system without locks). Slot files are judged as DOS sees them: by the
upper-case name, else the first case variant.

Every call fails at least once. Each call that differs from the ones before
it in what it does, on which file and for which name fails with every
fault; its repetitions (the entries of one directory listing, the blocks of
one copy) take the faults in turn. So the case list follows from the run,
and is the same on every machine.

So that no call escapes: every host call that the program imports must be
one that the preloaded library fails, or one named in NOT_SWEPT with the
reason; every call that a clean run makes must have its errnos here; and
the sweep prints which calls the clean runs made and which it failed.
"""
import concurrent.futures
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (found through the line above)

PROGRAM = harness.PROGRAM
SHIM = os.path.abspath(os.environ.get("SWEEP_SHIM", "build/release/tests/sweep/sweep_shim.so"))
TIMEOUT = 30  # seconds a run may take before it counts as a hang (a busy machine)

# What each call can answer, as its manual page gives it, with EIO, which
# any call that reaches a disk can meet, and without EBADF and EFAULT, which
# a correct call never gets. A call missing here fails the sweep.
_OPEN = ["EACCES", "EAGAIN", "EDQUOT", "EEXIST", "EFBIG", "EINTR", "EINVAL", "EIO", "EISDIR",
         "ELOOP", "EMFILE", "ENAMETOOLONG", "ENFILE", "ENODEV", "ENOENT", "ENOMEM", "ENOSPC",
         "ENOTDIR", "ENXIO", "EOVERFLOW", "EPERM", "EROFS", "ETXTBSY"]
_PATH = ["EACCES", "EIO", "ELOOP", "ENAMETOOLONG", "ENOENT", "ENOMEM", "ENOTDIR"]
ERRNOS = {
    "open": _OPEN,
    "openat": _OPEN,
    "close": ["EDQUOT", "EINTR", "EIO", "ENOSPC"],
    "read": ["EAGAIN", "EINTR", "EINVAL", "EIO", "EISDIR"],
    "write": ["EAGAIN", "EDQUOT", "EFBIG", "EINTR", "EINVAL", "EIO", "ENOSPC", "EPERM", "EPIPE"],
    "lseek": ["EINVAL", "ENXIO", "EOVERFLOW", "ESPIPE"],
    "fstat": ["EIO", "ENOMEM", "EOVERFLOW"],
    "statx": _PATH + ["EINTR", "EINVAL"],
    "ftruncate": ["EFBIG", "EINTR", "EINVAL", "EIO", "EPERM", "EROFS", "ETXTBSY"],
    "unlinkat": _PATH + ["EBUSY", "EINTR", "EISDIR", "EPERM", "EROFS"],
    "faccessat": _PATH + ["EINVAL", "EROFS", "ETXTBSY"],
    "renameat2": _PATH + ["EBUSY", "EDQUOT", "EEXIST", "EINTR", "EINVAL", "EISDIR", "EMLINK",
                          "ENOSPC", "ENOTEMPTY", "EPERM", "EROFS", "EXDEV"],
    "readlinkat": _PATH + ["EINVAL"],
    "getdents64": ["EINTR", "EINVAL", "EIO", "ENOENT", "ENOTDIR"],
    "fcntl": ["EAGAIN", "EINTR", "EINVAL", "EMFILE"],
    "flock": ["EINTR", "EINVAL", "ENOLCK", "EWOULDBLOCK"],
    "fchdir": ["EACCES", "EIO", "ENOTDIR"],
    "fstatat": _PATH + ["EOVERFLOW"],
    "fchmod": ["EIO", "EPERM", "EROFS"],
    "fchown": ["EIO", "ENOENT", "EPERM", "EROFS"],
    "getpwuid_r": ["EINTR", "EIO", "EMFILE", "ENFILE", "ENOMEM", "ERANGE"],
    "initgroups": ["ENOMEM", "EPERM"],
    "setgid": ["EINVAL", "EPERM"],
    "setuid": ["EAGAIN", "EINVAL", "EPERM"],
    "tcgetattr": ["EIO", "ENOTTY"],
    "tcsetattr": ["EINTR", "EINVAL", "EIO", "ENOTTY"],
    "tcgetpgrp": ["ENOTTY"],
    "tcflush": ["EINVAL", "EIO", "ENOTTY"],
    "isatty": ["ENOTTY"],
    "poll": ["EINTR", "EINVAL", "ENOMEM"],
    "nanosleep": ["EINTR", "EINVAL"],
    "localtime_r": ["EOVERFLOW"],
    "clock_gettime": ["EINVAL", "EOVERFLOW"],
}
TRANSFERS = {"read", "write"}
# Calls that a signal can interrupt: the program must try them again, so
# that an EINTR changes nothing.
INTERRUPTIBLE = {"open", "openat", "read", "write", "close", "ftruncate", "fstat", "statx",
                 "getdents64", "unlinkat", "flock", "renameat2", "readlinkat", "faccessat"}

# What the program imports that the library does not fail, and why: the
# sweep fails any other import that the library does not wrap, so that a
# new host call cannot escape it.
NOT_SWEPT = {
    "cannot fail": "getpid geteuid getegid getpgrp getresuid getresgid sigaction sigprocmask "
                   "sigpending sigemptyset sigaddset sigismember abort "
                   "__errno_location exit _exit raise signal getenv "
                   "strerror getopt_long __libc_start_main __cxa_finalize __cxa_atexit "
                   "_ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __gmon_start__",
    "memory and text, no host call": "memcpy memmove memset memchr strchr strcmp strcpy strcspn "
                                     "strlen strncmp strnlen strpbrk __memcpy_chk __strcpy_chk "
                                     "snprintf __snprintf_chk vsnprintf __vsnprintf_chk strncpy "
                                     "strrchr strstr __isoc99_sscanf",
    "allocate: failed by the fault backend and e2e LowMemory": "malloc free",
    "notes in memory what a child of fork does first (the C library keeps the first handlers "
    "without allocating), no host call": "__register_atfork",
    "standard error of -v and the --help and --version text, which a run without options "
    "never writes": "fwrite fprintf vfprintf __fprintf_chk __vfprintf_chk fflush puts",
    "the children of --check, its look at the folder's names and its standard output, which a "
    "run without options never makes":
        "fork pipe2 dup2 waitpid opendir readdir closedir calloc __printf_chk printf putchar fputs "
        "ferror",
}

# 2026-12-23 08:10:00 UTC: the hour prefix is 08.
CLOCK = "1798013400"

REPORT = harness.ANY_REPORT

class Fixture:
    """A folder and what a run must make of it.

    sources: slot sources, name -> bytes; others: files no run may touch;
    targets: slot files before the run; slots: for slots 1 to 8, the target's
    host name and what it holds after a run, None when the run leaves it as
    it was; absent: the sources that are missing, which a failed run may
    leave behind empty; fails_with: the report of a run without faults, None
    when that run succeeds; leftovers: what a run killed in its delete left
    under private names, which a run puts back (data) or removes (empty).
    """

    def __init__(self, name, sources, others, targets, slots, absent, fails_with=None,
                 user=None, leftovers=None):
        self.name, self.sources, self.others, self.targets = name, sources, others, targets
        self.slots, self.absent, self.fails_with = slots, absent, fails_with
        self.user = user  # the user id that owns the folder and runs the program
        self.leftovers = leftovers or {}

    def run_by(self, user, name):
        return Fixture(name, self.sources, self.others, self.targets, self.slots, self.absent,
                       self.fails_with, user, self.leftovers)

    def initial(self):
        return {**self.sources, **self.others, **self.targets, **self.leftovers}

    def put_back(self):
        """Each leftover's public name, and its data."""
        return [(p, p.split(".", 3)[3], d) for p, d in self.leftovers.items()]

    def after_run(self):
        """The folder after a run that ends 0."""
        state = {**self.others, **self.targets, **{n: d for n, d in self.sources.items() if d}}
        state.update({public: d for _, public, d in self.put_back() if d})
        for target, copied in self.slots:
            if copied is not None:
                state[target] = copied
        return state


def dos_view(state):
    """What each DOS name stands for: the upper-case host name when there is
    one, else the first of its case variants in byte order."""
    view = {}
    for name in sorted(state, key=lambda n: (n != n.upper(), n.encode())):
        view.setdefault(name.upper(), state[name])
    return view


LONG = b"".join(b"line %04d of the long source\r\n" % i for i in range(120))
OLD_TARGETS = {
    "TAVRIN1.SYS": b"old one\r\n",
    "TAVRIN2.SYS": b"old two\r\n",
    "tavrin5.sys": b"old five\r\n",
    "TAVRIN6.SYS": b"old six\r\n",
    "TAVRIN7.SYS": b"old seven\r\n",
    "TAVRIN8.SYS": b"old eight\r\n",
}
OTHERS = {
    "071.2SA": b"seven\r\n",
    "091.2SA": b"nine\r\n",
    "092.2SA": b"",
    "081.2SA.orig": b"a long name\r\n",
    "081.2SB": b"another extension\r\n",
    "notes.txt": b"the operator's\n",
}

# Slot n of hour 08 reads 08n.2SA.
EVERY_KIND = Fixture(
    "every kind of source",
    sources={
        "081.2SA": b"first line\r\nsecond\r\n",     # data
        "082.2SA": b"",                              # empty
        # 083: absent
        "084.2sa": b"lower\rcase\nstays\r\n",        # data, lower-case name
        "085.2SA": LONG + b"\x1aafter the end\r\n",  # data over several blocks
        # 086: absent
        "087.2sa": b"",                              # empty, lower-case name
        "088.2SA": b"x\ry\r\n\x00z",                 # data without a last line end
    },
    others=OTHERS,
    targets=OLD_TARGETS,
    slots=[
        ("TAVRIN1.SYS", b"first line\r\nsecond\r\n"),
        ("TAVRIN2.SYS", None),
        ("TAVRIN3.SYS", None),
        ("TAVRIN4.SYS", b"lower\r\ncase\nstays\r\n"),
        ("tavrin5.sys", LONG),
        ("TAVRIN6.SYS", None),
        ("TAVRIN7.SYS", None),
        ("TAVRIN8.SYS", b"x\r\ny\r\nz\r\n"),
    ],
    absent=["083.2SA", "086.2SA"])

# A run that fails with the target open and lines waiting for it, so that
# the closing at exit writes them out, and may fail again.
KEPT = b"kept\r\n" * 100
TOO_LONG = Fixture(
    "a line too long",
    sources={"081.2SA": KEPT + b"x" * 32767, "082.2SA": b"never reached\r\n"},
    others=OTHERS,
    targets={"TAVRIN1.SYS": b"old one\r\n", "TAVRIN2.SYS": b"old two\r\n"},
    slots=[("TAVRIN1.SYS", KEPT)] + [("TAVRIN%d.SYS" % n, None) for n in range(2, 9)],
    absent=[],
    fails_with=b"Illegal function call")

# Root may write where others may not: the same folder owned by and run
# as an unprivileged user takes the other side of every permission test.
NOBODY = 65534

# A slot file that another user made a link to a place outside the folder,
# where nothing is: a root run refuses it, and must create nothing there
# whatever fails. (A text value stands for a link to that path.)
PLANTED_LINK = Fixture(
    "a planted link",
    sources={"081.2SA": b"one\r\n", "082.2SA": b"two\r\n"},
    others=OTHERS,
    targets={"TAVRIN1.SYS": b"old one\r\n", "TAVRIN2.SYS": "../escaped"},
    slots=[("TAVRIN1.SYS", b"one\r\n")] + [("TAVRIN%d.SYS" % n, None) for n in range(2, 9)],
    absent=[],
    fails_with=b"Path/File access error")

# A run killed in its delete left a prepared source aside (slot 2's, which
# the next run puts back and installs) and the probe's empty file (slot 3's).
LEFTOVERS = Fixture(
    "what a killed delete left",
    sources={"081.2SA": b"one\r\n"},
    others=OTHERS,
    targets={"TAVRIN2.SYS": b"old two\r\n"},
    slots=[("TAVRIN1.SYS", b"one\r\n"), ("TAVRIN2.SYS", b"two\r\n")]
    + [("TAVRIN%d.SYS" % n, None) for n in range(3, 9)],
    absent=["08%d.2SA" % n for n in range(3, 9)],
    leftovers={".kutavrin-del.1-1.082.2SA": b"two\r\n", ".kutavrin-del.1-2.083.2SA": b""})

FIXTURES = [EVERY_KIND, TOO_LONG, LEFTOVERS]
if os.geteuid() == 0:
    FIXTURES += [EVERY_KIND.run_by(NOBODY, "every kind of source, as an unprivileged user"),
                 PLANTED_LINK]


def snapshot(folder):
    return harness.snapshot(folder, links=True)


def run(fixture, folder, log, call=None, fault=None, trace=False):
    shim = SHIM if fixture.user is None else harness.reachable(SHIM)
    env = dict(os.environ, LD_PRELOAD=shim, SWEEP_LOG=log, SWEEP_TIME=CLOCK, TZ="UTC")
    env.pop("FAKETIME", None)
    if call is not None:
        env["SWEEP_CALL"] = str(call)
        env["SWEEP_FAULT"] = fault if fault == "short" else str(getattr(errno, fault))
    if trace:
        env["SWEEP_TRACE"] = "1"
    if os.path.exists(log):
        os.unlink(log)
    try:
        who = {} if fixture.user is None else dict(user=fixture.user, group=fixture.user,
                                                     extra_groups=[])
        program = PROGRAM if fixture.user is None else harness.reachable(PROGRAM)
        r = subprocess.run([program], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT, **who)
        status, out, err = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        status, out, err = "hang", e.stdout or b"", e.stderr or b""
    lines = []
    if os.path.exists(log):
        with open(log) as f:
            lines = f.read().splitlines()
    return status, out, err, lines


def check_run(fixture, status, out, err, lines, state, report_may_lose=False):
    """What must hold after any run, faulty or not; gives the problems.
    `report_may_lose`: the fault was on standard output, whose lost bytes
    nothing can bring back. A run that ends 0 has done every slot: no
    failure, "no such file" included, may pass for a missing source."""
    problems = []
    if status not in (0, 255):
        problems.append("ended with %r (negative: a signal); stderr %r" % (status, err[-400:]))
        return problems
    if "end" not in lines:
        problems.append("did not end through exit")
    problems += ["left open: " + l for l in lines if l.startswith("leak")]
    if status == 0:
        if fixture.fails_with is not None:
            problems.append("exit 0 where the run must fail")
        if out != b"":
            problems.append("exit 0 with output %r" % out)
        if dos_view(state) != dos_view(fixture.after_run()):
            problems.append("exit 0 with the folder wrong: %s" % differences(fixture, state))
        return problems + folder_problems(fixture, state, failed=False)
    reports = REPORT.findall(out)
    whole = b"".join(b"\r\n%s in module KUTAVRIN at address %s\r\n" % r for r in reports) == out
    if not report_may_lose and (not whole or not 1 <= len(reports) <= 2
                                or len({a for _, a in reports}) != 1):
        problems.append("exit 255 with output %r" % out)
    problems += folder_problems(fixture, state)
    return problems


def folder_problems(fixture, state, failed=True):
    problems = []
    kept = {**fixture.others, **{n: d for n, d in fixture.sources.items() if d}}
    for name, data in kept.items():
        if state.get(name) != data:
            problems.append("%s changed: %r" % (name, state.get(name, "<gone>")[:60]))
    for name in [n for n, d in fixture.sources.items() if not d] + fixture.absent:
        if state.get(name, b"") != b"":
            problems.append("%s is not empty" % name)
    # What a killed delete left is never lost: under its private name or,
    # put back, under its own.
    for private, public, data in fixture.put_back():
        if data and data not in (state.get(private), state.get(public)):
            problems.append("%s lost: %r, %r" % (private, state.get(private), state.get(public)))
        if not data and state.get(private, b"") != b"":
            problems.append("%s is not empty" % private)
    # A target whose case variant was not found is created upper-case.
    known = set(fixture.initial()) | set(fixture.absent) | \
        {t for t, _ in fixture.slots} | {t.upper() for t, _ in fixture.slots} | \
        {public for _, public, _ in fixture.put_back()}
    for name in sorted(set(state) - known):
        problems.append("stray file %s" % name)
    if not failed:
        return problems
    # The slots before the failing one are done, the ones after it untouched;
    # the failing slot's target may hold the start of its lines.
    old, now = dos_view(fixture.initial()), dos_view(state)
    failing = None
    for n, (target, copied) in enumerate(fixture.slots, 1):
        have, before = now.get(target.upper()), old.get(target.upper())
        done = have == (before if copied is None else copied)
        if failing is None:
            if not done:
                failing = n
                if have != before and (copied is None or have is None
                                       or not copied.startswith(have)):
                    problems.append("slot %d's target holds %r" % (n, (have or b"")[:60]))
        elif have != before:
            problems.append("slot %d's target changed after slot %d failed" % (n, failing))
    return problems


def differences(fixture, state):
    state, want = dos_view(state), dos_view(fixture.after_run())
    names = sorted(set(state) | set(want))
    return ", ".join("%s: %r, not %r" % (n, state.get(n, "<absent>")[:40], want.get(n, "<absent>")[:40])
                     for n in names if state.get(n) != want.get(n))


def prepare(fixture, folder):
    for name, data in fixture.initial().items():
        path = os.path.join(folder, name)
        if isinstance(data, str):
            os.symlink(data, path)
            os.lchown(path, NOBODY, NOBODY)
            continue
        with open(path, "wb") as f:
            f.write(data)
        if fixture.user is not None:
            os.chown(path, fixture.user, fixture.user)
    if fixture.user is not None:
        os.chown(folder, fixture.user, fixture.user)


def clean_problems(fixture, status, out, err, lines, state):
    """A run without faults: exactly the fixture's outcome."""
    problems = check_run(fixture, status, out, err, lines, state)
    if fixture.fails_with is None:
        ok = status == 0
    else:
        reports = REPORT.findall(out)
        ok = status == 255 and len(reports) == 1 and reports[0][0] == fixture.fails_with \
            and dos_view(state) == dos_view(fixture.after_run())
    if not ok:
        problems.append("ended %r with %r: %s" % (status, out, differences(fixture, state)))
    return problems


def place(fixture):
    """A folder of its own for one case, inside a folder that holds nothing
    else but the library's log: what a run makes beside it shows."""
    parent = tempfile.mkdtemp(prefix="kutavrin-sweep-")
    folder = os.path.join(parent, "slots")
    os.mkdir(folder)
    if fixture.user is not None:
        os.chown(parent, fixture.user, fixture.user)
    return parent, folder, os.path.join(parent, "sweep.log")


def beside_problems(parent):
    return ["made beside the folder: %s" % n
            for n in sorted(set(os.listdir(parent)) - {"slots", "sweep.log"})]


def one_case(case):
    fixture, call, fault, what = case
    parent, folder, log = place(fixture)
    try:
        prepare(fixture, folder)
        status, out, err, lines = run(fixture, folder, log, call, fault)
        lossy = what.startswith("write pipe") and fault not in ("EINTR", "EAGAIN")
        problems = check_run(fixture, status, out, err, lines, snapshot(folder), lossy)
        problems += beside_problems(parent)
        if not any(l.startswith("hit ") for l in lines):
            problems.append("the fault was never reached")
        if fault == "EINTR" and what.split()[0] in INTERRUPTIBLE and fixture.fails_with is None \
                and status != 0:
            problems.append("an interrupted call was not tried again")
        # A folder lock that is busy for a moment is looked at again, and a
        # file system that cannot lock (ENOLCK, EINVAL) is run on unlocked.
        if what.split()[0] == "flock" and fixture.fails_with is None and status != 0:
            problems.append("a failing flock stopped the run")
        status, out, err, lines = run(fixture, folder, log)
        problems += ["rerun: " + p for p in clean_problems(fixture, status, out, err, lines,
                                                            snapshot(folder))]
        return case, problems + beside_problems(parent)
    finally:
        shutil.rmtree(parent, ignore_errors=True)


def traced_calls(fixture):
    """The calls of a run without faults: (number, call, file, name before)."""
    parent, folder, log = place(fixture)
    try:
        prepare(fixture, folder)
        status, out, err, lines = run(fixture, folder, log, trace=True)
        problems = clean_problems(fixture, status, out, err, lines, snapshot(folder))
        problems += beside_problems(parent)
        if problems:
            sys.exit("%s: the run without faults fails: %s" % (fixture.name, problems))
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    # Without the program's own reads and writes the library saw nothing:
    # a sanitizer runtime in front of it, say.
    if not any(l.endswith(" write file TAVRIN1.SYS") for l in lines) \
            or not any(l.endswith(" read file 081.2SA") for l in lines):
        sys.exit("the preloaded library did not see the program's calls:\n" + "\n".join(lines))
    calls, name = [], "-"
    for line in lines:
        if line.startswith("trace "):
            _, n, call, kind, target = line.split(" ", 4)
            if kind == "path" and target != "-":
                name = target
            calls.append((int(n), call, target, name))
    return calls


def cases(fixture, calls):
    chosen, seen, turn = [], set(), 0
    for n, call, target, name in calls:
        faults = ERRNOS[call] + (["short"] if call in TRANSFERS else [])
        what = "%s %s (for %s)" % (call, target, name)
        key = (call, target, name)
        if key not in seen:
            seen.add(key)
            chosen += [(fixture, n, f, what) for f in faults]
        else:
            chosen.append((fixture, n, faults[turn % len(faults)], what))
            turn += 1
    return chosen


def imported(path):
    out = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def escaped_calls():
    """The program's imports that neither the library fails nor NOT_SWEPT
    names. The shim's own exports are the calls it fails."""
    out = subprocess.run(["nm", "-D", "--defined-only", SHIM], capture_output=True, text=True,
                         check=True).stdout
    wrapped = {line.split()[-1] for line in out.splitlines() if " T " in line}
    exempt = {n for names in NOT_SWEPT.values() for n in names.split()}
    sanitizer = re.compile(r"^__(asan|ubsan|sanitizer|lsan|interceptor)_")
    return sorted(n for n in imported(PROGRAM) - wrapped - exempt if not sanitizer.match(n))


def main():
    start = time.monotonic()
    escaped = escaped_calls()
    if escaped:
        print("host calls that the sweep cannot fail: %s" % " ".join(escaped))
        return 1
    todo, traced, made = [], 0, {}
    for fixture in FIXTURES:
        calls = traced_calls(fixture)
        traced += len(calls)
        for _, call, _, _ in calls:
            made[call] = made.get(call, 0) + 1
        unknown = sorted({c for _, c, _, _ in calls} - set(ERRNOS))
        if unknown:
            print("calls without their errnos: %s" % " ".join(unknown))
            return 1
        todo += cases(fixture, calls)
    failed_with = {}
    for _, _, fault, what in todo:
        failed_with.setdefault(what.split()[0], set()).add(fault)
    print("calls of the clean runs (times made: faults injected):")
    for call in sorted(made):
        faults = failed_with.get(call, set())
        missing = [f for f in ERRNOS[call] if f not in faults]
        print("  %-14s %4d: %s%s" % (call, made[call], " ".join(sorted(faults)),
                                     "; NEVER " + " ".join(missing) if missing else ""))
        if missing:
            return 1
    workers = min(8, os.cpu_count() or 1)
    failed = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for (fixture, n, fault, what), problems in pool.map(one_case, todo):
            if problems:
                failed.append("%s, call %d, %s, %s:\n    %s"
                              % (fixture.name, n, what, fault, "\n    ".join(problems)))
    print("%d calls in %d runs, %d cases, %d failed, %.1f s"
          % (traced, len(FIXTURES), len(todo), len(failed), time.monotonic() - start))
    for f in failed:
        print("FAILED", f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
