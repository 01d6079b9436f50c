"""What the documents and CI promise, checked as the program is: the README's
dialogue typed at a terminal, the manual page's examples run as written, the
versions the documents name, and .ci/run's steps."""

import contextlib
import glob
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import model
import render
from checks import check, require, skipped
import doc_reader
from doc_reader import (DOCUMENTS, and_list, apt_packages, fenced, prose, test_line,
                        test_line_text, versions_named, words)
from processes import run
from stand_ins import stand_in
from terminal import Terminal
from tools import INSTALL_THEM, PACKAGES, need, packages
from waits import A_FEW_RUNS, A_TOOL, SLOW_TOOL


# The device that man renders a page for in each locale, as nroff does,
# with nroff's stand-ins for the glyphs a terminal lacks (tty-char).
MAN_DEVICES = {"C": "ascii", "C.UTF-8": "utf8"}


def manual(page):
    """the manual page passes groff's checks: `groff -man -ww -z` finds
    nothing, and nor does a rendering as man makes it in the C locale and
    in C.UTF-8 (`-mtty-char -T ascii`, `-T utf8`); its text is ASCII and
    names no byte past ASCII by `\\[charN]`

    Such a byte means a character of the page's input encoding, for which
    groff 1.23's ascii device has none (it warns and drops it), where 1.22
    draws the character's base letter without a word: so the page says
    `\\[u00E9]` rather than `\\[char233]`, and the text is checked as well
    as its rendering."""
    need("groff")
    r = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, timeout=A_TOOL)
    check("groff -man -ww -z reports nothing", (r.stdout, r.stderr, r.returncode), (b"", b"", 0))
    for locale, device in MAN_DEVICES.items():
        argv = ["groff", "-mtty-char", "-man", "-ww", "-z", "-T", device, page]
        r = subprocess.run(argv, capture_output=True, timeout=A_TOOL,
                           env=dict(os.environ, LC_ALL=locale))
        check(f"in {locale}, {' '.join(argv[:-1])} reports nothing",
              (r.stdout, r.stderr, r.returncode), (b"", b"", 0))
    with open(page, "rb") as f:
        text = f.read().split(b"\n")
    check("the page's lines are ASCII", [n for n, line in enumerate(text, 1)
                                         if not line.isascii()], [])
    check("no line names a byte past ASCII by \\[charN]", [
        n for n, line in enumerate(text, 1)
        if any(int(m) > 127 for m in re.findall(rb"\\\[char(\d+)\]", line))], [])


def iso_date(text, form):
    """A date written as `form` has it, as YYYY-MM-DD; the text itself when
    it is not such a date."""
    try:
        return time.strftime("%Y-%m-%d", time.strptime(text, form))
    except ValueError:
        return text


def versions(src, version):
    """the manual page, the three changelogs and the package names of the README
    name the project's version, and the manual page and the changelogs give
    it one date

    The changelogs: CHANGELOG.md, the Debian changelog and the RPM changelog
    (`packaging/rpm-changelog`, as `VERSION-1`)."""
    def first_line(path, start):
        with open(os.path.join(src, path), encoding="utf-8") as f:
            return next((line.strip() for line in f if line.startswith(start)), "")

    footer = first_line("man/charcode.1", ".TH").split('"')
    check(f"the manual page's footer names charcode {version}",
          footer[1] if len(footer) > 1 else footer, f"charcode {version}")
    # Changes not yet released stand first, under a heading of their own.
    with open(os.path.join(src, "CHANGELOG.md"), encoding="utf-8") as f:
        released = [line.split()[1] for line in f
                    if line.startswith("## ") and line.split()[1:2] != ["Unreleased"]]
    check(f"CHANGELOG.md's latest release is {version}", released[:1], [version])
    check(f"the Debian changelog's latest entry is {version}",
          first_line("packaging/changelog", "charcode ").split()[1:2], [f"({version})"])
    check(f"the RPM changelog's latest entry is {version}-1",
          first_line("packaging/rpm-changelog", "* ").rpartition(" - ")[2], f"{version}-1")
    for path in DOCUMENTS["README.md"]:
        check(f"{path}'s release files and their addresses name {version} alone",
              versions_named(os.path.join(src, path)), [version])
    # One date for the release, however each file writes it.
    dates = {
        "the manual page": first_line("man/charcode.1", ".TH").split()[3:4],
        "CHANGELOG.md": re.findall(r"\((\d{4}-\d\d-\d\d)\)",
                                   first_line("CHANGELOG.md", f"## {version} ")),
        "the Debian changelog": [iso_date(first_line("packaging/changelog", " -- ")
                                          .partition(">  ")[2][5:16], "%d %b %Y")],
        "the RPM changelog": [iso_date(" ".join(first_line("packaging/rpm-changelog", "* ")
                                                .split()[2:5]), "%b %d %Y")],
    }
    check(f"the manual page and the three changelogs date {version} alike",
          {name: date for name, date in dates.items()},
          {name: dates["CHANGELOG.md"] for name in dates})


