#!/usr/bin/env python3
"""The last check of make check: no process that the suite started outlived
it.  make marks the processes of one run with DORV_SUITE_RUN in their
environment (tools/build-root hands DORV_* settings on into the build roots,
and the ordinary user's steps carry it too); a process with that mark that
is still running now, other than this one and the make that runs it, is a
leftover: it is named, ended, and the check fails.  Standard library only.
"""

import os
import signal
import sys
from pathlib import Path


def ancestors():
    """This process and the processes above it."""
    pid, seen = os.getpid(), set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        try:
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            break
        pid = int(next(line.split()[1] for line in status.splitlines() if line.startswith("PPid:")))
    return seen


def marked(mark):
    """(pid, command line) of the running processes that carry mark."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            if mark not in environ:
                continue
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
            if (entry / "stat").read_text().split(") ")[-1].startswith("Z"):
                continue   # ended, its parent has not yet collected it
        except OSError:
            continue
        found.append((int(entry.name), command))
    return found


def main():
    if os.environ.get("DORV_IN_BUILD_ROOT") == "1":
        print("leftovers.py: inside a build root, whose make on the host checks what outlives the run")
        return 0
    run = os.environ.get("DORV_SUITE_RUN")
    if not run:
        print("leftovers.py: DORV_SUITE_RUN is not set (make check sets it); nothing to look for", file=sys.stderr)
        return 0
    mine = ancestors()
    left = [(pid, command) for pid, command in marked(f"DORV_SUITE_RUN={run}".encode()) if pid not in mine]
    if not left:
        print("leftovers.py: no process of this run of the suite is left")
        return 0
    print(f"leftovers.py: {len(left)} processes of this run of the suite outlived it (now ended):", file=sys.stderr)
    for pid, command in left:
        print(f"  {pid} {command[:200]}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
