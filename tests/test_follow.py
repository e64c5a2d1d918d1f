"""Follow DORV Stream, end to end: tshark's follow tap in every output mode,
by stream index and by endpoints, sharkd's frame and follow methods, and the
follow callbacks called directly through libwireshark for the packets that
no client can hand them (tests/harness/follow_filters.cpp).

The main capture holds one non-DORV UDP stream (index 0) and four DORV
conversations (indexes 1 to 4, two over IPv4 and two over IPv6, sharing
hosts so that only the ports tell some apart), interleaved.  Every DORV
conversation opens with a Handshake from the client, which the heuristic
accepts and which binds the conversation; later datagrams come through that
binding, malformed ones included.
"""

import base64
import ipaddress
import re
import struct

import pytest

from conftest import built_harness
from dorvtools import dorvcap
from dorvtools.dorvcap import DEBUG, Packet, datagram, finrst_data, handshake_data


OTHER_A, OTHER_B = ("10.0.0.9", 40500), ("10.0.0.8", 40501)
V4_SERVER = ("10.0.0.2", 9477)
V6_SERVER = ("2001:db8::2", 9477)
CLIENTS = {  # stream index: client endpoint (the server follows from the address)
    1: ("10.0.0.1", 40001),
    2: ("2001:db8::1", 40002),
    3: ("10.0.0.1", 40003),
    4: ("2001:db8::1", 40004),
}
SERVERS = {1: V4_SERVER, 2: V6_SERVER, 3: V4_SERVER, 4: V6_SERVER}

# A header that claims 0x32 bytes of data with 5 left: the walk stops there,
# so the bytes behind it must never reach the followed stream.
TRUNCATED_EXTENSION = struct.pack(">II", 7, 8) + b"\x05\x07\x32" + b"XXXXX"


def _stream(n):
    """(stream, from client?, datagram bytes, followed payload or None)."""
    c = 0x10 * n
    return [
        # opens the conversation; no payload: an empty record
        (n, True, datagram(0, 0, 100, [(1, handshake_data([1, 2, DEBUG]))]), b""),
        (n, False, datagram(0, 1, 100, [(1, b"")], payload=b"s%d:hi\x00\xff\n" % n), b"s%d:hi\x00\xff\n" % n),
        (n, True, datagram(c, 1, 100, [(DEBUG, b"\xaa\xbb"), (9, b"\x01")], payload=b"c%d:data" % n),
         b"c%d:data" % n),
        (n, True, TRUNCATED_EXTENSION, None),
        (n, False, b"\x00\x00\x00\x07\x00\x00", None),  # "Missing acknowledgment number"
        (n, False, datagram(1, c + 1, 0x3FFF, payload=b""), b""),  # no payload, no headers
        (n, True, b"", None),  # an empty UDP datagram: never handed to DORV
        (n, True, datagram(c + 8, 2, 100, payload=bytes(range(0x20, 0x20 + 17)) + bytes([n])),
         bytes(range(0x20, 0x20 + 17)) + bytes([n])),  # more than one hex line
        (n, False, datagram(2, c + 9, 100, [(2, finrst_data(3, "bye"))], payload=b"s%d:end" % n),
         b"s%d:end" % n),
    ]


def _layout():
    """The datagrams in capture order: streams 1 to 4 interleaved round-robin,
    after the first datagram of the non-DORV stream 0."""
    rows = [(0, True, b"hello world!", None)]
    per_stream = [_stream(n) for n in CLIENTS]
    for i in range(max(map(len, per_stream))):
        for s in per_stream:
            if i < len(s):
                rows.append(s[i])
        if i == 2:
            rows.append((0, False, b"hello again!", None))
    return rows


LAYOUT = _layout()  # frame number = index + 1


def _endpoints(stream, from_client):
    a, b = (OTHER_A, OTHER_B) if stream == 0 else (CLIENTS[stream], SERVERS[stream])
    return (a, b) if from_client else (b, a)


def records(stream):
    """The tap records of a stream, in order: (frame, from client?, payload)."""
    return [(i + 1, from_client, payload) for i, (s, from_client, _, payload) in enumerate(LAYOUT)
            if s == stream and payload is not None]