def readme_dialogue(readme, program):
    """the README's example dialogue, typed at a pseudo-terminal, is what
    the terminal shows"""
    blocks = [b for b in fenced(readme) if b[0] == "$ charcode" and b[-1] == "$"]
    require("the README has one dialogue, from `$ charcode` to `$`", len(blocks), 1)
    screen = blocks[0][1:-1]
    prompt = render.PROMPT.decode()
    typed = [line[len(prompt):] for line in screen if line.startswith(prompt)]
    require("the dialogue ends at a prompt with nothing typed", typed[-1:], [""])
    want = render.crlf("\n".join(screen).encode() + b"\n")
    # Each line is typed once the prompt before it shows: what the terminal
    # shows up to each prompt's end, in turn.
    ends = [m.end() for m in re.finditer(re.escape(render.PROMPT), want)]
    shown = render.PROMPT
    with Terminal(program) as t:
        for line, end in zip(typed[:-1], ends[1:]):
            t.type(line.encode() + b"\r")
            shown += t.expect(want[len(shown):end])
        t.type(b"\x04")
        shown += t.expect(want[len(shown):])
        check("the README's dialogue is what the terminal shows", shown, want)
        check("and the program then ends with status 0", t.close(), (0, b""))


# The escapes that the manual's examples use, and the text they stand for;
# \[charN] is the byte N, shown as its Latin-1 character.
ROFF = {r"\-": "-", r"\e": "\\", r"\(aq": "'", r"\(dq": '"', r"\(ti": "~", r"\(ha": "^",
        r"\&": ""}


def unescape(line):
    line = re.sub(r"\\\[char(\d+)\]", lambda m: chr(int(m[1])), line)
    return re.sub(r"\\(\(..|.)", lambda m: ROFF.get(m[0], m[0]), line)


def examples(page):
    """The manual's EXAMPLES as runs: each `$ ` command and the output
    printed under it, as bytes."""
    with open(page, encoding="utf-8") as f:
        section = f.read().split("\n.SH EXAMPLES\n", 1)[-1].split("\n.SH ", 1)[0]
    runs = []
    for block in re.findall(r"^\.EX\n(.*?)\n\.EE$", section, flags=re.M | re.S):
        for line in map(unescape, block.split("\n")):
            if line.startswith("$ "):
                runs.append([line[2:], b""])
            elif line != "$" and runs:
                runs[-1][1] += line.encode("latin-1") + b"\n"
    return runs


def manual_examples(page, program):
    """the manual page's examples, run in order in one shell in an empty
    folder, print what the page prints, and the answer its description shows
    is what the program answers to that character"""
    runs = examples(page)
    require("the manual page has examples", bool(runs), True)
    # After each command, a NUL marks the end of its output, and its status
    # is kept for the next.
    script = "".join(f"{command}\n__status=$?; printf '\\0'; (exit $__status)\n"
                     for command, _ in runs)
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(program)) + os.pathsep +
               os.environ.get("PATH", ""))
    with tempfile.TemporaryDirectory() as folder:
        out, err, status = run(["bash", "-c", script], None, wait=A_FEW_RUNS, cwd=folder,
                               env=env, stdin=subprocess.DEVNULL)
    require("the examples end in time", status is not None, True)
    outputs = out.split(b"\0")
    for i, (command, output) in enumerate(runs):
        check(f"$ {command}", outputs[i] if i < len(outputs) else None, output)
    check("nothing on standard error", err, b"")
    # The description shows one answer alone: the line that the program
    # writes, after its prompt, for a line of that answer's character.
    with open(page, encoding="utf-8") as f:
        description = f.read().split("\n.SH DESCRIPTION\n", 1)[-1].split("\n.SH ", 1)[0]
    shown = [unescape(block).encode("latin-1")
             for block in re.findall(r"^\.EX\n(.*?)\n\.EE$", description, flags=re.M | re.S)]
    require("the description shows one answer", len(shown), 1)
    typed = shown[0][:1] + b"\n"
    out, _, _ = run([program], typed)
    answer = out[len(render.PROMPT):].partition(b"\n")[0] if out.startswith(render.PROMPT) else out
    check(f"the description's {shown[0].decode('latin-1')!r} is what charcode answers to"
          f" {typed!r}", answer, shown[0])


# The commands that .ci/run may call, each stood in for by a script that
# logs the folder it runs in, the value of CI it sees and its arguments, and
# succeeds, or fails at the step chosen.  The driver's listing of packages
# prints CI_PACKAGES, and its listing of the test line CI_TEST_LINE.
STAND_INS = ("apt-get", "cmake", "ctest", "python3")
STAND_IN = """#!/bin/sh
printf '%s\\0' "$PWD" "${CI-(unset)}" "${0##*/}" "$@" >>"$CI_LOG"
printf '\\n' >>"$CI_LOG"
[ "$*" = "tests/run.py packages" ] && printf '%s\\n' "$CI_PACKAGES"
[ "$*" = "tests/run.py test-line" ] && printf '%s\\n' "$CI_TEST_LINE"
[ "$(wc -l <"$CI_LOG")" -ne "${CI_FAIL_AT:-0}" ]
"""
# What the stand-in listing prints: the tests' packages and one more, which
# no copy of them names.
LISTED = [*packages(), "listed-by-the-driver"]


