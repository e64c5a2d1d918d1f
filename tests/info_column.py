"""The Info column, whole, of every datagram that a test states it for: the
one place where a test writes a whole Info text.  Every other check asserts
only the part it is about, or takes the text from here, so that a change of
the Info column is made in the dissector and here, and each row it reaches
fails, named, in tests/test_tree_and_passes.py (which decodes every row, with
and without a tree, in one pass and two) until it is made.

Standard library only: the checks of the ways in (tests/ways_in.py) read it
on a host without pytest.
"""

# Datagram (hex; "/N": a capture that stored only its first N bytes) ->
# its Info column, by the table or test that decodes it.
INFO = {
    # the base header's varint forms and failures (VARINTS)
    "00000001000000020000": "Seq=1 Ack=2 Win=0 Len=0",
    "00000001000000022500": "Seq=1 Ack=2 Win=37 Len=0",
    "00000001000000023f00": "Seq=1 Ack=2 Win=63 Len=0",
    "0000000100000002400500": "Seq=1 Ack=2 Win=5 Len=0",
    "000000010000000243e800": "Seq=1 Ack=2 Win=1000 Len=0",
    "00000001000000027fff00": "Seq=1 Ack=2 Win=16383 Len=0",
    "000000010000000280123400": "Seq=1 Ack=2 Win=4660 Len=0",
    "0000000100000002804e2000": "Seq=1 Ack=2 Win=20000 Len=0",
    "0000000100000002bfffff00": "Seq=1 Ack=2 Win=4194303 Len=0",
    "0000000100000002c000000000": "Seq=1 Ack=2 Win=0 Len=0",
    "0000000100000002fffffffd00": "Seq=1 Ack=2 Win=1073741821 Len=0",
    "0000000100000002ffffffff00aa": "Seq=1 Ack=2 Win=1073741823 Len=1",
    "0000000100000002054000": "Seq=1 Ack=2 Win=5 Len=0",
    "000000010000000205800000": "Seq=1 Ack=2 Win=5 Len=0",
    "000000010000000205c0000000": "Seq=1 Ack=2 Win=5 Len=0",
    "0000000100000002c0000005c000000068": "Seq=1 Ack=2 Win=5 Len=1",
    "00000001000000020540020000": "Seq=1 Ack=2 Win=5 [FIN/RST] Len=0",
    "000000010000000205070000": "Seq=1 Ack=2 Win=5 [7] Len=0",
    "000000010000000205fffffffd0000": "Seq=1 Ack=2 Win=5 [DEBUG] Len=0",
    "000000010000000205ffffffff0000": "Seq=1 Ack=2 Win=5 [1073741823] Len=0",
    "000000010000000243": "Seq=1 Ack=2",
    "000000010000000240": "Seq=1 Ack=2",
    "00000001000000028012": "Seq=1 Ack=2",
    "0000000100000002c00000": "Seq=1 Ack=2",
    "00000001000000023f": "Seq=1 Ack=2 Win=63",
    "00000001000000020540": "Seq=1 Ack=2 Win=5",
    "000000010000000205c00000": "Seq=1 Ack=2 Win=5",
    "0000000100000002c0000005": "Seq=1 Ack=2 Win=5",
    "0000000100000002c0000005ffffff": "Seq=1 Ack=2 Win=5",
    # the base header's failures (FAILURES)
    "": "",
    "000000": "",
    "00000001000000": "Seq=1",
    "0000000100000002": "Seq=1 Ack=2",
    "000000010000000280": "Seq=1 Ack=2",
    "ffffffff0000000205": "Seq=4294967295 Ack=2 Win=5",
    # payloads
    "00000007000000090500": "Seq=7 Ack=9 Win=5 Len=0",
    "0000000700000009050078": "Seq=7 Ack=9 Win=5 Len=1",
    "000000070000000905007878787878": "Seq=7 Ack=9 Win=5 Len=5",
    # the shortest datagrams
    "00000001000000010000": "Seq=1 Ack=1 Win=0 Len=0",
    "000000010000000100": "Seq=1 Ack=1 Win=0",
    # a datagram with payload (SOUND_DATAGRAM)
    "0000000100000002406400686921": "Seq=1 Ack=2 Win=100 Len=3",
    # captures cut short (CUT_SHORT): the datagram, and how many of its bytes were stored
    "0000000100000002406400686921/2": "[Packet size limited during capture]",
    "0000000100000002406400686921/6": "Seq=1[Packet size limited during capture]",
    "0000000100000002406400686921/9": "Seq=1 Ack=2[Packet size limited during capture]",
    "0000000100000002406400686921/11": "Seq=1 Ack=2 Win=100 Len=3[Packet size limited during capture]",
    "0000000100000002406400686921/12": "Seq=1 Ack=2 Win=100 Len=3[Packet size limited during capture]",
    "000000000000000043e801020102020403627965070261620068656c6c6f/0":
        "40001 → 9477 Len=30[Packet size limited during capture]",
    "000000000000000043e801020102020403627965070261620068656c6c6f":
        "Seq=0 Ack=0 Win=1000 [Handshake, FIN/RST, 7] Len=5",
    # whole datagrams (WHOLE_DATAGRAMS)
    "0000007b000001c8804e200204026279650702abcd006869": "Seq=123 Ack=456 Win=20000 [FIN/RST, 7] Len=2",
    "000000000000000043e801020102fffffffd03aabbcc070000": "Seq=0 Ack=0 Win=1000 [Handshake, DEBUG, 7] Len=0",
    "00000000000000000501": "Seq=0 Ack=0 Win=5 [Handshake",
    # one header at a time (HEADER_CASES), after Seq 7, Ack 9, Win 5
    "000000070000000905010000": "Seq=7 Ack=9 Win=5 [Handshake] Len=0",
    "0000000700000009050102010200": "Seq=7 Ack=9 Win=5 [Handshake] Len=0",
    "00000007000000090501014000": "Seq=7 Ack=9 Win=5 [Handshake] Len=0",
    "0000000700000009050101c000": "Seq=7 Ack=9 Win=5 [Handshake] Len=0",
    "000000070000000905010201c00068": "Seq=7 Ack=9 Win=5 [Handshake] Len=1",
    "000000070000000905020000": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=0",
    "00000007000000090502010000": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=0",
    "00000007000000090502040062796500": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=0",
    "00000007000000090502010300": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=0",
    "000000070000000905020443e8686900": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=0",
    "00000007000000090502014000": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=0",
    "0000000700000009050201c00068": "Seq=7 Ack=9 Win=5 [FIN/RST] Len=1",
    "000000070000000905070000": "Seq=7 Ack=9 Win=5 [7] Len=0",
    "000000070000000905074002abcd00": "Seq=7 Ack=9 Win=5 [7] Len=0",
    "000000070000000905ffffffff0000": "Seq=7 Ack=9 Win=5 [1073741823] Len=0",
    "000000070000000905fffffffd01aafffffffd01bb00": "Seq=7 Ack=9 Win=5 [DEBUG, DEBUG] Len=0",
    "0000000700000009050740": "Seq=7 Ack=9 Win=5 [7",
    "0000000700000009050100": "Seq=7 Ack=9 Win=5 [Handshake",
    "0000000700000009050705aabbcc": "Seq=7 Ack=9 Win=5 [7",
    "0000000700000009050105010203": "Seq=7 Ack=9 Win=5 [Handshake",
    "00000007000000090507008000": "Seq=7 Ack=9 Win=5 [7",
    "00000007000000090501010102050361": "Seq=7 Ack=9 Win=5 [Handshake, FIN/RST",
    "0000000700000009050100020040": "Seq=7 Ack=9 Win=5 [Handshake, FIN/RST",
    # hostile datagrams (REGRESSIONS)
    "0000000000000000050100": "Seq=0 Ack=0 Win=5 [Handshake",
    "0000000000000000c0": "Seq=0 Ack=0",
    "00000000000000000540": "Seq=0 Ack=0 Win=5",
    "000000010000000105018000": "Seq=1 Ack=1 Win=5 [Handshake",
    "00000001000000010507026162ffffff": "Seq=1 Ack=1 Win=5 [7",
    "00000001000000010502ffffffff": "Seq=1 Ack=1 Win=5 [FIN/RST",
    "0000000100000001050101c000": "Seq=1 Ack=1 Win=5 [Handshake] Len=0",
    "0000000100000001050201c000": "Seq=1 Ack=1 Win=5 [FIN/RST] Len=0",
    "0000000100000001c0000005c0000002c0000000c000000078": "Seq=1 Ack=1 Win=5 [FIN/RST] Len=1",
    "000000010000000105ffffffff00fffffffe00fffffffd0000": "Seq=1 Ack=1 Win=5 [1073741823, 1073741822, DEBUG] Len=0",
    # the heuristic's conversation binding (tests/test_heuristic.py)
    "000000000000000005010000": "Seq=0 Ack=0 Win=5 [Handshake] Len=0",
    "0000000000000000050074776f": "Seq=0 Ack=0 Win=5 Len=3",
    "000000000000000005007468726565": "Seq=0 Ack=0 Win=5 Len=5",
    "000000070000000905fffffffd0000": "Seq=7 Ack=9 Win=5 [DEBUG] Len=0",
    "000000070000000900": "Seq=7 Ack=9 Win=0",
    "00000007": "Seq=7",
    "00000000000000000500": "Seq=0 Ack=0 Win=5 Len=0",
    "0000000000000001": "Seq=0 Ack=1",
    # where the host's item limit strikes (tests/test_tree_and_passes.py)
    "000000000000000005010000aa": "Seq=0 Ack=0 Win=5 [Handshake] Len=1",
    "000000000000000005fffffffd00010000aa": "Seq=0 Ack=0 Win=5 [DEBUG, Handshake] Len=1",
}

