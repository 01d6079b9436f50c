"""charcode as Windows users install it: the release's MSI under Wine, each
scenario in a prefix of its own, and the version resource of the zip's
program, which Windows shows in the file's properties."""

import concurrent.futures
import os
import re
import tempfile
import time
import uuid
import zipfile

import render
from binaries import version_resource
from checks import check, require
from processes import run, step
from tools import need
from waits import A_TOOL
from release import MSI_FILES, MSI_TOOLS, MSI_UPGRADE_CODE, product_code, windows_msi
from release_runs import EPOCH, file_name, release_file
from wine import WINE, Wine

# Where the MSI installs by default, as Windows names it, a folder a user
# chose instead, with spaces, as msiexec is told it, another chosen at an
# upgrade, and a folder of the user's own files.
WINDOWS_FOLDER = r"C:\Program Files\charcode"
CHOSEN_FOLDER = r"C:\My Tools\char code"
MOVED_FOLDER = r"C:\Other Tools\charcode"
USERS_FOLDER = r"C:\My Project"
FOLDERS = {WINDOWS_FOLDER, CHOSEN_FOLDER, MOVED_FOLDER, USERS_FOLDER}
# The name each of the zip's files has in the install folder: the
# documents' are charcode's own, so that a user's README.md and LICENSE in
# a chosen folder stay theirs.
INSTALLED_AS = {"charcode.exe": "charcode.exe", "README.md": "charcode-README.txt",
                "LICENSE": "charcode-LICENSE.txt"}
# Files of the user's own in USERS_FOLDER before the install.
USERS_FILES = {"README.md": b"# My Project\r\n", "LICENSE": b"All rights mine.\r\n",
               "notes.txt": b"charcode goes here\r\n"}
# The upgrade code of every charcode MSI, ever: an MSI with another is
# not the next version of one with this.
UPGRADE_CODE = uuid.UUID("dba26102-40e4-4831-a303-59e43a7bf72c")
# The MSI's source as it was before the documents had names of their own.
PREVIOUS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "previous_msi.wxs")
# Where the MSI keeps the folder it installed in.
REMEMBERED = r"HKLM\Software\charcode"
PUBLISHER = "the charcode authors"
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Windows Installer's record of installed products, under the account of
# each install: LocalSystem's, S-1-5-18, for an install for every user.
PRODUCTS = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Installer\UserData"
EVERY_USER = "S-1-5-18"


def windows_word(arg):
    """An argument of msiexec as a person types it at the console: a file
    here by its path on Wine's drive Z:, and a property whose value holds a
    blank with the value in quotes, PROPERTY="VALUE"."""
    if os.path.isabs(arg) and os.path.exists(arg):
        arg = "Z:" + arg.replace("/", "\\")
    name, is_property, value = arg.partition("=")
    if is_property and " " in value:
        return f'{name}="{value}"'
    return f'"{arg}"' if " " in arg else arg


def msiexec(wine, *args):
    """The status of a quiet msiexec run in the prefix, from a batch file
    that holds its command line as a person types it (windows_word()):
    from a list of arguments Wine would quote a whole PROPERTY=VALUE that
    holds a blank, which the msiexec of Wine 10 refuses, with status 103."""
    with open(os.path.join(wine.prefix, "drive_c", "msiexec.bat"), "w", encoding="utf-8",
              newline="\r\n") as f:
        f.write(f"@msiexec {' '.join(map(windows_word, (*args, '/qn')))}\n"
                "@exit /b %errorlevel%\n")
    return run(["wine", "cmd", "/c", r"C:\msiexec.bat"], b"", wait=A_TOOL, env=wine.env)[2]


def registry(wine, key, *options):
    """`reg query` of a key, as {subkey: {value name: data}}, the key's own
    values under its own name."""
    shown = run(["wine", "reg", "query", key, *options], b"", wait=A_TOOL, env=wine.env)[0]
    found, at = {}, None
    for line in shown.decode(errors="replace").splitlines():
        value = re.match(r"^ +(\S+) +REG_\w+ +(.*?)\r?$", line)
        if value and at is not None:
            found[at][value[1]] = value[2]
        elif line.startswith("HKEY_"):
            at = line.strip()
            found[at] = {}
    return found


