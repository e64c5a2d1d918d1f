"""The base header, the varint reader behind its Receive Window and Next
Header, the payload, the columns, the conversation binding, and the same
results with and without a tree and with two passes."""

import collections

from conftest import dorv_proto, dorvcap

PORT = 9477
CLIENT = ("10.0.0.1", 40001)
SERVER = ("10.0.0.2", PORT)
EXPERT = {"_ws.expert", "_ws.malformed"}


def udp(data, client=CLIENT):
    return dorvcap.Packet(data, client, SERVER)


def extent(elem, origin):
    """(showname, start, size) of a pdml element, start counted from the
    first byte of the DORV datagram."""
    return elem.get("showname"), int(elem.get("pos")) - origin, int(elem.get("size"))


def walk(elem, origin, depth=0):
    """Every item under elem, depth first, as (depth, name, showname, start,
    size, hidden), expert items left out."""
    rows = []
    for child in elem:
        if child.get("name") in EXPERT:
            continue
        rows.append((depth, child.get("name")) + extent(child, origin) + (child.get("hide") == "yes",))
        rows += walk(child, origin, depth + 1)
    return rows


def experts(elem):
    """(showname of the item carrying it, message) of every expert entry under elem."""
    found = []
    for parent in elem.iter():
        for child in parent:
            if child.get("name") == "_ws.expert":
                msg = [f.get("show") for f in child if f.get("name") == "_ws.expert.message"]
                found.append((parent.get("showname"), msg[0]))
    return found


def data_items(packet):
    return [e for e in packet.iter() if e.get("name") == "data"]


# --- the varint reader, through Receive Window and Next Header ----------------

# Bytes from offset 8 on (after Sequence Number 1 and Acknowledgment Number 2);
# Receive Window (value, size) or None; Next Header (showname value, offset,
# size) or None; what Info holds after "Seq=1 Ack=2"; the expert message.
VARINTS = [
    # Every form of the window, the next header right behind it.
    ("00 00", (0, 1), ("No additional Header (0)", 9, 1), " Win=0 Len=0", None),
    ("25 00", (37, 1), ("No additional Header (0)", 9, 1), " Win=37 Len=0", None),
    ("3F 00", (63, 1), ("No additional Header (0)", 9, 1), " Win=63 Len=0", None),
    ("40 05 00", (5, 2), ("No additional Header (0)", 10, 1), " Win=5 Len=0", None),
    ("43 E8 00", (1000, 2), ("No additional Header (0)", 10, 1), " Win=1000 Len=0", None),
    ("7F FF 00", (16383, 2), ("No additional Header (0)", 10, 1), " Win=16383 Len=0", None),
    ("80 12 34 00", (4660, 3), ("No additional Header (0)", 11, 1), " Win=4660 Len=0", None),
    ("80 4E 20 00", (20000, 3), ("No additional Header (0)", 11, 1), " Win=20000 Len=0", None),
    ("BF FF FF 00", (4194303, 3), ("No additional Header (0)", 11, 1), " Win=4194303 Len=0", None),
    ("C0 00 00 00 00", (0, 4), ("No additional Header (0)", 12, 1), " Win=0 Len=0", None),
    ("FF FF FF FD 00", (1073741821, 4), ("No additional Header (0)", 12, 1), " Win=1073741821 Len=0", None),
    ("FF FF FF FF 00 AA", (1073741823, 4), ("No additional Header (0)", 12, 1), " Win=1073741823 Len=1", None),
    # Every form of the next header; the 4-byte window puts it at offset 12.
    ("05 40 00", (5, 1), ("No additional Header (0)", 9, 2), " Win=5 Len=0", None),
    ("05 80 00 00", (5, 1), ("No additional Header (0)", 9, 3), " Win=5 Len=0", None),
    ("05 C0 00 00 00", (5, 1), ("No additional Header (0)", 9, 4), " Win=5 Len=0", None),
    ("C0 00 00 05 C0 00 00 00 68", (5, 4), ("No additional Header (0)", 12, 4), " Win=5 Len=1", None),
    ("05 40 02 00 00", (5, 1), ("FIN/RST Header (2)", 9, 2), " Win=5 [FIN/RST] Len=0", None),
    # Values with and without a name; an empty extension header closes each.
    ("05 03 00 00", (5, 1), ("Unknown (3)", 9, 1), " Win=5 [3] Len=0", None),
    ("05 FF FF FF FD 00 00", (5, 1), ("DEBUG (1073741821)", 9, 4), " Win=5 [DEBUG] Len=0", None),
    ("05 FF FF FF FF 00 00", (5, 1), ("Unknown (1073741823)", 9, 4), " Win=5 [1073741823] Len=0", None),
    # The datagram ends inside or before a varint.
    ("43", None, None, "", "Malformed receive window varint"),
    ("40", None, None, "", "Malformed receive window varint"),
    ("80 12", None, None, "", "Malformed receive window varint"),
    ("C0 00 00", None, None, "", "Malformed receive window varint"),
    ("3F", (63, 1), None, " Win=63", "Malformed next header varint"),
    ("05 40", (5, 1), None, " Win=5", "Malformed next header varint"),
    ("05 C0 00 00", (5, 1), None, " Win=5", "Malformed next header varint"),
    ("C0 00 00 05", (5, 4), None, " Win=5", "Malformed next header varint"),
    ("C0 00 00 05 FF FF FF", (5, 4), None, " Win=5", "Malformed next header varint"),
]