def ci_script(src):
    """.ci/run installs every tool the tests look for, then runs the
    README's test line as written in the project's root, wherever it is
    started from, with CI=true, so that a skip fails, though its caller did
    not set CI, then the benchmark, then the fresh machines' stage, and
    fails at any step that fails

    A copy of `.ci/run`, with stand-ins for apt-get, cmake, ctest, python3
    and its `.ci/fresh-machines`, started from another folder with `CI`
    unset: it installs what `python3 tests/run.py packages` prints (the
    package of every tool in `PACKAGES`) and mmdebstrap, nothing else, runs
    each command that `python3 tests/run.py test-line` prints (run for
    real, it prints the README's test line, a command a line) as written
    in the project's root, every step with
    `CI=true`, then the benchmark, then the fresh machines' stage, and fails
    at whichever step fails."""
    wanted = test_line(os.path.join(src, "README.md"))
    commands = and_list(test_line_text(os.path.join(src, "README.md")))
    listed = subprocess.run([sys.executable, os.path.join(src, "tests", "run.py"), "test-line"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=A_TOOL)
    check("python3 tests/run.py test-line lists the README's test line, a command a line",
          (listed.stdout.decode().splitlines(), listed.returncode),
          (commands, 0))
    with tempfile.TemporaryDirectory() as folder:
        for name in STAND_INS:
            stand_in(folder, name, STAND_IN)
        # A copy of .ci/run, beside a stand-in for the stage it runs last.
        root = os.path.join(folder, "tree")
        os.makedirs(os.path.join(root, ".ci"))
        script = shutil.copy(os.path.join(src, ".ci", "run"), os.path.join(root, ".ci"))
        stand_in(os.path.join(root, ".ci"), "fresh-machines", STAND_IN)
        log = os.path.join(folder, "log")

        def ci(fail_at=0):
            if os.path.exists(log):
                os.unlink(log)
            env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""),
                       CI_LOG=log, CI_FAIL_AT=str(fail_at), CI_PACKAGES=" ".join(LISTED),
                       CI_TEST_LINE="\n".join(commands))
            env.pop("CI", None)
            # Started from elsewhere: it must find the project's root itself.
            r = subprocess.run(["bash", script], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=A_TOOL, cwd=folder)
            with open(log, "rb") as f:
                calls = [line.split(b"\0")[:-1] for line in f.read().splitlines()]
            calls = [[arg.decode() for arg in call] for call in calls]
            where.extend(call[0] for call in calls)
            seen.extend(call[1] for call in calls)
            return r.returncode, [call[2:] for call in calls]

        where, seen = [], []
        status, calls = ci()
        check("every step runs in the project's root, though .ci/run was started elsewhere",
              sorted({os.path.realpath(folder) for folder in where}), [os.path.realpath(root)])
        check("every step runs with CI=true, though its caller did not set CI", sorted(set(seen)),
              ["true"])
        require("with every step passing, .ci/run passes", status, 0)
        names = [call[0] for call in calls]
        require("it calls apt-get first, then the driver's listing of packages, then apt-get,"
                " then the test line, then the benchmark and the fresh machines",
                (names[:3], calls[1], names[-2:]),
                (["apt-get", "python3", "apt-get"], ["python3", "tests/run.py", "packages"],
                 ["python3", "fresh-machines"]))
        check("apt-get updates, then installs", [calls[0][1], calls[2][1]],
              ["update", "install"])
        installed = calls[2][2:]
        check("it installs the package of every tool that the tests look for",
              sorted({f"{tool}: {package}" for tool, package in PACKAGES.items()
                      if package not in installed}), [])
        check("it installs what the listing prints, and mmdebstrap, which the fresh machines"
              " alone need, each once, and nothing else",
              sorted(p for p in installed if not p.startswith("-")),
              sorted([*LISTED, "mmdebstrap"]))
        check("then the driver's listing of the test line, and each command it lists, as"
              " written", calls[3:-2], [["python3", "tests/run.py", "test-line"], *wanted])
        check("the benchmark runs once, quick, then the fresh machines' stage", calls[-2:],
              [["python3", "bench/run.py", "--quick"], ["fresh-machines"]])
        for n, call in enumerate(calls, 1):
            status, made = ci(fail_at=n)
            check(f"when step {n}, {' '.join(call[:2])}, fails, .ci/run fails there",
                  (status != 0, len(made)), (True, n))


# The commands that .ci/fresh-machines runs outside itself, each stood in
# for by one script: it logs its name, arguments, standard input and the
# packages kept in the root's apt cache, fails at the call chosen, and
# answers as the machine of WORLD would.  A run of the README's test line in
# a root gives the configure's summary and ctest's report, and leaves CTest's
# log in the clone; an apt line that installs leaves a package in the root's
# cache, named by its release.
FRESH_STAND_INS = ("apt-cache", "mmdebstrap", "git", "unshare", "nproc")  # stood in
FRESH_STAND_IN = """#!/usr/bin/env python3
import json, os, sys, time
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
world = json.loads(os.environ["FRESH_WORLD"])
typed = sys.stdin.read() if name == "unshare" else ""
root = args[args.index("ns") + 1] if name == "unshare" else ""
cache = os.path.join(root, "var/cache/apt/archives")
kept = sorted(os.listdir(cache)) if root and os.path.isdir(cache) else []
with open(world["log"], "a", encoding="utf-8") as f:
    f.write(json.dumps([name, *args, typed, kept]) + "\\n")
with open(world["log"], encoding="utf-8") as f:
    if len(f.readlines()) == world["fail_at"]:
        sys.exit(1)
line = args[-1] if args else ""
if name == "apt-cache":  # stood in
    print(world["policy"])
elif name == "nproc":  # stood in
    print(world["nproc"])
elif name == "mmdebstrap":
    os.makedirs(os.path.join(args[-3], "var/cache/apt/archives"))
    # Where the releases must be made at once, each waits for the other.
    met = world["log"] + "." + args[-4]
    open(met, "w").close()
    for _ in range(100 if world["meet"] else 0):
        if all(os.path.exists(world["log"] + "." + r) for r in ("trixie", "bookworm")):
            break
        time.sleep(0.1)
    else:
        sys.exit(world["meet"])
elif name == "git":
    os.makedirs(args[-1])
elif name == "unshare" and "ctest" in line:
    user = "setpriv" in args
    said = world["user" if user else "every" if "CI=true" in args else "summary"]
    log = os.path.join(root, "home/dev" if user else "root", "charcode", world["test_log"])
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "w", encoding="utf-8") as f:
        f.write(world["user_last_test" if user else "last_test"])
    print(said)
    sys.exit(world["user_status"] if user else 0)
elif name == "unshare" and "&& echo A | " in line:
    print(world["answer"], end="")
elif name == "unshare" and " install " in line and "-s" not in args:
    release = os.path.basename(os.path.dirname(root))
    open(os.path.join(cache, f"{release}-{len(kept)}.deb"), "w").close()
"""
# apt's policy here: Debian 12's archives, one of them for security, and one
# of another origin, which the roots must not use.
POLICY = """Package files:
 500 http://mirror.example/debian-security bookworm-security/main amd64 Packages
     release v=12,o=Debian,a=oldstable-security,n=bookworm-security,l=Debian-Security,c=main
     origin mirror.example
 500 http://mirror.example/debian bookworm/main amd64 Packages
     release v=12.15,o=Debian,a=oldstable,n=bookworm,l=Debian,c=main,b=amd64
     origin mirror.example
 500 https://other.example/apt nodistro/main amd64 Packages
     release o=Other,a=nodistro,n=nodistro,l=Other,c=main,b=amd64
     origin other.example
"""
FRESH_MIRRORS = {release: [f"deb http://mirror.example/debian {release} main",
                           f"deb http://mirror.example/debian-security {release}-security main"]
                 for release in ("trixie", "bookworm")}
