"""The real program, run in fresh folders: files, standard output, exit status."""
import fcntl
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import PROGRAM, REPORT, SmallDisk, clock_env, get, put
import harness


def run(folder, at=None, timeout=harness.RUN_SECONDS):
    return harness.run(cwd=folder, at=at, timeout=timeout)


LOCK = harness.LOCK_FILE


def listed(folder):
    """The folder's names, but for the lock file."""
    return sorted(n for n in os.listdir(folder) if n != LOCK)


def has_open(pid, name):
    """Whether the process has the file `name` (a base name) open."""
    folder = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(folder):
            try:
                if os.path.basename(os.readlink(os.path.join(folder, fd))) == name:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def stopped(pid):
    """Whether the process is stopped (by SIGSTOP)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def wait_until(what, deadline=20):
    """Waits for `what()` to hold; False when it never did."""
    end = time.monotonic() + deadline
    while not what():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True


class Folder(harness.Folder):
    prefix = "kutavrin-e2e-"


class SlotRun(Folder):
    def test_run_without_sources_leaves_nothing_and_says_nothing(self):
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(listed(self.dir), [])

    def test_hour_prefix_from_the_real_clock(self):
        for at, prefix in [("2026-12-23 14:59:59.70", "15"), ("2026-12-23 14:59:59.40", "14"),
                           ("2026-12-23 23:59:59.60", "24"), ("2026-12-23 00:00:00", "00")]:
            with self.subTest(at=at):
                for p in ("00", "14", "15", "23", "24"):
                    put(self.path(p + "1.2SA"), p.encode() + b"\n")
                r = run(self.dir, at)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(get(self.path("TAVRIN1.SYS")), prefix.encode() + b"\n\r\n")

    def test_big_source_copied_exactly(self):
        lines = b"".join(b"%d %s\r\n" % (i, b"x" * (i % 97)) for i in range(20000))
        put(self.path("081.2SA"), lines)
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(get(self.path("TAVRIN1.SYS")), lines)

    def test_closed_standard_handles_never_receive_a_file(self):
        # The copy fails with the target open; its report must not land in it.
        put(self.path("081.2SA"), b"first\r\n" + b"x" * 32767)
        r = subprocess.run(["sh", "-c", 'exec "$0" <&- >&- 2>&-', os.path.abspath(PROGRAM)],
                           cwd=self.dir, timeout=20, env=clock_env("2026-12-23 08:10:00"))
        self.assertEqual(r.returncode, 255)
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"first\r\n")

    def test_source_of_2_gib_or_more_cannot_be_measured(self):
        # A length past 32 bits, taken modulo 2**32, would read as 64 here:
        # the copy would stop after a few lines and replace the target with
        # them, and the run would succeed.
        lines = b"line\r\n" * 1000
        put(self.path("081.2SA"), lines)
        try:
            os.truncate(self.path("081.2SA"), 2 ** 32 + 64)  # sparse: no space is used
        except OSError as e:
            self.skipTest("the scratch folder takes no file of 4 GiB: %s" % e)
        put(self.path("TAVRIN1.SYS"), b"old\r\n")
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, REPORT % b"Bad record number")
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"old\r\n")

    def test_report_with_standard_output_in_a_file(self):
        os.mkdir(self.path("081.2SA"))
        with open(self.path("out.txt"), "wb") as out:
            r = subprocess.run([os.path.abspath(PROGRAM)], cwd=self.dir, stdout=out,
                               stdin=subprocess.DEVNULL, timeout=20,
                               env=clock_env("2026-12-23 08:10:00"))
        self.assertEqual(r.returncode, 255)
        text = get(self.path("out.txt"))
        self.assertRegex(text, rb"^\r\nPath/File access error in module KUTAVRIN at address "
                               rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n$")


def model_target(source):
    """The line rules, a byte at a time: the target's bytes, and the message
    when a line is too long (the target then holds the lines before it)."""
    data = source.split(b"\x1a")[0]
    out = bytearray()
    i = 0
    while i < len(data):
        kept, before = bytearray(), None
        while i < len(data):
            b = data[i]
            i += 1
            if b == 0x0D and before != 0x0A:
                if i < len(data) and data[i] == 0x0A:
                    i += 1
                break
            if b != 0:
                kept.append(b)
            if len(kept) > 32766:
                return bytes(out), "Illegal function call"
            before = b
        out += kept + b"\r\n"
    return bytes(out), None


def random_source(rng):
    """Text with the bytes that matter placed often at block edges."""
    size = rng.choice([1, 2, 3, 511, 512, 513, 1024, 1025, 2000, rng.randint(1, 6000)])
    if rng.random() < 0.5:
        pieces = [b"a", b"bc", b"\r\n", b"\r", b"\n", b"\0", b"\t", b"\xff", b"\n\r", b"\x1a"]
        weights = [30, 20, 12, 3, 3, 1, 1, 1, 1, 0.2]
        return b"".join(rng.choices(pieces, weights, k=size))[:size] or b"a"
    text = bytearray(b"".join(b"%s\r\n" % (b"w" * rng.randint(0, 90)) for _ in range(size // 40 + 1)))
    for _ in range(rng.randint(0, 6)):
        at = rng.choice([254, 255, 510, 511, 512, 1022, 1023, 1024, rng.randrange(len(text))])
        bit = rng.choice([b"\r", b"\n", b"\0", b"\x1a", b"\n\r", b"\r\r\n", b"\n\0\r", b"\r\x1a"])
        text[at:at + len(bit)] = bit
    return bytes(text)


class LineModel(Folder):
    def test_random_sources_follow_the_line_rules(self):
        rng = random.Random(2026)
        long_line = b"L" * 32766
        cases = [random_source(rng) for _ in range(250)]
        cases += [long_line, long_line + b"\r\nnext", b"x" * 32767, b"\0" * 40000 + b"y\r"]
        for n, source in enumerate(cases):
            with self.subTest(case=n, size=len(source)):
                put(self.path("081.2SA"), source)
                put(self.path("TAVRIN1.SYS"), b"old")
                r = run(self.dir, "2026-12-23 08:10:00")
                target, message = model_target(source)
                self.assertEqual(get(self.path("TAVRIN1.SYS")), target)
                if message is None:
                    self.assertEqual((r.returncode, r.stdout), (0, b""))
                else:
                    self.assertEqual(r.returncode, 255)
                    self.assertRegex(r.stdout, REPORT % message.encode())


class HostFailures(Folder):
    """What the host's own refusals become, one kind of slot source each."""

    def expect_report(self, message):
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual(r.returncode, 255, r.stdout)
        self.assertRegex(r.stdout, REPORT % message.encode())

    def test_symlink_loop_is_a_path_not_found(self):
        os.symlink("081.2SA", self.path("081.2SA"))
        self.expect_report("Path not found")

    def test_running_program_is_a_sharing_violation(self):
        shutil.copy("/bin/sleep", self.path("081.2SA"))
        try:
            sleeper = subprocess.Popen([self.path("081.2SA"), "30"])
        except OSError as e:
            self.skipTest("cannot run a program from the scratch folder: %s" % e)
        try:
            self.expect_report("Permission denied")
        finally:
            sleeper.kill()
            sleeper.wait()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a device node")
    def test_device_without_a_device_is_unavailable(self):
        os.mknod(self.path("081.2SA"), 0o666 | 0o020000, os.makedev(240, 77))
        try:
            os.close(os.open(self.path("081.2SA"), os.O_RDWR | os.O_NONBLOCK))
            self.skipTest("the host has a device 240:77")
        except PermissionError:
            self.skipTest("device nodes are refused here (a nodev mount)")
        except OSError:
            pass
        self.expect_report("Device unavailable")


