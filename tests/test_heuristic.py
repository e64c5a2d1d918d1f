"""The heuristic "dorv_udp": which UDP datagrams it takes as DORV, on a port
that nothing else claims and with no Decode As choice.

Every datagram of the acceptance table travels in a UDP conversation of its
own (a client port per datagram): an accepted datagram binds its conversation
to DORV, and a later datagram of the same conversation would then be DORV
whatever its bytes, which would hide a wrong rejection.  The acceptance
table and the table of captures cut short are in tests/cases.py.
"""

import pytest

from cases import CUT_SHORT_OUTCOMES, DEBUG_HEX, HEURISTIC_CUT_SHORT, HEURISTIC_TABLE, PLAIN_UDP, dgram
from conftest import CLIENT, SERVER
from dorvtools import dorvcap
from info_column import info

FIRST_CLIENT_PORT = 40001
ACCEPTED = [accepted for _, _, accepted in HEURISTIC_TABLE]  # what the rule decides for each datagram


def packets(rows):
    return [dorvcap.Packet(bytes.fromhex(data), (CLIENT[0], FIRST_CLIENT_PORT + i), SERVER)
            for i, (_, data, _) in enumerate(rows)]


def verdicts(rows, decisions):
    """One readable line per datagram: its number, label and verdict."""
    return [f"{i + 1} {label}: {'DORV' if d else 'not DORV'}"
            for i, ((label, _, _), d) in enumerate(zip(rows, decisions))]


@pytest.fixture(scope="module")
def table_capture(host):
    return host.capture(packets(HEURISTIC_TABLE))


def test_acceptance_table(host, table_capture):
    """Each datagram of the table is DORV exactly when the rule accepts it;
    a rejected one, which nothing else on the list takes, still reaches
    "data".  Only the accepted 10-byte datagram whose Handshake header is
    cut off is reported malformed: no rejected datagram was decoded as DORV.
    (tests/test_tree_and_passes.py checks the same decisions without a tree
    and in two passes.)"""
    rows = host.fields(table_capture, "frame.protocols", "_ws.col.info", "_ws.expert.message")
    assert len(rows) == len(HEURISTIC_TABLE)
    layers = [r[0] for r in rows]
    decisions = [":dorv" in p for p in layers]
    assert verdicts(HEURISTIC_TABLE, decisions) == verdicts(HEURISTIC_TABLE, ACCEPTED)
    plain = [f"{i + 1} {label}: {layers[i]}" for i, (label, _, acc) in enumerate(HEURISTIC_TABLE) if not acc]
    assert plain == [f"{i + 1} {label}: {PLAIN_UDP}" for i, (label, _, acc) in enumerate(HEURISTIC_TABLE) if not acc]
    assert all(p.startswith("eth:ethertype:ip:udp:dorv") and info.startswith("Seq=")
               for (p, info, _), d in zip(rows, decisions) if d)
    reported = [(label, message) for (label, _, _), (*_, message) in zip(HEURISTIC_TABLE, rows) if message]
    assert reported == [("10 bytes, S0 A0 N1, Handshake cut off", "Malformed or missing next header varint")]


def test_accepted_but_malformed(host, table_capture):
    """00..00 05 01 is taken (S0 A0 N1), and the dissector then reports the
    missing Length of the Handshake header; the datagram stays DORV."""
    cut_off = "00000000000000000501"
    number = next(i + 1 for i, (_, data, _) in enumerate(HEURISTIC_TABLE) if data == cut_off)
    rows = host.fields(table_capture, "frame.protocols", "_ws.col.protocol", "_ws.col.info",
                       "_ws.expert.message", "_ws.expert.group", "_ws.expert.severity",
                       args=("-Y", f"frame.number == {number}"))
    # the dissector's own report (group Malformed, severity Error), no host exception
    assert rows == [["eth:ethertype:ip:udp:dorv", "DORV", info(bytes.fromhex(cut_off)),
                     "Malformed or missing next header varint", str(0x07000000), str(0x00800000)]]


