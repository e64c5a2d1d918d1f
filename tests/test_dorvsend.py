"""tools/dorvsend.py, the sender of a description's datagrams: what a socket
on loopback receives from it, and what it refuses to send."""

import signal
import socket
import subprocess
import sys

import pytest

from conftest import CHECKOUT
from dorvtools import dorvcap

SENDER = CHECKOUT / "tools" / "dorvsend.py"
TIMEOUT = 60  # against hangs only
LOOPBACK = {socket.AF_INET: "127.0.0.1", socket.AF_INET6: "::1"}
NOT_LOCAL = "203.0.113.7"  # TEST-NET-3: an address no host here has


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


FAMILIES = [pytest.param(socket.AF_INET, id="IPv4"),
            pytest.param(socket.AF_INET6, id="IPv6", marks=pytest.mark.skipif(
                not has_ipv6_loopback(), reason="this host has no IPv6 loopback"))]


@pytest.fixture
def receiver():
    """Makes sockets bound to a free loopback port, closed after the test."""
    made = []

    def make(family=socket.AF_INET):
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((LOOPBACK[family], 0))
        s.settimeout(TIMEOUT)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def free_ports(count, family=socket.AF_INET):
    """count different loopback ports that nothing is bound to."""
    held = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(count)]
    for s in held:
        s.bind((LOOPBACK[family], 0))
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def free_port(family=socket.AF_INET):
    return free_ports(1, family)[0]


def endpoint(address, port):
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def received(sock, count):
    """count datagrams from sock: (bytes, source port) each."""
    out = []
    for _ in range(count):
        data, source = sock.recvfrom(1 << 16)
        out.append((data, source[1]))
    return out


def nothing_waiting(sock):
    """Whether sock has no datagram queued.  A datagram sent over loopback
    is queued before its sendto() returns, so once the sender has exited
    this needs no waiting."""
    sock.setblocking(False)
    try:
        sock.recv(1 << 16)
    except BlockingIOError:
        return True
    return False


def send(tmp_path, description, *args, timeout=TIMEOUT):
    path = tmp_path / "description.txt"
    path.write_text(description)
    return subprocess.run([sys.executable, str(SENDER), str(path), "--interval", "0", *args],
                          capture_output=True, text=True, timeout=timeout)


def lines(stderr):
    return stderr.splitlines()


DATAGRAMS = [  # (words of a datagram line, the datagram it sends)
    ("seq=0 ack=0 win=1000 handshake=1,2,DEBUG",
     dorvcap.datagram(0, 0, 1000, [(1, dorvcap.handshake_data([1, 2, dorvcap.DEBUG]))])),
    ('seq=1 ack=1 win=1000 payload="GET /status"', dorvcap.datagram(1, 1, 1000, payload=b"GET /status")),
    # snap= only shortens what a capture file stores: the whole datagram goes
    ("seq=5 ack=7 win=10 payload-len=300 snap=4",
     dorvcap.datagram(5, 7, 10, payload=bytes(i & 0xFF for i in range(300)))),
    ("raw=00000001000000010a02090203", bytes.fromhex("00000001000000010a02090203")),
]


@pytest.mark.parametrize("family", FAMILIES)
def test_loopback_datagrams_arrive_whole_from_their_ports(tmp_path, receiver, family):
    server = receiver(family)
    host = LOOPBACK[family]
    a, c = free_ports(2, family)
    text = "\n".join([f"A = {endpoint(host, a)}", f"C = {endpoint(host, c)}",
                      f"S = {endpoint(host, server.getsockname()[1])}"]
                     + [f"{'A' if i % 2 == 0 else 'C'} > S {words}" for i, (words, _) in enumerate(DATAGRAMS)])
    proc = send(tmp_path, text, "--repeat", "2")
    assert proc.returncode == 0, proc.stderr
    assert lines(proc.stderr) == [f"tools/dorvsend.py: sent {2 * len(DATAGRAMS)} datagrams"]
    want = [(data, a if i % 2 == 0 else c) for i, (_, data) in enumerate(DATAGRAMS)]
    assert received(server, 2 * len(DATAGRAMS)) == want * 2
    assert nothing_waiting(server)


