"""What the documents tell a person to run, run as it is written: every
command line of the README and of CONTRIBUTING.md, in order, in a copy of
the tree with a home folder of its own.  How a command of each shape is
run, and what is checked of it, is a row of the table SHAPES."""

import ast
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable

import targets
import model
import render
from binaries import MAGIC, MINGW, head, runtime_imports
from checks import check, require
from documents import and_list, commands, names_a_file, split, words
from processes import run, step
from source_tree import committed_copy
from stand_ins import stand_in
from scratch import SUDO, Scratch
from tools import PACKAGES, TEST_BASE, need
from waits import A_TOOL



# What the documents' lines run beyond CMake, the compiler and Python: the
# packages' tools (rpm's for the RPM package), the cross compilers, Ninja
# for the multi-config build, man, and for the README's lines that change
# the machine, util-linux's namespace tools and apt.
TOOLS = {
    "README.md": ("dpkg-shlibdeps", "file", "dpkg-deb", "apt", "unshare", "nsenter",
                  "man", "ninja", MINGW, "rpmbuild", "rpm"),
    "CONTRIBUTING.md": ("dpkg-shlibdeps", "file", MINGW, "aarch64-linux-gnu-g++",
                        "i686-linux-gnu-g++", "s390x-linux-gnu-g++", "wixl", "msibuild",
                        "faketime"),
}

# The packages that the README's lines need beyond CMake, g++ and Python,
# which its reader installs as it tells (a minimal Debian has none of them,
# man-db included): in the scratch namespace, the tools (PACKAGES) of those
# that none of its apt lines names are hidden.
INSTALLED_AS_TOLD = ("dpkg-dev", "file", "g++-mingw-w64-x86-64", "man-db")
# The documents' build folders for Windows, build-NAME, and the C runtime
# that each one's charcode.exe is on; a folder build-NAME for a cross target
# of targets.TARGETS holds a program for it.
WINDOWS_FOLDERS = {"windows": "msvcrt", "windows-ucrt": "ucrt"}


def as_written(command):
    return command


@dataclass
class Shape:
    """A row of SHAPES, the table of the documents' commands: a shape of
    command, how a command of that shape is planned, what is noted before
    it runs and what is checked after.

    `lead` is the words it starts with, as bash splits them, and `when` a
    further test of its words: the shape of a command of a line's && list.
    Or `line` is a test of a whole line's text, for a line that is not for
    bash (PowerShell, a row of the case table), which is then one command,
    its words split at spaces.

    The plan: `runs` gives the command as run, from its text, and is None
    for one that is not run; `note` says why it is not run as written;
    `typed` is what a person types at it; `copy` names a copy of the tree
    of its own that its line runs in, with the variables `env`; `makes`
    gives the folder it makes, from its words; `installs`, the Debian
    packages it installs from apt's archive, each of which must be one
    that the project knows (known_packages()).

    `before(machine, command)`, in the line's turn, checks what needs no
    run and notes what must be known before it runs; `after(machine,
    command, noted, out)` checks what the document says comes of its run,
    given what `before` noted and the line's standard output."""

    lead: str = ""
    when: Callable = None
    line: Callable = None
    runs: Callable = as_written
    note: str = None
    typed: bytes = b""
    copy: str = None
    env: dict = None
    makes: Callable = None
    installs: Callable = None
    before: Callable = None
    after: Callable = None

    def fits(self, argv):
        """Whether a command of an && list, by its words, has this shape."""
        lead = self.lead.split()
        return self.line is None and argv[:len(lead)] == lead and \
            (self.when is None or self.when(argv))


class Command:
    """One command of a document's line, as written, with the shape that
    fits it: the text it is run as (None: it is not run), and the packages
    it installs from apt's archive."""

    def __init__(self, where, line, text, argv, shape):
        self.where, self.line, self.text, self.argv, self.shape = where, line, text, argv, shape
        self.run_as = shape.runs(text) if shape.runs else None
        self.installs = shape.installs(argv) if shape.installs else []


