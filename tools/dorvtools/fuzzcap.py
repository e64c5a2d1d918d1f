"""Hostile DORV datagrams: structure-aware random datagrams for robustness runs.

    tools/fuzzcap.py capture OUT.pcapng --seed N [--count K]
        K random datagrams (default 20000): UDP to the Decode As port 9477,
        UDP between other ports (for the heuristic), and exported-PDU frames
        (the only way to hand the dissector an empty datagram).
    tools/fuzzcap.py seeds DIR
        the libFuzzer seed corpus: one file per datagram, the raw bytes.

Shapes: random chains of the typed headers of dorvcap's HEADER_TYPES
(each with random data of its shape) and of other headers (types at the
edges of the varint range), over-long varint encodings, Lengths that lie (too
long, too short), truncation at every point, lone varint prefixes at the end,
chains of thousands of headers, random bytes, empty datagrams.
"""

import argparse
import os
import random

from dorvtools import dorvcap

HANDSHAKE, FINRST, DEBUG = dorvcap.HANDSHAKE, dorvcap.FINRST, dorvcap.DEBUG
VARINT_MAX = dorvcap.VARINT_MAX
PORT = 9477
TYPED = [t.number for t in dorvcap.HEADER_TYPES]
SHAPES = {t.number: t.shape for t in dorvcap.HEADER_TYPES}
# Types without a typed header at the edges: beside each typed one, at each
# varint size's ends, and 7 (the tests' type without a name).
SIZE_EDGES = {63, 64, 0x3FFF, 0x4000, 0x3FFFFF, 0x400000, VARINT_MAX}
UNTYPED_EDGES = sorted(({t + d for t in TYPED for d in (-1, 1)} | SIZE_EDGES | {7}) - set(TYPED) - {0, VARINT_MAX + 1})
EDGE_TYPES = TYPED + UNTYPED_EDGES


def varint(rng, value):
    """value in its shortest form or, one time in four, a longer one."""
    shortest = len(dorvcap.varint(value))
    size = shortest if rng.random() < 0.75 else rng.randint(shortest, 4)
    return dorvcap.varint(value, size)


def rand_type(rng):
    r = rng.random()
    if r < 0.6:
        return rng.choice(TYPED)
    if r < 0.9:
        return rng.choice(EDGE_TYPES)
    return rng.randint(1, VARINT_MAX)


# Random data of each shape of dorvcap's typed headers, by the
# shape's name; encode writes each varint.

def random_type_list(rng, encode):
    return dorvcap.handshake_data((rng.choice([0, *TYPED, rng.randint(0, VARINT_MAX)])
                                   for _ in range(rng.randint(0, 6))), encode)


def random_close(rng, encode):
    if rng.random() < 0.2:
        return dorvcap.finrst_data()
    code = rng.choice([0, 1, 2, 3, 4, rng.randint(0, VARINT_MAX)])
    message = rng.choice([b"", b"bye", "ünïcødé".encode(), b"\xff\xfe\x00bad", rng.randbytes(rng.randint(0, 20))])
    return dorvcap.finrst_data(code, message, encode)


def random_bytes(rng, encode):
    return bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 2, 5, rng.randint(0, 64)])))


RANDOM_DATA = {dorvcap.TYPE_LIST.name: random_type_list, dorvcap.CLOSE.name: random_close,
               dorvcap.OPAQUE.name: random_bytes}


def body(rng, htype, encode):
    """Random data for a header of type htype: of its typed header's shape,
    or opaque."""
    shape = SHAPES.get(htype, dorvcap.OPAQUE)
    if shape.name not in RANDOM_DATA:  # a shape added to dorvcap without its random data here
        raise LookupError(f"fuzzcap: RANDOM_DATA has no random data for the shape {shape.name!r} (type {htype})")
    return RANDOM_DATA[shape.name](rng, encode)


def well_formed(rng):
    seq = rng.choice([0, 1, 7, 0xFFFFFFFF, rng.getrandbits(32)])
    ack = rng.choice([0, 1, 2, 9, 0xFFFFFFFF, rng.getrandbits(32)])
    win = rng.choice([0, 5, 63, 64, 1000, VARINT_MAX, rng.randint(0, VARINT_MAX)])
    types = [rand_type(rng) for _ in range(rng.choice([0, 0, 1, 1, 2, 3, rng.randint(0, 12)]))]

    def encode(value):
        return varint(rng, value)

    headers = [(t, body(rng, t, encode)) for t in types]
    payload = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 1, 2, 3, rng.randint(0, 100)])))
    return dorvcap.datagram(seq, ack, win, headers, payload, encode=encode)