def test_addresses_that_are_not_local_are_refused(tmp_path, receiver):
    # One line, naming each address that is not local where it first
    # comes, and not even the local datagrams go: nothing is sent.
    server = receiver()
    advice = "nothing sent (to send every datagram to one address, name it with --to ADDRESS, e.g. --to 127.0.0.1)"
    head = f"tools/dorvsend.py: {tmp_path}/description.txt: "
    cases = [  # (the datagram lines after the endpoints', the line)
        (["A > S seq=1", "A > R seq=2", "A > R seq=3", "L6 > R6 seq=4"],
         f"{head}{NOT_LOCAL} (line 7) and 2001:db8::20 (line 9) are not addresses of this host: {advice}"),
        (["A > R seq=2", "A > S seq=1"], f"{head}line 6: {NOT_LOCAL} is not an address of this host: {advice}"),
    ]
    for datagrams, line in cases:
        text = "\n".join([f"A = 127.0.0.1:{free_port()}", f"S = 127.0.0.1:{server.getsockname()[1]}",
                          f"R = {NOT_LOCAL}:9477", "R6 = [2001:db8::20]:9477", "L6 = [::1]:9477", *datagrams])
        proc = send(tmp_path, text)
        assert (proc.returncode, lines(proc.stderr)) == (2, [line])
    assert nothing_waiting(server)


@pytest.mark.parametrize("family", FAMILIES)
def test_to_receives_every_datagram_on_its_port(tmp_path, receiver, family):
    # Endpoints anywhere, of both IP versions: --to takes them all, each to
    # its destination port and from its source port.
    first, second = receiver(family), receiver(family)
    p, q, r = free_ports(3, family)
    text = "\n".join([f"C = {NOT_LOCAL}:{p}", f"D = [2001:db8::10]:{q}", f"E = 198.51.100.1:{r}",
                      f"S = 192.0.2.20:{first.getsockname()[1]}", f"T = [2001:db8::20]:{second.getsockname()[1]}",
                      "C > S seq=1", "D > T seq=2", "E > S seq=3"])
    proc = send(tmp_path, text, "--to", LOOPBACK[family])
    assert proc.returncode == 0, proc.stderr
    assert received(first, 2) == [(dorvcap.datagram(1), p), (dorvcap.datagram(3), r)]
    assert received(second, 1) == [(dorvcap.datagram(2), q)]


def test_a_port_that_cannot_be_bound_is_said_and_another_used(tmp_path, receiver):
    server = receiver()
    taken = receiver()  # holds the source port the description names
    port = taken.getsockname()[1]
    text = f"A = 127.0.0.1:{port}\nS = 127.0.0.1:{server.getsockname()[1]}\nA > S seq=9\n"
    proc = send(tmp_path, text)
    assert proc.returncode == 0, proc.stderr
    [(data, source)] = received(server, 1)
    assert data == dorvcap.datagram(9) and source != port
    assert lines(proc.stderr) == [
        f"tools/dorvsend.py: cannot send from port {port} (Address already in use): "
        f"the datagrams of 127.0.0.1:{port} leave from port {source}",
        "tools/dorvsend.py: sent 1 datagram"]


def test_pdu_and_icmp_quote_lines_are_skipped(tmp_path, receiver):
    server = receiver()
    text = "\n".join([f"A = 127.0.0.1:{free_port()}", f"S = 127.0.0.1:{server.getsockname()[1]}",
                      "A > S seq=1", "pdu seq=2", "A > S seq=3 payload=ab icmp-quote=2", "A > S seq=4"])
    proc = send(tmp_path, text)
    assert proc.returncode == 0, proc.stderr
    assert [data for data, _ in received(server, 2)] == [dorvcap.datagram(1), dorvcap.datagram(4)]
    assert nothing_waiting(server)
    assert [line.split(": not sent")[0].rsplit(": ", 1)[1] for line in lines(proc.stderr)[:2]] == ["line 4", "line 5"]


GOOD = "A = 127.0.0.1:1\nB = 127.0.0.1:2\nA > B\n"


