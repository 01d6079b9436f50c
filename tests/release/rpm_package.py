"""The RPM package that the release command makes: its tags, its files,
rpmlint as Fedora and openSUSE set it, and an install into an empty root."""

import gzip
import os
import re
import socket
import subprocess
import tempfile

from checks import check, require
from doc_reader import glibc_named
from gzip_header import plain_gzip_header
from processes import check_a_is_65, step
from tools import need
from waits import A_TOOL, SLOW_TOOL
from release_runs import EPOCH, changelog_signer, file_name, release_file

# rpmlint as Fedora and openSUSE set it up for their packages: manual
# pages compressed with gzip, licences named as SPDX names them (a few of
# that list here).  rpmlint 2.4.0 takes a manual page's section for its
# name, so that it misses the page of every program; the checks below look
# for charcode's page themselves.
RPMLINT_CONFIG = """CompressExtension = "gz"
ValidLicenses = ["MIT", "Apache-2.0", "BSD-3-Clause", "GPL-2.0-or-later", "GPL-3.0-or-later"]
Filters = ["no-manual-page-for-binary"]
"""
# The tags read from the package, one per line.
TAGS = ("NAME", "VERSION", "RELEASE", "LICENSE", "SUMMARY", "URL", "BUILDHOST", "BUILDTIME",
        "PREFIXES", "PACKAGER")
# The package's files: its program, its manual page, its licence and the
# licence's folder, and none of the system's folders.
FILES = ["/usr/bin/charcode", "/usr/share/licenses/charcode",
         "/usr/share/licenses/charcode/LICENSE", "/usr/share/man/man1/charcode.1.gz"]


def query(path, form):
    return step(["rpm", "-qp", "--qf", form, path]).decode(errors="replace")


