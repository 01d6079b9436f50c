"""The scratch namespace: a private mount namespace where lines that change
the machine run for real, with /usr, /etc and /var thrown away after, and
the stand-in sudo that runs them there."""

import os
import subprocess
import tempfile

from checks import require
from processes import run, step
import tools
from tools import as_root, missing, need, skip
from waits import A_TOOL


# A private mount namespace where a document that has lines for root runs
# all its lines for real: /usr, /etc and /var are overlays whose changes
# land in a tmpfs at "$1" and go with the namespace, which lasts while its
# first process, reading its standard input, waits for the test to close
# it.  The tmpfs holds a mark that the stand-in sudo looks for.  The rest
# of the arguments are folders that the test shares with the lines (its
# own folder, TMPDIR as the driver's caller set it), which an overlay
# would hide where they lie under /var or /usr, as /var/tmp does, since an
# overlay's lower layer is the folder without the mounts under it: each is
# bound into the tmpfs first, and moved back over the overlay after.  Every mount is made with -n, so
# that mount keeps no record of it in /run/mount.  A machine's own manual
# pages in /usr/local/share/man would keep the README's rmdir from
# removing man1; a fresh Debian has none there.  The index that man-db's
# trigger rebuilds at each install and removal is not kept: it takes
# seconds, and `man` finds a page without it.
SCRATCH = """set -e
scratch=$1
shift
mount -n -t tmpfs scratch "$scratch"
touch "$scratch/charcode-scratch"
n=0
for kept; do
	mkdir "$scratch/kept$n"
	mount -n --rbind "$kept" "$scratch/kept$n"
	n=$((n + 1))
done
cd "$scratch"
for d in usr etc var; do
	mkdir "$d" "$d.work"
	mount -n -t overlay scratch -o "lowerdir=/$d,upperdir=$PWD/$d,workdir=$PWD/$d.work" "/$d"
done
n=0
for kept; do
	mkdir -p "$kept"
	mount -n --move "kept$n" "$kept"
	n=$((n + 1))
done
mkdir -p /usr/local/share/man
mount -n -t tmpfs scratch /usr/local/share/man
mkdir /usr/charcode-scratch
rm -f /var/lib/man-db/auto-update
echo ready
exec cat >/dev/null
"""

# sudo, for the lines run in that namespace: they run as root already.  It
# refuses to run anything outside it, where /usr has no folder
# charcode-scratch, which the namespace's overlay alone holds.
SUDO = """#!/bin/sh
if [ ! -d /usr/charcode-scratch ]; then
	echo "sudo stand-in: this is not the scratch namespace" >&2
	exit 1
fi
exec "$@"
"""


def unmade():
    """Why no private mount namespace can be made here, or None: it needs
    root, unshare, and / a mount point, which in a chroot of a plain
    folder it is not."""
    if as_root():
        return as_root()
    lacking = missing(["unshare"])
    if lacking:
        return "missing " + lacking[0]
    made = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=A_TOOL)
    if made.returncode == 0:
        return None
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        mounted = any(line.split()[4] == "/" for line in f)
    return made.stderr.decode(errors="replace").strip() + ("" if mounted else (
        "; / is not a mount point, as in a chroot of a plain folder (bind-mount the folder on"
        " itself before chroot)"))


class Scratch:
    """The namespace, while it is wanted; its files are seen through
    /proc/PID/root, and its lines run at that root, the tree it was made
    in: in a chroot, a namespace's own root is the machine's."""

    def __init__(self, folder):
        need("unshare", "nsenter")
        why = unmade()
        if why:
            skip(f"the lines for root run in a private mount namespace, which cannot be made"
                 f" here: {why}")
        os.makedirs(folder)
        shared = {path for path in map(os.path.realpath, (
            os.path.dirname(folder), tools.caller_tmpdir or tempfile.gettempdir()))
                  if path.startswith(("/usr/", "/etc/", "/var/"))}
        # A folder within another comes back with it.
        kept = sorted(path for path in shared
                      if not any(path.startswith(other + os.sep) for other in shared))
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRATCH, "sh",
             folder, *kept], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        ready = self.proc.stdout.readline()
        if ready != b"ready\n":
            self.close()
            require("a private mount namespace with /usr, /etc and /var as scratch overlays",
                    self.proc.stderr.read().decode(errors="replace"), "")
        with open(f"/proc/{self.proc.pid}/mountinfo", encoding="utf-8") as f:
            overlays = sorted(fields[4] for fields in map(str.split, f)
                              if fields[4] in ("/usr", "/etc", "/var")
                              and fields[fields.index("-") + 1] == "overlay")
        require("the machine-changing lines run where /usr, /etc and /var are scratch overlays",
                overlays, ["/etc", "/usr", "/var"])
        _, err, status = run(self.argv("/") + ["sh", "-c", "echo here > /usr/charcode-scratch/a"],
                             b"", wait=A_TOOL)
        written = self.path("/usr/charcode-scratch/a")
        require("a line run in the scratch namespace writes in its /usr overlay",
                (status, err, os.path.isfile(written) and step(["cat", written])),
                (0, b"", b"here\n"))

    def path(self, path):
        return f"/proc/{self.proc.pid}/root{path}"

    def argv(self, cwd):
        return ["nsenter", f"--target={self.proc.pid}", "--mount", "--root", f"--wd={cwd}",
                "--"]

    def hide(self, tools, path):
        """Renames the tools, wherever the folders of `path` (a PATH) hold
        them, out of the way in the namespace, as on a machine without them;
        the paths hidden."""
        found = sorted({os.path.join(os.path.realpath(folder), tool)
                        for folder in path.split(os.pathsep) if folder for tool in tools
                        if os.path.lexists(os.path.join(folder, tool))})
        if found:
            step(self.argv("/") + ["sh", "-c", 'for p; do mv "$p" "$p.hidden"; done', "sh",
                                   *found])
        return found

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=A_TOOL)