class DiskFull(SmallDisk):

    def test_target_that_does_not_fit(self):
        source = b"".join(b"line %06d of the source\r\n" % i for i in range(6000))  # 150 KB
        put(self.path("081.2SA"), source)
        put(self.path("082.2SA"), b"never reached\r\n")
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, rb"^\r\nDisk full in module KUTAVRIN at address "
                                   rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n$")
        self.assertEqual(get(self.path("081.2SA")), source)
        target = get(self.path("TAVRIN1.SYS"))
        self.assertGreater(len(target), 0)
        self.assertLess(len(target), len(source))
        self.assertEqual(target, source[:len(target)], "what reached the file is intact")
        self.assertFalse(os.path.exists(self.path("TAVRIN2.SYS")))

    def test_read_only_file_system_is_write_protected(self):
        put(self.path("081.2SA"), b"text\r\n")
        self.remount_read_only()
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, REPORT % b"Permission denied")


class FolderFull(SmallDisk):
    """A folder that can take no further entry: the probe cannot create."""
    options = "size=256k,nr_inodes=2"

    def test_probe_cannot_create(self):
        put(self.path("FILLER"), b"")  # the last free entry
        r = run(self.dir, "2026-12-23 08:10:00")
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, REPORT % b"Too many files")


NOBODY = 65534
AT = "2026-12-23 08:10:00"


def run_as(folder, user=None, timeout=harness.RUN_SECONDS, args=(), at=AT):
    """A run at 08:10 (or `at`), as root or as the unprivileged user (with
    no supplementary group, from a copy of the program that the user can
    reach); skipped where libfaketime is missing."""
    return harness.run(args=args, cwd=folder, at=at, user=user, timeout=timeout)


