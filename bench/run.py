#!/usr/bin/env python3
"""The kutavrin benchmark: the copy against the cost of its own system calls.

kutavrin reads its sources 512 bytes per read and writes its targets in
512-byte blocks, so `dd bs=512` on the same file is its floor: the same
reads and writes, no line work. `unix2dos -n` is what a user would reach for
otherwise. This script makes its own inputs in a scratch folder (on tmpfs
when there is one), times kutavrin against both in pairs (A B A B ...),
counts user-space instructions per source byte with callgrind, counts the
system calls of a run with no sources and of one with eight small sources
with strace, reads peak resident memory from /usr/bin/time -v, and writes
the results table beside the program (performance.md in its build folder).

    python3 bench/run.py                  full run, about ten minutes
    python3 bench/run.py --update-docs    the same, and the table goes into
                                          docs/performance.md as well
    python3 bench/run.py --quick          tiny inputs, a few pairs
"""
import argparse
import datetime
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = ["dd", "unix2dos", "valgrind", "strace", "/usr/bin/time", "cc"]
SKIP = 77  # CTest's skip code, for a machine without the tools


# ---------------------------------------------------------------------------
# Inputs. Deterministic: the same seed gives the same bytes on every machine.

def printable(rng, n):
    table = bytes(0x20 + (i % 95) for i in range(256))
    return rng.randbytes(n).translate(table)


def text_file(path, size, lo, hi, end, seed):
    """Lines of lo..hi bytes including the line end `end`; the last line,
    cut short to make the file exactly `size` bytes, ends with `end` too."""
    rng = random.Random(seed)
    pool = printable(rng, size)
    parts, total, at = [], 0, 0
    while True:
        n = rng.randint(lo, hi)
        if size - total - n < len(end):
            n = size - total
        text = n - len(end)
        parts.append(pool[at:at + text])
        parts.append(end)
        at += text
        total += n
        if total >= size:
            break
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def make_inputs(folder, quick):
    size = 256 * 1024 if quick else 64 * MiB
    inputs = {
        "crlf": ("CR LF text, lines of 20-120 bytes", 20, 120, b"\r\n"),
        "lf": ("LF-only text, lines of 20-120 bytes", 20, 120, b"\n"),
        "long": ("CR LF lines of about 30,000 bytes", 29000, 31000, b"\r\n"),
        "nul": ("CR LF text, lines of 20-120 bytes, a sixth of the bytes NUL", 20, 120, b"\r\n"),
        "lonecr": ("Text with lone CRs, lines of 20-120 bytes", 20, 120, b"\r"),
    }
    paths = {}
    for seed, (name, (what, lo, hi, end)) in enumerate(inputs.items()):
        paths[name] = os.path.join(folder, name + ".txt")
        text_file(paths[name], size, lo, hi, end, seed + 1)
    # NUL in place of the sixteen printable bytes from space to '/'
    with open(paths["nul"], "rb") as f:
        text = f.read()
    with open(paths["nul"], "wb") as f:
        f.write(text.translate(bytes(0 if 0x20 <= i < 0x30 else i for i in range(256))))
    for n in range(1, 9):
        p = os.path.join(folder, "small%d.txt" % n)
        text_file(p, 2048, 20, 120, b"\r\n", 100 + n)
        paths["small%d" % n] = p
    return paths, {k: v[0] for k, v in inputs.items()}


def scratch_root():
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        return tempfile.mkdtemp(prefix="kutavrin-bench-", dir=shm), "tmpfs (/dev/shm)"
    folder = tempfile.mkdtemp(prefix="kutavrin-bench-")
    return folder, "the system's temporary folder (no tmpfs)"


# ---------------------------------------------------------------------------
# Running. The program reads the hour from the clock, so the slot sources are
# named with the hour it will see; near the turn of an hour we wait it out.

def hour_prefix():
    while True:
        now = datetime.datetime.now()
        if now.minute == 59 and now.second >= 56:
            time.sleep(61 - now.second)
            continue
        return "%02d" % now.hour


