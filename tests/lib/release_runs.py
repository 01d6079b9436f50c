"""The release command as the tests run it, and what the tests of its
files share: the folder of package-build's two runs, the date and the
address those runs are given, the files' names (packaging/release.py's
own), and the changelogs' signer."""

import os
import subprocess
import sys

from checks import require
from processes import step
from waits import A_TOOL
from release import MANIFESTS, SUMS, WINGET_FILES, file_names

# The release command's two runs, whose files must be the same bytes, and
# the one date they are both given, as reproducible-build tools set it: a
# fixed date in the past, as a release's is (files dated ahead of the clock
# look newer than whatever make or ninja builds from them), whatever the
# caller's SOURCE_DATE_EPOCH, which the driver does not pass on.
RUNS = ("one", "two")
EPOCH = 1767225600
# The address that both runs are told the release files will be
# downloaded from, for the manifests that name them.
BASE = "https://downloads.example/charcode/1.2.0/"
# winget's manifests, by their paths in the release folder, sorted.
WINGET = sorted(WINGET_FILES.values())


def file_name(kind, version):
    """The name of the release file of that kind (a key of the release
    command's FILE_NAMES) that this machine makes."""
    arch = {"arch": step(["dpkg", "--print-architecture"]).decode().strip()} \
        if kind == "deb" else {}
    return file_names(version, machine=os.uname().machine, **arch)[kind]


def release_names(version):
    """The release files that the release command makes, given --url."""
    return sorted([file_name(kind, version) for kind in file_names(version)]
                  + [*MANIFESTS, SUMS])


def release_file(out, name):
    """The first run's file of that name, which must have been made."""
    path = os.path.join(out, RUNS[0], name)
    require(f"{name} was made", os.path.isfile(path), True)
    return path


def release_argv(src, cmake, cpack, *args):
    """The release command of the tree src, with that cmake and cpack."""
    return [sys.executable, os.path.join(src, "packaging", "release.py"),
            "--cmake", cmake, "--cpack", cpack, *args]


def release_with(src, cmake, cpack, *args, env=None, wrap=(), allow_dirty=True,
                 timeout=A_TOOL):
    """The release command run from src, by wrap if given, on the tree as
    it is unless allow_dirty is false: its status, and what it wrote on its
    two outputs."""
    argv = release_argv(src, cmake, cpack, *(["--allow-dirty"] if allow_dirty else []), *args)
    r = subprocess.run([*wrap, *argv], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout,
                       env=env or dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def changelog_signer(src):
    """The maintainer who signs the Debian changelog's latest entry, whom
    both packages name."""
    with open(os.path.join(src, "packaging", "changelog"), encoding="utf-8") as f:
        return next((line[4:].partition("  ")[0] for line in f if line.startswith(" -- ")), None)
