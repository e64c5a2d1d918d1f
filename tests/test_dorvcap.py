"""dorvtools.dorvcap, the capture library, and tools/dorvcap.py, its command:
the frames it writes as the host reads them."""

import subprocess
import sys

import pytest

from conftest import CHECKOUT, TIMEOUT
from dorvtools import dorvcap

V4 = (("10.0.0.1", 40001), ("10.0.0.2", 9477))
V6 = (("2001:db8::1", 40001), ("2001:db8::2", 9477))
DATAGRAM = dorvcap.datagram(7, 9, 1000, [(2, dorvcap.finrst_data(3, "bye"))], payload=b"payload")

# --- ICMP errors quoting a datagram --------------------------------------------

ICMP_CASES = [  # (endpoints, bytes of the datagram quoted)
    (V4, 0), (V4, 6), (V4, len(DATAGRAM)),
    (V6, 0), (V6, 9), (V6, len(DATAGRAM)),
]
# per IP version: its field prefixes, the error's type and code, the IP header
# size and the length field (IPv4's counts its header, IPv6's does not)
ICMP_KINDS = {4: ("ip", "icmp", "3", "3", 20, "ip.len", 20),
              6: ("ipv6", "icmpv6", "1", "4", 40, "ipv6.plen", 0)}


def test_icmp_error_quotes_the_datagram(host):
    capture = host.capture([dorvcap.Packet(DATAGRAM, src, dst, icmp_quote=n) for (src, dst), n in ICMP_CASES])
    fields = ("frame.protocols", "icmp.type", "icmp.code", "icmp.checksum.status", "icmpv6.type", "icmpv6.code",
              "icmpv6.checksum.status", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "ip.len", "ipv6.plen",
              "udp.srcport", "udp.dstport", "udp.length", "data.data")
    # DORV off: the host's data dissector shows exactly the quoted bytes.
    rows = host.fields(capture, *fields, args=("--disable-protocol", "dorv"))
    udp_length = 8 + len(DATAGRAM)
    for ((src, dst), n), row in zip(ICMP_CASES, rows):
        got = dict(zip(fields, row))
        ip, icmp, kind, code, header, length, counted = ICMP_KINDS[6 if ":" in src[0] else 4]
        quote = header + 8 + n  # the datagram's IP and UDP headers, then n of its bytes
        want = {"frame.protocols": f"eth:ethertype:{ip}:{icmp}:{ip}:udp" + (":data" if n else ""),
                f"{icmp}.type": kind, f"{icmp}.code": code, f"{icmp}.checksum.status": "1",
                # the error goes back to the sender; the quote keeps the lengths as sent
                f"{ip}.src": f"{dst[0]}|{src[0]}", f"{ip}.dst": f"{src[0]}|{dst[0]}",
                length: f"{counted + 8 + quote}|{counted + udp_length}",
                "udp.srcport": str(src[1]), "udp.dstport": str(dst[1]), "udp.length": str(udp_length),
                "data.data": DATAGRAM[:n].hex()}
        assert {k: got[k] for k in want} == want, (src, n)


def test_icmp_error_is_shown_as_an_error_packet(host):
    # With DORV on the port, the quoted copy is decoded as DORV inside the error.
    capture = host.capture([dorvcap.Packet(DATAGRAM, *ends, icmp_quote=len(DATAGRAM)) for ends in (V4, V6)])
    rows = host.fields(capture, "_ws.col.protocol", "_ws.col.info", "dorv.seq", "dorv.finrst.msg", decode_as=9477)
    assert rows == [["ICMP", "Destination unreachable (Port unreachable)", "7", "bye"],
                    ["ICMPv6", "Destination Unreachable (Port unreachable)", "7", "bye"]]


def test_icmp_quote_and_snap_in_a_description(host):
    text = "\n".join([
        "A = 10.0.0.1:40001", "B = 10.0.0.2:9477",
        "A > B seq=7 ack=9 win=1000 payload=abcdefgh icmp-quote=12",
        "A > B seq=7 ack=9 win=1000 payload=abcdefgh icmp-quote=12 snap=10",  # snap counts in the quote
    ])
    capture = host.capture(text)
    rows = host.fields(capture, "frame.len", "frame.cap_len", "data.data", args=("--disable-protocol", "dorv"))
    whole = 14 + 20 + 8 + 20 + 8 + 12
    quoted = dorvcap.datagram(7, 9, 1000, payload=b"abcdefgh")[:12]
    assert rows == [[str(whole), str(whole), quoted.hex()], [str(whole), str(whole - 2), quoted[:10].hex()]]