def system_path(wine):
    """The system PATH in the registry, as its elements."""
    keys = list(registry(wine, ENVIRONMENT, "/v", "PATH").values())
    return keys[0].get("PATH", "").split(";") if keys else []


def same_folder(a, b):
    """Windows is blind to case and a closing backslash."""
    return a.rstrip("\\").lower() == b.rstrip("\\").lower()


def on_path(elements, folder):
    """The elements that are not empty, the install folder's named as
    "FOLDER"."""
    return ["FOLDER" if same_folder(e, folder) else e for e in elements if e]


def listed(wine):
    """The Add/Remove Programs entries named charcode, each as (name,
    version, publisher)."""
    return sorted((v.get("DisplayName"), v.get("DisplayVersion"), v.get("Publisher"))
                  for v in registry(wine, UNINSTALL, "/s").values()
                  if v.get("DisplayName") == "charcode")


def listed_under(wine):
    """The keys under which Add/Remove Programs lists charcode, by their
    last names: Windows Installer names each for its product's
    ProductCode."""
    return sorted(key.rpartition("\\")[2] for key, v in registry(wine, UNINSTALL, "/s").items()
                  if v.get("DisplayName") == "charcode")


def installed_for(wine):
    """The accounts under which Windows Installer records charcode as
    installed."""
    return sorted(key.split("\\")[-4] for key, v in registry(wine, PRODUCTS, "/s").items()
                  if key.endswith("\\InstallProperties") and v.get("DisplayName") == "charcode")


def remembered(wine):
    """The registry's values under the key where the MSI keeps its folder."""
    return registry(wine, REMEMBERED).get(f"HKEY_LOCAL_MACHINE{REMEMBERED[4:]}", {})


def on_drive(wine, windows_folder):
    """Where a folder, as Windows names it on drive C, is here."""
    return os.path.join(wine.prefix, "drive_c", *windows_folder[3:].split("\\"))


def files(wine, windows_folder):
    """A folder's files, as Windows names it on drive C, and their bytes;
    None when it is not there."""
    folder = on_drive(wine, windows_folder)
    if not os.path.isdir(folder):
        return None
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