def test_varint_forms_and_failures(host):
    datagrams = [bytes.fromhex("00000001 00000002" + tail) for tail, *_ in VARINTS]
    cap = host.capture([udp(d) for d in datagrams])
    infos = [row[0] for row in host.fields(cap, "_ws.col.info", decode_as=PORT)]
    packets = host.pdml(cap, decode_as=PORT)
    assert len(packets) == len(VARINTS)
    for (tail, window, next_header, info, message), data, pkt, got_info in zip(VARINTS, datagrams, packets, infos):
        case = f"bytes {tail!r}"
        dorv = dorv_proto(pkt)
        origin = int(dorv.get("pos"))
        [base] = dorv.findall("field[@name='dorv.base']")
        assert got_info == "Seq=1 Ack=2" + info, case
        got_window = [(int(f.get("show")), int(f.get("pos")) - origin, int(f.get("size")))
                      for f in base.findall("field[@name='dorv.window']")]
        assert got_window == ([(window[0], 8, window[1])] if window else []), case
        got_next = [(f.get("showname"), int(f.get("pos")) - origin, int(f.get("size")))
                    for f in base.findall("field[@name='dorv.next_header']")]
        assert got_next == ([("Next Header: " + next_header[0],) + next_header[1:]] if next_header else []), case
        # The base header ends behind its Next Header, or runs to the end
        # of the datagram when the header is broken.
        assert int(base.get("size")) == (next_header[1] + next_header[2] if next_header else len(data)), case
        assert experts(dorv) == ([("Base Header", message)] if message else []), case


# --- failures of the base header ---------------------------------------------

# Datagram, Info, protocol item text, fields in the base header, expert message.
FAILURES = [
    ("", "", "", [], "Missing sequence number"),
    ("000000", "", "", [], "Missing sequence number"),
    ("00000001 000000", "Seq=1", ", Seq: 1", ["dorv.seq"], "Missing acknowledgment number"),
    ("00000001 00000002", "Seq=1 Ack=2", ", Seq: 1, Ack: 2", ["dorv.seq", "dorv.ack"],
     "Malformed receive window varint"),
    ("00000001 00000002 80", "Seq=1 Ack=2", ", Seq: 1, Ack: 2", ["dorv.seq", "dorv.ack"],
     "Malformed receive window varint"),
    ("ffffffff 00000002 05", "Seq=4294967295 Ack=2 Win=5", ", Seq: 4294967295, Ack: 2, Win: 5",
     ["dorv.seq", "dorv.ack", "dorv.window"], "Malformed next header varint"),
]


