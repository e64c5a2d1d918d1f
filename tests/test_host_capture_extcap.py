"""tools/extcap/dorv-host-capture, the extcap that offers the host's
interfaces to Wireshark programs in the build root, against a stand-in for
tools/capture-bridge serve that answers from a script: what it tells
Wireshark (also for a user who may not capture), what it writes into the
FIFO and when it stops, and a live capture through Wireshark's own extcap
machinery decoded by the plugin."""

import io
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading

import pytest

from conftest import CHECKOUT, Host
from dorvtools import dorvcap

EXTCAP = CHECKOUT / "tools" / "extcap" / "dorv-host-capture"
TIMEOUT = 60  # against hangs only
BAD_FILTER = "udp prt 9477"


class FakeBridge:
    """A unix socket that answers as the bridge does: interfaces and link
    types from its arguments, BAD_FILTER refused, and a capture that sends
    before (in chunks of 7 bytes, which cut blocks), waits for the client
    to stop it (or to close), then sends after and closes; or, with
    error=TEXT, sends before and then an E frame.  requests holds each
    request and stopped is set when a capture client asked to stop."""

    def __init__(self, folder, interfaces=(), before=b"", after=b"", refuse=None, error=None):
        self.path = str(folder / "bridge.sock")
        self.interfaces, self.before, self.after = list(interfaces), before, after
        self.refuse, self.error = refuse, error
        self.requests = []
        self.stopped = threading.Event()
        self.closed = threading.Event()   # a capture connection's end
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(8)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    @staticmethod
    def answer(conn, **reply):
        conn.sendall(json.dumps(reply).encode() + b"\n")

    def handle(self, conn):
        with conn:
            f = conn.makefile("rb")
            request = json.loads(f.readline())
            self.requests.append(request)
            op = request["op"]
            if op == "interfaces":
                self.answer(conn, ok=True, interfaces=self.interfaces)
            elif op == "dlts":
                self.answer(conn, ok=True, dlts=[{"number": 1, "name": "EN10MB", "description": "Ethernet"}])
            elif request.get("filter") == BAD_FILTER:
                self.answer(conn, ok=False, error=f'Invalid capture filter "{BAD_FILTER}" for interface \'lo\'.')
            elif op == "filter":
                self.answer(conn, ok=True)
            elif self.refuse:
                self.answer(conn, ok=False, error=self.refuse)
            else:
                self.capture(conn, f)

    def capture(self, conn, f):
        self.answer(conn, ok=True)

        def frame(kind, data):
            return kind + struct.pack(">I", len(data)) + data

        for i in range(0, len(self.before), 7):
            conn.sendall(frame(b"D", self.before[i:i + 7]))
        if self.error is not None:
            conn.sendall(frame(b"E", self.error.encode()))
            return
        line = f.readline()   # "stop", or nothing when the client closed
        if line.strip() == b"stop":
            self.stopped.set()
        try:
            if self.after:
                conn.sendall(frame(b"D", self.after))
        except OSError:
            pass
        self.closed.set()

    def close(self):
        self.server.close()


def stream(*descriptions):
    """pcapng bytes: one description's datagrams each (the first with the
    section header and the interface block)."""
    out = []
    for i, text in enumerate(descriptions):
        buf = io.BytesIO()
        with dorvcap.CaptureWriter(buf) as w:
            for pkt in dorvcap.parse_description(text):
                frame, _ = pkt.frame()
                w.write(frame, 1_700_000_000_000_000)
        data = buf.getvalue()
        if i:   # its packet blocks only
            while struct.unpack_from("<I", data)[0] != 6:
                data = data[struct.unpack_from("<I", data, 4)[0]:]
        out.append(data)
    return out


ENDPOINTS = "C = 127.0.0.1:40001\nS = 127.0.0.1:9477\n"
FIRST = ENDPOINTS + "C > S seq=1 ack=1 win=10 payload=ab\nS > C seq=1 ack=3 win=10\n"
LATER = ENDPOINTS + "C > S seq=3 ack=1 win=10 payload=cd\n"
ISB = struct.pack("<6I", 5, 24, 0, 0, 0, 24)   # an interface statistics block, as dumpcap ends with


@pytest.fixture
def bridges(tmp_path):
    made = []

    def make(**kw):
        folder = tmp_path / f"bridge{len(made)}"
        folder.mkdir()
        b = FakeBridge(folder, **kw)
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


def extcap(*args, bridge=None, env=None):
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if bridge is not None:
        environment["DORV_CAPTURE_BRIDGE"] = bridge
    environment.update(env or {})
    return [sys.executable, str(EXTCAP), *args], environment