def address_filter(src, dst):
    """The filter text for following from src to dst (both directions)."""
    v = "v6" if ipaddress.ip_address(src[0]).version == 6 else ""
    return (f"((ip{v}.src eq {src[0]} and udp.srcport eq {src[1]}) and "
            f"(ip{v}.dst eq {dst[0]} and udp.dstport eq {dst[1]})) or "
            f"((ip{v}.src eq {dst[0]} and udp.srcport eq {dst[1]}) and "
            f"(ip{v}.dst eq {src[0]} and udp.dstport eq {src[1]}))")


def endpoint_arg(ep):
    return f"[{ep[0]}]:{ep[1]}" if ":" in ep[0] else f"{ep[0]}:{ep[1]}"


@pytest.fixture(scope="module")
def capture(host):
    packets = []
    for stream, from_client, data, _ in LAYOUT:
        src, dst = _endpoints(stream, from_client)
        packets.append(Packet(data, src, dst))
    return host.capture(packets, name="follow.pcapng")


# --- parsing tshark's follow output -------------------------------------------

RULE = "=" * 67
BLOCK = re.compile(rf"^{RULE}\nFollow: dorv,(\w+)\nFilter: ([^\n]*)\nNode 0: ([^\n]*)\nNode 1: ([^\n]*)\n(.*?)^{RULE}$",
                   re.M | re.S)


def follow_blocks(out):
    """{(mode, filter): (node0, node1, body lines)} of the hex/ascii/raw blocks."""
    blocks = {}
    for mode, flt, node0, node1, body in BLOCK.findall(out):
        assert (mode, flt) not in blocks, f"two blocks for {mode} {flt}"
        blocks[mode, flt] = (node0, node1, body.split("\n")[:-1])
    return blocks


def parse_raw(lines):
    """[(node, bytes)] per record; an empty record is an empty line."""
    return [(1 if line.startswith("\t") else 0, bytes.fromhex(line.lstrip("\t"))) for line in lines]


def parse_hex(lines):
    """[(node, bytes)] per line; checks that each node's offsets run on."""
    out, offsets = [], [0, 0]
    for line in lines:
        node = 1 if line.startswith("\t") else 0
        line = line.lstrip("\t")
        data = bytes.fromhex(line[10:59].replace(" ", ""))
        assert int(line[:8], 16) == offsets[node], f"offset of {line!r}"
        offsets[node] += len(data)
        out.append((node, data))
    return out


def parse_ascii(lines):
    """[(node, text)] per record: a length line, then that many characters."""
    if not lines:
        return []
    text, out = "\n".join(lines) + "\n", []
    pos = 0
    while pos < len(text):
        end = text.index("\n", pos)
        head = text[pos:end]
        n = int(head.lstrip("\t"))
        out.append((1 if head.startswith("\t") else 0, text[end + 1:end + 1 + n]))
        assert text[end + 1 + n] == "\n"
        pos = end + 2 + n
    return out


def parse_yaml(out):
    """{(peer0, peer1): [(frame, peer, bytes)]} of the yaml blocks (they carry
    no filter line, so the peers name them; an empty stream has empty peers)."""
    blocks = {}
    for block in out.split("peers:\n")[1:]:
        peers = re.findall(r"^  - peer: \d\n    host: (.*)\n    port: (\d+)$", block, re.M)
        packets = []
        for m in re.finditer(r"^  - packet: (\d+)\n    peer: (\d)\n    timestamp: .*\n    data: !!binary \|\n"
                             r"((?:      .*\n)*)", block, re.M):
            packets.append((int(m[1]), int(m[2]), base64.b64decode("".join(m[3].split()))))
        key = tuple((h, int(p)) for h, p in peers)
        assert key not in blocks
        blocks[key] = packets
    return blocks


def printable(data):
    return "".join(chr(b) if 0x20 <= b < 0x7F or b == 0x0A else "." for b in data)


# --- tests ---------------------------------------------------------------------