def test_base_header_failures(host):
    """Each failure leaves what was decoded before it, hangs one report on
    the base header item (which still covers the whole datagram) and stops:
    no Len=, no payload, no data item.  The two shortest datagrams come as
    exported PDUs, since an empty UDP payload never reaches a dissector."""
    datagrams = [bytes.fromhex(hexdata) for hexdata, *_ in FAILURES]
    cap = host.capture([dorvcap.Packet(d) if len(d) < 4 else udp(d) for d in datagrams])
    rows = host.fields(cap, "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", decode_as=PORT)
    packets = host.pdml(cap, decode_as=PORT)
    for (hexdata, info, text, fields, message), data, row, pkt in zip(FAILURES, datagrams, rows, packets):
        case = f"datagram {hexdata!r}"
        assert row == ["DORV", info, message], case
        dorv = dorv_proto(pkt)
        origin = int(dorv.get("pos"))
        assert extent(dorv, origin) == ("Velkomar Transport Protocol" + text, 0, len(data)), case
        [base] = dorv.findall("field")
        assert extent(base, origin) == ("Base Header", 0, len(data)), case
        assert [f.get("name") for f in base if f.get("name") not in EXPERT] == fields, case
        assert experts(dorv) == [("Base Header", message)], case
        [entry] = base.findall("field[@name='_ws.expert']")
        assert entry.get("showname") == f"Expert Info (Error/Malformed): {message}", case
        assert data_items(pkt) == [], case


def test_shortest_datagrams(host):
    """10 bytes is the shortest well-formed datagram; one byte less and the
    next header is missing."""
    cap = host.capture([udp(bytes.fromhex("00000001 00000001 0000")),
                        udp(bytes.fromhex("00000001 00000001 00"))])
    rows = host.fields(cap, "_ws.col.info", "dorv.window", "dorv.next_header", "_ws.expert.message",
                       "dorv.payload", decode_as=PORT)
    assert rows == [["Seq=1 Ack=1 Win=0 Len=0", "0", "0", "", ""],
                    ["Seq=1 Ack=1 Win=0", "0", "", "Malformed next header varint", ""]]


def test_capture_cut_short(host):
    """Every bound is the datagram as sent: a capture that stored fewer of
    its bytes gets no DORV report, only the host's cut-short mark where a
    read meets the end of the stored bytes."""
    data = bytes.fromhex("00000001 00000002 4064 00 686921")
    stored = [2, 6, 9, 11, 12]
    cap = host.capture([dorvcap.Packet(data, CLIENT, SERVER, snap=dorvcap.ETH_IPV4_UDP + n) for n in stored])
    rows = host.fields(cap, "_ws.col.info", "_ws.expert.message", "_ws.short", decode_as=PORT)
    limited = "[Packet size limited during capture]"
    assert [r[:2] for r in rows] == [
        [limited, ""], ["Seq=1" + limited, ""], ["Seq=1 Ack=2" + limited, ""],
        ["Seq=1 Ack=2 Win=100 Len=3" + limited, ""], ["Seq=1 Ack=2 Win=100 Len=3" + limited, ""],
    ]
    assert all("DORV truncated" in r[2] for r in rows)


