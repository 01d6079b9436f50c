"""The record of checks: each check's outcome, shown as `ok NAME` or as
`FAIL NAME` with where what came differs from what was wanted, and the
checks that stop a mode when they fail."""

import difflib

failures = []
# Checks that were not made for want of a tool: a mode with any, and no
# failure, is reported as skipped.
skipped = []
# The checks that passed, so that a skip says how many were made before it.
passed = []


def check(name, got, want):
    """A check that the mode goes on after, whatever its outcome: `got`
    must equal `want`.  A failure shows where they differ."""
    if got != want:
        failures.append(name)
        print(f"FAIL {name}\n{difference(got, want)}")
        return False
    print(f"ok {name}")
    passed.append(name)
    return True


# A short value of one line is shown whole; any other as the lines around
# its first difference, at most this many of them.
SHOWN = 4000
AROUND = 3
DIFF_LINES = 40


def difference(got, want):
    """What was wanted and what came: both whole when each is short and
    holds no text of more than one line, else, as test_cmp shows it, a
    unified diff of the lines around the first difference (a text's lines,
    a list's items), with its offset.  Two tuples of the same length, such
    as (stdout, stderr, status), that are not both shown whole are
    compared part by part: each part that differs, by these same rules."""
    if whole(got) and whole(want):
        return f"  want {want!r}\n  got  {got!r}"
    if isinstance(got, tuple) and isinstance(want, tuple) and len(got) == len(want):
        return "\n".join(f"  part {i}:\n" + difference(g, w)
                         for i, (g, w) in enumerate(zip(got, want)) if g != w)
    at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want))) \
        if hasattr(got, "__len__") and hasattr(want, "__len__") else 0
    diff = list(difflib.unified_diff(lines(want), lines(got), "want", "got", n=AROUND,
                                     lineterm=""))
    start = changed_column(diff[2:])
    more = f"\n  ... and {len(diff) - DIFF_LINES} more lines of diff" \
        if len(diff) > DIFF_LINES else ""
    return (f"  first difference at offset {at}, of {length(want)} wanted and {length(got)}"
            " got:\n" + "\n".join("  " + cut(line, start) for line in diff[:DIFF_LINES]) + more)


def whole(value):
    """Whether a failure shows a value whole: short, and holding no text of
    more than one line."""
    if len(repr(value)) > SHOWN:
        return False
    if isinstance(value, (bytes, str)):
        return len(value.splitlines()) <= 1
    if isinstance(value, (list, tuple)):
        return all(whole(item) for item in value)
    return True


def lines(value):
    """A value as the lines that a diff of it shows."""
    if isinstance(value, (bytes, str)):
        return [repr(line) for line in value.splitlines(keepends=True)]
    if isinstance(value, (list, tuple)):
        return [repr(item) for item in value]
    return [repr(value)]


# A line of a diff is cut to this many characters, around where the first
# changed line differs: an output with no line end would otherwise be one
# line of all of it.
LINE = 200


def changed_column(diff):
    """Where the first line that a diff takes out differs from the first it
    puts in."""
    taken = next((line[1:] for line in diff if line.startswith("-")), "")
    put = next((line[1:] for line in diff if line.startswith("+")), "")
    return next((i for i, (a, b) in enumerate(zip(taken, put)) if a != b),
                min(len(taken), len(put)))


def cut(line, column):
    """A diff's line, cut to LINE characters around `column` when longer."""
    mark, text = line[:1], line[1:]
    if len(text) <= LINE:
        return line
    begin = max(0, min(column - LINE // 2, len(text) - LINE))
    return (mark + ("..." if begin else "") + text[begin:begin + LINE]
            + ("..." if begin + LINE < len(text) else "") + f" ({len(text)} characters)")


def length(value):
    return len(value) if hasattr(value, "__len__") else "?"


class WrongCall(Exception):
    """Raised by a mode given an argument that it cannot take: the driver
    ends as on any wrong call, with its usage and status 2."""


class Abandoned(Exception):
    """Raised by require(): the checks after it would only wait out the same
    fault."""


def require(name, got, want):
    """A check that the ones after it depend on: when it fails, the mode
    stops there instead of spending its time limits."""
    if not check(name, got, want):
        raise Abandoned(name)
