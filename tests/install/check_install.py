"""What `cmake --install`, the systemd units, the manual page, the bash
completion and the Debian package hold. One check per run: python3
check_install.py CHECK. Exit status 77 (a skip for CTest) when a tool that
the check needs is missing."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ["KUTAVRIN_SOURCE_DIR"]
BUILD = os.environ["KUTAVRIN_BUILD_DIR"]
DOS_COM = os.environ.get("KUTAVRIN_DOS_COM", "")
DOS_TXT = os.environ.get("KUTAVRIN_DOS_TXT", "")  # the DOS manual, beside the program
MAN_PAGE = os.environ.get("KUTAVRIN_MAN_PAGE", os.path.join(BUILD, "man/kutavrin.1"))
SANITIZED = os.environ.get("KUTAVRIN_SANITIZE", "OFF") in ("ON", "1", "TRUE")
EXPOSURE_LIMIT = 2.0

FILES = sorted([
    "bin/kutavrin",
    "lib/systemd/system/kutavrin@.service",
    "lib/systemd/system/kutavrin@.timer",
    "lib/sysusers.d/kutavrin.conf",
    "share/doc/kutavrin/LICENSE",
    "share/doc/kutavrin/NEWS.md",
    "share/doc/kutavrin/README.md",
    "share/doc/kutavrin/docs/design.md",
    "share/doc/kutavrin/docs/dos.md",
    "share/doc/kutavrin/docs/failures.md",
    "share/doc/kutavrin/docs/operation.md",
    "share/doc/kutavrin/docs/performance.md",
    "share/man/man1/kutavrin.1.gz",
] + (["share/kutavrin/KUTAVRIN.COM"] if DOS_COM else [])
  + (["share/kutavrin/KUTAVRIN.TXT"] if DOS_TXT else []))

# What the Debian package holds, as dpkg-deb lists it (without ./).
PACKAGE_FILES = sorted([
    "lib/systemd/system/kutavrin@.service",
    "lib/systemd/system/kutavrin@.timer",
    "usr/bin/kutavrin",
    "usr/lib/sysusers.d/kutavrin.conf",
    "usr/share/bash-completion/completions/kutavrin",
    "usr/share/doc/kutavrin/NEWS.Debian.gz",
    "usr/share/doc/kutavrin/NEWS.md",
    "usr/share/doc/kutavrin/README.Debian",
    "usr/share/doc/kutavrin/changelog.gz",
    "usr/share/doc/kutavrin/copyright",
    "usr/share/doc/kutavrin/examples/slot1.txt",
    "usr/share/doc/kutavrin/examples/slot2.txt",
    "usr/share/doc/kutavrin/examples/slot3.txt",
    "usr/share/doc/kutavrin/failures.md",
    "usr/share/doc/kutavrin/operation.md",
    "usr/share/lintian/overrides/kutavrin",
    "usr/share/man/man1/kutavrin.1.gz",
])


class Skip(Exception):
    pass


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed")


def run(*args, env=None, check=True):
    r = subprocess.run(args, capture_output=True, text=True, env=env, timeout=600)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def tree(top):
    return sorted(os.path.relpath(os.path.join(d, f), top)
                  for d, _, names in os.walk(top) for f in names)


def install(scratch, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    run("cmake", "--install", BUILD, "--prefix", prefix, env=env)


def check_install_tree(scratch):
    """Every file under --prefix, and under DESTDIR with the prefix kept in
    the service's path to the program."""
    prefix = os.path.join(scratch, "prefix")
    install(scratch, prefix)
    assert tree(prefix) == FILES, tree(prefix)
    assert os.access(os.path.join(prefix, "bin/kutavrin"), os.X_OK)
    r = run(os.path.join(prefix, "bin/kutavrin"), "--version")
    assert r.stdout.startswith("kutavrin "), r.stdout
    if DOS_TXT:
        with open(DOS_TXT, "rb") as a, open(os.path.join(prefix, "share/kutavrin/KUTAVRIN.TXT"), "rb") as b:
            assert a.read() == b.read(), "the installed KUTAVRIN.TXT is not the DOS package's"

    stage = os.path.join(scratch, "stage")
    install(scratch, "/opt/kutavrin", destdir=stage)
    assert tree(stage) == ["opt/kutavrin/" + f for f in FILES], tree(stage)
    service = open(os.path.join(stage, "opt/kutavrin/lib/systemd/system/kutavrin@.service")).read()
    assert "\nExecStart=/opt/kutavrin/bin/kutavrin -v -C %f\n" in service, service