class Plan:
    """How a line is run: its commands; the bash line that runs them,
    empty when none of them is run; the tree and the environment it runs
    in; what is said of it.  Once it is started: what is typed at it, what
    it must write, and its run, which a line that builds apart from the
    lines before it starts early, beside them."""

    def __init__(self, where, section, line, commands, tree, env):
        self.where, self.section, self.line, self.commands = where, section, line, commands
        self.tree, self.env = tree, env
        self.notes = list(dict.fromkeys(c.shape.note for c in commands if c.shape.note))
        self.bash = line if all(c.run_as == c.text for c in commands) else \
            " && ".join(c.run_as for c in commands if c.run_as is not None)
        self.typed = self.want = self.piped = self.started = None

    def folder(self):
        """The folder that the line makes: its first command's."""
        first = self.commands[0]
        return first.shape.makes(first.argv) if first.shape.makes else None


class Machine:
    """The machine of one document's reader: the document's lines run in a
    copy of the tree, with a home folder of its own, and the lines that
    change the machine in a scratch namespace.  Their cmake is the build's
    own, and ~/.local/bin stands last on their PATH, as the README tells."""

    def __init__(self, document, cmake, src, work):
        self.document, self.src, self.work = document, src, work
        shutil.rmtree(work, ignore_errors=True)
        self.tree, self.home = os.path.join(work, "tree"), os.path.join(work, "home")
        os.makedirs(self.home)
        committed_copy(src, self.tree)
        stand_ins = os.path.join(work, "bin")
        os.makedirs(stand_ins)
        stand_in(stand_ins, "sudo", SUDO)
        self.env = dict(os.environ, HOME=self.home, PATH=os.pathsep.join(
            [stand_ins, os.path.dirname(os.path.abspath(cmake)), os.environ.get("PATH", ""),
             os.path.join(self.home, ".local", "bin")]))
        self.env.pop("MANPATH", None)
        self.lines = commands(os.path.join(self.tree, document))
        require(f"{document} has command lines", bool(self.lines), True)
        need(*TOOLS[document])
        self.scratch = None
        if any("sudo " in line for _, line in self.lines):
            self.scratch = Scratch(os.path.join(work, "scratch"))
        # The files of each package installed, to be gone when it is removed.
        self.packages = {}

    def close(self):
        if self.scratch:
            self.scratch.close()

    def on_machine(self, path):
        """A path of the machine as the document's lines see it."""
        return self.scratch.path(path) if self.scratch else path

    def home_path(self, path):
        return self.home + path[1:] if path.startswith("~/") else path

    def shell(self, line, data=b"", tree=None, env=None):
        """A line run by bash -e, as written, in the tree: (stdout, stderr,
        status)."""
        tree = tree or self.tree
        argv = ["bash", "-e", "-c", line]
        if self.scratch:
            argv = self.scratch.argv(tree) + argv
        return run(argv, data, wait=A_TOOL, cwd=tree, env=env or self.env)

    def plan(self, where, section, line):
        commands = shaped(where, line)
        for c in commands:
            if c.shape.copy:
                return Plan(where, section, line, commands, os.path.join(self.work, c.shape.copy),
                            dict(self.env, **c.shape.env))
        return Plan(where, section, line, commands, self.tree, self.env)

    def follow(self):
        """Runs the document's lines in order, each as planned, and checks
        what the document says comes of each."""
        self.plans = [self.plan(f"{self.document} line {n}", section, line)
                      for n, (section, line) in enumerate(self.lines, 1)]
        for i, p in enumerate(self.plans):
            # A line with a command that is not run, the suite, runs the
            # others, which build for it, only if a line after it uses the
            # folder they make.
            if p.bash and any(c.run_as is None for c in p.commands) and not any(
                    p.folder() in names_of(later.line) for later in self.plans[i + 1:]
                    if later.tree == self.tree):
                p.notes.append("nor its build: no line after it uses that")
                p.bash = ""
        installed = {name for p in self.plans for c in p.commands for name in c.installs}
        if self.scratch:
            hidden = self.scratch.hide([tool for tool, package in PACKAGES.items()
                                        if package in INSTALLED_AS_TOLD
                                        and package not in installed], self.env["PATH"])
            if hidden:
                print(f"hidden, as no apt line of {self.document} installs them:"
                      f" {' '.join(hidden)}")
        known = known_packages(self.tree)
        pool = ThreadPoolExecutor(2)
        try:
            # The lines that build apart are started at once; each is
            # checked in its turn.
            named = set()
            for p in self.plans:
                if p.bash and (p.tree != self.tree or apart(p, named)):
                    self.start(pool, p)
                named |= names_of(p.line)
            for p in self.plans:
                self.check_line(p, known)
        finally:
            pool.shutdown(cancel_futures=True)

    def check_line(self, p, known):
        """A line in its turn: what its commands' shapes check before it
        runs, its run, and what they check after."""
        print(f"\n{p.where} ({p.section}): {p.line}")
        for note in p.notes:
            print(f"  {note}")
        noted = [c.shape.before(self, c) if c.shape.before else None for c in p.commands]
        for c in p.commands:
            if c.installs:
                check(f"{p.where}: {' '.join(c.installs)}: each a package that the project"
                      " knows, a tool's, the tests' base or one that .ci/run installs",
                      sorted(set(c.installs) - known), [])
        if p.bash:
            out = self.run_line(p)
            for c, made in zip(p.commands, noted):
                if c.run_as is not None and c.shape.after:
                    c.shape.after(self, c, made, out)

    def start(self, pool, p):
        # What it checks of its input waits for the line's turn.
        p.typed, p.want, p.piped = self.output(p)

        def job():
            if p.tree != self.tree:
                committed_copy(self.tree, p.tree)
            return self.shell(p.bash, p.typed, p.tree, p.env)
        p.started = pool.submit(job)

    def run_line(self, p):
        """Runs the line as planned: it must end with status 0, and write
        what charcode writes when it runs charcode.  Its standard output."""
        if p.bash != p.line:
            print(f"  run as: {p.bash}")
        if not p.started:
            p.typed, p.want, p.piped = self.output(p)
        if p.piped is not None:
            require(f"the input piped to charcode in {p.bash}", p.piped, 0)
        if p.started:
            out, err, status = p.started.result()
        else:
            out, err, status = self.shell(p.bash, p.typed, p.tree, p.env)
        if status != 0:
            sys.stdout.write((out + err).decode(errors="replace")[-4000:])
        require(f"{p.where}: ends with status 0", status, 0)
        if p.want is not None:
            check(f"{p.where}: " + ("ends with charcode's answer to the A typed" if p.typed else
                                    "writes what charcode writes for what is piped to it"),
                  out if len(and_list(p.bash)) == 1 else out[-len(p.want):], p.want)
        return out

    def output(self, p):
        """What is typed at a line, and what it must write, when it runs
        charcode, and the status of what pipes its input, if anything
        does: (input, output, status).  A line that ends by starting charcode
        gets A typed, and must end with its answer; a pipeline through
        charcode must write what charcode writes for what is piped in.  At
        another line, a person types what its commands' shapes say."""
        stages = split(and_list(p.bash)[-1], "|")
        at = [i for i, stage in enumerate(stages)
              if len(words(stage)) == 1 and os.path.basename(words(stage)[0]) == "charcode"]
        if not at:
            return (b"".join(c.shape.typed for c in p.commands if c.run_as is not None), None,
                    None)
        status = None
        if at[0] == 0:
            typed = fed = b"A\n"
        else:
            typed = b""
            # The input bounded, for one that has no end, such as yes's.
            fed, _, status = run(["bash", "-c", " | ".join(stages[:at[0]]) + " | head -c 4096"],
                                 None, cwd=self.tree, env=self.env, stdin=subprocess.DEVNULL)
        want = render.pipe(model.answers(fed))
        if stages[at[0] + 1:]:
            want, _, _ = run(["bash", "-c", " | ".join(stages[at[0] + 1:])], want,
                             env=self.env)
        return typed, want, status

    def there(self, name, paths, wanted):
        """Checks that every path is there (or that none is)."""
        check(f"{name}: {' '.join(paths)}" if len(paths) < 4 else name,
              [p for p in paths if os.path.lexists(self.on_machine(p)) != wanted], [])


