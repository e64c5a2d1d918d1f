"""Write DORV captures (pcapng or pcap) from a short text description.

    tools/dorvcap.py description.txt out.pcapng
    tools/dorvcap.py - out.pcap < description.txt      (- reads standard input)
    tools/dorvcap.py description.txt - | tshark -r -    (- writes standard output)

Each line of a description names an endpoint or describes one datagram;
blank lines and # comments are skipped:

    A = 10.0.0.1:40000                  an endpoint: IPv4:PORT or [IPv6]:PORT
    B = 10.0.0.2:7000
    A > B seq=0 ack=0 win=1000 handshake=1,2,DEBUG
    B > A seq=1 ack=1 win=1000 payload="hello"
    A > B seq=9 ack=9 win=1000 debug=aabb ext=7:cafe finrst=2:bye
    A > B raw=00000001000000014064      the datagram's bytes, as hex
    A > B seq=1 ack=1 payload-len=100 snap=20       store only 20 of its bytes
    A > B seq=1 ack=1 payload-len=100 icmp-quote=8  B's ICMP error quoting it
    pdu raw=                            an exported-PDU frame for "dorv"

The words of a datagram line:

  seq=N ack=N    sequence and acknowledgment numbers, 0 to 4294967295 (always
                 4 bytes); 0 when not given
  win=N          receive window, 0 to 1073741823, in its shortest varint; 0 when
                 not given.  win=N/SIZE writes it in SIZE bytes (1 to 4)
  <one line per form of each typed header, from HEADER_TYPES>
  ext=TYPE:HEX   a header of any type (1 to 1073741823) with this data
  payload=TEXT, payload-hex=HEX, payload-len=N (bytes 00 01 02 ...)
                 the payload (one of the three; none: no payload)
  raw=HEX        the datagram's bytes, in place of all the words above
  snap=N         store at most N bytes of the datagram (the headers in front
                 of it are always stored whole)
  icmp-quote=N   write, in place of the datagram, the ICMP (IPv4) or ICMPv6
                 Port Unreachable error that DST sends back to SRC, quoting the
                 datagram's IP and UDP headers whole and its first N bytes;
                 snap= then counts from the first quoted byte of the datagram

Header words (<the header words>) may repeat and are chained in
the order written; every other word may be given once.  Numbers are decimal
or 0x hex; a header type may also be written by its typed header's word
(<the typed headers' words, in capitals>).  Quote values that hold spaces:
payload="two words".  A line "pdu WORDS" writes an exported-PDU frame that
hands the datagram to the DORV dissector without UDP around it (the only way
to hand it an empty datagram: "pdu raw=").  pcap holds one kind of frame,
pcapng both.  Frames are 1 ms apart.  A description with a bad line writes
nothing: each bad line is reported as "line N: ..." and the exit status is 2.

As a library (from dorvtools import dorvcap: the tests, bench/, fuzz/ and
fuzzcap): the typed
header types in HEADER_TYPES; datagrams with varint(), datagram(),
handshake_data(), finrst_data(), long_chain(); frames
with Packet (UDP over IPv4 or IPv6, ICMP errors, exported PDUs) or, for bulk
output, udp_frame(); files with write_capture() or CaptureWriter; reading
back with pcapng_packets().
"""

import argparse
import io
import ipaddress
import os
import shlex
import struct
import sys
from typing import Callable, NamedTuple

# --- datagrams -----------------------------------------------------------------

# The typed header types (their table, HEADER_TYPES, is under "the text
# description" below).
HANDSHAKE = 1
FINRST = 2
DEBUG = 0x3FFFFFFD
VARINT_MAX = 0x3FFFFFFF


def varint(value, size=None):
    """Encode value as a DORV varint, in its shortest form or in size bytes."""
    if not 0 <= value <= VARINT_MAX:
        raise ValueError(f"{value} is not a varint value (0 to {VARINT_MAX})")
    if size is None:
        size = 1 if value < 0x40 else 2 if value < 0x4000 else 3 if value < 0x400000 else 4
    if not 1 <= size <= 4 or value >= 1 << (8 * size - 2):
        raise ValueError(f"{value} does not fit a {size}-byte varint")
    return ((size - 1) << (8 * size - 2) | value).to_bytes(size, "big")


# encode, where a writer takes it, writes each varint: varint() by default
# (the shortest form); fuzzcap hands in one that picks longer forms.

