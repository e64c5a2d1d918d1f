"""The extension header chain: trees, Info columns, expert reports and
display filters of Handshake, FIN/RST, DEBUG and other headers, sound and
malformed, with and without a tree, and long chains.

Trees are compared as rendered text, one line per PDML item below the DORV
protocol item:  NAME "SHOWNAME" POS+SIZE [hidden]  with POS counted from the
datagram's first byte; an expert entry shows as  ! MESSAGE  at the place in
the tree where the host hangs it (under the item it was raised on).
"""

import concurrent.futures
import re
import shutil
import textwrap

import pytest

import dorvcap
from conftest import dorv_proto, find_field

PORT = 9477
CLIENT = ("10.0.0.1", 40001)
SERVER = ("10.0.0.2", PORT)


def udp(data):
    return dorvcap.Packet(data, CLIENT, SERVER)


def render(element, origin, depth=0):
    """The items under a PDML element as indented lines (see module doc)."""
    lines = []
    for child in element:
        name = child.get("name")
        if name == "_ws.malformed":
            continue  # the host's hidden companion of every Malformed expert entry
        if name == "_ws.expert":
            message = child.find("field[@name='_ws.expert.message']").get("show")
            lines.append("  " * depth + "! " + message)
            continue
        pos = int(child.get("pos")) - origin
        line = f'{name} "{child.get("showname")}" {pos}+{child.get("size")}'
        if child.get("hide") == "yes":
            line += " hidden"
        lines.append("  " * depth + line)
        lines += render(child, origin, depth + 1)
    return lines


def dorv_tree(packet):
    """The DORV protocol item and everything below it."""
    proto = dorv_proto(packet)
    origin = int(proto.get("pos"))
    head = f'dorv "{proto.get("showname")}" 0+{proto.get("size")}'
    return [head] + render(proto, origin, 1)


def chain_tree(packet):
    """The items of the protocol subtree after the base header: the
    extension headers and the payload."""
    proto = dorv_proto(packet)
    children = [c for c in proto if c.get("name") != "dorv.base"]
    holder = type(proto)("proto")
    holder.extend(children)
    return render(holder, int(proto.get("pos")))


def expect(text):
    return textwrap.dedent(text).strip("\n").splitlines()


def info_and_experts(host, capture, *args):
    rows = host.fields(capture, "_ws.col.info", "_ws.expert.message", args=args, decode_as=PORT)
    return [(info, [m for m in experts.split("|") if m]) for info, experts in rows]


# --- three reference datagrams -----------------------------------------------

EXAMPLE_FINRST_7 = bytes.fromhex("0000007b 000001c8 804e20 02"
                                 "04 02 627965 07"
                                 "02 abcd 00"
                                 "6869".replace(" ", ""))
EXAMPLE_HANDSHAKE_DEBUG_7 = bytes.fromhex("00000000 00000000 43e8 01"
                                          "02 0102 fffffffd"
                                          "03 aabbcc 07"
                                          "00 00".replace(" ", ""))
EXAMPLE_CUT_SHORT = bytes.fromhex("00000000 00000000 05 01".replace(" ", ""))

