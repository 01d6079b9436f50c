"""charcode as users get it: the release files that the release command,
packaging/release.py, makes (the packages by cpack, the source tarball by
Python's tarfile), and what a plain cpack makes."""

import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

import release
import render
from binaries import MINGW, OBJDUMP, dynamic_symbols, headers, runtime_imports
from checks import check, require
from gzip_header import plain_gzip_header
from processes import check_a_is_65, configure_and_build, reap, step
from source_tree import committed_copy, source_files
from stand_ins import noting_cmake, stand_in
from tools import PACKAGES, lintian, need, need_root, optional
from waits import A_FEW_RUNS, A_TOOL, BUILDING, POLL, PROMPTLY, until
from release import (MANIFEST, MANIFESTS, ROOT, SUMS, TOOLS, WINGET_FILES, file_names,
                     read_sums, sha256, sum_line)
from release_runs import (BASE, EPOCH, RUNS, changelog_signer, file_name, release_argv,
                           release_file, release_names, release_with)
from wine import Wine


def calls_stack_chk_fail(name, program):
    """The program calls the stack protector's __stack_chk_fail, as code
    built with -fstack-protector-strong that has a buffer on its stack
    does."""
    check(f"{name} has __stack_chk_fail among its dynamic symbols",
          "__stack_chk_fail" in dynamic_symbols(program), True)


# A caller each of whose settings would change the release files if it
# reached the builds: another time zone (a zip's DOS times are local), a
# umask that makes folders 0700, and variables that CMake, the compilers,
# windres, gzip, dpkg-shlibdeps, rpmbuild and the dynamic loader read.
# Each value changes what a build makes: a build type, flags, a compiler
# with flags of its own, launchers that add flags, a toolchain file that
# adds flags, a gzip (found through CMake's search paths) that compresses
# less, installs as symlinks, a resource language, a home whose
# ~/.rpmmacros compresses the RPM less, and a preloaded library that sets
# CXXFLAGS in every program it is loaded into; or, where no value would
# show in the bytes, stops the build: a generator that is not there, a
# parallel level that is not a number, an option gzip does not have, no
# dpkg database for dpkg-shlibdeps.  (Release's own -O3 comes after -O0
# and undoes it, but not the rest.)  {folder} is where callers() makes
# the caller's files.
HOSTILE = ({
    "TZ": "Asia/Tokyo",
    "CMAKE_BUILD_TYPE": "Debug",
    "CXXFLAGS": "-O0 -fcf-protection=full",
    "LDFLAGS": "-Wl,--build-id=none",
    "CXX": "g++ -fno-plt",
    "CMAKE_CXX_COMPILER_LAUNCHER": "{folder}/launch-compiler",
    "CMAKE_CXX_LINKER_LAUNCHER": "{folder}/launch-linker",
    "CMAKE_TOOLCHAIN_FILE": "{folder}/toolchain.cmake",
    "CMAKE_PROGRAM_PATH": "{folder}/bin",
    "CMAKE_PREFIX_PATH": "{folder}",
    "CMAKE_INSTALL_MODE": "ABS_SYMLINK",
    "CMAKE_GENERATOR": "No Such Generator",
    "CMAKE_BUILD_PARALLEL_LEVEL": "all",
    "RCFLAGS": "--language=0x0407",
    "GZIP": "--no-such-option",
    "DPKG_ADMINDIR": "{folder}/no-dpkg-database",
    "HOME": "{folder}/home",
    "LD_PRELOAD": "{folder}/flags.so",
}, 0o077)
# The caller's files that HOSTILE names, by their paths in {folder}.
HOSTILE_FILES = {
    "launch-compiler": '#!/bin/sh\nexec "$@" -O0 -g\n',
    "launch-linker": '#!/bin/sh\nexec "$@" -Wl,--hash-style=sysv\n',
    "toolchain.cmake": "set(CMAKE_CXX_FLAGS_INIT -fno-omit-frame-pointer)\n",
    "bin/gzip": '#!/bin/sh\nexec {gzip} "$@" -1\n',
    "home/.rpmmacros": "%_binary_payload w1.gzdio\n",
    "flags.cpp": "#include <cstdlib>\n"
                 "__attribute__((constructor)) static void flags()"
                 " { setenv(\"CXXFLAGS\", \"-fno-plt\", 0); }\n",
}
# What a caller's settings are, as a program it starts sees them.
SETTINGS = ("umask", *HOSTILE[0])
SHOWN_SETTINGS = "umask; printf '%s|' " + " ".join(f'"${name}"' for name in HOSTILE[0]) + "; echo"


def settings(shown):
    """A caller's SETTINGS, from what SHOWN_SETTINGS wrote."""
    lines = shown.splitlines()
    return [lines[0]] + lines[1].split("|")[:-1]


def callers(out):
    """The release command's two callers, as (environment, umask): a plain
    one, in UTC under umask 022 and with none of HOSTILE's variables, and
    the hostile one, whose files are made in out/caller; both with
    SOURCE_DATE_EPOCH set to EPOCH."""
    folder = os.path.join(out, "caller")
    for name, text in HOSTILE_FILES.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.format(gzip=shutil.which("gzip")) if name == "bin/gzip" else text)
        os.chmod(path, 0o755)
    step(["g++", "-shared", "-fPIC", "-Wl,--as-needed", "-o", os.path.join(folder, "flags.so"),
          os.path.join(folder, "flags.cpp")])
    plain = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    hostile = {name: value.format(folder=folder) for name, value in HOSTILE[0].items()}
    return [(plain, 0o022), (dict(plain, **hostile), HOSTILE[1])]


def umask_wrap(umask):
    """What runs a program under that umask (set by a shell, which is safe
    where a preexec_fn in a thread is not)."""
    return ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh"]


def released_by(src, cmake, cpack, out, env, umask, wrap=()):
    """A whole run of the release command, with --url, by a caller with
    that environment and umask, which must succeed."""
    status, stdout, stderr = release_with(src, cmake, cpack, "--url", BASE, out, env=env,
                                          wrap=[*umask_wrap(umask), *wrap], timeout=BUILDING)
    if status != 0:
        sys.stdout.write(stdout + stderr)
    require(f"the release command makes {out}: status {status}", status, 0)


def package_build(cmake, cpack, src, out):
    """runs the release command twice, in two folders that each hold a
    release made before, for the checks after it: the second time as a
    caller with a time zone, umask and build variables of its own

    Each run with `--url`, over a release holding a file of an earlier
    version that its `SHA256SUMS` lists; the second caller's time zone
    (Asia/Tokyo), umask (077) and each variable of its table (`HOSTILE`:
    a build type, `CXXFLAGS`, `LDFLAGS`, `CXX` with a flag, compiler and
    linker launchers that add flags, a toolchain file, `CMAKE_PROGRAM_PATH`
    and `CMAKE_PREFIX_PATH` holding a gzip that compresses less,
    `CMAKE_INSTALL_MODE`, `CMAKE_GENERATOR`, `CMAKE_BUILD_PARALLEL_LEVEL`,
    `RCFLAGS`, `GZIP`, `DPKG_ADMINDIR`, a `HOME` with an `~/.rpmmacros`,
    `LD_PRELOAD`), each of which would change the files or stop the build,
    must not reach the builds; it first checks that the two callers do
    differ in each, and each run's caller leaves its settings beside its
    folder; neither caller's home gets an RPM database (`~/.rpmdb`)."""
    need(*TOOLS)
    shutil.rmtree(out, ignore_errors=True)
    both = callers(out)
    # That the two callers differ in each setting, as what they start sees.
    seen = [settings(step([*umask_wrap(umask), "sh", "-c", SHOWN_SETTINGS], env=env).decode())
            for env, umask in both]
    for name, (first, second) in zip(SETTINGS, zip(*seen)):
        check(f"the two callers differ in {name}: {first!r}, {second!r}", first != second, True)
    # A release folder made before, with a file of an earlier version that
    # its SHA256SUMS lists, which the release command must replace.
    for run in RUNS:
        os.makedirs(os.path.join(out, run))
        earlier_release(os.path.join(out, run))
    # A developer's tree is often dirty while the tests run.  Each run's
    # caller leaves its settings beside its folder, for package-bytes.
    with ThreadPoolExecutor(len(RUNS)) as pool:
        list(pool.map(lambda job: released_by(
            src, cmake, cpack, job[0], *job[1],
            wrap=["sh", "-c", f'{{ {SHOWN_SETTINGS}; }} >"$0" && exec "$@"', caller_note(job[0])]),
            zip([os.path.join(out, run) for run in RUNS], both)))
    for run in RUNS:
        print(f"made in {run}: {' '.join(paths_in(os.path.join(out, run)))}")
    homes = [env["HOME"] for env, _ in both]
    check(f"no caller's home ({', '.join(homes)}) holds an RPM database, .rpmdb",
          [home for home in homes if os.path.lexists(os.path.join(home, ".rpmdb"))], [])


def caller_note(folder):
    """The file beside a release folder in which package-build's run that
    made it left its caller's settings."""
    return folder + ".caller"


# An earlier version's file, in a release folder made before.
EARLIER = "charcode-1.1.0-win64.zip"


def earlier_release(folder):
    """Makes folder hold a release made before: a file of an earlier
    version, added to its SHA256SUMS."""
    data = b"an earlier version's zip\n"
    with open(os.path.join(folder, EARLIER), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, SUMS), "a", encoding="utf-8") as f:
        f.write(sum_line(sha256(os.path.join(folder, EARLIER)), EARLIER))


def paths_in(folder):
    """The files in a release folder, by their paths there, sorted."""
    return sorted(os.path.relpath(os.path.join(within, name), folder)
                  for within, _, names in os.walk(folder) for name in names)


def same_bytes(name, paths):
    """Checks that `paths` are two files, not one file twice, and that they
    hold the same bytes."""
    made = []
    for path in paths:
        found = os.stat(path)
        made.append(((found.st_dev, found.st_ino), sha256(path)))
    (first, digest), (second, other) = made
    return check(f"{name}: the same bytes (sha256 {digest}), in two files, not one",
                 (first != second, other), (True, digest))


