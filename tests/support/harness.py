"""What the Python suites share: where the programs are, the clock they are
shown, writing and reading files, a folder's contents, the report's pattern
and a scratch folder on a small tmpfs of its own.

The suites import it as `harness`: tests/support/pycases.py puts this folder
on the module path, and a script run on its own (tests/sweep/sweep.py) puts
it there itself.
"""
import atexit
import os
import re
import shutil
import subprocess
import tempfile
import unittest

# The programs, as CMake hands them over; the defaults fit a run by hand
# from the top of the repository after `cmake --preset release`.
PROGRAM = os.path.abspath(os.environ.get("KUTAVRIN", "build/release/kutavrin"))
FAKETIME_LIB = os.environ.get("FAKETIME_LIB") or None  # found by CMake; "" when missing
# How long one run of the program may take before the case fails. Generous:
# a run takes milliseconds, but a machine running the whole suite in
# parallel (or a sanitized build) can be slow.
RUN_SECONDS = 60

# The report's messages, read from the one table that holds them,
# src/errors/errors.cpp's (tests/errors/messages_test.cpp writes them out
# with their numbers on purpose, as the check of that table).
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _messages():
    with open(os.path.join(SOURCE_DIR, "src", "errors", "errors.cpp")) as f:
        found = re.findall(r'\{error_\w+, "([^"]+)"\}', f.read())
    if not found:
        raise RuntimeError("no message table in src/errors/errors.cpp")
    return found


MESSAGES = _messages()

# The whole of standard output after a failure, for a message given as bytes:
# assertRegex(r.stdout, REPORT % b"Disk full").
REPORT = rb"^\r\n%s in module KUTAVRIN at address [0-9A-F]{4}:[0-9A-F]{4}\r\n$"
# A report of any message, the message and the address in groups 1 and 2.
ANY_REPORT = re.compile(rb"\r\n(%s) in module KUTAVRIN at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n"
                        % "|".join(re.escape(m) for m in MESSAGES).encode())


def report(message):
    """REPORT for one message given as str or bytes, its text escaped."""
    if isinstance(message, str):
        message = message.encode()
    return REPORT % re.escape(message)


LINE_RULES = os.path.join(SOURCE_DIR, "tests", "data", "line_rules.txt")
_NAMED_BYTES = {"CR": b"\r", "LF": b"\n", "NUL": b"\0", "Z": b"\x1a", "TAB": b"\t", "SP": b" "}


def _bytes_of(side):
    out = b""
    for word in side.split():
        if word in _NAMED_BYTES:
            out += _NAMED_BYTES[word]
        elif re.fullmatch(r"x[0-9A-Fa-f]{2}", word):
            out += bytes([int(word[1:], 16)])
        else:
            out += word.encode()
    return out


def line_rule_cases():
    """The cases of tests/data/line_rules.txt: (name, source, target)."""
    cases = []
    with open(LINE_RULES) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, rest = line.split(":", 1)
            source, target = rest.split("->")
            cases.append((name.strip(), _bytes_of(source), _bytes_of(target)))
    return cases


def need_faketime():
    """Skips the case where libfaketime was not found."""
    if not FAKETIME_LIB:
        raise unittest.SkipTest("libfaketime not found (FAKETIME_LIB)")


def clock_env(at, base=None, **extra):
    """The environment that shows the program the time `at` ("2026-12-23
    08:10:00", libfaketime's absolute form without its "@"), on top of
    `base` (os.environ); the case is skipped where libfaketime is missing."""
    need_faketime()
    return dict(os.environ if base is None else base, LD_PRELOAD=FAKETIME_LIB,
                FAKETIME="@" + at, **extra)


_copies = {}


def reachable(path):
    """`path` (the program, a preloaded library) copied where an
    unprivileged user may run or load it: a clone in a 0700 folder (a Debian
    home, mktemp -d) keeps the build out of that user's reach. One copy a
    file, in a folder of its own that everyone may enter, removed at exit."""
    if path not in _copies:
        folder = tempfile.mkdtemp(prefix="kutavrin-reachable-")
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _copies[path] = copy
    return _copies[path]


def drop_to(user, groups=()):
    """A preexec_fn that makes the child the user id `user`, in the group of
    the same number and the supplementary `groups` only."""
    def drop():
        os.setgroups(list(groups))
        os.setgid(user)
        os.setuid(user)
    return drop


def run(args=(), cwd=None, at=None, user=None, merged=False, env=None, timeout=RUN_SECONDS,
        program=None):
    """One run of the program with `args` in `cwd`, standard input /dev/null,
    both outputs captured (standard error into standard output when
    `merged`); at the clock time `at` when given, as the user id `user`
    (with no supplementary group) when given, from a copy that the user can
    reach."""
    env = dict(os.environ) if env is None else env
    if at is not None:
        env = clock_env(at, env)
    if program is None:
        program = PROGRAM if user is None else reachable(PROGRAM)
    drop = drop_to(user) if user is not None else None
    return subprocess.run([program, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                          preexec_fn=drop, timeout=timeout)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def get(path):
    with open(path, "rb") as f:
        return f.read()


DIRECTORY = object()  # snapshot's entry for a folder

# The one file of its own that a run leaves in its folder (docs/operation.md).
LOCK_FILE = ".kutavrin.lock"


def snapshot(folder, links=False):
    """Every entry of `folder` with its bytes, but for the lock file:
    DIRECTORY for a folder, and with `links` a symbolic link's target instead
    of what it points to."""
    found = {}
    for name in os.listdir(folder):
        if name == LOCK_FILE:
            continue
        path = os.path.join(folder, name)
        if links and os.path.islink(path):
            found[name] = os.readlink(path)
        elif os.path.isdir(path):
            found[name] = DIRECTORY
        else:
            found[name] = get(path)
    return found


def fill(folder, files):
    """Makes `folder` (and its parents) holding `files`: name to bytes, or
    DIRECTORY for a folder."""
    os.makedirs(folder)
    for name, data in files.items():
        if data is DIRECTORY:
            os.mkdir(os.path.join(folder, name))
        else:
            put(os.path.join(folder, name), data)


def changed(files, changes):
    """`files` after `changes`: name to new bytes, or None for a name that
    is gone."""
    want = dict(files)
    for name, data in changes.items():
        if data is None:
            want.pop(name, None)
        else:
            want[name] = data
    return want


class Folder(unittest.TestCase):
    """A case with a fresh scratch folder, self.dir, removed afterwards."""
    prefix = "kutavrin-test-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)


def can_mount():
    return os.geteuid() == 0 and shutil.which("mount") is not None


@unittest.skipUnless(can_mount(), "needs root to mount a tmpfs")
class SmallDisk(Folder):
    """self.dir is a tmpfs of its own, mounted with `options`; skipped where
    none can be mounted."""
    options = "size=256k"

    def setUp(self):
        super().setUp()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", self.options, "tmpfs", self.dir],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + r.stderr.decode())
        # Cleanups run last first: unmounted before the folder is removed.
        self.addCleanup(subprocess.run, ["umount", self.dir])

    def remount_read_only(self):
        subprocess.run(["mount", "-o", "remount,ro", self.dir], check=True)