EXAMPLES = [
    (EXAMPLE_FINRST_7, "Seq=123 Ack=456 Win=20000 [FIN/RST, 7] Len=2", [], """
        dorv "Velkomar Transport Protocol, Seq: 123, Ack: 456, Win: 20000" 0+24
          dorv.base "Base Header" 0+12
            dorv.seq "Sequence Number: 123" 0+4
            dorv.ack "Acknowledgment Number: 456" 4+4
            dorv.window "Receive Window: 20000" 8+3
            dorv.next_header "Next Header: FIN/RST Header (2)" 11+1
          dorv.ext "Extension Header" 12+6 hidden
          dorv.finrst "FIN/RST Header, Error Code: 2" 12+6
            dorv.ext.length "Length: 4" 12+1
            dorv.finrst.code "Error Code: Invalid received packet (2)" 13+1
            dorv.finrst.msg "Error Message: bye" 14+3
            dorv.ext.data "Extension-Specific Data: 02627965" 13+4 hidden
            dorv.ext.next_header "Next Header: Unknown (7)" 17+1
          dorv.ext "Extension Header (Type: 7)" 18+4
            dorv.ext.length "Length: 2" 18+1
            dorv.ext.data "Extension-Specific Data: abcd" 19+2
            dorv.ext.next_header "Next Header: No additional Header (0)" 21+1
          dorv.payload "DORV Payload (2 bytes)" 22+2
        """),
    (EXAMPLE_HANDSHAKE_DEBUG_7, "Seq=0 Ack=0 Win=1000 [Handshake, DEBUG, 7] Len=0", [], """
        dorv "Velkomar Transport Protocol, Seq: 0, Ack: 0, Win: 1000" 0+25
          dorv.base "Base Header" 0+11
            dorv.seq "Sequence Number: 0" 0+4
            dorv.ack "Acknowledgment Number: 0" 4+4
            dorv.window "Receive Window: 1000" 8+2
            dorv.next_header "Next Header: Handshake Header (1)" 10+1
          dorv.ext "Extension Header" 11+7 hidden
          dorv.handshake "Handshake Header, Supported Headers: [1, 2]" 11+7
            dorv.ext.length "Length: 2" 11+1
            dorv.handshake.supported_header "Supported Header: Handshake Header (1)" 12+1
            dorv.handshake.supported_header "Supported Header: FIN/RST Header (2)" 13+1
            dorv.ext.data "Extension-Specific Data: 0102" 12+2 hidden
            dorv.ext.next_header "Next Header: DEBUG (1073741821)" 14+4
          dorv.ext "Extension Header" 18+5 hidden
          dorv.debug "DEBUG" 18+5
            dorv.ext.length "Length: 3" 18+1
            dorv.ext.data "Extension-Specific Data: aabbcc" 19+3
            dorv.ext.next_header "Next Header: Unknown (7)" 22+1
          dorv.ext "Extension Header (Type: 7)" 23+2
            dorv.ext.length "Length: 0" 23+1
            dorv.ext.data "Extension-Specific Data: <none>" 24+0
            dorv.ext.next_header "Next Header: No additional Header (0)" 24+1
        """),
    (EXAMPLE_CUT_SHORT, "Seq=0 Ack=0 Win=5 [Handshake", ["Malformed or missing next header varint"], """
        dorv "Velkomar Transport Protocol, Seq: 0, Ack: 0, Win: 5" 0+10
          dorv.base "Base Header" 0+10
            dorv.seq "Sequence Number: 0" 0+4
            dorv.ack "Acknowledgment Number: 0" 4+4
            dorv.window "Receive Window: 5" 8+1
            dorv.next_header "Next Header: Handshake Header (1)" 9+1
          dorv.ext "Extension Header" 10+0 hidden
          dorv.handshake "Handshake Header" 10+0
            ! Malformed or missing next header varint
        """),
]


@pytest.fixture(scope="module")
def examples_capture(host):
    return host.capture([udp(data) for data, *_ in EXAMPLES])


def test_reference_datagrams_trees(host, examples_capture):
    packets = host.pdml(examples_capture, decode_as=PORT)
    assert len(packets) == len(EXAMPLES)
    for packet, (_, _, _, tree) in zip(packets, EXAMPLES):
        assert dorv_tree(packet) == expect(tree)
    # The data dissector's item stands beside the protocol item, not in it
    # (PDML wraps it in a pseudo protocol), and only for a datagram decoded
    # to a non-empty payload.
    data = [[f.get("show") for f in find_field(packet, "data.data")] for packet in packets]
    assert data == [["68:69"], [], []]
    assert not find_field(dorv_proto(packets[0]), "data.data")


def test_reference_datagrams_columns(host, examples_capture):
    got = info_and_experts(host, examples_capture)
    assert got == [(info, experts) for _, info, experts, _ in EXAMPLES]


# --- edge cases ---------------------------------------------------------------
#
# Every datagram starts with Seq 7, Ack 9, Window 5 (9 bytes); the hex given
# begins with the base header's Next Header, so offsets in the trees below
# start at 9 for that byte.

