"""tools/dorvcap.py, the capture library and tool: the frames it writes as the
host reads them."""

import pytest

from conftest import dorvcap

V4 = (("10.0.0.1", 40001), ("10.0.0.2", 9477))
V6 = (("2001:db8::1", 40001), ("2001:db8::2", 9477))
DATAGRAM = dorvcap.datagram(7, 9, 1000, [(2, dorvcap.finrst_data(3, "bye"))], payload=b"payload")

# --- ICMP errors quoting a datagram --------------------------------------------

ICMP_CASES = [  # (endpoints, bytes of the datagram quoted)
    (V4, 0), (V4, 6), (V4, len(DATAGRAM)),
    (V6, 0), (V6, 9), (V6, len(DATAGRAM)),
]


def test_icmp_error_quotes_the_datagram(host):
    capture = host.capture([dorvcap.Packet(DATAGRAM, src, dst, icmp_quote=n) for (src, dst), n in ICMP_CASES])
    fields = ("frame.protocols", "icmp.type", "icmp.code", "icmp.checksum.status", "icmpv6.type", "icmpv6.code",
              "icmpv6.checksum.status", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "ip.len", "ipv6.plen",
              "udp.srcport", "udp.dstport", "udp.length", "data.data")
    # DORV off: the host's data dissector shows exactly the quoted bytes.
    rows = host.fields(capture, *fields, args=("--disable-protocol", "dorv"))
    udp_length = 8 + len(DATAGRAM)
    for ((src, dst), n), row in zip(ICMP_CASES, rows):
        got = dict(zip(fields, row))
        quoted = (20 if ":" not in src[0] else 40) + 8 + n  # the quote: IP and UDP headers, n bytes
        if ":" not in src[0]:
            want = {"frame.protocols": "eth:ethertype:ip:icmp:ip:udp" + (":data" if n else ""),
                    "icmp.type": "3", "icmp.code": "3", "icmp.checksum.status": "1",
                    # the error goes back to the sender; the quote keeps the lengths as sent
                    "ip.src": f"{dst[0]}|{src[0]}", "ip.dst": f"{src[0]}|{dst[0]}",
                    "ip.len": f"{20 + 8 + quoted}|{20 + udp_length}"}
        else:
            want = {"frame.protocols": "eth:ethertype:ipv6:icmpv6:ipv6:udp" + (":data" if n else ""),
                    "icmpv6.type": "1", "icmpv6.code": "4", "icmpv6.checksum.status": "1",
                    "ipv6.src": f"{dst[0]}|{src[0]}", "ipv6.dst": f"{src[0]}|{dst[0]}",
                    "ipv6.plen": f"{8 + quoted}|{udp_length}"}
        want.update({"udp.srcport": str(src[1]), "udp.dstport": str(dst[1]), "udp.length": str(udp_length),
                     "data.data": DATAGRAM[:n].hex()})
        assert {k: got[k] for k in want} == want, (src, n)


def test_icmp_error_is_shown_as_an_error_packet(host):
    # With DORV on the port, the quoted copy is decoded as DORV inside the error.
    capture = host.capture([dorvcap.Packet(DATAGRAM, *ends, icmp_quote=len(DATAGRAM)) for ends in (V4, V6)])
    rows = host.fields(capture, "_ws.col.protocol", "_ws.col.info", "dorv.seq", "dorv.finrst.msg", decode_as=9477)
    assert rows == [["ICMP", "Destination unreachable (Port unreachable)", "7", "bye"],
                    ["ICMPv6", "Destination Unreachable (Port unreachable)", "7", "bye"]]


def test_icmp_quote_and_snap_in_a_description(host):
    text = "\n".join([
        "A = 10.0.0.1:40001", "B = 10.0.0.2:9477",
        "A > B seq=7 ack=9 win=1000 payload=abcdefgh icmp-quote=12",
        "A > B seq=7 ack=9 win=1000 payload=abcdefgh icmp-quote=12 snap=10",  # snap counts in the quote
    ])
    capture = host.capture(text)
    rows = host.fields(capture, "frame.len", "frame.cap_len", "data.data", args=("--disable-protocol", "dorv"))
    whole = 14 + 20 + 8 + 20 + 8 + 12
    quoted = dorvcap.datagram(7, 9, 1000, payload=b"abcdefgh")[:12]
    assert rows == [[str(whole), str(whole), quoted.hex()], [str(whole), str(whole - 2), quoted[:10].hex()]]
