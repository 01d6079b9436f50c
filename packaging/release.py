#!/usr/bin/env python3
"""Makes charcode's release files from the source tree this script sits in.

  python3 packaging/release.py [--allow-dirty] [--url BASE] [--cmake PATH] [--cpack PATH] [OUT]

OUT (./release by default) gets these files, whose paths it prints:

  charcode_VERSION_ARCH.deb              the Debian package
  charcode-VERSION-1.MACHINE.rpm         the RPM package
  charcode-VERSION-Linux-MACHINE.tar.gz  the Linux tarball
  charcode-VERSION-win64.zip             the Windows zip
  charcode-VERSION-win64.msi             the Windows installer, of the zip's files
  charcode-VERSION.tar.gz                the source, with its MANIFEST
  SHA256SUMS                             the others' sums, by path, for sha256sum -c

They are made in a new hidden folder in OUT (beside it, when OUT is not
there yet), and put in place by renaming once they are all there with
their sums; a failure or Ctrl-C on the way leaves OUT as it was.  An OUT that is there
must be empty, or hold a release made before and nothing else: the files
its SHA256SUMS lists, as it lists them, which the new release replaces.
Anything else there is refused, named, and so is an OUT holding the tree.

With --url BASE, the address (http:// or https://, with a host and no
query or fragment; a / is added at its end if it has none) from which the
release files will be downloaded, each at BASE followed by its name, it
also writes the manifests that install the Windows files (the zip, and the
MSI when there is one) with their addresses and SHA-256 sums:

  charcode.json                          Scoop's manifest
  winget/charcode.charcode*.yaml         winget's: version, installer, default locale

The source is the files git tracks.  A checkout whose tracked files differ
from its last commit is refused, with their names: --allow-dirty packs them
as they are, for a trial.  The source tarball adds MANIFEST, the list of its
files, MANIFEST included, one per line; in a tree unpacked from it, outside
git, that list is the source, and nothing else there (a build folder, say)
counts.

The packages come from two clean builds in temporary folders, one native and
one with the mingw-w64 toolchain, each configured, built and packaged by a
plain cpack, and the native one by `cpack -G RPM` too; rpmbuild (Debian's
package rpm) must be there.  SOURCE_DATE_EPOCH, from the environment or else
the time of the last commit (in an unpacked source tarball, the newest
file's), goes to both builds and dates the source tarball's files, so two
runs from one tree give the same bytes; it must be seconds in ASCII digits,
from 1980 (a zip holds no earlier date) to now.  The caller's build
variables (CALLER_BUILD_VARIABLES: its compiler, flags, build type and the
like) do not reach the builds, nor does its time zone (they run in UTC) or
its umask (the tools run under 022).  VERSION is the project's, as CPack
has it.  --cmake and --cpack name the programs to use (by default, those on
PATH).  The MSI is made by wixl and msibuild (msitools) with the clock held
at SOURCE_DATE_EPOCH by libfaketime (faketime's library), and msiinfo
(msitools) reads its ProductCode for winget: without them the release stops
before it builds anything.
"""

import argparse
import concurrent.futures
import glob
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.parse
import uuid
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STDERR = threading.Lock()  # the two builds' failures, one after the other
# The source tarball's list of its own files.
MANIFEST = "MANIFEST"
# The caller's variables that would choose a compiler, its flags, a build
# type, a generator or a toolchain for CMake, or how it installs, and so
# change what a build makes.  The release builds run without them, and so
# do the benchmark's builds (bench/run.py) and every test, whose driver
# (tests/run.py) drops them before any mode runs: they want the project's
# own defaults.
CALLER_BUILD_VARIABLES = (
    "CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS",
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX",
    "COMPILER_PATH", "CMAKE_PREFIX_PATH", "CMAKE_INSTALL_PREFIX",
    "CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES", "CMAKE_DEFAULT_BUILD_TYPE",
    "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE", "CMAKE_INSTALL_MODE", "DESTDIR")


