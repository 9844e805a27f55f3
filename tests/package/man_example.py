#!/usr/bin/env python3
"""Runs the one-machine example of wsshim(1) as the page writes it, with the
built programs under their installed names, and checks that it prints what
the page says it prints.

  man_example.py --page doc/wsshim.1 --wsshim BIN --devbridge BIN

The example uses fixed ports (8080, 9000, 9001), so it runs in a network
namespace of its own, where nothing else can hold them. Exits 77 (skipped)
when no namespace can be made.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
MARK = "Try it on one machine"


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


def unescape(line):
    """A line of an .EX block as man shows it."""
    for roff, text in ((r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\&", ""), (r"\e", "\\")):
        line = line.replace(roff, text)
    return line


def example_blocks(page_source):
    """The .EX blocks after the paragraph that starts the example: the
    commands, then what they print."""
    at = page_source.find(MARK)
    if at < 0:
        return None, None
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE\n", page_source[at:], re.M | re.S)
    if len(blocks) < 2:
        return None, None
    lines = lambda block: [unescape(line) for line in block.splitlines()]
    return "\n".join(lines(blocks[0])) + "\n", "\n".join(lines(blocks[1])) + "\n"


def namespace_prefix():
    """A command prefix that runs its command in new network and process
    namespaces, or None. The command is the namespace's first process: when
    it ends, whatever it left running ends with it."""
    unshare = shutil.which("unshare")
    ip = shutil.which("ip")
    if unshare is None or ip is None:
        return None
    prefix = [unshare, "--net", "--pid", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        prefix.append("--map-root-user")
    probe = subprocess.run(prefix + [ip, "link", "set", "lo", "up"], capture_output=True, text=True, timeout=30)
    return prefix if probe.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--page", type=Path, required=True)
    parser.add_argument("--wsshim", type=Path, required=True)
    parser.add_argument("--devbridge", type=Path, required=True)
    args = parser.parse_args()

    commands, shown = example_blocks(args.page.read_text())
    if commands is None:
        print(f"FAIL: {args.page.name} has no '{MARK}' paragraph followed by the commands and their output")
        return 1
    prefix = namespace_prefix()
    if prefix is None:
        skip("cannot make a network namespace (unshare and ip from util-linux and iproute2, and the right to "
             "use them): the example's fixed ports could clash with other programs")

    with tempfile.TemporaryDirectory(prefix="wsshim-man-example-") as scratch:
        # The programs under the names the package installs them by.
        bin_dir = Path(scratch)
        (bin_dir / "wsshim").symlink_to(args.wsshim.resolve())
        (bin_dir / "wsshim-devbridge").symlink_to(args.devbridge.resolve())
        env = {key: value for key, value in os.environ.items() if not key.startswith("TANDREL_")}
        env["PATH"] = f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        ip = shutil.which("ip")
        # Loopback up, then the commands read by bash as typed, one line at a
        # time.
        script = f"{ip} link set lo up || exit 1\nexec bash -s\n"
        print("commands:\n" + commands)
        try:
            ran = subprocess.run(prefix + ["bash", "-c", script], input=commands, capture_output=True,
                                 text=True, timeout=60, env=env)
        except subprocess.TimeoutExpired as timeout:
            print(f"FAIL: the example did not finish within 60 s\nstderr:\n{timeout.stderr}")
            return 1

    print(f"status {ran.returncode}\nstdout:\n{ran.stdout}\nstderr:\n{ran.stderr}")
    failures = []
    if ran.returncode != 0:
        failures.append(f"the example ended with status {ran.returncode}")
    if ran.stdout != shown:
        failures.append(f"the example printed {ran.stdout!r}; the page shows {shown!r}")
    # Both programs ran: the shim reached the bridge, which echoed.
    for line in ("ws connected to ws://127.0.0.1:8080/", "echoing every frame"):
        if line not in ran.stderr:
            failures.append(f"no log line with {line!r}")
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"man page example: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
