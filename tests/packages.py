"""charcode as users get it: installed, with its manual page, and in the
packages that cpack makes."""

import os
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

import render
from harness import (TIMEOUT, check, configure_and_build, need, run_case, skip, step,
                     under_ci)
from windows import Wine


def answers_a(name, program, env=None):
    """A program as a user got it answers A with 65, and writes nothing
    on standard error."""
    run_case(name + " answers A with 65", [program], b"A\n", render.pipe([(b"A", 65)]), env=env)


def install(cmake, build, config):
    """installs into a temporary prefix and runs that"""
    with tempfile.TemporaryDirectory() as prefix:
        step([cmake, "--install", build, "--config", config, "--prefix", prefix])
        page = os.path.join(prefix, "share", "man", "man1", "charcode.1")
        check("installed manual page", os.path.isfile(page), True)
        answers_a("the installed program", os.path.join(prefix, "bin", "charcode"))
        if shutil.which("man") is None:
            if under_ci():
                skip("missing man, so the installed page cannot be rendered")
            print("note: no man here, the installed page was not rendered")
            return
        r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                           env=dict(os.environ, MANWIDTH="80"), timeout=TIMEOUT)
        check("man -l renders it cleanly",
              (b"EXIT STATUS" in r.stdout, r.stderr, r.returncode), (True, b"", 0))


def manual(page):
    """the manual page passes groff's checks"""
    need("groff")
    r = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, timeout=TIMEOUT)
    check("groff -man -ww -z reports nothing", (r.stdout, r.stderr, r.returncode), (b"", b"", 0))


def packages(cmake, src, version):
    """What `cpack` makes, checked as a user gets it: the Debian package as
    lintian and dpkg-deb see it, and the program inside each package run on
    a piped case.  Two clean builds in two folders must make the same
    bytes."""
    cpack = os.path.join(os.path.dirname(cmake), "cpack")
    need(cpack, "dpkg-deb", "lintian", "gzip")
    windows = all(shutil.which(t) for t in ("x86_64-w64-mingw32-g++", "wine", "wineserver"))
    if not windows and under_ci():
        skip("missing mingw-w64 or Wine for the zip")

    versions_match(src, version)
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date_epoch(src))
    arch = step(["dpkg", "--print-architecture"]).decode().strip()
    deb = f"charcode_{version}_{arch}.deb"
    tgz = f"charcode-{version}-Linux-{os.uname().machine}.tar.gz"
    zipname = f"charcode-{version}-win64.zip"
    with tempfile.TemporaryDirectory() as tmp:
        made = []
        for folder in (os.path.join(tmp, "one"), os.path.join(tmp, "second", "build")):
            made.append(make_packages(cmake, cpack, src, folder, env, windows))
        one, two = made
        check("cpack makes the Debian package and the tarball, named by version",
              sorted(one), sorted([deb, tgz] + ([zipname] if windows else [])))
        for name in one:
            with open(one[name], "rb") as a, open(two.get(name, os.devnull), "rb") as b:
                check(f"{name}: two clean builds give the same bytes", a.read() == b.read(), True)
        if deb in one:
            debian_package(one[deb], version, os.path.join(tmp, "deb"))
        if tgz in one:
            tarball(one[tgz], tgz[:-len(".tar.gz")], os.path.join(tmp, "tgz"))
        if zipname in one:
            windows_zip(one[zipname], os.path.join(tmp, "zip"))


def versions_match(src, version):
    """The version lives in project(); the other places that name it must
    agree."""
    def first_line(path, start):
        with open(os.path.join(src, path), encoding="utf-8") as f:
            return next((line.strip() for line in f if line.startswith(start)), None)

    check("the manual page's footer names the version",
          first_line("man/charcode.1", ".TH").split('"')[1], f"charcode {version}")
    check("CHANGELOG.md's latest entry is the version",
          first_line("CHANGELOG.md", "## ").split()[1], version)
    check("the Debian changelog's latest entry is the version",
          first_line("packaging/changelog", "charcode ").split()[1], f"({version})")


def source_date_epoch(src):
    """The last commit's time, as reproducible-build tools set it."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return os.environ["SOURCE_DATE_EPOCH"]
    r = subprocess.run(["git", "-C", src, "log", "-1", "--format=%ct"], capture_output=True,
                       timeout=TIMEOUT)
    return r.stdout.decode().strip() if r.returncode == 0 else "1798761600"


def make_packages(cmake, cpack, src, folder, env, windows):
    """Configure, build and `cpack` natively, and for Windows if it can;
    the packages made, by name."""
    builds = [(folder, [])]
    if windows:
        builds.append((folder + "-windows", ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", "mingw-w64-x86_64.cmake")]))
    made = {}
    for out, options in builds:
        configure_and_build(cmake, src, out, *options, env=env)
        step([cpack], cwd=out, env=env)
        made.update({name: os.path.join(out, name) for name in os.listdir(out)
                     if name.endswith((".deb", ".tar.gz", ".zip"))})
    return made


def debian_package(path, version, unpacked):
    names = [line.split()[-1] for line in step(["dpkg-deb", "-c", path]).decode().splitlines()]
    check(f"{os.path.basename(path)}: its files", sorted(n for n in names if not n.endswith("/")),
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
    description = step(["dpkg-deb", "-f", path, "Description"]).decode().splitlines()
    check("control: version, section, maintainer, computed dependencies",
          (fields.get("Version"), fields.get("Section"), bool(fields.get("Maintainer")),
           fields.get("Depends", "").startswith("libc6 (>=")),
          (version, "utils", True, True))
    check("control: a summary not starting with the name, and an extended description",
          (description[0].lower().startswith("charcode"), len(description) > 1), (False, True))

    r = subprocess.run(["lintian", path], capture_output=True, timeout=300)
    check("lintian reports no error and no warning", (r.stdout.decode(), r.returncode), ("", 0))
    r = subprocess.run(["lintian", "-I", path], capture_output=True, timeout=300)
    check("lintian -I shows no hardening- tag",
          [line for line in r.stdout.decode().splitlines() if "hardening-" in line], [])

    step(["dpkg-deb", "-x", path, unpacked])
    for name in ("usr/share/man/man1/charcode.1.gz", "usr/share/doc/charcode/changelog.gz"):
        with open(os.path.join(unpacked, name), "rb") as f:
            header = f.read(10)
        # gzip -n: no file name (flag bit 3) and no time stamp inside.
        check(f"{name} is compressed with no name or date", (header[3] & 8, header[4:8]),
              (0, b"\0\0\0\0"))
    answers_a("the Debian package's program", os.path.join(unpacked, "usr", "bin", "charcode"))


def tarball(path, top, unpacked):
    with tarfile.open(path) as tar:
        names = sorted(m.name for m in tar.getmembers() if m.isfile())
        tar.extractall(unpacked)
    check(f"{os.path.basename(path)}: its files", names,
          [f"{top}/bin/charcode", f"{top}/share/man/man1/charcode.1"])
    answers_a("the tarball's program", os.path.join(unpacked, top, "bin", "charcode"))


def windows_zip(path, unpacked):
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        z.extractall(unpacked)
    check(f"{os.path.basename(path)}: its files", names, ["LICENSE", "README.md", "charcode.exe"])
    want = (render.crlf(render.pipe([(b"A", 65)])), b"", 0)
    with Wine() as wine:
        got = wine.run(["wine", os.path.join(unpacked, "charcode.exe")], b"A\r\n", want)
    check("the zip's program answers A with 65 under Wine", got, want)


MODES = {
    "install": install,
    "manual": manual,
    "packages": packages,
}
