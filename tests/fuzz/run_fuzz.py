#!/usr/bin/env python3
"""Runs a fuzz target for a fixed number of inputs, with a fixed random seed,
from a fresh corpus that starts with the seeds below, so that a run tries
the same inputs however loaded the machine is.

    run_fuzz.py line_copy|block_scan BINARY RUNS ARTIFACTS

line_copy: the line rules' cases (tests/data/line_rules.txt) and those at
the edge of a 512-byte block, each with a few plans (growth, a refused
read, a short write). block_scan:
blocks with the bytes that the scans look for where groups meet, each from
a few offsets. Exits with the fuzzer's status; a difference is a crash, and
its input is kept in the folder ARTIFACTS."""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (found through the line above)

A, B, CR, LF, NUL, Z = b"A", b"B", b"\r", b"\n", b"\0", b"\x1a"

# The sources of the line rules' cases (tests/data/line_rules.txt).
TABLE = [source for _, source, _ in harness.line_rule_cases()]


def crlf_text(rng, size, lo=1, hi=120):
    out = b""
    while len(out) < size:
        out += bytes(rng.randint(0x20, 0x7E) for _ in range(rng.randint(lo, hi))) + CR + LF
    return out[:size]


def seeds():
    rng = random.Random(10)
    a = b"a" * 511
    edges = [
        a + CR + LF + B, a + CR + B, a + CR, a + LF + CR + B + CR, b"b" * 512 + Z + A,
        a + CR + Z + A, a + NUL + B + CR, b"c" * 1300 + CR + LF + A,
        b"x" * 510 + CR + LF + b"y" * 510 + CR + LF + B,
        crlf_text(rng, 4096), crlf_text(rng, 3000) + LF + crlf_text(rng, 2000),
        crlf_text(rng, 2048) + NUL + crlf_text(rng, 2048),
        b"x" * 32766, b"x" * 32767 + CR + LF,
        crlf_text(rng, 1000) + b"q" * 1500 + CR + LF + crlf_text(rng, 1000),
        crlf_text(rng, 700) + CR + LF + LF + CR + LF + crlf_text(rng, 1500),
        (CR + LF) * 700, (b"ab" + CR + LF) * 300 + CR + (b"ab" + CR + LF) * 300,
        # a plain block whose last byte is the CR of a line ending in the next
        b"x" * 98 + CR + LF + b"y" * 411 + CR + LF + crlf_text(rng, 1500),
        b"x" * 98 + CR + LF + b"y" * 411 + CR + LF + LF + crlf_text(rng, 1500),
        b"x" * 98 + CR + LF + b"y" * 411 + CR + b"z" * 600 + CR + LF,
    ]
    # plain lines, a lone CR last of a block, and a next block plain after
    # its first byte; and 766 bytes of lines whose third block, grown into
    # the source as CR LF pairs, ends one pass past the bound
    edges.append(b"a" * 100 + CR + LF + b"b" * 200 + CR + LF + b"e" * 207 + CR + b"x" +
                 b"c" * 509 + CR + LF + b"d" + CR + LF)
    edges.append(b"xy" + CR + LF + (CR + LF) * 381)
    # whole blocks of lines, then a CR at lanes of the next block's first group
    for k in (0, 4, 8, 12, 15):
        edges.append(b"a" * 510 + CR + LF + (b"c" * 30 + CR + LF) * 16 + b"d" * k + CR + LF +
                     crlf_text(rng, 600))
    plans = [b"\0\0", b"\x02\0", b"\xf3\0", b"\xf4\0", b"\x0a\0", b"\0\x02", b"\0\x81",
             b"\0\x83"]
    for n, body in enumerate(TABLE + edges):
        for p in plans if len(body) > 100 else plans[:1]:
            yield "seed%02d-%02x%02x" % (n, p[0], p[1]), p + body


def block_scan_seeds():
    """Offset (two bytes), end of the data (two bytes), then the block."""
    rng = random.Random(20)
    blocks = [crlf_text(rng, 512), crlf_text(rng, 511) + CR, LF + crlf_text(rng, 511),
              b"a" * 512, crlf_text(rng, 300) + NUL + crlf_text(rng, 211),
              crlf_text(rng, 300) + Z + crlf_text(rng, 211), bytes(range(256)) * 2,
              (CR + LF) * 256, (LF + CR) * 256, b"\x8d\x8a" * 256]
    for k in (15, 16, 31, 32, 63, 64):
        blocks.append(b"x" * k + CR + LF + crlf_text(rng, 510 - k))
    n = 0
    for block in blocks:
        for start, held in ((0, 512), (1, 512), (17, 300), (100, 128), (511, 511)):
            yield "seed%02d" % n, bytes([start & 255, start >> 8, held & 255, held >> 8]) + block
            n += 1


def main():
    kind, binary, runs, artifacts = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as corpus, tempfile.TemporaryDirectory() as seed_dir:
        for name, data in (seeds() if kind == "line_copy" else block_scan_seeds()):
            with open(os.path.join(seed_dir, name), "wb") as f:
                f.write(data)
        dictionary = os.path.join(seed_dir, "..", os.path.basename(seed_dir) + ".dict")
        with open(dictionary, "w") as f:
            for token in (r"\x0d\x0a", r"\x0a\x0d", r"\x0d\x0d", r"\x0d\x0a\x0a\x0d\x0a", r"\x1a",
                          r"\x00", r"\x0a\x00\x0d"):
                f.write('"%s"\n' % token)
        argv = [binary, "-dict=" + dictionary, "-runs=" + runs, "-seed=1", "-max_len=40000", "-timeout=20",
                "-print_final_stats=1", "-artifact_prefix=" + artifacts + "/", corpus, seed_dir]
        try:
            return subprocess.run(argv).returncode
        finally:
            os.remove(dictionary)


if __name__ == "__main__":
    sys.exit(main())
