"""The real program on a pseudo-terminal: the report, the key prompt, the
break signals, the terminal's settings and the exit status.

Each run goes through a small keeper process that owns the terminal the way a
shell would: it turns output post-processing off (so the bytes seen here are
the bytes the program wrote), notes the settings, runs the program in its
foreground process group, and afterwards notes the settings again and how
much input was left unread.
"""
import ast
import fcntl
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import tty
import time
import unittest

from harness import PROGRAM

DEADLINE = 20.0          # seconds that anything awaited may take at most (a busy machine)
QUIET = 0.4              # how long a wait must go on to count as waiting

PROMPT = b"Hit any key to return to system"
REPORT = rb"\r\nPath/File access error in module KUTAVRIN at address [0-9A-F]{4}:[0-9A-F]{4}\r\n"
# Every hour's slot 1, so that the run fails at its first step whatever the
# clock says.
HOURS = ["%02d" % h for h in range(25)]


def pending_input(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def process_state(pid):
    """The kernel's one-letter state of the process: R running or waiting
    for a processor, S asleep (waiting for an event), and so on."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "?"


def keeper(folder, info, go, stdin, stdout, file_limit):
    """The child on the terminal's side of the pair; never returns."""
    try:
        os.close(go[1])
        attrs = termios.tcgetattr(0)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        before = termios.tcgetattr(0)
        # A Ctrl-C that the terminal turns into a signal reaches the whole
        # foreground group; only the program is under test.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGQUIT, signal.SIG_IGN)
        os.read(go[0], 1)
        if stdout == "closed pipe":
            r, w = os.pipe()
            os.close(r)
            stdout = w

        def defaults():
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGQUIT, signal.SIG_DFL)
            if file_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, resource.RLIM_INFINITY))

        p = subprocess.Popen([PROGRAM], cwd=folder, stdin=stdin, stdout=stdout,
                             preexec_fn=defaults)
        os.write(info, b"pid %d\n" % p.pid)
        status = p.wait()
        after = termios.tcgetattr(0)
        os.write(info, repr((status, before, after, pending_input(0))).encode() + b"\n")
    finally:
        os._exit(0)


class Run:
    """One run of the program under the keeper, seen from the terminal."""

    def __init__(self, folder, stdin=None, stdout=None, type_ahead=b"", fifo=None, file_limit=None):
        info_r, info_w = os.pipe()
        go = os.pipe()
        self.keeper, self.master = pty.fork()
        if self.keeper == 0:
            os.close(info_r)
            keeper(folder, info_w, go, stdin, stdout, file_limit)
        os.close(info_w)
        os.close(go[0])
        self.info = info_r
        self.info_text = b""
        self.screen = b""
        self.fifo = fifo
        self.fifo_bytes = 0
        self.pid = None
        self.result = None
        if type_ahead:
            os.write(self.master, type_ahead)
        os.write(go[1], b"g")
        os.close(go[1])
        self.pump(lambda: self.pid is not None)

    def pump(self, done, timeout=DEADLINE, drain_fifo=True):
        """Reads the terminal, the keeper's notes and the fifo until done()
        holds; gives False when the time runs out first."""
        end = time.monotonic() + timeout
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                return False
            fds = [self.master, self.info] + ([self.fifo] if self.fifo is not None and drain_fifo else [])
            # Some conditions are not about these descriptors: look again soon.
            ready, _, _ = select.select(fds, [], [], min(left, 0.01))
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:      # the terminal's side is gone
                    data = b""
                if fd == self.master:
                    self.screen += data
                elif fd == self.info:
                    self.note(data)
                else:
                    self.fifo_bytes += len(data)
                if not data and fd == self.info:
                    self.info = None
                    return done()
        return True

    def note(self, data):
        self.info_text += data
        for line in self.info_text.split(b"\n")[:-1]:
            if line.startswith(b"pid "):
                self.pid = int(line[4:])
            elif line:
                self.result = ast.literal_eval(line.decode())

    def expect_screen(self, pattern, timeout=DEADLINE):
        ok = self.pump(lambda: re.search(pattern, self.screen), timeout)
        if not ok:
            raise AssertionError("no %r on the screen; it shows %r" % (pattern, self.screen))

    def await_key_wait(self):
        """Waits until the program reads its key: the terminal no longer
        collects lines, so the type-ahead has been dropped."""
        self.expect_screen(re.escape(PROMPT))
        raw = lambda: not termios.tcgetattr(self.master)[3] & termios.ICANON
        end = time.monotonic() + DEADLINE
        while not raw():
            if time.monotonic() > end:
                raise AssertionError("the program never waited for a key")
            time.sleep(0.005)

    def still_waiting(self):
        return not self.pump(lambda: self.result is not None, QUIET)

    def type(self, *pieces, gap=0.0):
        for piece in pieces:
            os.write(self.master, piece)
            time.sleep(gap)

    def finish(self):
        """Waits for the end; gives (status, settings before, settings after,
        bytes of input left) and the whole screen."""
        ok = self.pump(lambda: self.result is not None)
        if ok:
            # What the program wrote last may still be on its way.
            self.pump(lambda: False, 0.05)
        self.close()
        if not ok:
            raise AssertionError("the program did not end; the screen shows %r" % self.screen)
        return self.result

    def close(self):
        if self.master is None:
            return
        if self.result is None and self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(self.keeper, 0)
        except ChildProcessError:
            pass
        os.close(self.master)
        self.master = None
        if self.info is not None:
            os.close(self.info)


