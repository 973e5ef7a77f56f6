"""KUTAVRIN.COM on a real DOS kernel: FreeDOS 2040 under QEMU.

The cases DOSBox cannot give: a write-protected disk on each call that meets
it, a drive without a disk, read and write errors in the middle of a copy,
a full disk and a full root directory, a slot file that is a folder, the key
prompt and Ctrl-C / Ctrl-Break on the console, and the rows that depend on
the reported version only (2.11 and 3.00 set with DOSVER.COM). Each case
boots its own machine (freedos.py); after the program the shell lists the
folder (DOS must see the disk as it is: the disk reset), RESET.COM resets
the disks (nothing may be left waiting to fail again) and the program runs
once more on A:, where all goes well. The exit statuses, the report, every
file of the folder and the listing are compared with what the rules say.
Without the FreeDOS floppy or QEMU every case is skipped with the reason.
"""
import dataclasses
import os
import re
import shutil
import tempfile
import time
import unittest

import freedos
import harness
from freedos import DIRECTORY

KEEP = os.environ.get("KUTAVRIN_FREEDOS_KEEP")  # a folder: the machines are left there


def text(lines, width=30):
    """CR LF lines that the copy gives back unchanged."""
    return b"".join(b"%0*d\r\n" % (width - 2, i) for i in range(lines))


SMALL = b"abc\r\n"
BIG = text(400)          # 12,000 bytes: 24 blocks of 512
LONG = text(20000)       # 600,000 bytes: a copy of a few seconds, for the keys
ROOT_FULL = {"F%03d" % i: b"" for i in range(223)}  # with the source: 224 entries
FOLDER_FULL = {"F%02d" % i: b"" for i in range(13)}  # with ., .. and the source: a cluster
AFTER = {"101.2SA": b"new\r\n"}  # A:\T, the run after the case's own


def report(message):
    return b"\r\n" + message + b" in module KUTAVRIN at address XXXX:XXXX\r\n"


ADDRESS = re.compile(rb"address [0-9A-F]{4}:[0-9A-F]{4}\r\n")


def masked(out):
    return ADDRESS.sub(b"address XXXX:XXXX\r\n", out or b"")


def site(caller, callee, n):
    """The offset just after the n-th call from `caller` to `callee` in KUTAVRIN.ELF."""
    from test_dosbox import call_sites  # objdump over the program's own symbols
    return call_sites(freedos.ELF, caller, callee)[n - 1]


@dataclasses.dataclass
class Case:
    name: str
    files: dict                      # the folder's files before the run
    changes: dict = dataclasses.field(default_factory=dict)  # name -> bytes; None: gone
    messages: tuple = ()             # the report, in order; () nothing
    status: int = 255
    drive: str = "B"                 # B: a floppy; C: the IDE disk
    folder: str = "S"                # "" the root
    version: str = None              # "2.11", "3.00": set before the program
    readonly: bool = False           # B: write-protected
    reads: tuple = ()                # (file, first block, count): its sectors fail to read
    writes: tuple = ()               # (first free block, count): those sectors fail to write
    extra: dict = None               # more files in the root of the drive
    leave: int = None                # bytes left free on the disk, by a file FILL.DAT
    read_only: tuple = ()            # names given the read-only attribute
    locked: bool = False             # LOCKED.COM answers 59h: a sharing violation
    site: tuple = None               # (caller, callee, n): the n-th such call names the report
    listing: bool = True             # the shell lists the folder afterwards
    why: str = ""                    # the rule the case shows


