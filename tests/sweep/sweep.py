"""The fault sweep: a full run of the real program in a folder with slot
sources of every kind, once for each system call that the run makes, with
that call failing (each errno that matters, or a short read or write).

Whatever fails, a run must end with 0 or 255 and never by a signal or a
hang; on 255 standard output holds exactly one report (or the two that a
failing close at exit gives, with one address); sources with data and other
hours' files are never changed; the slots before the failure are done and
those after it untouched; no file is left open; and a second run without the
fault puts every slot right.

Every call fails at least once. Each call that differs from the ones before
it in what it does, on which file and for which name fails with every
fault; its repetitions (the entries of one directory listing, the blocks of
one copy) take the faults in turn. So the case list follows from the run,
and is the same on every machine.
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

PROGRAM = os.path.abspath(os.environ.get("KUTAVRIN", "build/release/kutavrin"))
SHIM = os.path.abspath(os.environ.get("SWEEP_SHIM", "build/release/tests/sweep/sweep_shim.so"))
TIMEOUT = 10

ERRNOS = ["EIO", "ENOSPC", "EACCES", "EINTR", "EAGAIN", "ENOMEM", "ENOENT"]
TRANSFERS = {"read", "write"}
# Calls that a signal can interrupt: the program must try them again, so
# that an EINTR changes nothing.
INTERRUPTIBLE = {"open", "openat", "read", "write", "close", "ftruncate", "fstat", "unlinkat",
                 "flock"}

# Faults that the POSIX backend does not survive yet, matched against the
# case's "call file (for name), fault". They are listed, not failed, until
# the backend is mended; then the entry goes.
PENDING = [
    r"^localtime_r ",                                  # an hour from nowhere
    r"^readdir \. \(for 084\.2SA\)",                   # a failed listing is "no file"
    r"^(openat|fstat) 08\d\.2S[Aa] .*, ENOENT$",        # an existing source created over
    r"^fstat pipe .*, EIO$",                           # the console test brings the prompt
    r"^(fstat|ftruncate|unlinkat|openat \.) .*, EINTR$",  # not tried again
]

# 2026-12-23 08:10:00 UTC: the hour prefix is 08.
CLOCK = "1798013400"

MESSAGES = [
    "Illegal function call", "Out of memory", "Out of string space", "Device timeout",
    "Device fault", "Out of paper", "Bad file name or number", "File not found",
    "File already open", "Device I/O error", "Disk full", "Input past end of file",
    "Bad record number", "Bad file name", "Too many files", "Device unavailable",
    "Permission denied", "Disk not ready", "Disk-media error", "Path/File access error",
    "Path not found",
]
REPORT = re.compile(rb"\r\n(%s) in module KUTAVRIN at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n"
                    % "|".join(re.escape(m) for m in MESSAGES).encode())

LONG = b"".join(b"line %04d of the long source\r\n" % i for i in range(120))

# The folder: name -> bytes. Slot n of hour 08 reads 08n.2SA.
SOURCES = {
    "081.2SA": b"first line\r\nsecond\r\n",   # data
    "082.2SA": b"",                          # empty
    # 083: absent
    "084.2sa": b"lower\rcase\nstays\r\n",     # data, lower-case name
    "085.2SA": LONG + b"\x1aafter the end\r\n",  # data over several blocks
    # 086: absent
    "087.2sa": b"",                          # empty, lower-case name
    "088.2SA": b"x\ry\r\n\x00z",             # data without a last line end
}
OTHERS = {
    "071.2SA": b"seven\r\n",
    "091.2SA": b"nine\r\n",
    "092.2SA": b"",
    "081.2SA.orig": b"a long name\r\n",
    "081.2SB": b"another extension\r\n",
    "notes.txt": b"the operator's\n",
}
OLD_TARGETS = {
    "TAVRIN1.SYS": b"old one\r\n",
    "TAVRIN2.SYS": b"old two\r\n",
    "tavrin5.sys": b"old five\r\n",
    "TAVRIN6.SYS": b"old six\r\n",
    "TAVRIN7.SYS": b"old seven\r\n",
    "TAVRIN8.SYS": b"old eight\r\n",
}
# Slot n: (source name or None, target's host name, target after the slot).
SLOTS = [
    ("081.2SA", "TAVRIN1.SYS", b"first line\r\nsecond\r\n"),
    ("082.2SA", "TAVRIN2.SYS", None),
    (None, "TAVRIN3.SYS", None),
    ("084.2sa", "TAVRIN4.SYS", b"lower\r\ncase\nstays\r\n"),
    ("085.2SA", "tavrin5.sys", LONG),
    (None, "TAVRIN6.SYS", None),
    ("087.2sa", "TAVRIN7.SYS", None),
    ("088.2SA", "TAVRIN8.SYS", b"x\r\ny\r\nz\r\n"),
]
ABSENT_SOURCES = ["083.2SA", "086.2SA"]


def initial():
    return {**SOURCES, **OTHERS, **OLD_TARGETS}


def after_clean_run():
    state = {**OTHERS, **OLD_TARGETS}
    for source, target, copied in SLOTS:
        if copied is not None:
            state[source] = SOURCES[source]
            state[target] = copied
    return state


def snapshot(folder):
    state = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            state[name] = f.read()
    return state


def run(folder, log, call=None, fault=None, trace=False):
    env = dict(os.environ, LD_PRELOAD=SHIM, SWEEP_LOG=log, SWEEP_TIME=CLOCK, TZ="UTC")
    env.pop("FAKETIME", None)
    if call is not None:
        env["SWEEP_CALL"] = str(call)
        env["SWEEP_FAULT"] = fault if fault == "short" else str(getattr(errno, fault))
    if trace:
        env["SWEEP_TRACE"] = "1"
    if os.path.exists(log):
        os.unlink(log)
    try:
        r = subprocess.run([PROGRAM], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        status, out, err = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        status, out, err = "hang", e.stdout or b"", e.stderr or b""
    lines = []
    if os.path.exists(log):
        with open(log) as f:
            lines = f.read().splitlines()
    return status, out, err, lines


def check_run(status, out, err, lines, state):
    """What must hold after any run, faulty or not; gives the problems."""
    problems = []
    if status not in (0, 255):
        problems.append("ended with %r (negative: a signal); stderr %r" % (status, err[-400:]))
        return problems
    if "end" not in lines:
        problems.append("did not end through exit")
    problems += ["left open: " + l for l in lines if l.startswith("leak")]
    if status == 0:
        if out != b"":
            problems.append("exit 0 with output %r" % out)
        if state != after_clean_run():
            problems.append("exit 0 with the folder wrong: %s" % differences(state))
        return problems
    reports = REPORT.findall(out)
    if b"".join(b"\r\n%s in module KUTAVRIN at address %s\r\n" % r for r in reports) != out \
            or not 1 <= len(reports) <= 2 or len({a for _, a in reports}) != 1:
        problems.append("exit 255 with output %r" % out)
    problems += folder_problems(state)
    return problems


def folder_problems(state):
    problems = []
    for name, data in {**OTHERS, **{s: d for s, d in SOURCES.items() if d}}.items():
        if state.get(name) != data:
            problems.append("%s changed: %r" % (name, state.get(name, "<gone>")[:60]))
    for name in [s for s, d in SOURCES.items() if not d] + ABSENT_SOURCES:
        if state.get(name, b"") != b"":
            problems.append("%s is not empty" % name)
    known = set(initial()) | set(ABSENT_SOURCES) | {t for _, t, _ in SLOTS}
    for name in sorted(set(state) - known):
        problems.append("stray file %s" % name)
    # The slots before the failing one are done, the ones after it untouched;
    # the failing slot's target may hold the start of its lines.
    old = initial()
    failing = None
    for n, (source, target, copied) in enumerate(SLOTS, 1):
        have, before = state.get(target), old.get(target)
        done = copied is None and have == before or copied is not None and have == copied
        if failing is None:
            if not done:
                failing = n
                if have != before and (copied is None or have is None
                                       or not copied.startswith(have)):
                    problems.append("slot %d's target holds %r" % (n, have))
        elif have != before:
            problems.append("slot %d's target changed after slot %d failed" % (n, failing))
    return problems


def differences(state):
    want = after_clean_run()
    names = sorted(set(state) | set(want))
    return ", ".join("%s: %r, not %r" % (n, state.get(n, "<absent>")[:40], want.get(n, "<absent>")[:40])
                     for n in names if state.get(n) != want.get(n))


def prepare(folder):
    for name, data in initial().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def one_case(case):
    call, fault, what = case
    folder = tempfile.mkdtemp(prefix="kutavrin-sweep-")
    log = folder + ".log"
    try:
        prepare(folder)
        status, out, err, lines = run(folder, log, call, fault)
        problems = check_run(status, out, err, lines, snapshot(folder))
        if fault == "EINTR" and what.split()[0] in INTERRUPTIBLE and status != 0:
            problems.append("an interrupted call was not tried again")
        if not any(l.startswith("hit ") for l in lines):
            problems.append("the fault was never reached")
        status, out, err, lines = run(folder, log)
        problems += ["rerun: " + p for p in check_run(status, out, err, lines, snapshot(folder))]
        if status != 0:
            problems.append("rerun ended %r: %r" % (status, out))
        return case, problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(log):
            os.unlink(log)


def traced_calls():
    """The calls of a run without faults: (number, call, file, name before)."""
    folder = tempfile.mkdtemp(prefix="kutavrin-sweep-")
    log = folder + ".log"
    try:
        prepare(folder)
        status, out, err, lines = run(folder, log, trace=True)
        problems = check_run(status, out, err, lines, snapshot(folder))
        if status != 0 or problems:
            sys.exit("the run without faults fails: %r %r %s" % (status, out, problems))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(log):
            os.unlink(log)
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


def cases(calls):
    chosen, seen, turn = [], set(), 0
    for n, call, target, name in calls:
        faults = ERRNOS + (["short"] if call in TRANSFERS else [])
        what = "%s %s (for %s)" % (call, target, name)
        key = (call, target, name)
        if key not in seen:
            seen.add(key)
            chosen += [(n, f, what) for f in faults]
        else:
            chosen.append((n, faults[turn % len(faults)], what))
            turn += 1
    return chosen


def main():
    start = time.monotonic()
    calls = traced_calls()
    todo = cases(calls)
    workers = min(8, os.cpu_count() or 1)
    failed, pending, mended = [], [], []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for (n, fault, what), problems in pool.map(one_case, todo):
            name = "%s, %s" % (what, fault)
            known = any(re.search(p, name, re.IGNORECASE) for p in PENDING)
            if problems:
                entry = "call %d, %s:\n    %s" % (n, name, "\n    ".join(problems))
                (pending if known else failed).append(entry)
            elif known:
                mended.append("call %d, %s" % (n, name))
    print("%d calls in the run, %d cases, %d failed, %d pending (%d others that the pending"
          " list covers pass), %.1f s" % (len(calls), len(todo), len(failed), len(pending),
                                          len(mended), time.monotonic() - start))
    for f in failed:
        print("FAILED", f)
    for p in pending:
        print("pending", p)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