def package_bytes(src, out, version):
    """the two runs of the release command, by two callers, make the same
    files, byte for byte, with their checksums

    The callers' settings beside their folders differ in each; the release
    files are the same, each two files and not one, and no other;
    `SHA256SUMS` names every other file, by its path in the folder, in the
    order of their paths, and `sha256sum -c SHA256SUMS` passes; the release
    command's usage names each file kind's name (`FILE_NAMES`)."""
    folders = [os.path.join(out, run) for run in RUNS]
    notes = []
    for folder in folders:
        with open(caller_note(folder), encoding="utf-8") as f:
            notes.append(settings(f.read()))
    check(f"the runs' callers differ in each of {', '.join(SETTINGS)}: those they share",
          [(name, first) for name, first, second in zip(SETTINGS, *notes) if first == second],
          [])
    one, two = (paths_in(folder) for folder in folders)
    # Its usage tells each name, as users read it there.
    told = [name for name in file_names("VERSION", arch="ARCH", machine="MACHINE").values()
            if name not in release.usage()]
    check("the release command's usage names each of its files, as FILE_NAMES does: those"
          " it does not", told, [])
    require(f"the first run makes {' '.join(one)}", one, release_names(version))
    require("the second run makes the same files", two, one)
    for name in one:
        same_bytes(f"{name}: both runs make it", [os.path.join(folder, name) for folder in folders])
    r = subprocess.run(["sha256sum", "-c", SUMS], cwd=os.path.join(out, RUNS[0]),
                       capture_output=True, timeout=A_TOOL)
    listed = sorted(line.split(": ")[0] for line in r.stdout.decode().splitlines())
    others = [name for name in one if name != SUMS]
    check(f"sha256sum -c {SUMS} passes for every other file", (r.returncode, listed),
          (0, others))
    summed = [line and line[1] for line in read_sums(os.path.join(out, RUNS[0], SUMS))]
    check(f"{SUMS} names every other file, in the order of their paths", summed, others)


def source_members(members, top, files):
    """A source tarball's members are `files` (source_files()) under top/,
    with their modes, and their folders, 0755."""
    got = {m.name: ("folder" if m.isdir() else "file" if m.isfile() else "other",
                    f"{m.mode:04o}") for m in members}
    want = {f"{top}/{name}": ("file", f"{mode:04o}") for name, mode in files.items()}
    for name in files:
        while name:
            name = os.path.dirname(name)
            want[f"{top}/{name}".rstrip("/")] = ("folder", "0755")
    check(f"its members: the {len(files)} files under {top}/, 0755 where executable and"
          " 0644 otherwise, and their folders 0755: what differs",
          sorted(set(got.items()) ^ set(want.items())), [])


def package_source(cmake, cpack, src, out, version):
    """the source tarball: the source's files and its MANIFEST, sorted, with
    their modes; unpacked, the release command run there makes the same
    release files

    The files git tracks and its `MANIFEST`, which lists them all; its
    members sorted, 0755 where git's index says 100755 and 0644 otherwise,
    folders 0755; a gzip header with no flag set (no name) and no date.
    Unpacked, with a build folder `obj` of its own that builds a program
    that answers, the release command run there by the second run's caller
    (package-build), with no `SOURCE_DATE_EPOCH`, makes the first run's
    release files, byte for byte, in files of its own."""
    top = f"charcode-{version}"
    files = source_files(src)
    path = release_file(out, file_name("source", version))
    plain_gzip_header("the source tarball", path)
    with tempfile.TemporaryDirectory() as unpacked:
        with tarfile.open(path) as tar:
            members = tar.getmembers()
            tar.extractall(unpacked)
        names = [m.name for m in members]
        check("its members come in the order of their names", names, sorted(names))
        source_members(members, top, files)
        check(f"every member dated {EPOCH}, owned by 0:0 with no names",
              sorted({(m.mtime, m.uid, m.gid, m.uname, m.gname) for m in members}),
              [(EPOCH, 0, 0, "", "")])
        tree = os.path.join(unpacked, top)
        with open(os.path.join(tree, MANIFEST), encoding="utf-8") as f:
            check(f"{MANIFEST} lists its files, itself included", f.read().splitlines(),
                  sorted(files))
        # Outside git the run bits come from the files themselves.
        check("unpacked, its files and their modes are taken as the checkout's",
              source_files(tree), files)

        # A build folder that no pattern names, made where a user would.
        configure_and_build(cmake, tree, os.path.join(tree, "obj"))
        check_a_is_65("the program built from it in obj/", [os.path.join(tree, "obj", "charcode")])
        env, umask = callers(out)[1]
        env = {k: v for k, v in env.items() if k != "SOURCE_DATE_EPOCH"}
        again = os.path.join(unpacked, "release")
        released_by(tree, cmake, cpack, again, env, umask)
        made = paths_in(again)
        require(f"from the unpacked tree, with no SOURCE_DATE_EPOCH, it makes {' '.join(made)}",
                made, release_names(version))
        for name in made:
            same_bytes(f"{name} is the first run's",
                       [os.path.join(again, name), release_file(out, name)])


def package_deb(src, out, version):
    """the Debian package: its files, control fields, lintian, its program

    `lintian --pedantic -I` with no tag at all; its gzipped files' headers
    with no flag set (no name) and no date."""
    need("dpkg-deb", "lintian")
    arch = step(["dpkg", "--print-architecture"]).decode().strip()
    path = release_file(out, file_name("deb", version))
    names = [line.split()[-1] for line in step(["dpkg-deb", "-c", path]).decode().splitlines()]
    check("its files", sorted(n for n in names if not n.endswith("/")),
          ["./usr/bin/charcode",
           "./usr/share/doc/charcode/changelog.gz",
           "./usr/share/doc/charcode/copyright",
           "./usr/share/lintian/overrides/charcode",
           "./usr/share/man/man1/charcode.1.gz"])

    fields = {}
    for line in step(["dpkg-deb", "-f", path]).decode().splitlines():
        if not line.startswith(" "):
            key, _, value = line.partition(": ")
            fields[key] = value
    signed = changelog_signer(src)
    for field, want in (("Package", "charcode"), ("Version", version), ("Architecture", arch),
                        ("Section", "utils"), ("Priority", "optional"), ("Maintainer", signed)):
        check(f"control {field}: {fields.get(field)}", fields.get(field), want)
    depends = fields.get("Depends", "")
    check(f"control Depends, computed: {depends}", depends.startswith("libc6 (>= "), True)
    description = step(["dpkg-deb", "-f", path, "Description"]).decode().splitlines()
    check(f"control Description's summary does not start with the name: {description[0]}",
          description[0].lower().startswith("charcode"), False)
    check(f"control Description has an extended part, {len(description) - 1} lines",
          len(description) > 1, True)

    # Every tag, down to the pedantic ones; packaging/lintian-overrides
    # says why its one is overridden.
    r = lintian("--pedantic", "-I", path)
    tags = [t for t in r.stdout.decode().splitlines() if not t.startswith("N: ")]
    check("lintian --pedantic -I reports no tag at all", (tags, r.returncode), ([], 0))

    with tempfile.TemporaryDirectory() as unpacked:
        step(["dpkg-deb", "-x", path, unpacked])
        for name in ("usr/share/man/man1/charcode.1.gz", "usr/share/doc/charcode/changelog.gz"):
            plain_gzip_header(name, os.path.join(unpacked, name))
        program = os.path.join(unpacked, "usr", "bin", "charcode")
        calls_stack_chk_fail("the Debian package's program", program)
        check_a_is_65("the Debian package's program", [program])


def folders_holding(program):
    """The folders in which CMake's find_program() would find `program`:
    those on PATH, and the bin and sbin folders of the prefixes it searches
    as well.  Given to cpack as CMAKE_IGNORE_PATH, they hide it, and every
    other program in them."""
    folders = os.environ.get("PATH", "").split(os.pathsep) + [
        os.path.join(prefix, sub) for prefix in ("/usr/local", "/usr", "/", "/opt")
        for sub in ("bin", "sbin")]
    return sorted({folder for folder in folders
                   if folder and os.access(os.path.join(folder, program), os.X_OK)})


def deb_needs_dpkg_dev(cpack, binary_dir, config):
    """without dpkg-shlibdeps, or with one that cannot be run, cpack fails
    to make the Debian package

    With dpkg-shlibdeps hidden, or there but not executable, cpack makes no
    Debian package and names dpkg-dev; `cmake/packaging-generators.cmake`
    names, for each tool it looks for, the package that `PACKAGES` in
    `tests/lib/tools.py` names."""
    # This relies on how CMake 3.25's Debian generator (CPackDeb.cmake) and
    # packaging-generators.cmake find their programs.  Each looks up
    # dpkg-shlibdeps with find_program(), and packaging-generators.cmake
    # stops cpack, naming dpkg-dev, when it is not found; under policy
    # CMP0109, which it sets, a file that may not be run does not count as
    # found.  The generator also looks up `file` (FILE_EXECUTABLE), to tell
    # the programs among the files, and `dpkg` (DPKG_CMD), for the
    # architecture (and readelf, which only a debug package needs).  Hiding
    # dpkg-shlibdeps's folders hides those too, so they are given by path:
    # find_program() keeps a variable that is already set.  So only
    # dpkg-shlibdeps makes a difference.
    # The package that packaging-generators.cmake names for each tool it
    # looks for is the one the tests name.
    with open(os.path.join(ROOT, "cmake", "packaging-generators.cmake"), encoding="utf-8") as f:
        named = dict(re.findall(r"find_program\(\w+ ([\w+.-]+)\).*?install ([\w+.-]+) \(sudo apt",
                                f.read(), re.S))
    require(f"packaging-generators.cmake names the packages of {', '.join(named)}",
            "dpkg-shlibdeps" in named, True)
    check("packaging-generators.cmake names each tool's package as PACKAGES does", named,
          {tool: PACKAGES.get(tool) for tool in named})
    hidden = folders_holding("dpkg-shlibdeps")
    defines = ["CMAKE_IGNORE_PATH=" + ";".join(hidden)]
    defines += [f"{var}={path}" for var, path in (("FILE_EXECUTABLE", shutil.which("file")),
                                                  ("DPKG_CMD", shutil.which("dpkg"))) if path]
    with tempfile.TemporaryDirectory() as fake:
        # One that is there but may not be run, first on PATH.
        with open(os.path.join(fake, "dpkg-shlibdeps"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(fake, "dpkg-shlibdeps"), 0o644)
        for name, path in (("hidden", os.environ.get("PATH", "")),
                           ("not executable", fake + os.pathsep + os.environ.get("PATH", ""))):
            with tempfile.TemporaryDirectory() as out:
                argv = [cpack, "-G", "DEB", "-C", config, "-B", out,
                        "--config", os.path.join(binary_dir, "CPackConfig.cmake")]
                for define in defines:
                    argv += ["-D", define]
                r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=A_TOOL, env=dict(os.environ, PATH=path))
                said = (r.stdout + r.stderr).decode(errors="replace")
                packages = [n for n in os.listdir(out) if n.endswith(".deb")]
            check(f"cpack -G DEB, with dpkg-shlibdeps {name} ({' '.join(hidden)} hidden),"
                  f" fails: status {r.returncode}", r.returncode != 0, True)
            package = PACKAGES["dpkg-shlibdeps"]
            if not check(f"{name}: its message names {package}", package in said, True):
                print(said)
            check(f"{name}: it makes no Debian package: {packages}", packages, [])


