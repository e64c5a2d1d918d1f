"""The test harness: the real host (tshark, sharkd) loading the plugin of the
build tree, with a fresh configuration, on captures written per test.

The host ignores WIRESHARK_PLUGIN_DIR when run as root, so as root every host
program runs as the unprivileged user nobody (65534); the harness's folders
are made readable and writable for it.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tools"))

import dorvcap  # noqa: E402

PLUGIN = Path(os.environ.get("DORV_PLUGIN", CHECKOUT / "build" / "dorv" / "dorv.so"))
NOBODY = 65534
AS_ROOT = os.geteuid() == 0
TIMEOUT = 120


class Host:
    """Runs the host's programs with the plugin, in a folder of their own."""

    def __init__(self, base: Path):
        self.base = base
        self.plugins = base / "plugins"
        epan = self.plugins / "4.4" / "epan"
        epan.mkdir(parents=True)
        shutil.copy(PLUGIN, epan / "dorv.so")
        self.home = base / "home"
        self.config = base / "config"
        self.captures = base / "captures"
        for d in (self.home, self.config, self.captures):
            d.mkdir()
        for d in base.rglob("*"):
            d.chmod(0o777 if d.is_dir() else 0o644)
        base.chmod(0o755)
        self.count = 0

    def env(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "WIRESHARK_CONFIG_DIR": str(self.config),
            "WIRESHARK_PLUGIN_DIR": str(self.plugins),
            "WIRESHARK_ABORT_ON_DISSECTOR_BUG": "1",
            "TZ": "UTC",
            "LANG": "C.UTF-8",
        }
        env.update(extra)
        return env

    def command(self, program, *args):
        prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if AS_ROOT else []
        return prefix + [program, *map(str, args)]

    def run(self, program, *args, stdin=None, env=None, allow_stderr=False, timeout=TIMEOUT):
        proc = subprocess.run(self.command(program, *args), input=stdin, capture_output=True,
                              text=True, env=self.env(**(env or {})), timeout=timeout)
        if not allow_stderr:
            assert proc.stderr == "", f"{program} wrote to stderr:\n{proc.stderr}"
        assert proc.returncode == 0, f"{program} exited {proc.returncode}:\n{proc.stderr}"
        return proc

    def tshark(self, *args, **kw):
        return self.run("tshark", *args, **kw).stdout

    # --- captures --------------------------------------------------------

    def capture(self, packets, name=None, fmt="pcapng"):
        """Write packets (Packet objects, or a dorvcap text description) to a
        capture that the host can read; returns its path."""
        if isinstance(packets, str):
            packets = dorvcap.parse_description(packets)
        self.count += 1
        path = self.captures / (name or f"c{self.count}.{fmt}")
        dorvcap.write_capture(str(path), packets, fmt)
        path.chmod(0o644)
        return path

    def fields(self, capture, *fields, args=(), decode_as=None):
        """One row per frame: the values of the given fields, as lists."""
        da = ["-d", f"udp.port=={decode_as},dorv"] if decode_as else []
        fl = [a for f in fields for a in ("-e", f)]
        out = self.tshark("-r", capture, *da, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|",
                          *fl, *args)
        return [line.split("\t") for line in out.splitlines()]

    def pdml(self, capture, *args, decode_as=None):
        """The packets' PDML trees (list of <packet> elements)."""
        da = ["-d", f"udp.port=={decode_as},dorv"] if decode_as else []
        out = self.tshark("-r", capture, *da, "-T", "pdml", *args)
        return ET.fromstring(out).findall("packet")

    def sharkd(self, requests):
        """Sends JSON-RPC requests to `sharkd -`; returns the answers by id."""
        lines = "".join(json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": m, "params": p}) + "\n"
                        for i, (m, p) in enumerate(requests))
        proc = self.run("sharkd", "-", stdin=lines, allow_stderr=True)
        answers = {}
        for line in proc.stdout.splitlines():
            line = line.strip()
            if line.startswith("{"):
                msg = json.loads(line)
                if "id" in msg:
                    answers[msg["id"]] = msg
        return [answers.get(i + 1) for i in range(len(requests))]


@pytest.fixture(scope="session")
def host():
    if not PLUGIN.exists():
        pytest.exit(f"no plugin at {PLUGIN}: build it first (make check does)", returncode=2)
    base = Path(tempfile.mkdtemp(prefix="dorv-tests."))
    try:
        h = Host(base)
        listed = h.tshark("-G", "plugins")
        if "dorv.so" not in listed:
            pytest.exit(f"the host did not load {PLUGIN}:\n{listed}", returncode=2)
        yield h
    finally:
        shutil.rmtree(base, ignore_errors=True)


def find_field(packet, name):
    """All PDML <field> elements of the given name in a packet, in order."""
    return [f for f in packet.iter("field") if f.get("name") == name]


def dorv_proto(packet):
    """The one DORV protocol element of a PDML packet."""
    [proto] = packet.findall("proto[@name='dorv']")
    return proto