def handshake_data(types, encode=varint):
    """A Handshake header's data: the supported header types."""
    return b"".join(encode(t) for t in types)


def finrst_data(code=None, message=b"", encode=varint):
    """A FIN/RST header's data: none for an ordinary close, else the error
    code and a message (text or bytes)."""
    if code is None:
        return b""
    if isinstance(message, str):
        message = message.encode("utf-8")
    return encode(code) + message


def datagram(seq=0, ack=0, win=0, headers=(), payload=b"", win_size=None, encode=varint):
    """A datagram: headers is a list of (type, data) pairs, chained in that
    order; win_size, when given, is the window's varint size."""
    out = bytearray(struct.pack(">II", seq, ack))
    out += encode(win) if win_size is None else varint(win, win_size)
    types = [t for t, _ in headers]
    out += encode(types[0] if types else 0)
    for i, (_, data) in enumerate(headers):
        out += encode(len(data)) + data
        out += encode(types[i + 1] if i + 1 < len(types) else 0)
    return bytes(out + payload)


def long_chain(count, htype, seq, ack, win, payload=b""):
    """A datagram whose chain holds count headers of type htype, each with
    Length 0 (the shortest header there is), then the payload."""
    entry = varint(htype)
    return struct.pack(">II", seq, ack) + varint(win) + entry + (b"\0" + entry) * (count - 1) + b"\0\0" + payload


# --- frames --------------------------------------------------------------------

LINKTYPE_ETHERNET = 1
LINKTYPE_UPPER_PDU = 252

ETHERNET_HEADER, IPV4_HEADER, IPV6_HEADER, UDP_HEADER = 14, 20, 40, 8
ETH_IPV4_UDP = ETHERNET_HEADER + IPV4_HEADER + UDP_HEADER  # bytes in front of a datagram over IPv4
ETH_IPV6_UDP = ETHERNET_HEADER + IPV6_HEADER + UDP_HEADER
MAX_UDP_PAYLOAD = {4: 0xFFFF - IPV4_HEADER - UDP_HEADER, 6: 0xFFFF - UDP_HEADER}
MAX_FRAME = 262144  # the snap length the files declare

_MACS = bytes.fromhex("020000000002" "020000000001")
_ETH_IPV4, _ETH_IPV6 = _MACS + b"\x08\x00", _MACS + b"\x86\xdd"
ICMP_PORT_UNREACHABLE = (3, 3)    # type, code: Destination Unreachable, Port Unreachable
ICMPV6_PORT_UNREACHABLE = (1, 4)  # type, code: Destination Unreachable, Port Unreachable

# Exported-PDU tags (wsutil/exported_pdu_tlvs.h) and port types
EXP_PDU_TAG_DISSECTOR_NAME = 12
EXP_PDU_TAG_IPV4_SRC, EXP_PDU_TAG_IPV4_DST, EXP_PDU_TAG_IPV6_SRC, EXP_PDU_TAG_IPV6_DST = 20, 21, 22, 23
EXP_PDU_TAG_PORT_TYPE, EXP_PDU_TAG_SRC_PORT, EXP_PDU_TAG_DST_PORT = 24, 25, 26
EXP_PDU_PT_TCP, EXP_PDU_PT_UDP = 2, 3


def ones_sum(data):
    """The ones' complement sum of data as 16-bit big-endian words.  2**16 is
    1 modulo 0xFFFF, so the sum is the whole number modulo 0xFFFF (computed
    in C by Python's big integers, far faster than a loop over words)."""
    if len(data) % 2:
        data += b"\0"
    n = int.from_bytes(data, "big")
    s = n % 0xFFFF
    return 0xFFFF if s == 0 and n else s


def checksum(data):
    """The Internet checksum of data (IP header, ICMP, UDP with its pseudo-header)."""
    return ~ones_sum(data) & 0xFFFF


def _ip_header(src, dst, proto, length, flags=0):
    """An IPv4 or IPv6 header (by the packed addresses' size) for length
    bytes behind it."""
    if len(src) == 4:
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, IPV4_HEADER + length, 0, flags, 64, proto, 0, src, dst)
        return ip[:10] + struct.pack(">H", checksum(ip)) + ip[12:]
    return struct.pack(">IHBB16s16s", 0x60000000, length, proto, 64, src, dst)


