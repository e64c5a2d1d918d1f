"""The tables of datagrams that more than one test file reads, each with what
the host must make of it.  Every datagram of these tables is also run by
tests/test_tree_and_passes.py through every way the host decodes a capture
(with and without a tree, one pass and two), and the extension header cases
by tests/test_shortcuts.py through both ways of decoding.
tests/test_header_types.py checks that every named header type has its
cases and filters here.  The Info column of each datagram is its row of
tests/info_column.py, the one place a test states a whole Info text.

Trees are compared as item_lines text (conftest.py), one line per PDML item:
NAME "SHOWNAME" POS+SIZE [hidden]  with POS counted from the datagram's first
byte; an expert entry shows as  ! MESSAGE  under the item it was raised on.
"""

from conftest import expect, udp
from dorvtools import dorvcap

# --- the base header and the varint reader (tests/test_base_header.py) --------

# Bytes from offset 8 on (after Sequence Number 1 and Acknowledgment Number 2);
# Receive Window (value, size) or None; Next Header (showname value, offset,
# size) or None; the expert message.  (Each datagram's Info column is its row
# of tests/info_column.py, as for every table here.)
VARINTS = [
    # Every form of the window, the next header right behind it.
    ("00 00", (0, 1), ("No additional Header (0)", 9, 1), None),
    ("25 00", (37, 1), ("No additional Header (0)", 9, 1), None),
    ("3F 00", (63, 1), ("No additional Header (0)", 9, 1), None),
    ("40 05 00", (5, 2), ("No additional Header (0)", 10, 1), None),
    ("43 E8 00", (1000, 2), ("No additional Header (0)", 10, 1), None),
    ("7F FF 00", (16383, 2), ("No additional Header (0)", 10, 1), None),
    ("80 12 34 00", (4660, 3), ("No additional Header (0)", 11, 1), None),
    ("80 4E 20 00", (20000, 3), ("No additional Header (0)", 11, 1), None),
    ("BF FF FF 00", (4194303, 3), ("No additional Header (0)", 11, 1), None),
    ("C0 00 00 00 00", (0, 4), ("No additional Header (0)", 12, 1), None),
    ("FF FF FF FD 00", (1073741821, 4), ("No additional Header (0)", 12, 1), None),
    ("FF FF FF FF 00 AA", (1073741823, 4), ("No additional Header (0)", 12, 1), None),
    # Every form of the next header; the 4-byte window puts it at offset 12.
    ("05 40 00", (5, 1), ("No additional Header (0)", 9, 2), None),
    ("05 80 00 00", (5, 1), ("No additional Header (0)", 9, 3), None),
    ("05 C0 00 00 00", (5, 1), ("No additional Header (0)", 9, 4), None),
    ("C0 00 00 05 C0 00 00 00 68", (5, 4), ("No additional Header (0)", 12, 4), None),
    ("05 40 02 00 00", (5, 1), ("FIN/RST Header (2)", 9, 2), None),
    # Values with and without a name; an empty extension header closes each.
    ("05 07 00 00", (5, 1), ("Unknown (7)", 9, 1), None),
    ("05 FF FF FF FD 00 00", (5, 1), ("DEBUG (1073741821)", 9, 4), None),
    ("05 FF FF FF FF 00 00", (5, 1), ("Unknown (1073741823)", 9, 4), None),
    # The datagram ends inside or before a varint.
    ("43", None, None, "Malformed receive window varint"),
    ("40", None, None, "Malformed receive window varint"),
    ("80 12", None, None, "Malformed receive window varint"),
    ("C0 00 00", None, None, "Malformed receive window varint"),
    ("3F", (63, 1), None, "Malformed next header varint"),
    ("05 40", (5, 1), None, "Malformed next header varint"),
    ("05 C0 00 00", (5, 1), None, "Malformed next header varint"),
    ("C0 00 00 05", (5, 4), None, "Malformed next header varint"),
    ("C0 00 00 05 FF FF FF", (5, 4), None, "Malformed next header varint"),
]


# Sequence Number 1, Acknowledgment Number 2, Receive Window 100 (2 bytes),
# no extension header, a 3-byte payload.
SOUND_DATAGRAM = bytes.fromhex("00000001 00000002 4064 00 686921")


def varint_datagram(tail):
    return bytes.fromhex("00000001 00000002" + tail)


