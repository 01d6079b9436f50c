"""The documents' command lines, as a reader finds them: the README's and
CONTRIBUTING.md's indented lines and the whole commands of their prose,
a line's && list and its words, and the packages that their apt lines
install, and the README's test line; one reader, for every check that
reads the documents' commands; and a document's prose as one text."""

import os
import re
import shlex

import tools
from checks import require


def commands(path):
    """A Markdown document's commands, in order, each as (section, text):
    the lines of its indented code blocks, and the inline code of its prose
    that is a whole command for the reader to run: one run by sudo or in a
    subshell, or a pipeline.  Fenced blocks show dialogues, not commands."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found, paragraph, section = [], [], ""
    fence, after_blank = False, True

    def prose():
        # Inline code may run over a line break.
        for span in re.findall(r"`([^`]+)`", " ".join(paragraph)):
            if span.startswith(("sudo ", "(")) or " | " in span:
                found.append((section, span))
        paragraph.clear()

    for line in lines:
        blank = not line.strip()
        if line.startswith("```"):
            prose()
            fence = not fence
        elif fence:
            pass
        # An indented line opens a code block only after a blank line: in a
        # list, it goes on with the item.
        elif line.startswith("    ") and not blank and after_blank:
            prose()
            found.append((section, line.strip()))
            continue
        elif line.startswith("#"):
            prose()
            section = line.lstrip("#").strip()
        elif blank:
            prose()
        else:
            paragraph.append(line.strip())
        after_blank = blank
    prose()
    return found


def split(line, separator):
    """A shell line cut at each `separator` that stands outside quotes and
    parentheses, up to a comment; each piece stripped."""
    pieces, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(line):
        c = line[i]
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "()":
            depth += 1 if c == "(" else -1
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            break
        elif depth == 0 and line.startswith(separator, i) and \
                not line.startswith(separator * 2, i):
            pieces.append(line[start:i].strip())
            start = i + len(separator)
            i = start
            continue
        i += 1
    pieces.append(line[start:i].strip())
    return pieces


def and_list(line):
    """A line's commands, joined by `&&`."""
    return split(line, "&&")


def words(command):
    return shlex.split(command, comments=True)


def names_a_file(argv):
    """Whether an apt line installs a file rather than a package of apt's."""
    return any(w.startswith((".", "/")) for w in argv[3:])


APT_INSTALL = (["sudo", "apt", "install"], ["sudo", "apt-get", "install"])
APT_UPDATE = (["sudo", "apt", "update"], ["sudo", "apt-get", "update"])


def apt_line(argv):
    """Whether a command, by its words, installs packages of apt's archive."""
    return argv[:3] in APT_INSTALL and not names_a_file(argv)


# An apt line may install the packages of every tool that the tests run as
# the driver lists them, the tests' own list, in place of a copy of it.
LISTING = "$(python3 tests/run.py packages)"


def apt_words(command):
    """A command's words, the driver's listing of packages taken as the
    packages it lists."""
    before, listed, after = command.partition(LISTING)
    return words(before) + (tools.packages() + words(after) if listed else [])


def apt_installs(command):
    """The packages of apt's archive that a command installs, if it is an
    apt line of them."""
    argv = apt_words(command)
    return [w for w in argv[3:] if not w.startswith("-")] if apt_line(argv) else []


# The documents whose command lines are read, each with the documents that
# go on from it, whose lines are its reader's too: the README's Windows
# details stand in docs/windows.md.
DOCUMENTS = {"README.md": ("README.md", os.path.join("docs", "windows.md")),
             "CONTRIBUTING.md": ("CONTRIBUTING.md",)}


def document_commands(src, document):
    """The commands of a document and of those that go on from it, in
    order, each as (path, section, text), the path from `src`."""
    return [(path, section, line) for path in DOCUMENTS[document]
            for section, line in commands(os.path.join(src, path))]


def apt_packages(src):
    """The packages, sorted, that the apt lines of the documents install
    from apt's archive."""
    return sorted({name for document in DOCUMENTS
                   for _, _, line in document_commands(src, document)
                   for c in and_list(line) for name in apt_installs(c)})


def holds_ctest(line):
    return any(words(c)[:1] == ["ctest"] for c in and_list(line))


