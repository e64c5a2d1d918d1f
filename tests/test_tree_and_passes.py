"""Columns and expert entries do not depend on how the host decodes a
capture: with the full tree (-V), with the tree of the fields asked for
(-T fields), with no tree at all (summary lines, the expert tap), through a
display filter, in one pass or in two (as Wireshark reads a file).

One capture holds the datagrams of the tables of tests/cases.py: handed to DORV
by Decode As, the base header's varint forms and failures, payloads, whole
datagrams, single extension headers, hostile datagrams and captures cut
short, and every other row of tests/info_column.py; on a port of their own,
each in a conversation of its own, the heuristic's acceptance table and its
captures cut short.  Each datagram's Info column is its row of
tests/info_column.py, so this is where a row that no longer holds fails.
"""

import collections
import concurrent.futures
import re
import subprocess

import pytest

import cases
from conftest import CLIENT, DECODE_AS, SERVER, SUMMARY_COLUMNS, TIMEOUT, columns_and_experts, expert_tap, \
    summary_columns, udp
from dorvtools import dorvcap
from info_column import INFO, info

HEURISTIC_SERVER = ("10.0.0.3", 9500)  # no Decode As there: only the heuristic finds DORV


def _frames():
    """(packet, (Protocol, Info, DORV expert messages)), each None where the
    tables do not state it."""
    frames = [(udp(d := cases.varint_datagram(tail)), ("DORV", info(d), [message] if message else []))
              for tail, _, _, message in cases.VARINTS]
    frames += [(cases.failure_packet(hexdata), ("DORV", info(bytes.fromhex(hexdata)), [cases.failure_message(tree)]))
               for hexdata, tree in cases.FAILURES]
    frames += [(udp(d := dorvcap.datagram(7, 9, 5, payload=b"x" * n)), ("DORV", info(d), [])) for n in (0, 1, 5)]
    frames += [(udp(data), ("DORV", info(data), experts)) for data, experts, _ in cases.WHOLE_DATAGRAMS.values()]
    frames += [(udp(d := cases.case_datagram(h)), ("DORV", info(d), experts))
               for h, experts, _ in cases.HEADER_CASES.values()]
    frames += [(udp(data), ("DORV", info(data), experts)) for data, experts in cases.REGRESSIONS]
    frames += [(dorvcap.Packet(data, CLIENT, SERVER, snap=dorvcap.ETH_IPV4_UDP + n),
                (None, info(data, n) if stated else None, []))
               for data, n, stated in cases.CUT_SHORT]
    # the rows of tests/info_column.py that the tables above do not name
    named = {packet.data.hex() + ("" if packet.snap is None else f"/{packet.snap - dorvcap.ETH_IPV4_UDP}")
             for packet, _ in frames}
    for key in [key for key in INFO if key not in named]:
        data, _, stored = key.partition("/")
        snap = dorvcap.ETH_IPV4_UDP + int(stored) if stored else None
        frames.append((dorvcap.Packet(bytes.fromhex(data), CLIENT, SERVER, snap=snap), (None, INFO[key], None)))
    frames += [(dorvcap.Packet(bytes.fromhex(data), (CLIENT[0], 41001 + i), HEURISTIC_SERVER),
                ("DORV" if accepted else "UDP", None, None))
               for i, (_, data, accepted) in enumerate(cases.HEURISTIC_TABLE)]
    frames += [(dorvcap.Packet(bytes.fromhex(data), (CLIENT[0], 42001 + i), HEURISTIC_SERVER,
                               snap=dorvcap.ETH_IPV4_UDP + n),
                (cases.CUT_SHORT_OUTCOMES[outcome][1], None, None))
               for i, (_, data, n, outcome) in enumerate(cases.HEURISTIC_CUT_SHORT)]
    return frames


FRAMES = _frames()


@pytest.fixture(scope="module")
def capture(host):
    return host.capture([packet for packet, _ in FRAMES])


@pytest.fixture(scope="module")
def expected(host, capture):
    """Each frame's (Protocol, Info, expert messages): what FRAMES states,
    and the rest as one pass with the fields' tree gives it."""
    decoded = columns_and_experts(host, capture, *DECODE_AS)
    assert len(decoded) == len(FRAMES)
    return [tuple(got if known is None else known for known, got in zip(stated, row))
            for (_, stated), row in zip(FRAMES, decoded)]


FRAME_LINE = re.compile(r"^Frame \d+: ")
EXPERT_LINE = re.compile(r"^\s*\[Expert Info \([^)]*\): (.*)\]$")


def read_full_tree(host, capture, *args):
    """(Protocol, Info, expert messages) of each frame from -P -V: a summary
    line, then the frame's whole tree as text."""
    lines = host.tshark("-r", capture, "-P", "-V", "-T", "tabs", *SUMMARY_COLUMNS, *args).splitlines()
    frames = []
    for number, line in enumerate(lines):
        if FRAME_LINE.match(line):
            protocol, info = (lines[number - 1].split("\t") + [""])[:2]
            frames.append((protocol, info, []))
        elif expert := EXPERT_LINE.match(line):
            frames[-1][2].append(expert[1])
    return frames


