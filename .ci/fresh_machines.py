"""What .ci/fresh-machines runs on its fresh roots, read from the documents
with the tests' own reader (tests/lib/doc_reader.py), and its verdicts.

  lines      one a line: the README's set-up line for the tests (its last
             apt line before the test line); its line that builds and
             starts the program; its test line; every package that an
             apt line of README.md or CONTRIBUTING.md installs from the
             archive; its line that fetches apt's package lists, which a
             fresh machine has none of; CONTRIBUTING.md's line that
             installs the tests' packages (its first apt line); and its
             release line
  answered OUTPUT
             whether OUTPUT, the program's to `echo A`, is the whole run
             that the renderer gives for it
  test-log   where CTest's log of the test line's run is, in the clone
  install-line OUTPUT
             the configure's line in the test line's OUTPUT that installs
             every missing tool, without sudo
  verdict [--all | --root-only] OUTPUT LOG
             whether the test line's OUTPUT shows the configure's summary of
             missing tools (with --all or --root-only: that none is
             missing), no traceback, and every skipped test's reason, as
             CTest's LOG of the run holds it, naming the package to
             install (with --all: none skipped; with --root-only: each
             saying that it needs root)
  held       on the user's fresh machine, once the configure's line has
             installed every tool's package: each tool that the tests run
             (PACKAGES) is there, and is held by the package that its skip
             names, or by one that package needs, as this machine's dpkg
             tells; the same answer for everyone, on a machine that had
             none of them
"""

import contextlib
import io
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(ROOT, "tests", "lib")]
from layout import search_path  # noqa: E402
sys.path[:0] = search_path()

from checks import Abandoned  # noqa: E402
from doc_reader import (APT_UPDATE, and_list, apt_line, apt_packages, commands,  # noqa: E402
                        set_up_line_text, test_line_text, try_it_line, words)

TRACEBACK = "Traceback (most recent call last)"
# What the configure says when every tool is here.
ALL_HERE = "-- Every tool that the tests run is here."


def lines(document):
    return [line for _, line in commands(os.path.join(ROOT, document))]


def one(found, what, document="README.md"):
    if len(found) != 1:
        sys.exit(f"{document} has {len(found)} {what}, not one")
    return found[0]


def read(rule):
    """A line of the README by the tests' own rule; a README it does not fit
    stops the stage, with what the rule said of it."""
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            line = rule(os.path.join(ROOT, "README.md"))
    except Abandoned:
        sys.exit(said.getvalue().rstrip("\n"))
    if line is None:
        sys.exit("README.md has no apt line before its test line")
    return line


def update(readme):
    return one([line for line in readme if words(line)[:3] in APT_UPDATE], "apt update lines")


def contributor(contributing):
    """CONTRIBUTING.md's line that installs the tests' packages: its first
    line holding an apt line of packages, whole."""
    found = [line for line in contributing
             if any(apt_line(words(c)) for c in and_list(line))]
    if not found:
        sys.exit("CONTRIBUTING.md has no apt line of packages")
    return found[0]


def release(contributing):
    return one([line for line in contributing
                if any(words(c)[:2] == ["python3", "packaging/release.py"]
                       for c in and_list(line))], "release lines", "CONTRIBUTING.md")


def answered(output):
    """Whether the try-it line's program, given `echo A`, wrote the whole
    run that the renderer gives."""
    import model  # pylint: disable=import-outside-toplevel
    import render  # pylint: disable=import-outside-toplevel
    with open(output, "rb") as f:
        said = f.read()
    wanted = render.pipe(model.answers(b"A\n"))
    return [] if said == wanted else [f"the program wrote {said!r}, not {wanted!r}"]


def install_line(output):
    """The configure's line that installs every missing tool, as root runs
    it; nothing where it gave none."""
    from tools import install_line as line  # pylint: disable=import-outside-toplevel
    start = "-- " + line([])
    with open(output, encoding="utf-8", errors="replace") as f:
        found = [text[len(start):] for text in f.read().splitlines() if text.startswith(start)]
    return (line([]).partition(": ")[2] + found[0]).removeprefix("sudo ") if found else ""


def test_log():
    """CTest's log of the test line's run, in the clone: its test folder's."""
    test_dir = words(read(test_line_text).rpartition("ctest ")[2])[1]
    return os.path.join(test_dir, "Testing", "Temporary", "LastTest.log")


def skipped(said):
    return re.findall(r"^\s*\d+ - (\S+) \(Skipped\)$", said, flags=re.M)