def test_capture_is_what_the_follow_tests_assume(host, capture):
    rows = host.fields(capture, "udp.stream", "_ws.col.protocol", "_ws.expert.message")
    assert len(rows) == len(LAYOUT)
    for frame, ((stream, _, data, payload), row) in enumerate(zip(LAYOUT, rows), 1):
        expected_protocol = "UDP" if stream == 0 or not data else "DORV"
        malformed = stream != 0 and data and payload is None
        assert row[:2] == [str(stream), expected_protocol], f"frame {frame}: {row}"
        assert bool(row[2]) == bool(malformed), f"frame {frame}: {row}"


def test_help_lists_follow_dorv(host):
    proc = host.run("tshark", "-z", "help", allow_stderr=True)
    listed = [line.strip() for line in (proc.stdout + proc.stderr).splitlines()]
    assert "follow,dorv" in listed


INDEXES = [0, 1, 2, 3, 4]  # 0 is the non-DORV stream


@pytest.mark.parametrize("mode", ["raw", "hex", "ascii"])
def test_follow_by_index(host, capture, mode):
    args = [a for n in INDEXES for a in ("-z", f"follow,dorv,{mode},{n}")]
    blocks = follow_blocks(host.tshark("-r", capture, "-q", *args))
    assert len(blocks) == len(INDEXES)
    for n in INDEXES:
        node0, node1, lines = blocks[mode, f"udp.stream eq {n}"]
        expected = [(0 if from_client else 1, payload) for _, from_client, payload in records(n)]
        if n:
            assert (node0, node1) == (endpoint_arg(CLIENTS[n]), endpoint_arg(SERVERS[n])), f"stream {n}"
        if mode == "raw":
            assert parse_raw(lines) == expected, f"stream {n}"
        elif mode == "ascii":
            assert parse_ascii(lines) == [(node, printable(p)) for node, p in expected], f"stream {n}"
        else:  # hex: lines of at most 16 bytes; empty records print nothing
            got = parse_hex(lines)
            assert all(0 < len(d) <= 16 for _, d in got), f"stream {n}"
            for node in (0, 1):
                assert b"".join(d for k, d in got if k == node) == \
                    b"".join(p for k, p in expected if k == node), f"stream {n} node {node}"


@pytest.mark.parametrize("passes", [[], ["-2"]], ids=["one-pass", "two-pass"])
def test_follow_by_index_yaml_lists_each_record(host, capture, passes):
    # yaml names the frame of every record: malformed datagrams and the empty
    # UDP datagram are absent, datagrams without payload are empty records.
    args = [a for n in INDEXES for a in ("-z", f"follow,dorv,yaml,{n}")]
    blocks = parse_yaml(host.tshark("-r", capture, "-q", *passes, *args))
    assert blocks.pop((("", 0), ("", 0))) == [], "the non-DORV stream yields records"
    for n in CLIENTS:
        expected = [(frame, 0 if from_client else 1, payload) for frame, from_client, payload in records(n)]
        assert blocks.pop((CLIENTS[n], SERVERS[n])) == expected, f"stream {n}"
    assert blocks == {}


def test_follow_by_address(host, capture):
    # Every DORV conversation from both ends, and the non-DORV stream.
    pairs = [(CLIENTS[n], SERVERS[n], n) for n in CLIENTS] + [(SERVERS[n], CLIENTS[n], n) for n in CLIENTS]
    pairs.append((OTHER_A, OTHER_B, 0))
    args = [a for src, dst, _ in pairs for a in ("-z", f"follow,dorv,raw,{endpoint_arg(src)},{endpoint_arg(dst)}")]
    blocks = follow_blocks(host.tshark("-r", capture, "-q", *args))
    assert len(blocks) == len(pairs)
    for src, dst, n in pairs:
        flt = address_filter(src, dst)
        assert ("raw", flt) in blocks, f"no block with filter {flt!r}; filters: {[f for _, f in blocks]}"
        node0, node1, lines = blocks["raw", flt]
        expected = [(0 if from_client else 1, payload) for _, from_client, payload in records(n)]
        assert parse_raw(lines) == expected, f"{src} -> {dst}"


# --- sharkd ----------------------------------------------------------------------

def _dorv_followers(answer):
    result = answer["result"]
    fol = [f for f in result.get("fol", []) if f[0] == "DORV"]
    followers = [f for f in result.get("followers", []) if f["protocol"] == "DORV"]
    return fol, followers