BASE = bytes.fromhex("00000007 00000009 05".replace(" ", ""))
INFO = "Seq=7 Ack=9 Win=5 "
NONE0 = 'dorv.ext.next_header "Next Header: No additional Header (0)"'
NEXT_HEADER_FAULT = "Malformed or missing next header varint"

CASES = {
    "handshake, Length 0": ("01 00 00", "[Handshake] Len=0", [], f"""
        dorv.ext "Extension Header" 10+2 hidden
        dorv.handshake "Handshake Header, Supported Headers: []" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          {NONE0} 11+1
        """),
    "handshake, [1, 2]": ("01 02 0102 00", "[Handshake] Len=0", [], f"""
        dorv.ext "Extension Header" 10+4 hidden
        dorv.handshake "Handshake Header, Supported Headers: [1, 2]" 10+4
          dorv.ext.length "Length: 2" 10+1
          dorv.handshake.supported_header "Supported Header: Handshake Header (1)" 11+1
          dorv.handshake.supported_header "Supported Header: FIN/RST Header (2)" 12+1
          dorv.ext.data "Extension-Specific Data: 0102" 11+2 hidden
          {NONE0} 13+1
        """),
    "handshake, entry reaching into the Next Header": ("01 01 40 00", "[Handshake] Len=0", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.handshake "Handshake Header, Supported Headers: [0]" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.handshake.supported_header "Supported Header: No additional Header (0)" 11+2
          dorv.ext.data "Extension-Specific Data: 40" 11+1 hidden
          {NONE0} 12+1
        """),
    "handshake, unreadable first entry": ("01 01 c0 00", "[Handshake] Len=0",
                                          ["Malformed supported header varint"], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.handshake "Handshake Header, Supported Headers: [?]" 10+3
          dorv.ext.length "Length: 1" 10+1
          ! Malformed supported header varint
          dorv.ext.data "Extension-Specific Data: c0" 11+1 hidden
          {NONE0} 12+1
        """),
    # C0 announces 4 bytes, 3 are left (C0, the Next Header, one payload byte).
    "handshake, unreadable second entry, payload follows": (
        "01 02 01c0 00 68", "[Handshake] Len=1", ["Malformed supported header varint"], f"""
        dorv.ext "Extension Header" 10+4 hidden
        dorv.handshake "Handshake Header, Supported Headers: [1?]" 10+4
          dorv.ext.length "Length: 2" 10+1
          dorv.handshake.supported_header "Supported Header: Handshake Header (1)" 11+1
          ! Malformed supported header varint
          dorv.ext.data "Extension-Specific Data: 01c0" 11+2 hidden
          {NONE0} 13+1
        dorv.payload "DORV Payload (1 byte)" 14+1
        """),
    "FIN/RST, Length 0": ("02 00 00", "[FIN/RST] Len=0", [], f"""
        dorv.ext "Extension Header" 10+2 hidden
        dorv.finrst "FIN/RST Header, Close" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          {NONE0} 11+1
        """),
    "FIN/RST, code 0": ("02 01 00 00", "[FIN/RST] Len=0", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header, Close" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.finrst.code "Error Code: Ordinary shutdown (0)" 11+1
          dorv.ext.data "Extension-Specific Data: 00" 11+1 hidden
          {NONE0} 12+1
        """),
    "FIN/RST, code 0 with message": ("02 04 00627965 00", "[FIN/RST] Len=0", [], f"""
        dorv.ext "Extension Header" 10+6 hidden
        dorv.finrst "FIN/RST Header, Close" 10+6
          dorv.ext.length "Length: 4" 10+1
          dorv.finrst.code "Error Code: Ordinary shutdown (0)" 11+1
          dorv.finrst.msg "Error Message: bye" 12+3
          dorv.ext.data "Extension-Specific Data: 00627965" 11+4 hidden
          {NONE0} 15+1
        """),
    "FIN/RST, code 3": ("02 01 03 00", "[FIN/RST] Len=0", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header, Error Code: 3" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.finrst.code "Error Code: Unwilling to establish a connection (3)" 11+1
          dorv.ext.data "Extension-Specific Data: 03" 11+1 hidden
          {NONE0} 12+1
        """),
    # The message starts after the code's two bytes, not after one.
    "FIN/RST, 2-byte code 1000 with message": ("02 04 43e8 6869 00", "[FIN/RST] Len=0", [], f"""
        dorv.ext "Extension Header" 10+6 hidden
        dorv.finrst "FIN/RST Header, Error Code: 1000" 10+6
          dorv.ext.length "Length: 4" 10+1
          dorv.finrst.code "Error Code: Unknown (1000)" 11+2
          dorv.finrst.msg "Error Message: hi" 13+2
          dorv.ext.data "Extension-Specific Data: 43e86869" 11+4 hidden
          {NONE0} 15+1
        """),
    "FIN/RST, code reaching into the Next Header": ("02 01 40 00", "[FIN/RST] Len=0", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header, Close" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.finrst.code "Error Code: Ordinary shutdown (0)" 11+2
          dorv.ext.data "Extension-Specific Data: 40" 11+1 hidden
          {NONE0} 12+1
        """),
    "FIN/RST, unreadable code, payload follows": ("02 01 c0 00 68", "[FIN/RST] Len=1",
                                                  ["Malformed error code varint"], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header" 10+3
          dorv.ext.length "Length: 1" 10+1
          ! Malformed error code varint
          dorv.ext.data "Extension-Specific Data: c0" 11+1 hidden
          {NONE0} 12+1
        dorv.payload "DORV Payload (1 byte)" 13+1
        """),
    "type 7, Length 0": ("07 00 00", "[7] Len=0", [], f"""
        dorv.ext "Extension Header (Type: 7)" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0
          {NONE0} 11+1
        """),
    "type 7, 2-byte Length": ("07 4002 abcd 00", "[7] Len=0", [], f"""
        dorv.ext "Extension Header (Type: 7)" 10+5
          dorv.ext.length "Length: 2" 10+2
          dorv.ext.data "Extension-Specific Data: abcd" 12+2
          {NONE0} 14+1
        """),
    "type 0x3FFFFFFF": ("ffffffff 00 00", "[1073741823] Len=0", [], f"""
        dorv.ext "Extension Header (Type: 1073741823)" 13+2
          dorv.ext.length "Length: 0" 13+1
          dorv.ext.data "Extension-Specific Data: <none>" 14+0
          {NONE0} 14+1
        """),
    "two DEBUG headers": ("fffffffd 01 aa fffffffd 01 bb 00", "[DEBUG, DEBUG] Len=0", [], f"""
        dorv.ext "Extension Header" 13+6 hidden
        dorv.debug "DEBUG" 13+6
          dorv.ext.length "Length: 1" 13+1
          dorv.ext.data "Extension-Specific Data: aa" 14+1
          dorv.ext.next_header "Next Header: DEBUG (1073741821)" 15+4
        dorv.ext "Extension Header" 19+3 hidden
        dorv.debug "DEBUG" 19+3
          dorv.ext.length "Length: 1" 19+1
          dorv.ext.data "Extension-Specific Data: bb" 20+1
          {NONE0} 21+1
        """),
    # Faults that end the decoding: no "]", no " Len=", the failing header's
    # items run to the end of the buffer.
    "Length varint cut short": ("07 40", "[7", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header (Type: 7)" 10+1
          ! Malformed or missing next header varint
        """),
    "datagram ends after a Length of 0": ("01 00", "[Handshake", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header" 10+1 hidden
        dorv.handshake "Handshake Header, Supported Headers: []" 10+1
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          ! Malformed or missing next header varint
        """),
    "Length 5 with 3 bytes": ("07 05 aabbcc", "[7", ["Expected 5 bytes of extension data, but only got 3"], """
        dorv.ext "Extension Header (Type: 7)" 10+4
          dorv.ext.length "Length: 5" 10+1
          ! Expected 5 bytes of extension data, but only got 3
        """),
    "handshake, Length 5 with 3 bytes": ("01 05 010203", "[Handshake",
                                         ["Expected 5 bytes of extension data, but only got 3"], """
        dorv.ext "Extension Header" 10+4 hidden
        dorv.handshake "Handshake Header" 10+4
          dorv.ext.length "Length: 5" 10+1
          ! Expected 5 bytes of extension data, but only got 3
        """),
    "Next Header varint cut short": ("07 00 8000", "[7", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header (Type: 7)" 10+3
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0
          ! Malformed or missing next header varint
        """),
    "fault in the second header of Handshake, FIN/RST": (
        "01 01 01 02 05 0361", "[Handshake, FIN/RST", ["Expected 5 bytes of extension data, but only got 2"], """
        dorv.ext "Extension Header" 10+3 hidden
        dorv.handshake "Handshake Header, Supported Headers: [1]" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.handshake.supported_header "Supported Header: Handshake Header (1)" 11+1
          dorv.ext.data "Extension-Specific Data: 01" 11+1 hidden
          dorv.ext.next_header "Next Header: FIN/RST Header (2)" 12+1
        dorv.ext "Extension Header" 13+3 hidden
        dorv.finrst "FIN/RST Header" 13+3
          dorv.ext.length "Length: 5" 13+1
          ! Expected 5 bytes of extension data, but only got 2
        """),
    "fault in the Next Header of the second header": (
        "01 00 02 00 40", "[Handshake, FIN/RST", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header" 10+2 hidden
        dorv.handshake "Handshake Header, Supported Headers: []" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          dorv.ext.next_header "Next Header: FIN/RST Header (2)" 11+1
        dorv.ext "Extension Header" 12+2 hidden
        dorv.finrst "FIN/RST Header, Close" 12+2
          dorv.ext.length "Length: 0" 12+1
          dorv.ext.data "Extension-Specific Data: <none>" 13+0 hidden
          ! Malformed or missing next header varint
        """),
}


