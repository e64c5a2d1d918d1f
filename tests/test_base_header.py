"""The base header, the varint reader behind its Receive Window and Next
Header, the payload and its Len= text, and captures that stored fewer
bytes than were sent.  The tables are in tests/cases.py."""

import pytest

import re

from cases import CUT_CHAIN, CUT_SHORT, FAILURES, LIMITED, SOUND_DATAGRAM, VARINTS, failure_message, failure_packet, \
    varint_datagram
from conftest import CLIENT, PORT, SERVER, data_dissector_bytes, dorv_proto, dorv_tree, expect, find_field, \
    item_lines, udp
from dorvtools import dorvcap
from info_column import info


# --- the varint reader, through Receive Window and Next Header ----------------

def expected_base_header(size, window, next_header, message):
    """The base header item of a VARINTS case as item_lines text."""
    lines = [f'dorv.base "Base Header" 0+{size}',
             '  dorv.seq "Sequence Number: 1" 0+4',
             '  dorv.ack "Acknowledgment Number: 2" 4+4']
    if window:
        lines.append(f'  dorv.window "Receive Window: {window[0]}" 8+{window[1]}')
    if next_header:
        text, start, length = next_header
        lines.append(f'  dorv.next_header "Next Header: {text}" {start}+{length}')
    if message:
        lines.append(f"  ! {message}")
    return lines


# All cases of a table go through one capture and one run of the host; each
# is a test of its own, so that a change names every case it reaches.

@pytest.fixture(scope="module")
def varint_results(host):
    """(datagram, PDML packet, Info) of each VARINTS case."""
    datagrams = [varint_datagram(tail) for tail, *_ in VARINTS]
    cap = host.capture([udp(d) for d in datagrams])
    infos = [row[0] for row in host.fields(cap, "_ws.col.info", decode_as=PORT)]
    packets = host.pdml(cap, decode_as=PORT)
    assert len(packets) == len(VARINTS)
    return list(zip(datagrams, packets, infos))


@pytest.mark.parametrize("index", range(len(VARINTS)), ids=[f"bytes {tail!r}" for tail, *_ in VARINTS])
def test_varint_forms_and_failures(varint_results, index):
    tail, window, next_header, message = VARINTS[index]
    data, pkt, got_info = varint_results[index]
    dorv = dorv_proto(pkt)
    [base] = dorv.findall("field[@name='dorv.base']")
    # The base header ends behind its Next Header, or runs to the end of the
    # datagram when the header is broken.
    size = next_header[1] + next_header[2] if next_header else len(data)
    assert (got_info, item_lines(base, int(dorv.get("pos")))) == \
        (info(data), expected_base_header(size, window, next_header, message))


# --- failures of the base header ---------------------------------------------

@pytest.fixture(scope="module")
def failure_results(host):
    """(Protocol and Info columns, PDML packet) of each FAILURES case."""
    cap = host.capture([failure_packet(hexdata) for hexdata, *_ in FAILURES])
    rows = host.fields(cap, "_ws.col.protocol", "_ws.col.info", decode_as=PORT)
    packets = host.pdml(cap, decode_as=PORT)
    assert len(packets) == len(FAILURES)
    return list(zip(rows, packets))


@pytest.mark.parametrize("index", range(len(FAILURES)), ids=[f"datagram {hexdata!r}" for hexdata, *_ in FAILURES])
def test_base_header_failures(failure_results, index):
    """Each failure leaves what was decoded before it, hangs one Error report
    on the base header item (which still covers the whole datagram) and
    stops: no Len=, no payload, no data dissector."""
    hexdata, tree = FAILURES[index]
    row, pkt = failure_results[index]
    got = (row, dorv_tree(pkt), [e.get("showname") for e in find_field(pkt, "_ws.expert")], data_dissector_bytes(pkt))
    assert got == (["DORV", info(bytes.fromhex(hexdata))], expect(tree),
                   [f"Expert Info (Error/Malformed): {failure_message(tree)}"], [])


def test_shortest_datagrams(host):
    """10 bytes is the shortest well-formed datagram; one byte less and the
    next header is missing."""
    shortest, short = bytes.fromhex("00000001 00000001 0000"), bytes.fromhex("00000001 00000001 00")
    cap = host.capture([udp(shortest), udp(short)])
    rows = host.fields(cap, "_ws.col.info", "dorv.window", "dorv.next_header", "_ws.expert.message",
                       "dorv.payload", decode_as=PORT)
    assert rows == [[info(shortest), "0", "0", "", ""],
                    [info(short), "0", "", "Malformed next header varint", ""]]