def plain_cpack(cpack, binary_dir, config, windows):
    """a plain cpack in the build folder, under umask 077, makes packages
    whose folders are 0755; with SOURCE_DATE_EPOCH set, the zip of a plain
    cpack of the Windows build is dated in UTC in any time zone

    The packages: a Debian package and a tarball; the zip, made in the
    Asia/Tokyo time zone, from the Windows build, whose part alone is
    skipped without mingw-w64."""
    need("dpkg-shlibdeps", "file", "dpkg-deb")
    with tempfile.TemporaryDirectory() as made:
        step(["sh", "-c", 'umask 077 && exec "$@"', "sh", cpack, "-C", config, "-B", made,
              "--config", os.path.join(binary_dir, "CPackConfig.cmake")])
        names = sorted(n for n in os.listdir(made) if n.endswith((".deb", ".tar.gz")))
        require(f"under umask 077 cpack makes a Debian package and a tarball: {names}",
                sorted(n.rpartition(".")[2] for n in names), ["deb", "gz"])
        for name in names:
            path = os.path.join(made, name)
            if name.endswith(".deb"):
                tar = tarfile.open(fileobj=io.BytesIO(step(["dpkg-deb", "--fsys-tarfile", path])))
            else:
                tar = tarfile.open(path)
            with tar:
                modes = sorted({f"{m.mode:04o}" for m in tar.getmembers() if m.isdir()})
            check(f"{name}: its folders are all 0755: {modes}", modes, ["0755"])
    if not optional(MINGW, "the zip of a plain cpack in another time zone"):
        return
    config = os.path.join(windows, "CPackConfig.cmake")
    require(f"the Windows build is there: {config}", os.path.isfile(config), True)
    with tempfile.TemporaryDirectory() as made:
        step([cpack, "-B", made, "--config", config],
             env=dict(os.environ, TZ="Asia/Tokyo", SOURCE_DATE_EPOCH=str(EPOCH)))
        zips = [n for n in os.listdir(made) if n.endswith(".zip")]
        require(f"cpack makes the zip: {zips}", len(zips), 1)
        with zipfile.ZipFile(os.path.join(made, zips[0])) as z:
            dates = sorted({info.date_time for info in z.infolist()})
        check(f"in Asia/Tokyo, its DOS times are {EPOCH} in UTC", dates,
              [time.gmtime(EPOCH)[:6]])


def release_refusals(src):
    """the release command refuses a tree whose tracked files differ from
    its commit, unless given --allow-dirty, and a release folder that holds
    the tree; in a worktree it makes its files from the commit alone (see
    release_in_worktree)

    In a fresh git repository holding a copy of the source: a changed
    tracked file is refused, named, with nothing built; `--allow-dirty` gets
    past that; a release folder that is the tree or holds it is refused, and
    the tree is left whole.  In a git worktree of it (`.git` a file) checked
    out under umask 077, with untracked files, at a commit whose author date
    is older than its commit date (as after a rebase), run by a caller whose
    `CC`, `CXX`, flags, build type, generator and toolchain file are marked
    and who gives no `SOURCE_DATE_EPOCH`, with stand-ins for CMake and
    CPack, the release command makes its files: no mark reaches CMake, the
    builds and the source tarball's members are dated by the commit date,
    and the source tarball holds the tracked files alone, 0755 where git's
    index says 100755; a change staged there is refused."""
    # Without its own tools the release command stops before it gets this far.
    need("git", *TOOLS)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as scratch:
        parent = os.path.join(scratch, "parent")
        tree = os.path.join(parent, "charcode")
        alone = committed_copy(src, tree)
        git = ["git", "-C", tree]
        with open(os.path.join(tree, "README.md"), "a", encoding="utf-8") as f:
            f.write("\nA line not committed.\n")

        # A cmake that notes that a build was started, and fails.
        cmake, started = noting_cmake(scratch)

        def snapshot():
            """The copy's files and their bytes."""
            found = {}
            for folder, _, files in os.walk(tree):
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        found[os.path.relpath(os.path.join(folder, name), tree)] = f.read()
            return found

        before = snapshot()
        out = os.path.join(scratch, "out")
        # What is asked, what the message must say, whether a build starts.
        for what, args, said, builds in (
                ("a changed tracked file", [out], ["README.md", "--allow-dirty"], False),
                ("--allow-dirty", ["--allow-dirty", out], [], True),
                ("OUT the tree itself", ["--allow-dirty", tree], ["holds the source tree"], False),
                ("OUT the tree's parent", ["--allow-dirty", parent], ["holds the source tree"],
                 False),
                ("OUT a folder of the tree", ["--allow-dirty", os.path.join(tree, "src")],
                 ["is not a release folder"], False),
                ("OUT the tree's .git", ["--allow-dirty", os.path.join(tree, ".git")],
                 ["is not a release folder"], False)):
            if os.path.exists(started):
                os.unlink(started)
            shutil.rmtree(out, ignore_errors=True)
            status, stdout, stderr = release_with(tree, cmake, "/bin/false", *args,
                                                  env=dict(os.environ), allow_dirty=False)
            message = stdout + stderr
            if not check(f"{what}: status {status}, its message says {said},"
                         f" {'a' if builds else 'no'} build is started",
                         (status != 0, [w for w in said if w in message],
                          os.path.exists(started)), (True, said, builds)):
                print(message)
            check(f"{what}: the copy is intact", snapshot() == before, True)
            if args[-1] == out and not builds:
                check(f"{what}: {out} is not made", os.path.exists(out), False)

        release_in_worktree(scratch, git, alone)


# Stand-ins for CMake and CPack, for a whole run of the release command
# that builds nothing.  The cmake logs its arguments, its environment and
# its umask,
# and a configure makes the CPackConfig.cmake that the release command reads
# the version and the manifests' fields from (two of them over two lines,
# one with CMake's escaped quotes), noting a toolchain file; the cpack makes empty packages
# named as cpack names them (a zip holding the files the MSI is made of,
# dated alike in every run; an RPM package only where rpmbuild is on PATH,
# as CPack's generator needs it).
STAND_IN_CMAKE = """#!/bin/sh
{{ echo "$@"; env; echo "umask $(umask)"; }} >>'{log}'
[ "$1" = -S ] || exit 0
for arg; do
	[ "$last" = -B ] && out=$arg
	last=$arg
done
cat >"$out/CPackConfig.cmake" <<'END'
set(CPACK_PACKAGE_DESCRIPTION "A stand-in
over two lines")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://stand-in.example/charcode")
set(CPACK_PACKAGE_VENDOR "the \\"stand-in\\" authors")
set(CPACK_PACKAGE_VERSION "0.0.0")
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_SUMMARY "Stands in
for the summary")
END
case "$*" in *-DCMAKE_TOOLCHAIN_FILE=*) touch "$out/for-windows" ;; esac
"""
STAND_IN_CPACK = """#!/bin/sh
if [ -e for-windows ]; then
	exec '{python}' -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
	for name in ("charcode.exe", "README.md", "LICENSE"):
		z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), "stand-in")' \
		charcode-0.0.0-win64.zip
elif [ "$*" = "-G RPM" ]; then
	command -v rpmbuild >/dev/null || exit 1
	: >charcode-0.0.0-1.any.rpm
else
	: >charcode_0.0.0_any.deb
	: >charcode-0.0.0-Linux-any.tar.gz
fi
"""
# The release files that a run with the stand-ins makes.
STAND_INS_MAKE = sorted([*file_names("0.0.0", arch="any", machine="any").values(), SUMS])
# The worktree's commit, as a rebase leaves one: written at one date,
# committed at a later one, which is the release's date.
AUTHORED, COMMITTED = 1704067200, 1735689600
# A caller whose compilers, flags, build type, generator and toolchain
# would each reach CMake through the environment; every value holds MARK.
MARK = "caller-mark"
MARKED = {name: f"/{MARK}/{name}" for name in (
    "CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_BUILD_TYPE",
    "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE")}