# Datagram, the whole DORV tree.
FAILURES = [
    ("", """
        dorv "Velkomar Transport Protocol" 0+0
          dorv.base "Base Header" 0+0
            ! Missing sequence number
        """),
    ("000000", """
        dorv "Velkomar Transport Protocol" 0+3
          dorv.base "Base Header" 0+3
            ! Missing sequence number
        """),
    ("00000001 000000", """
        dorv "Velkomar Transport Protocol, Seq: 1" 0+7
          dorv.base "Base Header" 0+7
            dorv.seq "Sequence Number: 1" 0+4
            ! Missing acknowledgment number
        """),
    ("00000001 00000002", """
        dorv "Velkomar Transport Protocol, Seq: 1, Ack: 2" 0+8
          dorv.base "Base Header" 0+8
            dorv.seq "Sequence Number: 1" 0+4
            dorv.ack "Acknowledgment Number: 2" 4+4
            ! Malformed receive window varint
        """),
    ("00000001 00000002 80", """
        dorv "Velkomar Transport Protocol, Seq: 1, Ack: 2" 0+9
          dorv.base "Base Header" 0+9
            dorv.seq "Sequence Number: 1" 0+4
            dorv.ack "Acknowledgment Number: 2" 4+4
            ! Malformed receive window varint
        """),
    ("ffffffff 00000002 05", """
        dorv "Velkomar Transport Protocol, Seq: 4294967295, Ack: 2, Win: 5" 0+9
          dorv.base "Base Header" 0+9
            dorv.seq "Sequence Number: 4294967295" 0+4
            dorv.ack "Acknowledgment Number: 2" 4+4
            dorv.window "Receive Window: 5" 8+1
            ! Malformed next header varint
        """),
]


def failure_message(tree):
    """The one expert message of a FAILURES tree: its last line."""
    return expect(tree)[-1].strip().removeprefix("! ")


def failure_packet(hexdata):
    """The two shortest datagrams come as exported PDUs, since an empty UDP
    payload never reaches a dissector."""
    data = bytes.fromhex(hexdata)
    return dorvcap.Packet(data) if len(data) < 4 else udp(data)


# --- captures cut short (tests/test_base_header.py) ---------------------------

LIMITED = "[Packet size limited during capture]"
# A datagram of every header type, cut after each of its bytes below.
CUT_CHAIN = dorvcap.datagram(0, 0, 1000, [(1, b"\x01\x02"), (2, b"\x03bye"), (7, b"ab")], payload=b"hello")

# (datagram, bytes of it stored, whether its Info is a row of
# tests/info_column.py; else it is CUT_CHAIN's whole Info cut where the
# decoding met the end of the stored bytes, then LIMITED)
CUT_SHORT = [
    (SOUND_DATAGRAM, 2, True),
    (SOUND_DATAGRAM, 6, True),
    (SOUND_DATAGRAM, 9, True),
    (SOUND_DATAGRAM, 11, True),
    (SOUND_DATAGRAM, 12, True),
    # Nothing of it stored: UDP meets the end first, and shows its own Info.
    (CUT_CHAIN, 0, True),
] + [(CUT_CHAIN, n, False) for n in range(1, len(CUT_CHAIN))]


# --- the extension header chain (tests/test_extension_chain.py) ---------------