class Scenario:
    """A prefix of its own, the folder charcode is to be found in, the
    user's own files there before the install, the system PATH it had
    before anything was installed, and the checks' names, each prefixed
    with the scenario's."""

    def __init__(self, wine, name, folder=WINDOWS_FOLDER, theirs=None):
        self.wine, self.name, self.folder, self.theirs = wine, name, folder, theirs or {}
        if theirs:
            os.makedirs(on_drive(wine, folder))
            for name, data in theirs.items():
                with open(os.path.join(on_drive(wine, folder), name), "wb") as f:
                    f.write(data)
        self.before = on_path(system_path(wine), folder)

    def check(self, what, got, want):
        return check(f"{self.name}: {what}", got, want)

    def installs(self, what, msi, *properties):
        said = " ".join(properties + ("",))
        require(f"{self.name}: msiexec /i {what} {said}/qn succeeds",
                msiexec(self.wine, "/i", msi, *properties), 0)

    def holds(self, what, version, wanted):
        """The folder holds the zip's files beside the user's, which are as
        they were, on the system PATH once, after the prefix's own elements,
        and kept in the registry; the other folders hold nothing; charcode
        is listed once, as `version`."""
        found = files(self.wine, self.folder) or {}
        self.check(f"{what}: the files land in {self.folder}, the zip's bytes, under the names"
                   f" {sorted(wanted)}, and nothing else: {sorted(found)}",
                   found == {**wanted, **self.theirs}, True)
        self.users_files(what)
        for other in FOLDERS - {self.folder}:
            self.check(f"{what}: nothing in {other}", files(self.wine, other), None)
        path = system_path(self.wine)
        self.check(f"{what}: the system PATH holds the folder once, at its end: {';'.join(path)}",
                   on_path(path, self.folder), self.before + ["FOLDER"])
        kept = remembered(self.wine).get("InstallDir", "")
        self.check(f"{what}: {REMEMBERED} InstallDir is the folder: {kept}",
                   same_folder(kept, self.folder), True)
        self.check(f"{what}: listed once in Add/Remove Programs", listed(self.wine),
                   [("charcode", version, PUBLISHER)])
        self.check(f"{what}: installed for every user ({EVERY_USER})", installed_for(self.wine),
                   [EVERY_USER])

    def clean(self, what):
        """Nothing is left: no folder, no PATH element, no entry, nothing
        kept in the registry.  Wine's uninstall leaves an empty element
        where the folder was, which its cmd stops searching at; Windows's
        leaves none."""
        if self.theirs:
            found = files(self.wine, self.folder) or {}
            self.check(f"{what}: the folder holds the user's files alone: {sorted(found)}",
                       sorted(found), sorted(self.theirs))
            self.users_files(what)
        else:
            self.check(f"{what}: the folder is gone", files(self.wine, self.folder), None)
        for other in FOLDERS - {self.folder}:
            self.check(f"{what}: nothing in {other}", files(self.wine, other), None)
        path = system_path(self.wine)
        self.check(f"{what}: the system PATH is as before: {';'.join(path)}",
                   on_path(path, self.folder), self.before)
        self.check(f"{what}: nothing kept under {REMEMBERED}", remembered(self.wine), {})
        self.check(f"{what}: no Add/Remove Programs entry", listed(self.wine), [])

    def users_files(self, what):
        found = files(self.wine, self.folder) or {}
        for name, data in self.theirs.items():
            self.check(f"{what}: the user's {name} is as it was", found.get(name), data)


def answers_elsewhere(scenario):
    """A new console, started in another folder, finds charcode on PATH, and
    it answers: Wine's cmd ends with 0 even when it finds nothing, so the
    output is what counts."""
    want = (render.windows_pipe([(b"A", 65)]), b"", 0)
    with tempfile.TemporaryDirectory() as elsewhere:
        got = scenario.wine.run(["wine", "cmd", "/c", "echo A| charcode"], b"", want,
                                cwd=elsewhere)
    scenario.check("a new console elsewhere runs `echo A| charcode`, answered with 65", got,
                   want)


def install_and_remove(wine, this, _following, version, wanted, _previous):
    s = Scenario(wine, "install")
    s.installs(os.path.basename(this), this)
    s.holds("installed", version, wanted)
    s.check("listed under the MSI's ProductCode", listed_under(wine), [product_code(this)])
    answers_elsewhere(s)
    s.check("msiexec /x /qn succeeds", msiexec(wine, "/x", this), 0)
    s.clean("removed")


def upgrade(wine, this, following, version, wanted, _previous):
    s = Scenario(wine, "upgrade")
    s.installs(os.path.basename(this), this)
    s.installs(f"the next version, {following[1]}, over it", following[0])
    s.holds("the next version installed", following[1], wanted)
    s.check("the next version's msiexec /x /qn succeeds", msiexec(wine, "/x", following[0]), 0)
    s.clean("the next version removed")


def chosen_folder(wine, this, following, version, wanted, _previous):
    s = Scenario(wine, "chosen folder", CHOSEN_FOLDER)
    s.installs(os.path.basename(this), this, f"INSTALLDIR={CHOSEN_FOLDER}")
    s.holds("installed", version, wanted)
    # Before the upgrade: Wine's removal of the old version leaves an empty
    # PATH element before the new one, and Wine's cmd searches no further
    # than an empty element.
    answers_elsewhere(s)
    s.installs(f"the next version, {following[1]}, over it", following[0])
    s.holds("the next version installed", following[1], wanted)
    s.check("the next version's msiexec /x /qn succeeds", msiexec(wine, "/x", following[0]), 0)
    s.clean("the next version removed")