@unittest.skipUnless(os.geteuid() == 0, "needs root to run as root and as another user")
class UnattendedHost(Folder):
    """Runs as root (cron, a system unit) in a folder that another user fills,
    and runs as that user: nothing outside the folder is read, written or
    made, and no file of the operator's is lost."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o777)
        self.outside = tempfile.mkdtemp(prefix="kutavrin-outside-")
        os.chmod(self.outside, 0o755)

    def tearDown(self):
        shutil.rmtree(self.outside, ignore_errors=True)
        super().tearDown()

    def out(self, name):
        return os.path.join(self.outside, name)

    def empty(self):
        for n in os.listdir(self.dir):
            os.unlink(self.path(n))

    def link(self, target, name, owner):
        os.symlink(target, self.path(name))
        os.lchown(self.path(name), owner, owner)

    def own(self, path, owner, mode=0o644):
        os.chown(path, owner, owner)
        os.chmod(path, mode)

    def assertReport(self, r, message):
        self.assertEqual(r.returncode, 255, r.stdout)
        self.assertRegex(r.stdout, REPORT % message.encode())

    def test_links_are_followed_only_for_their_owner(self):
        # A link is followed by the transition rule: no step from one user's
        # link or folder into another user's object. A user's link can so
        # lead only to his own files, by a relative path through his own
        # folders; an absolute one steps into root's "/" first. Root's
        # links lead anywhere.
        # (who runs, who owns the link, who owns what it leads to, where, followed)
        cases = [(None, 0, NOBODY, "outside", True), (None, NOBODY, NOBODY, "own", True),
                 (NOBODY, NOBODY, NOBODY, "own", True), (None, NOBODY, 0, "outside", False),
                 (None, NOBODY, NOBODY, "outside", False), (NOBODY, 0, NOBODY, "outside", True),
                 (NOBODY, 1, NOBODY, "outside", False)]
        for runner, link_owner, file_owner, where, followed in cases:
            for slot_file in ("TAVRIN1.SYS", "081.2SA"):
                with self.subTest(runner=runner, link=link_owner, file=file_owner, where=where,
                                  name=slot_file):
                    shutil.rmtree(self.path("own"), ignore_errors=True)
                    self.empty()
                    if where == "own":
                        os.mkdir(self.path("own"))
                        self.own(self.path("own"), NOBODY, 0o755)
                        target, link_to = self.path("own/file"), "own/file"
                    else:
                        target = link_to = self.out("file")
                    put(target, b"outside\r\n")
                    self.own(target, file_owner, 0o666)
                    self.link(link_to, slot_file, link_owner)
                    if slot_file == "TAVRIN1.SYS":
                        put(self.path("081.2SA"), b"new\r\n")
                        self.own(self.path("081.2SA"), NOBODY)
                    r = run_as(self.dir, runner)
                    if not followed:
                        self.assertReport(r, "Path/File access error")
                        self.assertEqual(get(target), b"outside\r\n")
                        if slot_file == "081.2SA":
                            self.assertFalse(os.path.exists(self.path("TAVRIN1.SYS")))
                    elif slot_file == "TAVRIN1.SYS":
                        self.assertEqual((r.returncode, r.stdout), (0, b""))
                        self.assertEqual(get(target), b"new\r\n")
                    else:
                        self.assertEqual((r.returncode, r.stdout), (0, b""))
                        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"outside\r\n")
                    self.assertTrue(os.path.islink(self.path(slot_file)))

    def test_dangling_links_never_create(self):
        for runner, owner in [(None, NOBODY), (None, 0), (NOBODY, NOBODY)]:
            for slot_file in ("TAVRIN1.SYS", "081.2SA"):
                with self.subTest(runner=runner, owner=owner, name=slot_file):
                    self.empty()
                    self.link(self.out("made"), slot_file, owner)
                    if slot_file == "TAVRIN1.SYS":
                        put(self.path("081.2SA"), b"new\r\n")
                    r = run_as(self.dir, runner)
                    self.assertReport(r, "Path/File access error")
                    self.assertFalse(os.path.exists(self.out("made")))
                    self.assertTrue(os.path.islink(self.path(slot_file)))

    def test_case_variants_are_one_file(self):
        # (files present, the one copied or None, files left)
        cases = [
            ({"081.2sa": b"", "081.2Sa": b"data\r\n"}, b"data\r\n", {"081.2sa", "081.2Sa"}),
            ({"081.2SA": b"", "081.2sa": b"data\r\n"}, None, {"081.2sa"}),
            ({"081.2SA": b"exact\r\n", "081.2sa": b""}, b"exact\r\n", {"081.2SA", "081.2sa"}),
            ({"081.2sA": b"", "081.2sa": b""}, None, {"081.2sa"}),
        ]
        for files, copied, left in cases:
            with self.subTest(files=sorted(files)):
                self.empty()
                for name, data in files.items():
                    put(self.path(name), data)
                r = run_as(self.dir)
                self.assertEqual((r.returncode, r.stdout), (0, b""))
                names = set(listed(self.dir)) - {"TAVRIN1.SYS"}
                self.assertEqual(names, left)
                for name in left:
                    self.assertEqual(get(self.path(name)), files[name])
                if copied is None:
                    self.assertFalse(os.path.exists(self.path("TAVRIN1.SYS")))
                else:
                    self.assertEqual(get(self.path("TAVRIN1.SYS")), copied)

    def test_fifos_and_sockets_are_refused_at_once(self):
        import socket
        for slot_file in ("TAVRIN1.SYS", "081.2SA"):
            for kind in ("fifo with a reader", "lonely fifo", "socket"):
                with self.subTest(name=slot_file, kind=kind):
                    self.empty()
                    put(self.path("081.2SA" if slot_file != "081.2SA" else "082.2SA"), b"x\r\n")
                    held = []
                    if kind == "socket":
                        s = socket.socket(socket.AF_UNIX)
                        s.bind(self.path(slot_file))
                        held.append(s)
                    else:
                        os.mkfifo(self.path(slot_file))
                        if kind == "fifo with a reader":
                            held.append(os.open(self.path(slot_file), os.O_RDONLY | os.O_NONBLOCK))
                    try:
                        r = run_as(self.dir, timeout=10)
                    finally:
                        for h in held:
                            h.close() if hasattr(h, "close") else os.close(h)
                    self.assertReport(r, "Path/File access error")
                    self.assertFalse(os.path.exists(self.path("TAVRIN2.SYS")))

    def test_read_only_is_read_only_for_root_too(self):
        # (who runs, the file locked, its mode, source data)
        cases = [(None, "TAVRIN1.SYS", 0o444, b"x\r\n"), (None, "081.2SA", 0o444, b""),
                 (None, "081.2SA", 0o444, b"x\r\n"), (NOBODY, "TAVRIN1.SYS", 0o444, b"x\r\n"),
                 (NOBODY, "081.2SA", 0o644, b"")]  # root's own file: nobody may not write it
        for runner, locked, mode, data in cases:
            with self.subTest(runner=runner, locked=locked, mode=oct(mode), data=data):
                self.empty()
                put(self.path("081.2SA"), data)
                put(self.path("TAVRIN1.SYS"), b"old\r\n")
                os.chmod(self.path(locked), mode)
                r = run_as(self.dir, runner)
                self.assertReport(r, "Path/File access error")
                self.assertEqual(get(self.path("081.2SA")), data)
                self.assertEqual(get(self.path("TAVRIN1.SYS")), b"old\r\n")

    def test_immutable_file_is_read_only(self):
        put(self.path("081.2SA"), b"")
        if subprocess.run(["chattr", "+i", self.path("081.2SA")],
                          capture_output=True).returncode != 0:
            self.skipTest("this file system keeps no immutable flag")
        try:
            r = run_as(self.dir)
        finally:
            subprocess.run(["chattr", "-i", self.path("081.2SA")])
        self.assertReport(r, "Path/File access error")
        self.assertTrue(os.path.exists(self.path("081.2SA")))


class NoFilePointer(Folder):
    def test_source_that_cannot_seek_is_a_bad_record_number(self):
        # A terminal has no file pointer: measuring it is the failing
        # file-pointer move, not a broken disk.
        import tty
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            os.symlink(os.ttyname(slave), self.path("081.2SA"))
            r = run(self.dir, AT)
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, REPORT % b"Bad record number")


def needed_libraries():
    """The shared libraries that the program names for the loader."""
    r = subprocess.run(["readelf", "-d", os.path.abspath(PROGRAM)], capture_output=True)
    return [line.split(b"[")[1].split(b"]")[0] for line in r.stdout.splitlines()
            if b"(NEEDED)" in line]


class Linking(unittest.TestCase):
    @unittest.skipUnless(shutil.which("readelf"), "needs readelf")
    def test_needs_no_cxx_runtime_at_run_time(self):
        needed = needed_libraries()
        self.assertIn(b"libc.so.6", needed)  # the tests preload a clock into it
        self.assertFalse([n for n in needed if n.startswith((b"libstdc++", b"libgcc_s"))], needed)


@unittest.skipIf(shutil.which("readelf") is None or
                 any(n.startswith(b"libasan") for n in needed_libraries()),
                 "the sanitizers need more address space than any limit here leaves")
class LowMemory(Folder):
    """Under a data limit the program either never starts (the kernel or the
    dynamic loader gives up before the run's first own call, its signal
    settings, which strace shows) or ends as it always does: 0, or 255 with
    a report."""

    @unittest.skipUnless(shutil.which("strace") and shutil.which("prlimit"), "needs strace")
    def test_any_data_limit_ends_in_a_report_or_success(self):
        put(self.path("081.2SA"), b"line\r\n" * 2000)
        log = os.path.join(tempfile.gettempdir(), "kutavrin-%d.strace" % os.getpid())
        seen = set()
        for limit in range(0, 400001, 8000):
            r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=rt_sigaction", "-o", log,
                                "prlimit", "--data=%d" % limit, os.path.abspath(PROGRAM)],
                               cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=20)
            started = b"SIGINT" in get(log)
            os.unlink(log)
            if not started:
                continue
            with self.subTest(limit=limit):
                self.assertIn(r.returncode, (0, 255), r.stderr)
                if r.returncode == 255:
                    self.assertRegex(r.stdout, REPORT % rb"[A-Za-z /-]+")
                seen.add(r.returncode)
        self.assertIn(0, seen, "no limit let the run through")


class FolderLock(Folder):
    """Runs in one folder take turns: none sees another's half-done slot."""
    AT = "2026-12-23 08:10:00"

    def prepare(self):
        put(self.path("081.2SA"), b"one\r\n")
        put(self.path("082.2SA"), b"")
        put(self.path("084.2sa"), b"four\rfour\r\n")
        put(self.path("TAVRIN2.SYS"), b"old two")

    def assertPrepared(self):
        self.assertEqual(listed(self.dir),
                         ["081.2SA", "084.2sa", "TAVRIN1.SYS", "TAVRIN2.SYS", "TAVRIN4.SYS"])
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"one\r\n")
        self.assertEqual(get(self.path("TAVRIN2.SYS")), b"old two")
        self.assertEqual(get(self.path("TAVRIN4.SYS")), b"four\r\nfour\r\n")

    def start(self, at=AT):
        return subprocess.Popen([os.path.abspath(PROGRAM)], cwd=self.dir, env=clock_env(at),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)

    def held(self, how=fcntl.LOCK_EX):
        """The lock file, held as a preparer (or a reader) holds it."""
        fd = os.open(self.path(LOCK), os.O_RDONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, how)
        return fd

    def test_runs_started_together_all_succeed(self):
        for round in range(20):
            with self.subTest(round=round):
                self.prepare()
                runs = [self.start() for _ in range(8)]
                results = [(p.communicate(timeout=20)[0], p.returncode) for p in runs]
                self.assertEqual(results, [(b"", 0)] * 8)
                self.assertPrepared()

    def test_a_run_waits_for_the_holder(self):
        self.prepare()
        fd = self.held()
        try:
            p = self.start()
            time.sleep(0.3)
            self.assertIsNone(p.poll(), "the run did not wait")
            self.assertEqual(listed(self.dir), ["081.2SA", "082.2SA", "084.2sa", "TAVRIN2.SYS"])
        finally:
            os.close(fd)
        self.assertEqual((p.communicate(timeout=20)[0], p.returncode), (b"", 0))
        self.assertPrepared()

    def test_a_holder_that_never_lets_go(self):
        # The clock runs a thousand times fast, so the run's longest wait
        # passes in moments.
        self.prepare()
        fd = self.held()
        try:
            p = self.start(self.AT + " x1000")
            out = p.communicate(timeout=20)[0]
        finally:
            os.close(fd)
        self.assertEqual(p.returncode, 255)
        self.assertRegex(out, REPORT % b"Permission denied")
        self.assertEqual(listed(self.dir), ["081.2SA", "082.2SA", "084.2sa", "TAVRIN2.SYS"])