def test_line_text(readme):
    """The README's line that builds and runs every test: its one line that
    holds ctest.  A second line of the README holding ctest leaves the test
    line unknown, and stops the checks that read it: a line that runs a few
    tests goes in CONTRIBUTING.md."""
    lines = [line for _, line in commands(readme) if holds_ctest(line)]
    require("the README has one line holding ctest, its test line", len(lines), 1)
    return lines[0]


def test_line(readme):
    """The README's test line, as its commands' words."""
    return [words(c) for c in and_list(test_line_text(readme))]


def set_up_line_text(readme):
    """The README's set-up line for the tests: the last apt line of
    packages before its test line, inline or indented; None if there is
    none.  So a `sudo apt install` placed before the test line becomes the
    set-up line."""
    lines = [line for _, line in commands(readme)]
    before = lines[:lines.index(test_line_text(readme))]
    found = [line for line in before if apt_line(apt_words(line))]
    return found[-1] if found else None


def set_up_line(readme):
    """The packages that the README's set-up line installs; None if it has
    none."""
    line = set_up_line_text(readme)
    return apt_words(line)[3:] if line else None


def fenced(path):
    """A document's fenced blocks, each as its lines: its dialogues, which
    hold no command to run."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [block.split("\n") for block in re.findall(r"^```[^\n]*\n(.*?)\n```$", text,
                                                      flags=re.M | re.S)]


def text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def versions_named(path):
    """The versions, sorted, that a document names as three numbers, X.Y.Z:
    those in the release files' names and in their download addresses."""
    return sorted(set(re.findall(r"(?<![\w.])(\d+\.\d+\.\d+)(?![\w]|\.\d)", text(path))))


def glibc_named(path):
    """The glibc versions that a document says a program needs, as it says
    it: `glibc X.Y or later`."""
    return re.findall(r"glibc (\d+\.\d+) or later", text(path))


def leads(lead, command):
    """Whether a command starts with the words of `lead`, each split at
    blanks as written: the lines not for bash, such as PowerShell's, are
    matched as well, whose backslashes a shell's rules would take."""
    return command.split()[:len(lead.split())] == lead.split()


# How .ci/run reads the README's test line, which it runs.
CI_TEST_LINE = "python3 tests/run.py test-line"


def ci_steps(src):
    """The lines of `.ci/run`, each stripped."""
    return [line.strip() for line in text(os.path.join(src, ".ci", "run")).split("\n")]


def ci_installs(src):
    """The packages that `.ci/run`'s apt-get install lines name as words,
    the listing that a variable holds aside."""
    script = text(os.path.join(src, ".ci", "run")).replace("\\\n", " ")
    installed = set()
    for line in script.splitlines():
        try:
            argv = words(line)
        except ValueError:
            continue
        for i in range(len(argv) - 1):
            if argv[i] == "apt-get" and argv[i + 1] == "install":
                for w in argv[i + 2:]:
                    if w.startswith((">", "<", "|", "&", ";")):
                        break
                    if not w.startswith("-") and "$" not in w:
                        installed.add(w)
    return installed


# roff's escapes in a manual page's prose, and the text they stand for.
ROFF_TEXT = {r"\-": "-", r"\&": "", r"\(lq": '"', r"\(rq": '"', r"\(aq": "'", r"\e": "\\"}


def prose(path):
    """A document's prose as one text, each run of blanks and line ends one
    blank: a Markdown document's lines as they are; a manual page's (`.1`)
    text lines and the text of its font requests (.B, .I, .BR, ...), its
    other requests left out and roff's escapes read as their text."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if path.endswith(".1"):
        kept = []
        for line in lines:
            request, _, rest = line.partition(" ")
            if not line.startswith((".", "'")):
                kept.append(line)
            elif re.fullmatch(r"\.[BIR]{1,2}", request):
                kept.append(rest.replace('"', ""))
        lines = [re.sub(r"\\(\(..|.)", lambda m: ROFF_TEXT.get(m[0], m[0]), line)
                 for line in kept]
    return " ".join(" ".join(lines).split())


def try_it_line(readme):
    """The README's try-it line: the last command line of its first section
    that holds any, which builds the program and starts it, last."""
    found = commands(readme)
    require("the README has a command line", bool(found), True)
    return [line for section, line in found if section == found[0][0]][-1]