def on_path_before(wine, this, _following, version, wanted, _previous):
    """The folder on the system PATH before the install, as the MSI writes
    it: the install adds it no second time, and the uninstall takes it off,
    as the README warns, since the MSI cannot tell it from its own."""
    path = system_path(wine)
    require("on PATH before: the folder is put on the system PATH, by reg add",
            run(["wine", "reg", "add", ENVIRONMENT, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d",
                 ";".join(path + [WINDOWS_FOLDER + "\\"]), "/f"], b"", wait=A_TOOL,
                env=wine.env)[2], 0)
    s = Scenario(wine, "on PATH before")
    s.check("the folder is on the system PATH before the install", s.before[-1:], ["FOLDER"])
    s.installs(os.path.basename(this), this)
    s.check("installed: the system PATH holds the folder once",
            on_path(system_path(wine), s.folder), s.before)
    s.check("msiexec /x /qn succeeds", msiexec(wine, "/x", this), 0)
    s.check("removed: the folder is off the system PATH",
            on_path(system_path(wine), s.folder), s.before[:-1])


def downgrade(wine, this, following, version, wanted, _previous):
    s = Scenario(wine, "downgrade")
    s.installs(f"the next version, {following[1]}", following[0])
    status = msiexec(wine, "/i", this)
    s.check(f"msiexec /i {os.path.basename(this)} /qn, an older version, is refused, in time:"
            f" status {status}", status not in (0, None), True)
    s.holds("the next version still installed", following[1], wanted)


def users_folder(wine, this, following, version, wanted, _previous):
    """A folder that holds the user's README.md, LICENSE and notes.txt,
    given with INSTALLDIR: the install, the next version's and the
    uninstall leave them as they were."""
    s = Scenario(wine, "user's folder", USERS_FOLDER, USERS_FILES)
    s.installs(os.path.basename(this), this, f"INSTALLDIR={USERS_FOLDER}")
    s.holds("installed", version, wanted)
    s.installs(f"the next version, {following[1]}, over it", following[0])
    s.holds("the next version installed", following[1], wanted)
    s.check("the next version's msiexec /x /qn succeeds", msiexec(wine, "/x", following[0]), 0)
    s.clean("the next version removed")


def moved_at_upgrade(wine, this, following, version, wanted, _previous):
    """Installed into one folder, the next version given another with
    INSTALLDIR goes there, and leaves nothing in the first."""
    s = Scenario(wine, "moved at the upgrade", CHOSEN_FOLDER)
    s.installs(os.path.basename(this), this, f"INSTALLDIR={CHOSEN_FOLDER}")
    s.holds("installed", version, wanted)
    s.folder = MOVED_FOLDER
    s.installs(f"the next version, {following[1]}, over it", following[0],
               f"INSTALLDIR={MOVED_FOLDER}")
    s.holds("the next version installed", following[1], wanted)
    s.check("the next version's msiexec /x /qn succeeds", msiexec(wine, "/x", following[0]), 0)
    s.clean("the next version removed")


def from_previous(wine, this, _following, version, wanted, previous):
    """An install of the MSI as it was before, documents under their plain
    names, is upgraded by this one."""
    s = Scenario(wine, "from the previous MSI")
    s.installs(f"the previous MSI, {previous[1]}", previous[0])
    s.check(f"the previous MSI installed {sorted(MSI_FILES)}",
            sorted(files(wine, s.folder) or {}), sorted(MSI_FILES))
    s.installs(f"{os.path.basename(this)} over it", this)
    s.holds("installed over it", version, wanted)
    s.check("msiexec /x /qn succeeds", msiexec(wine, "/x", this), 0)
    s.clean("removed")


SCENARIOS = (install_and_remove, upgrade, chosen_folder, on_path_before, downgrade, users_folder,
             moved_at_upgrade, from_previous)


def msi_facts(msi):
    """What msiinfo says of an MSI: its summary information, by name, its
    Property table's ProductCode, and its File table's version of
    charcode.exe, as "charcode.exe's version"."""
    facts = {}
    for line in step(["msiinfo", "suminfo", msi], timeout=A_TOOL).decode().splitlines():
        name, _, value = line.partition(": ")
        facts[name] = value
    facts["ProductCode"] = product_code(msi)
    for line in step(["msiinfo", "export", msi, "File"],
                     timeout=A_TOOL).decode().splitlines():
        if line.startswith("charcode.exe\t"):
            facts["charcode.exe's version"] = line.split("\t")[4]
    return facts