def names_of(line):
    """The files and folders that a line names, by the first part of each
    path."""
    return {os.path.normpath(w).split(os.sep)[0] for w in line.split()}


def apart(p, named):
    """Whether a line builds apart from the lines before it, which name
    the folders in `named`: it makes a build folder that none of them
    names and works there alone, or it makes the release in such a folder.
    It reads nothing else but the source, which no line changes."""
    made = p.folder()
    return made is not None and made not in named and all(
        c.argv[:3] in (["cmake", "--build", made], ["(cd", made, "&&"]) for c in p.commands[1:])


def known_packages(tree):
    """The Debian packages that the project knows: the package of each tool
    that the tests run (PACKAGES), the tests' base (TEST_BASE), and those
    that .ci/run installs.  Whether apt's archive has them is a question for
    a machine's package sources, which CI's fresh machines answer."""
    with open(os.path.join(tree, ".ci", "run"), encoding="utf-8") as f:
        script = f.read().replace("\\\n", " ")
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
    return set(PACKAGES.values()) | set(TEST_BASE) | installed


def shaped(where, line):
    """A line's commands, each with the first shape of SHAPES that fits it:
    the whole line, when a shape for whole lines fits it, or else each
    command of its && list."""
    for shape in SHAPES:
        if shape.line and shape.line(line):
            return [Command(where, line, line, line.split(), shape)]
    return [Command(where, line, text, words(text),
                    next(shape for shape in SHAPES if shape.fits(words(text))))
            for text in and_list(line)]


