"""The Linux program's command line, on the real binary."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import PROGRAM, SmallDisk, clock_env
import harness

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
            ("--ver",): b"unknown option '--ver'",  # verbose or version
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
        self.put("143.2SA", b"a\r\nbc\rd\x1aignored")
        self.put("145.2SA", b"\x1a")               # copies no line
        r = run(["-v"], self.dir)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(r.stderr.decode().splitlines(), [
            "kutavrin: slot 1: no source 141.2SA",
            "kutavrin: slot 2: 142.2SA was empty, deleted",
            "kutavrin: slot 3: 143.2SA copied to TAVRIN3.SYS, 3 lines, 10 bytes",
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

    def test_failure_of_no_call_names_none(self):
        """The target's first open fails (it is absent) before its creation;
        a line too long later in the copy must not be blamed on that open."""
        self.put("141.2sa", b"x" * 40000 + b"\n")
        r = run(["-v"], self.dir)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, b"kutavrin: slot 1: Illegal function call\n")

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


if __name__ == "__main__":
    unittest.main()
