"""The DOS package (cmake/manuals.cmake): what the zip holds, its DOS text
files, the LSM, that two builds give the same bytes; and, under DOSBox, the
program and the sample batch files from the unpacked zip, run as the
manual says, with the DOSBox behaviour that the manual claims."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import harness
import test_dosbox as suite

SOURCE = os.environ.get("KUTAVRIN_SOURCE_DIR", os.path.join(suite.HERE, "..", ".."))
ZIP = os.environ.get("KUTAVRIN_DOS_ZIP", "")
SVP = os.environ.get("KUTAVRIN_DOS_SVP", "")
TXT = os.environ.get("KUTAVRIN_DOS_TXT", "")
MAN = os.environ.get("KUTAVRIN_MAN_PAGE", "")
VERSION = os.environ.get("KUTAVRIN_VERSION", "")
PACKAGE_COMMAND = os.environ.get("KUTAVRIN_DOS_PACKAGE_COMMAND", "")
DOSBOX_SECONDS = 60  # a limit for a run that hangs, not a measure

FILES = ["APPINFO/", "BIN/", "DOC/", "DOC/KUTAVRIN/",
         "APPINFO/KUTAVRIN.LSM", "BIN/KUTAVRIN.COM", "DOC/KUTAVRIN/KUTAVRIN.TXT",
         "DOC/KUTAVRIN/LICENSE.TXT", "DOC/KUTAVRIN/SLOTS.BAT", "DOC/KUTAVRIN/EVERYHR.BAT"]
TEXTS = [f for f in FILES if f.endswith((".LSM", ".TXT", ".BAT"))]
NAME_83 = re.compile(r"^[A-Z0-9_]{1,8}(\.[A-Z0-9_]{1,3})?$")


def release_date():
    with open(os.path.join(SOURCE, "NEWS.md")) as f:
        m = re.search(r"^## %s \((\d{4}-\d\d-\d\d)\)$" % re.escape(VERSION), f.read(), re.M)
    return m.group(1)


def need_package():
    if not ZIP:
        raise unittest.SkipTest("no DOS package in this build (no KUTAVRIN.COM or no mandoc)")


def members(path):
    with zipfile.ZipFile(path) as z:
        return [(i, z.read(i)) for i in z.infolist()]


def program_messages():
    with open(os.path.join(SOURCE, "src/errors/errors.cpp")) as f:
        return re.findall(r'\{error_\w+, "([^"]+)"\}', f.read())


def plain(mdoc_page):
    """The manual page as text, without the overstrikes."""
    text = subprocess.run(["mandoc", "-T", "ascii", mdoc_page], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    return re.sub(".\b", "", text)


def words(text):
    return " ".join(text.split())


class Package(unittest.TestCase):
    def setUp(self):
        need_package()
        self.entries = members(ZIP)
        self.data = {i.filename: d for i, d in self.entries}

    def test_listing(self):
        self.assertEqual([i.filename for i, _ in self.entries], FILES)
        y, m, d = (int(x) for x in release_date().split("-"))
        for info, _ in self.entries:
            with self.subTest(info.filename):
                for part in info.filename.rstrip("/").split("/"):
                    self.assertRegex(part, NAME_83)
                self.assertEqual(info.date_time, (y, m, d, 0, 0, 0))
                self.assertEqual(info.create_system, 0)  # FAT attributes
                self.assertEqual(info.external_attr, 0x10 if info.is_dir() else 0x20)
        with open(os.path.join(os.path.dirname(ZIP), "KUTAVRIN.COM"), "rb") as f:
            self.assertEqual(self.data["BIN/KUTAVRIN.COM"], f.read())

    def test_text_files_are_dos_text(self):
        for name in TEXTS:
            with self.subTest(name):
                data = self.data[name]
                self.assertTrue(data.endswith(b"\r\n"))
                self.assertNotIn(b"\x1a", data)
                lines = data.split(b"\r\n")[:-1]
                for n, line in enumerate(lines, 1):
                    self.assertNotIn(b"\n", line, f"line {n}: an LF alone")
                    self.assertNotIn(b"\r", line, f"line {n}: a CR alone")
                    self.assertLessEqual(len(line), 80, f"line {n}")
                    self.assertRegex(line, rb"^[ -~]*$", f"line {n}: not plain ASCII")

    def test_lsm_fields(self):
        text = self.data["APPINFO/KUTAVRIN.LSM"].decode("ascii")
        lines = text.split("\r\n")[:-1]
        self.assertEqual((lines[0], lines[-1]), ("Begin3", "End"))
        fields = dict(re.match(r"^([A-Za-z-]+):\s+(\S.*)$", line).groups() for line in lines[1:-1])
        self.assertEqual(fields["Title"], "kutavrin")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Entered-date"], release_date())
        self.assertEqual(fields["Platforms"], "DOS")
        self.assertEqual(fields["Copying-policy"], "BSD-2-Clause")
        for field in ("Description", "Keywords", "Author", "Maintained-by", "Primary-site"):
            self.assertIn(field, fields)

    def test_manual_tells_the_version_first(self):
        first = self.data["DOC/KUTAVRIN/KUTAVRIN.TXT"].split(b"\r\n")[0].decode()
        self.assertTrue(first.startswith(f"KUTAVRIN {VERSION} ({release_date()})"), first)
        with open(TXT, "rb") as f:
            self.assertEqual(f.read(), self.data["DOC/KUTAVRIN/KUTAVRIN.TXT"])

    def test_manual_shows_the_batch_files_of_the_package(self):
        manual = self.data["DOC/KUTAVRIN/KUTAVRIN.TXT"].decode()
        for name in ("SLOTS.BAT", "EVERYHR.BAT"):
            with self.subTest(name):
                bat = self.data["DOC/KUTAVRIN/" + name].decode()
                shown = "".join("     " + line + "\r\n" if line else "\r\n"
                                for line in bat.split("\r\n")[:-1])
                self.assertIn(shown, manual)

    def test_both_manuals_share_the_common_parts(self):
        # The parts that both programs share read the same in both manuals:
        # the line rules and every message of the program.
        if shutil.which("mandoc") is None:
            self.skipTest("mandoc is not installed")
        dos = words(self.data["DOC/KUTAVRIN/KUTAVRIN.TXT"].decode())
        linux = words(plain(MAN))
        for rule in ("a trailing NUL makes an empty line",
                     "A CR right after such an LF does not end a line either",
                     "in LF NUL CR the CR ends the line",
                     "A line may hold up to 32,766 bytes (NUL bytes not counted)"):
            self.assertIn(rule, dos)
            self.assertIn(rule, linux)
        for message in program_messages() + ["Unprintable error", "Hit any key to return to system"]:
            with self.subTest(message):
                self.assertIn(message, dos)
                self.assertIn(message, linux)
        # Each manual has its own platform's causes, not the other's.
        for linux_only in ("symbolic link", "TZ is honoured", "exit status is 255"):
            self.assertIn(linux_only, linux)
            self.assertNotIn(linux_only, dos)
        for dos_only in ("ATTRIB +R", "CONFIG.SYS", "ERRORLEVEL is 255"):
            self.assertIn(dos_only, dos)
            self.assertNotIn(dos_only, linux)

    def test_svp_holds_the_same_files(self):
        svp = {i.filename: d for i, d in members(SVP)}
        expect = {"APPINFO/KUTAVRIN.LSM": self.data["APPINFO/KUTAVRIN.LSM"]}
        for name, data in self.data.items():
            if name.startswith(("BIN/", "DOC/KUTAVRIN/")) and not name.endswith("/"):
                expect["PROGS/KUTAVRIN/" + name.rsplit("/", 1)[1]] = data
        self.assertEqual({n: d for n, d in svp.items() if not n.endswith("/")}, expect)

    def test_two_builds_are_identical(self):
        # The manual made again, and the package made twice more from that
        # copy of it, given other dates and modes: the same bytes each time.
        if not PACKAGE_COMMAND:
            self.skipTest("KUTAVRIN_DOS_PACKAGE_COMMAND not given")
        with tempfile.TemporaryDirectory() as tmp:
            txt = os.path.join(tmp, "KUTAVRIN.TXT")
            subprocess.run([sys.executable, os.path.join(SOURCE, "tools/mkmanual"), "text",
                            os.path.join(SOURCE, "man/kutavrin-dos.mdoc"),
                            os.path.join(SOURCE, "man/common.mdoc"), txt,
                            "--version", VERSION, "--date", release_date(),
                            "--title=KUTAVRIN @VERSION@ (@DATE@): install the hour's prepared "
                            "slot files, for DOS"], check=True, timeout=60)
            with open(txt, "rb") as a, open(TXT, "rb") as b:
                self.assertEqual(a.read(), b.read())
            command = PACKAGE_COMMAND.split(";")
            made = []
            for k, when in enumerate((86400 * 400, time.time())):
                os.utime(txt, (when, when))
                os.chmod(txt, 0o600 if k else 0o644)
                out = os.path.join(tmp, f"{k}.zip")
                args = [txt if a == TXT else a for a in command]
                subprocess.run(args + ["--zip", out], check=True, timeout=60)
                with open(out, "rb") as f:
                    made.append(f.read())
            with open(ZIP, "rb") as f:
                made.append(f.read())
            self.assertEqual(made[0], made[1])
            self.assertEqual(made[0], made[2])


# ---------------------------------------------------------------------------
# Under DOSBox.

def need_dosbox():
    need_package()
    if shutil.which(suite.DOSBOX) is None:
        raise unittest.SkipTest("dosbox is not installed")
    if not os.path.exists(os.path.join(suite.HELPERS, "SETCLOCK.COM")):
        raise unittest.SkipTest("the DOS test helpers are not built")


def dosbox_env(home):
    # DOSBox writes its default settings under $HOME when started without -conf.
    return dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=home)


def unpack(drive):
    os.makedirs(drive)
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(drive)


def setclock(clock):
    return f"\\SETCLOCK.COM {suite.ticks(clock)}"


class UnderDosbox(unittest.TestCase):
    def setUp(self):
        need_dosbox()
        self.root = tempfile.mkdtemp(prefix="kutavrin-dospkg-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.drive = os.path.join(self.root, "dos")
        unpack(self.drive)
        shutil.copy(os.path.join(suite.HELPERS, "SETCLOCK.COM"), self.drive)

    def dosbox(self, *commands, seconds=DOSBOX_SECONDS):
        """DOSBox as the manual runs it: the drive mounted, the commands, exit."""
        args = ["timeout", "-s", "KILL", str(seconds), suite.DOSBOX, "-c", f"mount c {self.drive}",
                "-c", "c:"]
        for c in commands:
            args += ["-c", c]
        return subprocess.run(args + ["-c", "exit"], env=dosbox_env(self.root),
                              stdin=subprocess.DEVNULL, capture_output=True)

    def start(self, *commands):
        args = [suite.DOSBOX, "-c", f"mount c {self.drive}", "-c", "c:"]
        for c in commands:
            args += ["-c", c]
        p = subprocess.Popen(args + ["-c", "exit"], env=dosbox_env(self.root),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def still_running(self, p, seconds):
        try:
            p.wait(seconds)
            return False
        except subprocess.TimeoutExpired:
            return True

    def reach(self, p, path):
        """Waits until DOSBox has made the file `path` (or has ended)."""
        for _ in range(DOSBOX_SECONDS * 10):
            if os.path.exists(path) or p.poll() is not None:
                break
            time.sleep(0.1)
        self.assertTrue(os.path.exists(path), f"DOSBox never made {path}")

    def test_program_from_the_zip_runs_the_basic_case(self):
        # The suite's scenario "mixed", run by C:\BIN\KUTAVRIN.COM.
        sc = next(s for s in suite.SCENARIOS if s.name == "mixed")
        harness.fill(os.path.join(self.drive, "SLOTS"), sc.files)
        os.makedirs(os.path.join(self.drive, "RES"))
        with open(os.path.join(self.drive, "RUN.BAT"), "w", newline="\r\n") as f:
            f.write("@echo off\ncd \\SLOTS\n%s\n%s\ncd \\\n" % (
                setclock(sc.clock), "\n".join(suite.record("S", "\\BIN\\KUTAVRIN.COM"))))
        r = self.dosbox("call RUN.BAT")
        self.assertEqual(r.returncode, 0, "DOSBox did not end by itself")
        self.assertEqual(suite.result(self.drive, "S"), (b"", 0))
        want = dict(sc.files)
        for name, data in sc.expect.changes.items():
            if data is None:
                want.pop(name)
            else:
                want[name] = data
        self.assertEqual(suite.snapshot(os.path.join(self.drive, "SLOTS")), want)

    def slots_folder(self, source):
        slots = os.path.join(self.drive, "SLOTS")
        os.makedirs(slots)
        for name in ("BIN/KUTAVRIN.COM", "DOC/KUTAVRIN/SLOTS.BAT"):
            shutil.copy(os.path.join(self.drive, name), slots)
        with open(os.path.join(slots, "101.2SA"), "wb") as f:
            f.write(source)
        return slots

    def test_slots_bat_records_a_failure_and_a_later_good_run_clears_it(self):
        # As the manual's headless line runs it from the host, twice: a
        # failing run, then a good one after the source is mended.
        slots = self.slots_folder(b"y" * 32767)
        read = lambda name: open(os.path.join(slots, name), "rb").read()
        r = self.dosbox(setclock("10:20:30.00"), "CALL \\SLOTS\\SLOTS")
        self.assertEqual(r.returncode, 0, "DOSBox did not end by itself: a wait for a key?")
        self.assertEqual(read("RESULT.TXT"), b"failed\r\n")
        log = read("KUTAVRIN.LOG")
        # The DIR line of KUTAVRIN.OUT dates the failure; the report follows.
        self.assertRegex(log, rb"KUTAVRIN OUT +65 \d\d-\d\d-\d{4} +\d?\d:\d\d\r\n")
        self.assertEqual(suite.masked(log[log.index(b"\r\n\r\nIllegal") + 2:]),
                         suite.report(b"Illegal function call"))
        with open(os.path.join(slots, "101.2SA"), "wb") as f:
            f.write(b"good\r\n")
        r = self.dosbox(setclock("10:20:30.00"), "CALL \\SLOTS\\SLOTS")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(read("RESULT.TXT"), b"ok\r\n")
        self.assertEqual(read("KUTAVRIN.LOG"), log, "a good run adds nothing to the log")
        self.assertEqual(read("TAVRIN1.SYS"), b"good\r\n")

    def test_readme_line_does_not_wait_and_the_screen_would(self):
        # With the output redirected, a failure ends DOSBox by itself; with
        # the report on the screen, it waits at the key prompt, where
        # SIGTERM ends DOSBox.
        slots = self.slots_folder(b"y" * 32767)
        shutil.copy(os.path.join(suite.HELPERS, "SETCLOCK.COM"), slots)
        self.drive = slots
        r = self.dosbox(setclock("10:20:30.00"), "KUTAVRIN > KUTAVRIN.OUT")
        self.assertEqual(r.returncode, 0, "DOSBox did not end by itself")
        with open(os.path.join(slots, "KUTAVRIN.OUT"), "rb") as f:
            self.assertEqual(suite.masked(f.read()), suite.report(b"Illegal function call"))
        os.remove(os.path.join(slots, "TAVRIN1.SYS"))
        p = self.start(setclock("10:20:30.00"), "KUTAVRIN")
        self.reach(p, os.path.join(slots, "TAVRIN1.SYS"))  # the copy has begun
        self.assertTrue(self.still_running(p, 2), "no wait at the key prompt")
        p.send_signal(signal.SIGTERM)
        self.assertFalse(self.still_running(p, DOSBOX_SECONDS), "SIGTERM did not end DOSBox")

    def test_everyhr_bat_waits_in_dosbox_choice(self):
        # DOSBox's CHOICE has no /T: EVERYHR.BAT runs SLOTS.BAT once and
        # then waits for a key, as the manual says; SIGTERM ends DOSBox there.
        slots = self.slots_folder(b"one\r\n")
        shutil.copy(os.path.join(self.drive, "DOC/KUTAVRIN/EVERYHR.BAT"), slots)
        p = self.start(setclock("10:20:30.00"), "CD \\SLOTS", "EVERYHR")
        self.reach(p, os.path.join(slots, "RESULT.TXT"))
        self.assertTrue(self.still_running(p, 2), "EVERYHR.BAT ended in DOSBox")
        p.send_signal(signal.SIGTERM)
        self.assertFalse(self.still_running(p, DOSBOX_SECONDS), "SIGTERM did not end DOSBox")
        # Read only now: DOSBox may hold back what it wrote to host files.
        for name, data in (("RESULT.TXT", b"ok\r\n"), ("TAVRIN1.SYS", b"one\r\n")):
            with open(os.path.join(slots, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_sigterm_is_ignored_in_a_flush_loop_with_redirected_input(self):
        # Where the manual's `timeout -s KILL` is needed: DOS service 0Ch
        # with input from NUL loops for ever in DOSBox, deaf to SIGTERM.
        flush = os.path.join(suite.HELPERS, "FLUSH.COM")
        if not os.path.exists(flush):
            self.skipTest("FLUSH.COM is not built")
        shutil.copy(flush, self.drive)
        p = self.start("ECHO flushing> STARTED.TXT", "FLUSH < NUL > NUL")
        self.reach(p, os.path.join(self.drive, "STARTED.TXT"))
        self.assertTrue(self.still_running(p, 2))
        p.send_signal(signal.SIGTERM)
        self.assertTrue(self.still_running(p, 3), "DOSBox ended on SIGTERM")
        p.send_signal(signal.SIGKILL)
        self.assertFalse(self.still_running(p, DOSBOX_SECONDS))


if __name__ == "__main__":
    unittest.main()
