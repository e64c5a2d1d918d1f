"""The extension header chain: trees, Info columns, expert reports and
display filters of Handshake, FIN/RST, DEBUG and other headers, sound and
malformed, FIN/RST messages that are not plain text, and long chains.
The tables of whole datagrams, of one header at a time and of filters are
in tests/cases.py, which says how trees are compared.
"""

import concurrent.futures
import re
import shutil

import pytest

from cases import BASE, BASE_INFO, FILTER_FRAMES, FILTERS, HEADER_CASES, NEXT_HEADER_FAULT, WHOLE_DATAGRAMS, \
    case_datagram
from conftest import PORT, data_dissector_bytes, dorv_proto, dorv_tree, expect, find_field, item_lines, udp
from dorvtools import dorvcap


def chain_tree(packet):
    """The items of the protocol subtree after the base header (the
    extension headers and the payload), as item_lines text."""
    proto = dorv_proto(packet)
    origin = int(proto.get("pos"))
    return [line for child in proto if child.get("name") != "dorv.base" for line in item_lines(child, origin)]


# --- whole datagrams ------------------------------------------------------------
#
# One capture and one tshark run for all of them; each tree is a case of its
# own, so that a change names every tree it reaches.

@pytest.fixture(scope="module")
def whole_trees(host):
    capture = host.capture([udp(data) for data, *_ in WHOLE_DATAGRAMS.values()])
    packets = host.pdml(capture, decode_as=PORT)
    assert len(packets) == len(WHOLE_DATAGRAMS)
    return {name: (dorv_tree(p), data_dissector_bytes(p)) for name, p in zip(WHOLE_DATAGRAMS, packets)}


# Only a datagram decoded to a non-empty payload goes to the data dissector.
DATA_DISSECTOR_BYTES = {"FIN/RST with a message, type 7, a payload": [(22, "6869")]}


@pytest.mark.parametrize("name", WHOLE_DATAGRAMS)
def test_whole_trees(whole_trees, name):
    *_, tree = WHOLE_DATAGRAMS[name]
    assert whole_trees[name] == (expect(tree), DATA_DISSECTOR_BYTES.get(name, []))


# --- one header at a time ------------------------------------------------------

@pytest.fixture(scope="module")
def header_trees(host):
    packets = host.pdml(host.capture([udp(case_datagram(h)) for h, *_ in HEADER_CASES.values()]), decode_as=PORT)
    assert len(packets) == len(HEADER_CASES)
    return {name: chain_tree(p) for name, p in zip(HEADER_CASES, packets)}


@pytest.mark.parametrize("name", HEADER_CASES)
def test_header_trees(header_trees, name):
    *_, tree = HEADER_CASES[name]
    assert header_trees[name] == expect(tree)


# --- display filters -----------------------------------------------------------

@pytest.fixture(scope="module")
def filter_capture(host):
    return host.capture([udp(case_datagram(h)) for h in FILTER_FRAMES])


@pytest.mark.parametrize("expression, frames", FILTERS)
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
    assert info.startswith(BASE_INFO + f"[{entry}, {entry}, ") and " Len=" not in info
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
    # the Info list names the header once, whatever its entries
    [[info]] = host.fields(capture, "_ws.col.info", decode_as=PORT)
    assert info.startswith(BASE_INFO + "[Handshake] "), info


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
                        allow_stderr=True)
        assert "Dissector bug" not in proc.stderr and "Malformed" not in proc.stdout
        return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        small, large = pool.map(instructions, [32748 // 4, 32748])
    assert 3.0 <= large / small <= 6.0, (small, large)
