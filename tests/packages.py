"""charcode as users get it: built by a plain configure, installed, with its
manual page, and in the packages that cpack makes."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor

import render
from harness import (TIMEOUT, check, configure_and_build, need, require, run_case, skip,
                     step, under_ci)
from wine import MINGW, Wine


def answers_a(name, program, env=None):
    """A program as a user got it answers A with 65, and writes nothing
    on standard error."""
    run_case(name + " answers A with 65", [program], b"A\n", render.pipe([(b"A", 65)]), env=env)


def stack_protected(name, program):
    """The program calls the stack protector's __stack_chk_fail, as code
    built with -fstack-protector-strong that has a buffer on its stack
    does."""
    need("readelf")
    symbols = step(["readelf", "--dyn-syms", "--wide", program]).decode()
    check(f"{name} has __stack_chk_fail among its dynamic symbols",
          bool(re.search(r"\s__stack_chk_fail(@\S+)?(\s|$)", symbols)), True)


def stack_protector(program):
    """the built program has the stack protector"""
    stack_protected("the built program", program)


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
        check("man -l renders it with status 0", r.returncode, 0)
        check("man -l renders it with no warning", r.stderr, b"")
        check("man -l shows its EXIT STATUS section", b"EXIT STATUS" in r.stdout, True)


def manual(page):
    """the manual page passes groff's checks"""
    need("groff")
    r = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, timeout=TIMEOUT)
    check("groff -man -ww -z reports nothing", (r.stdout, r.stderr, r.returncode), (b"", b"", 0))


def versions(src, version):
    """the manual page and both changelogs name the project's version"""
    def first_line(path, start):
        with open(os.path.join(src, path), encoding="utf-8") as f:
            return next((line.strip() for line in f if line.startswith(start)), "")

    footer = first_line("man/charcode.1", ".TH").split('"')
    check(f"the manual page's footer names charcode {version}",
          footer[1] if len(footer) > 1 else footer, f"charcode {version}")
    # Changes not yet released stand first, under a heading of their own.
    with open(os.path.join(src, "CHANGELOG.md"), encoding="utf-8") as f:
        released = [line.split()[1] for line in f
                    if line.startswith("## ") and line.split()[1:2] != ["Unreleased"]]
    check(f"CHANGELOG.md's latest release is {version}", released[:1], [version])
    check(f"the Debian changelog's latest entry is {version}",
          first_line("packaging/changelog", "charcode ").split()[1:2], [f"({version})"])


def plain_environment():
    """The environment less what would choose a build type, a generator or
    flags for CMake, so that a configure gets the project's own defaults."""
    chosen = ("CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES", "CMAKE_DEFAULT_BUILD_TYPE",
              "CMAKE_GENERATOR", "CXXFLAGS")
    return {k: v for k, v in os.environ.items() if k not in chosen}