def case_datagram(hex_from_next_header):
    return BASE + bytes.fromhex(hex_from_next_header.replace(" ", ""))


@pytest.fixture(scope="module")
def cases_capture(host):
    return host.capture([udp(case_datagram(h)) for h, *_ in CASES.values()])


def test_edge_cases_trees(host, cases_capture):
    packets = host.pdml(cases_capture, decode_as=PORT)
    assert len(packets) == len(CASES)
    got = {name: chain_tree(p) for name, p in zip(CASES, packets)}
    want = {name: expect(tree) for name, (_, _, _, tree) in CASES.items()}
    for name in CASES:
        assert got[name] == want[name], name


def test_edge_cases_columns(host, cases_capture):
    got = dict(zip(CASES, info_and_experts(host, cases_capture)))
    want = {name: (INFO + info, experts) for name, (_, info, experts, _) in CASES.items()}
    for name in CASES:
        assert got[name] == want[name], name


# --- one capture, every way of decoding it ------------------------------------
#
# Columns and expert entries must not depend on whether the host builds a
# tree (summary output and -z expert build none, -T fields a reduced one,
# -V a full one) nor on one or two passes.

@pytest.fixture(scope="module")
def all_capture(host):
    datagrams = [data for data, *_ in EXAMPLES] + [case_datagram(h) for h, *_ in CASES.values()]
    return host.capture([udp(d) for d in datagrams])


