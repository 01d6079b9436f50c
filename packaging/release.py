#!/usr/bin/env python3
"""Makes charcode's release files from the source tree this script sits in.

  python3 packaging/release.py [--allow-dirty] [--url BASE] [--cmake PATH] [--cpack PATH] [OUT]

OUT (./release by default) is emptied, then gets these files and no other;
an OUT that is there must be empty or hold a SHA256SUMS, as one made before
does, and must not hold the tree:

  charcode_VERSION_ARCH.deb              the Debian package
  charcode-VERSION-1.MACHINE.rpm         the RPM package
  charcode-VERSION-Linux-MACHINE.tar.gz  the Linux tarball
  charcode-VERSION-win64.zip             the Windows zip
  charcode-VERSION-win64.msi             the Windows installer, of the zip's files
  charcode-VERSION.tar.gz                the source, with its MANIFEST
  SHA256SUMS                             the others' sums, by path, for sha256sum -c

With --url BASE, the address (http:// or https://, ending in /) from which
the release files will be downloaded, each at BASE followed by its name,
it also writes the manifests that install the Windows files (the zip, and
the MSI when there is one) with their addresses and SHA-256 sums:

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
runs from one tree give the same bytes.  The caller's build variables
(CALLER_BUILD_VARIABLES: its compiler, flags, build type and the like) do
not reach the builds, nor does its time zone (they run in UTC) or its umask
(they run under 022).  VERSION is the project's, as CPack has it.
--cmake and --cpack name the programs to use (by default, those on PATH).
The MSI is made by wixl and msibuild (msitools) under faketime, which holds
the clock at SOURCE_DATE_EPOCH: without them the release stops before it
builds anything.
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
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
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
    argv wrote."""
    try:
        r = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as e:
        r = subprocess.CompletedProcess(argv, 127, f"{argv[0]}: {e.strerror}\n".encode())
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
# The MSI's upgrade code, as charcode.wxs has it; each version's product
# code, and each MSI's package code, are derived from it.
MSI_UPGRADE_CODE = uuid.UUID("dba26102-40e4-4831-a303-59e43a7bf72c")
# The zip's files that the MSI installs.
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


def windows_msi(zip_path, msi_path, version, epoch, env):
    """The MSI, from the zip's own files, dated epoch, byte for byte the
    same from every run: wixl draws a package code at random and writes the
    time of day, so the product code comes from the version, the package
    code from the version and the files, and the clock is held at epoch,
    in UTC."""
    env = dict(env, TZ="UTC0")
    with tempfile.TemporaryDirectory() as files:
        packed = hashlib.sha256(version.encode())
        with zipfile.ZipFile(zip_path) as z, open(MSI_SOURCE, "rb") as source:
            packed.update(source.read())
            for name in MSI_FILES:
                data = z.read(name)
                packed.update(data)
                path = os.path.join(files, name)
                with open(path, "wb") as f:
                    f.write(data)
                os.utime(path, (epoch, epoch))
        product = uuid.uuid5(MSI_UPGRADE_CODE, "product " + version)
        package = uuid.uuid5(MSI_UPGRADE_CODE, "package " + packed.hexdigest())
        # -f holds the clock at that time; without it the clock runs on from
        # there, and a run that crosses a second writes other dates.
        clock = ["faketime", "-f", time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))]
        run(clock + ["wixl", "--arch", "x64", "-D", "Version=" + version,
                     "-D", f"ProductCode={product}", "-o", os.path.abspath(msi_path),
                     MSI_SOURCE], "MSI", cwd=files, env=env)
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
            run(clock + ["msibuild", msi_path, *edit], "MSI", env=env)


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
    if args.url is not None and not re.fullmatch(r"https?://[^\s]+/", args.url):
        ap.error(f"--url {args.url}: not an http:// or https:// address ending in /")
    return args


def release_folder(args):
    """OUT's real path, once it is known to be a folder that may be emptied:
    the source tree, a folder holding it, or any folder that is not a
    release folder made before would be lost."""
    out = os.path.realpath(args.out)
    if os.path.commonpath([out, os.path.realpath(ROOT)]) == out:
        sys.exit(f"release.py: {args.out} holds the source tree")
    if os.path.exists(out) and not (os.path.isdir(out) and (
            not os.listdir(out) or os.path.isfile(os.path.join(out, "SHA256SUMS")))):
        sys.exit(f"release.py: {args.out} is there and is not a release folder (one that is"
                 " empty or holds a SHA256SUMS): name a new folder, or remove it first")
    return out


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
# the Debian tools that cpack names itself, each with its Debian package.
TOOLS = {"rpmbuild": "rpm", **MSI_TOOLS}


def tools_present():
    lacking = [f"{tool} (install {package})" for tool, package in TOOLS.items()
               if shutil.which(tool) is None]
    if lacking:
        sys.exit(f"release.py: missing {', '.join(lacking)}")


