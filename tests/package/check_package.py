#!/usr/bin/env python3
"""Checks wsshim as a user gets it: installed into a scratch root, or
unpacked from its Debian package.

  check_package.py --version V [--revision R] [--tls] --install-from BUILD_DIR [--cmake CMAKE]
  check_package.py --version V [--revision R] [--tls] --pack BUILD_DIR [--cpack CPACK] [--ninja NINJA]
  check_package.py --version V [--revision R] [--tls] --deb FILE

R is the Debian revision the build gave the package (1~deb12 on Debian 12).

--tls checks the TLS variant, which is the package wsshim-tls: it provides,
conflicts with and replaces wsshim, depends on the trust store
(ca-certificates) and says that it speaks ws:// and wss://; the plain
package says neither.

In every mode the installed files must be exactly the expected ones, the
installed programs must be stripped, run, name the version and call
themselves by their installed names, and each manual page must quote its program's --help: the
about text, and every option with its help text word for word; so must the
README, for wsshim. The licence must be there as a machine-readable Debian
copyright file that says what LICENSE says, beside a Debian changelog whose
latest entry is this version's, signed by the configured maintainer.
A .deb must also carry sane control fields. Exits 77 when the tools a mode
needs are missing, so that ctest reports it as skipped.
"""

import argparse
import email.utils
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77



class Variant:
    """What differs between the plain package and the TLS one."""

    def __init__(self, tls, revision):
        self.tls = tls
        self.package = "wsshim-tls" if tls else "wsshim"
        self.docdir = f"usr/share/doc/{self.package}"
        # The Debian revision, which names the release it was built for
        # ("1~deb12"), so that the packages of two releases are told apart.
        self.revision = revision

    def debian_version(self, version):
        return f"{version}-{self.revision}"

    def expected_files(self):
        # The manual pages are listed without the .gz that the build adds
        # when gzip is at hand.
        return {
            "usr/bin/wsshim",
            "usr/bin/wsshim-devbridge",
            "usr/share/man/man1/wsshim.1",
            "usr/share/man/man1/wsshim-devbridge.1",
            f"{self.docdir}/README.md",
            f"{self.docdir}/copyright",
            f"{self.docdir}/changelog.Debian",
            f"usr/share/lintian/overrides/{self.package}",
        }

PROGRAMS = ("usr/bin/wsshim", "usr/bin/wsshim-devbridge")
LICENSE = Path(__file__).resolve().parents[2] / "LICENSE"
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, **kwargs)


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


# --- the help text of a CLI11 program -----------------------------------

def help_options(help_text):
    """The options of --help, each with its names, value name and text."""
    options = []
    in_options = False
    for line in help_text.splitlines():
        if line.strip() == "Options:":
            in_options = True
            continue
        if not in_options or not line.strip():
            continue
        if line.startswith("  -"):
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            text = parts[1] if len(parts) > 1 else ""
            tokens = parts[0].split(" ")
            value = tokens[1].split("=")[0] if len(tokens) > 1 and tokens[1] != "REQUIRED" else None
            options.append({"names": tokens[0].split(","), "value": value, "text": text})
        elif line.startswith(" " * 10) and options:
            options[-1]["text"] = (options[-1]["text"] + " " + line.strip()).strip()
    return options


# --- a manual page as man shows it --------------------------------------

def squeeze(text):
    return " ".join(text.split())


def read_page(path):
    data = path.read_bytes()
    if path.suffix == ".gz":
        return gzip.decompress(data).decode()
    return data.decode()


