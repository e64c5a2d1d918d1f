#!/usr/bin/env python3
"""Write DORV captures (pcapng or pcap) from a short text description.

Each line of the description is one datagram (blank lines and # comments are
skipped):

    A = 10.0.0.1:40000                      name an endpoint (IPv4 or [IPv6]:port)
    B = [2001:db8::2]:7000
    A > B seq=0 ack=0 win=1000 handshake=1,2,DEBUG
    B > A seq=1 ack=1 win=1000 payload="hello"
    A > B seq=9 ack=9 win=1000 debug=aabb ext=7:cafe finrst=2:bye
    A > B raw=00000001000000014064           the datagram's bytes, as hex
    A > B seq=1 ack=1 win=5 payload-len=100 snap=20   store only 20 of its bytes
    A > B seq=1 ack=1 win=5 payload-len=100 icmp-quote=8   B's ICMP error
                                             quoting the first 8 bytes
    pdu raw=                                 an exported-PDU frame for "dorv"
                                             (the only way to hand the
                                             dissector an empty datagram)

Header words are taken in the order written and chained by their Next
Header fields: handshake=TYPES (comma-separated numbers, DEBUG allowed),
finrst (ordinary close), finrst=CODE or finrst=CODE:MESSAGE, debug=HEX,
ext=TYPE:HEX.  win=N/SIZE forces a varint size (1 to 4 bytes), as do
seq/ack for nothing (they are fixed 32-bit).  payload=TEXT, payload-hex=HEX,
payload-len=N (bytes 00 01 02 ...).  icmp-quote=N writes, in place of the
datagram, the ICMP or ICMPv6 Port Unreachable error that DST sends back to
SRC, quoting the datagram's IP and UDP headers and its first N bytes; snap=
then counts from the first quoted byte of the datagram.  Quote values with
spaces.

    tools/dorvcap.py description.txt out.pcapng
    tools/dorvcap.py - out.pcap < description.txt

As a library: varint(), datagram(), handshake_data(), finrst_data(),
Packet, write_capture().
"""

import argparse
import ipaddress
import shlex
import struct
import sys

DEBUG = 0x3FFFFFFD
LINKTYPE_ETHERNET = 1
LINKTYPE_UPPER_PDU = 252
EXP_PDU_TAG_DISSECTOR_NAME = 12


def varint(value, size=None):
    """Encode value as a DORV varint, in its shortest form or in size bytes."""
    if not 0 <= value <= 0x3FFFFFFF:
        raise ValueError(f"varint value out of range: {value}")
    if size is None:
        size = 1 if value < 0x40 else 2 if value < 0x4000 else 3 if value < 0x400000 else 4
    if not 1 <= size <= 4 or value >= 1 << (8 * size - 2):
        raise ValueError(f"{value} does not fit a {size}-byte varint")
    return ((size - 1) << (8 * size - 2) | value).to_bytes(size, "big")


def handshake_data(types):
    return b"".join(varint(t) for t in types)


def finrst_data(code=None, message=b""):
    if code is None:
        return b""
    if isinstance(message, str):
        message = message.encode("utf-8")
    return varint(code) + message


def datagram(seq=0, ack=0, win=0, headers=(), payload=b"", win_size=None):
    """A well-formed datagram: headers is a list of (type, data) pairs."""
    out = bytearray(struct.pack(">II", seq, ack))
    out += varint(win, win_size)
    types = [t for t, _ in headers]
    out += varint(types[0] if types else 0)
    for i, (_, data) in enumerate(headers):
        out += varint(len(data)) + data
        out += varint(types[i + 1] if i + 1 < len(types) else 0)
    return bytes(out + payload)


class Packet:
    """One datagram in a capture: UDP over Ethernet/IPv4 or IPv6 between two
    endpoints, or (src None) an exported-PDU frame naming the dissector.

    icmp_quote=N turns the UDP datagram into the ICMP (IPv4) or ICMPv6
    Destination Unreachable / Port Unreachable error that its destination
    sends back to its source, as a router or host does: the error quotes the
    datagram's IP and UDP headers whole (their lengths those of the datagram
    as sent) and the first N bytes of the DORV datagram."""

    def __init__(self, data, src=None, dst=None, snap=None, ts=None, icmp_quote=None):
        self.data = data
        self.src = src  # (address text, port)
        self.dst = dst
        self.snap = snap  # bytes of the frame to store (None: all)
        self.ts = ts
        if icmp_quote is not None and (src is None or not 0 <= icmp_quote <= len(data)):
            raise ValueError(f"icmp-quote={icmp_quote}: a UDP datagram quotes 0 to {len(data)} of its bytes")
        self.icmp_quote = icmp_quote


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


