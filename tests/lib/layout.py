"""Where the suite's own files stand: the tests folder and its folders by
role, which the driver puts on Python's path (a module is imported by its
name alone, so no two share one), and the suite's files, for the checks
that read its code."""

import os

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TESTS)
# rule: the rule's model, its cases and the renderings of what is owed;
# lib: the driver's shared helpers; program, builds, release, documents:
# the modes that test each; self: the harness's tests of itself.
FOLDERS = ("rule", "lib", "program", "builds", "release", "documents", "self")


def search_path():
    """The folders that the suite's modules are imported from, and the
    release command's, whose facts the tests share."""
    return [os.path.join(TESTS, folder) for folder in FOLDERS] + [os.path.join(ROOT, "packaging")]


def suite_files(*suffixes, names=()):
    """The suite's files whose names end in one of `suffixes` or are one of
    `names`, as paths relative to the tests folder, sorted."""
    found = []
    for folder, subfolders, files in os.walk(TESTS):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        found += [os.path.relpath(os.path.join(folder, name), TESTS) for name in files
                  if name.endswith(suffixes) or name in names]
    return sorted(found)
