"""Stand-ins: small scripts that take the place of a tool or of the program,
so that a check sees how it is called, or makes it fail."""

import os

# A cmake that notes each start, and fails.
NOTING_CMAKE = """#!/bin/sh
echo "$@" >> '{started}'
exit 1
"""


def stand_in(folder, name, script):
    """Writes `script` as the executable file `name` in `folder`; its path."""
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    os.chmod(path, 0o755)
    # One that cannot be run would let the real tool run in its place.
    if not os.access(path, os.X_OK):
        raise SystemExit(f"FAIL the stand-in {path} cannot be run")
    return path


def noting_cmake(folder):
    """A stand-in cmake in `folder` that notes in a file that it was started,
    and fails: (its path, the file's, which is not there until then)."""
    started = os.path.join(folder, "started")
    return stand_in(folder, "cmake", NOTING_CMAKE.format(started=started)), started
