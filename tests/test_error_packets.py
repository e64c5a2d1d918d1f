"""ICMP and ICMPv6 errors quote the start of the datagram that caused them:
the host copies as much as it will and stops.  Inside such a quote the DORV
datagram ends where the quote ends; that is no fault of the datagram, so it
gets no Malformed entry, and the quoted copy neither binds a conversation
nor adds to Follow DORV Stream.  Outside error packets nothing changes.
"""

import pytest

from dorvtools import dorvcap

PORT = 9477
ENDPOINTS = {4: (("10.0.0.1", 40001), ("10.0.0.2", PORT)),
             6: (("2001:db8::1", 40001), ("2001:db8::2", PORT))}

# A handshake with a supported-header list: the base header in bytes 0 to 10
# (a 2-byte window), the Handshake header from 11 (Length at 11, entries at
# 12, 13 and 14-15, Next Header at 16), then a 3-byte payload.
DATAGRAM = dorvcap.datagram(0, 0, 1000, [(1, dorvcap.handshake_data([1, 2, 7000]))], b"abc")

# Quotes cut inside the base header, inside the extension header, and whole.
CUTS = {"inside the acknowledgment number": 6, "inside the receive window": 9, "after the base header": 11,
        "inside the supported headers": 13, "before the Next Header": 16, "inside the payload": 18,
        "whole": len(DATAGRAM)}


def quote(version, datagram, n):
    client, server = ENDPOINTS[version]
    return dorvcap.Packet(datagram, client, server, icmp_quote=n)


def datagram(version, data):
    client, server = ENDPOINTS[version]
    return dorvcap.Packet(data, client, server)


@pytest.mark.parametrize("version", [4, 6])
def test_quotes_cut_anywhere_raise_no_malformed_entry(host, version):
    cap = host.capture([quote(version, DATAGRAM, n) for n in CUTS.values()])
    rows = host.fields(cap, "icmp.type" if version == 4 else "icmpv6.type", "dorv.seq", "dorv.ack", "dorv.window",
                       "dorv.handshake.supported_header", "_ws.expert.message", "_ws.malformed", "_ws.col.info",
                       decode_as=PORT)
    assert len(rows) == len(CUTS)
    for (where, n), (icmp_type, seq, ack, window, entries, experts, malformed, info) in zip(CUTS.items(), rows):
        assert icmp_type == ("3" if version == 4 else "1"), where
        assert experts == "" and malformed == "", (where, experts)
        # what the quote holds is decoded, up to the first header it cuts
        assert (seq, ack, window) == ("0", "0" if n >= 8 else "", "1000" if n >= 10 else ""), where
        assert entries == ("1|2|7000" if n >= 16 else ""), where
        # the columns stay the error's
        assert not info.startswith("Seq="), where


def test_the_same_datagram_alone_is_still_malformed(host):
    cap = host.capture([datagram(4, DATAGRAM[:n]) for n in CUTS.values()])
    rows = host.fields(cap, "_ws.expert.message", decode_as=PORT)
    assert [r[0] for r in rows] == [
        "Missing acknowledgment number", "Malformed receive window varint",
        "Malformed or missing next header varint", "Expected 4 bytes of extension data, but only got 1",
        "Malformed or missing next header varint", "", ""]


@pytest.mark.parametrize("version", [4, 6])
def test_quote_binds_no_conversation(host, version):
    """A whole quoted handshake passes the heuristic inside the error; a later
    datagram of the quoted flow that the heuristic rejects (sequence number
    5, acknowledgment 0, no extension header) stays UDP, as it would without
    the error."""
    later = datagram(version, dorvcap.datagram(5, 0, 1000))
    cap = host.capture([quote(version, DATAGRAM, len(DATAGRAM)), later])
    rows = host.fields(cap, "frame.protocols", "dorv.seq")
    assert ":udp:dorv" in rows[0][0]      # the quote is decoded by the heuristic
    assert rows[1] == [rows[1][0], ""] and "dorv" not in rows[1][0]  # and bound nothing


def test_quote_adds_nothing_to_follow(host):
    """Follow DORV Stream shows the real datagrams' payloads only."""
    first = dorvcap.datagram(0, 0, 1000, [(1, dorvcap.handshake_data([1, 2]))], b"hi")
    cap = host.capture([datagram(4, first), quote(4, DATAGRAM, len(DATAGRAM)),
                        datagram(4, dorvcap.datagram(7, 9, 1000, payload=b"there"))])
    out = host.tshark("-r", cap, "-q", "-z", "follow,dorv,ascii,0")
    assert "hi" in out and "there" in out and "abc" not in out