def test_sharkd_frame_offers_dorv_stream_and_follow_returns_payloads(host, capture):
    frames = range(1, len(LAYOUT) + 1)
    requests = [("load", {"file": str(capture)})] + [("frame", {"frame": f}) for f in frames]
    requests += [("follow", {"follow": "DORV", "filter": f"udp.stream eq {n}"}) for n in CLIENTS]
    answers = host.sharkd(requests)
    assert answers[0]["result"]["status"] == "OK", answers[0]
    for f, answer in zip(frames, answers[1:]):
        stream, _, data, _ = LAYOUT[f - 1]
        fol, followers = _dorv_followers(answer)
        if stream == 0 or not data:  # no DORV layer in the frame, no DORV follower
            assert fol == [] and followers == [], f"frame {f}: {answer['result'].get('fol')}"
        else:  # every DORV frame, malformed ones too
            assert fol == [["DORV", f"udp.stream eq {stream}"]], f"frame {f}"
            assert followers == [{"protocol": "DORV", "filter": f"udp.stream eq {stream}", "stream": stream}], \
                f"frame {f}"
    for n, answer in zip(CLIENTS, answers[1 + len(frames):]):
        result = answer["result"]
        expected = records(n)
        # sharkd marks the records of the node that did not send first with "s"
        got = [(p["n"], "s" not in p, base64.b64decode(p["d"])) for p in result["payloads"]]
        assert got == expected, f"stream {n}"
        assert result["sbytes"] + result["cbytes"] == sum(len(p) for *_, p in expected), f"stream {n}"


# Exported-PDU frames for "dorv" with address and port tags: the host copies
# them into the packet information, which is how a real client can hand the
# conversation filter a mixed address pair or a port type other than UDP.
EXP_PDU_PT_TCP, EXP_PDU_PT_UDP = dorvcap.EXP_PDU_PT_TCP, dorvcap.EXP_PDU_PT_UDP


def _pdu(data, src=None, dst=None, port_type=None):
    return Packet(data, src, dst, pdu=True, port_type=port_type)


PDU_CASES = [  # (name, packet, expected "fol" filter: None or a stream index)
    ("v4 to v6", _pdu(datagram(1, 1, 5, payload=b"a"), ("10.0.0.1", 40001), ("2001:db8::2", 9477), EXP_PDU_PT_UDP),
     None),
    ("v6 to v4", _pdu(datagram(1, 1, 5, payload=b"b"), ("2001:db8::1", 40001), ("10.0.0.2", 9477), EXP_PDU_PT_UDP),
     None),
    ("v4 over TCP", _pdu(datagram(1, 1, 5, payload=b"c"), ("10.0.0.1", 40001), ("10.0.0.2", 9477), EXP_PDU_PT_TCP),
     None),
    ("v4 without port type", _pdu(datagram(1, 1, 5, payload=b"d"), ("10.0.0.1", 40001), ("10.0.0.2", 9477)), None),
    ("no addresses", _pdu(datagram(1, 1, 5, payload=b"e")), None),
    # A UDP-typed pair of one version: the dissector's binding made the
    # conversation, whose UDP record then numbers the stream.
    ("v4 over UDP", _pdu(datagram(1, 1, 5, payload=b"f"), ("10.0.0.1", 40001), ("10.0.0.2", 9477), EXP_PDU_PT_UDP),
     0),
    ("v6 over UDP", _pdu(datagram(1, 1, 5, payload=b"g"), ("2001:db8::1", 40002), ("2001:db8::2", 9477),
                         EXP_PDU_PT_UDP), 1),
]


def test_sharkd_conversation_filter_without_udp_stream(host):
    path = host.capture([packet for _, packet, _ in PDU_CASES], name="follow-pdu.pcap", fmt="pcap")
    requests = [("load", {"file": str(path)})] + [("frame", {"frame": i + 1}) for i in range(len(PDU_CASES))]
    answers = host.sharkd(requests)
    assert answers[0]["result"]["status"] == "OK", answers[0]
    for (name, _, stream), answer in zip(PDU_CASES, answers[1:]):
        fol, followers = _dorv_followers(answer)
        flt = None if stream is None else f"udp.stream eq {stream}"
        assert fol == [["DORV", flt]], name
        assert [f["filter"] for f in followers] == [flt], name
        if stream is not None:  # the stream out-parameter, as sharkd reports it
            assert followers[0]["stream"] == stream, name