def rendered_sections(source):
    """The page rendered without line breaks inside paragraphs, by section."""
    result = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=3000n", "-P-cbou"], input=source,
                            capture_output=True, text=True, timeout=60)
    # Debian's groff shows \- and - as ASCII hyphens already; others use
    # the minus sign and the hyphen of Unicode.
    text = result.stdout.replace("\u2212", "-").replace("\u2010", "-")
    sections = {}
    name = None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]*", line):
            name = line
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def check_page(path, program, version, check_value_names, failures):
    source = read_page(path)
    title = next((line for line in source.splitlines() if line.startswith(".TH ")), "")
    if f'"wsshim {version}"' not in title:
        failures.append(f"{path.name}: .TH line does not name wsshim {version}: {title!r}")

    if shutil.which("groff") is None:
        print(f"note: groff not found, {path.name} not rendered")
        return
    warnings = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source,
                              capture_output=True, text=True, timeout=60).stderr
    if warnings.strip():
        failures.append(f"{path.name}: groff warns:\n{warnings}")

    help_run = run([str(program), "--help"])
    if help_run.returncode != 0:
        failures.append(f"{program.name} --help exited with {help_run.returncode}")
        return
    options = help_options(help_run.stdout)
    if not options:
        failures.append(f"{program.name} --help lists no options:\n{help_run.stdout}")
        return

    sections = rendered_sections(source)
    about = help_run.stdout.strip().splitlines()[0]
    if squeeze(about) not in squeeze("\n".join(sections.get("DESCRIPTION", []))):
        failures.append(f"{path.name}: DESCRIPTION does not quote the --help about text {about!r}")

    # Options that only the TLS build has are described in a section of
    # their own, TLS, which the default build's --help need not offer.
    section = sections.get("OPTIONS", [])
    tls_section = sections.get("TLS", [])
    tags = [line.strip() for line in section + tls_section if re.match(r" {7}-", line)]
    names_in = lambda lines: {name for line in lines if re.match(r" {7}-", line)
                              for name in re.findall(r"--?[A-Za-z][\w-]*", line.strip())}
    documented = names_in(section)
    build_only = names_in(tls_section)
    offered = {name for option in options for name in option["names"]}
    for name in sorted(offered - documented - build_only):
        failures.append(f"{path.name}: OPTIONS does not describe {name}")
    for name in sorted(documented - offered):
        failures.append(f"{path.name}: OPTIONS describes {name}, which --help does not offer")

    body = squeeze("\n".join(section + tls_section))
    for option in options:
        label = option["names"][-1]
        if option["text"] and squeeze(option["text"]) not in body:
            failures.append(f"{path.name}: the --help text of {label} is not in OPTIONS word for word: "
                            f"{option['text']!r}")
        if check_value_names and option["value"]:
            wanted = f"{label} {option['value']}"
            if wanted not in tags:
                failures.append(f"{path.name}: no OPTIONS entry reads {wanted!r}")


# --- an installed tree ---------------------------------------------------

def installed_files(root):
    return {str(path.relative_to(root)) for path in root.rglob("*") if path.is_file() or path.is_symlink()}


def check_gzip_header(path, name, failures):
    if path.suffix == ".gz":
        header = path.read_bytes()[:10]
        # Byte 3 holds the flags (bit 3: a file name follows), 4-7 the time.
        if header[3] & 0x08 or header[4:8] != b"\0\0\0\0":
            failures.append(f"{name} keeps a name or time stamp: not made with gzip -n")