class Folder:
    """The run folder: slot sources linked in from the inputs, by hour."""

    def __init__(self, path):
        self.path = path
        os.makedirs(path, exist_ok=True)

    def clear_sources(self):
        for name in os.listdir(self.path):
            if name.endswith(".2SA"):
                os.unlink(os.path.join(self.path, name))

    def place(self, sources):
        """Links sources[i] in as the slot source of slot i+1."""
        self.clear_sources()
        prefix = hour_prefix()
        for i, src in enumerate(sources):
            os.link(src, os.path.join(self.path, "%s%d.2SA" % (prefix, i + 1)))
        return prefix

    def source(self, slot=1):
        for name in os.listdir(self.path):
            if name.endswith("%d.2SA" % slot):
                return os.path.join(self.path, name)
        raise RuntimeError("no slot source for slot %d" % slot)


def timed(argv, cwd):
    """Wall-clock seconds of one run, and its exit status."""
    start = time.perf_counter_ns()
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(p.pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e9
    p.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, p.returncode


def paired(a, b, pairs):
    """Runs a() and b() alternately; the median, min and max of a/b."""
    a(), b()  # warm the page cache and the outputs
    ratios, ta, tb = [], [], []
    for _ in range(pairs):
        x, y = a(), b()
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    return {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios),
            "a": statistics.median(ta), "b": statistics.median(tb)}


# ---------------------------------------------------------------------------
# Measurements.