WP = "write-protected disk"
CASES = [
    # Write protection, on each call that meets it; then DOS still works.
    Case("wp_probe", {}, messages=(b"Permission denied",), readonly=True,
         site=("run_slots", "open_channel", 1),
         why=WP + ": the probe's create of an absent source"),
    Case("wp_create", {"101.2SA": SMALL}, messages=(b"Permission denied",), readonly=True,
         site=("run_slots", "open_channel", 3),
         why=WP + ": the creation of a missing slot file"),
    Case("wp_write_out", {"101.2SA": BIG, "TAVRIN1.SYS": BIG}, readonly=True,
         site=("copy_lines", "write_line", 1),
         messages=(b"Permission denied", b"Path/File access error"),
         why=WP + ": the write-out of a whole block; the write-out at exit fails again "
                  "and is reported by the rule for refused writes"),
    Case("wp_close", {"101.2SA": SMALL, "TAVRIN1.SYS": b"old\r\n"}, readonly=True,
         site=("copy_lines", "close_channel", 1),
         messages=(b"Permission denied",), why=WP + ": the close that writes the buffer"),
    Case("wp_delete", {"101.2SA": b""}, messages=(b"Permission denied",), readonly=True,
         site=("run_slots", "delete_file", 1),
         why=WP + ": the delete of an empty source"),
    Case("wp_probe_dos_2_11", {}, messages=(b"Permission denied",), readonly=True,
         version="2.11", why=WP + " without Fail: Ignore, then the disk reset drops "
                                  "the entry that never reached the disk"),
    Case("wp_create_dos_2_11", {"101.2SA": SMALL}, messages=(b"Permission denied",),
         readonly=True, version="2.11", why=WP + " without Fail, on the creation"),
    # Read errors in the middle of a copy: the target holds what came before.
    Case("read_error", {"101.2SA": BIG}, drive="C", reads=("101.2SA", 6, 1),
         changes={"TAVRIN1.SYS": text(102)}, messages=(b"Device I/O error",),
         why="a sector of the source that cannot be read (Fail)"),
    Case("read_error_dos_2_11", {"101.2SA": BIG}, drive="C", reads=("101.2SA", 6, 1),
         version="2.11", changes={"TAVRIN1.SYS": text(102)}, messages=(b"Device I/O error",),
         why="the same without Fail: the call returns through the frame"),
    Case("folder_read_error", {"101.2SA": SMALL, "102.2SA": SMALL}, drive="C",
         reads=(".", 0, 1), listing=False, messages=(b"Device I/O error",),
         why="the folder's own sector cannot be read: DOS must not go on with it"),
    # Write errors: no block that failed is in the target, whatever the version.
    Case("write_error", {"101.2SA": BIG}, drive="C", writes=(4, 400),
         changes={"TAVRIN1.SYS": BIG[:2048]}, messages=(b"Device I/O error",),
         why="the target's sectors fail from the fifth block on (Fail)"),
    Case("write_error_dos_2_11", {"101.2SA": BIG}, drive="C", writes=(4, 400),
         version="2.11", changes={"TAVRIN1.SYS": BIG[:2048]}, messages=(b"Device I/O error",),
         why="the same without Fail: Ignore, and the block that DOS counted is cut off"),
    Case("first_write_error", {"101.2SA": BIG}, drive="C", writes=(0, 400),
         changes={"TAVRIN1.SYS": b""}, messages=(b"Device I/O error",),
         why="the first write-out fails: the target is empty"),
    Case("first_write_error_dos_2_11", {"101.2SA": BIG}, drive="C", writes=(0, 400),
         version="2.11", changes={"TAVRIN1.SYS": b""}, messages=(b"Device I/O error",),
         why="the same under DOS 2.11: no 512 bytes of what the disk held"),
    Case("first_write_error_dos_3_00", {"101.2SA": BIG}, drive="C", writes=(0, 400),
         version="3.00", changes={"TAVRIN1.SYS": b""}, messages=(b"Device I/O error",),
         why="the same under DOS 3.00, which has no Fail either"),
    # Room: a full disk, a full root directory (59h says why from 3.0; before,
    # "access denied" on a create is taken for it), a full folder on a full disk.
    Case("disk_full", {"101.2SA": BIG}, leave=1024, changes={"TAVRIN1.SYS": BIG[:1024]},
         messages=(b"Disk full",), why="the disk has room for two blocks of the copy"),
    Case("root_full", {"101.2SA": SMALL}, folder="", extra=ROOT_FULL,
         messages=(b"Too many files",), why="the root directory has no free entry"),
    Case("root_full_dos_2_11", {"101.2SA": SMALL}, folder="", extra=ROOT_FULL, version="2.11",
         messages=(b"Too many files",), why="the same without 59h: access denied taken as full"),
    Case("folder_full", dict(FOLDER_FULL, **{"101.2SA": SMALL}), leave=0,
         messages=(b"Too many files",), why="a full folder that cannot grow"),
    # Access denied: a sharing violation (59h) from DOS 3.0 on, never asked before.
    Case("sharing_violation", {"101.2SA": SMALL, "TAVRIN1.SYS": b"old\r\n"}, locked=True,
         read_only=("TAVRIN1.SYS",), messages=(b"Permission denied",),
         why="an open refused, and 59h says a sharing violation"),
    Case("sharing_violation_dos_3_00", {"101.2SA": SMALL, "TAVRIN1.SYS": b"old\r\n"},
         locked=True, read_only=("TAVRIN1.SYS",), version="3.00",
         messages=(b"Permission denied",), why="the same: 59h from DOS 3.0"),
    Case("sharing_violation_dos_2_11", {"101.2SA": SMALL, "TAVRIN1.SYS": b"old\r\n"},
         locked=True, read_only=("TAVRIN1.SYS",), version="2.11",
         messages=(b"Path/File access error",), why="the same before 3.0: no 59h"),
    # A name that is a folder.
    Case("target_is_folder", {"101.2SA": SMALL, "TAVRIN1.SYS": DIRECTORY},
         messages=(b"Path/File access error",), why="the slot file is a folder"),
    Case("source_is_folder", {"101.2SA": DIRECTORY},
         messages=(b"Path/File access error",), why="the slot source is a folder"),
]