@pytest.mark.parametrize("description, args, want", [
    # each bad line of a description is one line, and nothing is sent
    ("A = 127.0.0.1:1\nB = 127.0.0.1:2\nA > B seq=x\nA > C\nA > B\n", (),
     ["description.txt: line 3: seq: 'x' is not a number",
      "description.txt: line 4: no endpoint named 'C' (define it first: C = ADDRESS:PORT)"]),
    ("A = 127.0.0.1:1\nB = 127.0.0.1:0\nA > B\n", (), ["description.txt: line 3: cannot send to port 0 (127.0.0.1:0)"]),
    ("A = 127.0.0.1:1\npdu seq=1\n", (),
     ["description.txt: line 2: not sent: a pdu line is an exported-PDU frame, not a UDP datagram",
      "description.txt: the description has no datagram to send"]),
    ("A = 127.0.0.1:1\nB = 127.0.0.1:2\nA > B\n", ("--to", "0.0.0.0"),
     ["--to 0.0.0.0: 0.0.0.0 names no host to send to (try --to 127.0.0.1)"]),
    ("A = 127.0.0.1:1\nB = 127.0.0.1:2\nA > B\n", ("--to", "no-such-host.invalid"),
     ["--to no-such-host.invalid: not an address, and no host of that name"]),
    # a bad option value: one line naming the option and what it takes
    *[(GOOD, (f"--interval={value}",), [f"argument --interval: {value} is not a time of 0 to 86400 seconds"])
      for value in ("nan", "inf", "-1", "1e300", "-inf", "abc")],
    (GOOD, ("--repeat", "0"), ["argument --repeat: 0 is not a number of times (1 or more)"]),
    (GOOD, ("--repeat", "2.5"), ["argument --repeat: 2.5 is not a number of times (1 or more)"]),
    (GOOD, ("--interval",), ["argument --interval: expected one argument"]),
    (GOOD, ("--to", "a\nb"), ["--to 'a\\nb': not an address, and no host of that name"]),
    (GOOD, ("--bogus", "a\nb"), ["unrecognized arguments: --bogus a\\nb; see tools/dorvsend.py --help"]),
], ids=["bad lines", "port 0", "nothing to send", "unspecified target", "unknown host",
        "interval nan", "interval inf", "interval -1", "interval 1e300", "interval -inf", "interval abc",
        "repeat 0", "repeat 2.5", "interval missing", "a line break in --to", "a line break in an argument"])
def test_faults_are_one_line_each_and_exit_2(tmp_path, description, args, want):
    proc = send(tmp_path, description, *args)
    assert proc.returncode == 2
    got = [line.replace(f"tools/dorvsend.py: {tmp_path}/", "").replace("tools/dorvsend.py: ", "")
           for line in lines(proc.stderr)]
    assert [line[: len(w)] for line, w in zip(got, want)] == want and len(got) == len(want), got


def test_an_odd_name_is_said_on_one_line(tmp_path):
    odd = tmp_path / "my\ndescription.txt"
    proc = subprocess.run([sys.executable, str(SENDER), str(odd)], capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 2
    assert lines(proc.stderr) == [f"tools/dorvsend.py: cannot read {str(odd)!r}: No such file or directory"]
    odd.write_text("A = 127.0.0.1:1\nB = 127.0.0.1:2\nA > B seq=x\n")
    proc = subprocess.run([sys.executable, str(SENDER), str(odd)], capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 2
    assert lines(proc.stderr) == [f"tools/dorvsend.py: {str(odd)!r}: line 3: seq: 'x' is not a number"]


def test_forever_sends_until_interrupted(tmp_path, receiver):
    server = receiver()
    path = tmp_path / "description.txt"
    path.write_text(f"A = 127.0.0.1:{free_port()}\nS = 127.0.0.1:{server.getsockname()[1]}\nA > S seq=1\nA > S seq=2\n")
    proc = subprocess.Popen([sys.executable, str(SENDER), str(path), "--interval", "0.01", "--forever"],
                            stderr=subprocess.PIPE, text=True)
    try:
        got = [data for data, _ in received(server, 5)]  # past one round: it goes round again
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    assert got == [dorvcap.datagram(1), dorvcap.datagram(2)] * 2 + [dorvcap.datagram(1)]
    assert proc.returncode == 0
    [summary] = lines(stderr)
    assert summary.startswith("tools/dorvsend.py: sent ") and int(summary.split()[2]) >= 5