def check_root(root, version, maintainer, variant, failures):
    found = installed_files(root)
    by_plain_name = {name.removesuffix(".gz"): name for name in found}
    expected_files = variant.expected_files()
    for name in sorted(expected_files - by_plain_name.keys()):
        failures.append(f"not installed: {name}")
    for name in sorted(by_plain_name.keys() - expected_files):
        failures.append(f"installed but not expected: {by_plain_name[name]}")

    for name in PROGRAMS:
        path = root / name
        if path.exists() and path.stat().st_mode & 0o777 != 0o755:
            failures.append(f"{name} has mode {path.stat().st_mode & 0o777:o}, not 755")

    for name in PROGRAMS:
        path = root / name
        if not path.exists():
            continue
        # Stripped the way Debian strips: no symbols, no compiler notes.
        if shutil.which("readelf"):
            sections = set(re.findall(r"\] (\.\S+)", run(["readelf", "-SW", str(path)]).stdout))
            for section in sorted(sections & {".symtab", ".comment", ".note"}):
                failures.append(f"{name} keeps its {section} section: not stripped for a package")
        got = run([str(path), "--help"])
        if f"Usage: {path.name} " not in got.stdout:
            failures.append(f"{name} --help does not call it {path.name}: {got.stdout[:300]!r}")

    wsshim = root / "usr/bin/wsshim"
    if wsshim.exists():
        got = run([str(wsshim), "--version"])
        if got.returncode != 0 or got.stdout != f"tandrel-wsbridge {version}\n":
            failures.append(f"wsshim --version: status {got.returncode}, output {got.stdout!r}{got.stderr!r}")
        else:
            print(f"installed wsshim --version: {got.stdout.strip()}")

    for page, program, check_value_names in (("wsshim.1", "wsshim", True),
                                             ("wsshim-devbridge.1", "wsshim-devbridge", False)):
        page_name = by_plain_name.get(f"usr/share/man/man1/{page}")
        program_path = root / "usr/bin" / program
        if page_name is None or not program_path.exists():
            continue
        page_path = root / page_name
        check_gzip_header(page_path, page_name, failures)
        check_page(page_path, program_path, version, check_value_names, failures)

    readme = root / variant.docdir / "README.md"
    if readme.exists() and wsshim.exists():
        check_readme(readme, wsshim, failures)

    copyright_file = root / variant.docdir / "copyright"
    if copyright_file.exists():
        check_copyright(copyright_file, failures)
    changelog = by_plain_name.get(f"{variant.docdir}/changelog.Debian")
    if changelog is not None:
        check_gzip_header(root / changelog, changelog, failures)
        check_changelog(root / changelog, variant.debian_version(version), maintainer, variant.package, failures)

    overrides = root / "usr/share/lintian/overrides" / variant.package
    if overrides.exists():
        tags = [line for line in overrides.read_text().splitlines() if line.strip() and not line.startswith("#")]
        for line in tags:
            if not line.startswith(f"{variant.package}: "):
                failures.append(f"lintian overrides: {line!r} is not for {variant.package}")


# --- the licence and the changelog ----------------------------------------

def control_paragraphs(text):
    """Paragraphs of a deb822 file: each a dict of field name to value, the
    lines that continue a field joined to it with newlines."""
    paragraphs = []
    fields = {}
    name = None
    for line in text.splitlines():
        if not line.strip():
            if fields:
                paragraphs.append(fields)
            fields, name = {}, None
        elif line[0] in " \t" and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
        else:
            fields.setdefault("?", line)
    if fields:
        paragraphs.append(fields)
    return paragraphs


def license_parts():
    """The holder (from "Copyright (c) HOLDER") and the terms below that line."""
    text = LICENSE.read_text()
    found = re.search(r"^Copyright \(c\) (.+)$", text, re.MULTILINE)
    if not found:
        return None, None
    return found.group(1).strip(), text[found.end():].strip()


def check_copyright(path, failures):
    """A machine-readable Debian copyright file that says what LICENSE says."""
    paragraphs = control_paragraphs(path.read_text())
    if not paragraphs:
        failures.append("copyright is empty")
        return
    header = paragraphs[0]
    if header.get("Format") != COPYRIGHT_FORMAT:
        failures.append(f"copyright: Format is {header.get('Format')!r}, not {COPYRIGHT_FORMAT!r}")
    if header.get("Upstream-Name") != "wsshim":
        failures.append(f"copyright: Upstream-Name is {header.get('Upstream-Name')!r}, not 'wsshim'")
    for paragraph in paragraphs:
        if "?" in paragraph:
            failures.append(f"copyright: a line that is no field: {paragraph['?']!r}")
    files = [paragraph for paragraph in paragraphs[1:] if paragraph.get("Files") == "*"]
    if len(files) != 1:
        failures.append(f"copyright: {len(files)} paragraphs with 'Files: *', not one")
        return
    holder, terms = license_parts()
    if holder is None:
        failures.append(f"{LICENSE} has no line 'Copyright (c) HOLDER'")
        return
    if files[0].get("Copyright") != holder:
        failures.append(f"copyright: Copyright is {files[0].get('Copyright')!r}, LICENSE says {holder!r}")
    license_field = files[0].get("License", "")
    short_name, _, body = license_field.partition("\n")
    if short_name != "MIT":
        failures.append(f"copyright: License is {short_name!r}, not 'MIT'")
    # Each line of the text is indented by one space; an empty line is " .".
    lines = body.split("\n") if body else []
    if any(not line.startswith(" ") or not line.strip() for line in lines):
        failures.append(f"copyright: a line of the licence text is not indented, or empty: {lines!r}")
    text = "\n".join("" if line.strip() == "." else line[1:] for line in lines)
    if squeeze(text) != squeeze(terms) or text.count("\n\n") != terms.count("\n\n"):
        failures.append(f"copyright: the licence text is not the text of LICENSE:\n{body}")