def installed_units(scratch):
    prefix = os.path.join(scratch, "prefix")
    install(scratch, prefix)
    units = os.path.join(scratch, "units")
    os.mkdir(units)
    # An instance as `systemctl enable kutavrin@srv-slots.timer` makes one.
    for kind in ("service", "timer"):
        shutil.copy(os.path.join(prefix, f"lib/systemd/system/kutavrin@.{kind}"),
                    os.path.join(units, f"kutavrin@srv-slots.{kind}"))
    env = dict(os.environ, MANPATH=os.path.join(prefix, "share/man"))
    return units, env


def check_units_verify(scratch):
    need("systemd-analyze", "man")
    units, env = installed_units(scratch)
    r = run("systemd-analyze", "verify", os.path.join(units, "kutavrin@srv-slots.timer"),
            os.path.join(units, "kutavrin@srv-slots.service"), env=env)
    if r.stderr.strip():
        raise AssertionError("systemd-analyze verify:\n" + r.stderr)
    service = open(os.path.join(units, "kutavrin@srv-slots.service")).read()
    for line in ("ReadWritePaths=-%f", "ProtectSystem=strict", "User=kutavrin"):
        assert "\n" + line + "\n" in service, line
    timer = open(os.path.join(units, "kutavrin@srv-slots.timer")).read()
    for line in ("OnCalendar=*-*-* *:01:00", "Persistent=true"):
        assert "\n" + line + "\n" in timer, line
    # The README's drop-in for a folder under /home, as written.
    readme = open(os.path.join(SOURCE, "README.md")).read()
    drop_in = next(b for b in re.findall(r"```ini\n(.*?)```", readme, re.S)
                   if "ProtectHome=tmpfs" in b)
    assert "BindPaths=" in drop_in, drop_in
    instance = os.path.join(units, "kutavrin@home-operator-slots.service")
    shutil.copy(os.path.join(units, "kutavrin@srv-slots.service"), instance)
    os.mkdir(instance + ".d")
    with open(os.path.join(instance + ".d", "override.conf"), "w") as f:
        f.write(drop_in)
    r = run("systemd-analyze", "verify", instance, env=env)
    if r.stderr.strip():
        raise AssertionError("systemd-analyze verify, with the drop-in:\n" + r.stderr)
    r = run("systemd-analyze", "calendar", "--iterations=2", "*-*-* *:01:00")
    assert re.search(r"Next elapse: \S+ \S+ \d\d:01:00", r.stdout), r.stdout


def check_units_security(scratch):
    need("systemd-analyze")
    units, env = installed_units(scratch)
    r = run("systemd-analyze", "security", "--offline=true", "--no-pager",
            os.path.join(units, "kutavrin@srv-slots.service"), env=env, check=False)
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    if found is None and "--offline" in r.stderr:
        raise Skip("this systemd-analyze has no --offline")
    assert found, r.stdout + r.stderr
    exposure = float(found.group(1))
    print(f"exposure of kutavrin@.service: {exposure} (at most {EXPOSURE_LIMIT})")
    assert exposure <= EXPOSURE_LIMIT, r.stdout


def syscall_set(filter_line):
    """The system calls of a SystemCallFilter= value, its groups expanded."""
    calls, seen = set(), set()
    todo = filter_line.lstrip("~").split()
    while todo:
        name = todo.pop()
        if not name.startswith("@"):
            calls.add(name)
        elif name not in seen:
            seen.add(name)
            listed = run("systemd-analyze", "syscall-filter", "--no-pager", name).stdout
            todo += [w for w in (line.strip() for line in listed.splitlines()[1:])
                     if w and not w.startswith("#")]
    return calls