# --- the conversation binding ---------------------------------------------
#
# Every DORV datagram binds its UDP conversation to DORV, whatever its
# bytes: after one acceptance, datagrams that the rule alone rejects are DORV
# in both directions, broken ones included.  Conversation "c" opens with a
# sound Handshake, "m" with one that is cut off; "o" has no acceptance.

BOUND = [
    ("c, before the acceptance: S0 A0 N0", dgram(0, 0, "00", rest="6f6e65"), ("c", "s")),
    ("c, accepted: S0 A0 Handshake", dgram(0, 0, "01"), ("c", "s")),
    ("c: S0 A0 N0", dgram(0, 0, "00", rest="74776f"), ("c", "s")),
    ("server to c: S0 A0 N0", dgram(0, 0, "00", rest="7468726565"), ("s", "c")),
    ("server to c: S7 A9 DEBUG", dgram(7, 9, DEBUG_HEX), ("s", "c")),
    ("c: 9 bytes", "000000070000000900", ("c", "s")),
    ("c: 4 bytes", "00000007", ("c", "s")),
    ("m, accepted but cut off: S0 A0 Handshake", "00000000000000000501", ("m", "s")),
    ("m: S0 A0 N0", dgram(0, 0, "00"), ("m", "s")),
    ("m: 8 bytes", "0000000000000001", ("m", "s")),
    ("o: S0 A0 N0", dgram(0, 0, "00"), ("o", "s")),
]
ENDS = {"c": (CLIENT[0], 40501), "s": SERVER, "m": (CLIENT[0], 40503), "o": (CLIENT[0], 40502)}


@pytest.fixture(scope="module")
def bound_capture(host):
    return host.capture([dorvcap.Packet(bytes.fromhex(data), ENDS[a], ENDS[b]) for _, data, (a, b) in BOUND])


def test_conversation_binding(host, bound_capture):
    """In one pass a datagram before the acceptance stays UDP, and so does
    another conversation."""
    rows = host.fields(bound_capture, "frame.protocols", "_ws.col.info", "_ws.expert.message")
    got = [f"{label}: {p.split(':', 4)[-1]} | {text} | {msg}" for (label, _, _), (p, text, msg) in zip(BOUND, rows)]

    def dorv(number):
        """What DORV makes of BOUND's datagram number (its Info column)."""
        return info(bytes.fromhex(BOUND[number - 1][1]))

    assert got == [
        "c, before the acceptance: S0 A0 N0: data | 40501 → 9477 Len=13 | ",
        f"c, accepted: S0 A0 Handshake: dorv | {dorv(2)} | ",
        f"c: S0 A0 N0: dorv:data | {dorv(3)} | ",
        f"server to c: S0 A0 N0: dorv:data | {dorv(4)} | ",
        f"server to c: S7 A9 DEBUG: dorv | {dorv(5)} | ",
        f"c: 9 bytes: dorv | {dorv(6)} | Malformed next header varint",
        f"c: 4 bytes: dorv | {dorv(7)} | Missing acknowledgment number",
        f"m, accepted but cut off: S0 A0 Handshake: dorv | {dorv(8)} | Malformed or missing next header varint",
        f"m: S0 A0 N0: dorv | {dorv(9)} | ",
        f"m: 8 bytes: dorv | {dorv(10)} | Malformed receive window varint",
        "o: S0 A0 N0: data | 40502 → 9477 Len=10 | ",
    ]


def test_conversation_binding_two_passes(host, bound_capture):
    """In two passes the binding made by the first pass holds for the whole
    conversation (the host binds it from frame 0 on), so the datagram before
    the acceptance is DORV too in the second pass; the other conversation
    still is not."""
    rows = host.fields(bound_capture, "frame.protocols", args=("-2",))
    decided = [f"{label}: {':dorv' in r[0]}" for (label, _, _), r in zip(BOUND, rows)]
    assert decided == [f"{label}: {a != 'o'}" for label, _, (a, _) in BOUND]


# --- switching the heuristic ------------------------------------------------

def test_registration(host):
    """Listed on UDP's heuristic list, enabled now and by default."""
    rows = [line.split("\t") for line in host.tshark("-G", "heuristic-decodes").splitlines()]
    assert [r for r in rows if r[1] == "dorv" or r[4] == "dorv_udp"] == \
        [["udp", "dorv", "T", "T", "dorv_udp", "DORV over UDP"]]


