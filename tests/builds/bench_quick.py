"""The benchmark, as CI runs it: bench/run.py --quick, once on charcode and
once each on two stand-ins that it must tell apart."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import tracing
from build_record import read_cache
from checks import check, require
from processes import run
from stand_ins import stand_in
from waits import A_TOOL, SCALE


# A row of the benchmark's table: the workload, charcode's time, the
# yardstick's, their ratio, the target, and the mark of a row over it.
ROW = re.compile(r"^(.{38}) +([\d.]+)s +([\d.]+)s +([\d.]+)x +([\d.]+)x( +! over target)?$",
                 re.M)
# A row of its peak memory: the workload, charcode's, the yardstick's, the
# limit, and the mark of a row at the limit or over it.
RSS_ROW = re.compile(r"^(.{38}) +([\d.]+)MiB +([\d.]+)MiB +< ([\d.]+) MiB( +! over target)?$",
                     re.M)
# The rows that the report holds, in order, by their labels, with N for
# the sizes it ran: the timed rows, the static program's last of them
# where the build links one (and never for a --charcode of the caller's),
# then the memory rows.
TIMED_ROWS = ("N one-character lines", "N MB of lines of 0-600 random bytes",
              "N runs of one line each (start-up)")
STATIC_ROW = "the same, the tarball's static program"
MEMORY_ROWS = ("peak RSS, one short line", "peak RSS, a N MiB line with no LF")


def row_labels(rows, labels):
    """The rows' labels, each as the one of `labels` that it is, N standing
    for a number, or else as it is."""
    def pattern(label):
        return r"[\d.,]+".join(map(re.escape, label.split("N")))
    return [next((want for want in labels if re.fullmatch(pattern(want), label.strip())),
                 label.strip()) for label, *_ in rows]
# Stand-ins for charcode, for the benchmark to time.  The slow one pauses
# 50 ms at its start, and on its second run on the lines input OUTLIER
# seconds more: in three rounds, that input's timed runs are the rounds'
# (whether or not the benchmark's check of the answers came first), one of
# them far slower than the others, which their median does not show.  Fed
# through a pipe, as when its memory is measured, it runs charcode from an
# awk that holds megabytes.  The wrong one's answers are wrong.
OUTLIER = 1.5 * SCALE
SLOW = """#!/bin/sh
sleep 0.05
case $(readlink /proc/$$/fd/0) in
*/lines)
	echo >>'{count}'
	[ "$(wc -l <'{count}')" -ne 2 ] || sleep {outlier} ;;
esac
if [ -p /dev/stdin ]; then
	exec awk -v program='{charcode}' 'BEGIN {{
		for (ballast = "x"; length(ballast) < 6000000; ballast = ballast ballast) ;
		exit system("exec \\"" program "\\"")
	}}'