def check_units_syscalls(scratch):
    """Every system call of a run, with -v and a failure, is one that the
    service's filter lets through: else the sandbox would end the run."""
    need("systemd-analyze", "strace")
    units, _ = installed_units(scratch)
    service = open(os.path.join(units, "kutavrin@srv-slots.service")).read()
    filters = re.findall(r"^SystemCallFilter=(.*)$", service, re.M)
    allowed = set().union(*(syscall_set(f) for f in filters if not f.startswith("~")))
    denied = set().union(*(syscall_set(f) for f in filters if f.startswith("~")))
    folder = os.path.join(scratch, "slots")
    os.mkdir(folder)
    hour = run("date", "+%H").stdout.strip()
    with open(os.path.join(folder, hour + "1.2SA"), "wb") as f:
        f.write(b"one\r\ntwo\r\n")
    open(os.path.join(folder, hour + "2.2SA"), "wb").close()
    os.mkdir(os.path.join(folder, hour + "3.2SA"))  # a failure, and its report
    trace = os.path.join(scratch, "trace")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    run("strace", "-f", "-qq", "-o", trace, os.path.join(BUILD, "kutavrin"), "-v", "-C", folder,
        env=env, check=False)
    used = {m.group(1) for line in open(trace)
            for m in [re.match(r"(?:\d+ +)?([a-z_0-9]+)\(", line)] if m}
    assert used, "no system calls traced"
    assert not used - allowed, "not allowed by the filter: %s" % sorted(used - allowed)
    assert not used & denied, "denied by the filter: %s" % sorted(used & denied)


def check_man(scratch):
    need("mandoc")
    r = run("mandoc", "-T", "lint", "-W", "warning", MAN_PAGE,
            check=False)
    assert r.returncode == 0 and not r.stdout and not r.stderr, r.stdout + r.stderr
    text = run("mandoc", "-T", "ascii", MAN_PAGE).stdout
    text = re.sub(".\b", "", text)  # the overstrikes of bold and underline
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES",
                    "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS", "SEE ALSO", "AUTHORS", "CAVEATS",
                    "BUGS"):
        assert re.search("^" + section + "$", text, re.M), section
    # An empty .Os names another system in the footer, and groff names it in
    # the header whatever .Os says.
    assert "BSD" not in text.splitlines()[0] + text.rstrip().splitlines()[-1], text[:200]
    if shutil.which("groff"):
        head = run("groff", "-mdoc", "-Tutf8", "-P-cbou", MAN_PAGE)
        assert "BSD" not in head.stdout.lstrip().splitlines()[0], head.stdout[:200]
    for option in ("--check", "--dry-run", "--hour", "--all-hours"):
        assert option in text and option in run(os.path.join(BUILD, "kutavrin"), "--help").stdout


def check_package(scratch):
    """The Debian package, built by tools/build-package from a copy of the
    tree (which also runs lintian and blhc): its files, its links between
    the docs, its maintainer scripts, and a KUTAVRIN.COM that the package's
    compiler flags did not reach."""
    if SANITIZED:
        raise Skip("the package is built once, beside the optimised build")
    need("dpkg-buildpackage", "dh", "dh_bash-completion", "lintian", "blhc")
    r = run(os.path.join(SOURCE, "tools/build-package"), scratch, check=False)
    print(r.stdout + r.stderr)
    assert r.returncode == 0, "tools/build-package failed"
    debs = [n for n in os.listdir(scratch) if re.fullmatch(r"kutavrin_[^_]+_[^_]+\.deb", n)]
    assert len(debs) == 1, os.listdir(scratch)
    deb = os.path.join(scratch, debs[0])
    listed = run("dpkg-deb", "--contents", deb).stdout
    files = sorted(line.split()[-1][len("./"):] for line in listed.splitlines()
                   if not line.startswith("d"))
    # The package installs through `cmake --install`: what it puts under
    # share/kutavrin (the DOS program and what goes with it) is in it too.
    prefix = os.path.join(scratch, "prefix")
    install(scratch, prefix)
    shared = ["usr/" + f for f in tree(prefix) if f.startswith("share/kutavrin/")]
    assert "usr/share/kutavrin/KUTAVRIN.COM" in shared, shared
    assert files == sorted(PACKAGE_FILES + shared), files
    fields = run("dpkg-deb", "--field", deb, "Depends").stdout
    assert "libc6" in fields and "systemd-standalone-sysusers" in fields, fields
    # debian/changelog gives the package's version, project() the program's.
    version = run("dpkg-deb", "--field", deb, "Version").stdout.strip()
    program = run(os.path.join(BUILD, "kutavrin"), "--version").stdout.split("\n")[0]
    assert program == "kutavrin " + version, (program, version)
    root = os.path.join(scratch, "unpacked")
    run("dpkg-deb", "-R", deb, root)
    doc = os.path.join(root, "usr/share/doc/kutavrin")
    for name in os.listdir(doc):
        if name.endswith(".md"):
            for target in re.findall(r"\]\(([^):#]+)[)#]", open(os.path.join(doc, name)).read()):
                assert os.path.exists(os.path.join(doc, target)), f"{name} links to {target}"
    postinst = open(os.path.join(root, "DEBIAN/postinst")).read()
    assert 'systemd-sysusers ${DPKG_ROOT:+--root="$DPKG_ROOT"} kutavrin.conf' in postinst, postinst
    assert "daemon-reload" in postinst, postinst
    assert "deb-systemd-invoke stop 'kutavrin@*.timer'" in open(os.path.join(root, "DEBIAN/prerm")).read()
    check_postrm(os.path.join(root, "DEBIAN/postrm"), scratch)
    if DOS_COM:
        with open(DOS_COM, "rb") as tree_com, \
                open(os.path.join(root, "usr/share/kutavrin/KUTAVRIN.COM"), "rb") as package_com:
            assert tree_com.read() == package_com.read(), \
                "the package's KUTAVRIN.COM differs from the tree's: host flags reached it"