def long_chain(rng):
    """Thousands of minimal headers (Length 0, Next Header t), then the end."""
    n = rng.choice([1000, 3000, 10000, 20000])
    t = rng.choice([*TYPED, 7])
    n = min(n, 60000 // (1 + len(dorvcap.varint(t))))  # one UDP datagram
    out = dorvcap.long_chain(n, t, 1, 1, 5)
    if rng.random() < 0.3:
        out = out[: rng.randint(10, len(out))]
    return out


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3])):
        op = rng.random()
        if op < 0.3 and data:  # truncate anywhere
            del data[rng.randint(0, len(data)):]
        elif op < 0.5 and data:  # flip a byte to a varint prefix or an edge value
            data[rng.randrange(len(data))] = rng.choice([0x00, 0x01, 0x02, 0x3F, 0x40, 0x7F, 0x80, 0xBF,
                                                         0xC0, 0xFF, rng.getrandbits(8)])
        elif op < 0.65:  # a lone prefix at the end: a varint cut short
            data += bytes([rng.choice([0x40, 0x80, 0xC0, 0xFF])]) + bytes(rng.randint(0, 2))
        elif op < 0.8 and len(data) > 10:  # insert an over-long Length or Next Header
            i = rng.randint(9, len(data))
            data[i:i] = rng.choice([b"\xc0\x00\x00\x00", b"\xff\xff\xff\xff", b"\xff\xff\xff\xfd",
                                    b"\x7f\xff", b"\xbf\xff\xff"])
        elif data:  # random bytes
            i = rng.randrange(len(data))
            data[i] = rng.getrandbits(8)
    return bytes(data)


def datagram(rng):
    r = rng.random()
    if r < 0.01:
        return long_chain(rng)
    if r < 0.05:
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
    if r < 0.10:
        return bytes(rng.randint(0, 12))
    d = well_formed(rng)
    return d if r < 0.4 else mutate(rng, d)


def packets(seed, count):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        d = datagram(rng)
        r = rng.random()
        if r < 0.15:
            out.append(dorvcap.Packet(d))  # exported PDU: DORV directly, empty allowed
        elif r < 0.6 or len(d) == 0:
            out.append(dorvcap.Packet(d, ("10.0.0.1", 40001 + i % 8), ("10.0.0.2", PORT)) if d else
                       dorvcap.Packet(d))
        elif r < 0.65:
            out.append(dorvcap.Packet(d, ("2001:db8::1", 40001), ("2001:db8::2", PORT)))
        else:  # some other pair of ports: the heuristic, or a bound conversation
            out.append(dorvcap.Packet(d, ("10.1.0.1", 40001 + rng.randrange(64)), ("10.1.0.2", 41000)))
    return out


def seeds():
    """The libFuzzer seed corpus: short datagrams at the edges of the format
    (empty, cut inside each base field, each header type, varints of every
    size, Lengths over the end), a few well-formed ones, and each typed
    header of HEADER_TYPES alone with data of its shape."""
    dg = dorvcap.datagram
    out = [
        b"", b"\x00\x00\x00", bytes(7), bytes(8), bytes(8) + b"\x80", bytes(8) + b"\x05",
        bytes.fromhex("00000001000000010000"),
        bytes.fromhex("00000000000000004301"),
        bytes.fromhex("0000000000000000050100"),
        bytes.fromhex("000000070000000905 4000".replace(" ", "")),
        bytes.fromhex("0000000700000009c000000500"),
        bytes.fromhex("000000000000000043e8010601 02fffffffd00".replace(" ", "")),
        bytes.fromhex("0000007b000001c8804e2002040262796507 02abcd006869".replace(" ", "")),
        bytes.fromhex("000000000000000043e80102 0102fffffffd03aabbcc070000".replace(" ", "")),
        bytes.fromhex("00000001000000024064 00686921".replace(" ", "")),
        dg(1, 1, 5, [(HANDSHAKE, b"\x40")]),  # entry over the Next Header
        dg(1, 1, 5, [(HANDSHAKE, b"")])[:-1] + b"\x01\xc0\x00",
        dg(1, 1, 5, [(FINRST, b"\x40")]),
        dg(1, 1, 5, [(FINRST, b"\x00bye")]),
        dg(1, 1, 5, [(DEBUG, b"\xaa"), (DEBUG, b"")]),
        dg(1, 1, 5, [(VARINT_MAX, b"\x01\x02")]),
        dg(0, 0, 5, [(HANDSHAKE, b"\x01\x02"), (FINRST, b"\x03err")], payload=b"hi"),
        dg(7, 9, 5, [(7, bytes(5))])[:-4],  # Length 5, 3 bytes left
    ]
    # Each typed header with a few draws of random data of its shape, as it
    # is and with its Length one byte short (the last field then reads on
    # into the Next Header): a new typed header gets its seeds from its row.
    for t in TYPED:
        rng = random.Random(t)
        for data in dict.fromkeys(body(rng, t, dorvcap.varint) for _ in range(8)):
            out.append(dg(1, 1, 5, [(t, data)]))
            if data:
                out.append(dg(1, 1, 5, [(t, data[:-1])]))
    return list(dict.fromkeys(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("capture")
    c.add_argument("out")
    c.add_argument("--seed", type=int, required=True)
    c.add_argument("--count", type=int, default=20000)
    s = sub.add_parser("seeds")
    s.add_argument("dir")
    a = ap.parse_args()
    if a.cmd == "capture":
        dorvcap.write_capture(a.out, packets(a.seed, a.count))
    else:
        os.makedirs(a.dir, exist_ok=True)
        for i, d in enumerate(seeds()):
            with open(os.path.join(a.dir, f"seed-{i:02d}"), "wb") as f:
                f.write(d)
