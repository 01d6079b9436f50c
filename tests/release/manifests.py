"""The manifests that the release command writes, given --url, for Windows
users' package managers: Scoop's charcode.json and winget's three files,
each checked against what its format requires and against the release
files it names."""

import json
import os
import re
import zipfile

from checks import check, require
from tools import need
from release import MANIFESTS, SCOOP, SUMS, product_code, read_sums, sha256, windows_names
from release_runs import BASE, RUNS, WINGET, release_file

# winget's rules for an identifier (Publisher.Package) and a SHA-256, and
# the first version of its manifest format that the checks take as current.
WINGET_ID = re.compile(r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}')
SHA256_UPPER = re.compile(r"[A-F0-9]{64}")
CURRENT = (1, 6, 0)
GUID = re.compile(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}")
# The fields that each of winget's files must have, by its ManifestType,
# and those that each installer must have, as none is given at the top.
REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType",
                "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType",
                  "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                      "PackageName", "License", "ShortDescription", "ManifestType",
                      "ManifestVersion"],
}
INSTALLER_REQUIRED = ["Architecture", "InstallerType", "InstallerUrl", "InstallerSha256"]


class YamlError(Exception):
    pass


def read_yaml(text):
    """The simple YAML that the manifests are written in: mappings, lists of
    mappings, and scalars that are all strings in double quotes (so that a
    version is never read as a number).  Anything else is a YamlError."""
    lines = [line for line in text.split("\n")
             if line.strip() and not line.lstrip().startswith("#")]

    def scalar(raw, where):
        if not (raw.startswith('"') and raw.endswith('"')):
            raise YamlError(f"{where}: {raw} is not a string in double quotes")
        try:
            return json.loads(raw)
        except ValueError as e:
            raise YamlError(f"{where}: {raw}: {e}") from None

    def block(i, indent):
        """The mapping whose keys stand at `indent`, from line i; the line
        after it."""
        found = {}
        while i < len(lines):
            line = lines[i]
            here = len(line) - len(line.lstrip(" "))
            if here < indent or line.lstrip(" ").startswith("- "):
                break
            if here > indent:
                raise YamlError(f"line {line!r}: indented too far")
            key, colon, rest = line.strip().partition(":")
            if not colon or key in found:
                raise YamlError(f"line {line!r}: not a new key")
            rest = rest.strip()
            if rest:
                found[key], i = scalar(rest, key), i + 1
            elif i + 1 < len(lines) and lines[i + 1].lstrip(" ").startswith("- "):
                found[key], i = sequence(i + 1, len(lines[i + 1]) - len(lines[i + 1].lstrip(" ")))
            else:
                found[key], i = block(i + 1, indent + 2)
        return found, i

    def sequence(i, indent):
        """The list of mappings whose dashes stand at `indent`."""
        items = []
        while i < len(lines) and lines[i].startswith(" " * indent + "- "):
            # The item's first key stands after its dash, the others under it.
            lines[i] = " " * (indent + 2) + lines[i][indent + 2:]
            item, i = block(i, indent + 2)
            items.append(item)
        return items, i

    found, end = block(0, 0)
    if end != len(lines):
        raise YamlError(f"line {lines[end]!r}: not part of the manifest")
    return found


def version_tuple(text):
    return tuple(int(n) for n in text.split(".")) if re.fullmatch(r"\d+\.\d+\.\d+", text) \
        else ()


def windows_files(out, version):
    """The release files for Windows that the manifests must name: the zip,
    and the MSI when the release has one."""
    folder = os.path.join(out, RUNS[0])
    return sorted(n for n in os.listdir(folder)
                  if n in windows_names(version))


def addressed(what, url, out, names):
    """Checks that an address is BASE followed by the name of one of the
    release files; that file's path."""
    name = url[len(BASE):] if url.startswith(BASE) else None
    check(f"{what}: {url} is {BASE} followed by a release file's name", name in names, True)
    return release_file(out, name) if name in names else None


def zip_program(path):
    """The program in the zip, at its top."""
    with zipfile.ZipFile(path) as z:
        return "charcode.exe" in z.namelist()


def scoop(out, version):
    """charcode.json: the fields a Scoop manifest has, the zip's address
    and hash, its program charcode.exe"""
    with open(release_file(out, SCOOP), encoding="utf-8") as f:
        manifest = json.load(f)
    for field in ("version", "description", "homepage", "license", "architecture", "bin"):
        check(f"{SCOOP} has {field}", field in manifest, True)
    check(f"its version is the string {version!r}", manifest.get("version"), version)
    check("its license is MIT, by its SPDX name", manifest.get("license"), "MIT")
    check("its homepage is an https address",
          str(manifest.get("homepage")).startswith("https://"), True)
    check("its description is one line",
          bool(re.fullmatch(r"[^\n]+", str(manifest.get("description")))), True)
    files = windows_files(out, version)
    zipped = next(n for n in files if n.endswith(".zip"))
    got = manifest.get("architecture", {}).get("64bit", {})
    check("architecture.64bit has url and hash alone", sorted(got), ["hash", "url"])
    path = addressed("architecture.64bit.url", got.get("url", ""), out, [zipped])
    if path:
        check(f"architecture.64bit.hash is the SHA-256 of {zipped}", got.get("hash"),
              sha256(path))
        check(f"bin, {manifest.get('bin')}, is the program at the top of {zipped}",
              (manifest.get("bin"), zip_program(path)), ("charcode.exe", True))