CHANGELOG_HEAD = re.compile(r"(?P<package>[a-z0-9.+-]+) \((?P<version>[^ ()]+)\) unstable; urgency=medium")
CHANGELOG_TRAILER = re.compile(r" -- (?P<maintainer>.+ <[^<>@ ]+@[^<> ]+>)  (?P<date>.+)")


def check_changelog(path, version, maintainer, package, failures):
    """The latest entry: this package and version, unstable, medium urgency,
    the configured maintainer and a valid RFC 5322 date."""
    text = read_page(path)
    lines = text.splitlines()
    head = CHANGELOG_HEAD.fullmatch(lines[0]) if lines else None
    if head is None or head["package"] != package:
        failures.append(f"changelog.Debian: first line is not '{package} (VERSION) unstable; urgency=medium': "
                        f"{lines[:1]!r}")
        return
    if head["version"] != version:
        failures.append(f"changelog.Debian: latest entry is {head['version']}, not {version}")
    trailer = next((CHANGELOG_TRAILER.fullmatch(line) for line in lines if line.startswith(" -- ")), None)
    if trailer is None:
        failures.append("changelog.Debian: no ' -- NAME <EMAIL>  DATE' line ends the latest entry")
        return
    if maintainer is not None and trailer["maintainer"] != maintainer:
        failures.append(f"changelog.Debian: signed by {trailer['maintainer']!r}, not the maintainer {maintainer!r}")
    date = trailer["date"]
    try:
        when = email.utils.parsedate_to_datetime(date)
        valid = email.utils.format_datetime(when) == date
    except (TypeError, ValueError):
        valid = False
    if not valid:
        failures.append(f"changelog.Debian: {date!r} is not a date such as 'Tue, 15 Dec 2026 12:00:00 +0000'")
    entry = lines[1:lines.index(trailer.string)]
    if not any(line.startswith("  * ") for line in entry):
        failures.append(f"changelog.Debian: the latest entry has no '  * ' item: {entry!r}")

    # dpkg's own parser, where dpkg-dev is installed, must read it the same.
    if shutil.which("dpkg-parsechangelog"):
        with tempfile.TemporaryDirectory(prefix="wsshim-changelog-") as scratch:
            plain = Path(scratch) / "changelog"
            plain.write_text(text)
            parsed = run(["dpkg-parsechangelog", "-l", str(plain)])
            fields = control_paragraphs(parsed.stdout)
            got = fields[0] if fields else {}
            if (parsed.returncode != 0 or parsed.stderr.strip() or got.get("Source") != package
                    or got.get("Version") != version
                    or got.get("Distribution") != "unstable" or got.get("Urgency") != "medium"):
                failures.append(f"dpkg-parsechangelog on changelog.Debian: status {parsed.returncode}\n"
                                f"{parsed.stdout}{parsed.stderr}")


def check_readme(readme, wsshim, failures):
    """The README quotes wsshim --help; it must still say what the program says."""
    help_text = run([str(wsshim), "--help"]).stdout
    text = squeeze(readme.read_text())
    quoted = [help_text.strip().splitlines()[0]] + [option["text"] for option in help_options(help_text)]
    for line in quoted:
        if squeeze(line) not in text:
            failures.append(f"README.md does not quote this part of wsshim --help: {line!r}")