def run(argv, what, cwd=None, env=None):
    """argv's standard output; if it fails, the script stops, showing what
    argv wrote.  It runs under umask 022, so that what it makes has the
    usual modes whatever the caller's umask (this process keeps the
    caller's, for the files it writes itself)."""
    try:
        r = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, umask=0o022)
    except OSError as e:
        r = subprocess.CompletedProcess(argv, 127, f"{argv[0]}: {e.strerror}\n".encode())
    if r.returncode == -signal.SIGINT:
        raise KeyboardInterrupt
    if r.returncode != 0:
        with STDERR:
            sys.stderr.buffer.write(f"release.py: {what}: status {r.returncode} from"
                                    f" {' '.join(argv)}\n".encode() + r.stdout)
            sys.stderr.flush()
        sys.exit(1)
    return r.stdout


# What the MSI needs, and the Debian package of each: wixl makes it from
# packaging/charcode.wxs, msibuild adds what wixl cannot say, and faketime
# holds the clock that both write into it.
MSI_TOOLS = {"wixl": "wixl", "msibuild": "msitools", "faketime": "faketime"}
MSI_SOURCE = os.path.join(ROOT, "packaging", "charcode.wxs")
# The MSI's upgrade code, one for every version, ever: it is what lets the
# next version's MSI find this one, replace it, and refuse an older one.
# charcode.wxs takes it from here; each version's product code, and each
# MSI's package code, are derived from it.
MSI_UPGRADE_CODE = uuid.UUID("dba26102-40e4-4831-a303-59e43a7bf72c")
# The zip's files that the MSI installs, staged under these names for
# charcode.wxs, which gives each the name it has in the install folder.
MSI_FILES = ("charcode.exe", "README.md", "LICENSE")
# wixl has no Environment element.  The table's one row appends ([~];) the
# install folder to the system's (*) PATH on install (=) and takes it off
# on uninstall (-); charcode.wxs schedules the actions that do so.
MSI_ENVIRONMENT = (
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL,"
    " `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE,"
    " `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`)"
    " VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Program')")


def build_and_pack(args, env, what, folder, *options):
    """Configures, builds and packages the tree in folder; the packages' paths."""
    run([args.cmake, "-S", ROOT, "-B", folder, *options], what, env=env)
    run([args.cmake, "--build", folder], what, env=env)
    run([args.cpack], what, cwd=folder, env=env)
    return sorted(p for kind in ("deb", "tar.gz", "zip")
                  for p in glob.glob(os.path.join(folder, "*." + kind)))


def rpm_package(args, env, folder):
    """The RPM package of the native build in folder, which a plain cpack
    does not make; its path, in a list."""
    run([args.cpack, "-G", "RPM"], "RPM package", cwd=folder, env=env)
    return glob.glob(os.path.join(folder, "*.rpm"))


def in_git(root=ROOT):
    return os.path.exists(os.path.join(root, ".git"))


def changed_files():
    """The tracked files that differ from the last commit, staged or not."""
    fields = iter(run(["git", "-C", ROOT, "status", "--porcelain", "-z",
                       "--untracked-files=no"], "git status").decode().split("\0")[:-1])
    changed = []
    for field in fields:
        changed.append(field[3:])
        if field[0] in "RC":
            next(fields, None)  # a rename's or a copy's old name
    return changed


def sources(root=ROOT):
    """The source tarball's files, MANIFEST among them, of the tree at root:
    in a checkout, those git tracks; in a tree unpacked from a source
    tarball, those its MANIFEST lists, whatever else the tree holds.  The
    tests take their list of the source from here."""
    if in_git(root):
        listed = run(["git", "-C", root, "ls-files", "-z"], "source tarball")
        listed = listed.decode().split("\0")[:-1]
        if MANIFEST in listed:
            sys.exit(f"release.py: git tracks a {MANIFEST}, which the source tarball's own"
                     " list would replace")
        if any("\n" in name for name in listed):
            sys.exit(f"release.py: a tracked file's name holds a line feed, which {MANIFEST}"
                     " cannot list")
    elif os.path.isfile(os.path.join(root, MANIFEST)):
        with open(os.path.join(root, MANIFEST), encoding="utf-8") as f:
            listed = f.read().splitlines()
    else:
        sys.exit(f"release.py: {root} has neither .git nor {MANIFEST}: it is not a checkout,"
                 " nor a tree unpacked from a source tarball")
    return sorted(set(listed) | {MANIFEST})


