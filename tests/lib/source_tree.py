"""The source tree as the tests take it: its files, by the release command's
own list, with the modes that a source tarball gives them, and a copy of
them committed as a fresh git repository's only commit."""

import os
import shutil

from processes import step
from release import MANIFEST, in_git, sources
from tools import need

# Who commits a copy, apart from the user's and the machine's git settings
# and hooks.
COMMITTER = {"GIT_AUTHOR_NAME": "charcode tests", "GIT_AUTHOR_EMAIL": "tests@localhost",
             "GIT_COMMITTER_NAME": "charcode tests", "GIT_COMMITTER_EMAIL": "tests@localhost",
             "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}


def source_files(src):
    """The files that a source tarball made from src holds, MANIFEST among
    them, each with the mode it must have there: in a checkout, 0755 where
    git's index says 100755; in a tree unpacked from a source tarball, 0755
    where the tree's file is executable; 0644 otherwise."""
    names = sources(src)
    if in_git(src):
        # Each entry is "MODE OBJECT STAGE\tNAME".
        staged = step(["git", "-C", src, "ls-files", "-s", "-z"]).decode().split("\0")[:-1]
        executable = {entry.partition("\t")[2] for entry in staged if entry.startswith("100755")}
    else:
        executable = {name for name in names if name != MANIFEST
                      and os.stat(os.path.join(src, name)).st_mode & 0o100}
    return {name: 0o755 if name in executable else 0o644 for name in names}


def committed_copy(src, dest):
    """The source files of the tree in src as they stand, uncommitted changes
    and all, but MANIFEST, which a release makes anew, copied to dest and
    committed there as a fresh git repository's only commit: a clean
    checkout, as the release command wants.  Returns the environment for
    git's commands there."""
    need("git")
    for name in sources(src):
        source, copy = os.path.join(src, name), os.path.join(dest, name)
        # A file deleted but not yet committed is gone from the tree.
        if name != MANIFEST and os.path.lexists(source):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(source, copy, follow_symlinks=False)
    env = dict(os.environ, **COMMITTER)
    for argv in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "The tree under test"]):
        step(["git", "-C", dest, *argv], env=env)
    return env