# --- the Debian package --------------------------------------------------

def package_names(field):
    """The package names of a relationship field such as Depends."""
    return {item.split()[0] for part in field.split(",") for item in part.split("|") if item.strip()}


def check_variant_fields(deb, fields, variant, failures):
    """The TLS package stands in for the plain one, brings the trust store
    and says what it speaks; the plain package does none of that."""
    description = fields["Description"]
    says_tls = "wss://" in description
    if variant.tls:
        for name in ("Provides", "Conflicts", "Replaces"):
            if "wsshim" not in package_names(fields[name]):
                failures.append(f"{deb.name}: {name} does not name wsshim: {fields[name]!r}")
        if "ca-certificates" not in package_names(fields["Depends"]):
            failures.append(f"{deb.name}: Depends lacks ca-certificates: {fields['Depends']!r}")
        if not says_tls or "ws://" not in description:
            failures.append(f"{deb.name}: the description does not say it speaks ws:// and wss://: {description!r}")
        if "plain WebSocket" in description:
            failures.append(f"{deb.name}: the description still calls the connection plain: {description!r}")
        if "wss://" not in description.splitlines()[0]:
            failures.append(f"{deb.name}: the summary line does not name wss://: {description.splitlines()[0]!r}")
    else:
        for name in ("Provides", "Conflicts", "Replaces"):
            if fields[name]:
                failures.append(f"{deb.name}: the plain package has {name}: {fields[name]!r}")
        if says_tls:
            failures.append(f"{deb.name}: the plain package's description names wss://: {description!r}")


def check_deb(deb, version, variant, failures):
    for tool in ("dpkg-deb", "dpkg"):
        if shutil.which(tool) is None:
            skip(f"{tool} not found")
    fields = {}
    for name in ("Package", "Version", "Architecture", "Section", "Maintainer", "Depends", "Description",
                 "Provides", "Conflicts", "Replaces"):
        fields[name] = run(["dpkg-deb", "-f", str(deb), name]).stdout.strip()
    architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
    expected = {"Package": variant.package, "Version": variant.debian_version(version), "Architecture": architecture,
                "Section": "net"}
    for name, value in expected.items():
        if fields[name] != value:
            failures.append(f"{deb.name}: {name} is {fields[name]!r}, not {value!r}")
    for name in ("Maintainer", "Description"):
        if not fields[name]:
            failures.append(f"{deb.name}: no {name}")
    # The file name apt and dpkg show: the package's own.
    if not deb.name.startswith(f"{variant.package}_{variant.debian_version(version)}_"):
        failures.append(f"{deb.name}: not named {variant.package}_{variant.debian_version(version)}_ARCH.deb")
    # Computed by dpkg-shlibdeps: without it Depends would be empty.
    depends = package_names(fields["Depends"])
    for library in ("libc6", "libstdc++6"):
        if library not in depends:
            failures.append(f"{deb.name}: Depends lacks {library}: {fields['Depends']!r}")
    check_variant_fields(deb, fields, variant, failures)
    print(f"{deb.name}: Depends: {fields['Depends']}")

    listing = run(["dpkg-deb", "-c", str(deb)]).stdout.splitlines()
    not_root = [line for line in listing if line.split()[1] != "root/root"]
    if not_root:
        failures.append(f"{deb.name}: entries not owned by root:\n" + "\n".join(not_root))

    with tempfile.TemporaryDirectory(prefix="wsshim-deb-") as scratch:
        unpacked = run(["dpkg-deb", "-x", str(deb), scratch])
        if unpacked.returncode != 0:
            failures.append(f"dpkg-deb -x {deb.name}: {unpacked.stderr}")
            return
        check_root(Path(scratch), version, fields["Maintainer"], variant, failures)
        readme = Path(scratch) / variant.docdir / "README.md"
        if readme.exists():
            check_readme_depends(readme, depends, failures)