def case_row(line):
    """Whether a line is a row of the case table, a tuple of its name, its
    input and its answers, or of the typed dialogue, whose input is a line
    and its end."""
    if not line.startswith("("):
        return False
    try:
        row = ast.literal_eval(line.rstrip(","))
    except (SyntaxError, ValueError):
        return False
    return isinstance(row, tuple) and len(row) in (3, 4) and isinstance(row[0], str)


def row_answered(machine, c):
    """A row of the case table or of the typed dialogue, shown to be
    copied: the rule must give the answers it names."""
    name, *data, answers = ast.literal_eval(c.line.rstrip(","))
    data = b"".join(data)
    check(f"{c.where}: the rule answers the row {name!r} as it says", model.answers(data),
          answers)


def powershell(start):
    """Whether a line is for PowerShell and starts with `start`."""
    return lambda line: line.startswith(start)


def zip_unpacked(machine, c):
    """`Expand-Archive ZIP -DestinationPath FOLDER`: the zip was made, in a
    build folder, and is unpacked there as Expand-Archive would."""
    name, into = c.argv[1], c.argv[c.argv.index("-DestinationPath") + 1]
    # The release command's folders hold a copy too.
    releases = {release_folder(other.argv) for plan in machine.plans
                for other in plan.commands if other.shape.makes is release_folder}
    made = [path for path in glob.glob(os.path.join(machine.tree, "*", name))
            if os.path.basename(os.path.dirname(path)) not in releases]
    require(f"{c.where}: {name} was made, in a build folder", len(made), 1)
    print(f"  found {os.path.relpath(made[0], machine.tree)}; unpacked with Python")
    with zipfile.ZipFile(made[0]) as z:
        z.extractall(os.path.join(machine.tree, into))


def windows_program(machine, c):
    """`.\\FOLDER\\charcode.exe`: a Windows program, unpacked from the zip,
    on the C runtime that every Windows has, as the README promises."""
    program = os.path.join(machine.tree, c.argv[0][2:].replace("\\", "/"))
    check(f"{c.where}: {c.argv[0]} is a Windows program, unpacked from the zip",
          head(program, "Windows program"), MAGIC["Windows program"])
    runtime_imports(f"{c.where}: {c.argv[0]}", program, "msvcrt")


def msi_made(machine, c):
    """`msiexec /i FILE /qn` (or /x): the MSI was made there."""
    argv = c.argv
    require(f"{c.where}: msiexec /i or /x, of a file, quietly", (argv[1] in ("/i", "/x"),
            argv[2].endswith(".msi"), argv[3:]), (True, True, ["/qn"]))
    path = os.path.join(machine.tree, argv[2].replace("\\", "/"))
    check(f"{c.where}: {argv[2]} is an MSI, made by the release command", head(path, "MSI"),
          MAGIC["MSI"])


def scoop_manifest_made(machine, c):
    """`scoop install ADDRESS`: the manifest of that name was made, in a
    release folder, and names the zip at the same address."""
    argv = c.argv
    require(f"{c.where}: scoop install, of a manifest's address", (argv[1:2],
            argv[-1].startswith("https://"), argv[-1].endswith(".json")),
            (["install"], True, True))
    base, _, name = argv[-1].rpartition("/")
    made = glob.glob(os.path.join(machine.tree, "*", name))
    require(f"{c.where}: {name} was made, in a release folder", len(made), 1)
    with open(made[0], encoding="utf-8") as f:
        url = json.load(f).get("architecture", {}).get("64bit", {}).get("url", "")
    check(f"{c.where}: {os.path.relpath(made[0], machine.tree)} names the zip at {base}/: {url}",
          (url.rpartition("/")[0], url.endswith("-win64.zip")), (base, True))