def release_date():
    """SOURCE_DATE_EPOCH, or the last commit's time, or in an unpacked
    source tarball its files' date."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch and in_git():
        epoch = run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], "commit time").decode()
    elif not epoch:
        # An unpacked source tarball's files all bear its date.
        epoch = str(max(int(os.path.getmtime(os.path.join(ROOT, name))) for name in sources()))
    epoch = epoch.strip()
    if not epoch.isdigit():
        sys.exit(f"release.py: SOURCE_DATE_EPOCH is not a number of seconds: {epoch}")
    return epoch


def build_environment(epoch):
    """Nothing of the caller's but the date reaches the builds: no
    compiler, flags, build type or generator of its own; UTC, where the
    zip's DOS times would be the caller's local time; and the usual file
    modes."""
    env = {k: v for k, v in os.environ.items() if k not in CALLER_BUILD_VARIABLES}
    env["SOURCE_DATE_EPOCH"] = epoch
    env["TZ"] = "UTC0"
    os.umask(0o022)
    return env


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
        with open(os.path.join(native, "CPackConfig.cmake")) as f:
            said = dict(re.findall(r'^set\((CPACK_\w+) "([^"]*)"\)$', f.read(), re.M))
        version = said["CPACK_PACKAGE_VERSION"]
        wanted = [rf"charcode_{re.escape(version)}_[^_]+\.deb",
                  rf"charcode-{re.escape(version)}-1\.[^.]+\.rpm",
                  rf"charcode-{re.escape(version)}-Linux-[^-]+\.tar\.gz",
                  rf"charcode-{re.escape(version)}-win64\.zip"]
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


def product_code(msi):
    """The MSI's ProductCode, from its Property table."""
    table = run(["msiinfo", "export", msi, "Property"], "the MSI's ProductCode").decode()
    return next(line.split("\t")[1].strip() for line in table.splitlines()
                if line.startswith("ProductCode\t"))


# winget's name for the package, Publisher.Package, and the one version of
# its manifest format that the three files are written in.
WINGET_ID = "charcode.charcode"
WINGET_MANIFEST = "1.6.0"
WINGET = "winget"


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
    with open(os.path.join(out, "charcode.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(manifest, indent=4) + "\n")


def yaml_value(value):
    """A scalar as YAML: a string in double quotes, so that a version such
    as 1.20 stays a string."""
    return json.dumps(value)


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
        f"{WINGET_ID}.yaml": dict(common, DefaultLocale="en-US", ManifestType="version",
                                  ManifestVersion=WINGET_MANIFEST),
        f"{WINGET_ID}.installer.yaml": dict(common, Installers=installers,
                                            ManifestType="installer",
                                            ManifestVersion=WINGET_MANIFEST),
        f"{WINGET_ID}.locale.en-US.yaml": dict(
            common, PackageLocale="en-US", Publisher=said["CPACK_PACKAGE_VENDOR"],
            PackageName="charcode", PackageUrl=said["CPACK_PACKAGE_HOMEPAGE_URL"],
            License=said["CPACK_RPM_PACKAGE_LICENSE"],
            ShortDescription=said["CPACK_RPM_PACKAGE_SUMMARY"],
            ManifestType="defaultLocale", ManifestVersion=WINGET_MANIFEST),
    }
    os.makedirs(os.path.join(out, WINGET))
    for name, fields in manifests.items():
        with open(os.path.join(out, WINGET, name), "w", encoding="utf-8") as f:
            f.write("\n".join(yaml_lines(fields)) + "\n")


def manifests(out, version, base, said):
    """Scoop's and winget's manifests for the Windows files in out: the zip,
    and the MSI when there is one."""
    files = sorted(name for name in os.listdir(out) if name.endswith(("-win64.zip", ".msi")))
    scoop_manifest(out, files, version, base, said)
    winget_manifests(out, files, version, base, said)


def checksums(out):
    """SHA256SUMS: every other file of out, by its path there, sorted."""
    names = sorted(os.path.relpath(os.path.join(folder, name), out)
                   for folder, _, files in os.walk(out) for name in files)
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        f.writelines(f"{sha256(os.path.join(out, name))}  {name}\n" for name in names)


def main():
    args = arguments()
    out = release_folder(args)
    committed(args)
    tools_present()
    epoch = release_date()
    env = build_environment(epoch)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    version, said = packages(args, env, out)
    name = f"charcode-{version}"
    source_tarball(os.path.join(out, name + ".tar.gz"), name, int(epoch))
    windows_msi(os.path.join(out, name + "-win64.zip"), os.path.join(out, name + "-win64.msi"),
                version, int(epoch), env)
    if args.url:
        manifests(out, version, args.url, said)
    checksums(out)


if __name__ == "__main__":
    main()