def winget(out, version):
    """winget's version, installer and default-locale files: the fields
    each requires, one identifier, version and manifest version in all
    three, the zip as a portable program named charcode and the MSI with
    its ProductCode, each at its address with its hash"""
    read = {}
    for name in WINGET:
        with open(release_file(out, name), encoding="utf-8") as f:
            try:
                read[name] = read_yaml(f.read())
            except YamlError as e:
                check(f"{name} is the simple YAML of strings that it is written in", str(e), "")
                return
    kinds = {fields.get("ManifestType"): (name, fields) for name, fields in read.items()}
    require("the three are the version, installer and defaultLocale manifests", sorted(kinds),
            sorted(REQUIRED))
    for kind, (name, fields) in sorted(kinds.items()):
        check(f"{name} has every field a {kind} manifest requires",
              [f for f in REQUIRED[kind] if f not in fields], [])
    ids = sorted({fields.get("PackageIdentifier") for fields in read.values()})
    check(f"one PackageIdentifier in all three, Publisher.Package: {ids}",
          len(ids) == 1 and bool(WINGET_ID.fullmatch(str(ids[0]))), True)
    check("one PackageVersion in all three, the project's",
          sorted({fields.get("PackageVersion") for fields in read.values()}), [version])
    manifest_versions = sorted({fields.get("ManifestVersion") for fields in read.values()})
    check(f"one ManifestVersion in all three, {'.'.join(map(str, CURRENT))} or later:"
          f" {manifest_versions}",
          len(manifest_versions) == 1 and version_tuple(manifest_versions[0]) >= CURRENT, True)
    package_id = ids[0]
    version_file, installer_file, locale_file = (kinds[k][1] for k in
                                                 ("version", "installer", "defaultLocale"))
    check("the version file's DefaultLocale is the default-locale file's PackageLocale",
          version_file.get("DefaultLocale"), locale_file.get("PackageLocale"))
    check("the files are named for the identifier and the locale",
          sorted(os.path.basename(n) for n in read),
          sorted([f"{package_id}.yaml", f"{package_id}.installer.yaml",
                  f"{package_id}.locale.{locale_file.get('PackageLocale')}.yaml"]))
    check("the default locale's License is MIT", locale_file.get("License"), "MIT")

    files = windows_files(out, version)
    installers = installer_file.get("Installers", [])
    named = []
    for n, installer in enumerate(installers, 1):
        what = f"installer {n}"
        check(f"{what} has {', '.join(INSTALLER_REQUIRED)}",
              [f for f in INSTALLER_REQUIRED if f not in installer], [])
        check(f"{what} is for x64", installer.get("Architecture"), "x64")
        path = addressed(f"{what}'s InstallerUrl", installer.get("InstallerUrl", ""), out, files)
        if not path:
            continue
        name = os.path.basename(path)
        named.append(name)
        hashed = str(installer.get("InstallerSha256"))
        check(f"{what}'s InstallerSha256 is the SHA-256 of {name}, in upper case",
              (bool(SHA256_UPPER.fullmatch(hashed)), hashed.lower()), (True, sha256(path)))
        if name.endswith(".zip"):
            check(f"{what}: the zip, a portable program inside it, named charcode",
                  (installer.get("InstallerType"), installer.get("NestedInstallerType"),
                   installer.get("NestedInstallerFiles")),
                  ("zip", "portable", [{"RelativeFilePath": "charcode.exe",
                                        "PortableCommandAlias": "charcode"}]))
            check(f"{what}: {name} holds charcode.exe at its top", zip_program(path), True)
        else:
            need("msiinfo")
            code = product_code(path)
            check(f"{what}: the MSI, installed per machine", (installer.get("InstallerType") in
                  ("wix", "msi"), installer.get("Scope")), (True, "machine"))
            check(f"{what}: its ProductCode is the MSI's, a GUID",
                  (installer.get("ProductCode"), bool(GUID.fullmatch(installer.get("ProductCode",
                                                                                    "")))),
                  (code, True))
    check("the installers are the release's Windows files, each once", sorted(named), files)
    # winget prefers the user's scope, then the machine's: one installer
    # for each, and none without, is what makes its choice plain.
    kinds = sorted((str(i.get("InstallerUrl")).rpartition(".")[2], i.get("Scope"))
                   for i in installers)
    check(f"one installer per scope, the zip the user's and the MSI the machine's: {kinds}",
          kinds, sorted({"zip": ("zip", "user"), "msi": ("msi", "machine")}[n[-3:]]
                        for n in files))


def package_manifests(src, out, version):
    """Scoop's manifest and winget's three: what each format requires, the
    release files' addresses and hashes, and winget's files agreeing with
    each other; SHA256SUMS lists them

    Scoop's `charcode.json` and winget's version, installer and
    default-locale files in `winget/`: each format's required fields;
    versions as strings (winget's YAML, read by a small reader of the simple
    YAML written, must quote every value); every address `--url`'s BASE
    followed by a release file's name, every hash that file's SHA-256 (upper
    case for winget); winget's three files agree on the identifier, version,
    manifest version (1.6.0 or later) and locale, and are named for them;
    the installers are the release's Windows files, the zip as a portable
    `charcode.exe` with the command `charcode`, the MSI with its own
    ProductCode; one installer per scope, the zip's `user` and the MSI's
    `machine`, none without (winget prefers the user's scope, so its choice
    is plain)."""
    scoop(out, version)
    winget(out, version)
    summed = [line and line[1] for line in read_sums(release_file(out, SUMS))]
    check(f"{SUMS} lists the manifests", [n for n in MANIFESTS if n not in summed], [])


MODES = {
    "package-manifests": package_manifests,
}