def upgrade_codes(msi):
    """The MSI's UpgradeCode, from its Property table, and the upgrade
    codes its Upgrade table looks for, as UUIDs."""
    codes = {}
    for table in ("Property", "Upgrade"):
        rows = step(["msiinfo", "export", msi, table], timeout=A_TOOL).decode().splitlines()[3:]
        codes[table] = [uuid.UUID(row.split("\t")[1 if table == "Property" else 0])
                        for row in rows if table == "Upgrade" or row.startswith("UpgradeCode\t")]
    return codes


def summary(this, following, program):
    """The MSI's summary information: 64-bit, dated by the release's date
    (wixl would write the time of day); its package code and product code
    its own, not the next version's; its program's file version that of the
    program's version resource; its upgrade code charcode's, ever, as the
    release command derives the other codes from."""
    # The installs under Wine upgrade and refuse by this code: with
    # another, they would wait out their limits to no purpose.
    require(f"the release command's upgrade code is charcode's, {UPGRADE_CODE}:"
            f" {MSI_UPGRADE_CODE}", MSI_UPGRADE_CODE, UPGRADE_CODE)
    codes = upgrade_codes(this)
    require(f"the MSI's UpgradeCode is charcode's, {UPGRADE_CODE}: {codes['Property']}",
            codes["Property"], [UPGRADE_CODE])
    require(f"the MSI's Upgrade table looks for charcode's, to replace an older version and"
            f" refuse a newer: {codes['Upgrade']}", codes["Upgrade"], [UPGRADE_CODE] * 2)
    mine, theirs = msi_facts(this), msi_facts(following)
    resource = version_resource("the zip's charcode.exe", program).get("fixed FileVersion")
    check(f"the MSI's file version of charcode.exe is its version resource's: {resource}",
          mine.get("charcode.exe's version"), resource)
    check(f"the MSI's platform and language: {mine.get('Template')}", mine.get("Template"),
          "x64;1033")
    dated = time.asctime(time.gmtime(EPOCH))
    for field in ("Created", "Last saved"):
        check(f"the MSI's summary says {field}: {mine.get(field)}", mine.get(field), dated)
    for field in ("Revision number (UUID)", "ProductCode"):
        check(f"the next version's MSI has a {field} of its own: {mine.get(field)},"
              f" {theirs.get(field)}", mine.get(field) != theirs.get(field), True)


def previous_version(version):
    """A version before this one: its last number that is not 0 one down."""
    numbers = [int(n) for n in version.split(".")]
    last = max(i for i, n in enumerate(numbers) if n)
    return ".".join(str(n - (i == last)) for i, n in enumerate(numbers))


def next_version(version):
    """The version after this one: its last number one up."""
    numbers = version.split(".")
    return ".".join(numbers[:-1] + [str(int(numbers[-1]) + 1)])