# --- checksums and the sample ----------------------------------------------------

def test_checksums_are_right(host):
    # Odd and even lengths, both IP versions, and for each version the
    # datagram whose UDP checksum computes to 0, which is sent as FFFF.
    packets = [dorvcap.Packet(bytes(i & 0xFF for i in range(n)), *ends) for ends in (V4, V6)
               for n in (0, 1, 10, 11, 1400)]
    for ends, at in ((V4, dorvcap.ETH_IPV4_UDP - 2), (V6, dorvcap.ETH_IPV6_UDP - 2)):
        packets.append(next(p for p in (dorvcap.Packet(i.to_bytes(2, "big"), *ends) for i in range(1 << 16))
                            if p.frame()[0][at:at + 2] == b"\xff\xff"))
    capture = host.capture(packets)
    rows = host.fields(capture, "ip.checksum.status", "udp.checksum.status",
                       args=("-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                             "--disable-heuristic", "dorv_udp"))
    assert rows == [["1", "1"]] * 5 + [["", "1"]] * 5 + [["1", "1"], ["", "1"]]


def test_sample_is_written_from_its_description(tmp_path):
    out = tmp_path / "sample.pcapng"
    proc = run_dorvcap(str(CHECKOUT / "samples" / "dorv-sample.txt"), str(out))
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes() == (CHECKOUT / "samples" / "dorv-sample.pcapng").read_bytes(), \
        "samples/dorv-sample.pcapng is not what tools/dorvcap.py writes from samples/dorv-sample.txt"


# --- bad input ------------------------------------------------------------------

ENDS = "A = 10.0.0.1:40001\nB = 10.0.0.2:9477\n"
BAD_DESCRIPTIONS = [  # (description, the message, line number first)
    (ENDS + "A > B seq=4294967296", "line 3: seq: 4294967296 is not 0 to 4294967295"),
    (ENDS + "A > B seq=1 ack=-1", "line 3: ack: -1 is not 0 to 4294967295"),
    (ENDS + "A > B win=1073741824", "line 3: win: 1073741824 is not 0 to 1073741823"),
    (ENDS + "A > B win=100/1", "line 3: win=100/1: 100 does not fit a 1-byte varint"),
    (ENDS + "A > B seq=x", "line 3: seq: 'x' is not a number"),
    ("A = 10.0.0.1:65536", "line 1: '10.0.0.1:65536': port 65536 is not 0 to 65535"),
    ("A = 10.0.0.1", "line 1: '10.0.0.1': an endpoint is IPv4:PORT or [IPv6]:PORT"),
    ("A = 2001:db8::1:5", "line 1: '2001:db8::1:5': write an IPv6 endpoint as [ADDRESS]:PORT"),
    ("A = 10.0.0.300:5", "line 1: '10.0.0.300:5': '10.0.0.300' is neither an IPv4 nor an IPv6 address"),
    (ENDS + "A = 10.0.0.3:1", "line 3: endpoint 'A' is already defined on line 1"),
    (ENDS + "C = [2001:db8::1]:5\nA > C seq=1 ack=1",
     "line 4: a UDP datagram's endpoints must be of one IP version: 10.0.0.1 is IPv4, 2001:db8::1 is IPv6"),
    (ENDS + "A > A seq=1 ack=1", "line 3: A > A: a datagram from an endpoint to itself"),
    (ENDS + "C = 10.0.0.1:40001\nA > C seq=1 ack=1", "line 4: A > C: a datagram from an endpoint to itself"),
    (ENDS + "A > X seq=1", "line 3: no endpoint named 'X' (define it first: X = ADDRESS:PORT)"),
    (ENDS + "A > B snap=-1", "line 3: snap: -1 is not 0 to 262144"),
    (ENDS + "A > B payload=hi payload-hex=aa", "line 3: payload= and payload-hex=: give the payload once"),
    (ENDS + "A > B seq=1 seq=2", "line 3: seq= given twice"),
    (ENDS + "A > B seq=1 raw=0011", "line 3: raw= gives the whole datagram: it takes no seq="),
    (ENDS + "A > B debug=zz", "line 3: debug=zz: 'zz' is not hexadecimal bytes"),
    (ENDS + "A > B ext=0:aa", "line 3: ext=0:aa: 0 is not 1 to 1073741823"),
    (ENDS + "A > B handshake=1,x", "line 3: handshake=1,x: 'x' is not a number"),
    (ENDS + "A > B payload-len=65500", "line 3: 65510 bytes do not fit a UDP datagram over IPv4 (at most 65507)"),
    (ENDS + "A > B raw=00112233 icmp-quote=5", "line 3: icmp-quote: 5 is not 0 to 4"),
    ("pdu raw=00 icmp-quote=0", "line 1: icmp-quote: an exported-PDU frame carries no UDP datagram to quote"),
    (ENDS + "A > B colour=red", "line 3: unknown word 'colour=red'"),
    (ENDS + "A > B payload=\"open", "line 3: No closing quotation"),
    (ENDS + "A B seq=1", "line 3: a datagram line starts with SRC > DST (or pdu)"),
]


def test_typed_header_words_stand_for_their_types():
    """In a list of types and in ext=, every typed header's word (in any
    case) is its type number."""
    words = [(str.lower, str.upper, str.capitalize)[i % 3](t.word) for i, t in enumerate(dorvcap.HEADER_TYPES)]
    numbers = [hex(t.number) for t in dorvcap.HEADER_TYPES]
    by_word, by_number = (dorvcap.parse_description(ENDS + f"A > B handshake={','.join(types)} ext={types[-1]}:00")
                          [0].data for types in (words, numbers))
    assert by_word == by_number


def run_dorvcap(*args, stdin=None):
    return subprocess.run([sys.executable, str(CHECKOUT / "tools" / "dorvcap.py"), *args], input=stdin,
                          capture_output=True, text=True, timeout=TIMEOUT)


@pytest.mark.parametrize("description, message", BAD_DESCRIPTIONS,
                         ids=[m.split(": ", 1)[1] for _, m in BAD_DESCRIPTIONS])
def test_bad_description(tmp_path, description, message):
    out = tmp_path / "out.pcapng"
    proc = run_dorvcap("-", str(out), stdin=description)
    assert (proc.returncode, proc.stderr) == (2, f"tools/dorvcap.py: -: nothing written:\n{message}\n")
    assert not out.exists()


def test_every_bad_line_is_reported(tmp_path):
    text = ENDS + "A > B seq=1 ack=1\nA > B seq=-5\nA > A\n\nA > B seq=2 ack=2 payload=ok\nA > Q"
    proc = run_dorvcap("-", str(tmp_path / "out.pcapng"), stdin=text)
    assert proc.returncode == 2
    assert [line.split(":")[0] for line in proc.stderr.splitlines()[1:]] == ["line 4", "line 5", "line 8"]


@pytest.mark.parametrize("case", ["missing input", "input is a folder", "input not UTF-8", "output folder missing",
                                  "output is a folder"])
def test_bad_files(tmp_path, case):
    good = tmp_path / "good.txt"
    good.write_text(ENDS + "A > B seq=1 ack=1\n")
    binary = tmp_path / "binary.txt"
    binary.write_bytes(b"\xff\xfe\x00")
    args, message = {
        "missing input": ((tmp_path / "none.txt", tmp_path / "o.pcapng"), f"cannot read {tmp_path}/none.txt: "
                                                                          "No such file or directory"),
        "input is a folder": ((tmp_path, tmp_path / "o.pcapng"), f"cannot read {tmp_path}: Is a directory"),
        "input not UTF-8": ((binary, tmp_path / "o.pcapng"), f"cannot read {binary}: it is not UTF-8 text"),
        "output folder missing": ((good, tmp_path / "no" / "o.pcapng"),
                                  f"cannot write {tmp_path}/no/o.pcapng: No such file or directory"),
        "output is a folder": ((good, tmp_path), f"cannot write {tmp_path}: Is a directory"),
    }[case]
    proc = run_dorvcap(*map(str, args))
    assert (proc.returncode, proc.stderr) == (2, f"tools/dorvcap.py: {message}\n")


def test_help_lists_every_word():
    """Every word, and every form of each typed header's word."""
    proc = run_dorvcap("--help")
    assert proc.returncode == 0
    typed = [syntax.format(w=t.word) for t in dorvcap.HEADER_TYPES for syntax, _ in t.shape.forms]
    for word in ("seq=", "ack=", "win=N/SIZE", *typed, "ext=TYPE:HEX", "payload=", "payload-hex=", "payload-len=",
                 "raw=", "snap=", "icmp-quote=", "pdu"):
        assert word in proc.stdout, word