def run_extcap(*args, bridge=None, env=None):
    argv, environment = extcap(*args, bridge=bridge, env=env)
    return subprocess.run(argv, env=environment, capture_output=True, text=True, timeout=TIMEOUT)


INTERFACES = [{"number": 1, "name": "eth0", "description": "", "loopback": False},
              {"number": 3, "name": "lo", "description": "Loopback", "loopback": True},
              {"number": 4, "name": "odd{name}", "description": "", "loopback": False}]
EXTCAP_LINE = "extcap {version=1.0}{display=DORV: the host's capture}"


REFUSAL = "you may not capture: /usr/bin/dumpcap is for members of group wireshark, and you are not one: ..."
REFUSED = {"DORV_CAPTURE_REFUSAL": REFUSAL,
           "DORV_CAPTURE_INTERFACES": json.dumps([{"name": "lo", "description": "Loopback"}])}


def test_interfaces_are_the_hosts_or_none(tmp_path, bridges):
    b = bridges(interfaces=INTERFACES)
    cases = [  # (DORV_CAPTURE_BRIDGE, the environment, the interface lines)
        # under their own names; a name no sentence can carry is left out
        (b.path, {}, ["interface {value=eth0}{display=Interface (host)}",
                      "interface {value=lo}{display=Loopback (host)}"]),
        (None, {}, []),
        (str(tmp_path / "no-such.sock"), {}, []),
        # a user who may not capture: the row that says so, and the host's
        (None, REFUSED, ["interface {value=no-capture}{display=You may not capture (start for why)}",
                         "interface {value=lo}{display=Loopback (host)}"]),
    ]
    for path, env, want in cases:
        proc = run_extcap("--extcap-interfaces", "--extcap-version=4.4", bridge=path, env=env)
        assert (proc.returncode, proc.stderr) == (0, "")
        assert proc.stdout.splitlines() == [EXTCAP_LINE, *want], path


def test_dlts_config_and_filter_answers(bridges):
    b = bridges(interfaces=INTERFACES)
    ethernet = "dlt {number=1}{name=EN10MB}{display=Ethernet}\n"
    cases = [  # (arguments, the environment, standard output)
        (("--extcap-interface", "lo", "--extcap-dlts"), {}, ethernet),
        (("--extcap-interface", "lo", "--extcap-config"), {}, ""),
        # Wireshark reads nothing as a good filter and a line as the fault
        (("--extcap-interface", "lo", "--extcap-capture-filter", "udp port 9477"), {}, ""),
        (("--extcap-interface", "lo", "--extcap-capture-filter", BAD_FILTER), {},
         f'Invalid capture filter "{BAD_FILTER}" for interface \'lo\'.\n'),
        (("--extcap-interface", "lo", "--extcap-capture-filter", ""), {}, ""),
        # listed with a link type, for a capture that can then say why not
        (("--extcap-interface", "no-capture", "--extcap-dlts"), REFUSED, ethernet),
        (("--extcap-interface", "lo", "--extcap-capture-filter", BAD_FILTER), REFUSED, ""),
    ]
    for args, env, want in cases:
        proc = run_extcap(*args, "--debug", bridge=None if env else b.path, env=env)   # Wireshark's own options pass
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, want, ""), args
    assert [r for r in b.requests if r["op"] == "filter"] == [
        {"op": "filter", "interface": "lo", "filter": "udp port 9477"},
        {"op": "filter", "interface": "lo", "filter": BAD_FILTER}]


class FifoReader:
    """Reads the FIFO at path, from a thread, to its end: read(n) waits for
    n bytes, end() for the end."""

    def __init__(self, path):
        self.data = bytearray()
        self.cond = threading.Condition()
        self.done = False
        self.path = path
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = os.open(self.path, os.O_RDONLY)
        try:
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                with self.cond:
                    if not chunk:
                        self.done = True
                    self.data += chunk
                    self.cond.notify_all()
                if not chunk:
                    return
        finally:
            os.close(fd)

    def read(self, count):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.data) >= count or self.done, TIMEOUT)
            return bytes(self.data)

    def end(self):
        self.thread.join(TIMEOUT)
        return bytes(self.data)


def start_capture(tmp_path, b, *args):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    argv, env = extcap("--capture", "--extcap-interface", "lo", "--fifo", str(fifo), *args, bridge=b.path)
    proc = subprocess.Popen(argv, env=env, stderr=subprocess.PIPE, text=True)
    return proc, fifo