PASSED = "100% tests passed, 0 tests failed out of 9"
SKIPPED = "The following tests did not run:\n\t 24 - {name} (Skipped)"
# CTest's log of a run where one test was skipped, saying why.
LAST_TEST = """24/64 Testing: {name}
24/64 Test: {name}
Command: "python3" "run.py"
Output:
----------------------------------------------------------
ok one check
skipped: {why}
<end of output>
Test time =   0.07 sec
"""
ALL_HERE = "-- Every tool that the tests run is here.\n"
WORLD = {
    "policy": POLICY, "nproc": 2, "meet": 0, "user_status": 0,
    "answer": render.pipe([(b"A", 65)]).decode(),
    "summary": "-- Missing here, so the tests that need them will be skipped:\n"
               f"--   wine (install wine)\n-- {INSTALL_THEM}tmux wine\n" +
               PASSED + "\n\n" + SKIPPED.format(name="wine-start"),
    "last_test": LAST_TEST.format(name="wine-start", why="missing wine (install wine)"),
    "every": ALL_HERE + PASSED,
    "user": ALL_HERE + PASSED + "\n\n" + SKIPPED.format(name="release-mounts"),
    "user_last_test": LAST_TEST.format(name="release-mounts", why="it needs root"),
}
# What a run may not show, each with the step that must stop the stage, and
# the world in which it shows.
FRESH_FAULTS = [
    ("the try-it line's program answering 66", "trixie: user's root: the try-it line",
     {"answer": render.pipe([(b"A", 66)]).decode()}),
    ("the try-it line's program without its second prompt", "trixie: user's root: the try-it",
     {"answer": render.report_line(b"A", 65).decode()}),
    ("a traceback", "trixie: user's root: the test line, as root",
     {"summary": WORLD["summary"] + "\nTraceback (most recent call last):"}),
    ("no summary of the missing tools", "trixie: user's root: the test line, as root",
     {"summary": "-- Missing here, so the tests that need them will be skipped:\n" + PASSED}),
    ("a skip that names no package", "trixie: user's root: the test line, as root",
     {"last_test": LAST_TEST.format(name="wine-start", why="something")}),
    ("a skip whose reason CTest's log does not hold", "trixie: user's root: the test line, as"
     " root", {"last_test": "Start testing: Jan 04 07:40 UTC\n"}),
    ("a skip under CI=true", "trixie: user's root: the test line with CI=true",
     {"every": WORLD["every"] + "\n" + SKIPPED.format(name="wine-start")}),
    ("a tool missing after the summary's line", "trixie: user's root: the test line with CI=true",
     {"every": WORLD["summary"]}),
    ("a skip as the user, not for want of root", "trixie: contributor's root: the test line, as"
     " the user", {"user_last_test": LAST_TEST.format(name="release-mounts", why="missing wine"
                                                " (install wine)")}),
    ("a tool missing as the user", "trixie: contributor's root: the test line, as the user",
     {"user": WORLD["summary"]}),
    ("a test failing as the user", "trixie: contributor's root: the test line, as the user",
     {"user_status": 8}),
]
# apt's cache of this machine, which the stage's roots must not share, and
# how the stage is run as root in a mount namespace where /var/cache is a
# tmpfs whose apt cache holds one file: "$1" where to list what the cache
# then holds.
APT_CACHE = "/var/cache/apt/archives"
MACHINES_FILE = "the-machines-own"
KEEPS_APT_CACHE = f"""set -e
mount -n -t tmpfs charcode-cache /var/cache
mkdir -p {APT_CACHE}
touch {APT_CACHE}/{MACHINES_FILE}
listing=$1
shift
status=0
"$@" || status=$?
ls -A {APT_CACHE} >"$listing" 2>&1 || :
exit $status
"""
# What each line of the documents that the stage runs is edited to, in the
# copy, to see that the stage reads it there: a comment, which changes
# nothing that the line does.
EDITED = " # edited"


