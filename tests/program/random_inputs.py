"""charcode against its rule (model.py) on random inputs: the rule is first
checked against the table of cases, then the program is run on seeded random
inputs, fed through a pipe whole or in small pieces.  An input it answers
wrongly is shrunk to the shortest one found that still fails, and printed as
a row for the table."""

import concurrent.futures
import functools
import itertools
import os
from random import Random
import time

import model
import render
import wine
from cases import CASES, TYPED
from checks import WrongCall, check, require
from processes import run
from waits import scaled

# The seed in CI and by default; CHARCODE_SEED=N tries another.
SEED = 1
# Within a line, the bytes the rule treats apart: the whitespace bytes
# other than line feed, which ends the lines, NUL, 26 (the end of a Windows
# pipe's input), 128 and 255.
EDGE_BYTES = model.WHITESPACE.replace(b"\n", b"") + b"\x00\x1a\x80\xff"
# Lines around the discard's limit, past two of them, or short.
LENGTHS = ((0, 8), (0, 8), (250, 260), (250, 260), (513, 700))
# Between the writes of an input fed in pieces, so that the program reads
# each on its own.
PAUSE = 0.001
# Past this many seconds, the shrinking stops and shows the shortest input
# found so far.
SHRINKING = scaled(5)
# As many as the CPUs this process may use, up to 8.
WORKERS = min(8, len(os.sched_getaffinity(0)))


def random_input(rng):
    """A few lines of bytes weighted to those the rule treats apart, each
    led by whitespace or not, ended by a line feed or run into the next."""
    data = b""
    for _ in range(rng.randint(0, 6)):
        data += bytes(rng.choice(model.WHITESPACE) for _ in range(rng.choice((0, 0, 1, 3))))
        n = rng.randint(*rng.choice(LENGTHS))
        if rng.random() < 0.3:
            data += bytes([random_byte(rng)]) * n
        else:
            data += bytes(random_byte(rng) for _ in range(n))
        data += rng.choice((b"\n", b"\n", b"\n", b"\r\n", b""))
    return data


def random_byte(rng):
    r = rng.random()
    if r < 0.5:
        return rng.choice(EDGE_BYTES)
    return rng.choice(b"abcxyz") if r < 0.7 else rng.randrange(256)


def pieces(data, rng):
    """`data` cut at a few random places."""
    cuts = sorted(rng.randint(0, len(data)) for _ in range(rng.randint(1, 5)))
    return [data[i:j] for i, j in zip([0] + cuts, cuts + [len(data)])]


class Target:
    """How to run the program on an input, and what it must write."""

    def __init__(self, argv):
        self.argv = argv

    def shape(self, data, rng):
        """A random input as this target takes it."""
        return data

    def expected(self, data):
        """(input sent, output due) for `data`."""
        return data, render.pipe(model.answers(data))

    def run(self, data, whole):
        """(stdout, stderr, status) and what they must be, for `data` fed
        whole or in pieces; a run that has not ended in time has status
        None."""
        got, want, _ = self.run_counted(data, whole)
        return got, want

    def run_counted(self, data, whole):
        """The same, and how many pieces of it, not empty, were written."""
        sent, output = self.expected(data)
        want = (output, b"", 0)
        fed = sent if whole else pieces(sent, Random(len(sent)))
        count = 1 if whole else sum(1 for piece in fed if piece)
        return self.once(fed, want), want, count

    def once(self, data, want):
        return run(self.argv, data, pause=PAUSE)


class WindowsTarget(Target):
    def __init__(self, argv, env):
        super().__init__(argv)
        self.env = env

    def shape(self, data, rng):
        # The first byte 26 ends the input, and what follows goes unread:
        # three inputs in four have theirs taken out.
        return data if rng.random() < 0.25 else data.replace(b"\x1a", b"")

    def expected(self, data):
        return render.windows_run(data)

    def once(self, data, want):
        return wine.retried(self.argv, data, want, self.env, pause=PAUSE)