def source_tarball(path, top, epoch):
    """The source files, as the tree has them, under top/: sorted, owned by
    root with no names, dated epoch, and 0755 or 0644 as they are executable
    or not; MANIFEST, made here, lists them.  The gzip header has no name and
    no date."""
    names = sources()
    manifest = "".join(name + "\n" for name in names).encode()
    members = {top: None}
    for name in names:
        members[f"{top}/{name}"] = name
        folder = os.path.dirname(name)
        while folder:
            members[f"{top}/{folder}"] = None
            folder = os.path.dirname(folder)
    with open(path, "wb") as f, \
            gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, source in sorted(members.items()):
            info = tarfile.TarInfo(name)
            info.mtime, info.uid, info.gid, info.uname, info.gname = epoch, 0, 0, "", ""
            if source is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
                continue
            if source == MANIFEST:
                info.size, info.mode = len(manifest), 0o644
                tar.addfile(info, io.BytesIO(manifest))
                continue
            source = os.path.join(ROOT, source)
            if os.path.islink(source) or not os.path.isfile(source):
                sys.exit(f"release.py: {source}: missing, or not a plain file")
            info.size = os.path.getsize(source)
            info.mode = 0o755 if os.stat(source).st_mode & 0o100 else 0o644
            with open(source, "rb") as data:
                tar.addfile(info, data)


def held_clock(env, epoch):
    """env, in which the clock of the programs run stands still at epoch:
    libfaketime takes its settings from the environment.  The faketime
    program would share its clock among them through a named semaphore,
    which a stale /dev/shm/sem.faketime_sem_* left by an earlier run
    breaks; the library is the one that program names (as /usr/$LIB/...,
    which the dynamic loader fills in), so no machine's folder is written
    here."""
    wrapper = shutil.which("faketime")
    with open(wrapper, "rb") as f:
        named = re.search(rb"/[\x21-\x7e]*/libfaketime\.so\.1", f.read())
    if not named:
        sys.exit(f"release.py: {wrapper} names no libfaketime.so.1 to hold the clock with")
    library = named[0].decode()
    env = {k: v for k, v in env.items() if not k.startswith("FAKETIME")}
    # An absolute time, with no @, holds the clock there; with @ it would
    # run on from there, and a run that crosses a second writes other dates.
    env["FAKETIME"] = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))
    env["LD_PRELOAD"] = ":".join(filter(None, (library, env.get("LD_PRELOAD"))))
    now = run([sys.executable, "-c", "import time; print(int(time.time()))"],
              "the MSI's clock", env=env).decode().strip()
    if now != str(epoch):
        sys.exit(f"release.py: {library}, which {wrapper} names, does not hold the clock:"
                 f" it says {now}, not {epoch}")
    return env


def windows_msi(zip_path, msi_path, version, epoch, env, source=MSI_SOURCE):
    """The MSI, from the zip's own files as `source` (charcode.wxs) names
    them, dated epoch, byte for byte the same from every run: wixl draws a
    package code at random and writes the time of day, so the product code
    comes from the version, the package code from the version and the
    files, and the clock is held at epoch, in UTC."""
    env = dict(env, TZ="UTC0")
    with tempfile.TemporaryDirectory() as files:
        packed = hashlib.sha256(version.encode())
        with zipfile.ZipFile(zip_path) as z, open(source, "rb") as wxs:
            packed.update(wxs.read())
            for name in MSI_FILES:
                data = z.read(name)
                packed.update(data)
                path = os.path.join(files, name)
                with open(path, "wb") as f:
                    f.write(data)
                os.utime(path, (epoch, epoch))
        product = uuid.uuid5(MSI_UPGRADE_CODE, "product " + version)
        package = uuid.uuid5(MSI_UPGRADE_CODE, "package " + packed.hexdigest())
        env = held_clock(env, epoch)
        run(["wixl", "--arch", "x64", "-D", "Version=" + version,
                     "-D", f"ProductCode={product}", "-D", f"UpgradeCode={MSI_UPGRADE_CODE}",
                     "-o", os.path.abspath(msi_path),
                     source], "MSI", cwd=files, env=env)
        # -s rewrites the summary information: its subject, author and
        # platform as wixl wrote them, and the package code.
        # The program's file version is its version resource's, which wixl
        # does not read: Windows Installer compares it with an installed
        # copy's.
        quad = ".".join((version.split(".") + ["0"] * 4)[:4])
        edits = [["-s", f"charcode {version}", "the charcode authors", "x64;1033",
                  f"{{{str(package).upper()}}}"]] + [["-q", query] for query in MSI_ENVIRONMENT]
        edits.append(["-q", f"UPDATE `File` SET `Version` = '{quad}'"
                            " WHERE `File` = 'charcode.exe'"])
        for edit in edits:
            run(["msibuild", msi_path, *edit], "MSI", env=env)


