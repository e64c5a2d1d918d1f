"""The extension header chain: trees, Info columns, expert reports and
display filters of Handshake, FIN/RST, DEBUG and other headers, sound and
malformed, FIN/RST messages that are not plain text, and long chains.
(tests/test_tree_and_passes.py checks the Info columns and expert entries
of the datagrams below in every way the host decodes them.)

Trees are compared as item_lines text (conftest.py), one line per PDML item:
NAME "SHOWNAME" POS+SIZE [hidden]  with POS counted from the datagram's first
byte; an expert entry shows as  ! MESSAGE  under the item it was raised on.
"""

import concurrent.futures
import re
import shutil

import pytest

import dorvcap
from conftest import PORT, data_dissector_bytes, dorv_proto, dorv_tree, expect, find_field, item_lines, udp


def chain_tree(packet):
    """The items of the protocol subtree after the base header (the
    extension headers and the payload), as item_lines text."""
    proto = dorv_proto(packet)
    origin = int(proto.get("pos"))
    return [line for child in proto if child.get("name") != "dorv.base" for line in item_lines(child, origin)]


# --- whole datagrams ------------------------------------------------------------

# Name: (datagram, Info, expert messages, the whole DORV tree).
WHOLE_DATAGRAMS = {
    "FIN/RST with a message, type 7, a payload": (
        bytes.fromhex("0000007b 000001c8 804e20 02  04 02 627965 07  02 abcd 00  6869"),
        "Seq=123 Ack=456 Win=20000 [FIN/RST, 7] Len=2", [], """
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
    "Handshake, DEBUG, type 7, no payload": (
        bytes.fromhex("00000000 00000000 43e8 01  02 0102 fffffffd  03 aabbcc 07  00 00"),
        "Seq=0 Ack=0 Win=1000 [Handshake, DEBUG, 7] Len=0", [], """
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
    "Handshake announced by the last byte": (
        bytes.fromhex("00000000 00000000 05 01"),
        "Seq=0 Ack=0 Win=5 [Handshake", ["Malformed or missing next header varint"], """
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
}


def test_whole_trees(host):
    capture = host.capture([udp(data) for data, *_ in WHOLE_DATAGRAMS.values()])
    packets = host.pdml(capture, decode_as=PORT)
    assert len(packets) == len(WHOLE_DATAGRAMS)
    got = {name: (dorv_tree(p), data_dissector_bytes(p)) for name, p in zip(WHOLE_DATAGRAMS, packets)}
    # Only a datagram decoded to a non-empty payload goes to the data
    # dissector.
    data = {"FIN/RST with a message, type 7, a payload": [(22, "6869")]}
    for name, (_, _, _, tree) in WHOLE_DATAGRAMS.items():
        assert got[name] == (expect(tree), data.get(name, [])), name


# --- one header at a time ------------------------------------------------------
#
# Every datagram starts with Seq 7, Ack 9, Window 5 (9 bytes); the hex given
# begins with the base header's Next Header, so offsets in the trees below
# start at 9 for that byte.

BASE = bytes.fromhex("00000007 00000009 05")
INFO = "Seq=7 Ack=9 Win=5 "
NONE0 = 'dorv.ext.next_header "Next Header: No additional Header (0)"'
NEXT_HEADER_FAULT = "Malformed or missing next header varint"

# Name: (hex from the base header's Next Header on, Info after INFO, expert
# messages, the items after the base header).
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
    return BASE + bytes.fromhex(hex_from_next_header)


def test_header_trees(host):
    packets = host.pdml(host.capture([udp(case_datagram(h)) for h, *_ in CASES.values()]), decode_as=PORT)
    assert len(packets) == len(CASES)
    got = {name: chain_tree(p) for name, p in zip(CASES, packets)}
    for name, (_, _, _, tree) in CASES.items():
        assert got[name] == expect(tree), name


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
    ("dorv.next_header == 2", [5]),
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


# --- FIN/RST messages that are not plain text ----------------------------------
#
# The message is decoded as UTF-8: every byte that is not part of a valid
# sequence shows as U+FFFD (an overlong or surrogate form too, so nothing
# decodes to a character its bytes do not spell), the text ends at the first
# NUL, and the item's label escapes control characters.  Filters compare the
# decoded text; @dorv.finrst.msg compares the bytes as sent.

# Name: (message bytes, the field's value as PDML shows it, the item's label
# after "Error Message: ", whether the host warns of text behind a NUL).
MESSAGES = {
    "NUL inside": (b"a\x00b", "a", "a", True),
    "NUL at the end": (b"bye\x00", "bye", "bye", False),
    "NUL alone": (b"\x00", "", "", False),
    "two invalid bytes": (b"\xff\xfe", "\ufffd\ufffd", "\ufffd\ufffd", False),
    "sequence cut off": (b"ok\xc3", "ok\ufffd", "ok\ufffd", False),
    "overlong /": (b"\xc0\xaf", "\ufffd\ufffd", "\ufffd\ufffd", False),
    "surrogate": (b"\xed\xa0\x80", "\ufffd" * 3, "\ufffd" * 3, False),
    "two-byte character": ("h\u00e9llo".encode(), "h\u00e9llo", "h\u00e9llo", False),
    "control characters": (b"\x1b[2J\x07x", "\\x1b[2J\\x7x", "\\x1B[2J\\ax", False),
}
STRAY = "Trailing stray characters"


@pytest.fixture(scope="module")
def messages_capture(host):
    """One datagram per message: a FIN/RST header (at offset 10) with error
    code 3 and the message."""
    return host.capture([udp(case_datagram("02") + dorvcap.varint(1 + len(m)) + b"\x03" + m + b"\x00")
                         for m, *_ in MESSAGES.values()])


def test_finrst_message_items(host, messages_capture):
    """The header is sound whatever its message holds: no DORV report.
    The host warns (Warning/Undecoded) of text behind a NUL."""
    packets = host.pdml(messages_capture, decode_as=PORT)
    verbose = host.tshark("-r", messages_capture, "-d", f"udp.port=={PORT},dorv", "-V")
    labels = [line.lstrip() for line in verbose.splitlines() if "Error Message:" in line]
    got, want = {}, {}
    for (name, (message, show, label, stray)), packet, verbose_label in zip(MESSAGES.items(), packets, labels):
        [item] = find_field(packet, "dorv.finrst.msg")
        got[name] = (item.get("value"), item.get("show"), item_lines(item, int(dorv_proto(packet).get("pos"))),
                     verbose_label, [e.get("showname") for e in find_field(packet, "_ws.expert")])
        want[name] = (message.hex(), show,
                      [f'dorv.finrst.msg "Error Message: {label}" 12+{len(message)}'] + [f"  ! {STRAY}"] * stray,
                      f"Error Message: {label}", [f"Expert Info (Warning/Undecoded): {STRAY}"] * stray)
    assert got == want


@pytest.mark.parametrize("expression, names", [
    ('dorv.finrst.msg == "a"', ["NUL inside"]),
    ('dorv.finrst.msg == "a\\x00b"', []),
    ('dorv.finrst.msg contains "b"', ["NUL at the end"]),
    ('len(dorv.finrst.msg) == 1', ["NUL inside"]),
    ('@dorv.finrst.msg == 61:00:62', ["NUL inside"]),
    ('@dorv.finrst.msg contains 00', ["NUL inside", "NUL at the end", "NUL alone"]),
    ('dorv.finrst.msg == ""', ["NUL alone"]),
    ('dorv.finrst.msg == "\\uFFFD\\uFFFD"', ["two invalid bytes", "overlong /"]),
    ('dorv.finrst.msg contains "\\uFFFD"', ["two invalid bytes", "sequence cut off", "overlong /", "surrogate"]),
    ('dorv.finrst.msg matches "^ok"', ["sequence cut off"]),
    ('dorv.finrst.msg contains "/"', []),
    ('dorv.finrst.msg == "h\u00e9llo"', ["two-byte character"]),
    ('dorv.finrst.msg contains "\\x1b[2J"', ["control characters"]),
])
def test_finrst_message_filter(host, messages_capture, expression, names):
    rows = host.fields(messages_capture, "frame.number", args=("-Y", expression), decode_as=PORT)
    assert [list(MESSAGES)[int(r[0]) - 1] for r in rows] == names


# --- long chains ---------------------------------------------------------------
#
# The largest UDP payload over IPv4 (65,507 bytes) filled with headers of
# Length 0 (a Length and a Next Header each): 32,748 headers of type 7 or
# Handshake, 13,099 DEBUG headers.  The host keeps at most
# COL_MAX_INFO_LEN - 1 = 4095 characters of the Info column and silently
# drops the rest, so the list is cut and " Len=" never shows.

MAX_UDP_PAYLOAD = dorvcap.MAX_UDP_PAYLOAD[4]
COL_MAX_INFO_TEXT = 4095


def long_chain(kind, count=None):
    """A datagram of the largest UDP size: count headers of the given type,
    each of Length 0, then a payload that fills the rest; by default as many
    headers as leave one byte or more of payload."""
    if count is None:
        entry = len(dorvcap.varint(kind))  # the first type, then 1 + entry bytes a header, the last 2
        count = (MAX_UDP_PAYLOAD - len(BASE) - entry - 2 - 1) // (1 + entry) + 1
    data = dorvcap.long_chain(count, kind, 7, 9, 5)  # BASE, then the chain
    return data + b"\x68" * (MAX_UDP_PAYLOAD - len(data))


@pytest.mark.parametrize("kind, entry, header_text, count", [
    (7, "7", "Extension Header (Type: 7)", 32748),
    (1, "Handshake", "Handshake Header, Supported Headers: []", 32748),
    (dorvcap.DEBUG, "DEBUG", "DEBUG", 13099),
], ids=["type 7", "Handshake", "DEBUG"])
def test_longest_chain_decodes_to_its_end(host, kind, entry, header_text, count):
    """The whole chain is walked and the payload found behind it; cut in its
    last header, after that header's Length, the same chain gets one report
    and no payload."""
    data = long_chain(kind)
    payload_length = MAX_UDP_PAYLOAD - len(BASE) - len(dorvcap.varint(kind)) * count - count - 1
    assert len(data) == MAX_UDP_PAYLOAD and data.endswith(b"\0" + b"\x68" * payload_length)
    capture = host.capture([udp(data), udp(data[:-payload_length - 1])])

    whole, cut = host.fields(capture, "_ws.col.info", "dorv.ext.next_header", "dorv.ext.length", "dorv.payload",
                             "_ws.expert.message", decode_as=PORT)
    info, next_headers, lengths, payload, experts = whole
    assert next_headers.split("|") == [str(kind)] * (count - 1) + ["0"]
    assert lengths.split("|") == ["0"] * count
    assert payload == "68" * payload_length and experts == ""
    assert len(info) == COL_MAX_INFO_TEXT
    assert info.startswith(INFO + f"[{entry}, {entry}, ") and " Len=" not in info
    assert cut[1:] == ["|".join([str(kind)] * (count - 1)), "|".join(["0"] * count), "", NEXT_HEADER_FAULT]

    # The whole tree: one header item per header, then the payload.
    out = host.tshark("-r", capture, "-d", f"udp.port=={PORT},dorv", "-V", "-Y", "frame.number == 1")
    lines = [line.strip() for line in out.splitlines()]
    assert lines.count(header_text) == count
    assert lines.count(f"DORV Payload ({payload_length} byte{'s' if payload_length > 1 else ''})") == 1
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
    from the 16x of a walk that is quadratic in the number of headers.  The
    pattern names dissect_dorv alone: collection flips at the entry of every
    function it matches, so a pattern that also matched the routines it calls
    would count whatever their nesting happens to leave switched on."""
    def instructions(count):
        capture = host.capture([udp(long_chain(7, count))])
        proc = host.run("valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                        "--collect-atstart=no", "--toggle-collect=*::dissect_dorv(*",
                        "tshark", "-r", capture, "-d", f"udp.port=={PORT},dorv", "-V",
                        allow_stderr=True, timeout=600)
        assert "Dissector bug" not in proc.stderr and "Malformed" not in proc.stdout
        return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        small, large = pool.map(instructions, [32748 // 4, 32748])
    assert 3.0 <= large / small <= 6.0, (small, large)
