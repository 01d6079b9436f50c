"""Wine, to run the home platform's program here: its prefixes, and the one
rule by which a piped run that looks like Wine's own hiccup is tried again.

A prefix is Wine's Windows folder tree, with the server that runs its
programs.  There are three kinds:

  prefix     made, and ended                     used by
  ---------  ----------------------------------  -----------------------------------
  shared     by wine-start (start()) before the  Wine.shared(): windows,
             tests under Wine, and by wine-stop  windows-ucrt, random-windows,
             (stop()) after the last of them;    package-zip
             CTest's `wine` fixture names its
             folder in CHARCODE_WINEPREFIX
  own copy   by Wine.own_copy(), within its      Wine.own_copy(): windows-console,
             `with`, beside the shared one (on   windows-ucrt-console (a copy per
             its file system, whatever TMPDIR    session), windows-writes,
             is): the shared one's files linked  windows-ucrt-writes, package-msi
             (copied where they cannot be), its  (a copy per scenario)
             registry copied, and a server of
             its own
  own fresh  by either of them, within its       either, when no shared prefix is
             `with`, set up from nothing         named (a mode run outside CTest)

A console test runs each of its sessions on a copy of its own because a
second console under one server gets its keys seconds late; a write test,
because a server that strace traces along with the program can hang.

Every piped run goes through retried(), and a console session that looks
like Wine's own failing (console_hiccup()) is tried once more on a fresh
copy.  The `with` of a prefix ends by telling how many of its runs and
sessions were tried again, so that a retry which hides a flake is seen."""

import os
import re
import shutil
import subprocess
import tempfile

from checks import check, require
from processes import run
from stand_ins import stand_in
from terminal import could_become
from tools import need
from waits import SLOW_TOOL, UNDER_WINE

# What runs a Windows program here.
WINE = ("wine", "wineserver")

# A stand-in for wine and wineserver, for the checks of the rules here: it
# notes each call and the prefix it was made in, in the file
# CHARCODE_WINE_CALLS names, if any; wineboot --init sets up a prefix as
# Wine's would, in files; and a program is run as it is.
STAND_IN = """#!/bin/sh
[ -z "$CHARCODE_WINE_CALLS" ] || echo "${0##*/} $* in $WINEPREFIX" >> "$CHARCODE_WINE_CALLS"
[ "${0##*/}" = wine ] || exit 0
if [ "$1" = wineboot ]; then
	[ "$2" = --init ] || exit 0
	mkdir -p "$WINEPREFIX/drive_c/windows/system32"
	echo fresh > "$WINEPREFIX/system.reg"
	echo fresh > "$WINEPREFIX/user.reg"
else
	exec "$@"
fi
"""


def stand_ins(folder):
    """Writes the stand-ins for Wine's tools (WINE) in `folder`."""
    for tool in WINE:
        stand_in(folder, tool, STAND_IN)


# The shared prefix's folder, when there is one.
SHARED = "CHARCODE_WINEPREFIX"
# The file in which the runs tried again are counted, a byte each.  It is
# named in the runs' environment, so that the runs made in worker processes
# (random-windows makes them in a pool) are counted along with the rest.
RETRIES = "CHARCODE_WINE_RETRIES"


# Where Debian's Wine makes its server's folder (wine-XXXXXX, with a
# server-* folder in it), which it never removes: in TMPDIR, or /tmp where
# none is set.  Wine runs with none, whatever the caller's: the server of
# Debian 13's Wine 10 aborts (free(): invalid pointer) wherever TMPDIR is
# set, even to /tmp.  The prefix's file `wineserver` names the folder, and
# stop() removes it once the server has ended.  (Where /run/user/UID is
# there, as in a desktop session, Wine uses that instead.)
SERVER_TMPDIR = "/tmp"


def server_folder(prefix):
    """The server's folder that a prefix's file `wineserver` names, or None
    where it names none."""
    try:
        with open(os.path.join(prefix, "wineserver"), encoding="utf-8") as f:
            name = f.read().strip()
    except OSError:
        return None
    return os.path.join(SERVER_TMPDIR, name) if re.fullmatch(r"wine-\w{6}", name) else None


