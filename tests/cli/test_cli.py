"""The Linux program's command line, on the real binary."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from harness import PROGRAM, SOURCE_DIR, SmallDisk, clock_env, put
import harness

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fuzz"))
import run_fuzz  # noqa: E402  the line-rule table and the fuzz seeds

VERSION = os.environ.get("KUTAVRIN_VERSION", "1.0.0")
AT = "2026-12-23 14:30:00"  # the hour 14


def run(args, cwd, merged=False):
    return harness.run(args, cwd=cwd, at=AT, merged=merged)


def listing(folder):
    """Every file with its bytes, to show that nothing was touched."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        found[name] = open(path, "rb").read() if os.path.isfile(path) else None
    return found


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kutavrin-cli-")
        self.put("141.2SA", b"one\r\ntwo\r\n")
        self.put("142.2SA", b"")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, name, data, folder=None):
        with open(os.path.join(folder or self.dir, name), "wb") as f:
            f.write(data)

    def test_help_and_version_touch_nothing(self):
        before = listing(self.dir)
        for args, start in ((["--help"], b"Usage: kutavrin"), (["-h"], b"Usage: kutavrin"),
                            (["--version"], b"kutavrin " + VERSION.encode() + b"\n"),
                            (["-v", "-C", "nowhere", "--help"], b"Usage: kutavrin")):
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(start), r.stdout)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(listing(self.dir), before)

    def test_wrong_command_line_is_status_2_and_touches_nothing(self):
        before = listing(self.dir)
        cases = {
            ("-x",): b"unknown option '-x'",
            ("-vx",): b"unknown option '-x'",
            ("--bogus",): b"unknown option '--bogus'",
            ("--ver",): b"option '--ver' is ambiguous; possibilities: '--verbose' '--version'",
            ("--hour", "14"): b"--hour goes only with --check or --dry-run",
            ("--check", "--hour", "25"): b"'25' is no hour: give 00 to 24",
            ("--check", "--hour"): b"option '--hour' needs an hour",
            ("--all-hours",): b"--all-hours goes only with --check",
            ("--check", "--all-hours", "--hour=3"): b"--all-hours and --hour do not go together",
            ("-n", "--check"): b"--check and --dry-run do not go together",
            ("--help=yes",): b"option '--help' takes no value",
            ("-C",): b"option '-C' needs a folder",
            ("--directory",): b"option '--directory' needs a folder",
            (self.dir,): b"unexpected argument '" + self.dir.encode() + b"'",
            ("-v", "--", "-v"): b"unexpected argument '-v'",
        }
        for args, message in cases.items():
            with self.subTest(args=args):
                r = run(list(args), self.dir)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"kutavrin: " + message, r.stderr)
                self.assertTrue(r.stderr.endswith(b"Try 'kutavrin --help' for more information.\n"))
                self.assertEqual(listing(self.dir), before)

    def test_directory_option_runs_there_and_only_there(self):
        elsewhere = tempfile.mkdtemp(prefix="kutavrin-cli-cwd-", dir=self.dir)
        self.put("141.2SA", b"stays\r\n", elsewhere)
        os.mkdir(os.path.join(self.dir, "a"))
        os.mkdir(os.path.join(self.dir, "a", "b"))
        self.put("143.2SA", b"x\ry", os.path.join(self.dir, "a", "b"))
        nested = os.path.join(self.dir, "a", "b")
        for args, slot_file, expected in (
                (["-C", self.dir], os.path.join(self.dir, "TAVRIN1.SYS"), b"one\r\ntwo\r\n"),
                (["--directory=" + self.dir], os.path.join(self.dir, "TAVRIN1.SYS"),
                 b"one\r\ntwo\r\n"),
                (["-C", "..", "-C", "a/b"], os.path.join(nested, "TAVRIN3.SYS"), b"x\r\ny\r\n")):
            with self.subTest(args=args):
                r = run(args, elsewhere)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                self.assertEqual(open(slot_file, "rb").read(), expected)
                self.assertEqual(sorted(os.listdir(elsewhere)), ["141.2SA"])

    def test_folder_that_cannot_be_entered_is_named(self):
        plain = os.path.join(self.dir, "plain")
        self.put("plain", b"")
        before = listing(self.dir)
        for folder, reason in ((os.path.join(self.dir, "missing"), b"No such file or directory"),
                               (plain, b"Not a directory")):
            with self.subTest(folder=folder):
                r = run(["-C", folder], self.dir)
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(r.stderr, b"kutavrin: cannot work in '" + folder.encode() +
                                 b"': " + reason + b"\n")
                self.assertEqual(listing(self.dir), before)