# Name: (datagram, expert messages, the whole DORV tree).
WHOLE_DATAGRAMS = {
    "FIN/RST with a message, type 7, a payload": (
        bytes.fromhex("0000007b 000001c8 804e20 02  04 02 627965 07  02 abcd 00  6869"), [], """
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
        bytes.fromhex("00000000 00000000 43e8 01  02 0102 fffffffd  03 aabbcc 07  00 00"), [], """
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
        bytes.fromhex("00000000 00000000 05 01"), ["Malformed or missing next header varint"], """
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


# --- one header at a time (tests/test_extension_chain.py) ---------------------
#
# Every datagram starts with Seq 7, Ack 9, Window 5 (9 bytes); the hex given
# begins with the base header's Next Header, so offsets in the trees below
# start at 9 for that byte.

BASE = bytes.fromhex("00000007 00000009 05")
BASE_INFO = "Seq=7 Ack=9 Win=5 "  # what BASE writes in the Info column
NONE0 = 'dorv.ext.next_header "Next Header: No additional Header (0)"'
NEXT_HEADER_FAULT = "Malformed or missing next header varint"

# Name: (hex from the base header's Next Header on, expert messages, the
# items after the base header).
HEADER_CASES = {
    "handshake, Length 0": ("01 00 00", [], f"""
        dorv.ext "Extension Header" 10+2 hidden
        dorv.handshake "Handshake Header, Supported Headers: []" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          {NONE0} 11+1
        """),
    "handshake, [1, 2]": ("01 02 0102 00", [], f"""
        dorv.ext "Extension Header" 10+4 hidden
        dorv.handshake "Handshake Header, Supported Headers: [1, 2]" 10+4
          dorv.ext.length "Length: 2" 10+1
          dorv.handshake.supported_header "Supported Header: Handshake Header (1)" 11+1
          dorv.handshake.supported_header "Supported Header: FIN/RST Header (2)" 12+1
          dorv.ext.data "Extension-Specific Data: 0102" 11+2 hidden
          {NONE0} 13+1
        """),
    "handshake, entry reaching into the Next Header": ("01 01 40 00", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.handshake "Handshake Header, Supported Headers: [0]" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.handshake.supported_header "Supported Header: No additional Header (0)" 11+2
          dorv.ext.data "Extension-Specific Data: 40" 11+1 hidden
          {NONE0} 12+1
        """),
    "handshake, unreadable first entry": ("01 01 c0 00",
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
        "01 02 01c0 00 68", ["Malformed supported header varint"], f"""
        dorv.ext "Extension Header" 10+4 hidden
        dorv.handshake "Handshake Header, Supported Headers: [1?]" 10+4
          dorv.ext.length "Length: 2" 10+1
          dorv.handshake.supported_header "Supported Header: Handshake Header (1)" 11+1
          ! Malformed supported header varint
          dorv.ext.data "Extension-Specific Data: 01c0" 11+2 hidden
          {NONE0} 13+1
        dorv.payload "DORV Payload (1 byte)" 14+1
        """),
    "FIN/RST, Length 0": ("02 00 00", [], f"""
        dorv.ext "Extension Header" 10+2 hidden
        dorv.finrst "FIN/RST Header, Close" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          {NONE0} 11+1
        """),
    "FIN/RST, code 0": ("02 01 00 00", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header, Close" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.finrst.code "Error Code: Ordinary shutdown (0)" 11+1
          dorv.ext.data "Extension-Specific Data: 00" 11+1 hidden
          {NONE0} 12+1
        """),
    "FIN/RST, code 0 with message": ("02 04 00627965 00", [], f"""
        dorv.ext "Extension Header" 10+6 hidden
        dorv.finrst "FIN/RST Header, Close" 10+6
          dorv.ext.length "Length: 4" 10+1
          dorv.finrst.code "Error Code: Ordinary shutdown (0)" 11+1
          dorv.finrst.msg "Error Message: bye" 12+3
          dorv.ext.data "Extension-Specific Data: 00627965" 11+4 hidden
          {NONE0} 15+1
        """),
    "FIN/RST, code 3": ("02 01 03 00", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header, Error Code: 3" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.finrst.code "Error Code: Unwilling to establish a connection (3)" 11+1
          dorv.ext.data "Extension-Specific Data: 03" 11+1 hidden
          {NONE0} 12+1
        """),
    # The message starts after the code's two bytes, not after one.
    "FIN/RST, 2-byte code 1000 with message": ("02 04 43e8 6869 00", [], f"""
        dorv.ext "Extension Header" 10+6 hidden
        dorv.finrst "FIN/RST Header, Error Code: 1000" 10+6
          dorv.ext.length "Length: 4" 10+1
          dorv.finrst.code "Error Code: Unknown (1000)" 11+2
          dorv.finrst.msg "Error Message: hi" 13+2
          dorv.ext.data "Extension-Specific Data: 43e86869" 11+4 hidden
          {NONE0} 15+1
        """),
    "FIN/RST, code reaching into the Next Header": ("02 01 40 00", [], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header, Close" 10+3
          dorv.ext.length "Length: 1" 10+1
          dorv.finrst.code "Error Code: Ordinary shutdown (0)" 11+2
          dorv.ext.data "Extension-Specific Data: 40" 11+1 hidden
          {NONE0} 12+1
        """),
    "FIN/RST, unreadable code, payload follows": ("02 01 c0 00 68",
                                                  ["Malformed error code varint"], f"""
        dorv.ext "Extension Header" 10+3 hidden
        dorv.finrst "FIN/RST Header" 10+3
          dorv.ext.length "Length: 1" 10+1
          ! Malformed error code varint
          dorv.ext.data "Extension-Specific Data: c0" 11+1 hidden
          {NONE0} 12+1
        dorv.payload "DORV Payload (1 byte)" 13+1
        """),
    "type 7, Length 0": ("07 00 00", [], f"""
        dorv.ext "Extension Header (Type: 7)" 10+2
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0
          {NONE0} 11+1
        """),
    "type 7, 2-byte Length": ("07 4002 abcd 00", [], f"""
        dorv.ext "Extension Header (Type: 7)" 10+5
          dorv.ext.length "Length: 2" 10+2
          dorv.ext.data "Extension-Specific Data: abcd" 12+2
          {NONE0} 14+1
        """),
    "type 0x3FFFFFFF": ("ffffffff 00 00", [], f"""
        dorv.ext "Extension Header (Type: 1073741823)" 13+2
          dorv.ext.length "Length: 0" 13+1
          dorv.ext.data "Extension-Specific Data: <none>" 14+0
          {NONE0} 14+1
        """),
    "two DEBUG headers": ("fffffffd 01 aa fffffffd 01 bb 00", [], f"""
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
    # Faults that end the decoding: the Info list stays open, the failing
    # header's items run to the end of the buffer.
    "Length varint cut short": ("07 40", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header (Type: 7)" 10+1
          ! Malformed or missing next header varint
        """),
    "datagram ends after a Length of 0": ("01 00", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header" 10+1 hidden
        dorv.handshake "Handshake Header, Supported Headers: []" 10+1
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0 hidden
          ! Malformed or missing next header varint
        """),
    "Length 5 with 3 bytes": ("07 05 aabbcc", ["Expected 5 bytes of extension data, but only got 3"], """
        dorv.ext "Extension Header (Type: 7)" 10+4
          dorv.ext.length "Length: 5" 10+1
          ! Expected 5 bytes of extension data, but only got 3
        """),
    "handshake, Length 5 with 3 bytes": ("01 05 010203",
                                         ["Expected 5 bytes of extension data, but only got 3"], """
        dorv.ext "Extension Header" 10+4 hidden
        dorv.handshake "Handshake Header" 10+4
          dorv.ext.length "Length: 5" 10+1
          ! Expected 5 bytes of extension data, but only got 3
        """),
    "Next Header varint cut short": ("07 00 8000", [NEXT_HEADER_FAULT], """
        dorv.ext "Extension Header (Type: 7)" 10+3
          dorv.ext.length "Length: 0" 10+1
          dorv.ext.data "Extension-Specific Data: <none>" 11+0
          ! Malformed or missing next header varint
        """),
    "fault in the second header of Handshake, FIN/RST": (
        "01 01 01 02 05 0361", ["Expected 5 bytes of extension data, but only got 2"], """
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
        "01 00 02 00 40", [NEXT_HEADER_FAULT], """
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


# --- display filters (tests/test_extension_chain.py) --------------------------

FILTER_FRAMES = [
    "00 6869",                    # 1: no extension header
    "01 00 00",                   # 2: Handshake, Length 0
    "fffffffd 01 aa 00",          # 3: DEBUG
    "07 02 abcd 00",              # 4: type 7
    "02 00 07 00 00",             # 5: FIN/RST (Length 0), then type 7 (Length 0)
    "07 40",                      # 6: type 7 whose Length is cut short
]

# (display filter, the frames of FILTER_FRAMES it matches)
FILTERS = [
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
]


# --- the heuristic (tests/test_heuristic.py) ----------------------------------

DEBUG_HEX = "FFFFFFFD"
PLAIN_UDP = "eth:ethertype:ip:udp:data"  # what the host makes of a datagram nobody claims


def dgram(seq, ack, next_header, window="05", rest=None):
    """A base header as hex; rest defaults to an empty extension header
    (Length 0, Next Header 0) when the chain does not end at once."""
    if rest is None:
        rest = "" if next_header in ("00", "4000") else "0000"
    return f"{seq:08x}{ack:08x}{window}{next_header}{rest}"


# (label, datagram as hex, taken as DORV)
HEURISTIC_TABLE = [
    # the length test: 9 bytes are never examined, 10 is the shortest DORV datagram
    ("9 bytes, start of an accepted one", "000000000000000005", False),
    ("9 bytes, S7 A9 window 0", "000000070000000900", False),
    ("10 bytes, S7 A9 N0", "00000007000000090500", True),
    ("10 bytes, S0 A0 N1, Handshake cut off", "00000000000000000501", True),
    # varints that the datagram cannot hold
    ("window 40 leaves no next header", "00000007000000094000", False),
    ("window 80 does not fit 10 bytes", "00000007000000098000", False),
    ("next header 40 with one byte left", "00000007000000090540", False),
    ("next header C0 with three bytes left", "000000070000000905C00000", False),
    # encodings longer than necessary count by value
    ("next header 40 00 is 0", "0000000700000009054000", True),
    ("next header 80 00 00 is 0", dgram(7, 9, "800000", rest=""), True),
    ("next header 40 02 is 2, S0 A0", dgram(0, 0, "4002"), True),
    ("next header 40 02 is 2, S7 A0", dgram(7, 0, "4002"), True),
    ("next header C0 00 00 01 is 1, S0 A1", dgram(0, 1, "C0000001"), True),
    ("next header 41 02 is 258", dgram(7, 9, "4102"), False),
    ("next header 40 01 is 1, S7 A9", dgram(7, 9, "4001"), False),
    # the next header follows the window, whatever the window's length
    ("window C0 00 00 05, next header 00 at offset 12", dgram(7, 9, "00", window="C0000005"), True),
    ("window C0 02 02 02, next header 01 at offset 12", dgram(7, 9, "01", window="C0020202"), False),
    ("window 80 01 01, next header 00 at offset 11", dgram(7, 9, "00", window="800101"), True),
    ("window 40 05, next header 02 at offset 10", dgram(0, 2, "02", window="4005"), True),
    # S 0, A 0 or 1: Handshake or FIN/RST only
    ("S0 A0 N0", dgram(0, 0, "00"), False),
    ("S0 A0 N1", dgram(0, 0, "01"), True),
    ("S0 A0 N2", dgram(0, 0, "02"), True),
    ("S0 A0 N3", dgram(0, 0, "03"), False),
    ("S0 A0 DEBUG", dgram(0, 0, DEBUG_HEX), False),
    ("S0 A1 N0", dgram(0, 1, "00"), False),
    ("S0 A1 N1", dgram(0, 1, "01"), True),
    ("S0 A1 N2", dgram(0, 1, "02"), True),
    ("S0 A1 N3", dgram(0, 1, "03"), False),
    # S 0, A 2 or more: FIN/RST only
    ("S0 A2 N0", dgram(0, 2, "00"), False),
    ("S0 A2 N1", dgram(0, 2, "01"), False),
    ("S0 A2 N2", dgram(0, 2, "02"), True),
    ("S0 A256 N1", dgram(0, 0x100, "01"), False),
    ("S0 A65537 N1", dgram(0, 0x10001, "01"), False),
    ("S0 A0x01000000 N0", dgram(0, 0x01000000, "00"), False),
    ("S0 AFFFFFFFF N0", dgram(0, 0xFFFFFFFF, "00"), False),
    ("S0 AFFFFFFFF N1", dgram(0, 0xFFFFFFFF, "01"), False),
    ("S0 AFFFFFFFF N2", dgram(0, 0xFFFFFFFF, "02"), True),
    # S not 0, A 0: FIN/RST only
    ("S7 A0 N0", dgram(7, 0, "00"), False),
    ("S7 A0 N1", dgram(7, 0, "01"), False),
    ("S7 A0 N2", dgram(7, 0, "02"), True),
    ("S1 A0 N1", dgram(1, 0, "01"), False),
    ("S0x01000000 A0 N1", dgram(0x01000000, 0, "01"), False),
    ("SFFFFFFFF A0 N0", dgram(0xFFFFFFFF, 0, "00"), False),
    ("SFFFFFFFF A0 N2", dgram(0xFFFFFFFF, 0, "02"), True),
    # S and A not 0: no extension header, or FIN/RST
    ("S7 A9 N0", dgram(7, 9, "00"), True),
    ("S7 A9 N0 with payload", dgram(7, 9, "00", rest="68656c6c6f"), True),
    ("S7 A9 N1", dgram(7, 9, "01"), False),
    ("S1 A1 N1", dgram(1, 1, "01"), False),
    ("S7 A9 N2", dgram(7, 9, "02"), True),
    ("S7 A9 N3", dgram(7, 9, "03"), False),
    ("S7 A9 DEBUG", dgram(7, 9, DEBUG_HEX), False),
    ("S7 A9 N0x3FFFFFFF", dgram(7, 9, "FFFFFFFF"), False),
    ("S256 A256 N0", dgram(0x100, 0x100, "00"), True),
    ("SFFFFFFFF AFFFFFFFF N0", dgram(0xFFFFFFFF, 0xFFFFFFFF, "00"), True),
    ("SFFFFFFFF AFFFFFFFF N1", dgram(0xFFFFFFFF, 0xFFFFFFFF, "01"), False),
    ("SFFFFFFFF AFFFFFFFF N2", dgram(0xFFFFFFFF, 0xFFFFFFFF, "02"), True),
]


# (label, datagram as hex, bytes of it captured, expected outcome)
#   "data":    rejected without touching a missing byte; "data" shows what was captured
#   "short":   the detector met the end of the captured bytes: the host's
#              bounds exception passed through it ("DORV truncated"), and
#              no other dissector, "data" included, sees the datagram
#   "decoded": accepted; the dissector meets the end later
HEURISTIC_CUT_SHORT = [
    ("9 bytes, 8 captured", "000000070000000900", 8, "data"),
    ("9 bytes, 5 captured", "000000070000000900", 5, "data"),
    ("10 bytes, 5 captured: the ack is missing", "00000007000000090500", 5, "short"),
    ("10 bytes, 8 captured: the window is missing", "00000007000000090500", 8, "short"),
    ("10 bytes, 9 captured: the next header is missing", "00000007000000090500", 9, "short"),
    ("10 bytes, 9 captured: the window's second byte is missing", "00000007000000094000", 9, "short"),
    ("window 80 in 10 bytes, 9 captured: refused by the reported length", "00000007000000098000", 9, "data"),
    ("next header C0 in 11 bytes, 10 captured: refused by the reported length", "000000070000000905C000", 10, "data"),
    ("FIN/RST, 20 bytes, 10 captured: accepted", "00000007000000090502" + "00" * 10, 10, "decoded"),
]
# outcome: frame.protocols, Protocol column, the host's cut-short mark
CUT_SHORT_OUTCOMES = {
    "data": [PLAIN_UDP, "UDP", ""],
    "short": ["eth:ethertype:ip:udp:dorv", "UDP", "[Packet size limited during capture: DORV truncated]"],
    "decoded": ["eth:ethertype:ip:udp:dorv", "DORV", "[Packet size limited during capture: DORV truncated]"],
}


# --- regressions (tests/test_regressions.py) ----------------------------------
#
# Hostile datagrams that robustness runs push through the dissector, kept for
# the fault classes they guard against; every input that ever crashes the
# dissector or breaks its invariants belongs here.

# (datagram, expected DORV expert texts)
REGRESSIONS = [
    # Handshake announced by the last byte: the plugin's report, not the host's.
    (bytes.fromhex("00000000000000000501"), ["Malformed or missing next header varint"]),
    # Length 0 as the last byte: the data item is empty, then no Next Header.
    (bytes.fromhex("0000000000000000050100"), ["Malformed or missing next header varint"]),
    # Lone varint prefixes as the last byte, in every position.
    (bytes(8) + b"\xc0", ["Malformed receive window varint"]),
    (bytes(8) + b"\x05\x40", ["Malformed next header varint"]),
    (bytes.fromhex("00000001000000010501") + b"\x80\x00", ["Malformed or missing next header varint"]),
    (dorvcap.datagram(1, 1, 5, [(7, b"ab")])[:-1] + b"\xff\xff\xff",
     ["Malformed or missing next header varint"]),
    # A Length that lies: the largest varint value, then nothing.
    (bytes.fromhex("00000001000000010502") + b"\xff\xff\xff\xff",
     ["Expected 1073741823 bytes of extension data, but only got 0"]),
    # Entries and error codes cut short by the end of the datagram.
    (dorvcap.datagram(1, 1, 5, [(1, b"")])[:-2] + b"\x01\xc0\x00", ["Malformed supported header varint"]),
    (dorvcap.datagram(1, 1, 5, [(2, b"")])[:-2] + b"\x01\xc0\x00", ["Malformed error code varint"]),
    # Over-long encodings everywhere, decoded to the end.
    (bytes.fromhex("0000000100000001c0000005c0000002c0000000c0000000") + b"x", []),
    # Types at the top of the varint range.
    (dorvcap.datagram(1, 1, 5, [(0x3FFFFFFF, b""), (0x3FFFFFFE, b""), (dorvcap.DEBUG, b"")]), []),
]
