"""charcode against its rule (model.py) on random inputs: the rule is first
checked against the table of cases, then the program is run on seeded random
inputs, fed through a pipe whole or in small pieces.  An input it answers
wrongly is shrunk to the shortest one found that still fails, and printed as
a row for the table."""

import concurrent.futures
import functools
import itertools
import os
import random
import subprocess
import time

import model
import render
import windows
from cases import CASES
from harness import PROMPTLY, check

# The seed in CI and by default; CHARCODE_SEED=N tries another.
SEED = 1
# The bytes the rule treats apart: the six whitespace bytes, NUL, 26 (the
# end of a Windows pipe's input), 128 and 255.
SPECIAL = model.WHITESPACE + b"\x00\x1a\x80\xff"
# Lines around the discard's limit, past two of them, or short.
LENGTHS = ((0, 8), (0, 8), (250, 260), (250, 260), (513, 700))
# Between the writes of an input fed in pieces, so that the program reads
# each on its own.
PAUSE = 0.001
# Past this, the shrinking stops and shows the shortest input found so far.
SHRINKING = 20
WORKERS = min(8, os.cpu_count() or 1)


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
        return rng.choice(SPECIAL)
    return rng.choice(b"abcxyz") if r < 0.7 else rng.randrange(256)


def pieces(data, rng):
    """`data` cut at a few random places."""
    cuts = sorted(rng.randint(0, len(data)) for _ in range(rng.randint(1, 5)))
    return [data[i:j] for i, j in zip([0] + cuts, cuts + [len(data)])]


class Target:
    """How to run the program on an input, and what it must write."""

    def __init__(self, argv, env=None, wait=PROMPTLY, attempts=1):
        self.argv, self.env, self.wait, self.attempts = argv, env, wait, attempts

    def expected(self, data):
        """(input sent, output due) for `data`."""
        return data, render.pipe(model.answers(data))

    def run(self, data, whole):
        """(stdout, stderr, status) and what they must be, for `data` fed
        whole or in pieces; a run that has not ended within `wait` seconds
        has status None."""
        sent, output = self.expected(data)
        want = (output, b"", 0)
        for _ in range(self.attempts):
            got = self.once([sent] if whole else pieces(sent, random.Random(len(sent))))
            if got == want:
                break
        return got, want

    def once(self, writes):
        r, w = os.pipe()
        p = subprocess.Popen(self.argv, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env)
        os.close(r)
        # The inputs fit in a pipe's buffer: no write waits for the program.
        try:
            for i, piece in enumerate(writes):
                if i:
                    time.sleep(PAUSE)
                os.write(w, piece)
        except BrokenPipeError:
            pass
        finally:
            os.close(w)
        try:
            out, err = p.communicate(timeout=self.wait)
            return out, err, p.returncode
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            return out, err, None


class WindowsTarget(Target):
    def expected(self, data):
        return render.windows_pipe(data)


def attempt(target, seed, i):
    """Input `i` of `seed`, fed whole when `i` is even, in pieces when odd:
    None when it is answered as the rule says, else (data, whole, got,
    want)."""
    data = random_input(random.Random(f"{seed}:{i}"))
    whole = i % 2 == 0
    got, want = target.run(data, whole)
    return None if got == want else (data, whole, got, want)


def fails(target, whole, data):
    got, want = target.run(data, whole)
    return got != want


def check_inputs(target, count):
    count = int(count)
    seed = int(os.environ.get("CHARCODE_SEED", SEED))
    table = [name for name, data, answers in CASES if model.answers(data) != answers]
    check("the rule gives every answer of the table", table, [])

    # Processes, not threads: starting programs is most of the work.
    pool = concurrent.futures.ProcessPoolExecutor(WORKERS)
    try:
        results = pool.map(functools.partial(attempt, target, seed), range(count))
        i, failed = next(((i, f) for i, f in enumerate(results) if f), (None, None))
        if failed is None:
            check(f"{count} random inputs (CHARCODE_SEED={seed}), fed whole and in pieces,"
                  " answered as the rule says", True, True)
            return
        data, whole, got, want = failed
        # A program that does not end is not shrunk: each try would wait
        # as long.
        if got[2] is not None:
            small = shrink(data, functools.partial(fails, target, whole), pool)
            small_got, small_want = target.run(small, whole)
            # Should it pass when run again, the first failure stands.
            if small_got != small_want:
                data, got, want = small, small_got, small_want
    finally:
        pool.shutdown(cancel_futures=True)
    check(f"random input {i} (CHARCODE_SEED={seed}), fed {'whole' if whole else 'in pieces'},"
          f" answered as the rule says: the shortest found that is not, {len(data)} bytes",
          got, want)
    print("  as a row for tests/cases.py:\n"
          f"    (\"random: seed {seed}, input {i}\", {literal(data)}, {answers(data)}),")


def shrink(data, fails, pool):
    """The shortest input found that still `fails`, its bytes made plain
    where it still fails then: chunks cut out, from the whole input down to
    single bytes, then chunks turned into letters.  The candidates are tried
    a batch at a time in parallel, and the first in the batch that fails
    is kept."""
    deadline = time.monotonic() + SHRINKING
    for cut in (True, False):
        n = len(data)
        while n >= 1 and time.monotonic() < deadline:
            changed, i = False, 0
            while i < len(data) and time.monotonic() < deadline:
                starts = range(i, min(len(data), i + n * WORKERS), n)
                if cut:
                    batch = [(j, data[:j] + data[j + n:]) for j in starts]
                else:
                    batch = [(j, data[:j] + b"a" * len(data[j:j + n]) + data[j + n:])
                             for j in starts]
                batch = [(j, c) for j, c in batch if c != data]
                results = pool.map(fails, [c for _, c in batch])
                failing = [(j, c) for (j, c), f in zip(batch, results) if f]
                if failing:
                    j, data = failing[0]
                    changed, i = True, j if cut else j + n
                else:
                    i += n * WORKERS
            if not changed:
                n //= 2
    return data


def literal(data):
    """`data` as a Python expression, long runs of one byte multiplied."""
    parts, plain = [], b""
    for byte, run in itertools.groupby(data):
        n = len(list(run))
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


def answers(data):
    return "[" + ", ".join(f"({quote(byte)}, {value})"
                           for byte, value in model.answers(data)) + "]"


def native_inputs(count, *argv):
    """COUNT random inputs against the rule, through pipes"""
    check_inputs(Target(list(argv)), count)


def windows_inputs(count, exe):
    """COUNT random inputs against the rule, through Windows pipes under Wine"""
    with windows.Wine() as wine:
        # Wine now and then fails to start a program: a run is tried once
        # more before it counts.
        check_inputs(WindowsTarget(["wine", exe], wine.env, windows.WINE_WAIT, attempts=2),
                     count)


MODES = {
    "random": native_inputs,
    "random-windows": windows_inputs,
}
