"""charcode as users get it: installed, with its manual page."""

import os
import shutil
import subprocess
import tempfile

from harness import TIMEOUT, check, dialogue, need, run, skip, step, under_ci


def install(cmake, build, config):
    with tempfile.TemporaryDirectory() as prefix:
        step([cmake, "--install", build, "--config", config, "--prefix", prefix])
        page = os.path.join(prefix, "share", "man", "man1", "charcode.1")
        check("installed manual page", os.path.isfile(page), True)
        r = run([os.path.join(prefix, "bin", "charcode")], b"A\n")
        check("installed program", (r.stdout, r.returncode), (dialogue([(b"A", 65)]), 0))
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
    need("groff")
    r = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, timeout=TIMEOUT)
    check("groff -man -ww -z reports nothing", (r.stdout, r.stderr, r.returncode), (b"", b"", 0))
