"""A FreeDOS machine under QEMU for one case of the real-kernel suite.

Each machine boots a fresh copy of the FreeDOS floppy (kernel 2040 and
FreeCOM, found in ../shared/dos-kernels/ from the project's root or where
KUTAVRIN_FREEDOS_IMAGE names it, checked by its sha256) with
qemu-system-i386 (TCG, no display). A: holds the program and the helpers
(QEXIT.COM, DOSVER.COM, built by nasm from tests/dos/*.asm), B: is a second
floppy (write-protected with readonly=on), C: an IDE disk whose chosen
sectors fail through QEMU's blkdebug driver. AUTOEXEC.BAT runs the case,
echoes each ERRORLEVEL to COM1 (a file on the host), and QEXIT.COM ends QEMU
through isa-debug-exit; the files are read back from the images with mtools.
"""
import dataclasses
import hashlib
import os
import re
import shutil
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.join(ROOT, "build", "release")
COM = os.environ.get("KUTAVRIN_COM") or os.path.join(BUILD, "KUTAVRIN.COM")
ELF = os.environ.get("KUTAVRIN_ELF") or os.path.join(BUILD, "KUTAVRIN.ELF")  # with symbols
HELPERS = os.environ.get("DOS_HELPERS") or os.path.join(BUILD, "tests", "dos")
QEMU = os.environ.get("QEMU", "qemu-system-i386")
IMAGE_NAME = "freedos-boot-1.44.img"
IMAGE_SHA256 = "2546c15c6cba5814f7a318b1ef4e24158504d73dd24ba6eb6133ffe87686a056"
EXIT_STATUS = (0x21 << 1) | 1  # QEMU's, when QEXIT.COM ended it (qexit.asm)
QEMU_SECONDS = 60
# Virtual time counted in instructions: with the host's clock, the BIOS's
# IDE calls at boot now and then wait out a 32-second timeout when the host
# is busy (measured: 3 boots of 14 in parallel); counted, never.
ICOUNT = ["-icount", "shift=auto,sleep=off"]

HELPER_NAMES = ("QEXIT.COM", "DOSVER.COM", "RESET.COM", "LOCKED.COM")
DIRECTORY = object()  # a file entry that is a folder
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")


def image():
    """The floppy's path, or raises unittest.SkipTest-worthy text."""
    named = os.environ.get("KUTAVRIN_FREEDOS_IMAGE")
    path = named or os.path.join(ROOT, "..", "shared", "dos-kernels", IMAGE_NAME)
    if not os.path.isfile(path):
        return None, "no FreeDOS floppy at %s (set KUTAVRIN_FREEDOS_IMAGE)" % path
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if digest != IMAGE_SHA256:
        return None, "%s has sha256 %s, not %s" % (path, digest, IMAGE_SHA256)
    return path, None


def missing_tools():
    wanted = [QEMU, "mcopy", "mformat", "mmd", "mtype", "mdir", "mattrib", "objdump"]
    gone = [t for t in wanted if shutil.which(t) is None]
    for name in HELPER_NAMES:
        if not os.path.isfile(os.path.join(HELPERS, name)):
            gone.append(os.path.join(HELPERS, name))
    if not os.path.isfile(COM):
        gone.append(COM)
    return gone


def mtools(*args, check=True):
    return subprocess.run(args, env=MTOOLS_ENV, stdin=subprocess.DEVNULL, capture_output=True,
                          check=check)


