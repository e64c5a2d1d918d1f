"""The test harness: the real host (tshark, sharkd) loading the plugin of the
build tree, with a fresh configuration, on captures written per test.

Every host program runs through tools/with-plugin, which builds the host's
environment (plugin folder, HOME, configuration, and the unprivileged user
nobody when we are root) in one folder kept for the session; the captures
folder beside it is readable and writable for nobody.
"""

import collections
import json
import os
import re
import runpy
import shutil
import subprocess
import tempfile
import textwrap
import types
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from dorvtools import dorvcap, host as host_version

CHECKOUT = Path(__file__).resolve().parent.parent
PLUGIN = Path(os.environ.get("DORV_PLUGIN", CHECKOUT / "build" / "dorv" / "dorv.so"))
WITH_PLUGIN = CHECKOUT / "tools" / "with-plugin"
# The plugin's version, from its one source: the CMake project.
VERSION = re.search(r"^project\(dorv VERSION (\S+)", (CHECKOUT / "CMakeLists.txt").read_text(), re.M).group(1)
AS_ROOT = os.geteuid() == 0
# Only against hangs: a slow, busy machine must never fail a case by the clock.
TIMEOUT = 1800


def pytest_report_header(config):
    """The Wireshark 4.4.x the suite runs, loud where it is not the audited one."""
    config.dorv_host_version = host_version.running([str(WITH_PLUGIN), "tshark", "--version"])
    return host_version.line(config.dorv_host_version, "the suite's")


def pytest_terminal_summary(terminalreporter, config):
    """The warning again at the end, where it is read."""
    version = getattr(config, "dorv_host_version", None)
    if version is not None and not host_version.is_audited(version):
        terminalreporter.write_line(host_version.line(version, "the suite's"), red=True, bold=True)


def host_env(base, **extra):
    """The environment in which tools/with-plugin runs the host for the
    suite: its private folder kept in base, the build tree's plugin, a
    dissector bug aborting the run, and fixed time zone and language."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DORV_HOST_DIR": str(base),
        "DORV_PLUGIN": str(PLUGIN),
        "DORV_NATIVE": "yes",
        "WIRESHARK_ABORT_ON_DISSECTOR_BUG": "1",
        "TZ": "UTC",
        "LANG": "C.UTF-8",
    }
    env.update(extra)
    return env


class Host:
    """Runs the host's programs with the plugin, in a folder of their own."""

    def __init__(self, base: Path):
        self.base = base
        base.chmod(0o755)
        self.captures = base / "captures"
        self.captures.mkdir(mode=0o777)
        self.captures.chmod(0o777)
        self.count = 0

    def env(self, **extra):
        return host_env(self.base, **extra)

    def command(self, program, *args):
        return [str(WITH_PLUGIN), program, *map(str, args)]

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
        # The session's own copy, not one installed elsewhere on the machine.
        if f"\t{base}/plugins/4.4/epan/dorv.so" not in listed:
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


# --- shared by the test files: endpoints, trees, columns, the expert tap -----

PORT = 9477  # the server port of most captures, which Decode As then names
CLIENT = ("10.0.0.1", 40001)
SERVER = ("10.0.0.2", PORT)
DECODE_AS = ("-d", f"udp.port=={PORT},dorv")


def udp(data, src=CLIENT, dst=SERVER):
    """A datagram carried in one UDP datagram, by default from CLIENT to SERVER."""
    return dorvcap.Packet(data, src, dst)


def item_lines(element, origin, depth=0):
    """A PDML item and everything below it as text, one line per item,
    indented by depth:  NAME "SHOWNAME" START+SIZE [hidden]  with START
    counted from origin (the datagram's first byte).  An expert entry shows
    as  ! MESSAGE  where the host hangs it, under the item it was raised on;
    the host's hidden companion of a Malformed entry (_ws.malformed) is left
    out."""
    line = f'{element.get("name")} "{element.get("showname")}" {int(element.get("pos")) - origin}+{element.get("size")}'
    if element.get("hide") == "yes":
        line += " hidden"
    lines = ["  " * depth + line]
    for child in element:
        name = child.get("name")
        if name == "_ws.expert":
            message = child.find("field[@name='_ws.expert.message']").get("show")
            lines.append("  " * (depth + 1) + "! " + message)
        elif name != "_ws.malformed":
            lines += item_lines(child, origin, depth + 1)
    return lines