# The sample's frames (samples/dorv-sample.txt), in order.
SAMPLE = [
    "Seq=0 Ack=0 Win=1000 [Handshake] Len=0",
    "Seq=0 Ack=1 Win=1000 [Handshake] Len=0",
    "Seq=1 Ack=1 Win=1000 Len=11",
    "Seq=1 Ack=12 Win=20000 Len=27",
    "Seq=12 Ack=28 Win=1000 [DEBUG, 7] Len=4",
    "Seq=28 Ack=16 Win=20000 Len=4",
    "Seq=16 Ack=32 Win=1000 [FIN/RST] Len=0",
    "Seq=32 Ack=17 Win=20000 [FIN/RST] Len=0",
    "Seq=0 Ack=0 Win=500 [Handshake] Len=0",
    "Seq=0 Ack=1 Win=500 [FIN/RST] Len=0",
    "Seq=1 Ack=1 Win=10 [FIN/RST",
]

# The sample's frames that the README quotes (What the plugin shows).
README_EXAMPLES = (5, 11)


def info(datagram, stored=None):
    """The Info text of datagram (bytes), of a capture that stored only its
    first `stored` bytes where that is given."""
    key = datagram.hex() + ("" if stored is None else f"/{stored}")
    if key not in INFO:
        raise KeyError(f"tests/info_column.py has no Info text for the datagram {key}: add its row")
    return INFO[key]
