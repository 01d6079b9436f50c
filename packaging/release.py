#!/usr/bin/env python3
"""Makes charcode's release files from the source tree this script sits in.

  python3 packaging/release.py [--allow-dirty] [--url BASE] [--cmake PATH] [--cpack PATH] [OUT]

OUT (./release by default) gets these files, whose paths it prints:

{files}

One run at a time makes a release in OUT: a second one stops at once,
saying so, with nothing touched (each holds a flock on OUT, or, until it
makes OUT, on the nearest folder of its path).  The files are made in
OUT/.release-work/new and put in place one rename at a time: the previous
release's files out to .release-work/old, its SHA256SUMS first, then new/
renamed to placing/, then placing/'s files into OUT, SHA256SUMS last.
Where the files are is the only record of how far it got, so a run stopped
at any point, by a failure, Ctrl-C, SIGTERM, SIGHUP, SIGKILL or a power
loss, leaves what the next run (or its own handler, for all but the last
two) settles before it looks at OUT: it finishes a put-in-place that
reached placing/, and otherwise puts the previous release back.  OUT is
never renamed itself, so it may be a mount point, or in a folder the
caller cannot write.  An OUT that is there must be empty, or hold a release
made before and nothing else: the files its SHA256SUMS lists, as it lists
them, which the new release replaces.  Anything else there is refused,
named, and so are an OUT holding the tree and a file there that cannot be
read.

With --url BASE, the address (http:// or https://, with a host name or
an IP address, a port other than 0 if any, no query or fragment, no
backslash, and % only in an escape; a / is added at its end if it has
none) from which the release files will be downloaded, each at BASE
followed by its name, it also writes the manifests that install the
Windows files (the zip, and the MSI when there is one) with their
addresses and SHA-256 sums:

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
from 1980 (a zip holds no earlier date) to now.  The builds take nothing
of the caller's environment but PATH and TMPDIR (CALLER_PASSED): no
compiler, flags, build type, launcher, search path, GZIP or LD_PRELOAD of
its own reaches them, nor its home (they get an empty one of their own),
its time zone (they run in UTC) or its umask (the tools run under 022).
VERSION is the project's, as CPack has it.  --cmake and --cpack name the
programs to use (by default, those on PATH).  The MSI is made by wixl and
msibuild (msitools) with the clock held at SOURCE_DATE_EPOCH by libfaketime
(faketime's library), and msiinfo (msitools) reads its tables and its
ProductCode.  Every tool it runs (TOOLS) is looked for before anything is
built: one line names each one missing, with its Debian package.
"""

import argparse
import atexit
import concurrent.futures
import fcntl
import glob
import gzip
import hashlib
import io
import ipaddress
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
# type, a generator or a toolchain for CMake, or how it installs.  The
# release builds get an environment of their own (build_environment()),
# whatever the caller exports; this list is for the benchmark's builds
# (bench/run.py) and every test, whose driver (tests/run.py) drops them
# before any mode runs: they want the project's own defaults.
CALLER_BUILD_VARIABLES = (
    "CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS",
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX",
    "COMPILER_PATH", "CMAKE_PREFIX_PATH", "CMAKE_INSTALL_PREFIX",
    "CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES", "CMAKE_DEFAULT_BUILD_TYPE",
    "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE", "CMAKE_INSTALL_MODE", "DESTDIR")


# The tools running now.  Each runs in a session of its own, so that a stop
# reaches it through stopped() alone, whether it came to the whole group,
# as Ctrl-C does, or to this process alone, as `kill` sends SIGTERM: the
# builds stop with the run, and none is started after it.
RUNNING = set()