def _no_dorv(host, capture, *args, env=None):
    layers = host.tshark("-r", capture, "-T", "fields", "-e", "frame.protocols", *args, env=env).splitlines()
    return [p for p in layers if "dorv" in p]


def test_disabled_on_the_command_line(host, table_capture, bound_capture):
    """Switched off, no datagram is DORV: neither the table nor the
    conversation that the acceptance would have bound."""
    for capture in (table_capture, bound_capture):
        assert _no_dorv(host, capture, "--disable-heuristic", "dorv_udp") == []
        assert _no_dorv(host, capture, "--disable-heuristic", "dorv_udp", "-2") == []
    rows = host.fields(bound_capture, "frame.protocols", args=("--disable-heuristic", "dorv_udp"))
    assert rows == [[PLAIN_UDP]] * len(BOUND)


@pytest.fixture(scope="module")
def config_off(host):
    """A configuration folder in which the user switched the heuristic off,
    as the GUI stores it (Analyze > Enabled Protocols): heuristic_protos."""
    folder = host.base / "config-dorv-udp-off"
    folder.mkdir()
    (folder / "heuristic_protos").write_text("dorv_udp,0\n")
    folder.chmod(0o777)
    (folder / "heuristic_protos").chmod(0o666)
    return {"WIRESHARK_CONFIG_DIR": str(folder)}


def test_disabled_in_the_configuration(host, table_capture, bound_capture, config_off):
    rows = [line.split("\t") for line in host.tshark("-G", "heuristic-decodes", env=config_off).splitlines()]
    assert [r for r in rows if r[4] == "dorv_udp"] == [["udp", "dorv", "F", "T", "dorv_udp", "DORV over UDP"]]
    for capture in (table_capture, bound_capture):
        assert _no_dorv(host, capture, env=config_off) == []
    # the command line switches it back on over the stored choice
    layers = host.tshark("-r", table_capture, "--enable-heuristic", "dorv_udp", "-T", "fields",
                         "-e", "frame.protocols", env=config_off).splitlines()
    assert verdicts(HEURISTIC_TABLE, [":dorv" in p for p in layers]) == verdicts(HEURISTIC_TABLE, ACCEPTED)


# --- captures cut short -----------------------------------------------------

def test_cut_short(host):
    """(tests/test_tree_and_passes.py checks the same decisions without a
    tree and in two passes.)"""
    capture = host.capture([dorvcap.Packet(bytes.fromhex(data), (CLIENT[0], 40601 + i), SERVER,
                                           snap=dorvcap.ETH_IPV4_UDP + snap)
                            for i, (_, data, snap, _) in enumerate(HEURISTIC_CUT_SHORT)])
    rows = host.fields(capture, "frame.protocols", "_ws.col.protocol", "_ws.short", "_ws.col.info")
    got = [(label, row[:3], row[3].endswith("[Packet size limited during capture]"))
           for (label, *_), row in zip(HEURISTIC_CUT_SHORT, rows)]
    assert got == [(label, CUT_SHORT_OUTCOMES[o], o != "data") for label, _, _, o in HEURISTIC_CUT_SHORT]


def test_nine_bytes_not_read(host):
    """A datagram of 9 bytes or less is refused before any read: cut short,
    it fares exactly as with the heuristic switched off (whatever the other
    heuristics and UDP make of it), and never shows DORV."""
    data = bytes.fromhex("000000000000000005")
    pkts = [dorvcap.Packet(data[:n] if n < 9 else data, (CLIENT[0], 40701 + i), SERVER,
                           snap=dorvcap.ETH_IPV4_UDP + snap)
            for i, (n, snap) in enumerate([(9, 0), (9, 3), (9, 5), (9, 8), (8, 4), (4, 0)])]
    capture = host.capture(pkts)
    fields = ("frame.protocols", "_ws.short", "_ws.col.info")
    on = host.fields(capture, *fields)
    off = host.fields(capture, *fields, args=("--disable-heuristic", "dorv_udp"))
    assert on == off
    assert not any("dorv" in " ".join(r).lower() for r in on), on