def winget_manifests_made(machine, c):
    """`winget install --manifest FOLDER [--scope SCOPE]`: the folder was
    made and holds winget's version, installer and default-locale
    manifests, and an installer of that scope."""
    argv = c.argv
    require(f"{c.where}: winget install --manifest FOLDER", argv[1:3], ["install", "--manifest"])
    folder = os.path.join(machine.tree, argv[3].replace("\\", "/"))
    kinds, scopes = [], []
    for name in sorted(glob.glob(os.path.join(folder, "*.yaml"))):
        with open(name, encoding="utf-8") as f:
            text = f.read()
        kinds += re.findall(r"^ManifestType: \"?(\w+)", text, re.M)
        scopes += re.findall(r"^ +Scope: \"?(\w+)", text, re.M)
    check(f"{c.where}: {argv[3]} holds winget's three manifests", sorted(kinds),
          ["defaultLocale", "installer", "version"])
    if "--scope" in argv:
        scope = argv[argv.index("--scope") + 1]
        check(f"{c.where}: an installer there is for the scope {scope}: {scopes}",
              scope in scopes, True)


def visual_studio(line):
    """Whether a line is for Visual Studio's PowerShell: it runs a program
    by a Windows path."""
    return any("\\" in w and w.endswith(".exe") for w in line.split())


def steps(line):
    """A PowerShell line's steps: the first, then each after it that runs
    only if the one before succeeded, `A; if ($?) { B }`, as B; a step
    that is not so, as written, and marked by None before it."""
    first, *rest = [piece.strip() for piece in line.split(";")]
    found = [first]
    for piece in rest:
        m = re.fullmatch(r"if \(\$\?\) \{ (.*) \}", piece)
        found += [m[1]] if m else [None, piece]
    return found


def powershell_steps(line):
    """A PowerShell line of such steps as a line for bash: `A && B`."""
    return " && ".join(piece for piece in steps(line) if piece is not None)


def visual_studio_run(line):
    """Visual Studio's line as bash runs it: its steps joined by &&, the
    program named as on Linux, and a configure that builds Debug unless
    told, as Visual Studio builds its first configuration."""
    bash = " ".join(w[:-len(".exe")].replace("\\", "/") if "\\" in w and w.endswith(".exe")
                    else w for w in powershell_steps(line).split(" "))
    return " && ".join(piece + " -DCMAKE_DEFAULT_BUILD_TYPE=Debug"
                       if words(piece)[:2] == ["cmake", "-S"] else piece
                       for piece in and_list(bash))


def no_and(machine, c):
    """Windows PowerShell 5.1, the one Windows ships, has no &&: a line for
    it has none, and each step after the first runs if ($?) the one
    before succeeded."""
    check(f"{c.where}: a line for PowerShell has no &&", "&&" in c.line, False)
    found = steps(c.line)
    require(f"{c.where}: each step after the first of {c.line} runs if ($?) the one before"
            " succeeded", [piece for before, piece in zip(found, found[1:]) if before is None],
            [])



def files_named(suffix, tool):
    """The files of a kind that a command names, which `tool` reads."""
    def named(machine, c):
        need(tool)
        return [w for w in c.argv[3:] if w.endswith(suffix)]
    return named


def debs_installed(machine, c, debs, out):
    """The .deb is charcode's package, and its files are installed."""
    for deb in debs:
        path = os.path.join(machine.tree, deb)
        name = step(["dpkg-deb", "-f", path, "Package"]).decode().strip()
        check(f"{c.where}: {deb} is a Debian package named charcode", name, "charcode")
        listed = step(["dpkg-deb", "-c", path]).decode().splitlines()
        files = [line.split()[-1][1:] for line in listed if line.startswith("-")]
        machine.packages[name] = files
        machine.there(f"{c.where}: the package's files are installed", files, True)


def rpms_installed(machine, c, rpms, out):
    """The RPM package's files are installed."""
    for package in rpms:
        path = os.path.join(machine.tree, package)
        name = step(["rpm", "-qp", "--qf", "%{NAME}", path]).decode()
        files = step(["rpm", "-qp", "--qf", "[%{FILENAMES}\n]", path]).decode().split()
        machine.packages[name] = files
        machine.there(f"{c.where}: the RPM package's files are installed", files, True)


def packages_gone(machine, c, noted, out):
    """The files of each package named, as it was installed, are gone."""
    for name in c.argv[3:]:
        machine.there(f"{c.where}: the files of {name} are gone",
                      machine.packages.get(name, []), False)