class Verbose(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kutavrin-cli-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def test_one_line_per_slot(self):
        self.put("142.2sa", b"")                   # any case
        self.put("143.2SA", b"a\r\nbc\rd\n\re\x1aignored")  # LF CR: no line end
        self.put("145.2SA", b"\x1a")               # copies no line
        r = run(["-v"], self.dir)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(r.stderr.decode().splitlines(), [
            "kutavrin: slot 1: no source 141.2SA",
            "kutavrin: slot 2: 142.2SA was empty, deleted",
            "kutavrin: slot 3: 143.2SA copied to TAVRIN3.SYS, 3 lines, 13 bytes",
            "kutavrin: slot 4: no source 144.2SA",
            "kutavrin: slot 5: 145.2SA copied to TAVRIN5.SYS, 0 lines, 0 bytes",
            "kutavrin: slot 6: no source 146.2SA",
            "kutavrin: slot 7: no source 147.2SA",
            "kutavrin: slot 8: no source 148.2SA",
        ])

    def test_failure_names_the_file_before_the_report(self):
        self.put("141.2SA", b"one\r\n")
        os.mkdir(os.path.join(self.dir, "142.2SA"))
        r = run(["--verbose"], self.dir, merged=True)
        self.assertEqual(r.returncode, 255)
        lines = r.stdout.split(b"\n")
        self.assertEqual(lines[0], b"kutavrin: slot 1: 141.2SA copied to TAVRIN1.SYS, 1 line, 5 bytes")
        self.assertRegex(lines[1], rb"^kutavrin: slot 2: 142\.2SA: .*: Is a directory$")
        self.assertEqual(lines[2], b"\r")
        self.assertRegex(lines[3], rb"^Path/File access error in module KUTAVRIN at address ")

    def test_failure_of_no_call_names_the_line(self):
        """The target's first open fails (it is absent) before its creation;
        a line too long later in the copy must not be blamed on that open,
        and the line is counted by the rules: a CR right after an LF does
        not end one, a NUL before a CR does not hide it."""
        for body, line in ((b"x" * 40000 + b"\n", 1),
                           (b"a\n\rb\rc\n\0\rd\r" + b"x" * 40000, 4),
                           (b"a\r\n" * 700 + b"x" * 40000, 701)):  # the fast path's lines
            with self.subTest(line=line):
                self.put("141.2sa", body)
                r = run(["-v"], self.dir)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, b"kutavrin: slot 1: TAVRIN1.SYS: line %d of 141.2SA "
                                 b"is longer than 32,766 bytes\n" % line)

    def test_refusal_of_the_backend_says_its_reason(self):
        self.put("141.2SA", b"one\r\n")
        os.mkfifo(os.path.join(self.dir, "TAVRIN1.SYS"))
        r = run(["-v"], self.dir)
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stderr, rb"^kutavrin: slot 1: TAVRIN1\.SYS: open for writing: .*FIFO.*\n$")

    def test_standard_output_keeps_only_the_report(self):
        os.mkdir(os.path.join(self.dir, "141.2SA"))
        quiet, verbose = run([], self.dir), run(["-v"], self.dir)
        self.assertEqual(verbose.returncode, 255)
        self.assertEqual(verbose.stdout, quiet.stdout)
        self.assertEqual(quiet.stderr, b"")
        self.assertNotEqual(verbose.stderr, b"")

    def test_device_failure_names_the_call_under_way(self):
        """A read that fails as a device does leaves its call through the
        critical-error handler, which closes the file first; the line still
        names the read. strace fails the Nth read of the run, N found from a
        run without the fault: the program's own reads of the source."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        self.put("141.2SA", b"hello\r\n")
        # The leak checker of a sanitized build cannot work under ptrace.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = clock_env(AT, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")

        def run_traced(*options):
            return subprocess.run(["strace", "-qq", "-e", "trace=read", *options, PROGRAM, "-v"],
                                  cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=20)

        with tempfile.NamedTemporaryFile("r") as trace:
            run_traced("-o", trace.name)
            reads = [line for line in trace if line.startswith("read(")]
        ours = [n + 1 for n, line in enumerate(reads) if '"hello\\r\\n", 512)' in line]
        self.assertGreaterEqual(len(ours), 2, reads)
        for n in ours[:2]:  # the look for a Ctrl-Z before appending, the copy
            with self.subTest(read=n):
                r = run_traced("-o", "/dev/null", "-e", "inject=read:error=EIO:when=%d" % n)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, b"kutavrin: slot 1: 141.2SA: read: Input/output error\n")
                self.assertTrue(r.stdout.startswith(b"\r\nDevice I/O error in module"), r.stdout)


class VerboseOnSmallDisk(SmallDisk):
    """The reason of a write the disk took only in part, and of a failure
    that the system reports as a device's (a read-only file system)."""
    prefix = "kutavrin-cli-"

    def test_failing_call_and_reason(self):
        big = b"".join(b"line %06d of the source\r\n" % i for i in range(6000))  # 150 KB
        for read_only, source, line, message in (
                (False, big, b"TAVRIN1.SYS: write: No space left on device", b"Disk full"),
                (True, b"a\r\n", b"141.2SA: open for reading and writing: Read-only file system",
                 b"Permission denied")):
            with self.subTest(read_only=read_only):
                with open(os.path.join(self.dir, "141.2SA"), "wb") as f:
                    f.write(source)
                if read_only:
                    self.remount_read_only()
                r = run(["-v"], self.dir)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, b"kutavrin: slot 1: " + line + b"\n")
                self.assertTrue(r.stdout.startswith(b"\r\n" + message + b" in module"), r.stdout)