def run(argv, what, cwd=None, env=None):
    """argv's standard output; if it fails, the script stops, showing what
    argv wrote.  It runs under umask 022, so that what it makes has the
    usual modes whatever the caller's umask (this process keeps the
    caller's, for the files it writes itself)."""
    if STOPPING:
        raise KeyboardInterrupt(STOPPING[0])
    try:
        tool = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, umask=0o022,
                                start_new_session=True)
    except OSError as e:
        r = subprocess.CompletedProcess(argv, 127, f"{argv[0]}: {e.strerror}\n".encode())
    else:
        RUNNING.add(tool)
        try:
            # A stop that came while it was being started is passed on now.
            if STOPPING:
                pass_on(STOPPING[0])
            said = tool.communicate()[0]
            r = subprocess.CompletedProcess(argv, tool.returncode, said)
        finally:
            RUNNING.discard(tool)
    if -r.returncode in STOPS:
        raise KeyboardInterrupt(-r.returncode)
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
# on uninstall (-); charcode.wxs schedules the actions that do so.  Some
# versions of wixl (0.106) write the table, empty, and others (0.101) do
# not: it is made only where the MSI lacks it.
MSI_ENVIRONMENT_TABLE = (
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL,"
    " `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE,"
    " `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
MSI_ENVIRONMENT = (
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
        tables = run(["msiinfo", "tables", msi_path], "MSI", env=env).decode().split()
        queries = [MSI_ENVIRONMENT] if "Environment" in tables else \
            [MSI_ENVIRONMENT_TABLE, MSI_ENVIRONMENT]
        edits = [["-s", f"charcode {version}", "the charcode authors", "x64;1033",
                  f"{{{str(package).upper()}}}"]] + [["-q", query] for query in queries]
        edits.append(["-q", f"UPDATE `File` SET `Version` = '{quad}'"
                            " WHERE `File` = 'charcode.exe'"])
        for edit in edits:
            run(["msibuild", msi_path, *edit], "MSI", env=env)


def usage():
    """The docstring, with the list of the release files from FILE_KINDS, as
    their names read with VERSION, ARCH and MACHINE for the fields."""
    files = [(re.sub(r"\{(\w+)\}", lambda m: m[1].upper(), name), what)
             for name, what in FILE_KINDS.values()]
    files.append((SUMS, "the others' sums, by path, for sha256sum -c"))
    width = max(len(name) for name, _ in files) + 2
    return __doc__.replace("{files}", "\n".join(f"  {name:{width}}{what}" for name, what in files))


def arguments():
    ap = argparse.ArgumentParser(description=usage(),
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
    if "\\" in url:
        refuse("holds a backslash, which some programs read as / and others keep")
    escapes = re.findall(r"%(?![0-9A-Fa-f]{2})(.{0,2})", url, re.S)
    if escapes:
        refuse(f"holds %{escapes[0]}, which is not % and two hexadecimal digits")
    try:
        parts = urllib.parse.urlsplit(url)
        port = parts.port
    except ValueError as e:
        refuse(f"not an address: {e}")
    if parts.scheme not in ("http", "https") or not url[len(parts.scheme):].startswith("://"):
        refuse("not an http:// or https:// address")
    # Not parts.query or parts.fragment: a bare ? or # leaves them empty.
    if "?" in url or "#" in url:
        refuse("has a query or a fragment (? or #), after which the file names would go")
    if "@" in parts.netloc:
        refuse("names a user, which the manifests would publish")
    if not parts.hostname:
        refuse("names no host")
    if not host_fits(parts.hostname, parts.netloc):
        refuse(f"{parts.hostname!r} is not a host name, nor an IPv4 or IPv6 address")
    if port == 0:
        refuse("names port 0, on which nothing can be downloaded")
    return url if url.endswith("/") else url + "/"


# A label of a host name, in ASCII: letters, digits and hyphens, neither
# first nor last a hyphen, up to 63 of them.
HOST_LABEL = re.compile(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")


def host_fits(host, netloc):
    """Whether host, as urlsplit() gives it from netloc (lower case, with no
    brackets), is an address's host: an IPv6 address in brackets, an IPv4
    address, or a host name whose labels, in IDNA for those outside ASCII,
    are each HOST_LABEL, with a final dot at most."""
    if netloc.rpartition("@")[2].startswith("["):
        try:
            return "%" not in host and bool(ipaddress.IPv6Address(host))
        except ValueError:
            return False
    labels = host.removesuffix(".").split(".")
    if all(label.isascii() and label.isdigit() for label in labels):
        try:
            return bool(ipaddress.IPv4Address(host.removesuffix(".")))
        except ValueError:
            return False
    try:
        ascii_host = host.encode("idna").decode("ascii")
    except UnicodeError:
        return False
    labels = ascii_host.removesuffix(".").split(".")
    return len(ascii_host) <= 253 and all(HOST_LABEL.fullmatch(label) for label in labels)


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
FILE_KINDS = {
    "deb": ("charcode_{version}_{arch}.deb", "the Debian package"),
    "rpm": ("charcode-{version}-1.{machine}.rpm", "the RPM package"),
    "tarball": ("charcode-{version}-Linux-{machine}.tar.gz", "the Linux tarball"),
    "zip": ("charcode-{version}-win64.zip", "the Windows zip"),
    "msi": ("charcode-{version}-win64.msi", "the Windows installer, of the zip's files"),
    "source": ("charcode-{version}.tar.gz", "the source, with its MANIFEST"),
}
FILE_NAMES = {kind: name for kind, (name, _) in FILE_KINDS.items()}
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


def unreadable(error):
    """os.walk()'s errors, a folder that cannot be read, are raised."""
    raise error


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
    for folder, subfolders, files in os.walk(out, onerror=unreadable):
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


# Every tool that the release runs, beyond Python, git (in a checkout)
# and the native build's CMake and compiler, each with the Debian package
# that holds it or, for mingw-w64's binutils, that brings it: the Windows
# build's compiler, resource compiler and strip; what CPack's Debian
# generator runs; what the MSI is made with, and msiinfo, which reads its
# ProductCode for winget's manifest.  All are looked for before anything
# is built, so that one message names all that is missing.
TOOLS = {
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64",
    "x86_64-w64-mingw32-windres": "g++-mingw-w64-x86-64",
    "x86_64-w64-mingw32-strip": "g++-mingw-w64-x86-64",
    "dpkg-shlibdeps": "dpkg-dev", "file": "file",
    "rpmbuild": "rpm", **MSI_TOOLS, "msiinfo": "msitools"}


def tools_present():
    lacking = [f"{tool} (install {package})" for tool, package in TOOLS.items()
               if shutil.which(tool) is None]
    if lacking:
        sys.exit(f"release.py: missing {', '.join(lacking)}; nothing was built")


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
    if epoch == "":
        sys.exit("release.py: SOURCE_DATE_EPOCH is set but empty: give it the release's date"
                 " in seconds, or unset it to take the last commit's time")
    if epoch is None and in_git():
        given = "the last commit's time"
        epoch = run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                    "commit time").decode().strip()
    elif epoch is None:
        # An unpacked source tarball's files all bear its date.
        given = "the source files' date"
        epoch = str(max(int(os.path.getmtime(os.path.join(ROOT, name))) for name in sources()))
    shown = epoch if len(epoch) <= 40 else f"{epoch[:20]}... ({len(epoch)} characters)"
    if not re.fullmatch(r"[0-9]+", epoch, re.ASCII):
        sys.exit(f"release.py: {given} is not a number of seconds in the digits 0 to 9: {shown!r}")
    latest = min(LATEST_DATE, int(time.time()))
    # Python will not read a number of more than 4300 digits.
    if len(epoch) > len(str(LATEST_DATE)) or not EARLIEST_DATE <= int(epoch) <= latest:
        sys.exit(f"release.py: {given}, {shown}, is not between {EARLIEST_DATE}"
                 f" (1980) and {latest} (now; {LATEST_DATE}, in 2106, at the latest): a zip and"
                 " an RPM hold no other date for every file")
    return str(int(epoch))


# All that the builds take of the caller's environment: where its tools
# are, and where its scratch space is.  Everything else that CMake, the
# compilers, windres, CPack's generators, dpkg-shlibdeps, rpmbuild, gzip and
# wixl read from the environment (a compiler launcher, CMake's search paths,
# flags, GZIP, DPKG_ADMINDIR, LD_PRELOAD, a HOME with an ~/.rpmmacros, ...)
# would change what they make, so the builds start from this list rather
# than from the caller's environment less the variables known to matter.
CALLER_PASSED = ("PATH", "TMPDIR")


def build_environment(epoch):
    """The builds' whole environment: the caller's CALLER_PASSED, the date,
    UTC (the zip's DOS times would be the caller's local time), one locale,
    and as HOME an empty folder of their own, removed when the command
    ends, so that no ~/.rpmmacros or the like of the caller's is read, and
    nothing is left in the caller's home.  (run() gives them the usual file
    modes.)"""
    home = tempfile.mkdtemp(prefix="charcode-release-home-")
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    env = {k: os.environ[k] for k in CALLER_PASSED if k in os.environ}
    env.update(HOME=home, LC_ALL="C.UTF-8", TZ="UTC0", SOURCE_DATE_EPOCH=epoch)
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


# The folder in OUT in which a run makes the release and from which it
# puts it in place; the next run knows what a stopped run left by its name.
# Inside it: new/, the release being made; old/, the previous release's
# files as they are moved out; placing/, new/ once they all are.
WORK = ".release-work"
# The signals that stop a run as Ctrl-C does.
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


# The stops that came while held off.
HELD = []


# The stop that came, once one has: no tool is started after it.
STOPPING = []


def pass_on(signum):
    """The stop, to every tool running and what it started."""
    for tool in list(RUNNING):
        try:
            os.killpg(tool.pid, signum)
        except ProcessLookupError:
            pass


def stopped(signum, frame):
    STOPPING.append(signum)
    pass_on(signum)
    raise KeyboardInterrupt(signum)


def held(signum, frame):
    HELD.append(signum)


def holding(handler):
    """The stops go to handler from now on; one that came before and has
    not been handled yet goes there too."""
    for stop in STOPS:
        signal.signal(stop, handler)


def locked(path, out_given):
    """An open descriptor of the folder path, which this run holds an
    exclusive flock on until it ends; or the run stops, saying that another
    release is being made there."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as e:
        sys.exit(f"release.py: {path}: {e.strerror}")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        where = out_given if path == os.path.realpath(out_given) else \
            f"{path}, where {out_given} would be made"
        sys.exit(f"release.py: another release is being made in {where}; try again once it"
                 " has ended")
    return fd


def lock(args, out):
    """One run at a time makes a release in out: this one holds a flock on
    out, or, while out is not there, on the nearest folder of its path
    (make_release() locks out too once it has made it).  A folder's lock
    leaves no file behind, and a folder that the caller cannot write, or a
    mount point, can be locked.  An OUT in a file locks nothing: it is
    refused."""
    while True:
        there = out
        while not os.path.exists(there):
            there = os.path.dirname(there)
        if not os.path.isdir(there):
            return None
        fd = locked(there, args.out)
        below = os.path.join(there, os.path.relpath(out, there).split(os.sep)[0])
        # Another run may have made the next folder down before the lock.
        if there == out or not os.path.exists(below):
            return fd
        os.close(fd)


def contents(out):
    """Every file and folder in out but WORK, by its path there, with its
    sum (None for a folder)."""
    found = {}
    for folder, subfolders, files in os.walk(out):
        subfolders[:] = [name for name in subfolders if folder != out or name != WORK]
        for name in subfolders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, out)
            found[relative] = None if name in subfolders else sha256(path)
    return found


def move_all(names, source, target):
    """Moves each of names from source to target, by renaming."""
    for name in names:
        os.rename(os.path.join(source, name), os.path.join(target, name))


def put_in_place(out, previous):
    """The release whole in WORK/new moves into out, one rename at a time,
    each recorded by where the files are, so that settle() can finish or
    undo it from any point: the previous release's files move out to
    WORK/old, its SHA256SUMS first; then WORK/new becomes WORK/placing, the
    point from which the new release is finished rather than undone; then
    its files move in, SHA256SUMS last.  So a SHA256SUMS in out always
    lists the files beside it."""
    work = os.path.join(out, WORK)
    os.mkdir(os.path.join(work, "old"))
    move_all(sorted(previous, key=lambda name: name != SUMS), out, os.path.join(work, "old"))
    os.rename(os.path.join(work, "new"), os.path.join(work, "placing"))
    settle(out)


def settle(out):
    """Puts right what a run left in out's WORK: a release put in place up
    to WORK/placing is finished, else the previous release's files moved
    out are moved back; WORK goes.  What it did, or None when out holds no
    WORK, or one holding anything but what a run puts there, which
    release_folder() then refuses."""
    work = os.path.join(out, WORK)
    if not os.path.isdir(work) or not set(os.listdir(work)) <= {"new", "old", "placing"}:
        return None
    placing, old = os.path.join(work, "placing"), os.path.join(work, "old")
    if os.path.isdir(placing):
        move_all(sorted(os.listdir(placing), key=lambda name: name == SUMS), placing, out)
        done = "finished putting in place the release of a run that was stopped"
    elif os.path.isdir(old) and os.listdir(old):
        move_all(os.listdir(old), old, out)
        done = "put back the release that a stopped run had begun to replace"
    else:
        done = "cleared what a stopped run left"
    shutil.rmtree(work)
    return done


def make_release(args, out, previous, epoch, env):
    """The release files, made in out's WORK/new and put in place once
    they are all there with their sums; their names there.  On a failure
    or a stop, settle() finishes or undoes what was begun, with the stops
    held off from then on, and it goes on up."""
    made_out = not os.path.exists(out)
    if made_out:
        os.makedirs(out)
        locked(out, args.out)
    new = os.path.join(out, WORK, "new")
    try:
        os.makedirs(new)
        version, said = packages(args, env, new)
        names = file_names(version)
        source_tarball(os.path.join(new, names["source"]), f"charcode-{version}", int(epoch))
        windows_msi(os.path.join(new, names["zip"]), os.path.join(new, names["msi"]), version,
                    int(epoch), env)
        if args.url:
            addresses_fit(args.url, windows_names(version))
            manifests(new, version, args.url, said)
        made = checksums(new)
        put_in_place(out, previous)
    except BaseException:
        holding(held)
        settle(out)
        if made_out and not os.listdir(out):
            os.rmdir(out)
        raise
    return made + [SUMS]


def main():
    """The release, one run at a time for an OUT; a stopped run's
    put-in-place is settled before OUT is looked at.  A failure or a stop
    on the way says what OUT holds, as it checked."""
    args = arguments()
    out = os.path.realpath(args.out)
    lock(args, out)
    if os.path.isdir(out):
        holding(held)
        try:
            done = settle(out)
        except OSError as e:
            sys.exit(f"release.py: {e.filename}: {e.strerror}, putting right what a stopped"
                     f" run left in {args.out}")
        holding(stopped)
        if done:
            sys.stderr.write(f"release.py: {args.out}: {done}\n")
        if HELD:
            raise KeyboardInterrupt(HELD[0])
    try:
        out, previous = release_folder(args)
    except OSError as e:
        sys.exit(f"release.py: {e.filename}: {e.strerror}, so it cannot be known for a release"
                 " file; nothing was made")
    before = contents(out) if os.path.isdir(out) else None
    committed(args)
    tools_present()
    epoch = release_date()
    if args.url and (version := project_version()):
        addresses_fit(args.url, windows_names(version))
    env = build_environment(epoch)
    try:
        made = make_release(args, out, previous, epoch, env)
    except (OSError, KeyboardInterrupt) as e:
        if os.path.exists(os.path.join(out, WORK)):
            state = f"{args.out} is half put in place, which the next run puts right"
        elif (contents(out) if os.path.isdir(out) else None) == before:
            state = f"{args.out} is as it was"
        else:
            state = f"the new release is in place in {args.out}"
        if isinstance(e, OSError):
            sys.exit(f"release.py: {e.filename or args.out}: {e.strerror}; {state}")
        signum = e.args[0] if e.args else signal.SIGINT
        sys.stderr.write(f"release.py: interrupted by {signal.Signals(signum).name}; {state}\n")
        sys.exit(128 + signum)
    for name in made:
        print(os.path.join(args.out, name))


if __name__ == "__main__":
    holding(stopped)
    try:
        main()
    except KeyboardInterrupt as e:
        # Before the release is begun in OUT, or while its paths are printed.
        signum = e.args[0] if e.args else signal.SIGINT
        sys.stderr.write(f"release.py: interrupted by {signal.Signals(signum).name}\n")
        sys.exit(128 + signum)
