"""A run as root among other users' files: what it refuses to follow or to
touch, and what it puts right after a run that was killed in a delete.
Every run here is root's, so the cases work from any clone."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import get, put

AT = "2026-12-23 08:10:00"  # slot 1 reads 081.2SA
NOBODY = 65534
OTHER = 1  # a second user, neither root nor NOBODY


def run(folder, *args):
    return harness.run(args=args, cwd=folder, at=AT)


def own(path, user, mode=None):
    os.lchown(path, user, user)
    if mode is not None:
        os.chmod(path, mode)


def link(target, path, user):
    os.symlink(target, path)
    os.lchown(path, user, user)


@unittest.skipUnless(os.geteuid() == 0, "needs root to run among other users' files")
class Transitions(harness.Folder):
    """Each name is walked one component at a time, and no step may lead from
    one user's folder or link into another user's object: what lies beyond
    such a step is never opened, read or written."""
    prefix = "kutavrin-safety-"

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.slots = os.path.join(self.dir, "slots")
        os.mkdir(self.slots)
        os.chmod(self.slots, 0o777)

    def place(self, case):
        """The world of one case: NOBODY's folder `home`, in it a folder
        `vault` of root's (0700) with NOBODY's file, and root's file
        `secret` beside it; the link under the slot name."""
        home = os.path.join(self.dir, "home")
        vault, secret = os.path.join(home, "vault"), os.path.join(home, "secret")
        os.mkdir(home)
        own(home, NOBODY, 0o755)
        os.mkdir(vault, 0o700)
        put(os.path.join(vault, "mine"), b"his own, out of his reach\r\n")
        own(os.path.join(vault, "mine"), NOBODY, 0o666)
        put(secret, b"root's\r\n")
        os.chmod(secret, 0o600)
        put(os.path.join(home, "open"), b"his, in his folder\r\n")
        own(os.path.join(home, "open"), NOBODY, 0o666)
        return {"mine": os.path.join(vault, "mine"), "secret": secret,
                "open": os.path.join(home, "open")}[case]

    def test_no_step_from_one_user_into_anothers(self):
        # (the link's owner, where it leads, the slot name, followed)
        cases = [
            # A user's link to his own file in a folder he cannot enter.
            (NOBODY, "mine", "081.2SA", False), (NOBODY, "mine", "TAVRIN1.SYS", False),
            # Root's link through a user's folder into root's file there:
            # the user could swap it for anything at any moment.
            (0, "secret", "081.2SA", False), (0, "secret", "TAVRIN1.SYS", False),
            # Root's link to a user's file in that user's folder.
            (0, "open", "081.2SA", True), (0, "open", "TAVRIN1.SYS", True),
            # A user's absolute link steps into root's "/" first.
            (NOBODY, "open", "081.2SA", False),
        ]
        for owner, case, name, followed in cases:
            with self.subTest(owner=owner, leads_to=case, name=name):
                shutil.rmtree(os.path.join(self.dir, "home"), ignore_errors=True)
                for n in os.listdir(self.slots):
                    os.unlink(os.path.join(self.slots, n))
                target = self.place(case)
                before = get(target)
                link(target, os.path.join(self.slots, name), owner)
                if name == "TAVRIN1.SYS":
                    put(os.path.join(self.slots, "081.2SA"), b"new\r\n")
                r = run(self.slots, "-v")
                if followed:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    copied = os.path.join(self.slots, "TAVRIN1.SYS")
                    self.assertEqual(get(target if name == "TAVRIN1.SYS" else copied),
                                     b"new\r\n" if name == "TAVRIN1.SYS" else before)
                    continue
                self.assertEqual(r.returncode, 255)
                self.assertRegex(r.stdout, harness.report("Path/File access error"))
                self.assertIn(b"unsafe link", r.stderr)
                self.assertEqual(get(target), before)
                if name == "081.2SA":
                    self.assertFalse(os.path.exists(os.path.join(self.slots, "TAVRIN1.SYS")))

    def test_other_owners_file_in_a_users_folder(self):
        # In NOBODY's folder, a file of root's that the run did not make
        # there is not written; the files a run makes there are its own.
        os.chown(self.slots, NOBODY, NOBODY)
        put(os.path.join(self.slots, "081.2SA"), b"new\r\n")
        own(os.path.join(self.slots, "081.2SA"), NOBODY)
        r = run(self.slots)  # slot 1 made, slots 2 to 8 probed
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(sorted(harness.snapshot(self.slots)), ["081.2SA", "TAVRIN1.SYS"])
        put(os.path.join(self.slots, "TAVRIN2.SYS"), b"root's\r\n")
        put(os.path.join(self.slots, "082.2SA"), b"two\r\n")
        own(os.path.join(self.slots, "082.2SA"), NOBODY)
        own(os.path.join(self.slots, "TAVRIN1.SYS"), NOBODY)
        r = run(self.slots)
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stdout, harness.report("Path/File access error"))
        self.assertEqual(get(os.path.join(self.slots, "TAVRIN2.SYS")), b"root's\r\n")

    def test_folder_given_through_another_users_link(self):
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        own(home, NOBODY, 0o755)
        link(self.slots, os.path.join(home, "slots"), NOBODY)  # his link to root's folder
        link("slots", os.path.join(self.dir, "by-root"), 0)
        put(os.path.join(self.slots, "081.2SA"), b"one\r\n")
        r = run(self.dir, "-C", os.path.join(home, "slots"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"unsafe link", r.stderr)
        self.assertEqual(os.listdir(self.slots), ["081.2SA"])
        r = run(self.dir, "-C", "by-root")
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(get(os.path.join(self.slots, "TAVRIN1.SYS")), b"one\r\n")


HARD_LINKS = "/proc/sys/fs/protected_hardlinks"


@unittest.skipUnless(os.geteuid() == 0, "needs root to change fs.protected_hardlinks")
class HardLinks(harness.Folder):
    """Another user's hard link under a slot name, where the kernel does not
    guard hard links, is refused as access denied, nothing read or written;
    where it does, the kernel's rule stands. The setting is the machine's:
    CTest runs this case alone, and the old value goes back whatever
    happens."""
    prefix = "kutavrin-safety-"

    def setUp(self):
        super().setUp()
        try:
            with open(HARD_LINKS) as f:
                old = f.read().strip()
            with open(HARD_LINKS, "w") as f:
                f.write(old)
        except OSError as e:
            self.skipTest("fs.protected_hardlinks cannot be changed here: %s" % e)
        self.addCleanup(self.protect, old)
        os.chmod(self.dir, 0o777)
        self.elsewhere = tempfile.mkdtemp(prefix="kutavrin-elsewhere-")
        self.addCleanup(shutil.rmtree, self.elsewhere, ignore_errors=True)

    def protect(self, value):
        with open(HARD_LINKS, "w") as f:
            f.write(value)

    def test_foreign_hard_link_is_refused_only_where_the_kernel_allows_it(self):
        # (the linked file's owner, the slot name, the protection, refused)
        cases = [(OTHER, "081.2SA", "0", True), (OTHER, "TAVRIN1.SYS", "0", True),
                 (OTHER, "081.2SA", "1", False), (OTHER, "TAVRIN1.SYS", "1", False),
                 (0, "081.2SA", "0", False)]  # the folder owner's own hard link
        for owner, name, protection, refused in cases:
            with self.subTest(owner=owner, name=name, protected_hardlinks=protection):
                for n in os.listdir(self.dir):
                    os.unlink(self.path(n))
                outside = os.path.join(self.elsewhere, "file")
                if os.path.exists(outside):
                    os.unlink(outside)
                put(outside, b"theirs\r\n")
                own(outside, owner, 0o600)
                os.link(outside, self.path(name))
                if name == "TAVRIN1.SYS":
                    put(self.path("081.2SA"), b"new\r\n")
                self.protect(protection)
                r = run(self.dir, "-v")
                if refused:
                    self.assertEqual(r.returncode, 255)
                    self.assertRegex(r.stdout, harness.report("Path/File access error"))
                    self.assertIn(b"hard link", r.stderr)
                    self.assertEqual(get(outside), b"theirs\r\n")
                    self.assertFalse(os.path.exists(self.path("TAVRIN1.SYS"))
                                     and name == "081.2SA")
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(get(outside),
                                     b"new\r\n" if name == "TAVRIN1.SYS" else b"theirs\r\n")


class LeftoverDeletes(harness.Folder):
    """A run killed in the middle of a delete leaves the file under a private
    name; the next run puts it right before anything else: data goes back
    to its name, an empty file (the one measured) goes."""
    prefix = "kutavrin-safety-"

    def test_next_run_puts_a_killed_delete_right(self):
        aside = ".kutavrin-del.4242-1.081.2SA"
        # (left under the private name, under the public name, the outcome)
        cases = [(b"prepared\r\n", None, "back"), (b"", None, "removed"),
                 (b"prepared\r\n", b"newer\r\n", "taken")]
        for left, public, outcome in cases:
            with self.subTest(outcome=outcome):
                for n in os.listdir(self.dir):
                    os.unlink(self.path(n))
                put(self.path(aside), left)
                if public is not None:
                    put(self.path("081.2SA"), public)
                r = run(self.dir, "-v")
                if outcome == "taken":
                    self.assertEqual(r.returncode, 255)
                    self.assertRegex(r.stdout, harness.report("Path/File access error"))
                    self.assertIn(aside.encode(), r.stderr)
                    self.assertIn(b"081.2SA", r.stderr)
                    self.assertEqual(harness.snapshot(self.dir),
                                     {aside: left, "081.2SA": public})
                    continue
                self.assertEqual((r.returncode, r.stdout), (0, b""))
                want = {"081.2SA": left, "TAVRIN1.SYS": left} if left else {}
                self.assertEqual(harness.snapshot(self.dir), want)