def ip_udp_packet(src, dst, payload):
    """The IP packet carrying payload in UDP from src to dst, (packed address,
    port) each; 4- or 16-byte addresses, checksums computed."""
    (sa, sp), (da, dp) = src, dst
    length = UDP_HEADER + len(payload)
    if len(sa) == 4:
        pseudo = struct.pack(">4s4sBBHHHHH", sa, da, 0, 17, length, sp, dp, length, 0)
    else:
        pseudo = struct.pack(">16s16sI3xBHHHH", sa, da, length, 17, sp, dp, length, 0)
    udp = struct.pack(">HHHH", sp, dp, length, checksum(pseudo + payload) or 0xFFFF)
    return _ip_header(sa, da, 17, length, 0x4000) + udp + payload


def udp_frame(src, dst, payload):
    """An Ethernet frame carrying payload in UDP (see ip_udp_packet): the bulk
    path, with no checks."""
    return (_ETH_IPV4 if len(src[0]) == 4 else _ETH_IPV6) + ip_udp_packet(src, dst, payload)


def icmp_error_frame(src, dst, payload, quoted):
    """The Port Unreachable error that dst sends back to src for the UDP
    datagram payload: ICMP for IPv4, ICMPv6 for IPv6, quoting the datagram's
    IP and UDP headers and its first quoted bytes."""
    packet = ip_udp_packet(src, dst, payload)
    quote = packet[: len(packet) - len(payload) + quoted]
    sa, da = src[0], dst[0]
    if len(sa) == 4:
        icmp = struct.pack(">BB", *ICMP_PORT_UNREACHABLE) + b"\0" * 6 + quote
        icmp = icmp[:2] + struct.pack(">H", checksum(icmp)) + icmp[4:]
        return _ETH_IPV4 + _ip_header(da, sa, 1, len(icmp)) + icmp
    icmp = struct.pack(">BB", *ICMPV6_PORT_UNREACHABLE) + b"\0" * 6 + quote
    pseudo = struct.pack(">16s16sI3xB", da, sa, len(icmp), 58)
    icmp = icmp[:2] + struct.pack(">H", checksum(pseudo + icmp)) + icmp[4:]
    return _ETH_IPV6 + _ip_header(da, sa, 58, len(icmp)) + icmp