def release_in_worktree(scratch, git, alone):
    """A git worktree, where .git is a file, checked out under umask 077 (its
    files 0600 and 0700), with untracked files in it, at a commit whose
    author date is not its commit date, is a clean checkout: the release
    command, run there by a caller whose build variables are marked and who
    gives no SOURCE_DATE_EPOCH, with stand-ins for CMake and CPack, makes
    its release files; none of the caller's variables reaches CMake; the
    builds and the source tarball are dated by the commit date; the source
    tarball holds the tracked files alone, 0755 where git's index says
    100755.  A change staged there is refused, naming its file."""
    tree = os.path.join(scratch, "worktree")
    step([*git, "commit", "-q", "--allow-empty", "-m", "Committed after it was written"],
         env=dict(alone, GIT_AUTHOR_DATE=f"@{AUTHORED} +0000",
                  GIT_COMMITTER_DATE=f"@{COMMITTED} +0000"))
    step(["sh", "-c", 'umask 077 && exec "$@"', "sh", *git, "worktree", "add", "-q", "--detach",
          tree], env=alone)
    require("the worktree's .git is a file", os.path.isfile(os.path.join(tree, ".git")), True)
    require(f"the worktree's commit was written at {AUTHORED} and committed at {COMMITTED}",
            step(["git", "-C", tree, "log", "-1", "--format=%at %ct"], env=alone).decode().split(),
            [str(AUTHORED), str(COMMITTED)])
    os.makedirs(os.path.join(tree, "obj"))
    untracked = ("notes.txt", "obj/made.o")
    for name in untracked:
        with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
            f.write("untracked\n")
    log = os.path.join(scratch, "stand-in-cmake.log")
    stand_ins = release_stand_ins(scratch)

    def release(out):
        status, stdout, stderr = release_with(
            tree, stand_ins["cmake"], stand_ins["cpack"], out, allow_dirty=False,
            env={k: v for k, v in dict(alone, **MARKED).items() if k != "SOURCE_DATE_EPOCH"})
        return status, stdout + stderr

    out = os.path.join(scratch, "from-worktree")
    status, message = release(out)
    made = sorted(os.listdir(out)) if os.path.isdir(out) else []
    if status != 0:
        print(message)
    require(f"in the worktree, with untracked files, it makes its files: status {status},"
            f" {' '.join(made)}", (status, made), (0, STAND_INS_MAKE))
    with open(log, encoding="utf-8") as f:
        logged = f.read().splitlines()
    reached = sorted({line for line in logged if MARK in line})
    check("none of the caller's build variables reaches CMake", reached, [])
    top = "charcode-0.0.0"
    with tarfile.open(os.path.join(out, top + ".tar.gz")) as tar:
        members = tar.getmembers()
    check(f"the builds and the source tarball's members are dated {COMMITTED}, the commit date",
          (sorted({line for line in logged if line.startswith("SOURCE_DATE_EPOCH=")}),
           sorted({m.mtime for m in members})), ([f"SOURCE_DATE_EPOCH={COMMITTED}"], [COMMITTED]))
    packed = {m.name for m in members}
    check("the untracked files are not packed",
          [name for name in untracked if f"{top}/{name}" in packed], [])
    source_members(members, top, source_files(tree))

    with open(os.path.join(tree, "README.md"), "a", encoding="utf-8") as f:
        f.write("\nA line staged, not committed.\n")
    step(["git", "-C", tree, "add", "README.md"], env=alone)
    os.unlink(log)
    status, message = release(os.path.join(scratch, "staged"))
    if not check(f"a change staged in the worktree is refused, naming it: status {status},"
                 " no build started", (status != 0, "README.md" in message,
                                       os.path.exists(log)), (True, True, False)):
        print(message)


# What the stand-ins run by name, beside git, which the release command
# lists the source with.
STAND_INS_RUN = ("cat", "env", "touch")


# The tools that the release command runs, beyond CMake, the native
# compiler and git, each with the package that its message must name: the
# Windows build's compiler, resource compiler and strip, what CPack's
# Debian generator runs, rpmbuild, and what makes and reads the MSI.
RELEASE_TOOLS = {
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64",
    "x86_64-w64-mingw32-windres": "g++-mingw-w64-x86-64",
    "x86_64-w64-mingw32-strip": "g++-mingw-w64-x86-64",
    "dpkg-shlibdeps": "dpkg-dev", "file": "file", "rpmbuild": "rpm", "wixl": "wixl",
    "msibuild": "msitools", "faketime": "faketime", "msiinfo": "msitools"}


def release_needs_tools(src):
    """the release command stops before it builds or empties anything when a
    tool it runs is missing, naming each with its package, and its own list
    is whole

    Over the tools the release runs (`RELEASE_TOOLS` here: the mingw-w64
    compiler, windres and strip, dpkg-shlibdeps, file, rpmbuild, wixl,
    msibuild, faketime, msiinfo; the compilers that
    `cmake/mingw-w64-x86_64.cmake` names among them): with every one
    missing from PATH, and with each alone missing, it stops before it
    builds or empties anything, in one message naming each missing tool
    with its package (rpmbuild's is rpm, windres's g++-mingw-w64-x86-64)
    and no other, whether OUT is not there (it is not made) or holds a
    release made before (kept byte for byte); and, with stand-ins for CMake
    and CPack (whose RPM needs rpmbuild, as CPack's does), a PATH of git,
    what the stand-ins run and the release command's own list (`TOOLS` in
    `packaging/release.py`) alone is enough for a whole release, so a tool
    the release runs cannot be left off the list; and so it is with a wixl
    that writes an empty Environment table itself, as wixl 0.106 does and
    0.101 does not: either way the MSI's Environment table holds one row,
    PATH's."""
    need("git")
    with open(os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake"), encoding="utf-8") as f:
        compilers = re.findall(r"^set\(CMAKE_\w+_COMPILER (\S+)\)", f.read(), re.M)
    check(f"the Windows build's compilers, {', '.join(compilers)}, are among the tools the"
          " release needs: those that are not",
          [tool for tool in compilers if tool not in RELEASE_TOOLS], [])
    with tempfile.TemporaryDirectory() as scratch:
        cmake, started = noting_cmake(scratch)
        parent = os.path.join(scratch, "parent")
        out = os.path.join(parent, "out")

        def path_of(tools):
            """A PATH of one folder that holds links to those of `tools` that
            this machine has; and those it holds."""
            folder = tempfile.mkdtemp(dir=scratch)
            there = [tool for tool in tools if shutil.which(tool)]
            for tool in there:
                os.symlink(shutil.which(tool), os.path.join(folder, tool))
            return folder, there

        every = [f"{tool} (install {package})" for tool, package in RELEASE_TOOLS.items()]
        for what, others in [("every tool missing", [])] + [
                (f"{tool} missing", [t for t in RELEASE_TOOLS if t != tool])
                for tool in RELEASE_TOOLS]:
            path, there = path_of(["git", *others])
            named = [f"{t} (install {p})" for t, p in RELEASE_TOOLS.items() if t not in there]
            for kept in ("no OUT", "OUT holding a release made before"):
                shutil.rmtree(parent, ignore_errors=True)
                os.makedirs(parent)
                if kept != "no OUT":
                    os.makedirs(out)
                    earlier_release(out)
                before = folder_bytes(parent)
                if os.path.exists(started):
                    os.unlink(started)
                status, stdout, stderr = release_with(
                    src, cmake, "/bin/false", out,
                    env=dict(os.environ, PATH=path, SOURCE_DATE_EPOCH=str(EPOCH)))
                said = stdout + stderr
                if not check(f"{what}, {kept}: status {status}, one line naming"
                             f" {', '.join(named)} and no other tool, no build started, and OUT"
                             " as it was",
                             (status != 0, len(said.splitlines()), [n for n in every if n in said],
                              os.path.exists(started), folder_bytes(parent)),
                             (True, 1, named, False, before)):
                    print(said)

        if not all([optional(tool, "a whole release over the list's tools alone")
                    for tool in TOOLS]):
            return
        stand_ins = release_stand_ins(scratch)
        path, _ = path_of(["git", *STAND_INS_RUN, *TOOLS])
        # As wixl 0.106 does, and 0.101 does not: an empty Environment
        # table in the MSI it writes.
        other = tempfile.mkdtemp(dir=scratch)
        stand_in(other, "wixl", WIXL_WITH_ENVIRONMENT.format(wixl=shutil.which("wixl")))
        for what, first in (("wixl as it is", []),
                            ("a wixl that writes an empty Environment table", [other])):
            shutil.rmtree(parent, ignore_errors=True)
            status, stdout, stderr = release_with(
                src, stand_ins["cmake"], stand_ins["cpack"], "--url", BASE, out,
                env=dict(os.environ, PATH=os.pathsep.join([*first, path]),
                         SOURCE_DATE_EPOCH=str(EPOCH)))
            made = paths_in(out) if os.path.isdir(out) else []
            if not check(f"with PATH holding git, {', '.join(STAND_INS_RUN)} and"
                         f" {', '.join(TOOLS)} alone, and {what}, a whole release: status"
                         f" {status}, its files made", (status, made),
                         (0, sorted([*STAND_INS_MAKE, *MANIFESTS]))):
                print(stdout + stderr)
                continue
            msi = os.path.join(out, file_names("0.0.0")["msi"])
            rows = step(["msiinfo", "export", msi, "Environment"]).decode().splitlines()[3:]
            check(f"{what}: the MSI's Environment table holds one row, PATH's",
                  [row.split("\t")[0] for row in rows], ["PATH"])


# A wixl that runs the real one ({wixl}), then adds an empty Environment
# table to the MSI, with the columns that wixl 0.106 gives it.
WIXL_WITH_ENVIRONMENT = ("#!/bin/sh\n"
                         "'{wixl}' \"$@\" || exit\n"
                         "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && msi=$2; shift; done\n"
                         # A wixl that writes the table itself needs no help.
                         "tables=$(msiinfo tables \"$msi\") || exit\n"
                         "case \"\n$tables\n\" in *\"\nEnvironment\n\"*) exit;; esac\n"
                         "exec msibuild \"$msi\" -q 'CREATE TABLE `Environment`"
                         " (`Environment` CHAR(72) NOT NULL, `Name` CHAR(64) NOT NULL LOCALIZABLE,"
                         " `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL"
                         " PRIMARY KEY `Environment`)'\n")


def release_stand_ins(folder):
    """The stand-ins for CMake and CPack, in folder: {"cmake": path, "cpack":
    path}, the cmake logging to folder/stand-in-cmake.log."""
    log = os.path.join(folder, "stand-in-cmake.log")
    return {name: stand_in(folder, "stand-in-" + name, script) for name, script in (
        ("cmake", STAND_IN_CMAKE.format(log=log)),
        ("cpack", STAND_IN_CPACK.format(python=sys.executable)))}


def folder_bytes(folder):
    """Everything in folder, hidden or not: each path there with its bytes
    (None for a folder)."""
    found = {}
    for within, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(within, name)
            data = None
            if not os.path.isdir(path):
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, folder)] = data
    return found


def refused(what, status, said, named):
    """A refusal: a status other than 0, one line that names each of named,
    and no traceback."""
    lines = said.splitlines()
    if not check(f"{what}: status {status}, one line of message naming {named}",
                 (status != 0, len(lines), [n for n in named if n in said]),
                 (True, 1, named)):
        print(said)