def attempt(target, seed, i):
    """Input `i` of `seed`, fed whole when `i` is even, in pieces when odd:
    (None when it is answered as the rule says, else (data, whole, got,
    want); and the number of pieces it was written in)."""
    rng = Random(f"{seed}:{i}")
    data = target.shape(random_input(rng), rng)
    whole = i % 2 == 0
    got, want, count = target.run_counted(data, whole)
    return (None if got == want else (data, whole, got, want)), count


# An input for the shrinker's own check, with the failure it looks for
# in the middle of lines of every kind.
MADE_UP = b"  abc\n\x00\x1a\xff\n" + b"z" * 300 + b"\n dog xx cat \n\n\t7\n"


def holds_xx(data):
    return b"xx" in data


def fails(target, whole, data):
    got, want = target.run(data, whole)
    return got != want


def check_inputs(target, count):
    if not count.isdigit():
        raise WrongCall(f"COUNT is a number of inputs, not {count!r}")
    count = int(count)
    seed = int(os.environ.get("CHARCODE_SEED", SEED))
    table = [name for name, data, answers in CASES if model.answers(data) != answers]
    table += [what for what, line, _, answers in TYPED if model.answers(line + b"\n") != answers]
    check("the rule gives every answer of the table and of the typed lines", table, [])

    # The shrinker, on a made-up failure: any input that holds xx.
    with concurrent.futures.ProcessPoolExecutor(WORKERS) as pool:
        check("the shrinker cuts a made-up failure down to what fails: xx",
              shrink(MADE_UP, holds_xx, pool), b"xx")

    # Every input ends as the empty one does: should it hang, none is run.
    require("no input: answered as the rule says", *target.run(b"", True))
    # Processes, not threads: starting programs is most of the work.
    pool = concurrent.futures.ProcessPoolExecutor(WORKERS)
    i, failed, split = None, None, 0
    try:
        for n, (outcome, pieces_written) in enumerate(
                pool.map(functools.partial(attempt, target, seed), range(count))):
            split += pieces_written > 1
            if outcome:
                i, failed = n, outcome
                break
    finally:
        pool.shutdown(cancel_futures=True)
    if failed is None:
        # Half the inputs are fed in pieces, and most of those are cut in
        # two or more that are not empty.
        check(f"of {count} random inputs, at least a third written in two pieces or more",
              split >= count // 3, True)
        check(f"{count} random inputs (CHARCODE_SEED={seed}), fed whole and in pieces,"
              " answered as the rule says", True, True)
        return
    data, whole, got, want = failed
    # A program that does not end is not shrunk: each try would wait as
    # long.
    if got[2] is not None:
        with concurrent.futures.ProcessPoolExecutor(WORKERS) as pool:
            small = shrink(data, functools.partial(fails, target, whole), pool)
        small_got, small_want = target.run(small, whole)
        # Should it pass when run again, the first failure stands.
        if small_got != small_want:
            data, got, want = small, small_got, small_want
    check(f"random input {i} (CHARCODE_SEED={seed}), fed {'whole' if whole else 'in pieces'},"
          f" answered as the rule says: the shortest found that is not, {len(data)} bytes",
          got, want)
    print("  as a row for tests/rule/cases.py:\n"
          f"    (\"random: seed {seed}, input {i}\", {literal(data)}, {answers_literal(data)}),")


def shrink(data, fails, pool, wait=SHRINKING):
    """The shortest input found that still `fails`, its bytes made plain
    where it still fails then, within `wait` seconds.  The passes, in turn:
    whole lines cut out; then, three times, runs of one byte cut out and
    chunks from the whole input down to single bytes changed (cut out, then
    turned into letters, then cut out again).  The candidates of a pass are
    tried a batch at a time in parallel, and the first in the batch that
    fails is kept."""
    shrinker = Shrinker(data, fails, pool, time.monotonic() + wait)
    shrinker.sweep(lines, cut)
    for change in (cut, letters, cut):
        shrinker.sweep(runs, cut)
        n = len(shrinker.data)
        while n >= 1:
            shrinker.sweep(chunks(n), change)
            n //= 2
    return shrinker.data


def lines(data):
    """The spans of `data`'s lines, each with its line feed."""
    starts = [0] + [i + 1 for i, byte in enumerate(data[:-1]) if byte == ord("\n")]
    return list(zip(starts, starts[1:] + [len(data)]))


def runs(data):
    """The spans of `data`'s runs of one byte repeated."""
    ends = [i + 1 for i in range(len(data)) if i + 1 == len(data) or data[i] != data[i + 1]]
    return list(zip([0] + ends, ends))


def chunks(n):
    """The spans of `data` cut into chunks of `n` bytes, the last shorter."""
    return lambda data: [(i, min(i + n, len(data))) for i in range(0, len(data), n)]


def cut(data, a, b):
    """`data` less its bytes from a to b."""
    return data[:a] + data[b:]


def letters(data, a, b):
    """`data` with its bytes from a to b turned into the letter a."""
    return data[:a] + b"a" * (b - a) + data[b:]


class Shrinker:
    """An input that fails, made smaller or plainer one change at a time,
    each change kept only if the input still fails, until the deadline."""

    def __init__(self, data, fails, pool, deadline):
        self.data, self.fails, self.pool, self.deadline = data, fails, pool, deadline

    def sweep(self, spans, change):
        """Tries `change` on each of the input's `spans`, from the first to
        the last, keeping every change after which the input still fails."""
        k = 0
        while time.monotonic() < self.deadline:
            tried = spans(self.data)[k:k + WORKERS]
            if not tried:
                return
            # Cuts within a run of one byte are the same cut.
            seen, batch = {self.data}, []
            for m, (a, b) in enumerate(tried, k):
                changed = change(self.data, a, b)
                if changed not in seen:
                    seen.add(changed)
                    batch.append((m, changed))
            results = self.pool.map(self.fails, [changed for _, changed in batch])
            hit = next(((m, changed) for (m, changed), f in zip(batch, results) if f), None)
            if hit is None:
                k += len(tried)
                continue
            m, self.data = hit
            # After a cut, the next span has moved into the place of the one
            # cut: it is tried next.  After a change in place, the span
            # changed is done with, and the next one after it is tried.
            k = m if change is cut else m + 1


def literal(data):
    """`data` as a Python expression, long runs of one byte multiplied."""
    parts, plain = [], b""
    for byte, same in itertools.groupby(data):
        n = len(list(same))
        if n >= 8:
            if plain:
                parts.append(quote(plain))
                plain = b""
            parts.append(f"{quote(bytes([byte]))} * {n}")
        else:
            plain += bytes([byte]) * n
    if plain or not parts:
        parts.append(quote(plain))
    return " + ".join(parts)


ESCAPES = {9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r", 34: '\\"', 92: "\\\\"}


def quote(data):
    return 'b"' + "".join(ESCAPES.get(b) or (chr(b) if 32 <= b < 127 else f"\\x{b:02x}")
                          for b in data) + '"'


def answers_literal(data):
    """The answers to `data`, as a Python expression for the table."""
    return "[" + ", ".join(f"({quote(byte)}, {value})"
                           for byte, value in model.answers(data)) + "]"


def random(count, *argv):
    """COUNT random inputs against the rule, through pipes

    First the shrinker, on a made-up failure, and the rule against the table
    and the typed dialogue; then the program against the rule on seeded
    random inputs, fed whole and in pieces, a third of them at least in two
    pieces or more.  `CHARCODE_SEED=N` tries another seed."""
    check_inputs(Target(list(argv)), count)


def random_windows(count, exe):
    """COUNT random inputs against the rule, through Windows pipes under
    Wine

    random's checks, on fewer inputs: each run under Wine starts slowly."""
    with wine.Wine.shared() as prefix:
        check_inputs(WindowsTarget(["wine", exe], prefix.env), count)


MODES = {
    "random": random,
    "random-windows": random_windows,
}