class FreeDos(unittest.TestCase):
    def setUp(self):
        path, reason = freedos.image()
        if path is None:
            self.skipTest(reason)
        missing = freedos.missing_tools()
        if missing:
            self.skipTest("needs " + ", ".join(missing))
        if KEEP:
            self.dir = os.path.join(KEEP, self.id().rsplit(".", 1)[-1])
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            self.dir = tempfile.mkdtemp(prefix="freedos-")
            self.addCleanup(shutil.rmtree, self.dir, True)

    def machine(self, case):
        m = freedos.Machine(self.dir)
        m.a.put("T", AFTER)
        if case.drive == "B":
            disk = m.floppy_b(readonly=case.readonly)
        else:
            disk = m.disk_c()
        if case.extra:
            disk.put("", case.extra)
        if case.reads:  # the file's sectors, or the folder's own for "."
            name, block, count = case.reads
            first = disk.next_free_sector()
            disk.put(case.folder, {})
            if name != ".":
                first = disk.next_free_sector()
                disk.put(case.folder, {name: case.files[name]})
            disk.put(case.folder, {k: v for k, v in case.files.items() if k != name})
            m.fail_c(reads=range(first + block, first + block + count))
        else:
            disk.put(case.folder, case.files)
        for name in case.read_only:
            disk.read_only(case.folder, name)
        if case.leave is not None:
            disk.put("", {"FILL.DAT": bytes(disk.free_bytes() - case.leave)})
        if case.writes:
            block, count = case.writes
            first = disk.next_free_sector()
            m.fail_c(writes=range(first + block, first + block + count))
        return m, disk

    def batch(self, case, redirect=True):
        drive = case.drive + ":"
        lines = ["A:\\LOCKED"] if case.locked else []
        lines += ["A:\\DOSVER " + case.version] if case.version else []
        lines += [drive, "CD \\" + case.folder,
                  "A:\\KUTAVRIN" + (" > A:\\OUT.TXT" if redirect else ""),
                  "ECHO STATUS %ERRORLEVEL% > COM1"]
        if case.listing:
            lines += ["ECHO LISTING> COM1", "DIR /B /A %s\\%s > COM1" % (drive, case.folder),
                      "ECHO END> COM1"]
        lines += ["A:\\RESET", "ECHO STATUS %ERRORLEVEL% > COM1",
                  "A:", "CD \\T", "A:\\KUTAVRIN > A:\\OUT2.TXT", "ECHO STATUS %ERRORLEVEL% > COM1"]
        return lines

    def check(self, case, m, disk, outcome, console=False):
        self.assertEqual(outcome.qemu_status, freedos.EXIT_STATUS, outcome.serial)
        self.assertEqual(outcome.statuses, [case.status, 0, 0], outcome.serial)
        if not console:
            out = m.a.read("OUT.TXT")
            self.assertEqual(masked(out), b"".join(report(msg) for msg in case.messages))
            if case.site:
                self.assertEqual(set(re.findall(rb"address [0-9A-F]{4}:([0-9A-F]{4})", out)),
                                 {b"%04X" % site(*case.site)}, "the call that met the failure")
        want = harness.changed(case.files, case.changes)
        got = disk.tree(case.folder)
        if case.folder == "":
            want.update(case.extra or {})
            if case.leave is not None:
                want["FILL.DAT"] = got.get("FILL.DAT")
        self.assertEqual(sorted(got), sorted(want))
        for name in want:
            self.assertEqual(got[name], want[name], name)
        if case.listing:
            listing = re.search(r"LISTING\s*\r\n(.*?)END", outcome.serial, re.S).group(1).split()
            self.assertEqual(sorted(n for n in listing if n not in (".", "..")), sorted(want),
                             "what DOS sees of the folder after the run")
        self.assertEqual(m.a.tree("T"), dict(AFTER, **{"TAVRIN1.SYS": b"new\r\n"}))
        self.assertEqual(m.a.read("OUT2.TXT"), b"")

    def run_case(self, case):
        m, disk = self.machine(case)
        outcome = m.run(self.batch(case))
        self.check(case, m, disk, outcome)


    # The console and the drive, driven through the QEMU monitor.

    def test_key_prompt(self):
        """the report on the screen, then the key prompt; a key ends the run"""
        case = Case("key_prompt", {}, messages=(b"Permission denied",), readonly=True)
        m, disk = self.machine(case)
        seen = {}

        def keys(monitor):
            seen["prompt"] = monitor.wait_screen("Hit any key to return to system")
            seen["screen"] = monitor.screen()
            time.sleep(0.5)
            seen["still waiting"] = "STATUS" not in m.serial()
            monitor.key("spc")

        outcome = m.run(self.batch(case, redirect=False), keys=keys)
        self.assertTrue(seen.get("prompt"), seen.get("screen"))
        self.assertTrue(seen["still waiting"])
        rows = seen["screen"]
        at = max(i for i, row in enumerate(rows) if "Hit any key" in row)
        self.assertEqual(rows[at - 1], "")
        self.assertRegex(rows[at - 2], r"^Permission denied in module KUTAVRIN at address "
                                       r"[0-9A-F]{4}:[0-9A-F]{4}$")
        self.assertEqual(rows[at], "Hit any key to return to system")
        self.check(case, m, disk, outcome, console=True)

    def test_break_during_copy(self):
        """Ctrl-C and Ctrl-Break during a long copy, with BREAK ON: the copy goes on"""
        case = Case("break", {"101.2SA": LONG}, drive="C", status=0,
                    changes={"TAVRIN1.SYS": LONG})
        m, disk = self.machine(case)
        lines = self.batch(case)
        at = lines.index("A:\\KUTAVRIN > A:\\OUT.TXT")
        lines[at:at] = ["BREAK ON"]
        lines[at + 2:at + 2] = ["BREAK > COM1"]
        sent = []

        def keys(monitor):
            # The keys go while the slot file is being written: from a tenth of
            # it to half of it. Before the program, or after it, they would
            # stop the batch file.
            while monitor.written() < len(LONG) // 10 and monitor.proc.poll() is None:
                time.sleep(0.02)
            for key in ("ctrl-c", "ctrl-pause", "ctrl-c", "ctrl-pause"):
                if monitor.written() > len(LONG) // 2:
                    break
                monitor.key(key)
                sent.append(key)

        outcome = m.run(lines, keys=keys)
        self.assertEqual(sent, ["ctrl-c", "ctrl-pause", "ctrl-c", "ctrl-pause"],
                         "every key came during the copy")
        self.assertIn("BREAK is on", outcome.serial)
        self.check(case, m, disk, outcome)

    def test_no_disk(self):
        """the folder's floppy taken out just before the program; QEMU's drive then
        answers the BIOS with an error that the kernel reports as a device error,
        not as "not ready" (code 2)"""
        self.no_disk(None)

    def test_no_disk_dos_2_11(self):
        """the same under DOS 2.11: the failing reads leave through the frame"""
        self.no_disk("2.11")

    def no_disk(self, version):
        case = Case("no_disk", {"101.2SA": SMALL}, messages=(b"Device I/O error",),
                    version=version, listing=False)  # the shell would ask Abort, Retry, Fail
        m, disk = self.machine(case)
        lines = self.batch(case)
        at = lines.index("A:\\KUTAVRIN > A:\\OUT.TXT")
        lines[at:at] = ["ECHO TAKE THE DISK OUT", "PAUSE > NUL"]

        def keys(monitor):
            self.assertTrue(monitor.wait_screen("TAKE THE DISK OUT"))
            monitor.send("eject -f floppy1")
            monitor.key("spc")

        outcome = m.run(lines, keys=keys)
        self.assertEqual(outcome.qemu_status, freedos.EXIT_STATUS, outcome.serial)
        self.assertEqual(outcome.statuses, [255, 0, 0], outcome.serial)
        self.assertEqual(masked(m.a.read("OUT.TXT")), report(case.messages[0]))
        self.assertEqual(disk.tree("S"), case.files)
        self.assertEqual(m.a.tree("T"), dict(AFTER, **{"TAVRIN1.SYS": b"new\r\n"}))


def add_case(case):
    def test(self):
        self.run_case(case)
    test.__doc__ = case.why
    setattr(FreeDos, "test_" + case.name, test)


for _case in CASES:
    add_case(_case)


if __name__ == "__main__":
    unittest.main()