def check_postrm(postrm, scratch):
    """The postrm, run on a staged root (DPKG_ROOT) as dpkg runs it on
    removal, takes away the links of the timer instances that an admin
    enabled, and nothing else."""
    staged = os.path.join(scratch, "staged")
    wants = os.path.join(staged, "etc/systemd/system/timers.target.wants")
    os.makedirs(wants)
    links = {
        "timers.target.wants/kutavrin@srv-slots.timer": "/lib/systemd/system/kutavrin@.timer",
        "timers.target.wants/other.timer": "/lib/systemd/system/other.timer",
        "kutavrin@masked.service": "/dev/null",
    }
    for name, target in links.items():
        os.symlink(target, os.path.join(staged, "etc/systemd/system", name))
    env = dict(os.environ, DPKG_ROOT=staged)
    run("sh", postrm, "remove", env=env)
    left = sorted(os.path.relpath(os.path.join(d, f), os.path.join(staged, "etc/systemd/system"))
                  for d, _, names in os.walk(staged) for f in names)
    assert left == ["kutavrin@masked.service", "timers.target.wants/other.timer"], left


def check_completion(scratch):
    """bash, with bash-completion and the completion file loaded, completes
    "kutavrin --" to the long options that "kutavrin --help" lists, and the
    argument of -C and --directory= to folders."""
    completions = "/usr/share/bash-completion/bash_completion"
    if not os.path.exists(completions):
        raise Skip("bash-completion is not installed")
    os.mkdir(os.path.join(scratch, "slots"))
    open(os.path.join(scratch, "slot-file"), "w").close()
    script = f"""
        source {completions}
        source {SOURCE}/completion/kutavrin
        compopt() {{ :; }}   # only meaningful inside a real completion
        complete_line() {{
            read -r -a COMP_WORDS <<< "$1"
            COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)) COMP_LINE=$1 COMP_POINT=${{#1}}
            COMPREPLY=()
            _kutavrin kutavrin "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD - 1]}}"
            echo "$(printf '%s\n' "${{COMPREPLY[@]}}" | sort | tr '\n' ' ')"
        }}
        complete_line 'kutavrin --'
        complete_line 'kutavrin -C {scratch}/slo'
        complete_line 'kutavrin --directory={scratch}/slo'
    """
    env = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])
    r = run("bash", "-c", script, env=env)
    lines = r.stdout.splitlines()
    help_text = run(os.path.join(BUILD, "kutavrin"), "--help").stdout
    options = sorted(set(re.findall(r"^ +(?:-\w, +)?(--[a-z][a-z-]*=?)", help_text, re.M)))
    assert lines[0].split() == options, (lines[0], options)
    assert lines[1].split() == [f"{scratch}/slots"], lines[1]
    assert lines[2].split() == [f"{scratch}/slots"], lines[2]


CHECKS = {
    "install_tree": check_install_tree,
    "units_verify": check_units_verify,
    "units_security": check_units_security,
    "units_syscalls": check_units_syscalls,
    "man": check_man,
    "package": check_package,
    "completion": check_completion,
}

if __name__ == "__main__":
    scratch = tempfile.mkdtemp(prefix="kutavrin-install-")
    try:
        CHECKS[sys.argv[1]](scratch)
    except Skip as why:
        print(f"skipped: {why}")
        sys.exit(77)
    except AssertionError as failure:
        print(f"FAILED: {failure}")
        sys.exit(1)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("passed")