def read_malformed_filter(host, capture, *args):
    return [int(row[0]) for row in host.fields(capture, "frame.number", args=("-Y", "dorv.malformed", *args))]


# Way of decoding: (what it reads, what the expected rows say it must read).
WAYS = {
    "fields": (columns_and_experts, lambda rows: rows),
    "full tree": (read_full_tree, lambda rows: rows),
    "summary, no tree": (summary_columns, lambda rows: [(protocol, info) for protocol, info, _ in rows]),
    "expert tap, no tree": (expert_tap, lambda rows: collections.Counter(
        ("Errors", "Malformed", "DORV", message) for *_, messages in rows for message in messages)),
    "filter dorv.malformed": (read_malformed_filter, lambda rows: [
        number for number, (*_, messages) in enumerate(rows, 1) if messages]),
}


@pytest.mark.parametrize("passes", [(), ("-2",)], ids=["one pass", "two passes"])
@pytest.mark.parametrize("way", WAYS)
def test_same_columns_and_expert_entries(host, capture, expected, way, passes):
    read, project = WAYS[way]
    assert read(host, capture, *DECODE_AS, *passes) == project(expected)


# Where the host's item limit strikes at an extension header's generic item,
# the Info column keeps what came before that item: the list's " [" for the
# first header, the entries so far for a later one.  The limit's text
# follows it.
LIMIT_DATAGRAMS = [
    # an empty Handshake header and a payload byte
    bytes.fromhex("00000000 00000000 05 01 0000 AA"),
    # an empty DEBUG header, then an empty Handshake header
    bytes.fromhex("00000000 00000000 05 FFFFFFFD 0001 0000 AA"),
]


def before_each_header(data):
    """The datagram's Info up to each of its extension headers, from its row
    of tests/info_column.py."""
    whole = info(data)
    start, end = whole.index(" [") + 2, whole.index("]")
    entries = whole[start:end].split(", ")
    return [whole[:start] + ", ".join(entries[:k]) for k in range(len(entries))]


LIMIT_FRAMES = [(data, before_each_header(data)) for data in LIMIT_DATAGRAMS]
LIMIT_WAYS = {"tree shown": ("-P", "-V"), "tree not shown": ("-Y", "udp")}
LIMIT_TEXT = re.compile(r"\[Dissector bug, protocol DORV: Adding (\S+) would put more than (\d+) items")


def info_at_limit(host, capture, way, limit, *extra, env=None):
    """Each frame's Info text, with the host's tree-item limit lowered to
    limit (the limit is reported as a dissector bug, so no abort on one)."""
    environment = host.env(**(env or {}))
    del environment["WIRESHARK_ABORT_ON_DISSECTOR_BUG"]
    out = subprocess.run(host.command("tshark", "-n", "-r", capture, *DECODE_AS, "-T", "tabs", *SUMMARY_COLUMNS,
                                      "-o", f"gui.max_tree_items:{limit}", *LIMIT_WAYS[way], *extra),
                         capture_output=True, text=True, env=environment, timeout=TIMEOUT).stdout
    # the summary lines (Protocol, then Info), not those of the tree; at
    # some limits the host aborts before the last frame
    infos = [line.split("\t", 1)[1] for line in out.splitlines() if "\t" in line and not line[0].isspace()]
    return infos + [""] * (len(LIMIT_FRAMES) - len(infos))


@pytest.fixture(scope="module")
def limit_capture(host):
    return host.capture([udp(data) for data, _ in LIMIT_FRAMES])


@pytest.mark.parametrize("way", LIMIT_WAYS)
def test_info_where_the_item_limit_strikes_at_an_extension_header(host, limit_capture, way):
    # The limits at which each frame's walk is stopped at a dorv.ext item.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        scanned = dict(zip(range(40, 140), pool.map(lambda n: info_at_limit(host, limit_capture, way, n),
                                                    range(40, 140))))
    strikes = {frame: [n for n, infos in scanned.items()
                       if (m := LIMIT_TEXT.search(infos[frame])) and m[1] == "dorv.ext"]
               for frame in range(len(LIMIT_FRAMES))}
    for frame, (_, expected) in enumerate(LIMIT_FRAMES):
        assert len(strikes[frame]) == len(expected), (way, frame, strikes)
        for limit, before in zip(strikes[frame], expected):
            for passes in ((), ("-2",)):
                for env in (None, {"DORV_NO_SHORTCUTS": "1"}):
                    info = info_at_limit(host, limit_capture, way, limit, *passes, env=env)[frame]
                    assert info.startswith(before + "[Dissector bug, protocol DORV: Adding dorv.ext "), \
                        (way, limit, passes, env, info)