class Bench:
    def __init__(self, binary, scratch, quick, pairs):
        self.binary = binary
        self.quick = quick
        self.pairs = pairs
        os.makedirs(os.path.join(scratch, "in"))
        self.inputs, self.what = make_inputs(os.path.join(scratch, "in"), quick)
        self.run = Folder(os.path.join(scratch, "run"))
        self.scratch = scratch

    def tool(self, expect=0):
        t, status = timed([self.binary], self.run.path)
        if status != expect:
            raise RuntimeError("kutavrin ended with %d, not %d" % (status, expect))
        return t

    def dd(self, src, dst):
        t, status = timed(["dd", "if=" + src, "of=" + dst, "bs=512", "status=none"], self.run.path)
        if status != 0:
            raise RuntimeError("dd failed")
        return t

    def unix2dos(self, src, dst):
        t, status = timed(["unix2dos", "-q", "-n", src, dst], self.run.path)
        if status != 0:
            raise RuntimeError("unix2dos failed")
        return t

    def check_target(self, name, slot=1):
        """The bench's CR LF inputs are their own text form, less their NULs,
        and a lone CR becomes CR LF: a slot target that differs from that
        means the copy is broken, not fast."""
        with open(self.inputs[name], "rb") as f:
            want = f.read()
        if name == "nul":
            want = want.replace(b"\0", b"")
        if name == "lonecr":
            want = want.replace(b"\r", b"\r\n")
        with open(os.path.join(self.run.path, "TAVRIN%d.SYS" % slot), "rb") as f:
            if f.read() != want:
                raise RuntimeError("TAVRIN%d.SYS is not the text of %s" % (slot, name))

    def timing(self, name):
        self.run.place([self.inputs[name]])
        expect = 255 if name == "lf" else 0
        out = os.path.join(self.run.path, "copy.out")
        src = self.run.source()
        tool = lambda: self.tool(expect)
        floor = paired(tool, lambda: self.dd(src, out), self.pairs)
        peer = paired(lambda: self.unix2dos(src, out), tool, self.pairs)
        if expect == 0:
            self.check_target(name)
        return floor, peer

    def small_timing(self):
        """Eight 2 KiB sources in one run, against one process that copies
        the same eight files 512 bytes at a time."""
        smalls = [self.inputs["small%d" % n] for n in range(1, 9)]
        self.run.place(smalls)
        copier = os.path.join(self.scratch, "copy8")
        subprocess.run(["cc", "-O2", "-o", copier, os.path.join(HERE, "copy8.c")], check=True)
        argv = [copier] + [x for n in range(1, 9)
                           for x in (self.run.source(n), "PLAIN%d.OUT" % n)]
        r = paired(self.tool, lambda: timed(argv, self.run.path)[0], self.pairs * 4)
        for n in range(1, 9):
            self.check_target("small%d" % n, n)
        return r

    def instructions(self, sources, expect=0, only=None):
        """User-space instructions of one run under callgrind; with `only`,
        those from the first entry into that function on."""
        self.run.place(sources)
        out = os.path.join(self.scratch, "callgrind.out")
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
        if only:
            argv += ["--collect-atstart=no", "--toggle-collect=" + only]
        p = subprocess.run(argv + [self.binary], cwd=self.run.path, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != expect:
            raise RuntimeError("kutavrin under callgrind ended with %d" % p.returncode)
        self.last_functions = functions(out)
        return int(re.search(r"Collected : (\d+)", p.stderr).group(1))

    def per_byte(self):
        """Instructions per source byte: a run's count less that of a run
        with no source. The LF-only run stops in slot 1, before the other
        probes of the run it would be compared with, so it is counted from
        the start of the copy instead (the error report and exit included)."""
        base = self.instructions([])
        base_functions = self.last_functions
        rows = {}
        self.by_function = {}
        for name in ("crlf", "long", "nul", "lonecr"):
            size = os.path.getsize(self.inputs[name])
            rows[name] = (self.instructions([self.inputs[name]]) - base, size)
            self.by_function[name] = ({f: c - base_functions.get(f, 0)
                                       for f, c in self.last_functions.items()}, size)
        rows["lf"] = (self.instructions([self.inputs["lf"]], 255, "copy_lines*"),
                      os.path.getsize(self.inputs["lf"]))
        return base, rows

    def native_scan(self):
        """The block scan that a native run takes, as gdb sees it stop in
        the first one called; None without gdb."""
        if shutil.which("gdb") is None:
            return None
        self.run.place([self.inputs["crlf"]])
        argv = ["gdb", "-batch", "-nx", "-ex", "set breakpoint pending on"]
        for width in (16, 32, 64):
            argv += ["-ex", "break scan%d::plain_lines" % width]
        p = subprocess.run(argv + ["-ex", "run", "--args", self.binary], cwd=self.run.path,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        m = re.search(r"Breakpoint \d+, (?:0x[0-9a-f]+ in )?(scan\d+)::plain_lines", p.stdout)
        return m.group(1) if m else None

    def syscalls(self, sources):
        self.run.place(sources)
        out = os.path.join(self.scratch, "strace.out")
        subprocess.run(["strace", "-f", "-c", "-o", out, self.binary], cwd=self.run.path,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        counts = {}
        with open(out) as f:
            for line in f:
                cols = line.split()
                if len(cols) >= 5 and cols[0][0].isdigit() and cols[-1] != "total":
                    counts[cols[-1]] = int(cols[3])
        return counts

    def peak_rss(self, sources, expect=0):
        self.run.place(sources)
        p = subprocess.run(["/usr/bin/time", "-v", self.binary], cwd=self.run.path,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        if p.returncode != expect:
            raise RuntimeError("kutavrin under time ended with %d" % p.returncode)
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))


def functions(out):
    """Instructions by function of a callgrind run, from callgrind_annotate:
    {name: count}."""
    p = subprocess.run(["callgrind_annotate", "--threshold=100", out], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    counts = {}
    for line in p.stdout.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*?):(.*) \[", line)
        if m and m.group(2) != "PROGRAM TOTALS":
            name = re.sub(r"\(.*", "", m.group(3).replace("(anonymous namespace)::", ""))
            counts[name] = counts.get(name, 0) + int(m.group(1).replace(",", ""))
    return counts


def scan_of(counts):
    """The width of the block scan that ran, from the functions counted."""
    for name in counts:
        m = re.match(r"scan(\d+)::plain_lines$", name)
        if m:
            return int(m.group(1))
    return None


def widest_by_flags():
    with open("/proc/cpuinfo") as f:
        flags = next((l.split(":", 1)[1].split() for l in f if l.startswith("flags")), [])
    return 64 if "avx512bw" in flags else 32 if "avx2" in flags else 16


# Instructions per byte of the inputs added with the wide block scans, as the
# build before them counted them (bench/run.py on that build, 64 MiB each).
BEFORE = {"nul": 33.751, "lonecr": 10.037}


# ---------------------------------------------------------------------------
# The report.

def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return "%s, %d CPUs, %d MiB, Linux %s" % (cpu, os.cpu_count(), mem, platform.release())


def version(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.stdout.splitlines()[0].strip() if p.stdout else "?"


def ratio(r):
    return "%.3f (%.3f-%.3f)" % (r["median"], r["min"], r["max"])


def verdict(ok):
    return "met" if ok else "MISSED"


def report(b, results, scratch_kind, elapsed):
    lines = []
    add = lines.append
    floor, peer, small = results["timing"], results["peer"], results["small"]
    base, ipb = results["ipb"]
    rss = results["rss"]
    add("## Results")
    add("")
    add("Machine: %s. Scratch folder on %s. Date: %s. %d pairs per ratio; the whole "
        "run took %.0f s." % (machine(), scratch_kind,
                             datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), b.pairs, elapsed))
    add("Tools: %s; %s; %s; %s." % (version(["dd", "--version"]), version(["unix2dos", "--version"]),
                                    version(["valgrind", "--version"]), version(["strace", "-V"])))
    add("")
    add("Ratios are medians of paired ratios of wall-clock time (min-max in brackets); "
        "below 1 means kutavrin is faster.")
    add("")
    add("| Input (%s each) | kutavrin / dd bs=512 | unix2dos -n / kutavrin | kutavrin | dd bs=512 "
        "| unix2dos -n | instructions per byte |" % ("256 KiB" if b.quick else "64 MiB"))
    add("|---|---|---|---|---|---|---|")
    for name in ("crlf", "long", "lf", "nul", "lonecr"):
        f, p = floor[name], peer[name]
        extra, size = ipb[name]
        per = "%.3f" % (extra / size)
        if name == "lf":
            per = "%.4f (%.2f per byte read)" % (extra / size, extra / 32768)
        add("| %s | %s | %s | %.1f ms | %.1f ms | %.1f ms | %s |" % (
            b.what[name], ratio(f), ratio(p), f["a"] * 1e3, f["b"] * 1e3, p["a"] * 1e3, per))
    add("")
    add("Eight 2 KiB slot sources in one run against one process that copies the same eight "
        "files 512 bytes at a time (bench/copy8.c): %s; %.2f ms against %.2f ms." % (
            ratio(small), small["a"] * 1e3, small["b"] * 1e3))
    add("")
    add("Instructions: callgrind's count for one run, less %d for a run with no slot source "
        "(start-up, the clock, eight probes and deletes), divided by the source's size; for "
        "LF-only text, the count from the start of the copy to the exit." % base)
    add("")
    native, counted = results["native_scan"], scan_of(results["by_function"]["crlf"][0])
    add("Block scan: %s in the native runs (%s); the %s-byte scan under callgrind, whose "
        "processor has no AVX-512 (the instruction counts are at that width)." % (
            "the %s-byte one" % native[4:] if native else "not observed",
            "as gdb saw it stop there" if native else
            "gdb is missing; the processor's flags say the %d-byte one" % widest_by_flags(),
            counted if counted else "(none seen)"))
    add("")
    add("Instructions per source byte by function (callgrind, less the run with no slot "
        "source; functions below 0.005 left out):")
    add("")
    names = ("crlf", "nul", "lonecr", "long")
    short = {"crlf": "CR LF text", "nul": "NUL-heavy", "lonecr": "lone CRs", "long": "long lines"}
    add("| Function | " + " | ".join(short[n] for n in names) + " |")
    add("|---|" + "---|" * len(names))
    tables = results["by_function"]
    shown = sorted({f for n in names for f, c in tables[n][0].items() if c / tables[n][1] >= 0.005},
                   key=lambda f: -tables["crlf"][0].get(f, 0))
    for f in shown:
        add("| %s | %s |" % (f, " | ".join("%.3f" % max(0.0, tables[n][0].get(f, 0) / tables[n][1])
                                         for n in names)))
    add("")
    add("Peak resident memory (/usr/bin/time -v): %s." % ", ".join(
        "%s %d KiB" % (k, v) for k, v in rss.items()))
    add("")
    add("### Targets")
    add("")
    add("| Target | Measured | |")
    add("|---|---|---|")
    lf_note = " (not like-for-like: see below)"
    rows = [
        ("CR LF text at most 1.04x dd bs=512", "%.3f" % floor["crlf"]["median"],
         floor["crlf"]["median"] <= 1.04),
        ("Long lines at most 0.65x dd bs=512", "%.3f" % floor["long"]["median"],
         floor["long"]["median"] <= 0.65),
        ("LF-only text at most 1.02x dd bs=512", "%.3f%s" % (floor["lf"]["median"], lf_note),
         floor["lf"]["median"] <= 1.02),
        ("At most 0.7 instructions per byte, CR LF text (32-byte scan)",
         "%.3f" % (ipb["crlf"][0] / ipb["crlf"][1]), ipb["crlf"][0] / ipb["crlf"][1] <= 0.7),
        ("At most 0.8 instructions per byte, long lines", "%.3f" % (ipb["long"][0] / ipb["long"][1]),
         ipb["long"][0] / ipb["long"][1] <= 0.8),
        ("At most 1.0 instructions per byte, LF-only text", "%.3f%s" % (
            ipb["lf"][0] / ipb["lf"][1], lf_note), ipb["lf"][0] / ipb["lf"][1] <= 1.0),
        ("At least 3x faster than unix2dos -n, CR LF text", "%.2fx" % peer["crlf"]["median"],
         peer["crlf"]["median"] >= 3.0),
        ("NUL-heavy text no more than %.3f instructions per byte (before the wide scans)"
         % BEFORE["nul"], "%.3f" % (ipb["nul"][0] / ipb["nul"][1]),
         ipb["nul"][0] / ipb["nul"][1] <= BEFORE["nul"]),
        ("Text with lone CRs no more than %.3f instructions per byte (before the wide scans)"
         % BEFORE["lonecr"], "%.3f" % (ipb["lonecr"][0] / ipb["lonecr"][1]),
         ipb["lonecr"][0] / ipb["lonecr"][1] <= BEFORE["lonecr"]),
        ("A run with no slot source at most 300,000 instructions", "{:,}".format(base),
         base <= 300000),
        ("Eight 2 KiB sources at most 1.25x the C copier", "%.3f" % small["median"],
         small["median"] <= 1.25),
        ("Peak resident memory at most 4 MiB", "%d KiB" % max(rss.values()),
         max(rss.values()) <= 4096),
    ]
    for what, got, ok in rows:
        add("| %s | %s | %s |" % (what, got, verdict(ok)))
    add("")
    add("LF-only text is one line for this tool, since an LF never ends a line: the run stops "
        "with error 5 \"Illegal function call\" (exit status 255) once the line passes 32,766 "
        "bytes, after 64 reads (32 KiB). Its ratio against dd therefore compares a failed run "
        "that reads 32 KiB with a copy of the whole file, and its instructions per byte are "
        "given per byte of the file and per byte read.")
    add("")
    add("### System calls")
    add("")
    add("strace -f -c of a run with no slot source and of one with eight 2 KiB sources "
        "(their targets already present); the calls of one slot, each with the rule or "
        "safety step that needs it, are listed above the results:")
    add("")
    none, eight = results["sys_none"], results["sys_eight"]
    names = sorted(set(none) | set(eight))
    add("| System call | no sources | eight sources |")
    add("|---|---|---|")
    for n in names:
        add("| %s | %d | %d |" % (n, none.get(n, 0), eight.get(n, 0)))
    add("| total | %d | %d |" % (sum(none.values()), sum(eight.values())))
    dos = results.get("dos")
    add("")
    add("DOS build: %s." % dos)
    return "\n".join(lines) + "\n"


def dos_size(binary):
    """The DOS program's size and memory, as its build reports them, when it
    was built beside the Linux one."""
    folder = os.path.dirname(binary)
    com, elf = os.path.join(folder, "KUTAVRIN.COM"), os.path.join(folder, "KUTAVRIN.ELF")
    script = os.path.join(ROOT, "cmake/dos_report.cmake")
    if not (os.path.exists(com) and os.path.exists(elf) and os.path.exists(script)):
        return "not built beside %s, so its size is not given here" % binary
    p = subprocess.run(["cmake", "-DELF=" + elf, "-DCOM=" + com, "-DNM=nm", "-P", script],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.stdout.strip().lstrip("- ").rstrip(".")


def write_doc(path, table):
    """Keeps the hand-written part of the note, above the results."""
    head = ""
    if os.path.exists(path):
        with open(path) as f:
            head = f.read().split("## Results", 1)[0]
    with open(path, "w") as f:
        f.write(head + table)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="tiny inputs, a few pairs (for CI)")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/release/kutavrin"))
    ap.add_argument("--pairs", type=int, help="pairs per ratio (default 15, quick 3)")
    ap.add_argument("--out", help="where the table goes (default: performance.md beside "
                                  "the program)")
    ap.add_argument("--update-docs", action="store_true",
                    help="also rewrite the results in docs/performance.md")
    args = ap.parse_args()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("missing tools: %s (see tools/packages)" % " ".join(missing), file=sys.stderr)
        return SKIP
    if not os.access(args.binary, os.X_OK):
        print("no program at %s: build it first (cmake --preset release && cmake --build "
              "build/release)" % args.binary, file=sys.stderr)
        return 1
    binary = os.path.abspath(args.binary)
    pairs = args.pairs or (3 if args.quick else 15)
    out = args.out or os.path.join(os.path.dirname(binary), "performance.md")
    docs = os.path.join(ROOT, "docs/performance.md") if args.update_docs else None
    if docs and args.quick:
        print("--update-docs wants the full run, not --quick", file=sys.stderr)
        return 1

    began = time.time()
    scratch, kind = scratch_root()
    # One CPU for the whole run, so that the pairs compete for nothing else.
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    try:
        b = Bench(binary, scratch, args.quick, pairs)
        results = {"timing": {}, "peer": {}}
        for name in ("crlf", "long", "lf", "nul", "lonecr"):
            print("timing %s ..." % name, file=sys.stderr)
            results["timing"][name], results["peer"][name] = b.timing(name)
        print("timing eight small sources ...", file=sys.stderr)
        results["small"] = b.small_timing()
        print("callgrind ...", file=sys.stderr)
        results["ipb"] = b.per_byte()
        results["by_function"] = b.by_function
        results["native_scan"] = b.native_scan()
        print("strace, time ...", file=sys.stderr)
        smalls = [b.inputs["small%d" % n] for n in range(1, 9)]
        results["sys_none"] = b.syscalls([])
        b.syscalls(smalls)  # the first run creates the targets
        results["sys_eight"] = b.syscalls(smalls)
        results["rss"] = {"no sources": b.peak_rss([]),
                          "CR LF text": b.peak_rss([b.inputs["crlf"]]),
                          "long lines": b.peak_rss([b.inputs["long"]]),
                          "LF-only text": b.peak_rss([b.inputs["lf"]], 255)}
        results["dos"] = dos_size(binary)
        table = report(b, results, kind, time.time() - began)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(table)
    with open(out, "w") as f:
        f.write(table)
    print("written to %s" % os.path.relpath(out, os.getcwd()), file=sys.stderr)
    if docs:
        write_doc(docs, table)
        print("written to %s" % os.path.relpath(docs, os.getcwd()), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