def arguments():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", nargs="?", default="release", metavar="OUT",
                    help="the folder to make (release)")
    ap.add_argument("--allow-dirty", action="store_true",
                    help="pack tracked files that differ from the last commit, for a trial")
    ap.add_argument("--cmake", default="cmake", metavar="PATH", help="cmake to run (cmake)")
    ap.add_argument("--cpack", default="cpack", metavar="PATH", help="cpack to run (cpack)")
    ap.add_argument("--url", metavar="BASE",
                    help="the address the release files will be downloaded from, each at"
                         " BASE followed by its name: with it, the Scoop and winget"
                         " manifests are written too")
    args = ap.parse_args()
    if args.url is not None:
        args.url = download_base(args.url)
    return args


# winget takes download addresses of at most this many characters.
LONGEST_ADDRESS = 2048


def download_base(url):
    """--url's BASE, ending in / (one given without it is taken as if it
    had it), once it is known to be an address to which a file name can be
    added: http or https, a host, a path, and no query or fragment, where
    the name would land; printable characters, no white space."""
    def refuse(why):
        sys.exit(f"release.py: --url {url!r}: {why}")
    odd = [c for c in url if not c.isprintable() or c.isspace()]
    if odd:
        refuse(f"holds {', '.join(f'U+{ord(c):04X}' for c in odd)}, a control character or"
               " white space")
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port
    except ValueError as e:
        refuse(f"not an address: {e}")
    if parts.scheme not in ("http", "https") or not url[len(parts.scheme):].startswith("://"):
        refuse("not an http:// or https:// address")
    if "?" in url or "#" in url:
        refuse("has a query or a fragment (? or #), after which the file names would go")
    if "@" in parts.netloc:
        refuse("names a user, which the manifests would publish")
    if not parts.hostname:
        refuse("names no host")
    return url if url.endswith("/") else url + "/"


def addresses_fit(base, names):
    """Each file's download address, base followed by its name, is one
    that winget takes.  It is checked with project()'s version before the
    builds, and with CPack's after them."""
    long = [name for name in names if len(base + name) > LONGEST_ADDRESS]
    if long:
        sys.exit(f"release.py: --url {base!r}: {long[0]}'s address would be"
                 f" {len(base + long[0])} characters, over the {LONGEST_ADDRESS} that winget"
                 " takes")


def project_version():
    """The version project() in CMakeLists.txt gives, before CPack says it."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        given = re.search(r"^project\(charcode VERSION (\S+)", f.read(), re.M)
    return given and given[1]


# The release files' names, by kind: {version} is the project's, {arch}
# Debian's name of the processor and {machine} the kernel's (uname -m),
# as cpack names its packages.  The tests take the names from here.
FILE_NAMES = {
    "deb": "charcode_{version}_{arch}.deb",
    "rpm": "charcode-{version}-1.{machine}.rpm",
    "tarball": "charcode-{version}-Linux-{machine}.tar.gz",
    "zip": "charcode-{version}-win64.zip",
    "msi": "charcode-{version}-win64.msi",
    "source": "charcode-{version}.tar.gz",
}
# Those that cpack makes.
PACKED = ("deb", "rpm", "tarball", "zip")
# The manifests, made with --url: Scoop's, and winget's three in their
# folder, by their ManifestType; winget's name for the package,
# Publisher.Package, and the one version of its manifest format that the
# three are written in.
SCOOP = "charcode.json"
WINGET = "winget"
WINGET_ID = "charcode.charcode"
WINGET_MANIFEST = "1.6.0"
WINGET_FILES = {"version": f"{WINGET}/{WINGET_ID}.yaml",
                "installer": f"{WINGET}/{WINGET_ID}.installer.yaml",
                "defaultLocale": f"{WINGET}/{WINGET_ID}.locale.en-US.yaml"}
MANIFESTS = (SCOOP, *WINGET_FILES.values())


def file_names(version, arch="{arch}", machine="{machine}"):
    """The release files' names, by kind, of that version."""
    return {kind: name.format(version=version, arch=arch, machine=machine)
            for kind, name in FILE_NAMES.items()}


