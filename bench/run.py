#!/usr/bin/env python3
"""Times charcode against the yardstick (yardstick.c: the same cycle on raw
read and write calls) and prints a table.

  python3 bench/run.py [--rounds N] [--quick] [--build DIR] [--charcode PROGRAM]

Builds both, as a Release build, into DIR (build-bench/ in the tree by
default), makes its inputs from a fixed seed, checks that both programs
write the same bytes for every input, then times whole processes, charcode
and the yardstick taking turns to go first, and reports the median of the
per-round ratios, charcode's time over the yardstick's.  A row over its
target is marked.  --quick runs tiny inputs, once unless --rounds says, to
show it still works; its labels give the sizes it ran, and at those sizes a
mark means little.
--charcode times PROGRAM in charcode's rows instead of the programs it
builds, and leaves out the static program's row.  The builds take none of
the caller's build variables (its compilers, flags, build type, generator:
those the release command leaves out), which would reach one program and
not the other, or change both.  It exits 0 whatever the timings, and 1 when
a program's output differs from the yardstick's.
"""

import argparse
import fcntl
import hashlib
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "packaging"))
from release import CALLER_BUILD_VARIABLES  # noqa: E402  pylint: disable=wrong-import-position
# Ends a row that misses its target, in a full run or a quick one alike.
OVER = "  ! over target"


def over(missed):
    return OVER if missed else ""


def build(folder, ours=True):
    """charcode as users build it, and the yardstick with the same
    optimization; charcode left out when another program is timed."""
    env = {k: v for k, v in os.environ.items() if k not in CALLER_BUILD_VARIABLES}
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF", "-DCHARCODE_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", folder, "--target", "yardstick",
                    *(["charcode"] if ours else [])], check=True, stdout=subprocess.DEVNULL,
                   env=env)
    yardstick = os.path.join(folder, "bench", "yardstick")
    if not ours:
        return None, yardstick, None
    # The tarball's program, linked static, where this machine can link it.
    static = subprocess.run(["cmake", "--build", folder, "--target", "charcode-static"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return (os.path.join(folder, "charcode"), yardstick,
            os.path.join(folder, "static", "charcode") if static.returncode == 0 else None)


def make_inputs(folder, scale):
    rng = random.Random(20261220)
    no_lf = bytes(range(256)).replace(b"\n", b"\v")  # maps a line feed to VT

    one_char = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(
        one_char_lines(scale)))
    one_char = b"".join(bytes([c]) + b"\n" for c in one_char)

    lines, size = [], 0
    while size < 30_000_000 * scale:
        line = rng.randbytes(rng.randint(0, 600)).translate(no_lf) + b"\n"
        lines.append(line)
        size += len(line)

    long_line = b"x" * (1 << 20)
    inputs = {"one_char": one_char, "lines": b"".join(lines), "short": b"A\n"}
    for name, data in inputs.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "long"), "wb") as f:
        for _ in range(int(256 * scale) or 1):
            f.write(long_line)
    return {name: os.path.join(folder, name) for name in (*inputs, "long")}


def one_char_lines(scale):
    return int(1_000_000 * scale)


def output_digest(program, path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        p = subprocess.Popen([program], stdin=f, stdout=subprocess.PIPE)
        for chunk in iter(lambda: p.stdout.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest(), p.wait()


def run_once(program, path, times=1):
    """Wall time of `times` whole runs with `path` as standard input."""
    start = time.perf_counter()
    for _ in range(times):
        with open(path, "rb") as f:
            subprocess.run([program], stdin=f, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_rss(program, path):
    """The program's own peak resident set in KiB (VmHWM), read while it
    waits for more input after it has taken all of `path` through a pipe.
    (A child's ru_maxrss would count the pages it had before exec.)"""
    p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        shutil.copyfileobj(f, p.stdin, 1 << 20)
    p.stdin.flush()
    deadline = time.monotonic() + 60
    while True:
        if p.poll() is not None or time.monotonic() > deadline:
            p.kill()
            sys.exit(f"{program} did not wait for more input after {path}")
        unread = struct.unpack("i", fcntl.ioctl(p.stdin.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        with open(f"/proc/{p.pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if unread == 0 and state == "S":
            break
        time.sleep(0.01)
    with open(f"/proc/{p.pid}/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    p.stdin.close()
    p.wait()
    return hwm


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, help="rounds to time (15; with --quick, 1)")
    ap.add_argument("--quick", action="store_true",
                    help="tiny inputs, one round unless --rounds says")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"), metavar="DIR",
                    help="the build folder (build-bench/ in the tree)")
    ap.add_argument("--charcode", metavar="PROGRAM",
                    help="time PROGRAM instead of the charcode built")
    args = ap.parse_args()
    scale, rounds = (0.001, args.rounds or 1) if args.quick else (1.0, args.rounds or 15)

    charcode, yardstick, static = build(args.build, ours=args.charcode is None)
    if args.charcode:
        charcode = os.path.abspath(args.charcode)
    with tempfile.TemporaryDirectory() as folder:
        inputs = make_inputs(folder, scale)
        for name, path in inputs.items():
            for program in filter(None, (charcode, static)):
                if output_digest(program, path) != output_digest(yardstick, path):
                    sys.exit(f"bench: {program} and the yardstick write different bytes for"
                             f" the '{name}' input: its answers are wrong, and it is not timed")

        runs = 60 if not args.quick else 2
        lines = one_char_lines(scale)
        mb = os.path.getsize(inputs["lines"]) / 1e6
        workloads = [
            (f"{lines:,} one-character lines", charcode, inputs["one_char"], 1, 1.3),
            (f"{mb:.2g} MB of lines of 0-600 random bytes", charcode, inputs["lines"], 1, 1.5),
            (f"{runs} runs of one line each (start-up)", charcode, inputs["short"], runs, 1.2),
        ]
        if static:
            workloads.append(("the same, the tarball's static program", static,
                              inputs["short"], runs, 1.2))

        print(f"{'workload':38} {'charcode':>9} {'yardstick':>10} {'ratio':>7} {'target':>7}")
        for label, program, path, times, target in workloads:
            ours, theirs, ratios = [], [], []
            pair = [(program, ours), (yardstick, theirs)]
            for i in range(rounds):
                # Each goes first in every other round, so that neither
                # always finds the caches the other left.
                for run, times_taken in pair if i % 2 == 0 else pair[::-1]:
                    times_taken.append(run_once(run, path, times))
                ratios.append(ours[-1] / theirs[-1])
            ratio = statistics.median(ratios)
            print(f"{label:38} {statistics.median(ours):8.3f}s {statistics.median(theirs):9.3f}s"
                  f" {ratio:6.2f}x {target:6.1f}x{over(ratio > target)}")

        # Page placement varies from run to run by a few dozen KiB: take
        # the median of five.
        def rss(program, path):
            return statistics.median(peak_rss(program, path) for _ in range(5)) / 1024

        size = os.path.getsize(inputs["long"]) >> 20
        for label, path in (("peak RSS, one short line", inputs["short"]),
                            (f"peak RSS, a {size} MiB line with no LF", inputs["long"])):
            ours = rss(charcode, path)
            print(f"{label:38} {ours:6.2f}MiB {rss(yardstick, path):7.2f}MiB"
                  f" {'':7} {'< 4 MiB':>7}{over(ours >= 4)}")
        print(f"rounds: {rounds}; ratio is the median of charcode/yardstick per round")
        if args.quick:
            print("quick: at these sizes the times are noise, and so is a mark")


if __name__ == "__main__":
    main()