class Terminal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kutavrin-console-")
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def failing_folder(self):
        for h in HOURS:
            os.mkdir(self.path(h + "1.2SA"))

    def start(self, **kw):
        r = Run(self.dir, **kw)
        self.runs.append(r)
        return r

    def assertEnded(self, result, status):
        code, before, after, left = result
        self.assertEqual(code, status, "exit status (negative: killed by that signal)")
        self.assertEqual(after, before, "terminal settings")
        self.assertEqual(left, 0, "input left for the next program")

    def test_report_prompt_and_key_in_order(self):
        self.failing_folder()
        r = self.start()
        r.expect_screen(re.escape(PROMPT))
        self.assertTrue(r.still_waiting())
        r.type(b"\r")
        self.assertEnded(r.finish(), 255)
        self.assertRegex(r.screen, b"^" + REPORT + b"\r\n" + re.escape(PROMPT) + b"\r\n$")

    def test_one_key_ends_the_wait_once(self):
        cases = [
            ("Ctrl-C", [b"\x03"]),
            ("Ctrl-\\", [b"\x1c"]),
            ("Ctrl-S", [b"\x13"]),
            ("arrow, one write", [b"\x1b[A"]),
            ("arrow, in pieces", [b"\x1b", b"[", b"A"]),
        ]
        self.failing_folder()
        for name, pieces in cases:
            with self.subTest(key=name):
                r = self.start()
                r.await_key_wait()
                r.type(*pieces, gap=0.005)
                self.assertEnded(r.finish(), 255)
                self.assertTrue(r.screen.endswith(PROMPT + b"\r\n"), r.screen)

    def test_break_signals_and_type_ahead_during_the_run_and_the_wait(self):
        # The copy into a terminal that nobody reads (the target a link to
        # a second pty, in raw mode) stops the run in mid-slot; a line too
        # long for the line store ends it with a report later.
        lines = b"".join(b"line %d of the source\r\n" % i for i in range(10000))
        for h in HOURS:
            with open(self.path(h + "1.2SA"), "wb") as f:
                f.write(lines + b"x" * 40000)
        fifo, far_end = os.openpty()
        tty.setraw(far_end)
        os.set_blocking(fifo, False)
        os.symlink(os.ttyname(far_end), self.path("TAVRIN1.SYS"))
        try:
            r = self.start(fifo=fifo)
            # Full, whatever the pipe's size: it stops growing, and the
            # program sleeps in its write. Half a second without growth, and
            # a process that the kernel shows asleep rather than waiting for
            # a processor, so that a busy machine does not make a run that
            # is merely slow pass for one blocked on the terminal.
            seen = []

            def filled():
                time.sleep(0.02)
                seen.append(pending_input(fifo))
                return (len(seen) > 25 and seen[-1] > 0 and len(set(seen[-25:])) == 1 and
                        process_state(r.pid) == "S")

            self.assertTrue(r.pump(filled, drain_fifo=False), "the copy never filled the fifo")
            run_settings = termios.tcgetattr(r.master)
            self.assertFalse(run_settings[3] & termios.ISIG, "Ctrl-C still makes a signal")
            os.kill(r.pid, signal.SIGINT)
            os.kill(r.pid, signal.SIGQUIT)
            r.type(b"k\x03")
            time.sleep(0.05)
            r.expect_screen(re.escape(PROMPT))
            # Only the terminal's echo of the two keys comes before the report.
            self.assertRegex(r.screen, rb"^(k|\^C|\x03)*\r\nIllegal function call in module KUTAVRIN")
            self.assertTrue(r.still_waiting(), "a key typed before the prompt ended the wait")
            os.kill(r.pid, signal.SIGINT)
            self.assertTrue(r.still_waiting(), "SIGINT ended the wait")
            r.type(b" ")
            self.assertEnded(r.finish(), 255)
            self.assertEqual(r.fifo_bytes, len(lines))
        finally:
            os.close(fifo)
            os.close(far_end)

    def test_stopped_from_outside_during_the_wait(self):
        # The key wait has the terminal in raw mode; a run ended by a signal
        # must still put it back as it found it.
        self.failing_folder()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                r = self.start()
                r.await_key_wait()
                os.kill(r.pid, sig)
                self.assertEnded(r.finish(), -sig)

    def test_redirected_runs_never_prompt(self):
        self.failing_folder()
        with open(self.path("in.txt"), "wb") as f:
            f.write(b"key\r\n")
        with open(self.path("out.txt"), "wb") as out, open("/dev/full", "wb") as full, \
                open(self.path("limited.txt"), "wb") as limited, \
                open(self.path("in.txt"), "rb") as source:
            cases = [
                ("standard input from /dev/null", dict(stdin=subprocess.DEVNULL), REPORT),
                ("standard input from a file", dict(stdin=source), REPORT),
                ("standard output to /dev/null", dict(stdout=subprocess.DEVNULL), b""),
                ("standard output to a file", dict(stdout=out), b""),
                ("standard output to a closed pipe", dict(stdout="closed pipe"), b""),
                ("standard output to a full device", dict(stdout=full), b""),
                ("standard output over the file size limit",
                 dict(stdout=limited, file_limit=3), b""),
            ]
            for name, kw, screen in cases:
                with self.subTest(case=name):
                    r = self.start(**kw)
                    self.assertEnded(r.finish(), 255)
                    self.assertRegex(r.screen, b"^" + screen + b"$")
        with open(self.path("out.txt"), "rb") as f:
            self.assertRegex(f.read(), b"^" + REPORT + b"$")
        with open(self.path("limited.txt"), "rb") as f:
            self.assertEqual(f.read(), b"\r\nP")

    def test_report_waits_for_a_busy_reader_of_a_nonblocking_pipe(self):
        # Another program may leave standard output non-blocking; a full pipe
        # must still get the whole report once its reader catches up.
        self.failing_folder()
        r, w = os.pipe()
        os.set_blocking(w, False)
        filler = 0
        try:
            while True:
                filler += os.write(w, b"f" * 4096)
        except BlockingIOError:
            pass
        p = subprocess.Popen([PROGRAM], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=w)
        os.close(w)
        time.sleep(0.2)
        out = b""
        end = time.monotonic() + DEADLINE
        try:
            while time.monotonic() < end:
                if select.select([r], [], [], 0.05)[0]:
                    chunk = os.read(r, 65536)
                    if not chunk:
                        break
                    out += chunk
            self.assertEqual(p.wait(timeout=DEADLINE), 255)
        finally:
            p.kill()
            p.wait()
            os.close(r)
        self.assertRegex(out[filler:], b"^" + REPORT + b"$")

    def test_key_wait_holds_no_folder_lock(self):
        # A report left on the screen over night must not stop the next
        # scheduled run in the same folder.
        self.failing_folder()
        r = self.start()
        r.await_key_wait()
        other = subprocess.run([PROGRAM], cwd=self.dir, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=DEADLINE)
        self.assertEqual(other.returncode, 255)
        self.assertRegex(other.stdout, b"^" + REPORT + b"$")
        self.assertTrue(r.still_waiting())
        r.type(b" ")
        self.assertEnded(r.finish(), 255)

    def test_normal_end_says_nothing(self):
        r = self.start()
        self.assertEnded(r.finish(), 0)
        self.assertEqual(r.screen, b"")
        self.assertEqual(sorted(os.listdir(self.dir)), [".kutavrin.lock"])


if __name__ == "__main__":
    unittest.main()
