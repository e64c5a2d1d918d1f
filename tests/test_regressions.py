"""Hostile datagrams that robustness runs push through the dissector, kept as
regressions for the fault classes they guard against: the host's own
exceptions escaping the dissector's bounds tests ("Malformed Packet
(Exception occurred)"), items at the very end of the buffer, walks over very
long chains, varints cut short at the end, and captures cut short.

No fuzzing run has crashed the dissector or broken its invariants so far;
every input that ever does belongs in the table below.
"""

import pytest

import dorvcap

PORT = 9477
A, B = ("10.0.0.1", 40001), ("10.0.0.2", PORT)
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
    cap = host.capture([dorvcap.Packet(d, A, B) for d, _, _ in CASES])
    rows = host.fields(cap, "_ws.expert.message", "_ws.col.info", "_ws.short", decode_as=PORT)
    assert len(rows) == len(CASES)
    for (data, experts, info_end), (messages, info, short) in zip(CASES, rows):
        got = [m for m in messages.split("|") if m]
        assert not any(HOST_EXCEPTION in m for m in got), (data.hex(), got)
        assert got == experts, data.hex()
        assert info.endswith(info_end), (data.hex(), info)
        assert short == "", data.hex()


@pytest.mark.parametrize("htype, size", [(DEBUG, 5), (1, 2), (7, 2)])
def test_chain_of_thousands_of_headers(host, htype, size):
    n = 60000 // size
    data = dorvcap.long_chain(n, htype, 1, 1, 5, payload=b"hi")
    cap = host.capture([dorvcap.Packet(data, A, B), dorvcap.Packet(data[:-3], A, B)])
    rows = host.fields(cap, "_ws.expert.message", "dorv.payload", "_ws.col.info", decode_as=PORT,
                       args=("-o", "gui.max_tree_items:10000000"))
    # The whole chain is walked: the payload is found behind it.
    assert rows[0][0] == "" and rows[0][1] == "6869"
    # Cut in its last header: one report, no payload.
    assert rows[1][0] == "Malformed or missing next header varint" and rows[1][1] == ""


def test_cut_short_captures_are_marked_by_the_host(host):
    """Captured bytes end inside the datagram: the host's bounds exception is
    shown as a cut-short packet, never as a crash or a DORV report."""
    data = dorvcap.datagram(0, 0, 1000, [(1, b"\x01\x02"), (2, b"\x03bye"), (7, b"ab")], payload=b"hello")
    frame = dorvcap.ETH_IPV4_UDP
    packets = [dorvcap.Packet(data, A, B, snap=frame + cut) for cut in range(0, len(data))]
    rows = host.fields(host.capture(packets), "_ws.short", "_ws.expert.message", decode_as=PORT,
                       args=("-2",))
    assert len(rows) == len(data)
    # Every bound is within the reported length, so no DORV report either.
    for cut, (short, messages) in enumerate(rows):
        assert short.startswith("[Packet size limited during capture") and messages == "", (cut, short, messages)
