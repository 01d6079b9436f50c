"""What the documents tell a person to run, run as it is written: every
command line of the README (and of docs/windows.md, which goes on from it)
and of CONTRIBUTING.md, in order, by bash -e,
in a copy of the tree with a home folder of its own (the README's in the
scratch namespace, for its lines for root).  Each must end with status 0,
and one that runs charcode must write charcode's answer.  What cannot run
here as written is said in three small tables, at the end: the lines not
run (NOT_RUN), the lines rewritten (REWRITTEN), and the checks made of a
line beside its status (CHECKS)."""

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
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import targets
import model
import render
from binaries import MAGIC, MINGW, head, runtime_imports
from checks import check, require
from doc_reader import (APT_UPDATE, CI_TEST_LINE, and_list, apt_installs, ci_installs,
                        ci_steps, document_commands, leads, split, test_line_text, words)
from processes import run, step
from release import name_pattern
from source_tree import committed_copy
from stand_ins import stand_in
from scratch_namespace import SUDO, Scratch
from tools import PACKAGES, TEST_BASE, ctest_listing, need, need_root
from waits import A_TOOL


README, CONTRIBUTING = "README.md", "CONTRIBUTING.md"
BOTH = (README, CONTRIBUTING)

# What the documents' lines run beyond CMake, the compiler and Python: the
# packages' tools (rpm's for the RPM package), the cross compilers, Ninja
# for the multi-config build, man, and for the README's lines that change
# the machine, util-linux's namespace tools and apt.  Tools by name, not
# packages: a skip takes each one's package from PACKAGES.  They are listed
# here as no line names them all: most are run by what a line runs (cpack,
# the rewrites and checks here), not by the line's own words.
TOOLS = {
    README: ("dpkg-shlibdeps", "file", "dpkg-deb", "apt", "unshare", "nsenter",
             "man", "ninja", MINGW, "rpmbuild", "rpm"),
    CONTRIBUTING: ("dpkg-shlibdeps", "file", MINGW, "aarch64-linux-gnu-g++",
                   "i686-linux-gnu-g++", "s390x-linux-gnu-g++", "wixl", "msibuild",
                   "faketime"),
}

# The packages that the README's lines need beyond CMake, g++ and Python,
# which its reader installs as it tells (a minimal Debian has none of them,
# man-db included): in the scratch namespace, the tools (PACKAGES) of those
# that none of its apt lines names are hidden.
# Packages by name, as the README's apt lines name them; each one's tools
# are PACKAGES' own.
INSTALLED_AS_TOLD = ("dpkg-dev", "file", "g++-mingw-w64-x86-64", "man-db")
# The documents' build folders for Windows, build-NAME, and the C runtime
# that each one's charcode.exe is on; a folder build-NAME for a cross target
# of targets.TARGETS holds a program for it.
WINDOWS_FOLDERS = {"windows": "msvcrt", "windows-ucrt": "ucrt"}
# apt asks before it installs or removes a package; a person answers y.
APT_ANSWER = b"y\n"


# The tables' rows.  `where` is the documents a row is for; `key` picks its
# lines: the leading words of one of a line's commands (its && list), split
# at blanks, or a function of the line's text.
NotRun = namedtuple("NotRun", "where key why looked_for")
Rewritten = namedtuple("Rewritten", "where key why rewrite copy", defaults=(None,))
Check = namedtuple("Check", "where key before after", defaults=(None, None))


def fitting(key, line):
    """The commands of a line that a row's key fits: for a function, the
    whole line, if it fits."""
    if callable(key):
        return [line] if key(line) else []
    return [c for c in and_list(line) if leads(key, c)]


def named(row):
    return row.key if isinstance(row.key, str) else row.key.__name__


class Command:
    """A command of a line, as the tables' functions see it: where it is,
    its line, its text and its words (a line not for bash split at
    blanks)."""

    def __init__(self, where, line, text, argv):
        self.where, self.line, self.text, self.argv = where, line, text, argv