def install_manifest_there(machine, c, noted, out):
    """The files that CMake lists as installed are there."""
    folder = c.argv[3]
    with open(os.path.join(machine.tree, folder, "install_manifest.txt"), encoding="utf-8") as f:
        machine.there(f"{c.where}: the files it installed, in {folder}/install_manifest.txt,"
                      " are there", f.read().split(), True)


def files_listed(machine, c):
    """The files listed in the file fed to xargs, before they go."""
    path = os.path.join(machine.tree, c.argv[4])
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().split()


def files_gone(machine, c, files, out):
    machine.there(f"{c.where}: the files it names are gone", files, False)


def folders_gone(machine, c, noted, out):
    machine.there(f"{c.where}: the folders are gone", c.argv[2:], False)


def release_folder(argv):
    """The folder the release command makes: its OUT, the first word that
    is not an option nor the value of one, or release."""
    given = [w for i, w in enumerate(argv[2:], 2) if not w.startswith("-")
             and argv[i - 1] not in ("--url", "--cmake", "--cpack")]
    return given[0] if given else "release"


def manifests_if_url(machine, c, noted, out):
    """The release command writes Scoop's and winget's manifests when told
    their address, and only then."""
    folder = release_folder(c.argv)
    check(f"{c.where}: the manifests are written when --url is given, and only then",
          [os.path.exists(os.path.join(machine.tree, folder, name))
           for name in ("charcode.json", "winget")], ["--url" in c.argv] * 2)


# A user's own tool, in the folder that a dotfile manager links FOLDER/bin
# to, and a file of theirs in a FOLDER/share that only they may read.
OWN_TOOL = b"#!/bin/sh\necho mine\n"
OWN_FILE = os.path.join("mine", "notes")


def users_folders(machine, c):
    """Before the tarball is unpacked with tar -C FOLDER: FOLDER/bin is a
    symlink to a folder of the user's that holds a tool of theirs, and
    FOLDER/share is theirs alone (0700), as they are in many homes.  What
    they were, to be kept."""
    into = machine.home_path(c.argv[c.argv.index("-C") + 1])
    bin_, share = os.path.join(into, "bin"), os.path.join(into, "share")
    require(f"{c.where}: {bin_} and {share} are not there yet, to be made as a user has them",
            [os.path.lexists(bin_), os.path.lexists(share)], [False, False])
    linked = os.path.join(machine.home, "dotfiles", "bin")
    os.makedirs(linked)
    with open(os.path.join(linked, "mine"), "wb") as f:
        f.write(OWN_TOOL)
    os.chmod(os.path.join(linked, "mine"), 0o755)
    os.symlink(os.path.relpath(linked, into), bin_)
    os.makedirs(os.path.dirname(os.path.join(share, OWN_FILE)))
    with open(os.path.join(share, OWN_FILE), "wb") as f:
        f.write(b"mine\n")
    os.chmod(share, 0o700)
    return os.readlink(bin_)


def man_finds_page(machine, c, noted, out):
    """The tarball unpacked with tar -C FOLDER: FOLDER/bin is still the
    user's symlink, their tool still found through it, beside charcode;
    FOLDER/share still 0700, their file in it; and with FOLDER/bin on PATH,
    man finds the page in FOLDER/share."""
    need("man")
    given = c.argv[c.argv.index("-C") + 1]
    into = machine.home_path(given)
    bin_, share = os.path.join(into, "bin"), os.path.join(into, "share")
    check(f"{c.where}: {given}/bin is still the user's symlink",
          os.readlink(bin_) if os.path.islink(bin_) else "not a symlink", noted)
    mine = run(["sh", "-c", '"$0"', os.path.join(bin_, "mine")], b"", wait=A_TOOL,
               env=machine.env)
    check(f"{c.where}: the user's tool is still there, through {given}/bin", mine,
          (b"mine\n", b"", 0))
    check(f"{c.where}: charcode is in the folder {given}/bin links to",
          os.path.isfile(os.path.join(os.path.realpath(bin_), "charcode")), True)
    kept = os.lstat(share)
    check(f"{c.where}: {given}/share is still a folder, 0700: {oct(kept.st_mode)}",
          (stat.S_ISDIR(kept.st_mode), stat.S_IMODE(kept.st_mode)), (True, 0o700))
    check(f"{c.where}: the user's file is still in {given}/share",
          os.path.isfile(os.path.join(share, OWN_FILE)), True)
    env = dict(machine.env, PATH=os.path.join(into, "bin") + os.pathsep + machine.env["PATH"])
    page, _, _ = run(["man", "-w", "charcode"], None, env=env, stdin=subprocess.DEVNULL)
    check(f"{c.where}: with {given}/bin on PATH, man finds the page there",
          page.decode().strip(), os.path.join(into, "share", "man", "man1", "charcode.1"))