def namespace_mounts(src):
    """The stage's namespace, run on a small root that holds cat and what
    it loads: the mounts that a command there sees, each as (mount point,
    file system type, read-only or not); or None without root."""
    if os.geteuid() != 0:
        return None
    with tempfile.TemporaryDirectory() as root:
        for name in ("proc", "dev", "tmp"):
            os.mkdir(os.path.join(root, name))
        cat, env = (os.path.realpath(shutil.which(name)) for name in ("cat", "env"))
        loads = subprocess.run(["ldd", cat, env], capture_output=True, text=True,
                               timeout=A_TOOL).stdout
        for path in {cat, env, "/usr/bin/env", *re.findall(r"(/\S+) \(0x", loads)}:
            to = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(to), exist_ok=True)
            shutil.copy(path, to)
        r = subprocess.run(["bash", os.path.join(src, ".ci", "fresh-machines"), "in-root", root,
                            cat, "/proc/self/mountinfo"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=A_TOOL)
    require("a command runs in the namespace on a small root", (r.returncode, r.stderr), (0, b""))
    mounts = []
    for line in r.stdout.decode().splitlines():
        fields = line.split()
        after = fields.index("-")
        mounts.append((fields[4], fields[after + 1] if fields[4] != "/" else "the root's",
                       fields[5].split(",")[0]))
    return mounts


# Each tool's package, as a fresh machine's dpkg would tell it: (the
# package named, the paths found, what each package needs, what holds each
# path), and whether the rule takes it.
HELD = [
    ("held by the package named", ("groff-base", ["/usr/bin/groff"], {},
                                   {"/usr/bin/groff": {"groff-base"}}), True),
    ("held by a package that the one named needs", ("groff", ["/usr/bin/groff"],
     {"groff": {"groff-base", "libc6"}}, {"/usr/bin/groff": {"groff-base"}}), True),
    ("through an alternative's link", ("clang", ["/usr/bin/clang++", "/usr/lib/llvm/clang++"],
     {"clang": {"clang-14"}}, {"/usr/lib/llvm/clang++": {"clang-14"}}), True),
    ("held by another package than the one named", ("binutils", ["/usr/bin/file"],
     {"binutils": {"libc6"}}, {"/usr/bin/file": {"file"}}), False),
    ("held by none", ("file", ["/usr/local/bin/file"], {}, {}), False),
    ("not there", ("file", None, {}, {}), False),
]


def ci_fresh_machines(src):
    """.ci/fresh-machines, on stand-ins: its four fresh roots, the documents'
    lines in each, and every step that fails (ci-script checks that .ci/run
    runs it last); its namespace, for real, on a small root

    With stand-ins for mmdebstrap, unshare, git, nproc and apt, in a copy of
    the tree: on Debian 13 and Debian 12, each from this machine's Debian
    archives alone (an archive of another origin is left out, the
    release's suites named from those of the machine's), a user's minbase
    root with git and a contributor's; in each, the README's update line runs
    first, then its set-up line as root without sudo, apt's question
    answered; in the user's, every package of an apt line of the README or
    CONTRIBUTING.md is installed with `--simulate`, and on a clone of the
    tree the README's try-it line, `echo A` piped to its program (which must
    write the renderer's whole run), and its test line run in a mount and
    PID namespace of their own with a fresh login's environment, CI unset;
    then the configure's "Install them all" line, the check that each tool's
    package holds it (its rule is tried on a table of what dpkg could tell:
    a tool held by the package named or by one it needs, through a link or
    not, passes; one held by another package or by none, or not there,
    fails), and the test line with `CI=true`; in the contributor's, on a
    clone, CONTRIBUTING.md's apt line in the clone's folder, the test line
    with `CI=true`, then a user made with `useradd -m`, a clone in its home
    that it owns, and as that user the test line, CI unset, and
    CONTRIBUTING.md's release line.  Each of those lines is read from the
    documents: each edited in the copy, the edit reaches the roots.  The
    packages that the user's root fetched are in the contributor's root of
    its release, and none of the other release's; on 2 processors the
    releases run one after the other, on 16 at once; the stage keeps no
    folder.  It fails at the step that shows an answer other than the
    renderer's, a traceback, no summary, a skip whose reason CTest's log
    does not hold or that names no package, a skip or missing tool after
    the install or as root with every package, a skip as the user other
    than for want of root, a failing test line, and at each call that fails.
    As root, every run of the stage has a /var/cache of its own, whose apt
    cache holds a file of the machine's, which the stage leaves as it was.
    The real namespace, run on a small root as root, gives the command a
    writable /, /proc, a /dev with its /dev/pts and /dev/shm, and /tmp, and
    no other mount."""
    sys.path.insert(0, os.path.join(src, ".ci"))
    try:
        import fresh_machines  # pylint: disable=import-outside-toplevel
    finally:
        sys.path.pop(0)
    check("a tool passes where its package, or one that package needs, holds it",
          [(what, not fresh_machines.wrong_packages(
              {"tool": package}, {"tool": paths} if paths else {}, needs, holders))
           for what, (package, paths, needs, holders), _ in HELD],
          [(what, taken) for what, _, taken in HELD])
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "usr", "bin"))
        program = os.path.join(tree, "usr", "bin", "mount")
        open(program, "w", encoding="utf-8").close()
        alone = fresh_machines.names_of(program, tree)
        os.symlink("usr/bin", os.path.join(tree, "bin"))
        check("a program is known by its name under /bin where /usr is merged, and only there",
              (alone, fresh_machines.names_of(program, tree)),
              ([program], sorted([program, os.path.join(tree, "bin", "mount")])))
    mounts = namespace_mounts(src)
    if mounts is None:
        print("skipped: the stage's namespace on a small root: it needs root")
        skipped.append("the stage's namespace on a small root: it needs root")
    else:
        check("in the namespace on a small root, a command sees its own /, /proc, /dev and"
              " /tmp, and nothing of this machine's", mounts,
              [("/", "the root's", "rw"), ("/proc", "proc", "rw"), ("/dev", "tmpfs", "rw"),
               ("/dev/pts", "devpts", "rw"), ("/dev/shm", "tmpfs", "rw"), ("/tmp", "tmpfs", "rw")])
    with tempfile.TemporaryDirectory() as folder:
        tree = os.path.join(folder, "tree")
        for name in (".ci", "tests", "packaging", "docs"):
            shutil.copytree(os.path.join(src, name), os.path.join(tree, name),
                            ignore=shutil.ignore_patterns("__pycache__"))
        for name in ("README.md", "CONTRIBUTING.md"):
            shutil.copy(os.path.join(src, name), tree)
        bin_folder = os.path.join(folder, "bin")
        os.mkdir(bin_folder)
        for name in FRESH_STAND_INS:
            stand_in(bin_folder, name, FRESH_STAND_IN)
        test_log = words(subprocess.run(
            [sys.executable, os.path.join(tree, ".ci", "fresh_machines.py"), "test-log"],
            capture_output=True, text=True, timeout=A_TOOL).stdout)[0]

        def stage(fail_at=0, **world):
            log = tempfile.mkstemp(dir=folder)[1]
            env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ.get("PATH", ""),
                       FRESH_WORLD=json.dumps(dict(WORLD, log=log, fail_at=fail_at,
                                                   test_log=test_log, **world)),
                       CI="true")
            # As root, the machine's apt cache is a tmpfs of the run's own,
            # which holds one file of the machine's: what the stage leaves
            # there is noted beside the log.
            kept = [shutil.which("unshare"), "--mount", "--propagation", "private", "sh", "-c",
                    KEEPS_APT_CACHE, "sh", log + ".cache"] if os.geteuid() == 0 else []
            # Some forty steps, each a few starts of Python: a slow tool.
            r = subprocess.run([*kept, "bash", os.path.join(tree, ".ci", "fresh-machines")],
                               env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=SLOW_TOOL,
                               cwd=folder)
            with open(log, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f]
            return r.returncode, r.stdout.decode(errors="replace").splitlines(), calls

        def in_root(calls):
            """The namespace's calls: (release and root, what it runs, the line,
            standard input, the packages kept in the root's cache)."""
            found = [(c, c.index("ns")) for c in calls if c[0] == "unshare"]
            return [("/".join(c[i + 1].split("/")[-2:]), c[i + 2:-3], c[-3], c[-2], c[-1])
                    for c, i in found]

        status, said, calls = stage()
        plain = calls
        if os.geteuid() == 0:
            with open(min(glob.glob(os.path.join(folder, "tmp*.cache")), key=os.path.getmtime),
                      encoding="utf-8") as f:
                check(f"the stage leaves this machine's {APT_CACHE} as it was", f.read().split(),
                      [MACHINES_FILE])
        require("with every step passing, the stage passes", (status, said[-1:]),
                (0, said[-1:]))
        check("one line a step, each ok", [line for line in said if not line.startswith("ok ")],
              [])
        check("it asks apt for its archives first", calls[0][:2],
              ["apt-cache", "policy"])  # stood in
        roots = [c[:-1] for c in calls if c[0] == "mmdebstrap"]
        check("minbase roots of Debian 13, then of Debian 12, from this machine's Debian"
              " archives alone, with no package lists left, as on a fresh machine",
              [(c[1], c[-5], c[-4].split("/")[-2:], c[-3:-1],
                [w for w in c if w.startswith("--skip")]) for c in roots],
              [("--variant=minbase", release, [release, root], FRESH_MIRRORS[release], [])
               for release in ("trixie", "bookworm") for root in ("user", "contributor")])
        check("the user's roots hold git", [[w for w in c if w.startswith("--include")]
                                            for c in roots], [["--include=git"], []] * 2)
        ran = in_root(calls)
        check("every command in a root runs as root in a mount and PID namespace of its own,"
              " in a fresh login's environment",
              sorted({(tuple(c[1:c.index("--")]), "chroot" in c[c.index("-c") + 1],
                       "env -i" in c[c.index("-c") + 1]) for c in calls if c[0] == "unshare"}),
              [(("--mount", "--pid", "--kill-child", "--propagation", "private"), True, True)])
        # The lines that the stage runs, as the tests' reader finds them in
        # the documents, and the packages that they name.
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            fresh_machines.main("lines")
        setup, wanted_try, wanted_test, _, update, contributing, release_line = \
            said.getvalue().splitlines()
        every = apt_packages(src)
        as_user = ["setpriv", "--reuid=dev", "--regid=dev", "--init-groups", "env",
                   "HOME=/home/dev"]
        answering = ["DEBIAN_FRONTEND=noninteractive", "bash", "-c"]
        update, setup = (line.removeprefix("sudo ") for line in (update, setup))
        wanted = [("user", ["bash", "-c"], update),
                  ("user", answering, f"cd ~/ && {setup}"),
                  ("user", ["apt-get", "install", "-s", *every[:-1]], every[-1]),
                  ("user", ["bash", "-c"], f"cd ~/charcode && {wanted_try}"),
                  ("user", ["bash", "-c"],
                   f"cd ~/charcode && echo A | {wanted_try.rpartition('&& ')[2]}"),
                  ("user", ["bash", "-c"], f"cd ~/charcode && {wanted_test}"),
                  ("user", answering, "cd ~/ && apt-get install tmux wine"),
                  ("user", ["bash", "-c"], "cd ~/charcode && python3 .ci/fresh_machines.py held"),
                  ("user", ["CI=true", "bash", "-c"], f"cd ~/charcode && {wanted_test}"),
                  ("contributor", ["bash", "-c"], update),
                  ("contributor", answering, f"cd ~/ && {setup}"),
                  ("contributor", answering,
                   f"cd ~/charcode && {contributing.removeprefix('sudo ')}"),
                  ("contributor", ["CI=true", "bash", "-c"], f"cd ~/charcode && {wanted_test}"),
                  ("contributor", ["useradd", "-m"], "dev"),
                  ("contributor", ["chown", "-R", "dev:"], "/home/dev/charcode"),
                  ("contributor", [*as_user, "bash", "-c"], f"cd ~/charcode && {wanted_test}"),
                  ("contributor", [*as_user, "bash", "-c"], f"cd ~/charcode && {release_line}")]
        check("what runs in the user's root, then in the contributor's, of Debian 13, then 12",
              [r[:3] for r in ran], [(f"{release}/{root}", *rest) for release in
                                     ("trixie", "bookworm") for root, *rest in wanted])
        check("apt's question is answered y where it installs, and nothing is typed elsewhere",
              [(r[2], r[3]) for r in ran if r[3]],
              [(r[2], "y\n") for r in ran if " install " in r[2] and "-s" not in r[1]])
        check("the contributor's root holds the packages that its release's user's root"
              " fetched, and no other release's",
              sorted({(r[0], tuple(r[4])) for r in ran if r[0].endswith("contributor")
                      and r[2] == "apt update"}),
              [("bookworm/contributor", ("bookworm-0.deb", "bookworm-1.deb")),
               ("trixie/contributor", ("trixie-0.deb", "trixie-1.deb"))])
        check("each root is cloned afresh from the tree under test, the user's into its home",
              [(c[1:4], c[4].split("/", 5)[-1]) for c in calls if c[0] == "git"],
              [(["clone", "--quiet", tree], home) for _ in range(2) for home in (
                  "user/root/charcode", "contributor/root/charcode",
                  "contributor/home/dev/charcode")])
        work = os.path.dirname(os.path.dirname(roots[0][-4]))
        check("it keeps nothing: its folder is gone", os.path.exists(work), False)
        status, said, together = stage(nproc=16, meet=1)
        check("on 16 processors, the releases run at once, each as it does alone",
              (status, sorted(r[:4] for r in in_root(together))),
              (0, sorted(r[:4] for r in ran)))

        # The documents' lines, each edited, and the configure's summary.
        texts = {}
        edits = [("README.md", line) for line in (f"sudo {update}", f"sudo {setup}", wanted_try,
                                                  wanted_test)] + \
            [("CONTRIBUTING.md", line) for line in (contributing, release_line)]
        for document, line in edits:
            path = os.path.join(tree, document)
            with open(path, encoding="utf-8") as f:
                texts.setdefault(path, f.read())
                was = f.seek(0) or f.read()
            # The line where it stands, in an indented block or inline.
            where = next((f"{lead}{line}{end}" for lead, end in (("    ", "\n"), ("`", "`"))
                          if f"{lead}{line}{end}" in was), None)
            require(f"{document} holds {line!r}", where is not None, True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(was.replace(where, where.replace(line, line + EDITED), 1))
        status, said, calls = stage(summary=WORLD["summary"].replace("tmux wine", "qemu-user"))
        lines = [" ".join(r[1] + [r[2]]) for r in in_root(calls)]
        check("each line of the documents that the stage runs, edited, runs edited",
              [(line, status, any(line.removeprefix("sudo ") + EDITED in ran for ran in lines))
               for _, line in edits], [(line, 0, True) for _, line in edits])
        check("with another summary, its line is the one run",
              [r[2] for r in in_root(calls) if r[2].startswith("cd ~/ && apt-get install ")][:1],
              ["cd ~/ && apt-get install qemu-user"])
        for path, text in texts.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        # The faults, and each call of Debian 13's roots failing in turn, at
        # once: each run is a few starts of Python, as many at a time as
        # there are processors to run them on, so that each run's limit holds
        # on two processors shared with another test line too.
        first = range(1, next(n for n, c in enumerate(plain, 1)
                              if c[0] == "mmdebstrap" and "bookworm" in c))
        with ThreadPoolExecutor(min(8, len(os.sched_getaffinity(0)))) as pool:
            faulty = list(pool.map(lambda case: stage(**case[2]), FRESH_FAULTS))
            failing = list(pool.map(lambda n: stage(fail_at=n), first))
        for (fault, where, _), (status, said, _) in zip(FRESH_FAULTS, faulty):
            check(f"with {fault}, the stage fails, at {where}",
                  (status != 0, [line.split(" (")[0][:len(where) + 6] for line in said
                                 if line.startswith("FAIL")]), (True, ["FAIL  " + where]))
        for n, (status, said, made) in enumerate(failing, 1):
            check(f"when call {n}, {made[-1][0]}, fails, the stage fails there",
                  (status != 0, len(made)), (True, n))


def answered(length):
    """The places, from 1, of the characters answered in a line of `length`
    characters that are not whitespace, by the rule's model: the one at
    each place is told apart from the rest in turn."""
    return [place for place in range(1, length + 1)
            if (b"b", 98) in model.answers(b"a" * (place - 1) + b"b" + b"a" * (length - place)
                                           + b"\n")]


def spans(*pairs):
    """The values of the bytes of each (first, last) pair of places, by the
    model, as the (first value, last value) of each."""
    return [(model.value(first), model.value(last)) for first, last in pairs]


def _n(words):
    return [int(word) for word in words]


# What the README and the manual page say of the rule, each row a document,
# a short phrase that holds numbers (its groups), and what those numbers
# must be, by the model: (what the phrase says, what the model gives).
PROSE = [
    ("README.md", r"value of a byte, from (-?\d+) to (-?\d+)",
     lambda *w: (_n(w), [min(map(model.value, range(256))), max(map(model.value, range(256)))])),
    ("README.md", r"up to (\d+) more bytes are dropped",
     lambda w: (int(w), answered(1000)[1] - 2)),
    ("README.md", r"a line of (\d+) characters gets answers for its 1st and its (\d+)th",
     lambda n, k: ([1, int(k)], answered(int(n)))),
    ("README.md", r"Bytes (\d+) to (\d+) give (-?\d+) to (-?\d+)",
     lambda *w: ([tuple(_n(w[2:]))], spans(tuple(_n(w[:2]))))),
    ("README.md", r"`é` is two bytes, (\d+) and (\d+): charcode answers for the first, (-?\d+)",
     lambda *w: (_n(w), [*"é".encode(), model.answers("é\n".encode())[0][1]])),
    ("man/charcode.1", r"at most (\d+) further bytes are dropped",
     lambda w: (int(w), answered(1000)[1] - 2)),
    ("man/charcode.1", r"a line of (\d+) characters gets two answers, for its 1st and its"
     r" (\d+)th character", lambda n, k: ([1, int(k)], answered(int(n)))),
    ("man/charcode.1", r"bytes (\d+) to (\d+) give (-?\d+) to (-?\d+), and bytes (\d+) to"
     r" (\d+) give (-?\d+) to (-?\d+)",
     lambda *w: ([tuple(_n(w[2:4])), tuple(_n(w[6:8]))],
                 spans(tuple(_n(w[0:2])), tuple(_n(w[4:6]))))),
    ("man/charcode.1", r"the line (\S) gives (-?\d+)",
     lambda c, v: (int(v), model.answers(c.encode() + b"\n")[0][1])),
]


def documents_rule(src):
    """what the README and the manual page say of the rule, each number read
    from their prose, is what the rule's model gives

    A row of PROSE for each thing said: the value range, the bytes dropped,
    the characters of a 300-character line answered, the values of bytes
    128 to 255, `é`'s bytes; each phrase found once in its document."""
    texts = {}
    for path, phrase, wanted in PROSE:
        text = texts.setdefault(path, prose(os.path.join(src, path)))
        found = re.findall(phrase, text)
        if check(f"{path} says once: {phrase}", len(found), 1):
            groups = found[0] if isinstance(found[0], tuple) else (found[0],)
            said, rule = wanted(*groups)
            check(f"{path}: {re.search(phrase, text)[0]!r}, by the rule's model", said, rule)


# The reader of the documents' lines on a table: a call, and what it gives.
READER = [
    (("and_list", "a && b"), ["a", "b"]),
    (("and_list", "echo 'x && y' && b"), ["echo 'x && y'", "b"]),
    (("and_list", 'echo "x && y" && b'), ['echo "x && y"', "b"]),
    (("and_list", "(cd x && make) && b"), ["(cd x && make)", "b"]),
    (("and_list", "a || b && c # && d"), ["a || b", "c"]),
    (("holds_ctest", "cmake --build build && ctest --test-dir build"), True),
    (("holds_ctest", "echo ctest && cmake -DX=ctest ."), False),
    (("holds_ctest", "sudo apt-get install ctest-tools"), False),
    (("apt_line", ["sudo", "apt-get", "install", "g++"]), True),
    (("apt_line", ["sudo", "apt", "install", "./charcode.deb"]), False),
    (("apt_line", ["apt-get", "install", "g++"]), False),
    (("apt_installs", "sudo apt-get install -y cmake g++"), ["cmake", "g++"]),
]
# A README for the reader's rules of lines: what its commands are, its test
# line, and its set-up line (the last apt line before the test line).
READER_README = """# x

Get `sudo apt-get install first` then `ls -l` and `sudo make install`.

    sudo apt-get install second
- an item
    going on, not a command
```
$ not a command
```

    cmake -S . -B build && ctest --test-dir build

    sudo apt-get install after
"""


def documents_reader():
    """the one reader of the documents' lines, on a table of lines and on a
    small README: a line's && list, quotes and parentheses kept whole; the
    line that holds ctest; an apt line of packages; a README's commands, its
    test line and its set-up line, the last apt line before the test line"""
    for (name, arg), want in READER:
        check(f"doc_reader.{name}({arg!r})", getattr(doc_reader, name)(arg), want)
    with tempfile.TemporaryDirectory() as folder:
        readme = os.path.join(folder, "README.md")
        with open(readme, "w", encoding="utf-8") as f:
            f.write(READER_README)
        check("a small README's commands", [line for _, line in doc_reader.commands(readme)],
              ["sudo apt-get install first", "sudo make install", "sudo apt-get install second",
               "cmake -S . -B build && ctest --test-dir build", "sudo apt-get install after"])
        check("its test line, and its set-up line",
              (doc_reader.test_line_text(readme), doc_reader.set_up_line(readme)),
              ("cmake -S . -B build && ctest --test-dir build", ["second"]))


MODES = {
    "documents-reader": documents_reader,
    "documents-rule": documents_rule,
    "manual": manual,
    "versions": versions,
    "readme-dialogue": readme_dialogue,
    "manual-examples": manual_examples,
    "ci-script": ci_script,
    "ci-fresh-machines": ci_fresh_machines,
}