def name_pattern(kind, version=None):
    """A pattern of that kind's names: of that version, on any processor,
    or of any version."""
    pattern = re.escape(FILE_NAMES[kind])
    for field, fits in (("version", re.escape(version) if version else "[^/]+"),
                        ("arch", "[^/]+"), ("machine", "[^/]+")):
        pattern = pattern.replace(re.escape("{" + field + "}"), fits)
    return pattern


def windows_names(version):
    """The release's files for Windows, which the manifests name."""
    names = file_names(version)
    return [names["zip"], names["msi"]]


SUMS = "SHA256SUMS"
# A line of SHA256SUMS, as sha256sum writes it: the sum and the name.
SUM_LINE = re.compile(r"([0-9a-f]{64})  ([^\n]+)")


# The names of a release's files, of any version: a SHA256SUMS that lists
# another is not one that the release command wrote.
RELEASE_NAME = re.compile("|".join([name_pattern(kind) for kind in FILE_NAMES]
                                   + [re.escape(name) for name in MANIFESTS]))


def release_folder(args):
    """OUT's real path, and the names in it that a release made before
    holds, which the new release replaces, once OUT is known to be a
    folder that holds nothing else (or is not there yet): the source tree,
    a folder holding it, or any file that its SHA256SUMS does not list, or
    that is no longer what it lists, would be lost."""
    out = os.path.realpath(args.out)
    if os.path.commonpath([out, os.path.realpath(ROOT)]) == out:
        sys.exit(f"release.py: {args.out} holds the source tree")
    if not os.path.exists(out):
        there = os.path.dirname(out)
        while not os.path.exists(there):
            there = os.path.dirname(there)
        if not os.path.isdir(there):
            sys.exit(f"release.py: {args.out} cannot be made: {there} is not a folder")
        return out, []
    if not os.path.isdir(out):
        sys.exit(f"release.py: {args.out} is there and is not a folder")
    listed = {}
    sums = os.path.join(out, SUMS)
    if os.path.isfile(sums) and not os.path.islink(sums):
        for number, got in enumerate(read_sums(sums), 1):
            if not got:
                sys.exit(f"release.py: {args.out}: line {number} of its {SUMS} is not a sum and"
                         " a file name, as the release command writes them")
            if not RELEASE_NAME.fullmatch(got[1]):
                sys.exit(f"release.py: {args.out} is not a release folder: its {SUMS} lists"
                         f" {got[1]}, which is not the name of a release file")
            listed[got[1]] = got[0]
    others, changed = [], []
    for folder, subfolders, files in os.walk(out):
        within = os.path.relpath(folder, out)
        for name in sorted(subfolders):
            path = os.path.join(folder, name)
            if within != "." or name != WINGET or os.path.islink(path):
                others.append(os.path.relpath(path, out))
        subfolders[:] = [name for name in subfolders if within == "." and name == WINGET
                         and not os.path.islink(os.path.join(folder, name))]
        for name in sorted(files):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, out)
            if relative == SUMS and listed:
                continue
            if relative not in listed or os.path.islink(path) or not os.path.isfile(path):
                others.append(relative)
            elif sha256(path) != listed[relative]:
                changed.append(relative)
    if others:
        shown = ", ".join(others[:5]) + (f" and {len(others) - 5} more" if len(others) > 5 else "")
        sys.exit(f"release.py: {args.out} is not a release folder: it holds {shown}, which no"
                 f" {SUMS} there lists as a release file; name a new or empty folder, or move"
                 " them out")
    if changed:
        sys.exit(f"release.py: {args.out}: {', '.join(changed)} differs from the file its {SUMS}"
                 " lists, so it is not the release command's to replace; move it out first")
    return out, sorted(os.listdir(out))


def committed(args):
    """As `cargo publish` does: what is released is what was committed."""
    if in_git() and not args.allow_dirty:
        changed = changed_files()
        if changed:
            sys.exit("release.py: these tracked files differ from the last commit:\n"
                     + "".join(f"  {name}\n" for name in changed)
                     + "Commit them to release them, or pass --allow-dirty to make the"
                     " release files from the tree as it is, for a trial.")


