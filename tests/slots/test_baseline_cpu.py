"""The program as built runs on a processor without AVX, with the same bytes
out: a folder of mixed sources is run through it natively and under Debian's
qemu-user emulating the baseline x86-64 processor (qemu-x86_64 -cpu qemu64,
which has neither AVX2 nor AVX-512, so the program picks its 16-byte block
scan), and the two folders must end the same, file for file. The program's
choice of scan is checked on emulated processors too. Skipped where
qemu-user is missing (package qemu-user, tools/packages)."""
import datetime
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

QEMU = shutil.which("qemu-x86_64")

CR, LF, NUL, Z = b"\r", b"\n", b"\0", b"\x1a"


def crlf_text(rng, size, lo=1, hi=120, end=CR + LF):
    out = []
    total = 0
    while total < size:
        line = bytes(rng.randint(0x20, 0x7E) for _ in range(rng.randint(lo, hi))) + end
        out.append(line)
        total += len(line)
    return b"".join(out)[:size]


def sources():
    """Eight slot sources that take every path of the line copy: plain CR LF
    blocks, a CR last in a block, lone CRs, LF-only lines, NULs, a Ctrl-Z,
    long lines and high bytes."""
    rng = random.Random(7)
    high = bytes(rng.randint(0x80, 0xFF) for _ in range(3000))
    return [
        crlf_text(rng, 40000),
        crlf_text(rng, 509) + b"x" + CR + LF + b"y" * 511 + CR + b"z" + crlf_text(rng, 5000),
        crlf_text(rng, 20000, end=CR),
        crlf_text(rng, 9000, end=LF) + CR + crlf_text(rng, 3000),
        crlf_text(rng, 6000).replace(b"e", NUL) + crlf_text(rng, 3000),
        crlf_text(rng, 7000) + Z + crlf_text(rng, 2000),
        (b"q" * 30000 + CR + LF) * 3,
        high + CR + LF + crlf_text(rng, 4000) + high,
    ]


def hour_prefix():
    while True:
        now = datetime.datetime.now()
        if now.minute == 59 and now.second >= 50:
            time.sleep(61 - now.second)
            continue
        return now.hour, "%02d" % now.hour


def run_folder(emulated):
    """The folder's files after one run, with the run's status and output;
    the slot sources are named for the hour the program reads from the
    clock."""
    folder = tempfile.mkdtemp(prefix="kutavrin-baseline-")
    try:
        hour, prefix = hour_prefix()
        for slot, data in enumerate(sources(), 1):
            harness.put(os.path.join(folder, "%s%d.2SA" % (prefix, slot)), data)
        harness.put(os.path.join(folder, "TAVRIN3.SYS"), b"an old target\r\n")
        if emulated:
            p = harness.run(["-cpu", "qemu64", harness.PROGRAM], cwd=folder, program=QEMU,
                            timeout=300)
        else:
            p = harness.run(cwd=folder)
        if datetime.datetime.now().hour != hour:
            raise unittest.SkipTest("the hour turned during the run")
        return p.returncode, p.stdout, harness.snapshot(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class BaselineProcessor(unittest.TestCase):
    @unittest.skipUnless(QEMU, "qemu-user (qemu-x86_64) is missing: the program is not tried "
                               "on a processor without AVX")
    @unittest.skipIf(os.environ.get("KUTAVRIN_SANITIZED") == "1",
                     "a sanitized build: qemu-user cannot map its shadow memory, and the "
                     "release build is the program as shipped")
    def test_same_slot_files_on_the_baseline_processor(self):
        # The emulated processor has no AVX2: an AVX2 instruction would stop
        # the program there, so a run that ends well ran the 16-byte scan.
        native = run_folder(False)
        emulated = run_folder(True)
        self.assertEqual(native[0], 0, native[1])
        self.assertEqual(emulated[0], native[0], emulated[1])
        self.assertEqual(emulated[1], native[1])
        self.assertEqual(sorted(emulated[2]), sorted(native[2]))
        for name in native[2]:
            self.assertEqual(emulated[2][name], native[2][name], name)
        self.assertIn("TAVRIN1.SYS", native[2])

    @unittest.skipUnless(QEMU, "qemu-user (qemu-x86_64) is missing: the choice of scan is not "
                               "tried on other processors")
    @unittest.skipIf(os.environ.get("KUTAVRIN_SANITIZED") == "1",
                     "a sanitized build: qemu-user cannot map its shadow memory")
    def test_scan_chosen_is_the_widest_on_other_processors(self):
        # qemu-user emulates AVX2 but no AVX-512: the baseline processor and
        # one with AVX2 only, each against the compiler's own answer.
        for cpu in ("qemu64", "Haswell"):
            p = subprocess.run([QEMU, "-cpu", cpu, os.environ["BLOCK_SCAN_TEST"],
                                "--gtest_filter=BlockScanChoice.*"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(p.returncode, 0, cpu + ":\n" + p.stdout + p.stderr)
            self.assertIn("[  PASSED  ] 1 test", p.stdout, cpu)


if __name__ == "__main__":
    unittest.main()
