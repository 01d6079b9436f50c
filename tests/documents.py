"""What the tests read of the documents themselves, for the modes that
check them: the README's test line."""

import shlex

from checks import require


def test_line(readme):
    """The README's line that builds and runs every test, as its commands."""
    with open(readme, encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.startswith("    ") and "ctest" in line]
    require("the README has one test line", len(lines), 1)
    return [shlex.split(command) for command in lines[0].split(" && ")]
