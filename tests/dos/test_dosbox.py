"""KUTAVRIN.COM under DOSBox, and the same scenarios on the Linux program.

Every scenario is a folder of prepared files and a time of day. All folders
are run in a few DOSBox instances at once, each through one RUN.BAT that sets
the clock (SETCLOCK.COM), runs the program with standard output redirected
and records ERRORLEVEL; the same folders are run against the Linux program
under faketime. Both runs must give what the scenario expects, and the same
files, the same report (but for the address digits) and the same exit status
as each other. Where DOSBox does not do what DOS does, the scenario names the
deviation and states both results.
"""
import concurrent.futures
import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import DIRECTORY, FAKETIME_LIB, snapshot

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "..", "build", "release")
COM = os.environ.get("KUTAVRIN_COM", os.path.join(BUILD, "KUTAVRIN.COM"))
ELF = os.environ.get("KUTAVRIN_ELF", os.path.join(BUILD, "KUTAVRIN.ELF"))
HELPERS = os.environ.get("DOS_HELPERS", os.path.join(BUILD, "tests", "dos"))
DOSBOX = os.environ.get("DOSBOX", "dosbox")
LINUX = harness.PROGRAM
INSTANCES = 4
DOSBOX_SECONDS = 60

# CRITICAL.COM's cases (tests/dos/critical.cpp) and the reports each ends in.
CRITICAL_CASES = {"D": [b"Disk not ready"], "C": [b"Device timeout"], "B": [b"Disk not ready"],
                  "W": [b"Permission denied"], "P": [b"Out of paper"],
                  "R": [b"Permission denied"], "O": [b"Permission denied"],
                  "V": [b"Permission denied"], "H": [b"Permission denied"],
                  "X": [b"Permission denied", b"Path/File access error"]}

DOSBOX_CONF = """\
[sdl]
output=surface
[dosbox]
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[midi]
mpu401=none
"""


@dataclasses.dataclass
class Expect:
    changes: dict = dataclasses.field(default_factory=dict)  # name -> bytes, or None: gone
    status: int = 0
    message: bytes = None  # the report's message; None: nothing on standard output


@dataclasses.dataclass
class Scenario:
    name: str
    group: str
    files: dict
    expect: Expect
    clock: str = "10:20:30.00"
    refused: tuple = ()  # names made unwritable; "." is the folder itself
    site: tuple = None  # (caller, callee, n): the n-th such call (0: any) names the report
    dosbox: Expect = None  # what DOSBox gives instead, where it deviates from DOS
    deviation: str = ""


def lines(*pairs):
    """Slot sources 10n.2SA from a list of (source bytes, target bytes)."""
    files, changes = {}, {}
    for n, (source, target) in enumerate(pairs, start=1):
        files[f"10{n}.2SA"] = source
        changes[f"TAVRIN{n}.SYS"] = target
    return files, changes