def built_for_target(machine, c, noted, out):
    """A build folder named for a target, build-NAME, holds its program."""
    folder = c.argv[2]
    name = folder[len("build-"):] if folder.startswith("build-") else None
    if name in targets.TARGETS:
        targets.built_for(name, os.path.join(machine.tree, folder, "charcode"),
                        f"{c.where}: {folder}/charcode, for {name},")
    elif name in WINDOWS_FOLDERS:
        runtime_imports(f"{c.where}: {folder}/charcode.exe",
                        os.path.join(machine.tree, folder, "charcode.exe"),
                        WINDOWS_FOLDERS[name])


def lists_tests(machine, c, noted, out):
    """ctest -N lists one test or more."""
    listed = re.findall(rb"^Total Tests: (\d+)$", out, re.M)
    check(f"{c.where}: it lists tests", bool(listed) and int(listed[-1]) > 0, True)


def ci_runs_it(machine, c):
    """The test line is the suite itself: it is not run again from within
    it, but it must be the line that CI runs."""
    with open(os.path.join(machine.tree, ".ci", "run"), encoding="utf-8") as f:
        steps = [line.strip() for line in f]
    pieces = and_list(c.line)
    check(f"{c.where}: .ci/run runs its commands, one after another",
          any(steps[i:i + len(pieces)] == pieces for i in range(len(steps))), True)


POWERSHELL = "not run: PowerShell, on Windows; the files it names are looked for here"
# apt asks before it installs or removes a package; a person answers y.
APT_ANSWER = b"y\n"

# The shapes of the documents' commands, one row each: the first row that
# fits a command decides how it is run, what is noted before it runs and
# what is checked after (see Shape).  Every command run must end with
# status 0, and one that runs charcode must write its answers; a command
# that fits no other row, the last, is run as written for that alone.  A
# new command line whose document says more of it gets a row here.
SHAPES = [
    # Lines that are not for bash, which are not run here: what they name
    # is looked for.
    Shape(line=case_row, runs=None, note="not a command: a row for a table of cases",
          before=row_answered),
    Shape(line=powershell("Expand-Archive "), runs=None, note=POWERSHELL, before=zip_unpacked),
    Shape(line=powershell(".\\"), runs=None, note=POWERSHELL, before=windows_program),
    Shape(line=powershell("msiexec "), runs=None, note=POWERSHELL, before=msi_made),
    Shape(line=powershell("scoop "), runs=None, note=POWERSHELL, before=scoop_manifest_made),
    Shape(line=powershell("winget "), runs=None, note=POWERSHELL, before=winget_manifests_made),
    # But Visual Studio's, which runs as its likeness on Linux.
    Shape(line=visual_studio, runs=visual_studio_run, before=no_and, copy="multi-config",
          env=dict(CMAKE_GENERATOR="Ninja Multi-Config"),
          note="Visual Studio's, on Windows: run with Ninja Multi-Config, a multi-config"
               " generator as Visual Studio is, building Debug unless told as Visual Studio"
               " does, in a copy of its own, the program named as on Linux, each step after"
               " `; if ($?) {...}` joined by &&"),
    # Commands for root, which run in the scratch namespace.
    Shape("sudo apt update", runs=None,
          note="not run: it fetches the machine's package lists; CI's fresh machines run it"
               " before the set-up line"),
    Shape("sudo apt install", when=names_a_file, typed=APT_ANSWER,
          before=files_named(".deb", "dpkg-deb"), after=debs_installed),
    Shape("sudo apt install", runs=None, installs=lambda argv: argv[3:],
          note="not run: it installs on the machine; each package must be one that the"
               " project knows"),
    Shape("sudo apt remove", typed=APT_ANSWER, after=packages_gone),
    Shape("sudo rpm -i", runs=lambda text: text.replace("rpm -i ", "rpm -i --nodeps ", 1),
          note="run with --nodeps: rpm's database on Debian lists none of the system's libraries",
          before=files_named(".rpm", "rpm"), after=rpms_installed),
    Shape("sudo rpm -e", after=packages_gone),
    Shape("sudo cmake --install", after=install_manifest_there),
    Shape("sudo xargs rm <", before=files_listed, after=files_gone),
    Shape("sudo rmdir", after=folders_gone),
    # Builds, the release command and the unpacked tarball.
    Shape("cmake -S . -B", makes=lambda argv: argv[4]),
    Shape("cmake --build", when=lambda argv: len(argv) > 2, after=built_for_target),
    Shape("python3 packaging/release.py", makes=release_folder, after=manifests_if_url),
    Shape("tar", when=lambda argv: "-C" in argv, before=users_folders, after=man_finds_page),
    # The tests: listed, run one by one, or the whole suite, which is not.
    Shape("ctest", when=lambda argv: "-N" in argv, after=lists_tests),
    Shape("ctest", when=lambda argv: "-R" in argv),
    Shape("ctest", when=lambda argv: "-L" in argv, runs=lambda text: text + " -N",
          note="listed with -N, not run: it runs that part of the suite again",
          after=lists_tests),
    Shape("ctest", runs=None, before=ci_runs_it,
          note="its ctest not run: it is the suite itself, which CI runs"),
    # Any other command.
    Shape(),
]