class Line:
    """A line of the document in its turn: its row of NOT_RUN or REWRITTEN,
    if any, what bash runs (None: nothing), in which tree, and the checks
    of CHECKS on its commands.  Once started: what is typed at it, what it
    must write, and its run."""

    def __init__(self, machine, where, section, text, row):
        self.where, self.section, self.text, self.row = where, section, text, row
        self.bash, self.tree = text, machine.tree
        if isinstance(self.row, NotRun):
            self.bash = None
        elif self.row:
            self.bash = self.row.rewrite(text)
            if self.row.copy:
                self.tree = os.path.join(machine.work, self.row.copy)
        self.checks = [] if self.bash is None else [
            (check_row, Command(self.where, text, c,
                                c.split() if callable(check_row.key) else words(c)))
            for check_row in machine.checks for c in fitting(check_row.key, text)]
        self.typed = self.want = self.piped = self.started = None


class Machine:
    """The machine of one document's reader: the document's lines run in a
    copy of the tree, with a home folder of its own, and the lines that
    change the machine in a scratch namespace.  Their cmake is the build's
    own, and ~/.local/bin stands last on their PATH, as the README tells."""

    def __init__(self, document, cmake, src, work):
        self.document, self.src, self.work = document, src, work
        # Before anything is made: a run as root may have left files here
        # that no one else can remove.
        if any("sudo " in line for _, _, line in document_commands(src, document)):
            need_root(f"{document}'s lines for root, run in a scratch namespace")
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
        found = document_commands(self.tree, document)
        self.written = [(section, text) for _, section, text in found]
        require(f"{document} has command lines", bool(self.written), True)
        # Each line is told by its document's path and its number there.
        self.wheres, counted = [], {}
        for path, _, _ in found:
            counted[path] = counted.get(path, 0) + 1
            self.wheres.append(f"{path} line {counted[path]}")
        need(*TOOLS[document])
        self.not_run, self.rewritten, self.checks = (
            [row for row in table if document in row.where]
            for table in (NOT_RUN, REWRITTEN, CHECKS))
        self.scratch = None
        if any("sudo " in line for _, line in self.written):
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

    def shell(self, line, data=b"", tree=None):
        """A line run by bash -e in the tree: (stdout, stderr, status)."""
        tree = tree or self.tree
        argv = ["bash", "-e", "-c", line]
        if self.scratch:
            argv = self.scratch.argv(tree) + argv
        return run(argv, data, wait=A_TOOL, cwd=tree, env=self.env)

    def follow(self):
        """Runs the document's lines in order, and checks what the document
        says comes of each."""
        rows = [[row for row in self.not_run + self.rewritten if fitting(row.key, text)]
                for _, text in self.written]
        require(f"no line of {self.document} fits two rows of NOT_RUN and REWRITTEN", [
            f"{where}: {', '.join(map(named, own))}" for where, own in zip(self.wheres, rows)
            if len(own) > 1], [])
        self.lines = [Line(self, where, section, text, (own or [None])[0])
                      for where, (section, text), own in zip(self.wheres, self.written, rows)]
        # A row that fits no line would leave an edited line unchecked, or
        # run what must not be.
        unfitted = [f"{type(row).__name__} {named(row)}"
                    for table, lines in ((self.not_run + self.rewritten, self.lines),
                                         (self.checks, [p for p in self.lines if p.bash]))
                    for row in table if not any(fitting(row.key, p.text) for p in lines)]
        require(f"every row of NOT_RUN, REWRITTEN and CHECKS for {self.document} fits a line"
                " of it (CHECKS, a line run)", unfitted, [])
        # A line whose rows are lost by an edit, where another line keeps
        # them fitted, must still not run the suite from within itself.
        require("no line run runs ctest but to list the tests (-N) or run one (-R)", [
            p.where for p in self.lines if p.bash and any(
                argv[:1] == ["ctest"] and not {"-N", "-R"} & set(argv)
                for argv in map(words, and_list(p.bash)))], [])
        installed = {w for _, line in self.written for c in and_list(line)
                     for w in apt_installs(c)}
        if self.scratch:
            hidden = self.scratch.hide([tool for tool, package in PACKAGES.items()
                                        if package in INSTALLED_AS_TOLD
                                        and package not in installed], self.env["PATH"])
            if hidden:
                print(f"hidden, as no apt line of {self.document} installs them:"
                      f" {' '.join(hidden)}")
        self.known = known_packages(self.tree)
        pool = ThreadPoolExecutor(2)
        try:
            # The lines that build apart from those before them are started
            # at once, beside them; each is checked in its turn.
            names = set()
            for p in self.lines:
                if p.bash and (p.tree != self.tree or apart(p.bash, names)):
                    self.start(pool, p)
                names |= names_of(p.text)
            for p in self.lines:
                self.check_line(p)
        finally:
            pool.shutdown(cancel_futures=True)

    def check_line(self, p):
        """A line in its turn: what is looked for in it, if it is not run;
        else its checks before it runs, its run, and its checks after."""
        print(f"\n{p.where} ({p.section}): {p.text}")
        if isinstance(p.row, NotRun):
            print(f"  not run: {p.row.why}")
            if p.row.looked_for:
                p.row.looked_for(self, Command(p.where, p.text, p.text, p.text.split()))
            return
        if p.row:
            print(f"  {p.row.why}")
        noted = [row.before(self, c) if row.before else None for row, c in p.checks]
        out = self.run_line(p)
        for (row, c), made in zip(p.checks, noted):
            if row.after:
                row.after(self, c, made, out)

    def start(self, pool, p):
        # What it checks of its input waits for the line's turn.
        p.typed, p.want, p.piped = self.output(p)

        def job():
            if p.tree != self.tree:
                committed_copy(self.tree, p.tree)
            return self.shell(p.bash, p.typed, p.tree)
        p.started = pool.submit(job)

    def run_line(self, p):
        """Runs the line: it must end with status 0, and write what charcode
        writes when it runs charcode.  Its standard output."""
        if p.bash != p.text:
            print(f"  run as: {p.bash}")
        if not p.started:
            p.typed, p.want, p.piped = self.output(p)
        if p.piped is not None:
            require(f"the input piped to charcode in {p.bash}", p.piped, 0)
        if p.started:
            out, err, status = p.started.result()
        else:
            out, err, status = self.shell(p.bash, p.typed, p.tree)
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
        a line that runs apt, a person answers its question y."""
        stages = split(and_list(p.bash)[-1], "|")
        at = [i for i, stage in enumerate(stages)
              if len(words(stage)) == 1 and os.path.basename(words(stage)[0]) == "charcode"]
        if not at:
            asks = any(words(c)[1:2] == ["apt"] for c in and_list(p.bash))
            return APT_ANSWER if asks else b"", None, None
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


def apart(bash, names):
    """Whether a line builds apart from the lines before it, which name
    `names`: it makes a build folder from the source that none of them
    names (`cmake -S . -B FOLDER`, or the release command's OUT) and then
    only builds there (`cmake --build FOLDER`, `(cd FOLDER && ...)`).  It
    reads nothing else but the source, which no line changes."""
    first, *rest = map(words, and_list(bash))
    made = first[4] if first[:4] == ["cmake", "-S", ".", "-B"] and len(first) > 4 else \
        release_folder(first) if first[:2] == ["python3", "packaging/release.py"] else None
    return made is not None and made not in names and all(
        argv[:3] in (["cmake", "--build", made], ["(cd", made, "&&"]) for argv in rest)


def known_packages(tree):
    """The Debian packages that the project knows: the package of each tool
    that the tests run (PACKAGES), the tests' base (TEST_BASE), and those
    that .ci/run installs.  Whether apt's archive has them is a question for
    a machine's package sources, which CI's fresh machines answer."""
    return set(PACKAGES.values()) | set(TEST_BASE) | ci_installs(tree)


def installs_packages(line):
    """an apt line of packages from apt's archive"""
    return bool(apt_installs(line))


def packages_known(machine, c):
    """Each package an apt line installs is one that the project knows."""
    packages = apt_installs(c.line)
    check(f"{c.where}: {' '.join(packages)}: each a package that the project knows, a tool's,"
          " the tests' base or one that .ci/run installs", sorted(set(packages) - machine.known),
          [])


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


def zip_unpacked(machine, c):
    """`Expand-Archive ZIP -DestinationPath FOLDER`: the zip was made, in a
    build folder, and is unpacked there as Expand-Archive would."""
    name, into = c.argv[1], c.argv[c.argv.index("-DestinationPath") + 1]
    # The release command's folders hold a copy too.
    releases = {release_folder(words(c)) for p in machine.lines if p.bash
                for c in fitting("python3 packaging/release.py", p.bash)}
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
          (url.rpartition("/")[0], bool(re.fullmatch(name_pattern("zip"), url.rpartition("/")[2]))),
          (base, True))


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
    """Visual Studio's line: one for PowerShell that builds with CMake and
    runs the program by a Windows path."""
    return line.startswith("cmake ") and any("\\" in w and w.endswith(".exe")
                                             for w in line.split())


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
    program named as on Linux, and a configure by Ninja Multi-Config, a
    multi-config generator as Visual Studio is, that builds Debug unless
    told, as Visual Studio builds its first configuration."""
    bash = " ".join(w[:-len(".exe")].replace("\\", "/") if "\\" in w and w.endswith(".exe")
                    else w for w in powershell_steps(line).split(" "))
    return " && ".join(piece + " -G 'Ninja Multi-Config' -DCMAKE_DEFAULT_BUILD_TYPE=Debug"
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


def rpm_package_line(line):
    """The line that makes the RPM package with cpack."""
    return "cpack -G RPM" in line


def no_rpm_database(machine, c, noted, out):
    """rpmbuild leaves no RPM database in the home (~/.rpmdb)."""
    machine.there(f"{c.where}: no RPM database is left in the home",
                  [machine.home_path("~/.rpmdb")], False)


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
    require(f"{c.where}: tar unpacks with -C FOLDER", "-C" in c.argv, True)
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
    machine.before_tarball = (into, files_under(into))
    return os.readlink(bin_)


def files_under(folder):
    """The files under a folder, through its symlinks, sorted, each by its
    path from there."""
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, _, names in os.walk(folder, followlinks=True) for name in names)


def tarball_files_named(machine, c):
    """`rm FILE...`, the tarball's removal: it names every file that the
    tarball put in the folder it was unpacked into, and no other (none of
    the user's own)."""
    require(f"{c.where}: the tarball was unpacked before, with tar -C FOLDER",
            hasattr(machine, "before_tarball"), True)
    into, before = machine.before_tarball
    put = sorted(set(files_under(into)) - set(before))
    named = sorted(os.path.relpath(machine.home_path(w), into) for w in c.argv[1:])
    check(f"{c.where}: it names the files that the tarball put in {into}, and no other",
          named, put)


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


def update_first(machine, c):
    """`sudo apt update`: it is the command right before the document's
    first apt line of packages, on its line or the line before, so that
    apt finds them on a fresh machine, which has no package lists."""
    found = [command for p in machine.lines for command in and_list(p.text)]
    updates = [n for n, command in enumerate(found) if command.split()[:3] in APT_UPDATE]
    installs = [n for n, command in enumerate(found) if apt_installs(command)]
    require(f"{c.where}: the document has an apt line of packages", bool(installs), True)
    check(f"{c.where}: the first update is the command right before the first apt line of"
          " packages", updates[:1], [installs[0] - 1])


def project_address(tree):
    """The project's address, as CMakeLists.txt gives it (HOMEPAGE_URL)."""
    with open(os.path.join(tree, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.findall(r'HOMEPAGE_URL\s+"([^"]+)"', f.read())


def clone_address(machine, c):
    """`git clone ADDRESS && cd FOLDER`: the address is the project's own,
    as CMakeLists.txt gives it, and the folder the clone's."""
    address = project_address(machine.tree)
    check(f"{c.where}: it clones {address} and goes into the clone",
          [command.split() for command in and_list(c.line)],
          [["git", "clone", *address], ["cd", *(a.rpartition("/")[2] for a in address)]])


def ci_runs_it(machine, c):
    """The test line is the line that CI runs: the README's, which .ci/run
    runs as the driver's `test-line` lists it (ci-script runs it so)."""
    check(f"{c.where}: it is the README's test line, and .ci/run runs that as"
          f" `{CI_TEST_LINE}` lists it",
          (c.line, any(CI_TEST_LINE in step for step in ci_steps(machine.tree))),
          (test_line_text(os.path.join(machine.tree, README)), True))




def root_tests(machine, c):
    """The line for the tests that need root names tests of this build (the
    folder of the machine's), as the end of a run that skipped them gives
    it."""
    r = ctest_listing(shutil.which("ctest", path=machine.env["PATH"]),
                      os.path.dirname(machine.work))
    require("ctest lists this build's tests", (r.returncode, r.stderr), (0, b""))
    registered = {test["name"] for test in json.loads(r.stdout)["tests"]}
    named = re.fullmatch(r"sudo ctest --test-dir build -R '\^\(([\w|-]+)\)\$'", c.line)
    names = named[1].split("|") if named else []
    check(f"{c.where}: it is the run's end's line, of tests of this build, sorted", (bool(named), sorted(set(names) - registered), names == sorted(names)),
          (True, [], True))


def build_alone(line):
    """A line without its ctest."""
    return " && ".join(c for c in and_list(line) if words(c)[:1] != ["ctest"])


def listed(line):
    """A ctest line that lists the tests it would run, -N."""
    return " && ".join(and_list(line)) + " -N"


def rpm_nodeps(line):
    return line.replace("rpm -i ", "rpm -i --nodeps ", 1)


POWERSHELL = "PowerShell, on Windows; the files it names are looked for here"
# The test line, the suite itself, which CI runs: it is not run again from
# within the suite.
TEST_LINE = "cmake -S . -B build -DBUILD_TESTING=ON"

# The lines not run here: why, and what is looked for in them instead.
NOT_RUN = [
    NotRun(BOTH, "sudo apt update", "it fetches the machine's package lists; CI's fresh"
           " machines run it before the set-up line", update_first),
    NotRun((README,), "rm", "the lines after it run the charcode that it removes, as a"
           " reader who keeps it would", tarball_files_named),
    NotRun((README,), "git clone", "it fetches the project from its published address;"
           " the tree here is a clone already", clone_address),
    NotRun(BOTH, installs_packages, "it installs on the machine; each package must be one"
           " that the project knows", packages_known),
    NotRun((README,), TEST_LINE, "the test line is the suite itself, which CI runs; no line"
           " after it uses its build", ci_runs_it),
    NotRun((CONTRIBUTING,), "sudo ctest --test-dir build -R", "it runs the tests that need"
           " root, the suite's own, which CI runs as root", root_tests),
    NotRun((CONTRIBUTING,), case_row, "not a command: a row for a table of cases",
           row_answered),
    NotRun((README,), "Expand-Archive", POWERSHELL, zip_unpacked),
    NotRun((README,), ".\\charcode\\charcode.exe", POWERSHELL, windows_program),
    NotRun((README,), "msiexec", POWERSHELL, msi_made),
    NotRun((README,), "scoop install", POWERSHELL, scoop_manifest_made),
    NotRun((README,), "winget install --manifest", POWERSHELL, winget_manifests_made),
]

# The lines run otherwise than as written: why, and how.
REWRITTEN = [
    Rewritten((README,), "sudo rpm -i", "run with --nodeps: rpm's database on Debian"
              " lists none of the system's libraries", rpm_nodeps),
    Rewritten((README,), visual_studio, "Visual Studio's, on Windows: run with Ninja"
              " Multi-Config, a multi-config generator as Visual Studio is, building Debug"
              " unless told as Visual Studio does, in a copy of its own, the program named as"
              " on Linux, each step after `; if ($?) {...}` joined by &&", visual_studio_run,
              copy="multi-config"),
    Rewritten((CONTRIBUTING,), TEST_LINE, "its ctest not run: the test line is the suite"
              " itself, which CI runs; its build is, for the lines after it", build_alone),
    Rewritten((CONTRIBUTING,), "ctest --test-dir build -L", "listed with -N, not run: it runs"
              " that part of the suite again", listed),
]

# What is checked of a line run, beside its status and charcode's answer,
# by a command of it: `before(machine, command)` before the line runs, which
# notes what `after(machine, command, noted, out)` checks once it has run,
# given its standard output.
CHECKS = [
    Check((README,), visual_studio, before=no_and),
    Check((CONTRIBUTING,), TEST_LINE, before=ci_runs_it),
    Check((README,), "sudo apt install", files_named(".deb", "dpkg-deb"), debs_installed),
    Check((README,), "sudo apt remove", after=packages_gone),
    Check((README,), rpm_package_line, after=no_rpm_database),
    Check((README,), "sudo rpm -i", files_named(".rpm", "rpm"), rpms_installed),
    Check((README,), "sudo rpm -e", after=packages_gone),
    Check((README,), "sudo cmake --install", after=install_manifest_there),
    Check((README,), "sudo xargs rm <", files_listed, files_gone),
    Check((README,), "sudo rmdir", after=folders_gone),
    Check(BOTH, "cmake --build", after=built_for_target),
    Check(BOTH, "python3 packaging/release.py", after=manifests_if_url),
    Check((README,), "tar", users_folders, man_finds_page),
    Check((CONTRIBUTING,), "ctest --test-dir build -N", after=lists_tests),
    Check((CONTRIBUTING,), "ctest --test-dir build -L", after=lists_tests),
]


def read(document, cmake, src, work):
    machine = Machine(document, cmake, src, work)
    try:
        machine.follow()
    finally:
        machine.close()


def readme_commands(cmake, src, work):
    """the README's command lines, then docs/windows.md's, run as written and
    in order, in a copy of the tree, at a home of their own, in a scratch
    namespace where those for root change nothing of the machine's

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
    alone; the test line's ctest is not run (nor, in the README, its build,
    which no line after it uses) but the line must be the README's, which `.ci/run`
    runs as `run.py test-line` lists it, `ctest -L`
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
    must be there and, after its `rpm -e` line, gone; the `cpack -G RPM`
    line leaves no RPM database in the home (`~/.rpmdb`); `sudo apt update`
    is not run but must be the command right before the first apt line of
    packages; the `git clone` line is not run but must clone the project's
    address (`HOMEPAGE_URL` in `CMakeLists.txt`) and go into the clone; the
    tarball's `rm` line is not run, as the lines after it run the charcode
    it removes, but must name every file that the tarball put in its folder
    and none of the user's; the `tar ... -C
    FOLDER` line runs where FOLDER/bin is a symlink, as a dotfile manager
    makes it, to a folder holding a tool of the user's, and FOLDER/share is
    0700 and holds a file of theirs: after it the symlink is still one, to
    the same folder, the tool runs through it, charcode sits beside it,
    FOLDER/share is still a 0700 folder with the file in it, and with
    FOLDER/bin on PATH `man -w charcode` finds the page in FOLDER/share; a
    release command line writes the manifests if it is given `--url`, and
    only then.  A row of the tables of lines not run, rewritten and checked
    that fits no line of its document, or a line that fits two rows, fails
    before any line runs, and so does a line to be run whose ctest would do
    more than list the tests (`-N`) or run one (`-R`)."""
    read(README, cmake, src, work)


def contributing_commands(cmake, src, work):
    """CONTRIBUTING.md's command lines, run as written and in order, in a
    copy of the tree, at a home of their own

    Each as readme-commands runs the README's (see there); this document's
    one line for root, its apt line, is not run."""
    read(CONTRIBUTING, cmake, src, work)


MODES = {
    "readme-commands": readme_commands,
    "contributing-commands": contributing_commands,
}
