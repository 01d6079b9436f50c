"""The program's writes as the kernel sees them, with strace: each write's
bytes and result, natively and under Wine."""

import os
import re
import tempfile

import render
from checks import check, require
from processes import run
from tools import optional
from waits import UNDER_STRACE

# Every process the program starts, stopped only at the calls traced.
STRACE = ["strace", "-f", "-qq", "--seccomp-bpf"]
# A write as strace shows it with -xx: the process, the descriptor, the
# bytes in hex, and the result (-1 and an error name when it failed).
WRITE = re.compile(r'(\d+)\s+write\((\d+), "((?:\\x[0-9a-f]{2})*)"(\.\.\.)?, \d+\)'
                   r'\s+= (-?\d+)(?: (\w+))?')


def env():
    """The environment for a traced program: LeakSanitizer cannot work under
    strace, and says so."""
    return dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def optional_strace():
    """Whether strace is here for the system-call checks, as optional()
    tells: without it they are left out and the mode is skipped, and
    under CI it fails."""
    return optional("strace", "the system-call checks")


def traced(argv, calls, *options, runner=None, data=b"", **kw):
    """The system calls `calls` (strace's trace=) of a run, as strace writes
    them, and what `runner(argv)` returns; without a runner, the run is fed
    `data`, given `kw`, and gives (stdout, stderr, status)."""
    runner = runner or (lambda argv: run(argv, data, wait=UNDER_STRACE, env=env(), **kw))
    with tempfile.NamedTemporaryFile() as log:
        got = runner(STRACE + ["-o", log.name, "-e", "trace=" + calls, *options, *argv])
        return log.read().decode(errors="replace").splitlines(), got


def traced_writes(argv, runner=None, data=b"", **kw):
    """The writes of a run to the descriptor, in the process, that the
    first prompt went to, as (bytes, result): a result is the count
    written, or the error's name.  And what the run gave."""
    lines, got = traced(argv, "write", "-xx", "-s", "65536", runner=runner, data=data,
                       **kw)
    found = []
    for m in filter(None, map(WRITE.match, lines)):
        pid, fd, text, cut, result, error = m.groups()
        found.append(((pid, fd), bytes.fromhex(text.replace("\\x", "")), cut,
                      error or int(result)))
    prompt = next((where for where, text, _, _ in found if text.startswith(render.PROMPT)), None)
    made = [(text, result) for where, text, cut, result in found if where == prompt]
    cut = [text for _, text, cut, _ in found if cut]
    if cut:
        require("strace showed every write whole", cut, [])
    return made, got


def check_writes(name, made, want):
    """Each write must hold the bytes of one piece of `want`, all of it
    written, in order."""
    check(f"{name}: {len(want)} writes, each whole, with the bytes due", made,
          [(piece, len(piece)) for piece in want])