def run_plain(args, cwd, **kw):
    """A command that reads no clock: --check and --dry-run with --hour."""
    return subprocess.run([PROGRAM] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, **kw)


REPORT = harness.ANY_REPORT
VERDICT = re.compile(r"the run would fail: ([A-Za-z /-]+)\)?$", re.M)


def bodies():
    """Every row of the line-rule table and every fuzz seed's body, and
    sources at the line limit."""
    seen = []
    for body in run_fuzz.TABLE + [data[2:] for _, data in run_fuzz.seeds()]:
        if body not in seen:
            seen.append(body)
    return seen + [b"x" * 32767, b"a\n" * 20000, b"\r\n" * 5 + b"y" * 32767 + b"\r"]


class Check(unittest.TestCase):
    """--check runs the real slot run over files that it only reads: what it
    says of a source is what a run says."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kutavrin-check-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def folder(self, name, files):
        """A folder of `files` (None: a folder of that name)."""
        path = os.path.join(self.dir, name)
        harness.fill(path, {k: harness.DIRECTORY if v is None else v for k, v in files.items()})
        return path

    def verdict(self, path):
        r = run_plain(["--check", "--hour", "14"], path)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        found = VERDICT.findall(r.stdout.decode())
        self.assertEqual(len(found), 1 if r.returncode else 0, r.stdout)
        return (0, None) if r.returncode == 0 else (255, found[0].encode())

    def real(self, path):
        r = run([], path)
        m = REPORT.match(r.stdout)
        return r.returncode, m.group(1) if m else None

    def test_verdict_is_the_runs(self):
        cases = [{"141.2SA": body} for body in bodies()] + [
            {"141.2SA": None}, {"141.2SA": b"a\r\n", "TAVRIN1.SYS": None},
            {"141.2SA": b"", "TAVRIN1.SYS": b"old"}, {"141.2sa": b"a\r\n", "141.2SA": None}]
        for n, files in enumerate(cases):
            with self.subTest(case=n, files={k: (v or b"")[:40] for k, v in files.items()}):
                checked = self.folder("c%d" % n, files)
                before = listing(checked)
                verdict = self.verdict(checked)
                self.assertEqual(listing(checked), before)
                self.assertEqual(verdict, self.real(self.folder("r%d" % n, files)))

    def test_refused_files_as_the_run_refuses_them(self):
        """A read-only source (the probe opens it for writing), a FIFO, a
        link of another user's to root's file."""
        for n, make in enumerate((
                lambda p: os.chmod(p, 0o444),
                lambda p: (os.unlink(p), os.mkfifo(p)),
                lambda p: (os.rename(p, p + ".t"), os.symlink(p + ".t", p),
                           os.lchown(p, 1, 1)))):
            with self.subTest(case=n):
                results = []
                for kind in "cr":
                    path = self.folder("%s%d" % (kind, n), {"141.2SA": b"a\r\n"})
                    make(os.path.join(path, "141.2SA"))
                    results.append(self.verdict(path) if kind == "c" else self.real(path))
                self.assertEqual(results[0][0], 255)
                self.assertEqual(results[0], results[1])

    def test_access_rights_as_the_run_meets_them(self):
        """As a user who is not root, what the kernel would refuse: the
        probe's open for writing, the creation of an absent source, the
        delete of an empty one (a folder that user may not write, a sticky
        folder), the slot file's open."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to set the files up for another user")
        os.chmod(self.dir, 0o755)
        nobody = 65534
        # A copy the user may run, wherever the build folder is.
        program = os.path.join(self.dir, "kutavrin")
        shutil.copy(PROGRAM, program)
        cases = [  # folder mode, then each file: (data, owner, mode)
            (0o777, {"141.2SA": (b"a\r\n", 0, 0o644)}),
            (0o755, {}),
            (0o755, {"141.2SA": (b"", nobody, 0o666)}),
            (0o1777, {"141.2SA": (b"", 0, 0o666)}),
            (0o777, {"141.2SA": (b"a\r\n", nobody, 0o666), "TAVRIN1.SYS": (b"x", 0, 0o644)}),
        ]
        for n, (mode, files) in enumerate(cases):
            with self.subTest(case=n):
                results = []
                for kind in "cr":
                    path = self.folder("%s%d" % (kind, n), {})
                    for name, (data, owner, file_mode) in files.items():
                        put(os.path.join(path, name), data)
                        os.chown(os.path.join(path, name), owner, owner)
                        os.chmod(os.path.join(path, name), file_mode)
                    os.chmod(path, mode)
                    if kind == "c":
                        r = harness.run(["--check", "--hour", "14"], cwd=path, user=nobody,
                                        program=program)
                        found = VERDICT.findall(r.stdout.decode())
                        results.append((255, found[0].encode()) if r.returncode == 1 and found
                                       else (r.returncode, r.stdout))
                        checked = r.stdout
                    else:
                        r = harness.run(["-v"], cwd=path, at=AT, user=nobody, program=program)
                        m = REPORT.match(r.stdout)
                        results.append((r.returncode, m.group(1) if m else r.stdout))
                        cause = re.sub(rb"^kutavrin: slot \d: ", b"", r.stderr.splitlines()[-1])
                self.assertEqual(results[0][0], 255, results)
                self.assertEqual(results[0], results[1])
                self.assertIn(cause + b" (the run would fail", checked)  # the run's -v line
        # A slot file that the run may not write, though this hour leaves it be.
        path = self.folder("w", {"TAVRIN2.SYS": b"x"})
        os.chmod(path, 0o777)
        r = harness.run(["--check", "--hour", "14"], cwd=path, user=nobody, program=program)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode().splitlines()[0],
                         "TAVRIN2.SYS: warning: the run may not write it: Permission denied")

    def test_as_root_in_a_users_folder_by_that_users_rights(self):
        """A run as root in a folder that a user owns is that user's run: the
        check judges by that identity, so root's slot files left there are
        what stops the run."""
        if os.geteuid() != 0:
            self.skipTest("needs root")
        os.chmod(self.dir, 0o755)
        results = []
        for kind in "cr":
            path = self.folder(kind, {"141.2SA": b"a\r\n", "TAVRIN1.SYS": b"old",
                                      "TAVRIN2.SYS": b"old"})
            os.chown(path, 65534, 65534)
            os.chown(os.path.join(path, "141.2SA"), 65534, 65534)
            if kind == "c":
                r = run_plain(["--check", "--hour", "14"], path)
                self.assertIn(b"TAVRIN2.SYS: warning: the run may not write it: Permission denied",
                              r.stdout)
                found = VERDICT.findall(r.stdout.decode())
                results.append((255, found[0].encode()) if r.returncode == 1 and found
                               else (r.returncode, r.stdout))
            else:
                results.append(self.real(path))
        self.assertEqual(results[0][0], 255, results)
        self.assertEqual(results[0], results[1])

    def test_each_source_on_its_own_and_where_the_run_stops(self):
        path = self.folder("f", {"141.2SA": b"a\r\n", "142.2SA": None, "143.2SA": b"x" * 40000,
                                 "144.2SA": b"a\nb\n", "145.2SA": b"a\r\n\0", "145.2sa": b"x",
                                 "146.2SA": b"a\n\rb\r", "147.2SA": b"a\r\n\x1az",
                                 "148.2SA": b"b\r\n\x1a"})  # a Ctrl-Z that ends the file
        r = run_plain(["--check", "--hour", "14"], path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "145.2SA: warning: 2 names differ only in case; the run reads one of them",
            "142.2SA: open for writing: Is a directory "
            "(the run would fail: Path/File access error)",
            "143.2SA: TAVRIN3.SYS: line 1 of 143.2SA is longer than 32,766 bytes "
            "(the run would fail: Illegal function call)",
            "144.2SA: warning: LF line ends only: the run reads it as one line",
            "145.2SA: warning: NUL bytes are dropped",
            "145.2SA: warning: a NUL after the last line end adds an empty line",
            "146.2SA: warning: a CR right after an LF does not end a line",
            "147.2SA: warning: the data after a Ctrl-Z are not copied",
            "hour 14: a run would stop at slot 2 (142.2SA), leaving the slots after it",
            "hour 14: 6 sources would install, 0 empty would be deleted, 2 would fail",
        ])

    def test_grid_of_every_hour(self):
        path = self.folder("g", {"001.2SA": b"", "002.2SA": b"a\r\n" * 3333,
                                 "003.2SA": b"x" * 10000, "148.2SA": b"y\r\n" * 700000,
                                 "245.2SA": None})
        r = run(["--check", "--all-hours"], path)  # at 14:30
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.decode().splitlines()
        grid = lines[lines.index("hour      1    2    3    4    5    6    7    8"):-1]
        self.assertEqual(len(grid), 1 + 25 + 1)
        self.assertTrue(all(len(line) <= 80 for line in grid))
        self.assertEqual(grid[1], " 00       0 9999  10K    -    -    -    -    -")
        self.assertEqual(grid[15], ">14       -    -    -    -    -    -    -   3M")
        self.assertEqual(grid[25], " 24       -    -    -    -    !    -    -    -")
        self.assertEqual(lines[-1], "every hour: 3 sources would install, 1 empty would be deleted, 1 would fail")

    def test_writes_nothing_and_takes_no_exclusive_lock(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        path = self.folder("s", {"141.2SA": b"a\r\n", "142.2SA": b"", "143.2SA": b"x" * 40000,
                                 "TAVRIN1.SYS": b"old", "TAVRIN2.SYS": None})
        os.chmod(os.path.join(path, "TAVRIN1.SYS"), 0o444)
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")
        writing = re.compile(
            r"^\d+ +(?:(?:open|openat|creat)\(.*(?:O_WRONLY|O_RDWR|O_CREAT|O_TRUNC)|"
            r"(?:unlink|unlinkat|rename|renameat2?|truncate|ftruncate|mkdir|mkdirat|rmdir|link|"
            r"linkat|symlink|symlinkat|chmod|fchmod|fchmodat|chown|fchown|fchownat|lchown|"
            r"utimensat|setxattr|fsetxattr|fallocate)\(|flock\(.*LOCK_EX|"
            r"(?:write|pwrite64|writev|pwritev2?)\(\d+</(?!dev/null>))")
        put(os.path.join(path, ".kutavrin-del.1"), b"")  # what a killed run's delete left
        lock = os.path.join(path, ".kutavrin.lock")
        for args in (["--check", "--all-hours"], ["-n", "--hour", "14"]):
            for locked in (False, True):  # the lock file made by a run before, or not
                if locked:
                    put(lock, b"")
                    os.chmod(lock, 0o600)
                before = listing(path)
                with self.subTest(args=args, locked=locked), \
                        tempfile.NamedTemporaryFile("r") as trace:
                    subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace.name, PROGRAM] + args,
                                   cwd=path, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
                    calls = trace.read().splitlines()
                    self.assertTrue(any("141.2SA" in c for c in calls), calls[:20])
                    flocks = [c for c in calls if "flock(" in c]
                    self.assertEqual(bool(flocks), locked, flocks)
                    self.assertTrue(all("LOCK_SH" in c for c in flocks), flocks)
                    self.assertEqual([c for c in calls if writing.search(c)], [])
                    self.assertEqual(listing(path), before)
                if locked:
                    os.unlink(lock)