def test_every_prefix_of_a_datagram(host):
    """Cut a datagram after every byte: each prefix is claimed, is either
    decoded to its end or reported once, and its Info is the full one cut
    where the decoding stopped."""
    full = {bytes.fromhex("00000001 00000002 4064 00 686921"): 11,  # datagram: base header length
            bytes.fromhex("fffffffe 00000003 c0000005 c0000000 aa"): 16}
    cases = [(d, n) for d in full for n in range(len(d) + 1)]
    cap = host.capture([dorvcap.Packet(d[:n]) if n < 4 else udp(d[:n]) for d, n in cases])
    rows = host.fields(cap, "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", decode_as=PORT)
    assert len(rows) == len(cases)
    for (d, n), (protocol, info, messages) in zip(cases, rows):
        complete = rows[cases.index((d, len(d)))][1]
        head = complete[:complete.index(" Len=")]
        assert protocol == "DORV", (d.hex(), n)
        if n >= full[d]:
            assert (info, messages) == (f"{head} Len={n - full[d]}", ""), (d.hex(), n)
        else:
            assert head.startswith(info) and len(messages.split("|")) == 1 and messages, (d.hex(), n)


# --- the whole tree and the payload ------------------------------------------

def test_worked_example_tree(host):
    cap = host.capture([udp(bytes.fromhex("00000001 00000002 4064 00 686921"))])
    [row] = host.fields(cap, "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", decode_as=PORT)
    assert row == ["DORV", "Seq=1 Ack=2 Win=100 Len=3", ""]
    [pkt] = host.pdml(cap, decode_as=PORT)
    dorv = dorv_proto(pkt)
    origin = int(dorv.get("pos"))
    assert extent(dorv, origin) == ("Velkomar Transport Protocol, Seq: 1, Ack: 2, Win: 100", 0, 14)
    assert walk(dorv, origin) == [
        (0, "dorv.base", "Base Header", 0, 11, False),
        (1, "dorv.seq", "Sequence Number: 1", 0, 4, False),
        (1, "dorv.ack", "Acknowledgment Number: 2", 4, 4, False),
        (1, "dorv.window", "Receive Window: 100", 8, 2, False),
        (1, "dorv.next_header", "Next Header: No additional Header (0)", 10, 1, False),
        (0, "dorv.payload", "DORV Payload (3 bytes)", 11, 3, False),
    ]
    # The data dissector's item stands beside the protocol item, not in it.
    assert data_items(dorv) == []
    [data] = data_items(pkt)
    assert any(data is top or data in list(top) for top in pkt)
    [data_bytes] = [f for f in data.iter("field") if f.get("name") == "data.data"]
    assert (int(data_bytes.get("pos")) - origin, int(data_bytes.get("size")), data_bytes.get("value")) == \
        (11, 3, "686921")


def test_payload_item_and_length(host):
    """Len= counts the payload, also when it is empty; only a payload of
    at least one byte gets an item and goes to the data dissector."""
    sizes = [0, 1, 2, 300]
    cap = host.capture([udp(dorvcap.datagram(7, 9, 5, payload=bytes(range(256)) * 2)[:10 + n]) for n in sizes])
    infos = [row[0] for row in host.fields(cap, "_ws.col.info", decode_as=PORT)]
    assert infos == [f"Seq=7 Ack=9 Win=5 Len={n}" for n in sizes]
    for n, pkt in zip(sizes, host.pdml(cap, decode_as=PORT)):
        dorv = dorv_proto(pkt)
        origin = int(dorv.get("pos"))
        payload = [extent(f, origin) for f in dorv.findall("field[@name='dorv.payload']")]
        if n == 0:
            assert payload == [] and data_items(pkt) == []
        else:
            text = "DORV Payload (1 byte)" if n == 1 else f"DORV Payload ({n} bytes)"
            assert payload == [(text, 10, n)]
            # The payload is the protocol subtree's last child.
            assert list(dorv)[-1].get("name") == "dorv.payload"
            assert len(data_items(pkt)) == 1


# --- conversation binding ----------------------------------------------------