ETHERNET = bytes.fromhex("020000000002") + bytes.fromhex("020000000001")
ICMP_PORT_UNREACHABLE = (3, 3)    # ICMP type, code: Destination Unreachable, Port Unreachable
ICMPV6_PORT_UNREACHABLE = (1, 4)  # ICMPv6 type, code: Destination Unreachable, Port Unreachable


def _ip_packet(src, dst, proto, body):
    """An IPv4 or IPv6 header (version from the addresses) in front of body."""
    if src.version == 4:
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0x4000 if proto == 17 else 0, 64, proto, 0,
                         src.packed, dst.packed)
        return ip[:10] + struct.pack(">H", _checksum(ip)) + ip[12:] + body
    return struct.pack(">IHBB16s16s", 0x60000000, len(body), proto, 64, src.packed, dst.packed) + body


def _pseudo_header(src, dst, proto, length):
    if src.version == 4:
        return src.packed + dst.packed + struct.pack(">BBH", 0, proto, length)
    return src.packed + dst.packed + struct.pack(">I3xB", length, proto)


def _ip_udp(pkt):
    """(addresses, the IP packet carrying the datagram in UDP)."""
    src, dst = ipaddress.ip_address(pkt.src[0]), ipaddress.ip_address(pkt.dst[0])
    if src.version != dst.version:
        raise ValueError("both endpoints of a datagram must have the same IP version")
    length = 8 + len(pkt.data)
    udp = struct.pack(">HHHH", pkt.src[1], pkt.dst[1], length, 0) + pkt.data
    csum = _checksum(_pseudo_header(src, dst, 17, length) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", csum) + udp[8:]
    return src, dst, _ip_packet(src, dst, 17, udp)


def _udp_frame(pkt):
    src, dst, packet = _ip_udp(pkt)
    if pkt.icmp_quote is not None:
        # The error goes back from the datagram's destination to its source,
        # quoting the IP and UDP headers whole and the datagram's first bytes.
        quote = packet[: len(packet) - len(pkt.data) + pkt.icmp_quote]
        if src.version == 4:
            icmp = struct.pack(">BBHI", *ICMP_PORT_UNREACHABLE, 0, 0) + quote
            icmp = icmp[:2] + struct.pack(">H", _checksum(icmp)) + icmp[4:]
            packet = _ip_packet(dst, src, 1, icmp)
        else:
            icmp = struct.pack(">BBHI", *ICMPV6_PORT_UNREACHABLE, 0, 0) + quote
            csum = _checksum(_pseudo_header(dst, src, 58, len(icmp)) + icmp)
            icmp = icmp[:2] + struct.pack(">H", csum) + icmp[4:]
            packet = _ip_packet(dst, src, 58, icmp)
    return ETHERNET + struct.pack(">H", 0x0800 if src.version == 4 else 0x86DD) + packet


def _pdu_frame(pkt):
    name = b"dorv"
    padded = name + b"\0" * (-len(name) % 4)
    return struct.pack(">HH", EXP_PDU_TAG_DISSECTOR_NAME, len(name)) + padded + b"\0\0\0\0" + pkt.data


def _frames(packets):
    for i, pkt in enumerate(packets):
        frame = _pdu_frame(pkt) if pkt.src is None else _udp_frame(pkt)
        link = LINKTYPE_UPPER_PDU if pkt.src is None else LINKTYPE_ETHERNET
        stored = frame if pkt.snap is None else frame[: pkt.snap]
        ts = pkt.ts if pkt.ts is not None else 1_700_000_000 + i * 0.001
        yield link, ts, stored, len(frame)


def write_capture(path_or_file, packets, fmt=None):
    """Write packets as pcapng (default) or pcap (fmt "pcap", or a .pcap path)."""
    if fmt is None:
        fmt = "pcap" if isinstance(path_or_file, str) and path_or_file.endswith(".pcap") else "pcapng"
    own = isinstance(path_or_file, str)
    f = open(path_or_file, "wb") if own else path_or_file
    try:
        (_write_pcap if fmt == "pcap" else _write_pcapng)(f, list(_frames(packets)))
    finally:
        if own:
            f.close()


def _write_pcap(f, frames):
    links = {link for link, *_ in frames} or {LINKTYPE_ETHERNET}
    if len(links) > 1:
        raise ValueError("pcap holds one link type: write pcapng to mix exported-PDU and UDP frames")
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, links.pop()))
    for _, ts, stored, length in frames:
        sec, usec = int(ts), round((ts - int(ts)) * 1e6)
        f.write(struct.pack("<IIII", sec, usec, len(stored), length) + stored)