@pytest.fixture(scope="module")
def reference():
    """The Info column and expert messages of each frame of all_capture."""
    want = [(info, experts) for _, info, experts, _ in EXAMPLES]
    want += [(INFO + info, experts) for _, info, experts, _ in CASES.values()]
    return want


INFO_ONLY = ("-o", 'gui.column.format:"Info","%i"')
EXPERT_LINE = re.compile(r"^\s*\[Expert Info \(Error/Malformed\): (.*)\]$")
FRAME_LINE = re.compile(r"^Frame \d+: ")


@pytest.mark.parametrize("passes", [(), ("-2",)], ids=["one pass", "two passes"])
def test_fields(host, all_capture, reference, passes):
    assert info_and_experts(host, all_capture, *passes) == reference


@pytest.mark.parametrize("passes", [(), ("-2",)], ids=["one pass", "two passes"])
def test_full_tree(host, all_capture, reference, passes):
    """-P -V: each frame's summary line, then its whole tree as text."""
    out = host.tshark("-r", all_capture, "-d", f"udp.port=={PORT},dorv", "-P", "-V", *INFO_ONLY, *passes)
    lines = out.splitlines()
    starts = [i for i, line in enumerate(lines) if FRAME_LINE.match(line)]
    got = []
    for n, start in enumerate(starts):
        end = starts[n + 1] - 1 if n + 1 < len(starts) else len(lines)
        experts = [m.group(1) for line in lines[start:end] if (m := EXPERT_LINE.match(line))]
        got.append((lines[start - 1], experts))
    assert got == reference