def release_default(cmake, src):
    """a plain configure gives an optimized build"""
    with tempfile.TemporaryDirectory() as out:
        step([cmake, "-S", src, "-B", out, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
             env=plain_environment())
        cache = {}
        with open(os.path.join(out, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                cache[name.partition(":")[0]] = value
        build_type = cache.get("CMAKE_BUILD_TYPE")
        check(f"the build type: {build_type!r}", build_type, "Release")
        with open(os.path.join(out, "compile_commands.json"), encoding="utf-8") as f:
            commands = [c["command"].split() for c in json.load(f)
                        if "/charcode.dir/" in c["command"]]
        release = cache.get("CMAKE_CXX_FLAGS_RELEASE", "").split()
        require("the release flags are known", bool(release), True)
        flags = [flag for flag in commands[0] if flag.startswith(("-O", "-D"))] if commands else []
        check(f"charcode is compiled with {' '.join(flags)}",
              [flag for flag in release if flag not in flags], [])


def multi_config_default(cmake, src):
    """a Ninja Multi-Config build with no --config builds Release"""
    need("ninja")
    env = plain_environment()
    with tempfile.TemporaryDirectory() as out:
        step([cmake, "-S", src, "-B", out, "-G", "Ninja Multi-Config"], env=env)
        step([cmake, "--build", out, "--target", "charcode"], env=env)
        made = [config for config in ("Debug", "Release", "RelWithDebInfo", "MinSizeRel")
                if os.path.isfile(os.path.join(out, config, "charcode"))]
        check(f"cmake --build with no --config builds {made}", made, ["Release"])


# The package builds: two clean builds in two folders, natively and for
# Windows, whose packages must be the same bytes.
BUILDS = (("one", "one-windows"), (os.path.join("second", "build"),
                                   os.path.join("second", "build-windows")))
SUFFIXES = (".deb", ".tar.gz", ".zip")


def package_build(cmake, cpack, src, out):
    """makes the packages, natively and for Windows, in two clean builds"""
    need("dpkg-shlibdeps")
    windows = shutil.which(MINGW) is not None
    if not windows:
        if under_ci():
            skip("missing mingw-w64 for the zip")
        print("note: no mingw-w64 here, so no zip")
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date_epoch(src))
    toolchain = "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", "mingw-w64-x86_64.cmake")
    jobs = []
    for native, win in BUILDS:
        jobs.append((os.path.join(out, native), []))
        if windows:
            jobs.append((os.path.join(out, win), [toolchain]))

    def make(job):
        folder, options = job
        configure_and_build(cmake, src, folder, *options, env=env)
        step([cpack], cwd=folder, env=env)

    with ThreadPoolExecutor(len(jobs)) as pool:
        list(pool.map(make, jobs))
    for native, win in BUILDS:
        print(f"made in {native}: {' '.join(made(out, native, win))}")


def source_date_epoch(src):
    """The last commit's time, as reproducible-build tools set it."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return os.environ["SOURCE_DATE_EPOCH"]
    r = subprocess.run(["git", "-C", src, "log", "-1", "--format=%ct"], capture_output=True,
                       timeout=TIMEOUT)
    return r.stdout.decode().strip() if r.returncode == 0 else "1798761600"


def made(out, *folders):
    """The packages in the given build folders, by name."""
    found = {}
    for folder in folders:
        path = os.path.join(out, folder)
        if os.path.isdir(path):
            found.update({name: os.path.join(path, name) for name in os.listdir(path)
                          if name.endswith(SUFFIXES)})
    return found


def package_names(version, windows):
    arch = step(["dpkg", "--print-architecture"]).decode().strip()
    names = [f"charcode_{version}_{arch}.deb",
             f"charcode-{version}-Linux-{os.uname().machine}.tar.gz"]
    return names + ([f"charcode-{version}-win64.zip"] if windows else [])


def package(out, name):
    """The first build's package of that name, which must have been made."""
    native, windows = BUILDS[0]
    path = os.path.join(out, windows if name.endswith(".zip") else native, name)
    require(f"{name} was made", os.path.isfile(path), True)
    return path


def package_bytes(src, out, version):
    """the two clean builds make the same packages, byte for byte"""
    one, two = made(out, *BUILDS[0]), made(out, *BUILDS[1])
    windows = os.path.isdir(os.path.join(out, BUILDS[0][1]))
    require(f"the first build makes {' '.join(sorted(one))}", sorted(one),
            sorted(package_names(version, windows)))
    require("the second build makes the same packages", sorted(two), sorted(one))
    for name in sorted(one):
        digests = []
        for path in (one[name], two[name]):
            with open(path, "rb") as f:
                digests.append(hashlib.sha256(f.read()).hexdigest())
        check(f"{name}: both builds give sha256 {digests[0]}", digests[1], digests[0])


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
        stack_protected("the Debian package's program", program)
        answers_a("the Debian package's program", program)


def deb_needs_dpkg_dev(cpack, build, config):
    """without dpkg-shlibdeps, cpack fails to make the Debian package"""
    # Every folder that find_program() would find dpkg-shlibdeps in is
    # hidden from cpack, and the other tools that CPack looks for there
    # are given, so that only the missing dpkg-shlibdeps makes a
    # difference.
    folders = os.environ.get("PATH", "").split(os.pathsep) + [
        os.path.join(prefix, sub) for prefix in ("/usr/local", "/usr", "/", "/opt")
        for sub in ("bin", "sbin")]
    hidden = sorted({folder for folder in folders
                     if folder and os.access(os.path.join(folder, "dpkg-shlibdeps"), os.X_OK)})
    defines = ["CMAKE_IGNORE_PATH=" + ";".join(hidden)]
    defines += [f"{var}={path}" for var, path in (("FILE_EXECUTABLE", shutil.which("file")),
                                                  ("DPKG_CMD", shutil.which("dpkg"))) if path]
    with tempfile.TemporaryDirectory() as out:
        argv = [cpack, "-G", "DEB", "-C", config, "-B", out,
                "--config", os.path.join(build, "CPackConfig.cmake")]
        for define in defines:
            argv += ["-D", define]
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        said = (r.stdout + r.stderr).decode(errors="replace")
        packages = [n for n in os.listdir(out) if n.endswith(".deb")]
    check(f"cpack -G DEB, with dpkg-shlibdeps hidden in {' '.join(hidden)}, fails:"
          f" status {r.returncode}", r.returncode != 0, True)
    if not check("its message names dpkg-dev", "dpkg-dev" in said, True):
        print(said)
    check(f"it makes no Debian package: {packages}", packages, [])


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
        answers_a("the tarball's program, in an empty environment,", program, env={})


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
        data, output = render.windows_pipe(b"A\n")
        want = (output, b"", 0)
        with Wine() as wine:
            got = wine.run(["wine", os.path.join(unpacked, "charcode.exe")], data, want)
        check("the zip's program answers A with 65 under Wine", got, want)


MODES = {
    "install": install,
    "manual": manual,
    "versions": versions,
    "stack-protector": stack_protector,
    "release-default": release_default,
    "multi-config-default": multi_config_default,
    "deb-needs-dpkg-dev": deb_needs_dpkg_dev,
    "package-build": package_build,
    "package-bytes": package_bytes,
    "package-deb": package_deb,
    "package-tarball": package_tarball,
    "package-zip": package_zip,
}