class DryRun(unittest.TestCase):
    def test_says_what_the_run_does(self):
        top = tempfile.mkdtemp(prefix="kutavrin-dry-")
        self.addCleanup(shutil.rmtree, top, True)
        files = {"141.2SA": b"a\r\nb\n\rc\r", "142.2sa": b"", "144.2SA": b"x\r\n" * 5000,
                 "145.2SA": b"z" * 33000, "146.2SA": b"never"}
        for name in ("dry", "real"):
            os.mkdir(os.path.join(top, name))
            for file, data in files.items():
                with open(os.path.join(top, name, file), "wb") as f:
                    f.write(data)
        before = listing(os.path.join(top, "dry"))
        dry = run_plain(["--dry-run", "--hour", "14"], os.path.join(top, "dry"))
        self.assertEqual(listing(os.path.join(top, "dry")), before)
        real = run(["-v"], os.path.join(top, "real"))
        self.assertEqual(real.returncode, 255)
        self.assertEqual(len(real.stderr.splitlines()), 5, real.stderr)
        self.assertEqual((dry.returncode, dry.stdout, dry.stderr),
                         (real.returncode, real.stdout, real.stderr))


class Journal(unittest.TestCase):
    """-v's lines carry their priority when standard error is the journal's
    stream, and only then."""

    def test_priority_prefix(self):
        top = tempfile.mkdtemp(prefix="kutavrin-journal-")
        self.addCleanup(shutil.rmtree, top, True)
        with open(os.path.join(top, "141.2SA"), "wb") as f:
            f.write(b"a\r\n")
        os.mkdir(os.path.join(top, "142.2SA"))
        with tempfile.TemporaryFile() as err:
            st = os.fstat(err.fileno())
            for stream, prefixes in (("%d:%d" % (st.st_dev, st.st_ino), (b"<6>", b"<3>")),
                                     ("%d:%d" % (st.st_dev, st.st_ino + 1), (b"", b"")),
                                     ("nonsense", (b"", b""))):
                with self.subTest(stream=stream):
                    err.seek(0)
                    err.truncate()
                    env = clock_env(AT, JOURNAL_STREAM=stream)
                    subprocess.run([PROGRAM, "-v"], cwd=top, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err, timeout=20)
                    err.seek(0)
                    lines = err.read().splitlines()
                    self.assertEqual(len(lines), 2)
                    self.assertTrue(lines[0].startswith(prefixes[0] + b"kutavrin: slot 1: "))
                    self.assertTrue(lines[1].startswith(prefixes[1] + b"kutavrin: slot 2: "))