# --- the callbacks, called directly ------------------------------------------------

@pytest.fixture(scope="module")
def harness(host):
    """Builds tests/harness/follow_filters.cpp (its CMake target, in a
    folder of the session's own) and runs it with the plugin; returns
    {case: [values]}."""
    binary = built_harness(host, "follow_filters", "harness")
    proc = host.run(str(binary), allow_stderr=True)
    # libwireshark logs the plugin it loaded; nothing else may come out.
    noise = [line for line in proc.stderr.splitlines() if "Registered plugin: dorv.so" not in line]
    assert noise == [], proc.stderr
    cases = {}
    for line in proc.stdout.splitlines():
        name, *values = line.split("\t")
        cases[name] = values
    return cases


def test_harness_entry_slots(harness):
    assert {k: harness[k] for k in ("proto", "tap", "port_display", "tap_handler", "stream_count", "sub_stream")} == {
        "proto": ["dorv"], "tap": ["dorv_follow"], "port_display": ["udp"], "tap_handler": ["tvb"],
        "stream_count": ["udp"], "sub_stream": ["none"]}


# conversation filter: [filter text, stream out-parameter, sub-stream out-parameter, repeat check]
NULL = ["(null)", "untouched", "untouched", "repeatable"]


@pytest.mark.parametrize("case, expected", [
    ("conv_no_conversation", NULL),
    ("conv_udp4", ["udp.stream eq {0}", "{0}", "untouched", "repeatable"]),
    ("conv_udp4_reverse", ["udp.stream eq {0}", "{0}", "untouched", "repeatable"]),
    ("conv_udp6", ["udp.stream eq {1}", "{1}", "untouched", "repeatable"]),
    ("conv_mixed_v4_v6", NULL),
    ("conv_mixed_v6_v4", NULL),
    ("conv_ether", NULL),
    ("conv_tcp", NULL),
    ("conv_no_port_type", NULL),
])
def test_harness_conversation_filter(harness, case, expected):
    # Stream indexes count on from the host's UDP stream count at the start.
    base = int(harness["streams_before"][0])
    assert harness[case] == [v.format(base, base + 1) for v in expected]


@pytest.mark.parametrize("case, expected", [
    ("index_3_0", "udp.stream eq 3"),
    ("index_3_7", "udp.stream eq 3"),
    ("index_3_max", "udp.stream eq 3"),
    ("index_max_0", "udp.stream eq 4294967295"),
    # The filter text in full (which address_filter, used for the other
    # cases and for tshark's output, must spell the same way).
    ("addr_v4", "((ip.src eq 10.1.0.1 and udp.srcport eq 40001) and "
                "(ip.dst eq 10.1.0.2 and udp.dstport eq 9477)) or "
                "((ip.src eq 10.1.0.2 and udp.srcport eq 9477) and "
                "(ip.dst eq 10.1.0.1 and udp.dstport eq 40001))"),
    ("addr_v6", "((ipv6.src eq 2001:db8::1 and udp.srcport eq 40002) and "
                "(ipv6.dst eq 2001:db8::2 and udp.dstport eq 9477)) or "
                "((ipv6.src eq 2001:db8::2 and udp.srcport eq 9477) and "
                "(ipv6.dst eq 2001:db8::1 and udp.dstport eq 40002))"),
    # the version text follows the source address alone
    ("addr_src_v6_dst_v4", address_filter(("2001:db8::1", 40002), ("10.1.0.2", 9477))),
    ("addr_src_v4_dst_v6", address_filter(("10.1.0.1", 40001), ("2001:db8::2", 9477))),
    ("addr_negative_port", address_filter(("10.1.0.1", -1), ("10.1.0.2", 9477))),
])
def test_harness_index_and_address_filters(harness, case, expected):
    assert harness[case] == [expected]
