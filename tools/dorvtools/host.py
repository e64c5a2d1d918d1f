"""Which Wireshark 4.4.x a run used, against the one the shortcuts were
audited for (tools/audited-wireshark): one line to say it, loud where they
differ, for the suite's report, the host-side checks and the benchmark."""

import re
import subprocess
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent.parent
AUDITED_FILE = CHECKOUT / "tools" / "audited-wireshark"
MAINTAINING_ROWS = 'docs/MAINTAINING.md, "What each shortcut takes from the host"'


def audited():
    """The audited version, as "4.4.19"."""
    lines = [line.strip() for line in AUDITED_FILE.read_text().splitlines()]
    [version] = [line for line in lines if line and not line.startswith("#")]
    return version


def version_of(text):
    """The version in tshark --version's first line ("TShark (Wireshark)
    4.4.19 (...)"), or None."""
    m = re.search(r"\(Wireshark\) (\d+\.\d+\.\d+)", text)
    return m.group(1) if m else None


def running(command=("tshark", "--version")):
    """The version of the host that command runs (by default this one's
    tshark; tools/with-plugin's where that is asked for)."""
    proc = subprocess.run(list(command), capture_output=True, text=True)
    return version_of(proc.stdout)


def line(version, where="this run's"):
    """One line naming the host used; where it is not the audited one, a
    warning that says what to check again."""
    expected = audited()
    if version == expected:
        return f"Wireshark {version}, {where} host: the one the shortcuts were audited against"
    source = f"{version}'s source" if version else "its source"
    return (f"WARNING: Wireshark {version or '(unknown)'}, {where} host, is NOT the audited {expected}: the "
            f"shortcuts rely on what {expected} does inside; check each row of {MAINTAINING_ROWS} against "
            f"{source}, then name it in tools/audited-wireshark")


def is_audited(version):
    return version == audited()