class Manners(unittest.TestCase):
    def test_version_and_help_to_a_full_or_closed_output(self):
        r = run_plain(["--version"], "/")
        self.assertEqual(r.stdout.decode().splitlines()[1], "Copyright (c) 2026, The kutavrin authors.")
        for args in (["--help"], ["--version"]):
            for how, reason in (("full", b"No space left on device"),
                                ("closed", b"Bad file descriptor")):
                with self.subTest(args=args, output=how):
                    if how == "full":
                        with open("/dev/full", "wb") as full:
                            r = run_plain(args, "/", stdout=full, stderr=subprocess.PIPE) \
                                if False else subprocess.run([PROGRAM] + args, stdout=full,
                                                             stderr=subprocess.PIPE, timeout=20)
                    else:
                        r = subprocess.run([PROGRAM] + args, stderr=subprocess.PIPE, timeout=20,
                                           preexec_fn=lambda: os.close(1))
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stderr, b"kutavrin: write error: " + reason + b"\n")

# Run inside a private mount namespace, as root: tmpfs over /var/log, /srv and
# /usr/local/bin (the program copied there, where the lines name it), a /dev
# of the test's own with null and log (the test's socket), and a slot folder
# owned by the user who runs the line. Then the line's command part, as cron
# runs it, as that user; what it printed goes to the test.
CRON_SCRIPT = r"""
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /srv
mount -t tmpfs tmpfs /usr/local/bin
cp "$PROGRAM" /usr/local/bin/kutavrin
touch "$DEV/null" && mount --bind /dev/null "$DEV/null"
mount --rbind "$DEV" /dev
mkdir /srv/slots
for hour in $HOURS; do
    printf 'one\r\n' >/srv/slots/${hour}1.2SA
    [ -n "$FAIL" ] && mkdir /srv/slots/${hour}2.2SA
done
chown -R 65534:65534 /srv/slots
set +e
setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin /bin/sh -c "$LINE"
echo "status $?"
ls -A /srv/slots /var/log
"""