def changelog_entry(src):
    """packaging/rpm-changelog's first entry: its heading and its text."""
    with open(os.path.join(src, "packaging", "rpm-changelog"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    heading = lines[0]
    text = []
    for line in lines[1:]:
        if line.startswith("* ") or not line.strip():
            break
        text.append(line)
    return heading, "\n".join(text)


def package_rpm(src, out, version):
    """the RPM package: its tags, its own summary, description and
    changelog, its files, rpmlint, and an install into an empty root, where
    it answers, and its erasure

    Its name, version, release 1, License MIT, packager (the Debian
    changelog's maintainer), a capitalized summary and a description of its
    own, no relocation prefix, a build host that is not this machine and a
    build time of `SOURCE_DATE_EPOCH`; its changelog's latest entry is
    `packaging/rpm-changelog`'s; its files are the program, the gzipped
    manual page, the LICENSE marked `%license` and that licence's folder,
    and none of the system's folders, all dated `SOURCE_DATE_EPOCH`; the
    glibc its program needs is the one the README names; rpmlint, set as
    Fedora and openSUSE set it (gzipped manual pages, SPDX licence names),
    finds nothing but the missing signature; installed into an empty root,
    as anyone may, relocated there with a database of its own (`rpm
    --dbpath DB --nodeps --badreloc --relocate /usr=DIR/usr -i`), its
    files are there, the page is
    man/charcode.1 gzipped with no flag set (no name) and no date in its
    header, the program answers, and `rpm -e` leaves none of its files."""
    need("rpm", "rpmlint")
    path = release_file(out, file_name("rpm", version))
    tags = dict(zip(TAGS, query(path, "\n".join(f"%{{{t}}}" for t in TAGS)).split("\n")))
    maintainer = changelog_signer(src)
    for tag, want in (("NAME", "charcode"), ("VERSION", version), ("RELEASE", "1"),
                      ("LICENSE", "MIT"), ("PREFIXES", "(none)"), ("PACKAGER", maintainer),
                      ("BUILDTIME", str(EPOCH))):
        check(f"{tag}: {tags.get(tag)}", tags.get(tag), want)
    check(f"BUILDHOST, {tags.get('BUILDHOST')}, is not this machine's name",
          tags.get("BUILDHOST") not in (socket.gethostname(), socket.getfqdn()), True)
    check(f"URL is an https address: {tags.get('URL')}",
          str(tags.get("URL")).startswith("https://"), True)
    summary = tags.get("SUMMARY", "")
    check(f"SUMMARY is capitalized and does not start with the name: {summary}",
          (summary[:1].isupper(), summary.lower().startswith("charcode")), (True, False))
    description = query(path, "%{DESCRIPTION}").split("\n")
    check(f"DESCRIPTION is charcode's own, {len(description)} lines of 80 characters at most",
          (len(description) > 1, description[0].startswith("charcode "),
           max(map(len, description)) <= 80), (True, True, True))
    heading, text = changelog_entry(src)
    got = query(path, "* %{CHANGELOGTIME:day} %{CHANGELOGNAME}\n%{CHANGELOGTEXT}")
    check("its changelog's latest entry is packaging/rpm-changelog's first", got,
          heading + "\n" + text)
    check(f"that entry is for {version}-1", heading.endswith(f" - {version}-1"), True)

    listed = query(path, "[%{FILENAMES}\t%{FILEMODES:perms}\t%{FILEFLAGS:fflags}\t%{FILEMTIMES}\n]")
    files = {name: (mode, flags, mtime) for name, mode, flags, mtime in
             (line.split("\t") for line in listed.splitlines())}
    check("its files and folders: the program, the manual page, the licence and its folder,"
          " and none of the system's folders", sorted(files), FILES)
    check("the one folder it owns is the licence's",
          sorted(n for n, (mode, _, _) in files.items() if mode.startswith("d")),
          ["/usr/share/licenses/charcode"])
    check("the licence is marked as one (%license)",
          "l" in files.get("/usr/share/licenses/charcode/LICENSE", ("", "", ""))[1], True)
    check(f"every file dated {EPOCH}", sorted({mtime for _, _, mtime in files.values()}),
          [str(EPOCH)])
    requires = query(path, "[%{REQUIRENAME}\n]")
    glibc = max((tuple(map(int, v.split("."))) for v in
                 re.findall(r"GLIBC_(\d+\.\d+)", requires)), default=())
    glibc = ".".join(map(str, glibc))
    told = glibc_named(os.path.join(src, "README.md"))
    check(f"the README says the glibc that the RPM's program needs, {glibc}", told, [glibc])

    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "rpmlint.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(RPMLINT_CONFIG)
        r = subprocess.run(["rpmlint", "-c", config, path], capture_output=True,
                           timeout=SLOW_TOOL, env=dict(os.environ, HOME=scratch))
        said = r.stdout.decode(errors="replace")
        found = re.findall(r"^\S+: ([EW]): (.*)$", said, re.M)
        if not check("rpmlint finds nothing but the missing signature", found,
                     [("E", "no-signature")]):
            print(said)
        root(path, scratch, src)


def root(path, scratch, src):
    """Installs the package into an empty root, runs its program there,
    and erases it."""
    into = os.path.join(scratch, "root")
    os.makedirs(into)
    # A root of rpm's own (--root) needs chroot: root, or a user namespace,
    # which a chroot or the kernel may refuse.  The files are moved into
    # the empty root instead, with a database of their own beside it,
    # which anyone can do; --badreloc, as the package has no relocation
    # prefix.
    rpm = ["rpm", "--dbpath", os.path.join(scratch, "database")]
    # The package needs the C library, which the empty root does not have.
    step(rpm + ["--nodeps", "--badreloc", "--relocate", f"/usr={into}/usr", "-i", path])
    check("rpm -q finds it installed", step(rpm + ["-q", "charcode"]).decode().strip(),
          os.path.basename(path)[:-len(".rpm")])
    there = [name for name in FILES if os.path.lexists(into + name)]
    require("its files are in the root", there, FILES)
    with gzip.open(into + "/usr/share/man/man1/charcode.1.gz") as page, \
            open(os.path.join(src, "man", "charcode.1"), "rb") as source:
        check("the manual page is gzipped, and it is man/charcode.1", page.read(), source.read())
    plain_gzip_header("the page", into + "/usr/share/man/man1/charcode.1.gz")
    with open(into + "/usr/share/licenses/charcode/LICENSE", "rb") as licence, \
            open(os.path.join(src, "LICENSE"), "rb") as source:
        check("the licence is LICENSE", licence.read(), source.read())
    check_a_is_65("the RPM package's program", [into + "/usr/bin/charcode"])
    step(rpm + ["-e", "charcode"])
    check("erased, none of its files or folders is left",
          [name for name in FILES if os.path.lexists(into + name)], [])
    r = subprocess.run(rpm + ["-q", "charcode"], capture_output=True, timeout=A_TOOL)
    check("rpm -q no longer finds it", r.returncode != 0, True)


MODES = {
    "package-rpm": package_rpm,
}