@pytest.mark.parametrize("passes", [(), ("-2",)], ids=["one pass", "two passes"])
def test_no_tree(host, all_capture, reference, passes):
    """Plain summary output builds no tree; neither does -z expert."""
    out = host.tshark("-r", all_capture, "-d", f"udp.port=={PORT},dorv", *INFO_ONLY, *passes)
    assert out.splitlines() == [info for info, _ in reference]

    out = host.tshark("-r", all_capture, "-d", f"udp.port=={PORT},dorv", "-q", "-z", "expert", *passes)
    counts = {}
    for line in out.splitlines():
        m = re.match(r"^\s+(\d+)\s+Malformed\s+DORV\s+(.*)$", line)
        if m:
            counts[m.group(2)] = int(m.group(1))
    want = {}
    for _, experts in reference:
        for message in experts:
            want[message] = want.get(message, 0) + 1
    assert counts == want


# --- display filters -----------------------------------------------------------

FILTER_FRAMES = [
    "00 6869",                    # 1: no extension header
    "01 00 00",                   # 2: Handshake, Length 0
    "fffffffd 01 aa 00",          # 3: DEBUG
    "07 02 abcd 00",              # 4: type 7
    "02 00 07 00 00",             # 5: FIN/RST (Length 0), then type 7 (Length 0)
    "07 40",                      # 6: type 7 whose Length is cut short
]


@pytest.fixture(scope="module")
def filter_capture(host):
    return host.capture([udp(case_datagram(h)) for h in FILTER_FRAMES])


@pytest.mark.parametrize("expression, frames", [
    ("dorv", [1, 2, 3, 4, 5, 6]),
    # hidden generic items match too, whatever the type
    ("dorv.ext", [2, 3, 4, 5, 6]),
    ("dorv.debug", [3]),
    ("dorv.handshake", [2]),
    ("dorv.finrst", [5]),
    # the base header's Next Header and the chain's are different fields
    ("dorv.next_header == 0", [1]),
    ("dorv.ext.next_header == 0", [2, 3, 4, 5]),
    ("dorv.next_header == 7", [4, 6]),
    ("dorv.ext.next_header == 7", [5]),
    ("dorv.next_header == DEBUG", [3]),
    # present for every header decoded as far as its data, empty for Length 0
    ("dorv.ext.data", [2, 3, 4, 5]),
    ("len(dorv.ext.data) == 0", [2, 5]),
    ("dorv.ext.data == ab:cd", [4]),
    ("dorv.malformed", [6]),
])
def test_display_filter(host, filter_capture, expression, frames):
    rows = host.fields(filter_capture, "frame.number", args=("-Y", expression), decode_as=PORT)
    assert [int(r[0]) for r in rows] == frames


# --- long chains ---------------------------------------------------------------
#
# The largest UDP payload over IPv4 (65,507 bytes) filled with 2-byte headers
# (Length 0, Next Header): 32,748 headers and one payload byte.  The host
# keeps at most COL_MAX_INFO_LEN - 1 = 4095 characters of the Info column and
# silently drops the rest, so the list is cut and " Len=" never shows.