# The tools that make the release files beyond CMake, the compilers and
# the Debian tools that cpack names itself, each with its Debian package:
# msiinfo reads the MSI's ProductCode for winget's manifest.
TOOLS = {"rpmbuild": "rpm", **MSI_TOOLS, "msiinfo": "msitools"}


def tools_present():
    lacking = [f"{tool} (install {package})" for tool, package in TOOLS.items()
               if shutil.which(tool) is None]
    if lacking:
        sys.exit(f"release.py: missing {', '.join(lacking)}")


# The dates that every release file can hold: a zip's DOS dates run from
# 1980 (libarchive writes an earlier one as 1980) to 2107, and an RPM's
# times are 32-bit seconds, to 2106.  rpmbuild only moves its files' dates
# back to the release's date, so a date ahead of the clock leaves them at
# the time of the build: that is refused too.
EARLIEST_DATE = 315532800  # 1980-01-01 00:00:00 UTC
LATEST_DATE = 2 ** 32 - 1  # 2106-02-07 06:28:15 UTC


def release_date():
    """SOURCE_DATE_EPOCH, or the last commit's time, or in an unpacked
    source tarball its files' date: seconds, in ASCII digits, that every
    release file can hold."""
    epoch, given = os.environ.get("SOURCE_DATE_EPOCH"), "SOURCE_DATE_EPOCH"
    if not epoch and in_git():
        given = "the last commit's time"
        epoch = run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                    "commit time").decode().strip()
    elif not epoch:
        # An unpacked source tarball's files all bear its date.
        given = "the source files' date"
        epoch = str(max(int(os.path.getmtime(os.path.join(ROOT, name))) for name in sources()))
    if not re.fullmatch(r"[0-9]+", epoch, re.ASCII):
        sys.exit(f"release.py: {given} is not a number of seconds in the digits 0 to 9: {epoch!r}")
    latest = min(LATEST_DATE, int(time.time()))
    if not EARLIEST_DATE <= int(epoch) <= latest:
        sys.exit(f"release.py: {given}, {epoch}, is not between {EARLIEST_DATE} (1980) and"
                 f" {latest} (now; {LATEST_DATE}, in 2106, at the latest): a zip and an RPM"
                 " hold no other date for every file")
    return str(int(epoch))


def build_environment(epoch):
    """Nothing of the caller's but the date reaches the builds: no
    compiler, flags, build type or generator of its own; and UTC, where the
    zip's DOS times would be the caller's local time.  (run() gives them
    the usual file modes.)"""
    env = {k: v for k, v in os.environ.items() if k not in CALLER_BUILD_VARIABLES}
    env["SOURCE_DATE_EPOCH"] = epoch
    env["TZ"] = "UTC0"
    return env


def cpack_variables(config):
    """The CPACK_ variables that a CPackConfig.cmake sets, each a quoted
    value that may span lines, with CMake's escapes undone."""
    escapes = {"n": "\n", "t": "\t", "r": "\r"}
    return {name: re.sub(r"\\(.)", lambda e: escapes.get(e[1], e[1]), value, flags=re.S)
            for name, value in re.findall(r'^set\((CPACK_\w+) "((?:[^"\\]|\\.)*)"\)$',
                                          config, re.M | re.S)}