# Addresses that --url must refuse, each with what its message must name.
BAD_ADDRESSES = (
    ("a fragment", "https://a.example/x#frag/", "https://a.example/x#frag/"),
    ("a query", "https://a.example/x?y=1/", "https://a.example/x?y=1/"),
    ("an empty query", "https://a.example/x?/", "https://a.example/x?/"),
    ("no host", "https:////", "https:////"),
    ("no host but a path", "https:///charcode/", "https:///charcode/"),
    ("a port but no host", "https://:443/x/", "https://:443/x/"),
    ("another scheme", "ftp://a.example/x/", "ftp://a.example/x/"),
    ("no scheme", "a.example/x/", "a.example/x/"),
    ("a scheme without //", "https:a.example/x/", "https:a.example/x/"),
    ("a user and password", "https://me:secret@a.example/x/", "me:secret@a.example"),
    ("a port out of range", "https://a.example:99999/x/", "a.example:99999"),
    ("a broken IPv6 host", "https://[::1/x/", "https://[::1/x/"),
    ("a control character", "https://a.example/\x01x/", "U+0001"),
    ("a tab", "https://a.example/\tx/", "U+0009"),
    ("a space", "https://a.example/a b/", "U+0020"),
    ("a line separator", "https://a.example/\u2028/", "U+2028"),
    ("a byte that is not UTF-8", b"https://a.example/\xff/", "U+DCFF"),
    ("nothing", "", "''"),
    ("a bare ? at its end", "https://a.example/x?", "https://a.example/x?"),
    ("a bare # at its end", "https://a.example/x#", "https://a.example/x#"),
    ("a bare ? and #", "https://a.example/x?#", "https://a.example/x?#"),
    ("a bare ? after the host", "https://a.example?", "https://a.example?"),
    ("a bare # after the host", "https://a.example#/x/", "https://a.example#/x/"),
    ("port 0", "https://a.example:0/x/", "port 0"),
    ("a host with < and >", "https://ho<st>/x/", "'ho<st>' is not a host name"),
    ("a host with braces", "https://h{o}st/x/", "'h{o}st' is not a host name"),
    ("a host with an underscore", "https://a_b.example/x/", "'a_b.example' is not a host"),
    ("a host label that starts with -", "https://-a.example/x/", "'-a.example' is not a host"),
    ("an empty host label", "https://a..example/x/", "'a..example' is not a host"),
    ("a host label of 64 characters", f"https://{'a' * 64}.example/x/", f"'{'a' * 64}.example'"),
    ("a host IDNA refuses", "https://\ufffd.example/x/", "'\ufffd.example' is not a host"),
    ("an IPv4 address out of range", "https://256.0.0.1/x/", "'256.0.0.1' is not a host"),
    ("an IPv6 address with a zone", "https://[fe80::1%25eth0]/x/", "is not a host name"),
    ("an address of a future IP", "https://[v1.x]/x/", "'v1.x' is not a host name"),
    ("a backslash", "https://host\\evil/x/", "a backslash"),
    ("a backslash in the path", "https://a.example/x\\y/", "a backslash"),
    ("a bad percent-escape", "https://a.example/%zz/", "%zz, which is not %"),
    ("a short percent-escape at its end", "https://a.example/x%4", "%4, which is not %"),
)


def release_inputs(src, version):
    """the release command refuses each bad --url and SOURCE_DATE_EPOCH,
    naming it, with nothing built, and takes good ones

    With stand-ins for CMake and CPack: each bad `--url` (a query, a
    fragment, a bare `?` or `#` in each place, no host, another scheme, a
    user, a port out of range, port 0, a broken IPv6 host, a host that is
    not a host name (`<`, `{`, `_`, a label that starts with `-`, an empty
    one, one of 64 characters, one IDNA refuses), nor an IPv4 address (256)
    or IPv6 one (with a zone, or a future IP), a backslash in the host or
    the path, a bad percent-escape (`%zz`, `%4` at its end), a control
    character, a tab, a space, a line separator, a byte that is not UTF-8,
    nothing, a download address of 2049 characters) and each bad
    `SOURCE_DATE_EPOCH` (empty; not ASCII digits: `²`, `١٢٣`, `1e20`, `-1`,
    `0x10`, a leading space; before 1980: 1979, 0; an hour ahead of the
    clock; past 2106: 2^32, 99999999999; 5,000 digits, and 5,000 zeros
    before a good date) is refused in one line naming it, with no build
    started and no folder made; a `BASE` with an IPv6 host and a port, or
    a percent-escape, is taken; a `BASE` without its final
    `/` gives the manifests that it gives with it, byte for byte; a `BASE`
    that makes a 2048-character address is taken; one outside ASCII is in
    winget's YAML in UTF-8, with no escape; 1980-01-01 and now are taken;
    values of `CPackConfig.cmake` over two lines and with escaped quotes are
    read."""
    need("git", *TOOLS)
    with tempfile.TemporaryDirectory() as scratch:
        cmake, started = noting_cmake(scratch)
        out = os.path.join(scratch, "out")
        # The longest BASE that each download address fits.
        longest = 2048 - len(file_names(version)["msi"])
        fit = "https://a.example/" + "x" * (longest - len("https://a.example/") - 1) + "/"
        now = int(time.time())
        cases = [(f"--url with {what}", ["--url", url], EPOCH, [said])
                 for what, url, said in BAD_ADDRESSES]
        cases.append(("--url one character too long", ["--url", fit[:-1] + "x/"], EPOCH,
                      ["2049 characters, over the 2048"]))
        cases += [(f"SOURCE_DATE_EPOCH {date!r}", [], date, [repr(date) if bad else date])
                  for date, bad in (("²", True), ("١٢٣", True), ("1e20", True), ("-1", True),
                                    ("0x10", True), (" 1767225600", True),
                                    ("315532799", False), ("0", False),
                                    (str(now + 3600), False), ("4294967296", False),
                                    ("99999999999", False))]
        cases += [(f"SOURCE_DATE_EPOCH {what}", [], date, said) for what, date, said in (
            ("empty", "", ["SOURCE_DATE_EPOCH is set but empty"]),
            ("of 5,000 digits", "1" * 5000, ["SOURCE_DATE_EPOCH, 11111111111111111111..."
                                             " (5000 characters), is not between"]),
            ("of 5,000 zeros and a good date", "0" * 5000 + str(EPOCH),
             ["(5010 characters), is not between"]))]
        for what, args, date, said in cases:
            if os.path.exists(started):
                os.unlink(started)
            status, stdout, stderr = release_with(
                src, cmake, "/bin/false", *args, out,
                env=dict(os.environ, SOURCE_DATE_EPOCH=str(date)))
            refused(what, status, stdout + stderr, said)
            check(f"{what}: no build is started, {out} is not made",
                  (os.path.exists(started), os.path.exists(out)), (False, False))

        # Good ones, each run whole with the stand-ins.
        stand_ins = release_stand_ins(scratch)
        made = {}
        for what, url, date in (("with its final /", BASE, EPOCH),
                                ("without its final /", BASE.rstrip("/"), EPOCH),
                                ("2048 characters with the file's name", fit, EPOCH),
                                ("outside ASCII", "https://bücher.example/charcode/😀/", EPOCH),
                                ("an IPv6 host and a port", "https://[2001:db8::1]:8443/c/", EPOCH),
                                ("a percent-escape", "https://a.example/char%20code/", EPOCH),
                                ("the earliest date", BASE, 315532800),
                                ("the date now", BASE, now)):
            folder = os.path.join(scratch, f"good-{len(made)}")
            status, stdout, stderr = release_with(
                src, stand_ins["cmake"], stand_ins["cpack"], "--url", url, folder,
                env=dict(os.environ, SOURCE_DATE_EPOCH=str(date)))
            if not check(f"--url {url[:60]!r}, SOURCE_DATE_EPOCH {date} ({what}): status 0",
                         status, 0):
                print(stdout + stderr)
                continue
            made[what] = folder_bytes(folder)
        manifests = list(MANIFESTS)
        one, two = (made.get(what, {}) for what in ("with its final /", "without its final /"))
        check("a BASE without its final / gives the same manifests as with it",
              [name for name in manifests if one.get(name) != two.get(name) or name not in one],
              [])
        installer = made.get("outside ASCII", {}).get(WINGET_FILES["installer"]) or b""
        address = "https://bücher.example/charcode/😀/charcode-0.0.0-win64.zip"
        check("an address outside ASCII is in winget's YAML in UTF-8, with no escape",
              (f'InstallerUrl: "{address}"'.encode() in installer, b"\\u" in installer),
              (True, False))
        locale = made.get("with its final /", {}).get(WINGET_FILES["defaultLocale"]) or b""
        locale = locale.decode()
        check("CPackConfig.cmake's values over two lines and with escaped quotes are read",
              ('Publisher: "the \\"stand-in\\" authors"' in locale,
               'ShortDescription: "Stands in\\nfor the summary"' in locale), (True, True))


# A cmake that notes its start and waits, to be interrupted.
WAITING_CMAKE = """#!/bin/sh
echo "$$ $@" >> '{started}'
exec sleep 60
"""