def reasons(log):
    """What each test said of its skip, by name, as CTest's log holds it:
    its lines that begin "skipped: "."""
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    found = {}
    for part in re.split(r"^\d+/\d+ Test: ", text, flags=re.M)[1:]:
        name, _, rest = part.partition("\n")
        said = rest.partition("\nOutput:\n")[2].partition("<end of output>")[0]
        found[name.strip()] = re.findall(r"^skipped: (.*)$", said, flags=re.M)
    return found


def verdict(how, output, log):
    """The faults of a run of the test line, one a line, from its OUTPUT
    and CTest's LOG of it; `how` is "", "--all" or "--root-only"."""
    with open(output, encoding="utf-8", errors="replace") as f:
        said = f.read()
    faults = [f"a traceback in {output}"] if TRACEBACK in said else []
    from tools import install_line as line  # pylint: disable=import-outside-toplevel
    summary = ALL_HERE if how else "-- " + line([])
    if summary not in said:
        faults.append(f"the configure did not say {summary.strip()!r}")
    names = skipped(said)
    if how == "--all" and names:
        faults.append("tests skipped: " + " ".join(names))
    why = reasons(log) if names else {}
    for name in names:
        given = why.get(name, [])
        if not given:
            faults.append(f"{name} was skipped, and CTest's log holds no reason")
        elif how == "--root-only" and not all(re.search(r"\bneeds? root\b", w) for w in given):
            faults.append(f"{name} was skipped as a user, not for want of root: {given}")
        elif not how and not any(re.search(r"\(install \S+\)", w) for w in given):
            faults.append(f"{name} was skipped without naming the package to install: {given}")
    return faults


def wrong_packages(named, here, needs, holders):
    """The tools whose package does not bring them: `named` maps each tool
    to its package, `here` each tool found to its paths, `needs` each
    installed package to those it needs, and `holders` each path to the
    packages that hold it."""
    wrong = []
    for tool, package in sorted(named.items()):
        if tool not in here:
            wrong.append(f"{tool}: not here, though {package} was installed")
            continue
        reached, todo = set(), [package]
        while todo:
            name = todo.pop()
            if name not in reached:
                reached.add(name)
                todo += needs.get(name, ())
        held = set().union(*(holders.get(path, set()) for path in here[tool]))
        if not held & reached:
            wrong.append(f"{tool}: named {package}, held by {sorted(held)}")
    return wrong


def names_of(path, root="/"):
    """The names of a program found at `path`, sorted, as a package may hold
    it: the path, where its links lead, and, where /usr is merged, its name
    under /bin, /sbin or /lib that is the same file (Debian 12's essential
    packages hold /bin/mount, found as /usr/bin/mount)."""
    names = {path, os.path.realpath(path)}
    usr = os.path.join(root, "usr") + "/"
    for name in list(names):
        alias = os.path.join(root, name[len(usr):]) if name.startswith(usr) else None
        if alias and os.path.exists(alias) and os.path.samefile(alias, name):
            names.add(alias)
    return sorted(names)


def held():
    """Each tool's package, as this machine's dpkg tells it."""
    from tools import PACKAGES  # pylint: disable=import-outside-toplevel
    shown = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Pre-Depends}, ${Depends}\n"],
                           capture_output=True, check=True, text=True).stdout
    needs = {}
    for line in shown.splitlines():
        name, _, wanted = line.partition(" ")
        needs[name] = {alternative.split()[0].split(":")[0]
                       for need in wanted.split(",") for alternative in need.split("|")
                       if alternative.strip()}
    here = {tool: names_of(path) for tool in PACKAGES if (path := shutil.which(tool))}
    paths = sorted({path for found in here.values() for path in found})
    holders = {}
    for line in subprocess.run(["dpkg-query", "-S", *paths], capture_output=True,
                               text=True).stdout.splitlines():
        names, _, path = line.partition(": ")
        for name in names.split(","):
            holders.setdefault(path, set()).add(name.strip().split(":")[0])
    return wrong_packages(PACKAGES, here, needs, holders)


def main(what, *args):
    if what == "lines":
        readme, contributing = lines("README.md"), lines("CONTRIBUTING.md")
        print(read(set_up_line_text),
              read(try_it_line),
              read(test_line_text), " ".join(apt_packages(ROOT)), update(readme),
              contributor(contributing), release(contributing), sep="\n")
        return 0
    if what == "test-log":
        print(test_log())
        return 0
    if what == "install-line":
        print(install_line(*args))
        return 0
    how = args[0] if args[:1] in (("--all",), ("--root-only",)) else ""
    faults = {"answered": lambda: answered(*args), "held": held,
              "verdict": lambda: verdict(how, *args[bool(how):])}[what]()
    for fault in faults:
        print("fault: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
