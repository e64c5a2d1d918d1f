"""Hostile datagrams that robustness runs push through the dissector, kept as
regressions for the fault classes they guard against: the host's own
exceptions escaping the dissector's bounds tests ("Malformed Packet
(Exception occurred)"), items at the very end of the buffer and varints cut
short at the end.  Walks over very long chains and captures cut short have
their tables in test_extension_chain.py and test_base_header.py.

No fuzzing run has crashed the dissector or broken its invariants so far;
every input that ever does belongs in the table below.
"""

from conftest import PORT, dorvcap, udp

DEBUG = dorvcap.DEBUG
HOST_EXCEPTION = "Exception occurred"

# (datagram, expected DORV expert texts, expected end of the Info column)
CASES = [
    # Handshake announced by the last byte: the plugin's report, not the host's.
    (bytes.fromhex("00000000000000000501"), ["Malformed or missing next header varint"], "[Handshake"),
    # Length 0 as the last byte: the data item is empty, then no Next Header.
    (bytes.fromhex("0000000000000000050100"), ["Malformed or missing next header varint"], "[Handshake"),
    # Lone varint prefixes as the last byte, in every position.
    (bytes(8) + b"\xc0", ["Malformed receive window varint"], "Ack=0"),
    (bytes(8) + b"\x05\x40", ["Malformed next header varint"], "Win=5"),
    (bytes.fromhex("00000001000000010501") + b"\x80\x00", ["Malformed or missing next header varint"],
     "[Handshake"),
    (dorvcap.datagram(1, 1, 5, [(7, b"ab")])[:-1] + b"\xff\xff\xff",
     ["Malformed or missing next header varint"], "[7"),
    # A Length that lies: the largest varint value, then nothing.
    (bytes.fromhex("00000001000000010502") + b"\xff\xff\xff\xff",
     ["Expected 1073741823 bytes of extension data, but only got 0"], "[FIN/RST"),
    # Entries and error codes cut short by the end of the datagram.
    (dorvcap.datagram(1, 1, 5, [(1, b"")])[:-2] + b"\x01\xc0\x00", ["Malformed supported header varint"],
     "] Len=0"),
    (dorvcap.datagram(1, 1, 5, [(2, b"")])[:-2] + b"\x01\xc0\x00", ["Malformed error code varint"], "] Len=0"),
    # Over-long encodings everywhere, decoded to the end.
    (bytes.fromhex("0000000100000001c0000005c0000002c0000000c0000000") + b"x", [], "[FIN/RST] Len=1"),
    # Types at the top of the varint range.
    (dorvcap.datagram(1, 1, 5, [(0x3FFFFFFF, b""), (0x3FFFFFFE, b""), (DEBUG, b"")]), [],
     "[1073741823, 1073741822, DEBUG] Len=0"),
]


def test_hostile_datagrams_get_the_dissectors_own_reports(host):
    cap = host.capture([udp(d) for d, _, _ in CASES])
    rows = host.fields(cap, "_ws.expert.message", "_ws.col.info", "_ws.short", decode_as=PORT)
    assert len(rows) == len(CASES)
    for (data, experts, info_end), (messages, info, short) in zip(CASES, rows):
        got = [m for m in messages.split("|") if m]
        assert not any(HOST_EXCEPTION in m for m in got), (data.hex(), got)
        assert got == experts, data.hex()
        assert info.endswith(info_end), (data.hex(), info)
        assert short == "", data.hex()