def alive(pid):
    """Whether the process is there, and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def finished_release(src, stand_ins, folder):
    """A release made by the stand-ins in folder, with --url; its files and
    their bytes."""
    status, stdout, stderr = release_with(src, stand_ins["cmake"], stand_ins["cpack"],
                                          "--url", BASE, folder)
    if status != 0:
        print(stdout + stderr)
    require(f"a release is made in {folder}: status {status}", status, 0)
    return folder_bytes(folder)


def release_folder(src):
    """the release command replaces a release made before only once the new
    one is whole, and nothing else

    With stand-ins for CMake and CPack, over a finished release: a user's
    file or folder beside it, a user's folder whose own `SHA256SUMS` lists
    its files, one whose `SHA256SUMS` is not sums, and a release file
    changed since are refused in one line naming it, with no build started
    and the folder as it was; an OUT in a file is refused; a failing build,
    and Ctrl-C, SIGTERM and SIGHUP (each to the group, and SIGTERM and
    SIGHUP to the release command alone) during the build, leave the
    release byte for byte with nothing beside it, with no traceback (a
    signal's status: 128 and its number; and one line), the builds ended
    with the run; over a release with an earlier
    version's file it makes its files and no other, prints their paths one a
    line with `SHA256SUMS` last, and, run under umask 077, its tools see 022
    while the files it writes itself follow the caller's umask: 0600."""
    need("git", *TOOLS)
    with tempfile.TemporaryDirectory() as scratch:
        stand_ins = release_stand_ins(scratch)
        cmake, started = noting_cmake(scratch)
        parent = os.path.join(scratch, "parent")
        out = os.path.join(parent, "out")
        finished = finished_release(src, stand_ins, os.path.join(scratch, "finished"))
        release_names = sorted(finished)

        def as_out(files):
            """What out's parent holds when out holds files."""
            return {"out": None, **{os.path.join("out", k): v for k, v in files.items()}}

        def lay(files):
            """out holds files, and nothing else is in its parent."""
            shutil.rmtree(parent, ignore_errors=True)
            lay_folder(out, files)

        photo = b"\xff\xd8 a user's photo\n"
        own_sums = sum_line(hashlib.sha256(photo).hexdigest(), "photo.jpg").encode()
        changed = dict(finished, **{"charcode.json": b"{}\n"})
        for what, files, named in (
                ("a user's file beside a release", dict(finished, **{"notes.txt": b"mine\n"}),
                 ["notes.txt"]),
                ("a user's folder beside a release", dict(finished, **{"photos": None}),
                 ["photos"]),
                ("a user's folder, with a SHA256SUMS of its own",
                 {"photo.jpg": photo, "SHA256SUMS": own_sums}, ["photo.jpg"]),
                ("a user's folder, with a SHA256SUMS of another kind",
                 {"photo.jpg": photo, "SHA256SUMS": b"not sums\n"}, ["SHA256SUMS"]),
                ("a release file changed since", changed, ["charcode.json"])):
            lay(files)
            if os.path.exists(started):
                os.unlink(started)
            status, stdout, stderr = release_with(src, cmake, "/bin/false", "--url", BASE, out)
            refused(what, status, stdout + stderr, named)
            check(f"{what}: no build is started, {out} is as it was and nothing is beside it",
                  (os.path.exists(started), folder_bytes(parent)), (False, as_out(files)))

        shutil.rmtree(parent)
        with open(parent, "w", encoding="utf-8") as f:
            f.write("a file\n")
        status, stdout, stderr = release_with(src, cmake, "/bin/false", out)
        refused("OUT in a file", status, stdout + stderr, [f"{parent} is not a folder"])
        check("OUT in a file: no build is started, the file is kept",
              (os.path.exists(started), os.path.isfile(parent)), (False, True))
        os.unlink(parent)

        # Failures over a finished release.
        whole = as_out(finished)
        lay(finished)
        status, stdout, stderr = release_with(src, "/bin/false", "/bin/false", "--url", BASE, out)
        said = stdout + stderr
        if not check(f"a failing build: status {status}, no traceback, the release kept byte"
                     " for byte and nothing beside it",
                     (status != 0, "Traceback" in said, folder_bytes(parent)),
                     (True, False, whole)):
            print(said)

        waiting = stand_in(scratch, "waiting-cmake", WAITING_CMAKE.format(started=started))
        # Ctrl-C, as a terminal sends it, a closed terminal's SIGHUP, and
        # SIGTERM: each to the whole group; and SIGTERM and SIGHUP to the
        # release command alone, as `kill` sends them, which its builds
        # must not outlast.
        for signum, to in ((signal.SIGINT, os.killpg), (signal.SIGTERM, os.killpg),
                           (signal.SIGHUP, os.killpg), (signal.SIGTERM, os.kill),
                           (signal.SIGHUP, os.kill)):
            name = signal.Signals(signum).name + (" to it alone" if to is os.kill else "")
            if os.path.exists(started):
                os.unlink(started)
            proc = subprocess.Popen(release_argv(src, waiting, "/bin/false", "--allow-dirty",
                                                 "--url", BASE, out), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True,
                                    env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
            def starts():
                """The builds' configures started so far."""
                if not os.path.exists(started):
                    return 0
                with open(started, encoding="utf-8") as f:
                    return len(f.read().splitlines())

            try:
                # Both, as a tool that one of them had yet to start would
                # not get the signal.
                require(f"{name}: both builds were started",
                        until(lambda: starts() == 2 or proc.poll() is not None, A_TOOL)
                        and starts(), 2)
                to(proc.pid, signum)
                said = proc.communicate(timeout=A_TOOL)[0].decode(errors="replace")
            finally:
                reap(proc)
            with open(started, encoding="utf-8") as f:
                builds = [int(line.split()[0]) for line in f]
            if not check(f"{name} during the build: status {proc.returncode}, no traceback, one"
                         " line saying so, the release kept byte for byte and nothing beside it,"
                         " and its builds ended with it",
                         (proc.returncode, "Traceback" in said, len(said.splitlines()),
                          f"interrupted by {signal.Signals(signum).name}" in said,
                          folder_bytes(parent), until(lambda: not any(map(alive, builds)),
                                                      PROMPTLY)),
                         (128 + signum, False, 1, True, whole, True)):
                print(said)

        # Over a release made before, with a file of an earlier version too,
        # by a caller whose umask is 077.
        lay(finished)
        earlier_release(out)
        log = os.path.join(scratch, "stand-in-cmake.log")
        os.unlink(log)
        status, stdout, stderr = release_with(src, stand_ins["cmake"], stand_ins["cpack"],
                                              "--url", BASE, out,
                                              wrap=umask_wrap(0o077))
        if status != 0:
            print(stdout + stderr)
        with open(log, encoding="utf-8") as f:
            umasks = sorted({line for line in f.read().splitlines() if line.startswith("umask")})
        modes = sorted({f"{os.stat(os.path.join(out, name)).st_mode & 0o777:04o}"
                        for name in ("SHA256SUMS", "charcode-0.0.0.tar.gz", "charcode.json")})
        check("by a caller with umask 077, the tools run under 022, and the files it writes"
              " itself are 0600, by the caller's", (umasks, modes), (["umask 0022"], ["0600"]))
        files = [name for name, data in finished.items() if data is not None]
        check("over a release made before, it makes its files and no other, and nothing"
              " beside them", (status, sorted(folder_bytes(parent))),
              (0, sorted(["out", *(os.path.join("out", k) for k in release_names)])))
        check("it prints the paths of the files it made, one a line, SHA256SUMS last",
              stdout.splitlines(), [os.path.join(out, name) for name in
                                    sorted(n for n in files if n != "SHA256SUMS")]
              + [os.path.join(out, "SHA256SUMS")])


# Set-ups for the release command in a mount and PID namespace of its own,
# each a shell script run before it ($@), with the folders in variables:
# OUT made read-only (a bind mount); OUT's parent read-only, OUT not there;
# OUT on a file system (a tmpfs) that it fills, with 16 KiB left, copied out
# to AFTER when the run ends, as the tmpfs ends with the namespace; OUT a
# mount point, copied out alike; one of OUT's release files a mount point,
# which cannot be moved; and a /dev/shm holding a stale faketime
# semaphore for each PID the run can get.
IN_NAMESPACE = """set -e
{setup}
set +e
"$@"
status=$?
{after}
exit $status
"""
READ_ONLY = 'mount -n --bind "$OUT" "$OUT"\nmount -n -o remount,bind,ro "$OUT"'
PARENT_READ_ONLY = ('mount -n --bind "$PARENT" "$PARENT"\n'
                    'mount -n -o remount,bind,ro "$PARENT"')
COPY_OUT = 'cp -a "$DISK/." "$AFTER"'
FULL_DISK = """mount -n -t tmpfs -o size=2m tmpfs "$DISK"
cp -a "$FINISHED" "$DISK/out"
free=$(df --output=avail -B1 "$DISK" | tail -n 1)
head -c $((free - 16384)) /dev/zero >"$DISK/filler" || :"""
MOUNT_POINT = """mount -n -t tmpfs tmpfs "$DISK"
mkdir "$DISK/out"
mount -n -t tmpfs tmpfs "$DISK/out"
cp -a "$FINISHED/." "$DISK/out\""""
BUSY_FILE = 'mount -n --bind "$OUT/charcode.json" "$OUT/charcode.json"'
STALE_SEMAPHORES = """mount -n -t tmpfs tmpfs /dev/shm
i=1
while [ $i -le 5000 ]; do : >/dev/shm/sem.faketime_sem_$i; i=$((i + 1)); done"""


def release_mounts(src):
    """the release command on file systems that fail it, in a mount and PID
    namespace of its own, as root (it skips without it)

    With stand-ins: a read-only OUT holding a release, and a missing OUT in
    a read-only folder, are refused in one line with no build started; a
    full disk (a tmpfs with 16 KiB left) under a finished release leaves it
    byte for byte, with nothing beside it, naming the error; an OUT that is
    a mount point holding a release gets the new one; in such an OUT, a run
    killed (SIGKILL) in the middle of moving the new files in leaves its
    work there and a SHA256SUMS, if any, that holds, and the next run there
    makes its release and nothing else; a release file that is a mount
    point, which cannot be moved, puts back those moved before it; a stale
    faketime semaphore for every PID stops the faketime program but not the
    release: not the MSI."""
    need("git", "unshare", "mount", *TOOLS)
    need_root("mounts in a namespace of its own")
    with tempfile.TemporaryDirectory() as scratch:
        # A run that is killed leaves its temporary folders: the runs are
        # given a TMPDIR in this one.
        os.environ["TMPDIR"] = os.path.join(scratch, "tmp")
        os.mkdir(os.environ["TMPDIR"])
        stand_ins = release_stand_ins(scratch)
        cmake, started = noting_cmake(scratch)
        folders = {name: os.path.join(scratch, name) for name in (
            "PARENT", "DISK", "AFTER", "FINISHED", "LEFT")}
        folders["OUT"] = os.path.join(folders["PARENT"], "out")
        finished = finished_release(src, stand_ins, folders["FINISHED"])
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH), **folders)

        def run(setup, after="", tools=stand_ins, out=folders["OUT"], lay=False, stepped=()):
            for name in ("PARENT", "DISK", "AFTER"):
                shutil.rmtree(folders[name], ignore_errors=True)
                os.makedirs(folders[name])
            if lay:
                shutil.copytree(folders["FINISHED"], folders["OUT"])
            if os.path.exists(started):
                os.unlink(started)
            status, stdout, stderr = release_with(
                src, tools["cmake"], tools["cpack"], "--url", BASE, out, env=env,
                wrap=["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                      "sh", "-c", IN_NAMESPACE.format(setup=setup, after=after), "sh",
                      *stepped])
            return status, stdout + stderr

        noting = {"cmake": cmake, "cpack": "/bin/false"}
        status, said = run(READ_ONLY, tools=noting, lay=True)
        refused("a read-only OUT holding a release", status, said, ["Read-only file system"])
        check("a read-only OUT: no build started, the release kept byte for byte",
              (os.path.exists(started), folder_bytes(folders["OUT"])), (False, finished))

        status, said = run(PARENT_READ_ONLY, tools=noting)
        refused("OUT not there, in a read-only folder", status, said, ["Read-only file system"])
        check("OUT not there, in a read-only folder: no build started, nothing made",
              (os.path.exists(started), os.listdir(folders["PARENT"])), (False, []))

        status, said = run(FULL_DISK, COPY_OUT,
                           out=os.path.join(folders["DISK"], "out"))
        after = folder_bytes(folders["AFTER"])
        if not check(f"a full disk: status {status}, no traceback, the release kept byte for"
                     " byte and nothing beside it", (status != 0, "Traceback" in said,
                                                     "No space left" in said, after),
                     (True, False, True, {"filler": after.get("filler"), "out": None, **{
                         os.path.join("out", k): v for k, v in finished.items()}})):
            print(said)

        status, said = run(MOUNT_POINT, COPY_OUT,
                           out=os.path.join(folders["DISK"], "out"))
        if not check(f"OUT a mount point holding a release: status {status}, its files made",
                     (status, sorted(folder_bytes(os.path.join(folders["AFTER"], "out")))),
                     (0, sorted(finished))):
            print(said)

        # Killed in the middle of moving the new files in: after the old
        # ones have moved out, and two new ones in.
        step = len({name.split("/")[0] for name in finished}) + 1 + 2
        status, said = run(MOUNT_POINT, COPY_OUT, out=os.path.join(folders["DISK"], "out"),
                           stepped=[sys.executable, "-c", STEPPED, str(step),
                                    str(signal.SIGKILL), os.path.join(scratch, "count")])
        left = os.path.join(folders["AFTER"], "out")
        check(f"OUT a mount point, a run killed as it moves the new files in: status {status},"
              " its work left there, and a SHA256SUMS there holds for the files beside it",
              (status, release.WORK in os.listdir(left), sums_hold(left) is not False),
              (128 + signal.SIGKILL, True, True))
        shutil.rmtree(folders["LEFT"], ignore_errors=True)
        shutil.copytree(folders["AFTER"], folders["LEFT"], symlinks=True)
        status, said = run(MOUNT_POINT.replace("$FINISHED/.", "$LEFT/out/."), COPY_OUT,
                           out=os.path.join(folders["DISK"], "out"))
        if not check(f"OUT a mount point, the next run: status {status}, its release there,"
                     " and nothing else", (status, folder_bytes(os.path.join(folders["AFTER"],
                                                                              "out"))),
                     (0, finished)):
            print(said)

        status, said = run(BUSY_FILE, lay=True)
        refused("a release file that cannot be moved, after others were", status, said,
                ["Device or resource busy"])
        check("a release file that cannot be moved: the release kept byte for byte, and"
              " nothing beside it", os.listdir(folders["PARENT"]) == ["out"]
              and folder_bytes(folders["OUT"]) == finished, True)

        # That the stale semaphores stop the faketime program, then that
        # they do not stop the release.
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                            "sh", "-c", IN_NAMESPACE.format(setup=STALE_SEMAPHORES, after=""),
                            "sh", "faketime", "-f", "2026-01-01 00:00:00", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=A_TOOL)
        check(f"the faketime program fails over the stale semaphores: status {r.returncode}",
              (r.returncode != 0, b"sem_open" in r.stderr), (True, True))
        status, said = run(STALE_SEMAPHORES)
        made = sorted(os.listdir(folders["OUT"])) if os.path.isdir(folders["OUT"]) else []
        if not check(f"the release, over the stale semaphores: status {status}, its files made",
                     (status, made), (0, sorted(n for n in finished if "/" not in n))):
            print(said)


