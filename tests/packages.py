"""charcode as users get it in the packages that cpack makes."""

import fnmatch
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor

import render
from harness import (TIMEOUT, answers_a, check, configure_and_build, need, require,
                     step)
from wine import MINGW, Wine


def calls_stack_chk_fail(name, program):
    """The program calls the stack protector's __stack_chk_fail, as code
    built with -fstack-protector-strong that has a buffer on its stack
    does."""
    need("readelf")
    symbols = step(["readelf", "--dyn-syms", "--wide", program]).decode()
    check(f"{name} has __stack_chk_fail among its dynamic symbols",
          bool(re.search(r"\s__stack_chk_fail(@\S+)?(\s|$)", symbols)), True)


# The release command's two runs, whose files must be the same bytes, and
# the one date they are both given, as reproducible-build tools set it.
RUNS = ("one", "two")
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "1798761600"))


def package_build(cmake, cpack, src, out):
    """runs the release command twice, in two folders, for the checks after it"""
    need("dpkg-shlibdeps", MINGW)
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    release = [sys.executable, os.path.join(src, "packaging", "release.py"),
               "--cmake", cmake, "--cpack", cpack]
    # The second is made by a caller with flags and a umask of its own,
    # which must not reach the files.
    callers = [dict(env=env),
               dict(env=dict(env, CXXFLAGS="-O0", CMAKE_BUILD_TYPE="Debug"),
                    preexec_fn=lambda: os.umask(0o077))]
    with ThreadPoolExecutor(len(RUNS)) as pool:
        list(pool.map(lambda job: step(release + [os.path.join(out, job[0])], **job[1]),
                      zip(RUNS, callers)))
    for run in RUNS:
        print(f"made in {run}: {' '.join(sorted(os.listdir(os.path.join(out, run))))}")


def release_names(version):
    arch = step(["dpkg", "--print-architecture"]).decode().strip()
    return sorted([f"charcode_{version}_{arch}.deb",
                   f"charcode-{version}-Linux-{os.uname().machine}.tar.gz",
                   f"charcode-{version}-win64.zip", f"charcode-{version}.tar.gz", "SHA256SUMS"])


def package(out, name):
    """The first run's file of that name, which must have been made."""
    path = os.path.join(out, RUNS[0], name)
    require(f"{name} was made", os.path.isfile(path), True)
    return path


def package_bytes(src, out, version):
    """the two runs of the release command make the same files, byte for
    byte, with their checksums"""
    one, two = (sorted(os.listdir(os.path.join(out, run))) for run in RUNS)
    require(f"the first run makes {' '.join(one)}", one, release_names(version))
    require("the second run makes the same files", two, one)
    for name in one:
        digests = []
        for run in RUNS:
            with open(os.path.join(out, run, name), "rb") as f:
                digests.append(hashlib.sha256(f.read()).hexdigest())
        check(f"{name}: both runs give sha256 {digests[0]}", digests[1], digests[0])
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(out, RUNS[0]),
                       capture_output=True, timeout=TIMEOUT)
    listed = sorted(line.split(": ")[0] for line in r.stdout.decode().splitlines())
    check("sha256sum -c SHA256SUMS passes for every other file", (r.returncode, listed),
          (0, [name for name in one if name != "SHA256SUMS"]))


def unpacked_sources(src):
    """The files of a tree unpacked from a source tarball: all but those in
    the folders that .gitignore names (the builds, Python's caches)."""
    with open(os.path.join(src, ".gitignore"), encoding="utf-8") as f:
        folders = [line.strip().rstrip("/") for line in f if line.strip().endswith("/")]
    found = []
    for folder, subfolders, files in os.walk(src):
        subfolders[:] = [d for d in subfolders
                         if not any(fnmatch.fnmatch(d, pattern) for pattern in folders)]
        found += [os.path.relpath(os.path.join(folder, name), src) for name in files]
    return found


def package_source(cmake, src, out, version):
    """the source tarball holds the files git tracks, under one top folder,
    and builds a program that answers"""
    top = f"charcode-{version}"
    if os.path.isdir(os.path.join(src, ".git")):
        tracked = step(["git", "-C", src, "ls-files", "-z"]).decode().split("\0")[:-1]
    else:
        tracked = unpacked_sources(src)
    with tempfile.TemporaryDirectory() as unpacked:
        with tarfile.open(package(out, top + ".tar.gz")) as tar:
            members = tar.getmembers()
            names = sorted(m.name for m in members if m.isfile())
            tar.extractall(unpacked)
        check(f"its files are the {len(tracked)} of the source, under {top}/", names,
              sorted(f"{top}/{name}" for name in tracked))
        check(f"every member dated {EPOCH}, owned by 0:0 with no names",
              sorted({(m.mtime, m.uid, m.gid, m.uname, m.gname) for m in members}),
              [(EPOCH, 0, 0, "", "")])
        tree = os.path.join(unpacked, top)
        configure_and_build(cmake, tree, os.path.join(tree, "build"))
        answers_a("the program built from it", [os.path.join(tree, "build", "charcode")])