def packages(args, env, out):
    """The packages, made by two builds at once, copied into out; the
    project's version and what CPack says of it (CPACK_... variables)."""
    with tempfile.TemporaryDirectory() as native, tempfile.TemporaryDirectory() as windows, \
            concurrent.futures.ThreadPoolExecutor(2) as pool:
        builds = [pool.submit(lambda: build_and_pack(args, env, "native build", native)
                              + rpm_package(args, env, native)),
                  pool.submit(build_and_pack, args, env, "Windows build", windows,
                              "-DCMAKE_TOOLCHAIN_FILE="
                              + os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake"))]
        made = [path for build in builds for path in build.result()]
        with open(os.path.join(native, "CPackConfig.cmake"), encoding="utf-8") as f:
            said = cpack_variables(f.read())
        version = said["CPACK_PACKAGE_VERSION"]
        wanted = [name_pattern(kind, version) for kind in PACKED]
        names = [os.path.basename(p) for p in made]
        if len(names) != len(wanted) or \
                not all(any(re.fullmatch(w, n) for n in names) for w in wanted):
            sys.exit(f"release.py: cpack made {names}, not one each of {wanted}")
        for path in made:
            shutil.copyfile(path, os.path.join(out, os.path.basename(path)))
    return version, said


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sum_line(digest, name):
    """A line of SHA256SUMS, as sha256sum writes it."""
    return f"{digest}  {name}\n"


def read_sums(path):
    """A SHA256SUMS's lines, each as (sum, name), or None for a line that
    is not one as sum_line() writes it."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    return [(got[1], got[2]) if (got := SUM_LINE.fullmatch(line)) else None for line in lines]


def product_code(msi):
    """The MSI's ProductCode, from its Property table."""
    table = run(["msiinfo", "export", msi, "Property"], "the MSI's ProductCode").decode()
    return next(line.split("\t")[1].strip() for line in table.splitlines()
                if line.startswith("ProductCode\t"))




def scoop_manifest(out, files, version, base, said):
    """charcode.json, for a Scoop bucket or `scoop install`: the zip, its
    program on PATH as charcode."""
    zipped = next(name for name in files if name.endswith(".zip"))
    manifest = {
        "version": version,
        "description": said["CPACK_RPM_PACKAGE_SUMMARY"],
        "homepage": said["CPACK_PACKAGE_HOMEPAGE_URL"],
        "license": said["CPACK_RPM_PACKAGE_LICENSE"],
        "architecture": {"64bit": {"url": base + zipped,
                                   "hash": sha256(os.path.join(out, zipped))}},
        "bin": "charcode.exe",
    }
    with open(os.path.join(out, SCOOP), "w", encoding="utf-8") as f:
        f.write(json.dumps(manifest, indent=4) + "\n")


def yaml_value(value):
    """A scalar as YAML: a string in double quotes, so that a version such
    as 1.20 stays a string; other than ASCII in UTF-8, where JSON's escapes
    would write a character outside the BMP as two lone surrogates."""
    return json.dumps(value, ensure_ascii=False)


def yaml_lines(fields, indent=""):
    """Simple YAML for a mapping of strings, lists of mappings and
    mappings."""
    lines = []
    for key, value in fields.items():
        if isinstance(value, dict):
            lines += [f"{indent}{key}:"] + yaml_lines(value, indent + "  ")
        elif isinstance(value, list):
            lines.append(f"{indent}{key}:")
            for item in value:
                item_lines = yaml_lines(item, indent + "  ")
                lines += [indent + "- " + item_lines[0][len(indent) + 2:]] + item_lines[1:]
        else:
            lines.append(f"{indent}{key}: {yaml_value(value)}")
    return lines


def winget_manifests(out, files, version, base, said):
    """winget's three files, in winget/, for `winget install --manifest` or
    winget's package repository: the version, the installers (the zip, its
    program as the command charcode, and the MSI when there is one) and the
    default locale.  Each installer has a scope of its own, the zip the
    user's and the MSI the machine's, so that winget's choice is plain:
    the user's unless told `--scope machine`."""
    zipped = next(name for name in files if name.endswith(".zip"))
    installers = [{
        "Architecture": "x64",
        "InstallerType": "zip",
        "Scope": "user",
        "NestedInstallerType": "portable",
        "NestedInstallerFiles": [{"RelativeFilePath": "charcode.exe",
                                  "PortableCommandAlias": "charcode"}],
        "InstallerUrl": base + zipped,
        "InstallerSha256": sha256(os.path.join(out, zipped)).upper(),
    }]
    for msi in (name for name in files if name.endswith(".msi")):
        installers.append({
            "Architecture": "x64",
            "InstallerType": "wix",
            "Scope": "machine",
            "InstallerUrl": base + msi,
            "InstallerSha256": sha256(os.path.join(out, msi)).upper(),
            "ProductCode": product_code(os.path.join(out, msi)),
        })
    common = {"PackageIdentifier": WINGET_ID, "PackageVersion": version}
    manifests = {
        WINGET_FILES["version"]: dict(common, DefaultLocale="en-US", ManifestType="version",
                                      ManifestVersion=WINGET_MANIFEST),
        WINGET_FILES["installer"]: dict(common, Installers=installers,
                                        ManifestType="installer",
                                        ManifestVersion=WINGET_MANIFEST),
        WINGET_FILES["defaultLocale"]: dict(
            common, PackageLocale="en-US", Publisher=said["CPACK_PACKAGE_VENDOR"],
            PackageName="charcode", PackageUrl=said["CPACK_PACKAGE_HOMEPAGE_URL"],
            License=said["CPACK_RPM_PACKAGE_LICENSE"],
            ShortDescription=said["CPACK_RPM_PACKAGE_SUMMARY"],
            ManifestType="defaultLocale", ManifestVersion=WINGET_MANIFEST),
    }
    os.makedirs(os.path.join(out, WINGET))
    for name, fields in manifests.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write("\n".join(yaml_lines(fields)) + "\n")


def manifests(out, version, base, said):
    """Scoop's and winget's manifests for the Windows files in out: the zip,
    and the MSI when there is one."""
    files = sorted(name for name in os.listdir(out) if name in windows_names(version))
    scoop_manifest(out, files, version, base, said)
    winget_manifests(out, files, version, base, said)


def checksums(out):
    """SHA256SUMS: every other file of out, by its path there, sorted."""
    names = sorted(os.path.relpath(os.path.join(folder, name), out)
                   for folder, _, files in os.walk(out) for name in files)
    with open(os.path.join(out, SUMS), "w") as f:
        f.writelines(sum_line(sha256(os.path.join(out, name)), name) for name in names)
    return names


def staging_folder(out):
    """A new folder, on OUT's file system and mount, to make the release in,
    so that it can be put in place by renaming: in OUT, when OUT is there
    (it may be a mount point, or in a folder the caller cannot write),
    else beside it, or beside the nearest folder of its path that is
    there."""
    where = out
    while not os.path.isdir(where):
        where = os.path.dirname(where)
    staging = os.path.join(where, f".{os.path.basename(out)}.new-{uuid.uuid4().hex[:12]}")
    os.mkdir(staging)
    return staging


def put_in_place(new, out, previous, old):
    """The release made in new moves into out: as out itself, when out is
    not there; else the previous release's names in out move to old, and
    new's files take their place, SHA256SUMS last; a failure on the way
    moves them all back."""
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        os.rename(new, out)
        return
    os.mkdir(old)
    names = sorted(os.listdir(new), key=lambda name: name == SUMS)
    moved, placed = [], []
    try:
        for name in sorted(previous, key=lambda name: name != SUMS):
            os.rename(os.path.join(out, name), os.path.join(old, name))
            moved.append(name)
        for name in names:
            os.rename(os.path.join(new, name), os.path.join(out, name))
            placed.append(name)
    except BaseException:
        for name in placed:
            os.rename(os.path.join(out, name), os.path.join(new, name))
        for name in moved:
            os.rename(os.path.join(old, name), os.path.join(out, name))
        raise


def make_release(args, out, previous, epoch, env):
    """The release files, made in a staging folder and put in place in out
    once they are all there with their sums; their names there."""
    staging = staging_folder(out)
    try:
        new = os.path.join(staging, "new")
        os.mkdir(new)
        version, said = packages(args, env, new)
        names = file_names(version)
        source_tarball(os.path.join(new, names["source"]), f"charcode-{version}", int(epoch))
        windows_msi(os.path.join(new, names["zip"]), os.path.join(new, names["msi"]), version,
                    int(epoch), env)
        if args.url:
            addresses_fit(args.url, windows_names(version))
            manifests(new, version, args.url, said)
        made = checksums(new)
        put_in_place(new, out, previous, os.path.join(staging, "old"))
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return made + [SUMS]


def main():
    args = arguments()
    out, previous = release_folder(args)
    committed(args)
    tools_present()
    epoch = release_date()
    if args.url and (version := project_version()):
        addresses_fit(args.url, windows_names(version))
    env = build_environment(epoch)
    try:
        made = make_release(args, out, previous, epoch, env)
    except OSError as e:
        sys.exit(f"release.py: {e.filename or args.out}: {e.strerror};"
                 f" {args.out} is as it was")
    for name in made:
        print(os.path.join(args.out, name))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Whenever it comes, the release folder has not been touched, or
        # put_in_place() has put it back.
        sys.stderr.write("release.py: interrupted; the release folder is as it was\n")
        sys.exit(130)