def _tag(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def pdu_header(src=None, dst=None, port_type=None):
    """The exported-PDU tags that hand a frame's bytes to the "dorv"
    dissector, with the endpoints' addresses and ports (packed address,
    port) and a port type when given; ends with the end-of-options tag."""
    out = _tag(EXP_PDU_TAG_DISSECTOR_NAME, b"dorv")
    for ep, v4_tag, v6_tag in ((src, EXP_PDU_TAG_IPV4_SRC, EXP_PDU_TAG_IPV6_SRC),
                               (dst, EXP_PDU_TAG_IPV4_DST, EXP_PDU_TAG_IPV6_DST)):
        if ep:
            out += _tag(v4_tag if len(ep[0]) == 4 else v6_tag, ep[0])
    if port_type is not None:
        out += _tag(EXP_PDU_TAG_PORT_TYPE, struct.pack(">I", port_type))
    if src and dst:
        out += _tag(EXP_PDU_TAG_SRC_PORT, struct.pack(">I", src[1])) + _tag(EXP_PDU_TAG_DST_PORT,
                                                                            struct.pack(">I", dst[1]))
    return out + b"\0\0\0\0"


def _endpoint(ep, role):
    """(address text, port) as (packed address, port), checked."""
    try:
        address = ipaddress.ip_address(ep[0])
    except ValueError:
        raise ValueError(f"the {role} address {ep[0]!r} is neither IPv4 nor IPv6") from None
    if not isinstance(ep[1], int) or not 0 <= ep[1] <= 0xFFFF:
        raise ValueError(f"the {role} port {ep[1]!r} is not 0 to 65535")
    return address.packed, ep[1]


class Packet:
    """One datagram in a capture.

    With src and dst, (address text, port) each: UDP over Ethernet and IPv4
    or IPv6 (both endpoints of one version).  Without them, or with pdu=True:
    an exported-PDU frame naming the "dorv" dissector, carrying the endpoints
    (of any versions) and port_type (EXP_PDU_PT_UDP, ...) when given.

    snap: bytes of the frame to store (None: all).  ts: seconds since the
    epoch (None: 1 ms after the previous frame).  icmp_quote=N: in place of
    the UDP datagram, the ICMP (IPv4) or ICMPv6 Port Unreachable error that
    dst sends back to src, as a host or router does: it quotes the
    datagram's IP and UDP headers whole (their lengths those of the datagram
    as sent) and the first N bytes of the datagram."""

    def __init__(self, data, src=None, dst=None, snap=None, ts=None, icmp_quote=None, pdu=False, port_type=None):
        self.data, self.src, self.dst, self.snap, self.ts = data, src, dst, snap, ts
        self.icmp_quote, self.port_type = icmp_quote, port_type
        self.pdu = pdu or src is None
        self._src = _endpoint(src, "source") if src else None
        self._dst = _endpoint(dst, "destination") if dst else None
        if snap is not None and snap < 0:
            raise ValueError(f"snap={snap}: a frame stores 0 or more bytes")
        if self.pdu:
            if icmp_quote is not None:
                raise ValueError("icmp-quote: an exported-PDU frame carries no UDP datagram to quote")
            if len(pdu_header(self._src, self._dst, port_type)) + len(data) > MAX_FRAME:
                raise ValueError(f"a frame holds at most {MAX_FRAME} bytes")
            return
        if port_type is not None:
            raise ValueError("port_type: only an exported-PDU frame carries one")
        if dst is None:
            raise ValueError("a UDP datagram needs a destination as well as a source")
        version = 4 if len(self._src[0]) == 4 else 6
        if len(self._dst[0]) != len(self._src[0]):
            raise ValueError("a UDP datagram's endpoints must be of one IP version: "
                             f"{src[0]} is IPv{version}, {dst[0]} is IPv{10 - version}")
        if len(data) > MAX_UDP_PAYLOAD[version]:
            raise ValueError(f"{len(data)} bytes do not fit a UDP datagram over IPv{version} "
                             f"(at most {MAX_UDP_PAYLOAD[version]})")
        if icmp_quote is not None and not 0 <= icmp_quote <= len(data):
            raise ValueError(f"icmp-quote={icmp_quote}: the error quotes 0 to {len(data)} bytes of the datagram")

    @property
    def link(self):
        return LINKTYPE_UPPER_PDU if self.pdu else LINKTYPE_ETHERNET

    def frame(self):
        """(the frame's bytes, offset of the datagram's first byte in it)."""
        if self.pdu:
            head = pdu_header(self._src, self._dst, self.port_type)
            return head + self.data, len(head)
        if self.icmp_quote is not None:
            frame = icmp_error_frame(self._src, self._dst, self.data, self.icmp_quote)
            return frame, len(frame) - self.icmp_quote
        return udp_frame(self._src, self._dst, self.data), ETH_IPV4_UDP if len(self._src[0]) == 4 else ETH_IPV6_UDP


# --- capture files -------------------------------------------------------------

FIRST_TIMESTAMP = 1_700_000_000  # seconds: 2023-11-14 22:13:20 UTC


def _block(kind, body):
    body += b"\0" * (-len(body) % 4)
    total = 12 + len(body)
    return struct.pack("<II", kind, total) + body + struct.pack("<I", total)


class CaptureWriter:
    """Writes frames one at a time to a pcapng (default) or pcap file (a path
    or a binary file object).  links: the link types declared up front, in
    this order (pcap: the one link type of every frame); pcapng declares any
    other link type when its first frame comes."""

    def __init__(self, path_or_file, fmt="pcapng", links=(LINKTYPE_ETHERNET,)):
        if fmt not in ("pcap", "pcapng"):
            raise ValueError(f"format {fmt!r}: pcap or pcapng")
        self.own = isinstance(path_or_file, (str, os.PathLike))
        self.f = open(path_or_file, "wb", buffering=1 << 20) if self.own else path_or_file
        self.pcapng = fmt == "pcapng"
        self.interfaces = {}
        if self.pcapng:
            self.f.write(_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
            for link in links:
                self._interface(link)
        else:
            if len(links) != 1:
                raise ValueError("pcap holds one link type: write pcapng to mix exported-PDU and UDP frames")
            self.link = links[0]
            self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, MAX_FRAME, self.link))

    def _interface(self, link):
        self.interfaces[link] = len(self.interfaces)
        self.f.write(_block(1, struct.pack("<HHI", link, 0, MAX_FRAME)))
        return self.interfaces[link]

    def write(self, frame, micros, length=None, link=LINKTYPE_ETHERNET):
        """One frame: its stored bytes, its time in microseconds since the
        epoch, its length on the wire (None: as stored)."""
        length = len(frame) if length is None else length
        if self.pcapng:
            iface = self.interfaces.get(link)
            if iface is None:
                iface = self._interface(link)
            self.f.write(_block(6, struct.pack("<IIIII", iface, micros >> 32, micros & 0xFFFFFFFF,
                                               len(frame), length) + frame))
        elif link != self.link:
            raise ValueError("pcap holds one link type: write pcapng to mix exported-PDU and UDP frames")
        else:
            self.f.write(struct.pack("<IIII", micros // 1_000_000, micros % 1_000_000, len(frame), length))
            self.f.write(frame)

    def close(self):
        if self.own:
            self.f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_capture(path_or_file, packets, fmt=None):
    """Write packets as pcapng (default) or pcap (fmt "pcap", or a .pcap path)."""
    if fmt is None:
        named = isinstance(path_or_file, (str, os.PathLike))
        fmt = "pcap" if named and os.fspath(path_or_file).endswith(".pcap") else "pcapng"
    packets = list(packets)
    links = list(dict.fromkeys(p.link for p in packets)) or [LINKTYPE_ETHERNET]
    with CaptureWriter(path_or_file, fmt, links) as w:
        for i, pkt in enumerate(packets):
            frame, _ = pkt.frame()
            stored = frame if pkt.snap is None else frame[: pkt.snap]
            ts = pkt.ts if pkt.ts is not None else FIRST_TIMESTAMP + i * 0.001
            w.write(stored, round(ts * 1e6), len(frame), pkt.link)


def pcapng_packets(data):
    """The enhanced packet blocks of a pcapng file's bytes, in order: (offset
    of the packet's bytes in data, its captured length)."""
    off = 0
    while off + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, off)
        if length < 12:
            break
        if kind == 6:
            yield off + 28, struct.unpack_from("<I", data, off + 20)[0]
        off += length


# --- the text description --------------------------------------------------------

class DescriptionError(ValueError):
    """A description with bad lines; str() gives one "line N: ..." per line."""


class UnreadableDescription(OSError):
    """A description that cannot be read; str() gives the line to say."""


def shown(name):
    """A file name as a message shows it, on one line: as it is, or, where
    it holds a line break or another unprintable character, as a Python
    string literal."""
    return name if name.isprintable() else repr(name)


def read_description(path):
    """The text of the description at path, or of standard input for "-"."""
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise UnreadableDescription(f"cannot read {shown(path)}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise UnreadableDescription(f"cannot read {shown(path)}: it is not UTF-8 text") from None


WORDS_ONCE = ("seq", "ack", "win", "payload", "payload-hex", "payload-len", "raw", "snap", "icmp-quote")
PAYLOAD_WORDS = ("payload", "payload-hex", "payload-len")


def _number(word, text, low, high, types=False):
    """text as a number from low to high; with types, a typed header's word
    (any case) stands for its type."""
    if types and text.upper() in TYPE_WORDS:
        return TYPE_WORDS[text.upper()]
    try:
        value = int(text, 0)
    except ValueError:
        raise ValueError(f"{word}: {text!r} is not a number") from None
    if not low <= value <= high:
        raise ValueError(f"{word}: {value} is not {low} to {high}")
    return value


def _hex(word, text):
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise ValueError(f"{word}: {text!r} is not hexadecimal bytes") from None


# --- the typed headers ------------------------------------------------------
#
# One row per header type whose data has a shape of its own: its number, its
# word in a description, its name in --help and the shape of its data.  The
# description's parser, its --help lines and fuzzcap's random data
# are made from these rows; every other type is written with ext=TYPE:HEX.

class Shape(NamedTuple):
    """A shape of header data: the forms a description writes it in, each
    (syntax, where {w} is the word; what it writes, after "a NAME header"),
    and read(word as written, whether it has a value, the value), which
    returns the data."""
    name: str
    forms: tuple
    read: Callable[[str, bool, str], bytes]


def _read_types(word, has_value, value):
    return handshake_data(_number(word, t, 0, VARINT_MAX, types=True) for t in value.split(",") if t)


def _read_close(word, has_value, value):
    if not has_value:
        return finrst_data()
    code, _, message = value.partition(":")
    return finrst_data(_number(word, code, 0, VARINT_MAX), message)


TYPE_LIST = Shape("type list", (("{w}=T,T", "listing supported header types"),), _read_types)
CLOSE = Shape("close", (("{w}", "of an ordinary close (no data)"),
                        ("{w}=CODE, {w}=CODE:MESSAGE", "with an error code")), _read_close)
OPAQUE = Shape("opaque", (("{w}=HEX", "with this data"),), lambda word, has_value, value: _hex(word, value))


class HeaderType(NamedTuple):
    number: int
    word: str       # in a description (handshake=1,2) and, in capitals, for the type in a list
    name: str       # in --help: "a Handshake header ..."
    shape: Shape


HEADER_TYPES = (
    HeaderType(HANDSHAKE, "handshake", "Handshake", TYPE_LIST),
    HeaderType(FINRST, "finrst", "FIN/RST", CLOSE),
    HeaderType(DEBUG, "debug", "DEBUG", OPAQUE),
)
TYPED_WORDS = {t.word: t for t in HEADER_TYPES}
TYPE_WORDS = {t.word.upper(): t.number for t in HEADER_TYPES}


def typed_header_help():
    """The --help lines of the typed headers' words, one per form."""
    lines = []
    for t in HEADER_TYPES:
        for syntax, writes in t.shape.forms:
            syntax = syntax.format(w=t.word)
            gap = " " * (15 - len(syntax)) if len(syntax) <= 13 else "   "
            lines.append(f"  {syntax}{gap}a {t.name} header {writes}")
    return "\n".join(lines)


def _parse_endpoint(text):
    if text.startswith("["):
        addr, sep, port = text[1:].partition("]:")
    else:
        addr, sep, port = text.rpartition(":")
        if ":" in addr:
            raise ValueError(f"{text!r}: write an IPv6 endpoint as [ADDRESS]:PORT")
    if not sep or not port.isdigit():
        raise ValueError(f"{text!r}: an endpoint is IPv4:PORT or [IPv6]:PORT")
    try:
        address = ipaddress.ip_address(addr)
    except ValueError:
        raise ValueError(f"{text!r}: {addr!r} is neither an IPv4 nor an IPv6 address") from None
    if int(port) > 0xFFFF:
        raise ValueError(f"{text!r}: port {int(port)} is not 0 to 65535")
    return str(address), int(port)


def _lookup(name, endpoints):
    if name not in endpoints:
        raise ValueError(f"no endpoint named {name!r} (define it first: {name} = ADDRESS:PORT)")
    return endpoints[name]


def parse_line(words, endpoints):
    """One datagram line, as shell-like words: returns a Packet."""
    if words[0] == "pdu":
        src = dst = None
        words = words[1:]
    else:
        if len(words) < 3 or words[1] != ">":
            raise ValueError("a datagram line starts with SRC > DST (or pdu)")
        src, dst = _lookup(words[0], endpoints), _lookup(words[2], endpoints)
        if src == dst:
            raise ValueError(f"{words[0]} > {words[2]}: a datagram from an endpoint to itself")
        words = words[3:]
    given = {}
    headers = []
    for word in words:
        key, has_value, value = word.partition("=")
        if key in WORDS_ONCE:
            if key in given:
                raise ValueError(f"{key}= given twice")
            if not has_value:
                raise ValueError(f"{key} needs a value: {key}=...")
            given[key] = value
        elif key in TYPED_WORDS:
            typed = TYPED_WORDS[key]
            headers.append((typed.number, typed.shape.read(word, bool(has_value), value)))
        elif key == "ext":
            kind, colon, data = value.partition(":")
            if not colon:
                raise ValueError(f"{word}: write ext=TYPE:HEX")
            headers.append((_number(word, kind, 1, VARINT_MAX, types=True), _hex(word, data)))
        else:
            raise ValueError(f"unknown word {word!r}")
    payloads = [k for k in PAYLOAD_WORDS if k in given]
    if len(payloads) > 1:
        raise ValueError(f"{' and '.join(k + '=' for k in payloads)}: give the payload once")
    if "raw" in given:
        built = [k + "=" for k in ("seq", "ack", "win", *payloads) if k in given]
        built += ["header words"] if headers else []
        if built:
            raise ValueError(f"raw= gives the whole datagram: it takes no {', '.join(built)}")
        data = _hex("raw=" + given["raw"], given["raw"])
    else:
        payload = b""
        if "payload" in given:
            payload = given["payload"].encode("utf-8")
        elif "payload-hex" in given:
            payload = _hex("payload-hex=" + given["payload-hex"], given["payload-hex"])
        elif "payload-len" in given:
            payload = bytes(i & 0xFF for i in range(_number("payload-len", given["payload-len"], 0, MAX_FRAME)))
        win, _, size = given.get("win", "0").partition("/")
        win_size = _number("win=" + given["win"], size, 1, 4) if size else None
        try:
            data = datagram(_number("seq", given.get("seq", "0"), 0, 0xFFFFFFFF),
                            _number("ack", given.get("ack", "0"), 0, 0xFFFFFFFF),
                            _number("win", win, 0, VARINT_MAX), headers, payload, win_size)
        except ValueError as e:
            raise ValueError(f"win={given['win']}: {e}" if size else str(e)) from None
    quote = _number("icmp-quote", given["icmp-quote"], 0, len(data)) if "icmp-quote" in given else None
    pkt = Packet(data, src, dst, icmp_quote=quote)
    if "snap" in given:  # counted from the datagram's first byte
        _, offset = pkt.frame()
        pkt.snap = offset + _number("snap", given["snap"], 0, MAX_FRAME)
    return pkt


def parse_description(text):
    """The packets of a description; DescriptionError naming every bad line."""
    endpoints, packets, errors = {}, [], []
    defined = {}  # endpoint name: line number
    for number, line in enumerate(text.splitlines(), 1):
        try:
            words = shlex.split(line, comments=True)
            if not words:
                continue
            if len(words) >= 2 and words[1] == "=":
                if len(words) != 3:
                    raise ValueError("an endpoint line is NAME = ADDRESS:PORT")
                name = words[0]
                if name in defined:
                    raise ValueError(f"endpoint {name!r} is already defined on line {defined[name]}")
                if name in ("pdu", ">"):
                    raise ValueError(f"{name!r} cannot name an endpoint")
                defined[name] = number
                endpoints[name] = _parse_endpoint(words[2])
                continue
            packets.append(parse_line(words, endpoints))
        except ValueError as e:
            errors.append(f"line {number}: {e}")
    if errors:
        raise DescriptionError("\n".join(errors))
    return packets


def help_text():
    """The module's description of the tool, with the typed headers' lines
    and words filled in: the epilog of --help."""
    text = __doc__.split("\n\n", 1)[1].split("\nAs a library")[0]
    text = text.replace("  <one line per form of each typed header, from HEADER_TYPES>", typed_header_help())
    text = text.replace("<the header words>", ", ".join([*TYPED_WORDS, "ext"]))
    return text.replace("<the typed headers' words, in capitals>", ", ".join(TYPE_WORDS))


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="tools/dorvcap.py", description="Write a DORV capture from a text description of datagrams.",
        epilog=help_text(),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("description", help="the description file, or - for standard input")
    parser.add_argument("output", help="the capture to write (.pcap for pcap, else pcapng), or - for standard output")
    parser.add_argument("--format", choices=("pcap", "pcapng"), help="capture format (default: by extension)")
    args = parser.parse_args(argv)

    def fail(message):
        print(f"{parser.prog}: {message}", file=sys.stderr)
        sys.exit(2)

    try:
        text = read_description(args.description)
    except UnreadableDescription as e:
        fail(str(e))
    try:
        packets = parse_description(text)
    except DescriptionError as e:
        fail(f"{args.description}: nothing written:\n{e}")
    fmt = args.format or ("pcap" if args.output.endswith(".pcap") else "pcapng")
    try:
        links = {p.link for p in packets}
        if fmt == "pcap" and len(links) > 1:
            fail("pcap holds one link type: write pcapng to mix exported-PDU (pdu) and UDP frames")
        buffer = io.BytesIO()
        write_capture(buffer, packets, fmt)
        if args.output == "-":
            sys.stdout.buffer.write(buffer.getvalue())
            sys.stdout.flush()
        else:
            with open(args.output, "wb") as f:
                f.write(buffer.getvalue())
    except OSError as e:
        fail(f"cannot write {args.output}: {e.strerror}")
    print(f"{'standard output' if args.output == '-' else args.output}: {len(packets)} datagrams", file=sys.stderr)