def remove_server_folder(prefix):
    folder = server_folder(prefix)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


def runtime_folder(prefix):
    """The XDG_RUNTIME_DIR of a prefix's Wine, beside it: where none is set,
    as the driver sets none, Wine 10 says so on standard error, now and then,
    where the program writes nothing."""
    return prefix + "-run"


def environment(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", XDG_RUNTIME_DIR=runtime_folder(prefix))
    env.pop("TMPDIR", None)
    return env


def silently(argv, env):
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, timeout=SLOW_TOOL)


def boot(prefix, *options):
    """Starts a prefix's server and Wine's services, away from the checks'
    pipes: none of them is then a child of a program that a check runs, to
    hold its pipes open or be traced with it, and the set-up chatter of a
    first start goes nowhere.  The server stays up between runs, and goes a
    minute after its last program has, should nothing end it sooner."""
    env = environment(prefix)
    os.makedirs(runtime_folder(prefix), mode=0o700, exist_ok=True)
    silently(["wineserver", "-p60"], env)
    silently(["wine", "wineboot", *options], env)


def start(prefix):
    """Sets up a Wine prefix and its server: the shared one (wine-start), or
    a fresh one of a check's own."""
    need(*WINE)
    if server_folder(prefix):
        end_server(prefix)
        remove_server_folder(prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.rmtree(runtime_folder(prefix), ignore_errors=True)
    # The server starts in the prefix's folder.
    os.makedirs(prefix)
    boot(prefix, "--init")
    # The server keeps a new prefix's registry in memory, and writes it out
    # half a minute later or when it ends.  A copy of the prefix made before
    # then has none, and Wine under it rebuilds one while the check runs,
    # slowly: the server is ended, to write it now, and started again.
    end_server(prefix)
    boot(prefix)
    check("the Wine prefix is set up, its registry written",
          [os.path.exists(os.path.join(prefix, *path))
           for path in (("drive_c", "windows", "system32"), ("system.reg",), ("user.reg",))],
          [True, True, True])


def end_server(prefix):
    """Ends a prefix's server, and every program under it, once it has
    written the registry out."""
    env = environment(prefix)
    silently(["wineserver", "-k"], env)
    silently(["wineserver", "-w"], env)


def copies(shared):
    """The folder of the shared prefix's copies, beside it: on its file
    system, where a copy's files can be links to the shared one's."""
    return shared + "-copies"


def link_or_copy(source, target):
    # A file system of its own (the prefix's folder a mount point), or one
    # without hard links: a real copy.
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def copy(shared, prefix):
    """A copy of a set-up prefix, to run under a server of its own: its
    files linked where they can be, else copied, but for the registry,
    which the server rewrites in place and is copied always, and the name of
    the server's folder, which the copy's server makes anew in its own
    TMPDIR."""
    registry = [name for name in os.listdir(shared) if name.endswith(".reg")]
    shutil.copytree(shared, prefix, symlinks=True, copy_function=link_or_copy,
                    ignore=lambda folder, names: registry + ["wineserver"]
                    if folder == shared else [])
    for name in registry:
        shutil.copy2(os.path.join(shared, name), os.path.join(prefix, name))
    boot(prefix)


def stop(prefix):
    """Ends a Wine prefix's server and every program left under it, and
    removes the prefix: the shared one (wine-stop), or a check's own."""
    need(*WINE)
    end_server(prefix)
    remove_server_folder(prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.rmtree(runtime_folder(prefix), ignore_errors=True)
    # The shared prefix's, should a check have been stopped before it
    # removed its own.
    shutil.rmtree(copies(prefix), ignore_errors=True)


class Wine:
    """A prefix to run programs under, as the table above says: made by
    Wine.shared() or Wine.own_copy(), in a `with`.  A prefix of the check's
    own is ended on the way out, whatever happens."""

    def __init__(self, own):
        self.own = own

    @classmethod
    def shared(cls):
        """The prefix that the tests share, or a fresh one of the check's
        own when none is named."""
        return cls(own=False)

    @classmethod
    def own_copy(cls):
        """A copy of the shared prefix with a server of its own, or a fresh
        one when none is named."""
        return cls(own=True)

    def __enter__(self):
        need(*WINE)
        shared = os.environ.get(SHARED)
        if shared:
            # Gone, Wine would make it anew at the first run, slowly.
            require(f"the shared Wine prefix {shared} is set up (by wine-start)",
                    os.path.isfile(os.path.join(shared, "system.reg")), True)
        self.made = self.own or not shared
        copying = self.made and shared
        try:
            if copying:
                os.makedirs(copies(shared), exist_ok=True)
            self.folder = tempfile.TemporaryDirectory(dir=copies(shared) if copying else None)
            self.prefix = os.path.join(self.folder.name, "prefix") if self.made else shared
            if copying:
                copy(shared, self.prefix)
        except OSError as e:
            # shutil.Error holds a (source, target, why) for each file.
            errors = e.args[0] if isinstance(e, shutil.Error) else [str(e)]
            require(f"a copy of the shared Wine prefix {shared} is made, in {copies(shared)}",
                    [str(error) for error in errors[:3]]
                    + ([f"... {len(errors)} in all"] if len(errors) > 3 else []), [])
        if self.made and not shared:
            start(self.prefix)
        self.retries = os.path.join(self.folder.name, "retries")
        self.env = dict(environment(self.prefix), **{RETRIES: self.retries})
        return self

    def __exit__(self, *exc):
        try:
            tell_retries(self.retries)
            if self.made:
                stop(self.prefix)
        finally:
            self.folder.cleanup()

    def run(self, argv, data, want, **kw):
        """(stdout, stderr, status) of a piped run, by the rule of
        retried()."""
        return retried(argv, data, want, self.env, **kw)

    def tried_again(self, what):
        """Counts a console session that is tried once more, on a fresh
        copy, as Wine's own failing (console_hiccup())."""
        count_retry(self.env, f"a console session tried again after {what}")


# How Wine tells of its own crash on standard error, where the program
# writes nothing: seen under load, with the program's answers all written.
WINE_CRASHED = b"wine: Unhandled "


def hiccup(got, want):
    """Whether a run that did not give what it should looks like Wine's own
    failing: it wrote nothing at all, or hung, or Wine told of its own
    crash, having written only what was due."""
    due = want[0] is not None and want[0].startswith(got[0])
    return not got[0] or (due and (got[2] is None or got[1].startswith(WINE_CRASHED)))


def retried(argv, data, want, env, **kw):
    """(stdout, stderr, status) of a piped run under Wine, in a prefix's
    environment `env`.  On a loaded machine Wine itself now and then fails
    to start a program, or leaves one hanging at its end: such a run is
    tried once more before it counts, so only a fault that repeats fails a
    check.  A run that wrote what it should not have counts at once."""
    got = run(argv, data, wait=UNDER_WINE, env=env, **kw)
    if got != want and hiccup(got, want):
        count_retry(env, f"run again under Wine after {got!r}")
        got = run(argv, data, wait=UNDER_WINE, env=env, **kw)
    return got


class Hiccup(Exception):
    """A console session that looks like Wine's own failing, to be tried
    once more on a fresh copy of the prefix."""


def console_hiccup(rows, want, prompted, ended):
    """Whether a console's screen that is not the rows wanted looks like
    Wine's own failing, as a piped run's hiccup does: Wine ended before
    the first prompt, or the screen shows only part of what was due, with
    nothing wrong in it.  A screen that shows a
    wrong character is the program's."""
    return (ended and not prompted) or could_become(rows, want)


def count_retry(env, what):
    """Says what is tried again, and counts it."""
    print(f"note: {what}")
    # One byte a retry, appended: the writes of several processes never
    # mix.
    with open(env[RETRIES], "ab") as f:
        f.write(b".")


def tell_retries(path):
    """Says how many runs were tried again, when any were."""
    n = os.path.getsize(path) if os.path.exists(path) else 0
    if n:
        print(f"note: {n} run(s) or session(s) under Wine were tried again as Wine's own"
              " hiccup")