class Disk:
    """One image and the mtools address of its FAT volume, `offset` bytes in."""

    def __init__(self, path, offset=0):
        self.path = path
        self.offset = offset
        self.target = path if offset == 0 else "%s@@%d" % (path, offset)

    @staticmethod
    def dos(folder, name=""):
        return "::/" + "/".join(part for part in (folder, name) if part)

    def put(self, folder, files):
        """files: name -> bytes, or DIRECTORY; folder: a DOS path, "" the root."""
        if folder:
            mtools("mmd", "-D", "o", "-i", self.target, self.dos(folder), check=False)
        for name, data in files.items():
            if data is DIRECTORY:
                mtools("mmd", "-i", self.target, self.dos(folder, name))
                continue
            local = self.path + ".put"
            with open(local, "wb") as f:
                f.write(data)
            mtools("mcopy", "-o", "-i", self.target, local, self.dos(folder, name))
            os.unlink(local)

    def tree(self, folder):
        """The folder's files: name -> bytes, DIRECTORY for a folder."""
        listing = mtools("mdir", "-a", "-b", "-i", self.target, self.dos(folder), check=False)
        out = {}
        for line in listing.stdout.decode("latin-1").splitlines():
            name = line.rstrip("/").rsplit("/", 1)[-1]
            if not name or name in (".", ".."):
                continue
            if line.endswith("/"):
                out[name] = DIRECTORY
            else:
                out[name] = mtools("mtype", "-i", self.target, self.dos(folder, name)).stdout
        return out

    def read_only(self, folder, name):
        mtools("mattrib", "+r", "-i", self.target, self.dos(folder, name))

    def free_bytes(self):
        listing = mtools("mdir", "-i", self.target, "::/").stdout.decode("latin-1")
        return int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))

    def read(self, name):
        got = mtools("mtype", "-i", self.target, self.dos("", name), check=False)
        return got.stdout if got.returncode == 0 else None

    def next_free_sector(self):
        """The disk's first sector (LBA) past the last cluster in use: mtools
        fills the clusters in order, so the next file begins there."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            boot = f.read(512)
            per_cluster = boot[13]
            reserved = int.from_bytes(boot[14:16], "little")
            fat_sectors = int.from_bytes(boot[22:24], "little")
            root_sectors = int.from_bytes(boot[17:19], "little") * 32 // 512
            f.seek(self.offset + reserved * 512)
            fat = f.read(fat_sectors * 512)
        if boot[54:59] == b"FAT16":
            entries = [int.from_bytes(fat[i:i + 2], "little") for i in range(0, len(fat) - 1, 2)]
        else:  # FAT12: two entries in three bytes
            entries = []
            for i in range(0, len(fat) - 2, 3):
                three = int.from_bytes(fat[i:i + 3], "little")
                entries += [three & 0xFFF, three >> 12]
        in_use = [n for n, entry in enumerate(entries) if n >= 2 and entry != 0]
        next_cluster = in_use[-1] + 1 if in_use else 2
        first_data = self.offset // 512 + reserved + boot[16] * fat_sectors + root_sectors
        return first_data + (next_cluster - 2) * per_cluster


def floppy(path, size_kb=1440):
    with open(path, "wb") as f:
        f.truncate(size_kb * 1024)
    mtools("mformat", "-i", path, "-f", str(size_kb), "::")
    return Disk(path)


HD_HEADS, HD_SECTORS = 16, 63
HD_START = HD_SECTORS  # the partition's first sector (LBA)


def hard_disk(path, megabytes=8):
    """An IDE disk image: a master boot record with one FAT16 partition."""
    total = megabytes * 1024 * 1024 // (HD_HEADS * HD_SECTORS * 512) * HD_HEADS * HD_SECTORS
    size = total - HD_START

    def chs(lba):
        c, rest = divmod(lba, HD_HEADS * HD_SECTORS)
        h, s = divmod(rest, HD_SECTORS)
        return bytes([h, ((s + 1) & 0x3F) | ((c >> 2) & 0xC0), c & 0xFF])

    mbr = bytearray(512)
    mbr[446:462] = (b"\x80" + chs(HD_START) + b"\x06" + chs(total - 1)
                    + HD_START.to_bytes(4, "little") + size.to_bytes(4, "little"))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        f.truncate(total * 512)
    disk = Disk(path, HD_START * 512)
    mtools("mformat", "-i", disk.target, "-T", str(size), "-h", str(HD_HEADS),
           "-s", str(HD_SECTORS), "-H", str(HD_START), "::")
    return disk


def blkdebug_rules(path, reads=(), writes=()):
    """A blkdebug configuration failing the reads and writes of the sectors given."""
    parts = []
    for event, sectors in (("read_aio", reads), ("write_aio", writes)):
        for sector in sectors:
            parts.append('[inject-error]\nevent = "%s"\nerrno = "5"\nsector = "%d"\nonce = "off"\n'
                         % (event, sector))
    with open(path, "w") as f:
        f.write("\n".join(parts))


@dataclasses.dataclass
class Outcome:
    statuses: list   # the ERRORLEVEL after each run, in order
    serial: str      # everything echoed to COM1
    qemu_status: int
    seconds: float


class Machine:
    """One case's FreeDOS machine in its own folder."""

    def __init__(self, workdir):
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        source, reason = image()
        if source is None:
            raise RuntimeError(reason)
        self.a_path = os.path.join(workdir, "a.img")
        shutil.copyfile(source, self.a_path)
        os.chmod(self.a_path, 0o644)
        self.a = Disk(self.a_path)
        helpers = {name: read(os.path.join(HELPERS, name)) for name in HELPER_NAMES}
        self.a.put("", dict(helpers, **{"KUTAVRIN.COM": read(COM)}))
        self.b = None
        self.b_readonly = False
        self.c = None
        self.c_rules = None

    def floppy_b(self, readonly=False):
        self.b = floppy(os.path.join(self.dir, "b.img"))
        self.b_readonly = readonly
        return self.b

    def disk_c(self):
        self.c = hard_disk(os.path.join(self.dir, "c.img"))
        return self.c

    def fail_c(self, reads=(), writes=()):
        self.c_rules = os.path.join(self.dir, "blkdebug.conf")
        blkdebug_rules(self.c_rules, reads, writes)

    def command(self, lines, clock):
        batch = ["@ECHO OFF"] + lines + ["A:\\QEXIT"]
        self.a.put("", {"AUTOEXEC.BAT": ("\r\n".join(batch) + "\r\n").encode()})
        serial = os.path.join(self.dir, "serial.log")
        cmd = [QEMU, "-display", "none", "-no-reboot", "-m", "4", "-accel", "tcg"] + ICOUNT + [
               "-rtc", "base=2026-12-24T" + clock,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-serial", "file:" + serial, "-boot", "a",
               "-drive", "file=%s,if=floppy,index=0,format=raw" % self.a_path]
        if self.b is not None:
            cmd += ["-drive", "file=%s,if=floppy,index=1,format=raw%s"
                    % (self.b.path, ",readonly=on" if self.b_readonly else "")]
        if self.c is not None:
            if self.c_rules:
                cmd += ["-drive", "file=blkdebug:%s:%s,if=ide,index=0,format=raw"
                        % (self.c_rules, self.c.path)]
            else:
                cmd += ["-drive", "file=%s,if=ide,index=0,format=raw" % self.c.path]
        return cmd, serial

    def serial(self):
        path = os.path.join(self.dir, "serial.log")
        return open(path, "rb").read().decode("latin-1") if os.path.exists(path) else ""

    def run(self, lines, clock="10:20:30", keys=None):
        """Boots, runs the batch lines, ends; `keys(monitor)` drives the console.
        A machine still running after QEMU_SECONDS is ended, and the run fails
        with what its screen showed."""
        cmd, serial = self.command(lines, clock)
        start = time.monotonic()
        sock = os.path.join(self.dir, "monitor.sock")
        cmd += ["-monitor", "unix:%s,server=on,wait=off" % sock]
        proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            monitor = Monitor(sock, self.dir, proc)
            if keys is not None:
                keys(monitor)
            try:
                status = proc.wait(timeout=max(1, QEMU_SECONDS - (time.monotonic() - start)))
            except subprocess.TimeoutExpired:
                screen = "\n".join(row for row in monitor.screen() if row)
                raise AssertionError("the machine did not end; its screen:\n" + screen) from None
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        text = self.serial()
        statuses = [int(m) for m in re.findall(r"STATUS (\d+)", text)]
        return Outcome(statuses, text, status, time.monotonic() - start)


class Monitor:
    """The QEMU human monitor on a Unix socket: keys in, the text screen out."""

    def __init__(self, path, workdir, proc):
        self.proc = proc
        self.screen_file = os.path.join(workdir, "screen.bin")
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(5)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self._read_prompt()

    def screen(self):
        """The 80x25 text screen, one string a row."""
        if os.path.exists(self.screen_file):
            os.unlink(self.screen_file)
        self.send("pmemsave 0xb8000 4000 screen.bin")  # in QEMU's folder: a "/" would divide
        data = open(self.screen_file, "rb").read()
        chars = data[0::2].decode("cp437")
        return [chars[i:i + 80].rstrip() for i in range(0, 2000, 80)]

    def wait_screen(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if any(text in row for row in self.screen()):
                return True
            time.sleep(0.05)
        return False

    def written(self, device="ide0-hd0"):
        """The bytes the machine has written to a disk so far."""
        stats = self.send("info blockstats").decode("latin-1")
        found = re.search(re.escape(device) + r":.*?wr_bytes=(\d+)", stats, re.S)
        return int(found.group(1)) if found else 0

    def key(self, name):
        self.send("sendkey " + name)


def read(path):
    with open(path, "rb") as f:
        return f.read()
