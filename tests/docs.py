"""What the documents and CI promise, checked as the program is: the README's
dialogue typed at a terminal, the manual page's examples run as written, the
versions the documents name, and .ci/run's steps."""

import os
import re
import subprocess
import tempfile
import time

import render
from checks import check, require
from documents import test_line
from processes import run
from stand_ins import stand_in
from terminal import Terminal
from tools import PACKAGES, need
from waits import A_FEW_RUNS, A_TOOL


def manual(page):
    """the manual page passes groff's checks"""
    need("groff")
    r = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, timeout=A_TOOL)
    check("groff -man -ww -z reports nothing", (r.stdout, r.stderr, r.returncode), (b"", b"", 0))


def iso_date(text, form):
    """A date written as `form` has it, as YYYY-MM-DD; the text itself when
    it is not such a date."""
    try:
        return time.strftime("%Y-%m-%d", time.strptime(text, form))
    except ValueError:
        return text


def versions(src, version):
    """the manual page, the three changelogs and the README's package names name the project's
    version, and the manual page and the changelogs date it alike"""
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
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        named = set(re.findall(r"charcode[_-](\d+\.\d+\.\d+)[_-]", f.read()))
    check(f"the README's package names name {version} alone", sorted(named), [version])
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


def fenced(path):
    """The README's fenced blocks, each as its lines."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [block.split("\n") for block in re.findall(r"^```[^\n]*\n(.*?)\n```$", text,
                                                      flags=re.M | re.S)]


def readme_dialogue(readme, program):
    """the README's example dialogue, typed at a terminal, shows as printed"""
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
    """the manual page's examples, run in order in one shell, print what it
    shows, and its description's answer is the program's"""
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
# succeeds, or fails at the step chosen.
STAND_INS = ("apt-get", "cmake", "ctest", "python3")
STAND_IN = """#!/bin/sh
printf '%s\\0' "$PWD" "${CI-(unset)}" "${0##*/}" "$@" >>"$CI_LOG"
printf '\\n' >>"$CI_LOG"
[ "$(wc -l <"$CI_LOG")" -ne "${CI_FAIL_AT:-0}" ]
"""


def contributing_packages(src):
    """The packages that CONTRIBUTING.md's first apt line installs, sorted."""
    with open(os.path.join(src, "CONTRIBUTING.md"), encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.startswith("    sudo apt install ")]
    require("CONTRIBUTING.md has an apt line", bool(lines), True)
    return sorted(lines[0].split()[3:])


def ci_script(src):
    """.ci/run installs every tool the tests look for, then runs the
    README's test line as written in the project's root, wherever it is
    started from, with CI=true, so that a skip fails, though its caller did
    not set CI, and fails at any step that fails"""
    script = os.path.join(os.path.abspath(src), ".ci", "run")
    wanted = test_line(os.path.join(src, "README.md"))
    with tempfile.TemporaryDirectory() as folder:
        for name in STAND_INS:
            stand_in(folder, name, STAND_IN)
        log = os.path.join(folder, "log")

        def ci(fail_at=0):
            if os.path.exists(log):
                os.unlink(log)
            env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""),
                       CI_LOG=log, CI_FAIL_AT=str(fail_at))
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
              sorted({os.path.realpath(folder) for folder in where}), [os.path.realpath(src)])
        check("every step runs with CI=true, though its caller did not set CI", sorted(set(seen)),
              ["true"])
        require("with every step passing, .ci/run passes", status, 0)
        names = [call[0] for call in calls]
        require("it calls apt-get first, then the test line, then the benchmark",
                (names[:2], names[-1:]), (["apt-get", "apt-get"], ["python3"]))
        check("apt-get updates, then installs", [call[1] for call in calls[:2]],
              ["update", "install"])
        installed = set(calls[1][2:])
        check("it installs the package of every tool that the tests look for",
              sorted({f"{tool}: {package}" for tool, package in PACKAGES.items()
                      if package not in installed}), [])
        check("CONTRIBUTING.md's apt line installs the packages that it installs",
              contributing_packages(src), sorted(p for p in installed if not p.startswith("-")))
        check("between them it runs the README's test line as written", calls[2:-1], wanted)
        check("the benchmark runs once, quick", calls[-1], ["python3", "bench/run.py", "--quick"])
        for n, call in enumerate(calls, 1):
            status, made = ci(fail_at=n)
            check(f"when step {n}, {' '.join(call[:2])}, fails, .ci/run fails there",
                  (status != 0, len(made)), (True, n))


MODES = {
    "manual": manual,
    "versions": versions,
    "readme-dialogue": readme_dialogue,
    "manual-examples": manual_examples,
    "ci-script": ci_script,
}