def test_capture_copies_whole_blocks_until_stopped(tmp_path, bridges):
    first, later = stream(FIRST, LATER)
    # after the stop: the rest dumpcap writes, then half a block that never completes
    b = bridges(before=first, after=later + ISB + later[:10])
    proc, fifo = start_capture(tmp_path, b, "--extcap-capture-filter", "udp port 9477")
    reader = FifoReader(fifo)
    try:
        assert reader.read(len(first)) == first
        # Ctrl-C and a closed terminal reach the whole job, and Wireshark
        # then stops its extcaps with SIGTERM: they alone would make that a
        # second stop, which gives up the rest.
        for how in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            proc.send_signal(how)
        assert b.stopped.wait(TIMEOUT)
        assert reader.end() == first + later + ISB
        assert proc.wait(TIMEOUT) == 0
    finally:
        proc.kill()
    assert proc.stderr.read() == ""
    assert b.requests == [{"op": "capture", "interface": "lo", "filter": "udp port 9477"}]


def test_capture_stops_when_the_reader_goes_away(tmp_path, bridges):
    [first] = stream(FIRST)
    b = bridges(before=first)
    proc, fifo = start_capture(tmp_path, b)
    try:
        fd = os.open(fifo, os.O_RDONLY)
        got = b""
        while len(got) < len(first):
            got += os.read(fd, 65536)
        os.close(fd)   # the reader goes away while nothing is sent
        assert b.closed.wait(TIMEOUT)
        assert proc.wait(TIMEOUT) == 0
    finally:
        proc.kill()
    assert b.requests == [{"op": "capture", "interface": "lo"}]


def test_why_a_capture_cannot_be_had_is_said(tmp_path, bridges):
    [first] = stream(FIRST)
    cases = [  # (the bridge, or a path, or None, or an environment; what the one line on standard error says)
        (None, "no host capture: DORV_CAPTURE_BRIDGE is not set"),
        (REFUSED, REFUSAL),
        (str(tmp_path / "no-such.sock"), f"cannot reach the host's capture bridge at {tmp_path}/no-such.sock"),
        (dict(refuse="you may not capture: ..."), "you may not capture: ..."),
        (dict(refuse="the capture bridge runs 4 captures already: stop one first"),
         "the capture bridge runs 4 captures already: stop one first"),
        (dict(before=first, error="The network adapter on which the capture was being done is no longer running"),
         "the capture on the host's lo ended: The network adapter on which the capture was being done"),
    ]
    for i, (bridge, want) in enumerate(cases):
        fifo = tmp_path / f"fifo{i}"
        os.mkfifo(fifo)
        if bridge is REFUSED:
            path, iface, env = None, "no-capture", REFUSED
        else:
            path, iface, env = bridges(**bridge).path if isinstance(bridge, dict) else bridge, "lo", None
        argv, env = extcap("--capture", "--extcap-interface", iface, "--fifo", str(fifo), bridge=path, env=env)
        proc = subprocess.Popen(argv, env=env, stderr=subprocess.PIPE, text=True)
        reader = FifoReader(fifo) if isinstance(bridge, dict) and "error" in bridge else None
        try:
            assert proc.wait(TIMEOUT) == 1
            assert reader is None or reader.end() == first   # what came before the error
        finally:
            proc.kill()
        [line] = proc.stderr.read().splitlines()
        assert line.startswith(want), (bridge, line)


def test_tshark_captures_live_through_the_extcap(tmp_path, bridges):
    # Wireshark's own extcap machinery, as tools/with-plugin sets it up for a
    # run with a bridge: tshark lists the host's interfaces alone, runs a
    # capture on lo into its FIFO and stops it after -c packets; the plugin
    # decodes.
    first, later = stream(FIRST, LATER)
    b = bridges(interfaces=INTERFACES, before=first + later)
    (tmp_path / "host").mkdir()
    host = Host(tmp_path / "host")
    env = {"DORV_CAPTURE_BRIDGE": b.path}
    assert host.tshark("-D", env=env).splitlines() == ["1. eth0 (Interface (host))", "2. lo (Loopback (host))"]
    proc = host.run("tshark", "-i", "lo", "-c", "3", "-d", "udp.port==9477,dorv", "-T", "fields",
                    "-e", "udp.srcport", "-e", "dorv.seq", "-e", "dorv.ack", env=env, allow_stderr=True)
    assert [line.split("\t") for line in proc.stdout.splitlines()] == [
        ["40001", "1", "1"], ["9477", "1", "3"], ["40001", "3", "1"]]
    assert "Capturing on 'Loopback (host): lo'" in proc.stderr
    assert b.closed.wait(TIMEOUT)   # the extcap let go of the bridge