def running_release():
    """The Debian release this runs on, as its number ("12"), or None."""
    try:
        fields = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    except OSError:
        return None
    if fields.get("ID") != "debian":
        return None
    return fields.get("VERSION_ID", "").strip('"') or None


def check_readme_depends(readme, depends, failures):
    """The README names every package of the Depends line, in its sentence
    for the release the package was built on: the library packages carry
    their release's sonames."""
    release = running_release()
    if release is None:
        return
    text = squeeze(readme.read_text())
    sentence = re.search(rf"On Debian {release} it names .*?\.(?= |$)", text)
    if sentence is None:
        failures.append(f"README.md has no sentence on the Depends line of Debian {release} "
                        f"('On Debian {release} it names ...')")
        return
    named = set(re.findall(r"`([a-z0-9][a-z0-9.+-]+)`", sentence.group(0)))
    # A sanitized test build links the sanitizer runtimes; a release never does.
    sanitizers = {p for p in depends if re.fullmatch(r"lib(a|ub|t|l)san[0-9]+", p)}
    for package in sorted(depends - named - sanitizers):
        failures.append(f"README.md: the Depends sentence does not name {package}: {sentence.group(0)!r}")


def pack(build_dir, cpack, ninja, version, variant, failures):
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "file"):
        if shutil.which(tool) is None:
            skip(f"{tool} not found (packages dpkg-dev and file)")
    if not (build_dir / "CPackConfig.cmake").exists():
        skip(f"no CPackConfig.cmake in {build_dir}")
    # cpack builds every target of the tree before it installs; a test must
    # not start a build, so it packs only a tree that is fully built.
    if not ninja or not (build_dir / "build.ninja").exists():
        skip("the tree is not a Ninja tree; cannot tell whether it is fully built")
    dry = run([ninja, "-C", str(build_dir), "-n"])
    if "no work to do" not in dry.stdout:
        skip("the tree is not fully built (cpack would build it first)")
    with tempfile.TemporaryDirectory(prefix="wsshim-cpack-") as scratch:
        made = subprocess.run([cpack, "--config", str(build_dir / "CPackConfig.cmake"), "-B", scratch],
                              capture_output=True, text=True, timeout=300)
        debs = sorted(Path(scratch).glob("*.deb"))
        if made.returncode != 0 or len(debs) != 1:
            failures.append(f"cpack failed ({made.returncode}):\n{made.stdout}{made.stderr}")
            return
        check_deb(debs[0], version, variant, failures)


def configured_maintainer(build_dir):
    cache = build_dir / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("WSSHIM_PACKAGE_MAINTAINER:"):
                return line.split("=", 1)[1]
    return None


def install(build_dir, cmake, version, variant, failures):
    maintainer = configured_maintainer(build_dir)
    with tempfile.TemporaryDirectory(prefix="wsshim-install-") as scratch:
        environment = dict(os.environ, DESTDIR=scratch)
        done = run([cmake, "--install", str(build_dir), "--prefix", "/usr", "--strip"], env=environment)
        if done.returncode != 0:
            failures.append(f"cmake --install failed:\n{done.stdout}{done.stderr}")
            return
        check_root(Path(scratch), version, maintainer, variant, failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True, help="the project's version, e.g. 0.1.0")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--install-from", type=Path, metavar="BUILD_DIR")
    mode.add_argument("--pack", type=Path, metavar="BUILD_DIR")
    mode.add_argument("--deb", type=Path, metavar="FILE")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--ninja", help="the Ninja of a Ninja tree")
    parser.add_argument("--tls", action="store_true", help="the TLS variant, package wsshim-tls")
    parser.add_argument("--revision", default="1", help="the Debian revision, e.g. 1~deb12")
    args = parser.parse_args()

    variant = Variant(args.tls, args.revision)
    failures = []
    if args.install_from:
        install(args.install_from.resolve(), args.cmake, args.version, variant, failures)
    elif args.pack:
        pack(args.pack.resolve(), args.cpack, args.ninja, args.version, variant, failures)
    else:
        check_deb(args.deb.resolve(), args.version, variant, failures)

    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"package check: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