def read(document, cmake, src, work):
    machine = Machine(document, cmake, src, work)
    try:
        machine.follow()
    finally:
        machine.close()


def readme_commands(cmake, src, work):
    """the README's command lines, run as written and in order, in a copy of
    the tree, at a home of their own, in a scratch namespace where those for
    root change nothing of the machine's

    Every command line, read from the document: each must end with status 0
    and do what the document says (the program answers, the files installed
    are there, the files removed are gone); the copy holds the files git
    tracks.  The README, a document with lines for root, runs all its lines
    in a private mount namespace whose `/usr`, `/etc` and `/var` are
    overlays thrown away after, at the namespace's own root (in a chroot,
    the chroot's: `nsenter --root`), where a line's write is checked first
    to land in its `/usr` overlay (it needs root, `unshare` and `/` a mount
    point, which in a chroot of a plain folder it is not until the folder is
    bind-mounted on itself, and skips without them, saying why), where a
    stand-in `sudo` runs them, and where the tools of dpkg-dev, file,
    mingw-w64 and man-db are hidden unless an apt line of the README names
    their package.  Every package that an apt line names is one the project
    knows (a tool's in `PACKAGES`, the tests' base, or one that `.ci/run`
    installs); a build folder named for a target (`build-windows`,
    `build-windows-ucrt`, `build-aarch64`, ...) holds a program for it, by
    its imports or its ELF header, and the zip's program imports msvcrt.dll
    alone; the test line is not run but compared with `.ci/run`, `ctest -L`
    is only listed (`-N`), PowerShell's files are looked for (the zip
    Expand-Archive unpacks, in a build folder; the MSI `msiexec /i` names, a
    compound file; the manifest `scoop install` names, which names the zip
    at the same address; the folder `winget install --manifest` names, with
    winget's three manifests and an installer of the `--scope` it asks for,
    if any), and the Visual Studio line, which must have no `&&` (Windows
    PowerShell 5.1 has none), runs with Ninja Multi-Config, its `; if ($?) {
    ... }` steps joined by `&&`, building Debug unless given `--config`, as
    Visual Studio does; the `rpm -i` line runs with `--nodeps` (Debian's rpm
    database lists none of the system's libraries), and the package's files
    must be there and, after its `rpm -e` line, gone; the `tar ... -C
    FOLDER` line runs where FOLDER/bin is a symlink, as a dotfile manager
    makes it, to a folder holding a tool of the user's, and FOLDER/share is
    0700 and holds a file of theirs: after it the symlink is still one, to
    the same folder, the tool runs through it, charcode sits beside it,
    FOLDER/share is still a 0700 folder with the file in it, and with
    FOLDER/bin on PATH `man -w charcode` finds the page in FOLDER/share; a
    release command line writes the manifests if it is given `--url`, and
    only then."""
    read("README.md", cmake, src, work)


def contributing_commands(cmake, src, work):
    """CONTRIBUTING.md's command lines, run as written and in order, in a
    copy of the tree, at a home of their own

    Each as readme-commands runs the README's (see there); this document's
    one line for root, its apt line, is not run."""
    read("CONTRIBUTING.md", cmake, src, work)


MODES = {
    "readme-commands": readme_commands,
    "contributing-commands": contributing_commands,
}