def package_msi(out, version):
    """the MSI: its summary and upgrade code, and under Wine its install,
    uninstall and upgrades, into a user's folder and to a new one too, each
    scenario in a prefix of its own, at once

    The MSI's summary: 64-bit, dated by `SOURCE_DATE_EPOCH`, and its package
    and product codes not the next version's; its file version of
    `charcode.exe` that of the program's version resource.  Under Wine, eight
    scenarios at once, each in a prefix of its own (a linked copy of the
    shared one): `msiexec /i FILE /qn` installs the zip's three files, byte
    for byte, into `Program Files\\charcode` and nothing elsewhere, appends
    that folder to the system PATH in the registry once, keeps it as
    `InstallDir` under `HKLM\\Software\\charcode`, lists charcode in
    Add/Remove Programs with its version and publisher, under the MSI's
    ProductCode (as the release command reads it for winget), records it as
    installed for every user (under LocalSystem, S-1-5-18), and a new
    console in another folder finds `charcode` and gets its answer (looked
    at in the output: Wine's `cmd` ends with 0 when it finds nothing);
    `msiexec /x` leaves no file, no PATH element (Wine's uninstall leaves an
    empty one, which is not counted), no `InstallDir` and no entry.  The
    next version's MSI, made by the release command's own function, installs
    over it: one entry, of the next version, the folder once on PATH, and
    its removal leaves nothing.  Installed with `INSTALLDIR=C:\\My
    Tools\\char code`, the same holds of that folder (a new console finds
    `charcode` there), and the next version, given no `INSTALLDIR`, upgrades
    it there, with nothing in `Program Files`, and its removal leaves
    nothing in either.  With the folder on the system PATH before the
    install, as the MSI writes it, the install adds it no second time and
    the uninstall takes it off, as the README warns.  Installed over the
    next version, this one is refused, and the next stays.  Installed with
    `INSTALLDIR=C:\\My Project`, a folder that holds the user's `README.md`,
    `LICENSE` and `notes.txt`, the documents go in as `charcode-README.txt`
    and `charcode-LICENSE.txt`, and the user's three files are as they were
    after it, after the next version's install and after its uninstall,
    which leaves them alone there.  Installed into one folder, the next
    version given another `INSTALLDIR` installs there alone: nothing in the
    first, the PATH holding the new one once, the registry remembering it,
    and its removal leaves nothing.  The MSI's UpgradeCode and its Upgrade
    table's are charcode's own, which every version has had (the release
    command's `MSI_UPGRADE_CODE` too), and it upgrades an install of an MSI
    made from `previous_msi.wxs`, the MSI as it was before: listed once."""
    # The release command's tools make the next version's MSI.
    need(*WINE, *MSI_TOOLS, "msiinfo")
    this, zip_path = (release_file(out, file_name(kind, version)) for kind in ("msi", "zip"))
    require("each of the zip's files that the MSI takes has its name in the folder here",
            sorted(MSI_FILES), sorted(INSTALLED_AS))
    with zipfile.ZipFile(zip_path) as z:
        wanted = {INSTALLED_AS[n]: z.read(n) for n in MSI_FILES}
    with tempfile.TemporaryDirectory() as made:
        following = (os.path.join(made, "next.msi"), next_version(version))
        windows_msi(zip_path, following[0], following[1], EPOCH, os.environ)
        previous = (os.path.join(made, "previous.msi"), previous_version(version))
        windows_msi(zip_path, previous[0], previous[1], EPOCH, os.environ, PREVIOUS_SOURCE)
        summary(this, following[0], wanted["charcode.exe"])
        with concurrent.futures.ThreadPoolExecutor(len(SCENARIOS)) as pool:
            runs = [pool.submit(in_own_prefix, scenario, this, following, version, wanted,
                                previous)
                    for scenario in SCENARIOS]
            for scenario in runs:
                scenario.result()


def in_own_prefix(scenario, *args):
    with Wine.own_copy() as wine:
        scenario(wine, *args)


def package_exe_version(out, version):
    """the zip's program carries a version resource of the project's version

    The zip's `charcode.exe` has a version resource, read from its resource
    section: file and product version (fixed, and as text) the project's,
    product name charcode, original file name `charcode.exe`, a description."""
    with zipfile.ZipFile(release_file(out, file_name("zip", version))) as z:
        found = version_resource("the zip's charcode.exe", z.read("charcode.exe"))
    quad = version + ".0" * (3 - version.count("."))
    for name, want in (("fixed FileVersion", quad), ("fixed ProductVersion", quad),
                       ("FileVersion", version), ("ProductVersion", version),
                       ("ProductName", "charcode"), ("OriginalFilename", "charcode.exe")):
        check(f"{name}: {found.get(name)}", found.get(name), want)
    description = found.get("FileDescription", "")
    check(f"FileDescription names charcode: {description}", description.startswith("charcode"),
          True)


MODES = {
    "package-msi": package_msi,
    "package-exe-version": package_exe_version,
}