def scenarios():
    s = []

    def add(name, group, files, expect, **kw):
        s.append(Scenario(name, group, files, expect, **kw))

    # -- Slot outcomes: absent, empty, non-empty, other hours --------------
    add("no_sources", "slots", {}, Expect())
    add("no_sources_targets_kept", "slots",
        {f"TAVRIN{n}.SYS": b"old %d\r\n" % n for n in range(1, 9)}, Expect())
    add("empty_source", "slots", {"103.2SA": b"", "TAVRIN3.SYS": b"old\r\n"},
        Expect({"103.2SA": None}))
    add("one_byte_source", "slots", {"101.2SA": b"A", "TAVRIN1.SYS": b"a longer old text\r\n"},
        Expect({"TAVRIN1.SYS": b"A\r\n"}))
    add("all_slots", "slots",
        {**{f"10{n}.2SA": b"slot %d\r\n" % n for n in range(1, 9)}, "TAVRIN4.SYS": b"x" * 700},
        Expect({f"TAVRIN{n}.SYS": b"slot %d\r\n" % n for n in range(1, 9)}))
    add("mixed", "slots",
        {"101.2SA": b"one", "102.2SA": b"", "104.2SA": b"four\rfour", "105.2SA": b"",
         "TAVRIN2.SYS": b"two", "TAVRIN3.SYS": b"three", "TAVRIN5.SYS": b"five"},
        Expect({"TAVRIN1.SYS": b"one\r\n", "102.2SA": None, "TAVRIN4.SYS": b"four\r\nfour\r\n",
                "105.2SA": None}))
    add("other_hours", "slots", {"091.2SA": b"nine", "111.2SA": b"", "241.2SA": b"x",
                                 "001.2SA": b"z", "10.2SA": b"no slot digit"}, Expect())
    add("source_is_folder", "slots", {"101.2SA": b"one", "102.2SA": DIRECTORY, "103.2SA": b"three"},
        Expect({"TAVRIN1.SYS": b"one\r\n"}, 255, b"Path/File access error"),
        site=("run_slots", "open_channel", 1))

    # -- The line rules, eight cases a folder (tests/data/line_rules.txt) -----
    rules = harness.line_rule_cases()
    for group in range(0, len(rules), 8):
        files, changes = lines(*[(source, target) for _, source, target in rules[group:group + 8]])
        for name, target in list(changes.items()):
            if target == b"":  # the copy empties a slot file that held text
                files[name] = b"replaced by nothing\r\n"
        add("line_rules_%d" % (group // 8 + 1), "lines", files, Expect(changes))

    # -- 512-byte blocks -------------------------------------------------------
    a511, a510 = b"a" * 511, b"a" * 510
    files, changes = lines(
        (a511 + b"\r\nb", a511 + b"\r\nb\r\n"),              # CR LF across the block end
        (a511 + b"\r\r\nb", a511 + b"\r\n\r\nb\r\n"),        # lone CR at the end, CR LF after
        (a511 + b"\r\x1azz", a511 + b"\r\n"),                # Ctrl-Z first in the next block
        (b"a" * 512 + b"\x1azz", b"a" * 512 + b"\r\n"),
        (b"c" * 100 + b"\r\n" + b"d" * 1500 + b"\r\ne\r\n",  # a long piece meets a full buffer
         b"c" * 100 + b"\r\n" + b"d" * 1500 + b"\r\ne\r\n"),
        (a511 + b"\n\rb\r\n", a511 + b"\n\rb\r\n"),          # LF, then CR in the next block
        (a510 + b"\n\0\rb", a510 + b"\n\r\nb\r\n"),          # LF NUL CR across the block end
        (a511 + b"\r", a511 + b"\r\n"))                      # the file ends with a block and a CR
    add("blocks", "blocks", files, Expect(changes))

    # -- Line length limits --------------------------------------------------
    add("longest_lines", "limits",
        {"101.2SA": b"x" * 32766,
         "102.2SA": b"p" * 3000 + b"\r\n" + b"q" * 32766 + b"\r\nr",
         "103.2SA": b"n" * 16000 + b"\0" + b"n" * 16766 + b"\r\n"},
        Expect({"TAVRIN1.SYS": b"x" * 32766 + b"\r\n",
                "TAVRIN2.SYS": b"p" * 3000 + b"\r\n" + b"q" * 32766 + b"\r\nr\r\n",
                "TAVRIN3.SYS": b"n" * 32766 + b"\r\n"}))
    # The length is a 32-bit pointer move: past 64 KiB its high word counts.
    # A source of lone CRs has a pass for each byte, so a length taken
    # modulo 64 KiB would stop the copy after 100 lines.
    add("past_64_kib", "limits", {"101.2SA": b"\r" * 65636},
        Expect({"TAVRIN1.SYS": b"\r\n" * 65636}))
    add("line_too_long", "limits",
        {"101.2SA": b"first\r\n" + b"y" * 32767 + b"\r\nlast\r\n", "102.2SA": b"two\r\n"},
        Expect({"TAVRIN1.SYS": b"first\r\n"}, 255, b"Illegal function call"),
        site=("copy_lines", "read_line", 0))
    add("line_too_long_with_nul", "limits",
        {"101.2SA": b"first\r\n" + b"y" * 32766 + b"\0y"},
        Expect({"TAVRIN1.SYS": b"first\r\n"}, 255, b"Illegal function call"),
        site=("copy_lines", "read_line", 0))

    # -- The hour prefix -----------------------------------------------------
    hours = {"141.2SA": b"fourteen", "151.2SA": b"fifteen", "231.2SA": b"twenty-three",
             "241.2SA": b"twenty-four", "001.2SA": b"zero"}
    add("hour_half_second_up", "hour", hours, Expect({"TAVRIN1.SYS": b"fifteen\r\n"}),
        clock="14:59:59.55")
    add("hour_below_half", "hour", hours, Expect({"TAVRIN1.SYS": b"fourteen\r\n"}),
        clock="14:59:59.20")
    add("hour_24", "hour", hours, Expect({"TAVRIN1.SYS": b"twenty-four\r\n"}),
        clock="23:59:59.55")
    add("hour_00", "hour", hours, Expect({"TAVRIN1.SYS": b"zero\r\n"}), clock="00:00:00.10")

    # -- Access refused --------------------------------------------------------
    add("refused_source", "refused", {"101.2SA": b"a", "102.2SA": b"b", "103.2SA": b"c"},
        Expect({"TAVRIN1.SYS": b"a\r\n"}, 255, b"Path/File access error"),
        refused=("102.2SA",), site=("run_slots", "open_channel", 1))
    add("refused_empty_source", "refused", {"101.2SA": b""},
        Expect({}, 255, b"Path/File access error"),
        refused=("101.2SA",), site=("run_slots", "open_channel", 1))
    add("refused_target", "refused", {"101.2SA": b"new", "TAVRIN1.SYS": b"old", "102.2SA": b"x"},
        Expect({}, 255, b"Path/File access error"),
        refused=("TAVRIN1.SYS",), site=("run_slots", "open_channel", 3))
    add("refused_target_unused", "refused",
        {"TAVRIN1.SYS": b"old", "102.2SA": b"", "TAVRIN2.SYS": b"old"},
        Expect({"102.2SA": None}), refused=("TAVRIN1.SYS", "TAVRIN2.SYS"))
    # DOSBox turns every refusal of the host on a create into error 2 (file
    # not found); DOS itself would answer 5 (access denied), as Linux does.
    add("refused_folder", "refused", {}, Expect({}, 255, b"Path/File access error"),
        refused=(".",), site=("run_slots", "open_channel", 1),
        dosbox=Expect({}, 255, b"File not found"),
        deviation="dosbox_refused_create_is_file_not_found")
    return s


SCENARIOS = scenarios()


# ---------------------------------------------------------------------------
# Running.

def ticks(clock):
    """BIOS ticks since midnight for HH:MM:SS.CC (1193180/65536 a second)."""
    h, m, rest = clock.split(":")
    s, c = rest.split(".")
    hundredths = ((int(h) * 60 + int(m)) * 60 + int(s)) * 100 + int(c)
    return (hundredths * 1193180 + 50 * 65536) // (100 * 65536)


def unwritable(paths, on):
    """As root, chattr +i (DOSBox runs as root here); otherwise chmod a-w."""
    for p in paths:
        if os.geteuid() == 0:
            subprocess.run(["chattr", "+i" if on else "-i", p], check=True)
        else:
            mode = os.stat(p).st_mode
            os.chmod(p, (mode & ~0o222) if on else (mode | 0o200))


@dataclasses.dataclass
class Outcome:
    files: dict
    out: bytes
    status: int


def run_linux(root, sc):
    folder = os.path.join(root, sc.name)
    harness.fill(folder, sc.files)
    refused = [os.path.join(folder, r) for r in sc.refused]
    unwritable(refused, True)
    env = harness.clock_env("2026-12-23 " + sc.clock, TZ="UTC")
    try:
        p = subprocess.run([os.path.abspath(LINUX)], cwd=folder, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    finally:
        unwritable(refused, False)
    return Outcome(snapshot(folder), p.stdout, p.returncode)


def run_dosbox(root, group):
    """One DOSBox instance for a list of (folder name, scenario)."""
    drive = os.path.join(root, "drive")
    os.makedirs(os.path.join(drive, "RES"))
    shutil.copy(COM, os.path.join(drive, "KUTAVRIN.COM"))
    for helper in ("SETCLOCK.COM", "BRK.COM", "CRITICAL.COM"):
        shutil.copy(os.path.join(HELPERS, helper), os.path.join(drive, helper))
    bat = []
    refused = []
    for folder, sc in group:
        harness.fill(os.path.join(drive, folder), sc.files)
        refused += [os.path.join(drive, folder, r) for r in sc.refused]
        bat += [f"cd \\{folder}", f"\\SETCLOCK.COM {ticks(sc.clock)}"]
        bat += record(folder, "\\KUTAVRIN.COM")
        bat += ["cd \\"]
    return drive, bat, refused


def record(tag, command, levels=(1, 255)):
    """Runs a command with standard output to RES\\tag.OUT and its ERRORLEVEL
    as the last line of RES\\tag.RC: the highest of 0 and `levels` that it
    reaches."""
    return [f"{command} > \\RES\\{tag}.OUT", f"echo 0 > \\RES\\{tag}.RC"] + [
        f"if errorlevel {n} echo {n} >> \\RES\\{tag}.RC" for n in levels]


def start_dosbox(drive, bat):
    with open(os.path.join(drive, "RUN.BAT"), "w", newline="\r\n") as f:
        f.write("@echo off\n" + "\n".join(bat) + "\n")
    conf = os.path.join(os.path.dirname(drive), "dosbox.conf")
    with open(conf, "w") as f:
        f.write(DOSBOX_CONF)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    # DOSBox ignores SIGTERM while a program waits for a key with redirected
    # input (test_dos_package.py): only SIGKILL ends it then.
    return subprocess.run(["timeout", "-s", "KILL", str(DOSBOX_SECONDS), DOSBOX, "-conf", conf,
                           "-c", f"mount c {drive}", "-c", "c:", "-c", "call RUN.BAT",
                           "-c", "exit"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True)


def result(drive, tag):
    res = os.path.join(drive, "RES")
    try:
        with open(os.path.join(res, tag + ".OUT"), "rb") as f:
            out = f.read()
        with open(os.path.join(res, tag + ".RC"), "rb") as f:
            status = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None  # the run never got that far
    return out, status


class Runs:
    """Every run of the suite, made once for all tests."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kutavrin-dosbox-")
        self.linux = {}
        self.dos = {}
        self.extra = {}
        groups = [[] for _ in range(INSTANCES)]
        for i, sc in enumerate(SCENARIOS):
            groups[i % INSTANCES].append((f"S{i:02d}", sc))
        jobs = []
        for k, group in enumerate(groups):
            drive, bat, refused = run_dosbox(os.path.join(self.root, f"dos{k}"), group)
            if k == 0:
                bat += self.extra_runs(drive)
            jobs.append((drive, bat, refused, group))
        for _, _, refused, _ in jobs:
            unwritable(refused, True)
        try:
            with concurrent.futures.ThreadPoolExecutor(len(jobs) + 4) as pool:
                boxes = [pool.submit(start_dosbox, d, b) for d, b, _, _ in jobs]
                linux = {sc.name: pool.submit(run_linux, os.path.join(self.root, "linux"), sc)
                         for sc in SCENARIOS}
                for b in boxes:
                    b.result()
                self.linux = {name: f.result() for name, f in linux.items()}
        finally:
            for _, _, refused, _ in jobs:
                unwritable(refused, False)
        for drive, _, _, group in jobs:
            for folder, sc in group:
                r = result(drive, folder)
                self.dos[sc.name] = None if r is None else Outcome(
                    snapshot(os.path.join(drive, folder)), *r)
        self.drive0 = jobs[0][0]

    def extra_runs(self, drive):
        """The break setting around a failed and a normal run, and the
        critical-error entry played through CRITICAL.COM."""
        harness.fill(os.path.join(drive, "B1"), {"101.2SA": b"y" * 32767})
        harness.fill(os.path.join(drive, "B2"), {})
        bat = []
        for folder in ("B1", "B2"):
            bat += [f"cd \\{folder}", "\\BRK.COM 1"]
            bat += record(folder, "\\KUTAVRIN.COM")
            bat += record(folder + "B", "\\BRK.COM")
            bat += ["\\BRK.COM 0", "cd \\"]
        for letter in CRITICAL_CASES:
            harness.fill(os.path.join(drive, "CE" + letter), {})
            # 251: a failed write left waiting; 252: a handle left open;
            # 253: Abort; 254: asked for ever.
            bat += [f"cd \\CE{letter}"]
            bat += record("CE" + letter, "\\CRITICAL.COM " + letter,
                          (1, 251, 252, 253, 254, 255))
            bat += ["cd \\"]
        return bat

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


RUNS = None


def setUpModule():
    global RUNS
    if not FAKETIME_LIB:
        raise unittest.SkipTest("libfaketime not found (FAKETIME_LIB): no Linux runs to compare")
    RUNS = Runs()


def tearDownModule():
    if RUNS is not None:
        RUNS.close()


# ---------------------------------------------------------------------------
# Checking.

ADDRESS = re.compile(rb"address [0-9A-F]{4}:[0-9A-F]{4}\r\n")  # every report's


def report(message, address=b"XXXX:XXXX"):
    return b"\r\n" + message + b" in module KUTAVRIN at address " + address + b"\r\n"


def masked(out):
    return ADDRESS.sub(b"address XXXX:XXXX\r\n", out)


def call_sites(elf, caller, callee):
    """Return addresses (offsets in the code segment) of the calls from
    `caller` to a function whose name holds `callee` (the line copy may reach
    its operations through helpers such as pass_read_line), in the order
    they appear in the code."""
    text = subprocess.run(["objdump", "-d", "-C", "-m", "i8086", elf],
                          capture_output=True, text=True, check=True).stdout
    sites, inside, pending = [], False, False
    for line in text.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            inside = head.group(1) == caller or head.group(1).startswith(caller + "(")
            continue
        insn = re.match(r"^\s+([0-9a-f]+):", line)
        if not (inside and insn):
            continue
        if pending:
            sites.append(int(insn.group(1), 16))
            pending = False
        if "call" in line and re.search(rf"<\w*{callee}\w*\(", line):
            pending = True
    return sites


class Scenarios(unittest.TestCase):
    def check(self, group):
        chosen = [sc for sc in SCENARIOS if sc.group == group]
        self.assertTrue(chosen)
        for sc in chosen:
            with self.subTest(sc.name):
                linux, dos = RUNS.linux[sc.name], RUNS.dos[sc.name]
                self.assertIsNotNone(dos, "DOSBox did not finish the run")
                self.expect(sc, sc.expect, linux, "Linux")
                self.expect(sc, sc.dosbox or sc.expect, dos, "DOS")
                if sc.dosbox is None:
                    self.assertEqual(dos.status, linux.status)
                    self.assertEqual(masked(dos.out), masked(linux.out))
                    self.assertEqual(dos.files, linux.files)

    def expect(self, sc, e, got, platform):
        want = harness.changed(sc.files, e.changes)
        self.assertEqual(sorted(got.files), sorted(want), platform)
        for name in want:
            self.assertEqual(got.files[name], want[name], f"{platform}: {name}")
        self.assertEqual(got.status, e.status, platform)
        if e.message is None:
            self.assertEqual(got.out, b"", platform)
        else:
            self.assertEqual(masked(got.out), report(e.message), platform)

    def test_slot_outcomes(self):
        self.check("slots")

    def test_line_rules(self):
        self.check("lines")

    def test_block_boundaries(self):
        self.check("blocks")

    def test_line_length_limits(self):
        self.check("limits")

    def test_hour_prefix(self):
        self.check("hour")

    def test_access_refused(self):
        self.check("refused")


class Report(unittest.TestCase):
    def test_address_is_code_segment_and_return_address(self):
        # Every DOS report names CS and the offset just after the call in
        # the program's own procedure that failed.
        segments = set()
        for sc in SCENARIOS:
            if sc.site is None:
                continue
            with self.subTest(sc.name):
                out = RUNS.dos[sc.name].out
                m = re.search(rb"address ([0-9A-F]{4}):([0-9A-F]{4})\r\n$", out)
                self.assertIsNotNone(m, out)
                caller, callee, n = sc.site
                sites = call_sites(ELF, caller, callee)
                self.assertTrue(sites, sc.site)
                offset = int(m.group(2), 16)
                if n == 0:
                    self.assertIn(offset, sites)
                else:
                    self.assertEqual(offset, sites[n - 1])
                segments.add(m.group(1))
        self.assertEqual(len(segments), 1, "every run is loaded at the same paragraph")
        self.assertNotEqual(segments, {b"0000"})

    def test_sites_are_distinct(self):
        opens = call_sites(ELF, "run_slots", "open_channel")
        reads = call_sites(ELF, "copy_lines", "read_line")
        self.assertEqual(len(opens), 3)
        self.assertTrue(reads)
        self.assertEqual(len(set(opens + reads)), len(opens) + len(reads))


class Process(unittest.TestCase):
    def test_break_setting_restored(self):
        # Switched on before; the program turns it off and puts it back,
        # after a failure (B1) and after a normal run (B2).
        for tag, status in (("B1", 255), ("B2", 0)):
            with self.subTest(tag):
                run, after = result(RUNS.drive0, tag), result(RUNS.drive0, tag + "B")
                self.assertIsNotNone(run, "the run did not end")
                self.assertEqual(run[1], status)
                self.assertEqual(after[1], 1)

    def test_critical_error_ends_in_its_report(self):
        # CRITICAL.COM's int 21h hook plays the kernel: the create of an
        # absent file opened for append raises int 24h (in H the close of
        # the handle it gave). Answered with Fail, or left by the program on
        # its own where Fail is not offered, the call comes back and the run
        # ends in the one report of its error, for the call of the program's
        # own code (the second open), with the line waiting for CRIT.TXT
        # written out. In X the closing meets a second one, which is
        # reported by the rule for refused writes. In R and O every disk
        # reset asks again until the kernel is answered; a program that
        # enters its handler again for those never ends (the hook stops it
        # with 254). A handle left open at the end turns the status into 252,
        # a failed write left waiting in the kernel into 251.
        site = call_sites(os.path.join(HELPERS, "CRITICAL.ELF"), "main", "open_channel")
        self.assertEqual(len(site), 2)
        address = b"address ([0-9A-F]{4}):%04X\r\n" % site[1]
        for letter, messages in CRITICAL_CASES.items():
            with self.subTest(letter):
                r = result(RUNS.drive0, "CE" + letter)
                self.assertIsNotNone(r, "the run did not end")
                out, status = r
                self.assertEqual((masked(out), status),
                                 (b"".join(report(m) for m in messages), 255))
                self.assertRegex(out, b"^(\r\n[^\r]* " + address + b"){%d}$" % len(messages))
                folder = os.path.join(RUNS.drive0, "CE" + letter)
                # Only H's create reached the disk; the file it made stays,
                # empty. X's closing never wrote CRIT.TXT out.
                expected = {"CRIT.TXT": b"" if letter == "X" else b"kept\r\n"}
                if letter == "H":
                    expected["PROBE.TXT"] = b""
                self.assertEqual(snapshot(folder), expected)


if __name__ == "__main__":
    unittest.main()