fi
exec "{charcode}" "$@"
"""
WRONG = """#!/bin/sh
"{charcode}" "$@" | tr a b
"""
# A caller whose build variables, should they reach the benchmark's builds,
# would make them Debug builds, or stop them: compilers that fail, a
# multi-config generator, which puts the programs in other folders.
BENCH_CALLER = dict(CMAKE_BUILD_TYPE="Debug", CC="false", CXX="false",
                    CMAKE_GENERATOR="Ninja Multi-Config")
# An input for the reads and writes traced: more than the 64 KiB read
# buffer, in lines short and long.
TRACED = b"".join(bytes([65 + i % 26]) * (i % 600) + b"\n" for i in range(250))
# A system call on standard input or output, as strace shows it: the
# call, the descriptor, the size asked for or given, and the result.
CALL = re.compile(r"(?:\d+\s+)?(read|write)\(([01]), .*, (\d+)\)\s+= (-?\d+)")


def release_build(build):
    """Checks that a build folder holds an optimized build: Release in its
    cache, and -O2 or -O3 last in charcode's and the yardstick's compile
    flags."""
    check("the benchmark's build is a Release build",
          read_cache(build).get("CMAKE_BUILD_TYPE"), "Release")
    for target, flags in (("charcode", "CXX_FLAGS"), ("bench/yardstick", "C_FLAGS")):
        folder, name = os.path.split(target)
        made = os.path.join(build, folder, "CMakeFiles", name + ".dir", "flags.make")
        with open(made, encoding="utf-8") as f:
            given = re.search(rf"^{flags} = (.*)$", f.read(), re.M)
        levels = [w for w in (given[1].split() if given else []) if w.startswith("-O")]
        check(f"{name} is compiled with -O2 or -O3 last: {' '.join(levels)}",
              levels[-1:] in (["-O2"], ["-O3"]), True)


def same_calls(build):
    """The yardstick makes the reads and writes that charcode makes, seen
    with strace: the same sizes asked for, in the same order."""
    if not tracing.optional_strace():
        return
    seen, read = [], []
    with tempfile.TemporaryFile() as f:
        f.write(TRACED)
        for program in ("charcode", os.path.join("bench", "yardstick")):
            f.seek(0)
            lines, (_, _, status) = tracing.traced([os.path.join(build, program)],
                                                   "read,write", data=None, stdin=f)
            require(f"{program} ends under strace", status, 0)
            calls = [m.groups() for m in map(CALL.match, lines) if m]
            seen.append([(call, int(fd), int(size)) for call, fd, size, _ in calls])
            read.append(sum(int(got) for call, fd, _, got in calls if (call, fd) == ("read", "0")))
    # Two empty traces would be alike too.
    check(f"each of them, traced, reads its whole input of {len(TRACED)} bytes", read,
          [len(TRACED)] * 2)
    reads = [size for call, _, size in seen[0] if call == "read"]
    check(f"the yardstick makes charcode's {len(seen[0])} reads and writes, in order"
          f" (charcode's reads ask for {sorted(set(reads))} bytes)", seen[1], seen[0])


def marks(name, rows, rss_rows):
    """Each row is marked when its figure misses its target: a ratio over
    it, a peak memory at the limit or over it.  A figure shown equal to its
    target, to the two decimals shown, may be marked or not."""
    def due(figure, target, mark, over):
        if abs(float(figure) - float(target)) < 0.005:
            return bool(mark)
        return over(float(figure), float(target))

    check(f"{name}: each row marked when its ratio is over its target",
          [(label.strip(), bool(mark)) for label, _, _, ratio, target, mark in rows],
          [(label.strip(), due(ratio, target, mark, float.__gt__))
           for label, _, _, ratio, target, mark in rows])
    check(f"{name}: each memory row marked when charcode's peak is at its limit or over",
          [(label.strip(), bool(mark)) for label, ours, _, limit, mark in rss_rows],
          [(label.strip(), due(ours, limit, mark, float.__ge__))
           for label, ours, _, limit, mark in rss_rows])


def bench_quick(cmake, src, work):
    """bench/run.py --quick, as CI runs it, at its tiny size, on charcode
    and on two stand-ins: a slow one and a wrong one

    In a build folder of its own, by a caller with `CMAKE_BUILD_TYPE=Debug`,
    compilers that fail and Ninja Multi-Config, which it must leave out: it
    exits 0 whatever the timings, its report holds each of its rows, by
    label and in order (the three timed rows, the static program's where the
    build links one and never for another `--charcode`, and both memory
    rows), and it times a Release build, in which the yardstick makes
    charcode's reads and writes (strace), each reading its whole input; each
    row gives charcode's time over the yardstick's, the medians of three
    rounds, and is marked when its ratio is over target or its memory at the
    limit; with a charcode slowed by 50 ms and holding megabytes, run three
    rounds, every ratio is far over 1 and every row marked, each row's time
    holds its runs' pauses, it still exits 0, and a round 1.5 s slower than
    the others leaves the median time as it was; a charcode whose answers
    are wrong is refused, with no row."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    build = os.path.join(work, "build")
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(cmake)) + os.pathsep +
               os.environ.get("PATH", ""), **BENCH_CALLER)
    bench = [sys.executable, os.path.join(src, "bench", "run.py"), "--quick", "--build", build]

    def timed(name, *options):
        out, err, status = run(bench + list(options), None, wait=A_TOOL, env=env,
                               stdin=subprocess.DEVNULL)
        sys.stdout.write((out + err).decode(errors="replace"))
        rows = ROW.findall(out.decode(errors="replace"))
        rss_rows = RSS_ROW.findall(out.decode(errors="replace"))
        # Linked static where CMake found -static-pie, as the tarball's is.
        static = "--charcode" not in options and \
            read_cache(build).get("CHARCODE_HAVE_STATIC_PIE") == "1"
        want = (list(TIMED_ROWS) + [STATIC_ROW] * static, list(MEMORY_ROWS))
        require(f"{name}: exits 0, with its timed rows, "
                + ("the static program's among them, " if static else "")
                + "and its two memory rows, in order",
                (status, row_labels(rows, want[0]), row_labels(rss_rows, want[1])),
                (0, *want))
        marks(name, rows, rss_rows)
        return rows, rss_rows

    timed("bench/run.py --quick")
    release_build(build)
    same_calls(build)

    stand_ins = {}
    charcode = os.path.join(build, "charcode")
    for name, script in (("slow", SLOW), ("wrong", WRONG)):
        stand_ins[name] = stand_in(work, f"charcode-{name}", script.format(
            charcode=charcode, outlier=OUTLIER, count=os.path.join(work, "lines-runs")))
    # Each run of the slow one takes 50 ms more, many times a tiny run's time.
    rows, rss_rows = timed("with a slow charcode, three rounds", "--charcode", stand_ins["slow"],
                           "--rounds", "3")
    check("its every row is timed slower than the yardstick, by far, and marked over target",
          [(label.strip(), float(ratio) > 2, bool(mark)) for label, _, _, ratio, _, mark in rows],
          [(label.strip(), True, True) for label, *_ in rows])
    # A row of start-ups times its number of runs together.
    runs = [int(m[1]) if (m := re.match(r"(\d+) runs", label)) else 1 for label, *_ in rows]
    check("each row's charcode time holds its runs' pauses, 50 ms a run",
          [(label.strip(), float(ours) >= 0.05 * n) for (label, ours, *_), n in zip(rows, runs)],
          [(label.strip(), True) for label, *_ in rows])
    with open(os.path.join(work, "lines-runs"), encoding="utf-8") as f:
        lines_runs = len(f.read())
    require(f"the slow charcode ran {lines_runs} times on the lines input: its slow round came",
            lines_runs >= 2, True)
    lines = [float(ours) for label, ours, *_ in rows if "MB of lines" in label]
    check(f"the lines row gives the median of its rounds' times, of which one took"
          f" {OUTLIER} s more: {lines}", [t < OUTLIER / 4 for t in lines], [True])
    check("the slow charcode's peak memory is over the limit in both memory rows",
          [float(ours) > float(limit) for _, ours, _, limit, _ in rss_rows], [True, True])

    out, err, status = run(bench + ["--charcode", stand_ins["wrong"]], None, wait=A_TOOL,
                           env=env, stdin=subprocess.DEVNULL)
    check("a charcode whose answers are wrong is refused, and nothing timed",
          (status, b"answers are wrong" in err,
           bool(ROW.search(out.decode(errors="replace")) or
                RSS_ROW.search(out.decode(errors="replace")))),
          (1, True, False))
    print(err.decode(errors="replace"), end="")



MODES = {
    "bench-quick": bench_quick,
}