def package_deb(src, out, version):
    """the Debian package: its files, control fields, lintian, its program"""
    need("dpkg-deb", "lintian")
    arch = step(["dpkg", "--print-architecture"]).decode().strip()
    path = package(out, f"charcode_{version}_{arch}.deb")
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
    # The maintainer who signs the Debian changelog.
    with open(os.path.join(src, "packaging", "changelog"), encoding="utf-8") as f:
        signed = next((line[4:].partition("  ")[0] for line in f if line.startswith(" -- ")), None)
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

    r = subprocess.run(["lintian", "-I", path], capture_output=True, timeout=120)
    tags = r.stdout.decode().splitlines()
    check("lintian reports no error and no warning",
          ([t for t in tags if not t.startswith(("I: ", "N: "))], r.returncode), ([], 0))
    check("lintian -I shows no hardening- tag", [t for t in tags if "hardening-" in t], [])

    with tempfile.TemporaryDirectory() as unpacked:
        step(["dpkg-deb", "-x", path, unpacked])
        for name in ("usr/share/man/man1/charcode.1.gz", "usr/share/doc/charcode/changelog.gz"):
            with open(os.path.join(unpacked, name), "rb") as f:
                header = f.read(10)
            # gzip -n: no file name (flag bit 3) and no time stamp inside.
            check(f"{name}: gzip header with no file name", header[3] & 8, 0)
            check(f"{name}: gzip header with no time stamp", header[4:8], b"\0\0\0\0")
        program = os.path.join(unpacked, "usr", "bin", "charcode")
        calls_stack_chk_fail("the Debian package's program", program)
        answers_a("the Debian package's program", [program])


def deb_needs_dpkg_dev(cpack, build, config):
    """without dpkg-shlibdeps, or with one that cannot be run, cpack fails
    to make the Debian package"""
    # Every folder that find_program() would find dpkg-shlibdeps in is
    # hidden from cpack, and the other tools that CPack looks for there
    # are given, so that only dpkg-shlibdeps makes a difference.
    folders = os.environ.get("PATH", "").split(os.pathsep) + [
        os.path.join(prefix, sub) for prefix in ("/usr/local", "/usr", "/", "/opt")
        for sub in ("bin", "sbin")]
    hidden = sorted({folder for folder in folders
                     if folder and os.access(os.path.join(folder, "dpkg-shlibdeps"), os.X_OK)})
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
                        "--config", os.path.join(build, "CPackConfig.cmake")]
                for define in defines:
                    argv += ["-D", define]
                r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=TIMEOUT, env=dict(os.environ, PATH=path))
                said = (r.stdout + r.stderr).decode(errors="replace")
                packages = [n for n in os.listdir(out) if n.endswith(".deb")]
            check(f"cpack -G DEB, with dpkg-shlibdeps {name} ({' '.join(hidden)} hidden),"
                  f" fails: status {r.returncode}", r.returncode != 0, True)
            if not check(f"{name}: its message names dpkg-dev", "dpkg-dev" in said, True):
                print(said)
            check(f"{name}: it makes no Debian package: {packages}", packages, [])


def package_tarball(src, out, version):
    """the tarball: its files, its program"""
    name = f"charcode-{version}-Linux-{os.uname().machine}.tar.gz"
    top = name[:-len(".tar.gz")]
    with tempfile.TemporaryDirectory() as unpacked:
        with tarfile.open(package(out, name)) as tar:
            names = sorted(m.name for m in tar.getmembers() if m.isfile())
            tar.extractall(unpacked)
        check("its files", names, [f"{top}/LICENSE", f"{top}/README.md", f"{top}/bin/charcode",
                                   f"{top}/share/man/man1/charcode.1"])
        program = os.path.join(unpacked, top, "bin", "charcode")
        static_pie(program)
        # As on a system that has nothing this one has: no variables.
        answers_a("the tarball's program, in an empty environment,", [program], env={})


def static_pie(program):
    """The tarball's program needs no shared library and no dynamic loader,
    so it runs on any Linux for its processor, and is as hardened as the
    Debian package's: position-independent, with full RELRO."""
    need("readelf")
    shown = step(["readelf", "--wide", "-d", "-l", program]).decode()
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", shown)
    check(f"the tarball's program needs no shared library: {needed}", needed, [])
    loader = re.findall(r"Requesting program interpreter: (.*)\]", shown)
    check(f"the tarball's program names no dynamic loader: {loader}", loader, [])
    kind = re.search(r"Elf file type is (\w+)", shown)
    check(f"the tarball's program is position-independent: {kind and kind[1]}",
          kind and kind[1], "DYN")
    check("the tarball's program has a RELRO segment", "GNU_RELRO" in shown, True)
    flags = re.findall(r"\(FLAGS\)\s+(.*)", shown)
    check(f"the tarball's program is bound at once: FLAGS {flags}", flags, ["BIND_NOW"])


def package_zip(src, out, version):
    """the Windows zip: its files, its program under Wine"""
    need(MINGW)
    with tempfile.TemporaryDirectory() as unpacked:
        with zipfile.ZipFile(package(out, f"charcode-{version}-win64.zip")) as z:
            names = sorted(z.namelist())
            z.extractall(unpacked)
        check("its files", names, ["LICENSE", "README.md", "charcode.exe"])
        data, want = render.crlf(b"A\n"), (render.windows_pipe([(b"A", 65)]), b"", 0)
        with Wine() as wine:
            got = wine.run(["wine", os.path.join(unpacked, "charcode.exe")], data, want)
        check("the zip's program answers A with 65 under Wine", got, want)


MODES = {
    "deb-needs-dpkg-dev": deb_needs_dpkg_dev,
    "package-build": package_build,
    "package-bytes": package_bytes,
    "package-deb": package_deb,
    "package-tarball": package_tarball,
    "package-zip": package_zip,
    "package-source": package_source,
}