def cron_lines():
    """The cron lines of the README, the manual page (its Linux-only source,
    which holds them as they are) and docs/operation.md,
    each with where it came from and its command part."""
    found = []
    for doc in ("README.md", "man/kutavrin.1.in", "docs/operation.md"):
        with open(os.path.join(SOURCE_DIR, doc)) as f:
            for line in f:
                if not line.startswith("1 * * * * "):
                    continue
                command = line[len("1 * * * * "):].strip()
                user = re.match(r"([a-z_][a-z0-9_-]*) (?=\S*=)", command)
                if user:  # /etc/cron.d names the user first
                    command = command[user.end():]
                found.append((doc, command))
    return found


class CronRecipes(unittest.TestCase):
    """Every documented cron line, run as cron runs it, as the folder's
    owner: a failed run is mailed (what the job prints) and logged at
    priority err; a run that succeeds prints nothing; nothing is written
    outside the slot folder."""

    def setUp(self):
        for tool in ("unshare", "setpriv", "logger"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("needs root and a private mount namespace")
        self.top = tempfile.mkdtemp(prefix="kutavrin-cron-")
        os.chmod(self.top, 0o755)
        self.addCleanup(shutil.rmtree, self.top, True)
        self.dev = os.path.join(self.top, "dev")
        os.mkdir(self.dev)
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.log.close)
        self.log.bind(os.path.join(self.dev, "log"))
        os.chmod(os.path.join(self.dev, "log"), 0o666)
        self.log.setblocking(False)

    def logged(self):
        messages = []
        while True:
            try:
                messages.append(self.log.recv(65536))
            except BlockingIOError:
                return messages

    def run_line(self, command, fail):
        import time
        now = time.localtime()
        hours = {"%02d" % now.tm_hour, "%02d" % (now.tm_hour + 1)}  # at the turn of the hour
        program = os.path.join(self.top, "kutavrin")
        shutil.copy(PROGRAM, program)
        env = dict(os.environ, PROGRAM=program, DEV=self.dev, HOURS=" ".join(sorted(hours)),
                   FAIL="1" if fail else "", LINE=command)
        return subprocess.run(["unshare", "-m", "/bin/sh", "-c", CRON_SCRIPT], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def test_lines_as_cron_runs_them(self):
        lines = cron_lines()
        self.assertGreaterEqual(len(lines), 4, lines)
        for doc, command in lines:
            with self.subTest(doc=doc, command=command[:50]):
                r = self.run_line(command, fail=True)
                out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
                self.assertIn("kutavrin in /srv/slots failed, status 255", out)
                self.assertIn("Path/File access error in module KUTAVRIN", out)
                self.assertRegex(out, r"kutavrin: slot 2: \d\d2\.2SA: open for writing: ")
                self.assertIn("TAVRIN1.SYS", out)      # slot 1 was installed
                self.assertTrue(out.rstrip().endswith("/var/log:"), out)  # left empty
                logged = self.logged()
                self.assertTrue(any(m.startswith(b"<11>") and b"Path/File access error" in m
                                    for m in logged), logged)
                r = self.run_line(command, fail=False)
                self.assertTrue(r.stdout.decode().startswith("status 0\n"), r.stdout + r.stderr)
                self.assertEqual(self.logged(), [])


if __name__ == "__main__":
    unittest.main()