def lay_folder(folder, files):
    """Makes folder anew, holding files as folder_bytes() gives them."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in sorted(files.items()):
        path = os.path.join(folder, name)
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def other_release(files):
    """A release of another version than files, a finished one: its
    packages named for 0.0.1, its manifests named as files' are, every
    file's bytes other, and a SHA256SUMS of its own."""
    other = {name.replace("0.0.0", "0.0.1"): data if data is None else data + b" of 0.0.1\n"
             for name, data in files.items() if name != SUMS}
    other[SUMS] = "".join(sum_line(hashlib.sha256(data).hexdigest(), name)
                          for name, data in sorted(other.items()) if data is not None).encode()
    return other


def sums_hold(out):
    """What a SHA256SUMS in out says of the files beside it: None when
    there is none, else whether it lists exactly the files there (the
    release command's WORK folder aside) and `sha256sum -c` passes."""
    sums = os.path.join(out, SUMS)
    if not os.path.isfile(sums):
        return None
    r = subprocess.run(["sha256sum", "-c", "--quiet", SUMS], cwd=out, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=A_TOOL)
    listed = sorted(got[1] for got in read_sums(sums) if got)
    beside = [name for name in paths_in(out)
              if name != SUMS and not name.startswith(release.WORK + "/")]
    return r.returncode == 0 and listed == beside


# A cmake that waits, before it does anything, for the file GATE to be
# there (a minute at the most), then runs CMAKE.
GATED_CMAKE = """#!/bin/sh
i=0
while [ ! -e '{gate}' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
exec '{cmake}' "$@"
"""


def release_lock(src):
    """one release at a time in an OUT: a second run, started with the
    first or a second after it, stops at once with one line, and OUT then
    holds one release's files

    With stand-ins, the build held until the test lets it go: two runs,
    into a new OUT and into one holding a release of another version, each
    pair started together and a second apart.  While the builds are held,
    one run ends, with a status other than 0 and one line saying that
    another release is being made there; let go, the other makes its
    release: OUT then holds exactly its files, `sha256sum -c SHA256SUMS`
    passes there, and nothing is beside OUT."""
    need("git", *TOOLS)
    with tempfile.TemporaryDirectory() as scratch:
        stand_ins = release_stand_ins(scratch)
        finished = finished_release(src, stand_ins, os.path.join(scratch, "finished"))

        def pair(case):
            """Two runs of one case; what is seen of them."""
            kind, apart = case
            folder = os.path.join(scratch, f"{kind}-{apart}")
            os.makedirs(folder)
            gate = os.path.join(folder, "gate")
            cmake = stand_in(folder, "gated-cmake",
                             GATED_CMAKE.format(gate=gate, cmake=stand_ins["cmake"]))
            parent = os.path.join(folder, "parent")
            out = os.path.join(parent, "out")
            if kind == "existing":
                lay_folder(out, other_release(finished))
            else:
                os.makedirs(parent)
            procs = []
            try:
                for _ in RUNS:
                    procs.append(subprocess.Popen(
                        release_argv(src, cmake, stand_ins["cpack"], "--allow-dirty", "--url",
                                     BASE, out),
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))))
                    time.sleep(apart)
                # The one refused owes its line at once: it checks nothing
                # before the lock.
                one_ended = until(lambda: any(p.poll() is not None for p in procs), A_FEW_RUNS)
                ended = [p.poll() is not None for p in procs]
                with open(gate, "w", encoding="utf-8"):
                    pass
                said = [p.communicate(timeout=A_TOOL) for p in procs]
            finally:
                for proc in procs:
                    reap(proc)
            return {"one ended": one_ended, "ended": ended,
                    "statuses": [p.returncode for p in procs],
                    "said": [(o + e).decode(errors="replace") for o, e in said],
                    "beside": os.listdir(parent), "files": paths_in(out),
                    "sums hold": sums_hold(out)}

        cases = [(kind, apart) for kind in ("new", "existing") for apart in (0, 1)]
        with ThreadPoolExecutor(len(cases)) as pool:
            seen = list(pool.map(pair, cases))
        for (kind, apart), got in zip(cases, seen):
            what = f"two runs into {'a new OUT' if kind == 'new' else 'an OUT holding a release'}" \
                f", {'started together' if apart == 0 else 'a second apart'}"
            lost = [i for i, ended in enumerate(got["ended"]) if ended]
            if not check(f"{what}: while the builds are held, one run ends",
                         (got["one ended"], len(lost)), (True, 1)):
                print("\n".join(got["said"]))
                continue
            loser, winner = lost[0], 1 - lost[0]
            lines = got["said"][loser].splitlines()
            if not check(f"{what}: it says, in one line, that another release is being made"
                         " there; the other makes its release",
                         (got["statuses"][loser] != 0, len(lines),
                          "another release is being made in" in got["said"][loser],
                          got["statuses"][winner]), (True, 1, True, 0)):
                print("\n".join(got["said"]))
            check(f"{what}: OUT then holds the release's files, SHA256SUMS holds for them, and"
                  " nothing is beside OUT", (got["files"], got["sums hold"], got["beside"]),
                  (sorted(n for n, data in finished.items() if data is not None), True,
                   ["out"]))