def _block(kind, body):
    body += b"\0" * (-len(body) % 4)
    total = 12 + len(body)
    return struct.pack("<II", kind, total) + body + struct.pack("<I", total)


def _write_pcapng(f, frames):
    f.write(_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
    interfaces = {}
    for link, *_ in frames:
        if link not in interfaces:
            interfaces[link] = len(interfaces)
            f.write(_block(1, struct.pack("<HHI", link, 0, 262144)))
    for link, ts, stored, length in frames:
        micros = round(ts * 1e6)
        f.write(_block(6, struct.pack("<IIIII", interfaces[link], micros >> 32, micros & 0xFFFFFFFF,
                                      len(stored), length) + stored))


# --- the text description ----------------------------------------------------

def _number(text):
    return DEBUG if text.upper() == "DEBUG" else int(text, 0)


def _endpoint(text):
    if text.startswith("["):
        addr, _, port = text[1:].partition("]:")
    else:
        addr, _, port = text.rpartition(":")
    ipaddress.ip_address(addr)
    return addr, int(port)


def parse_line(words, endpoints):
    """One datagram line, as shell-like words: returns a Packet."""
    if words[0] == "pdu":
        src = dst = None
        words = words[1:]
    else:
        if len(words) < 3 or words[1] != ">":
            raise ValueError("a datagram line starts with SRC > DST (or pdu)")
        src, dst = endpoints[words[0]], endpoints[words[2]]
        words = words[3:]
    fields = {"seq": 0, "ack": 0, "win": 0}
    win_size = None
    headers, payload, raw, snap, quote = [], b"", None, None, None
    for word in words:
        key, has_value, value = word.partition("=")
        if key in ("seq", "ack"):
            fields[key] = _number(value)
        elif key == "win":
            win, _, size = value.partition("/")
            fields["win"], win_size = _number(win), int(size) if size else None
        elif key == "handshake":
            headers.append((1, handshake_data(_number(t) for t in value.split(",") if t)))
        elif key == "finrst":
            code, _, message = value.partition(":")
            headers.append((2, finrst_data(_number(code), message) if has_value else b""))
        elif key == "debug":
            headers.append((DEBUG, bytes.fromhex(value)))
        elif key == "ext":
            kind, _, data = value.partition(":")
            headers.append((_number(kind), bytes.fromhex(data)))
        elif key == "payload":
            payload = value.encode("utf-8")
        elif key == "payload-hex":
            payload = bytes.fromhex(value)
        elif key == "payload-len":
            payload = bytes(i & 0xFF for i in range(int(value)))
        elif key == "raw":
            raw = bytes.fromhex(value)
        elif key == "snap":
            snap = int(value)
        elif key == "icmp-quote":
            quote = int(value)
        else:
            raise ValueError(f"unknown word {word!r}")
    data = raw if raw is not None else datagram(headers=headers, payload=payload, win_size=win_size, **fields)
    pkt = Packet(data, src, dst, None, icmp_quote=quote)
    if snap is not None:  # counted from the datagram's first byte
        frame = _pdu_frame(pkt) if src is None else _udp_frame(pkt)
        pkt.snap = snap + len(frame) - (len(data) if quote is None else quote)
    return pkt


def parse_description(text):
    endpoints, packets = {}, []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            words = shlex.split(line, comments=True)
            if not words:
                continue
            if len(words) == 3 and words[1] == "=":
                endpoints[words[0]] = _endpoint(words[2])
                continue
            packets.append(parse_line(words, endpoints))
        except (ValueError, KeyError) as e:
            raise SystemExit(f"line {number}: {e}: {line.strip()}")
    return packets


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Write a DORV capture from a text description of datagrams.",
        epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("description", help="the description file, or - for standard input")
    parser.add_argument("output", help="the capture to write (.pcap for pcap, else pcapng)")
    parser.add_argument("--format", choices=("pcap", "pcapng"), help="capture format (default: by extension)")
    args = parser.parse_args(argv)
    text = sys.stdin.read() if args.description == "-" else open(args.description, encoding="utf-8").read()
    packets = parse_description(text)
    write_capture(args.output, packets, args.format)
    print(f"{args.output}: {len(packets)} datagrams", file=sys.stderr)


if __name__ == "__main__":
    main()