MAX_UDP_PAYLOAD = 65507
COL_MAX_INFO_TEXT = 4095


def long_chain(count, kind):
    """A datagram of count headers of the given type, each Length 0."""
    data = dorvcap.long_chain(count, kind, 7, 9, 5)  # BASE, then the chain
    return data + b"\x68" * (MAX_UDP_PAYLOAD - len(data)) if len(data) < MAX_UDP_PAYLOAD else data


LONG_COUNT = (MAX_UDP_PAYLOAD - len(BASE) - 1) // 2


@pytest.mark.parametrize("kind, entry", [(7, "7"), (1, "Handshake")], ids=["type 7", "Handshake"])
def test_longest_chain_decodes_to_its_end(host, kind, entry):
    data = long_chain(LONG_COUNT, kind)
    assert len(data) == MAX_UDP_PAYLOAD and LONG_COUNT == 32748
    capture = host.capture([udp(data)])

    [row] = host.fields(capture, "_ws.col.info", "dorv.ext.next_header", "dorv.ext.length", "dorv.payload",
                        "_ws.expert.message", decode_as=PORT)
    info, next_headers, lengths, payload, experts = row
    assert next_headers.split("|") == [str(kind)] * (LONG_COUNT - 1) + ["0"]
    assert lengths.split("|") == ["0"] * LONG_COUNT
    assert payload == "68" and experts == ""
    assert len(info) == COL_MAX_INFO_TEXT
    assert info.startswith(INFO + f"[{entry}, {entry}, ") and " Len=" not in info

    # The whole tree: one header item per header, then the payload.
    out = host.tshark("-r", capture, "-d", f"udp.port=={PORT},dorv", "-V")
    header = "Extension Header (Type: 7)" if kind == 7 else "Handshake Header, Supported Headers: []"
    lines = [line.strip() for line in out.splitlines()]
    assert lines.count(header) == LONG_COUNT
    assert lines.count("DORV Payload (1 byte)") == 1
    assert not any("Expert Info" in line or "Malformed" in line for line in lines)


def test_long_handshake_list(host):
    """65,493 one-byte entries in one Handshake header: every entry gets its
    item; the item's text stops at the host's label limit (239 characters)."""
    count = MAX_UDP_PAYLOAD - len(BASE) - 1 - 3 - 1
    entries = bytes(1 + i % 63 for i in range(count))
    data = BASE + b"\x01" + dorvcap.varint(count, 3) + entries + b"\x00"
    assert len(data) == MAX_UDP_PAYLOAD
    capture = host.capture([udp(data)])
    [packet] = host.pdml(capture, decode_as=PORT)
    [item] = find_field(packet, "dorv.handshake")
    assert item.get("size") == str(len(data) - 10)
    entry_items = find_field(item, "dorv.handshake.supported_header")
    assert len(entry_items) == count
    assert entry_items[-1].get("show") == str(1 + (count - 1) % 63)
    text = item.get("showname")
    assert text.startswith("Handshake Header, Supported Headers: [1, 2, 3, ") and len(text) == 239
    [info] = host.fields(capture, "_ws.col.info", decode_as=PORT)
    assert info == [INFO + "[Handshake] Len=0"]


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind")
def test_chain_cost_is_linear(host):
    """Instructions spent inside dissect_dorv (callgrind, deterministic) for
    a chain of N and of 4N headers, with the full tree printed: about 4x, far
    from the 16x of a walk that is quadratic in the number of headers."""
    def instructions(count):
        capture = host.capture([udp(long_chain(count, 7))])
        proc = host.run("valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                        "--collect-atstart=no", "--toggle-collect=*dissect_dorv*",
                        "tshark", "-r", capture, "-d", f"udp.port=={PORT},dorv", "-V",
                        allow_stderr=True, timeout=600)
        assert "Dissector bug" not in proc.stderr and "Malformed" not in proc.stdout
        return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        small, large = pool.map(instructions, [LONG_COUNT // 4, LONG_COUNT])
    assert 3.0 <= large / small <= 6.0, (small, large)