# Runs the release command (the arguments after these three) so that it is
# sent a signal SIGNUM just before its STEP-th rename (counted from 0) or,
# after STEP renames, just before it removes a folder; it writes in COUNT the
# renames it has made.  With a STEP of -1 it is sent none.
STEPPED = """import os, runpy, shutil, signal, sys
step, signum, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
renames = 0
rename, rmtree = os.rename, shutil.rmtree

def at_step():
    if renames == step:
        os.kill(os.getpid(), signum)

def counted(*args, **kw):
    global renames
    at_step()
    rename(*args, **kw)
    renames += 1
    with open(count, "w") as f:
        f.write(str(renames))

def removing(*args, **kw):
    at_step()
    rmtree(*args, **kw)

os.rename, shutil.rmtree = counted, removing
sys.argv = sys.argv[5:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def release_stops(src):
    """a release stopped by SIGKILL or SIGTERM at each step of its
    put-in-place leaves the release before or the new one whole, and the
    next run finishes or undoes what it began

    With stand-ins, over a release of another version and into a new OUT:
    a run is sent the signal just before each of its renames in turn, and
    after the last one (a wrapper counts them).  Killed, a `SHA256SUMS` in
    OUT lists exactly the files beside it and `sha256sum -c` passes, and
    nothing is beside OUT; the next run, whose build fails, leaves OUT
    byte for byte the release before (for a new OUT, none, or an empty
    folder) or the new one, and nothing else; SIGTERM is handled as Ctrl-C
    is: status 143, one line saying so, and OUT so, at once, as the line
    says (\"as it was\" only when it is).  Then a whole run succeeds, over
    whatever the stopped run left."""
    need("git", *TOOLS)
    with tempfile.TemporaryDirectory() as scratch:
        # A run that is killed leaves its temporary folders: the runs are
        # given a TMPDIR in this one.
        os.environ["TMPDIR"] = os.path.join(scratch, "tmp")
        os.mkdir(os.environ["TMPDIR"])
        stand_ins = release_stand_ins(scratch)
        finished = finished_release(src, stand_ins, os.path.join(scratch, "finished"))
        new = {"out": None, **{os.path.join("out", k): v for k, v in finished.items()}}
        older = other_release(finished)

        def stepped(folder, before, step, signum):
            """A run, into folder/parent/out laid as before, sent signum at step."""
            parent = os.path.join(folder, "parent")
            shutil.rmtree(parent, ignore_errors=True)
            if before is None:
                os.makedirs(parent)
            else:
                lay_folder(os.path.join(parent, "out"), before)
            count = os.path.join(folder, "count")
            return release_with(src, stand_ins["cmake"], stand_ins["cpack"], "--url", BASE,
                                os.path.join(parent, "out"),
                                wrap=[sys.executable, "-c", STEPPED, str(step), str(signum),
                                      count]), count

        def stopped_at(case):
            """What a run stopped at one step leaves, and what the next runs do."""
            kind, before, step, signum = case
            folder = os.path.join(scratch, f"{kind}-{signum}-{step}")
            os.makedirs(folder)
            parent = os.path.join(folder, "parent")
            out = os.path.join(parent, "out")
            (status, stdout, stderr), _ = stepped(folder, before, step, signum)
            seen = {"status": status, "said": stdout + stderr,
                    "left": folder_bytes(parent), "sums hold": sums_hold(out)}
            if signum == signal.SIGKILL:
                seen["next"] = release_with(src, "/bin/false", "/bin/false", "--url", BASE, out)
                seen["settled"] = folder_bytes(parent)
            seen["whole run"] = release_with(src, stand_ins["cmake"], stand_ins["cpack"],
                                             "--url", BASE, out)
            seen["at last"] = folder_bytes(parent)
            return seen

        for kind, before in (("over an older release", older), ("into a new OUT", None)):
            was = [{}, {"out": None}] if before is None else \
                [{"out": None, **{os.path.join("out", k): v for k, v in before.items()}}]
            folder = os.path.join(scratch, f"{kind}-count")
            os.makedirs(folder)
            (status, stdout, stderr), count = stepped(folder, before, -1, 0)
            with open(count, encoding="utf-8") as f:
                renames = int(f.read())
            require(f"{kind}: a whole run, counted: status {status}, its files made, with"
                    f" {renames} renames, two or more", (status, folder_bytes(
                        os.path.join(folder, "parent")), renames >= 2), (0, new, True))
            cases = [(kind, before, step, signum) for signum in (signal.SIGKILL, signal.SIGTERM)
                     for step in range(renames + 1)]
            with ThreadPoolExecutor(4) as pool:
                seen = list(pool.map(stopped_at, cases))
            for (_, _, step, signum), got in zip(cases, seen):
                what = f"{kind}, {signal.Signals(signum).name} before rename {step + 1}" \
                    if step < renames else f"{kind}, {signal.Signals(signum).name} after the" \
                    " last rename"
                beside = sorted({path.split(os.sep)[0] for path in got["left"]})
                if not check(f"{what}: a SHA256SUMS in OUT holds for the files beside it, and"
                             " nothing is beside OUT", (got["sums hold"] is not False,
                                                        beside in ([], ["out"])), (True, True)):
                    print(got["said"])
                if signum == signal.SIGKILL:
                    status, stdout, stderr = got["next"]
                    if not check(f"{what}: the next run, whose build fails, leaves the release"
                                 " before or the new one, byte for byte, and nothing else",
                                 (status != 0, got["settled"] in was + [new]), (True, True)):
                        print(stdout + stderr)
                else:
                    said = got["said"]
                    if not check(f"{what}: status 143, one line saying so, the release before"
                                 " or the new one byte for byte and nothing else, as it says",
                                 (got["status"], len(said.splitlines()),
                                  "interrupted by SIGTERM" in said, got["left"] in was + [new],
                                  "as it was" not in said or got["left"] in was),
                                 (143, 1, True, True, True)):
                        print(said)
                status, stdout, stderr = got["whole run"]
                if not check(f"{what}: then a whole run makes the new release, and nothing"
                             " else", (status, got["at last"]), (0, new)):
                    print(stdout + stderr)


def release_unreadable(src):
    """a file or folder in OUT that the caller cannot read is refused by
    name, in one line, with no build started

    Over a finished release, with one of its files, its `SHA256SUMS` and its
    `winget` folder made unreadable (mode 000) in turn, the release command,
    run by a caller held to the files' modes (as root, with setpriv taking
    off the capabilities that pass over them, so that the suite's own Python
    can still be run: a caller of another uid may not reach it), is refused
    in one line naming that path, with no traceback and no build started,
    and the release is kept as it was; with every file readable again the
    same caller makes its release."""
    need("git", *TOOLS)
    wrap = []
    if os.geteuid() == 0:
        need("setpriv")
        wrap = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
    with tempfile.TemporaryDirectory() as scratch:
        stand_ins = release_stand_ins(scratch)
        cmake, started = noting_cmake(scratch)
        out = os.path.join(scratch, "out")
        finished = finished_release(src, stand_ins, out)
        for name in ("charcode-0.0.0-win64.msi", SUMS, "winget"):
            path = os.path.join(out, name)
            os.chmod(path, 0)
            if os.path.exists(started):
                os.unlink(started)
            status, stdout, stderr = release_with(src, cmake, "/bin/false", "--url", BASE, out,
                                                  wrap=wrap)
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
            said = stdout + stderr
            refused(f"{name} unreadable", status, said, [path])
            check(f"{name} unreadable: no traceback, no build started, the release as it was",
                  ("Traceback" in said, os.path.exists(started), folder_bytes(out)),
                  (False, False, finished))
        status, stdout, stderr = release_with(src, stand_ins["cmake"], stand_ins["cpack"],
                                              "--url", BASE, out, wrap=wrap)
        if not check(f"every file readable, the same caller makes its release: status {status}",
                     (status, folder_bytes(out)), (0, finished)):
            print(stdout + stderr)


def package_tarball(src, out, version):
    """the tarball: its files, its gzip header, its program

    Its files under the top folder, a gzip header with no flag set (no name)
    and no date, its static program (no shared library, no loader,
    hardened), run in an empty environment."""
    name = file_name("tarball", version)
    top = name[:-len(".tar.gz")]
    plain_gzip_header("the tarball", release_file(out, name))
    with tempfile.TemporaryDirectory() as unpacked:
        with tarfile.open(release_file(out, name)) as tar:
            names = sorted(m.name for m in tar.getmembers() if m.isfile())
            tar.extractall(unpacked)
        check("its files", names, [f"{top}/LICENSE", f"{top}/README.md", f"{top}/bin/charcode",
                                   f"{top}/share/man/man1/charcode.1"])
        program = os.path.join(unpacked, top, "bin", "charcode")
        static_pie(program)
        # As on a system that has nothing this one has: no variables.
        check_a_is_65("the tarball's program, in an empty environment,", [program], env={})


def static_pie(program):
    """The tarball's program needs no shared library and no dynamic loader,
    so it runs on any Linux for its processor, and is as hardened as the
    Debian package's: position-independent, with full RELRO."""
    shown, (loader, needed) = headers(program)
    check(f"the tarball's program needs no shared library: {needed}", needed, [])
    check(f"the tarball's program names no dynamic loader: {loader}", loader, [])
    kind = re.search(r"Elf file type is (\w+)", shown)
    check(f"the tarball's program is position-independent: {kind and kind[1]}",
          kind and kind[1], "DYN")
    check("the tarball's program has a RELRO segment", "GNU_RELRO" in shown, True)
    flags = re.findall(r"\(FLAGS\)\s+(.*)", shown)
    check(f"the tarball's program is bound at once: FLAGS {flags}", flags, ["BIND_NOW"])


def package_zip(src, out, version):
    """the Windows zip: its files, dated in UTC, its program's C runtime,
    its program under Wine

    Its program imports KERNEL32.dll and msvcrt.dll alone, and answers under
    Wine."""
    need(MINGW, OBJDUMP)
    with tempfile.TemporaryDirectory() as unpacked:
        with zipfile.ZipFile(release_file(out, file_name("zip", version))) as z:
            names = sorted(z.namelist())
            dates = sorted({info.date_time for info in z.infolist()})
            z.extractall(unpacked)
        check("its files", names, ["LICENSE", "README.md", "charcode.exe"])
        check(f"their DOS times are {EPOCH} in UTC", dates, [time.gmtime(EPOCH)[:6]])
        # The C runtime that the README says: msvcrt.dll, which every
        # Windows has, not the Universal C Runtime.
        runtime_imports("its program", os.path.join(unpacked, "charcode.exe"), "msvcrt")
        data, want = render.crlf(b"A\n"), (render.windows_pipe([(b"A", 65)]), b"", 0)
        with Wine.shared() as wine:
            got = wine.run(["wine", os.path.join(unpacked, "charcode.exe")], data, want)
        check("the zip's program answers A with 65 under Wine", got, want)


MODES = {
    "deb-needs-dpkg-dev": deb_needs_dpkg_dev,
    "plain-cpack": plain_cpack,
    "release-refusals": release_refusals,
    "release-needs-tools": release_needs_tools,
    "release-inputs": release_inputs,
    "release-folder": release_folder,
    "release-mounts": release_mounts,
    "release-lock": release_lock,
    "release-stops": release_stops,
    "release-unreadable": release_unreadable,
    "package-build": package_build,
    "package-bytes": package_bytes,
    "package-deb": package_deb,
    "package-tarball": package_tarball,
    "package-zip": package_zip,
    "package-source": package_source,
}