def test_conversation_binding(host):
    """Without Decode As: once the heuristic has taken one datagram of a UDP
    conversation, every later one in either direction is DORV, even one the
    heuristic would reject (seq 0, ack 0, no extension header).  A datagram
    that turns out malformed binds its conversation too.  A conversation
    without an accepted datagram stays plain UDP."""
    rejected = dorvcap.datagram(0, 0, 5)
    a, b, c = ("10.0.0.1", 40001), ("10.0.0.1", 40002), ("10.0.0.1", 40003)
    cap = host.capture([
        udp(rejected, a),                                   # before any acceptance: not DORV
        udp(dorvcap.datagram(1, 1, 5, payload=b"hi"), a),   # accepted, binds a
        udp(rejected, a),
        dorvcap.Packet(rejected, SERVER, a),                # the reverse direction
        udp(bytes.fromhex("00000000 00000000 05 01"), b),   # accepted, but the header is cut short
        udp(rejected, b),
        udp(bytes.fromhex("00000000 00000001"), b),         # even a broken base header
        udp(rejected, c),
    ])
    rows = host.fields(cap, "_ws.col.protocol", "dorv.seq", "_ws.expert.message")
    assert [r[:2] for r in rows] == [
        ["UDP", ""], ["DORV", "1"], ["DORV", "0"], ["DORV", "0"],
        ["DORV", "0"], ["DORV", "0"], ["DORV", "0"], ["UDP", ""],
    ]
    assert rows[4][2] != "" and rows[6][2] == "Malformed receive window varint"


# --- without a tree, with two passes, never to stderr -------------------------

def mixed_capture(host):
    packets = [udp(bytes.fromhex("00000001 00000002" + tail)) for tail, *_ in VARINTS]
    for hexdata, *_ in FAILURES:
        data = bytes.fromhex(hexdata)
        packets.append(dorvcap.Packet(data) if len(data) < 4 else udp(data))
    packets += [udp(dorvcap.datagram(7, 9, 5, payload=b"x" * n)) for n in (0, 1, 5)]
    return host.capture(packets)


COLUMNS = 'gui.column.format:"No.","%m","Protocol","%p","Info","%i"'


def summary(host, cap, *args):
    """Columns from the summary output, where tshark builds no tree."""
    out = host.tshark("-r", cap, "-d", f"udp.port=={PORT},dorv", "-T", "tabs", "-o", COLUMNS, *args)
    return [line.strip().split("\t") + [""] * (3 - len(line.strip().split("\t"))) for line in out.splitlines()]


def expert_counts(host, cap, *args):
    """(group, protocol, summary) -> frequency from the expert tap, which
    builds no tree either."""
    out = host.tshark("-r", cap, "-d", f"udp.port=={PORT},dorv", "-q", "-z", "expert", *args)
    counts = collections.Counter()
    for line in out.splitlines():
        words = line.split(None, 3)
        if len(words) == 4 and words[0].isdigit():
            counts[(words[1], words[2], words[3])] += int(words[0])
    return counts


def test_same_results_without_tree_and_with_two_passes(host):
    cap = mixed_capture(host)
    with_tree = host.fields(cap, "frame.number", "_ws.col.protocol", "_ws.col.info", "_ws.expert.message",
                            decode_as=PORT)
    assert len(with_tree) == len(VARINTS) + len(FAILURES) + 3
    columns = [r[:3] for r in with_tree]
    expected_experts = collections.Counter(("Malformed", "DORV", m) for r in with_tree for m in r[3].split("|") if m)
    malformed_frames = [[r[0]] for r in with_tree if r[3]]
    assert expected_experts and malformed_frames

    assert host.fields(cap, "frame.number", "_ws.col.protocol", "_ws.col.info", "_ws.expert.message",
                       decode_as=PORT, args=("-2",)) == with_tree
    assert summary(host, cap) == columns
    assert summary(host, cap, "-2") == columns
    assert expert_counts(host, cap) == expected_experts
    assert expert_counts(host, cap, "-2") == expected_experts
    assert host.fields(cap, "frame.number", args=("-Y", "dorv.malformed"), decode_as=PORT) == malformed_frames