def owner(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def as_user(user, argv, **kw):
    """A helper process as `user`, with no groups but its own."""
    return subprocess.Popen(argv, preexec_fn=harness.drop_to(user), **kw)


NO_ENTRY = 54321  # a user id with no entry in the user database


@unittest.skipUnless(os.geteuid() == 0, "needs root to start runs as root in users' folders")
class RunIdentity(Folder):
    """Started as root in a folder that root does not own, the run is the
    folder owner's: the files it makes are that user's."""

    def setUp(self):
        super().setUp()
        harness.need_faketime()
        try:
            import pwd
            pwd.getpwuid(NO_ENTRY)
            self.skipTest("uid %d has an entry here" % NO_ENTRY)
        except KeyError:
            pass
        os.chmod(self.dir, 0o755)

    def give(self, user, group=None):
        group = user if group is None else group
        for n in os.listdir(self.dir):
            os.lchown(self.path(n), user, group)
        os.chown(self.dir, user, group)

    def test_root_in_a_users_folder_makes_the_users_files(self):
        put(self.path("081.2SA"), b"one\r\n")
        put(self.path("TAVRIN2.SYS"), b"old\r\n")
        put(self.path("082.2SA"), b"two\r\n")
        self.give(NOBODY)
        r = run_as(self.dir, args=["-v"])
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        self.assertIn(b"working as nobody (uid 65534", r.stderr)
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"one\r\n")
        self.assertEqual(get(self.path("TAVRIN2.SYS")), b"two\r\n")
        # nobody's own group from the user database, as initgroups gives it
        for name in ("TAVRIN1.SYS", "TAVRIN2.SYS", LOCK):
            self.assertEqual(owner(self.path(name)), (NOBODY, NOBODY), name)

    def test_root_in_its_own_folder_stays_root(self):
        put(self.path("081.2SA"), b"one\r\n")
        r = run_as(self.dir, args=["-v"])
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        self.assertNotIn(b"working as", r.stderr)
        self.assertEqual(owner(self.path("TAVRIN1.SYS")), (0, 0))
        self.assertEqual(owner(self.path(LOCK)), (0, 0))

    def test_directory_option_is_entered_as_root(self):
        # The folder lies below one that only root may enter: -C is taken
        # before the run becomes the owner.
        os.chmod(self.dir, 0o700)
        slots = self.path("slots")
        os.mkdir(slots)
        put(os.path.join(slots, "081.2SA"), b"one\r\n")
        os.chown(slots, NOBODY, NOBODY)
        os.chown(os.path.join(slots, "081.2SA"), NOBODY, NOBODY)
        r = run_as("/", args=["-C", slots])
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        self.assertEqual(owner(os.path.join(slots, "TAVRIN1.SYS")), (NOBODY, NOBODY))

    def test_owner_without_an_entry_is_refused_before_any_file(self):
        put(self.path("081.2SA"), b"one\r\n")
        self.give(NO_ENTRY)
        r = run_as(self.dir)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"no entry in the user database (uid %d)" % NO_ENTRY, r.stderr)
        self.assertEqual(listed(self.dir), ["081.2SA"])
        self.assertFalse(os.path.exists(self.path(LOCK)))

    @unittest.skipUnless(shutil.which("setpriv"), "needs setpriv (util-linux)")
    def test_identity_that_cannot_be_taken_stops_before_any_file(self):
        # Root without the right to change its identity (as under a unit
        # with an empty capability set): never a run as root.
        put(self.path("081.2SA"), b"one\r\n")
        self.give(NOBODY)
        r = subprocess.run(["setpriv", "--inh-caps=-setuid,-setgid",
                            "--bounding-set=-setuid,-setgid", os.path.abspath(PROGRAM)],
                           cwd=self.dir, env=clock_env(AT), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"as its owner nobody (uid 65534): initgroups:", r.stderr)
        self.assertEqual(listed(self.dir), ["081.2SA"])
        self.assertFalse(os.path.exists(self.path(LOCK)))

    def test_slot_file_left_by_roots_run_is_named_with_its_cure(self):
        # An earlier version made slot files as root in a user's folder.
        put(self.path("081.2SA"), b"one\r\n")
        self.give(NOBODY)
        put(self.path("TAVRIN1.SYS"), b"old\r\n")  # root's, 0644
        r = run_as(self.dir, args=["-v"])
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, REPORT % b"Path/File access error")
        # Refused as another user's file in the folder (the kernel would
        # say Permission denied next), with the cause and the cure.
        self.assertIn(b"TAVRIN1.SYS: open for writing: owned by another user than the folder's "
                      b"owner (TAVRIN1.SYS belongs to uid 0", r.stderr)
        self.assertIn(b"chown nobody TAVRIN1.SYS", r.stderr)
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"old\r\n")
        subprocess.run(["chown", "nobody", self.path("TAVRIN1.SYS")], check=True)
        r = run_as(self.dir)
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"one\r\n")

    @unittest.skipUnless(shutil.which("setfacl"), "needs setfacl (acl)")
    def test_group_recipe_survives_a_file_added_with_umask_022(self):
        # docs/operation.md: the folder is the operator's (here nobody), in
        # the service user's group, set-group-id, with a default access list
        # for that group; a source the operator adds later with umask 022
        # is still writable for the service user, whose probe needs that.
        service = 65533  # the service user and its group, no entry needed
        os.chown(self.dir, NOBODY, service)
        os.chmod(self.dir, 0o2775)
        r = subprocess.run(["setfacl", "-d", "-m", "g:%d:rwX" % service, self.dir],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("no access lists here: %s" % r.stderr.decode())
        p = as_user(NOBODY, ["sh", "-c", "umask 022; printf 'new\\r\\n' > 081.2SA; : > 082.2SA"],
                    cwd=self.dir)
        self.assertEqual(p.wait(timeout=20), 0)
        self.assertEqual(owner(self.path("081.2SA")), (NOBODY, service))

        r = subprocess.run([harness.reachable(PROGRAM)], cwd=self.dir, env=clock_env(AT),
                           preexec_fn=harness.drop_to(service, [service]), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"new\r\n")
        self.assertFalse(os.path.exists(self.path("082.2SA")))
        self.assertEqual((owner(self.path(LOCK)), mode(self.path(LOCK))),
                         ((service, service), 0o660))

    @unittest.skipUnless(shutil.which("setfacl"), "needs setfacl (acl)")
    def test_group_recipe_without_the_access_list_breaks_at_the_next_file(self):
        service = 65533
        os.chown(self.dir, NOBODY, service)
        os.chmod(self.dir, 0o2775)
        p = as_user(NOBODY, ["sh", "-c", "umask 022; printf 'new\\r\\n' > 081.2SA"], cwd=self.dir)
        self.assertEqual(p.wait(timeout=20), 0)

        r = subprocess.run([harness.reachable(PROGRAM)], cwd=self.dir, env=clock_env(AT),
                           preexec_fn=harness.drop_to(service, [service]), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, REPORT % b"Path/File access error")


class LockProtocol(Folder):
    """The lock file: who may hold a run up, and how readers and preparers
    keep out of a run's way (docs/operation.md)."""

    def setUp(self):
        super().setUp()
        harness.need_faketime()

    def start(self, at=AT, args=()):
        return subprocess.Popen([os.path.abspath(PROGRAM), *args], cwd=self.dir,
                                env=clock_env(at), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_lock_file_mode_follows_the_folder(self):
        for folder_mode, lock_mode in [(0o700, 0o600), (0o750, 0o660), (0o2770, 0o660)]:
            with self.subTest(folder=oct(folder_mode)):
                for n in os.listdir(self.dir):
                    os.unlink(self.path(n))
                os.chmod(self.dir, folder_mode)
                r = run(self.dir, AT)
                self.assertEqual((r.returncode, r.stdout), (0, b""))
                self.assertEqual(mode(self.path(LOCK)), lock_mode)
                self.assertEqual(os.stat(self.path(LOCK)).st_gid, os.stat(self.dir).st_gid)
                self.assertTrue(os.path.isfile(self.path(LOCK)))

    @unittest.skipUnless(shutil.which("flock"), "needs flock(1)")
    def test_preparer_with_flock_1_is_waited_for(self):
        # A preparer installs two sources under the exclusive lock; the run
        # started meanwhile sees both or neither.
        run(self.dir, AT)  # makes the lock file
        prep = subprocess.Popen(["flock", "-x", self.path(LOCK), "sh", "-c",
                                 "touch held; while [ ! -e go ]; do sleep 0.01; done; "
                                 "printf 'one\\r\\n' > 081.2SA; sleep 0.2; printf 'two\\r\\n' > 082.2SA"],
                                cwd=self.dir)
        self.assertTrue(wait_until(lambda: os.path.exists(self.path("held"))))
        p = self.start()
        put(self.path("go"), b"")
        self.assertEqual(prep.wait(timeout=20), 0)
        self.assertEqual((p.communicate(timeout=20)[0], p.returncode), (b"", 0))
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"one\r\n")
        self.assertEqual(get(self.path("TAVRIN2.SYS")), b"two\r\n")

    def test_reader_with_a_shared_lock_never_sees_a_slot_file_being_written(self):
        versions = [b"".join(b"%s %06d\r\n" % (tag, i) for i in range(150000)) for tag in (b"A", b"B")]
        seen, stop = [], []
        import threading

        def reader():
            while not stop:
                fd = os.open(self.path(LOCK), os.O_RDONLY)
                try:
                    fcntl.flock(fd, fcntl.LOCK_SH)
                    if os.path.exists(self.path("TAVRIN1.SYS")):
                        seen.append(get(self.path("TAVRIN1.SYS")))
                finally:
                    os.close(fd)
        run(self.dir, AT)
        t = threading.Thread(target=reader)
        t.start()
        try:
            for n in range(6):
                fd = os.open(self.path(LOCK), os.O_RDONLY)
                fcntl.flock(fd, fcntl.LOCK_EX)  # as a preparer
                put(self.path("081.2SA"), versions[n % 2])
                os.close(fd)
                r = run(self.dir, AT)
                self.assertEqual((r.returncode, r.stdout), (0, b""))
                # the reader has its turn before the next run
                before = len(seen)
                self.assertTrue(wait_until(lambda: len(seen) > before))
        finally:
            stop.append(True)
            t.join(timeout=60)
        self.assertEqual([len(s) for s in seen if s not in versions], [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to hold the folder as another user")
    def test_user_outside_the_group_cannot_delay_a_run(self):
        os.chmod(self.dir, 0o755)  # anyone may list it
        put(self.path("081.2SA"), b"one\r\n")
        self.assertEqual(run(self.dir, AT).returncode, 0)
        self.assertEqual(mode(self.path(LOCK)), 0o660)  # root's group only
        # the old lock on the folder itself, and the lock file: neither
        holder = as_user(NOBODY, [shutil.which("python3", path="/usr/bin:/bin"), "-c", """if True:
            import fcntl, os, sys, time
            fcntl.flock(os.open(".", os.O_RDONLY | os.O_DIRECTORY), fcntl.LOCK_EX)
            try:
                os.open(".kutavrin.lock", os.O_RDONLY)
                print("opened", flush=True)
            except PermissionError:
                print("refused", flush=True)
            time.sleep(60)"""], cwd=self.dir, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"refused\n")
            # the clock a thousand times fast: a run held up would end at
            # once with "Permission denied"
            r = run(self.dir, AT + " x1000")
        finally:
            holder.kill()
            holder.wait()
        self.assertEqual((r.returncode, r.stdout), (0, b""))

    def test_a_reader_holds_a_run_up_no_longer_than_a_minute(self):
        run(self.dir, AT)
        put(self.path("081.2SA"), b"one\r\n")
        fd = os.open(self.path(LOCK), os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_SH)
        try:
            p = self.start(AT + " x1000", args=["-v"])
            out, err = p.communicate(timeout=20)
        finally:
            os.close(fd)
        self.assertEqual(p.returncode, 255)
        self.assertRegex(out, REPORT % b"Permission denied")
        self.assertIn(b".kutavrin.lock", err)
        self.assertFalse(os.path.exists(self.path("TAVRIN1.SYS")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant files of other users")
    def test_lock_file_that_cannot_be_trusted_stops_the_run_untouched(self):
        outside = tempfile.mkdtemp(prefix="kutavrin-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        victim = os.path.join(outside, "victim")

        def plant_link():
            os.symlink(victim, self.path(LOCK))

        def plant_hard_link():
            os.link(victim, self.path(LOCK))

        def plant_fifo():
            os.mkfifo(self.path(LOCK), 0o600)

        def plant_folder():
            os.mkdir(self.path(LOCK), 0o700)

        def plant_foreign():
            put(self.path(LOCK), b"")
            os.chown(self.path(LOCK), 1, 1)
            os.chmod(self.path(LOCK), 0o600)
        cases = [("a link", plant_link), ("another name", plant_hard_link),
                 ("not a regular file", plant_fifo), ("not a regular file", plant_folder),
                 ("another user", plant_foreign)]
        for why, plant in cases:
            with self.subTest(plant=plant.__name__):
                for n in os.listdir(self.dir):
                    p = self.path(n)
                    os.rmdir(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
                put(victim, b"victim\r\n")
                os.chmod(victim, 0o644)
                os.chown(self.dir, NOBODY, NOBODY)  # the folder's owner may own the lock
                os.chmod(self.dir, 0o755)
                plant()
                os.chown(self.dir, 0, 0)
                put(self.path("081.2SA"), b"one\r\n")
                r = run(self.dir, AT, timeout=10)
                self.assertEqual(r.returncode, 255, r.stderr)
                self.assertRegex(r.stdout, REPORT % b"Permission denied")
                self.assertFalse(os.path.exists(self.path("TAVRIN1.SYS")))
                self.assertEqual((get(victim), mode(victim), owner(victim)),
                                 (b"victim\r\n", 0o644, (0, 0)))
                r = subprocess.run([os.path.abspath(PROGRAM), "-v"], cwd=self.dir,
                                   env=clock_env(AT), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=10)
                self.assertIn(why.encode(), r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_lock_file_of_the_owner_open_to_others_is_refused(self):
        # The run (nobody, in root's world-writable folder) cannot close
        # root's lock file to others, so it is no guard.
        os.chmod(self.dir, 0o777)
        put(self.path(LOCK), b"")
        os.chmod(self.path(LOCK), 0o644)
        put(self.path("081.2SA"), b"one\r\n")
        r = run_as(self.dir, NOBODY, args=["-v"])
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertRegex(r.stdout, REPORT % b"Permission denied")
        self.assertIn(b"open to users outside the folder's group", r.stderr)
        self.assertFalse(os.path.exists(self.path("TAVRIN1.SYS")))

    def test_own_lock_file_open_to_others_is_closed_again(self):
        os.chmod(self.dir, 0o700)
        put(self.path(LOCK), b"")
        os.chmod(self.path(LOCK), 0o666)
        r = run(self.dir, AT)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(mode(self.path(LOCK)), 0o600)


class Clock(Folder):
    def test_hour_is_read_once_the_folder_is_held(self):
        # A run that waits for the folder across the hour installs the new
        # hour's sources, not those of the hour it started in.
        put(self.path("081.2SA"), b"eight\r\n")
        put(self.path("091.2SA"), b"nine\r\n")
        run(self.dir, "2026-12-23 07:00:00")  # makes the lock file
        fd = os.open(self.path(LOCK), os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            p = subprocess.Popen([os.path.abspath(PROGRAM)], cwd=self.dir,
                                 env=clock_env("2026-12-23 08:59:59"), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE)
            self.assertTrue(wait_until(lambda: has_open(p.pid, LOCK)), "the run never waited")
            time.sleep(1.6)  # the run's clock passes 09:00 while it waits
        finally:
            os.close(fd)
        self.assertEqual((p.communicate(timeout=20)[0], p.returncode), (b"", 0))
        self.assertEqual(get(self.path("TAVRIN1.SYS")), b"nine\r\n")

    def test_clock_failure_has_one_address(self):
        # A time that cannot be broken down fails the clock; its report
        # names the same place in every run of the build.
        harness.need_faketime()
        env = dict(os.environ, LD_PRELOAD=harness.FAKETIME_LIB, FAKETIME="+100000000000000000")
        reports = set()
        for _ in range(6):
            r = subprocess.run([os.path.abspath(PROGRAM)], cwd=self.dir, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            self.assertEqual(r.returncode, 255)
            self.assertRegex(r.stdout, REPORT % b"Device I/O error")
            reports.add(r.stdout)
        self.assertEqual(len(reports), 1, reports)


class StopSignals(Folder):
    """A stop during a copy waits until the slot file is closed."""

    def test_stop_during_a_copy_ends_once_the_slot_file_is_whole(self):
        source = b"".join(b"%07d %s\r\n" % (i, b"s" * 60) for i in range(300000))  # 21 MB
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
            with self.subTest(signal=sig.name):
                for n in os.listdir(self.dir):
                    os.unlink(self.path(n))
                put(self.path("081.2SA"), source)
                put(self.path("082.2SA"), b"two\r\n")
                p = subprocess.Popen([os.path.abspath(PROGRAM), "-v"], cwd=self.dir,
                                     env=clock_env(AT), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                target = self.path("TAVRIN1.SYS")

                def caught_writing():
                    # stopped while the slot file is open, however loaded the machine
                    p.send_signal(signal.SIGSTOP)
                    wait_until(lambda: stopped(p.pid))
                    if has_open(p.pid, "TAVRIN1.SYS"):
                        return True
                    p.send_signal(signal.SIGCONT)
                    return False
                self.assertTrue(wait_until(caught_writing), "the copy was never caught")
                p.send_signal(sig)
                p.send_signal(signal.SIGCONT)
                out, err = p.communicate(timeout=20)
                self.assertEqual(p.returncode, -sig, err)
                self.assertEqual(out, b"")
                self.assertTrue(get(target) == source, "the slot file is not whole")
                self.assertFalse(os.path.exists(self.path("TAVRIN2.SYS")))
                self.assertIn(b"stopped by %s, held until TAVRIN1.SYS was closed" %
                              sig.name.encode(), err)

    def test_stop_while_no_file_is_written_ends_at_once(self):
        run(self.dir, AT)
        fd = os.open(self.path(LOCK), os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            p = subprocess.Popen([os.path.abspath(PROGRAM), "-v"], cwd=self.dir,
                                 env=clock_env(AT), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertTrue(wait_until(lambda: has_open(p.pid, LOCK)), "the run never waited")
            p.terminate()
            out, err = p.communicate(timeout=20)
        finally:
            os.close(fd)
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertIn(b"stopped by SIGTERM\n", err)

    def test_service_unit_bounds_a_start(self):
        unit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "systemd",
                            "kutavrin@.service.in")
        self.assertRegex(get(unit), rb"\nTimeoutStartSec=\d+")


if __name__ == "__main__":
    unittest.main()
