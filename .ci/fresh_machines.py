"""What .ci/fresh-machines runs on its fresh roots, read from the documents
with the tests' own reader (tests/lib/doc_reader.py), and its verdict on a run of
the test line.

  lines      one a line: the README's set-up line for the tests (its last
             apt line before the test line); its line that builds and
             starts the program; its test line; every package that an
             apt line of README.md or CONTRIBUTING.md installs from the
             archive; and its line that fetches apt's package lists, which
             a fresh machine has none of
  rerun OUTPUT
             ctest's line that shows what the tests that OUTPUT, the test
             line's, skipped say
  verdict [--all] OUTPUT [AGAIN]
             whether the test line's OUTPUT shows the configure's summary of
             missing tools (with --all: that none is missing), no traceback,
             and every skipped test naming the package to install in AGAIN,
             the output of that ctest line (with --all: none skipped)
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
from doc_reader import (APT_UPDATE, and_list, apt_packages, commands,  # noqa: E402
                       set_up_line_text, test_line_text, words)

TRACEBACK = "Traceback (most recent call last)"


def lines(document):
    return [line for _, line in commands(os.path.join(ROOT, document))]


def one(found, what):
    if len(found) != 1:
        sys.exit(f"README.md has {len(found)} {what}, not one")
    return found[0]


def read(rule):
    """A line by the tests' own rule; a README it does not fit stops the
    stage, with what the rule said of it."""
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


def skipped(said):
    return re.findall(r"^\s*\d+ - (\S+) \(Skipped\)$", said, flags=re.M)


def rerun(output):
    """ctest's line that runs the tests skipped in OUTPUT again, showing what
    each says (ctest shows it for a failure alone, and the suite's own runs
    of ctest in the build folder write over its log); nothing where none
    was skipped."""
    with open(output, encoding="utf-8", errors="replace") as f:
        names = skipped(f.read())
    test_dir = words(read(test_line_text).rpartition("ctest ")[2])[1]
    return (f"ctest --test-dir {test_dir} -V -R '^({'|'.join(names)})$'"
            if names else "")


def verdict(all_there, output, again=None):
    """The faults of a run of the test line, one a line; `again`, the
    output of its skipped tests run again."""
    texts = {}
    for path in filter(None, (output, again)):
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[path] = f.read()
    faults = [f"a traceback in {path}" for path, text in texts.items() if TRACEBACK in text]
    said = texts[output]
    summary = ("-- Every tool that the tests run is here." if all_there else
               "-- Install them all: sudo apt-get install ")
    if summary not in said:
        faults.append(f"the configure did not say {summary.strip()!r}")
    names = skipped(said)
    if all_there and names:
        faults.append("tests skipped: " + " ".join(names))
    shown = texts.get(again, "")
    for name in names:
        number = re.search(rf"Test +#(\d+): {re.escape(name)} ", shown)
        if not number or not re.search(rf"^{number[1]}: skipped: .*\(install \S+\)", shown,
                                       flags=re.M):
            faults.append(f"{name} was skipped without naming the package to install")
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
    here = {tool: sorted({path, os.path.realpath(path)})
            for tool in PACKAGES if (path := shutil.which(tool))}
    paths = sorted({path for found in here.values() for path in found})
    holders = {}
    for line in subprocess.run(["dpkg-query", "-S", *paths], capture_output=True,
                               text=True).stdout.splitlines():
        names, _, path = line.partition(": ")
        for name in names.split(","):
            holders.setdefault(path, set()).add(name.strip().split(":")[0])
    return wrong_packages(PACKAGES, here, needs, holders)


def main(what, *args):
    readme = lines("README.md")
    if what == "verdict":
        all_there = args[:1] == ("--all",)
        faults = verdict(all_there, *args[all_there:])
        for fault in faults:
            print("fault: " + fault)
        return 1 if faults else 0
    if what == "held":
        faults = held()
        for fault in faults:
            print("fault: " + fault)
        return 1 if faults else 0
    if what == "rerun":
        print(rerun(*args))
        return 0
    print(read(set_up_line_text),
          one([line for line in readme if and_list(line)[-1] == "./build/charcode"],
              "lines that build and start the program"),
          read(test_line_text), " ".join(apt_packages(ROOT)), update(readme), sep="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