def expect(text):
    """Expected item_lines text, written as an indented block."""
    return textwrap.dedent(text).strip("\n").splitlines()


def dorv_tree(packet):
    """The DORV protocol item of a PDML packet and everything below it, as
    item_lines text counted from the datagram's first byte."""
    proto = dorv_proto(packet)
    return item_lines(proto, int(proto.get("pos")))


def data_dissector_bytes(packet):
    """(start, hex) of every byte run that the host's data dissector shows
    in a PDML packet, start counted from the DORV datagram's first byte.
    That dissector's items stand beside the DORV protocol item (PDML wraps
    them in a pseudo protocol of their own), never inside it."""
    proto = dorv_proto(packet)
    assert find_field(proto, "data.data") == [], "the data dissector's item is inside the DORV tree"
    origin = int(proto.get("pos"))
    return [(int(f.get("pos")) - origin, f.get("value")) for f in find_field(packet, "data.data")]


def columns_and_experts(host, capture, *args):
    """(Protocol column, Info column, [expert messages]) of each frame, from
    -T fields, for which the host builds the tree of the fields asked for."""
    rows = host.fields(capture, "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", args=args)
    return [(protocol, info, [m for m in messages.split("|") if m]) for protocol, info, messages in rows]


SUMMARY_COLUMNS = ("-o", 'gui.column.format:"Protocol","%p","Info","%i"')


def summary_columns(host, capture, *args):
    """(Protocol column, Info column) of each frame from tshark's summary
    lines, for which the host builds no tree."""
    out = host.tshark("-r", capture, "-T", "tabs", *SUMMARY_COLUMNS, *args)
    return [tuple((line.split("\t") + [""])[:2]) for line in out.splitlines()]


EXPERT_SEVERITY_HEADING = re.compile(r"^(Errors|Warns|Notes|Chats|Comments) \(\d+\)$")
EXPERT_TAP_ENTRY = re.compile(r"^\s+(\d+)\s+(\S+)\s+(\S+)\s+(.+?)\s*$")


def expert_tap(host, capture, *args):
    """{(severity, group, protocol, summary): frequency} from tshark's
    expert tap (-q -z expert), which builds no tree."""
    out = host.tshark("-r", capture, "-q", "-z", "expert", *args)
    entries = collections.Counter()
    severity = None
    for line in out.splitlines():
        if heading := EXPERT_SEVERITY_HEADING.match(line):
            severity = heading[1]
        elif severity and (entry := EXPERT_TAP_ENTRY.match(line)):
            entries[severity, entry[2], entry[3], entry[4]] += int(entry[1])
    return entries


def load_script(relative_path):
    """A script of the checkout (tools/gen-fields-doc, bench/gen.py) as a
    namespace of its functions and settings, without running its main."""
    path = CHECKOUT / relative_path
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name=path.stem.replace("-", "_")))


def built_harness(host, target, folder):
    """Builds tests/harness's CMake target (a test program linked with the
    host's libwireshark) in folder, a folder of the session's own, and
    returns the program's path; skips where there is no cmake or no
    Wireshark 4.4 to build against."""
    if shutil.which("cmake") is None:
        pytest.skip(f"needs cmake for the harness {target}")
    out_dir = host.base / folder
    configure = subprocess.run(["cmake", "-S", str(CHECKOUT), "-B", str(out_dir)], capture_output=True, text=True)
    if configure.returncode != 0 and '"Wireshark"' in configure.stderr:  # CMake found no Wireshark 4.4
        pytest.skip(f"no Wireshark development files for the harness {target}")
    assert configure.returncode == 0, configure.stderr
    build = subprocess.run(["cmake", "--build", str(out_dir), "--target", target], capture_output=True, text=True)
    assert build.returncode == 0, build.stdout + build.stderr
    binary = out_dir / "tests" / "harness" / target
    for path in (out_dir, out_dir / "tests", out_dir / "tests" / "harness", binary):
        path.chmod(0o755)  # the host runs as nobody when we are root
    return binary