def test_every_prefix_of_a_datagram(host):
    """Cut a datagram after every byte: each prefix is claimed, is either
    decoded to its end or reported once, and its Info is the full one cut
    where the decoding stopped."""
    full = {SOUND_DATAGRAM: 11,  # datagram: base header length
            bytes.fromhex("fffffffe 00000003 c0000005 c0000000 aa"): 16}
    cases = [(d, n) for d in full for n in range(len(d) + 1)]
    cap = host.capture([dorvcap.Packet(d[:n]) if n < 4 else udp(d[:n]) for d, n in cases])
    rows = host.fields(cap, "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", decode_as=PORT)
    assert len(rows) == len(cases)
    for (d, n), (protocol, got, messages) in zip(cases, rows):
        complete = rows[cases.index((d, len(d)))][1]
        head = complete[:complete.index(" Len=")]
        assert protocol == "DORV", (d.hex(), n)
        if n >= full[d]:
            assert got.startswith(f"{head} Len={n - full[d]}") and messages == "", (d.hex(), n, got)
        else:
            assert head.startswith(got) and len(messages.split("|")) == 1 and messages, (d.hex(), n)


# --- captures cut short --------------------------------------------------------

@pytest.mark.parametrize("passes", [(), ("-2",)], ids=["one pass", "two passes"])
def test_capture_cut_short(host, passes):
    """Every bound is the datagram as sent: a capture that stored fewer of
    its bytes gets no DORV report, only the host's cut-short mark where a
    read meets the end of the stored bytes."""
    cap = host.capture([dorvcap.Packet(data, CLIENT, SERVER, snap=dorvcap.ETH_IPV4_UDP + n)
                        for data, n, _ in CUT_SHORT])
    rows = host.fields(cap, "_ws.col.info", "_ws.expert.message", "_ws.short", args=passes,
                       decode_as=PORT)
    assert len(rows) == len(CUT_SHORT)
    for (data, n, stated), (got_info, messages, short) in zip(CUT_SHORT, rows):
        case = f"{n} of {data.hex()}"
        owner = "DORV" if n else "UDP"
        assert (messages, short) == ("", f"[Packet size limited during capture: {owner} truncated]"), case
        if stated:
            assert got_info == info(data, n), case
        else:
            assert got_info.endswith(LIMITED) and info(CUT_CHAIN).startswith(got_info[:-len(LIMITED)]), case


# --- the whole tree and the payload ------------------------------------------

def test_tree_of_a_datagram_with_payload(host):
    cap = host.capture([udp(SOUND_DATAGRAM)])
    # -e dorv prints the protocol item's text: it is built under any tree,
    # visible or not
    [row] = host.fields(cap, "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", "dorv", decode_as=PORT)
    assert row == ["DORV", info(SOUND_DATAGRAM), "", "Velkomar Transport Protocol, Seq: 1, Ack: 2, Win: 100"]
    [pkt] = host.pdml(cap, decode_as=PORT)
    assert dorv_tree(pkt) == expect("""
        dorv "Velkomar Transport Protocol, Seq: 1, Ack: 2, Win: 100" 0+14
          dorv.base "Base Header" 0+11
            dorv.seq "Sequence Number: 1" 0+4
            dorv.ack "Acknowledgment Number: 2" 4+4
            dorv.window "Receive Window: 100" 8+2
            dorv.next_header "Next Header: No additional Header (0)" 10+1
          dorv.payload "DORV Payload (3 bytes)" 11+3
        """)
    assert data_dissector_bytes(pkt) == [(11, "686921")]


def test_payload_item_and_length(host):
    """Len= counts the payload, also when it is empty; only a payload of
    at least one byte gets an item, the protocol subtree's last, and goes to
    the data dissector."""
    sizes = [0, 1, 2, 300]
    payload = bytes(range(256)) * 2
    cap = host.capture([udp(dorvcap.datagram(7, 9, 5, payload=payload)[:10 + n]) for n in sizes])
    infos = [row[0] for row in host.fields(cap, "_ws.col.info", decode_as=PORT)]
    assert [re.search(r" Len=(\d+)", text)[1] for text in infos] == [str(n) for n in sizes], infos
    for n, pkt in zip(sizes, host.pdml(cap, decode_as=PORT)):
        tree = dorv_tree(pkt)
        if n == 0:
            assert not any("dorv.payload" in line for line in tree) and data_dissector_bytes(pkt) == []
        else:
            text = "DORV Payload (1 byte)" if n == 1 else f"DORV Payload ({n} bytes)"
            assert tree[-1] == f'  dorv.payload "{text}" 10+{n}'
            assert data_dissector_bytes(pkt) == [(10, payload[:n].hex())]
