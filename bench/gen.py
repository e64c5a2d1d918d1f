#!/usr/bin/env python3
"""Write the benchmark inputs: big pcap files, generated fast.

    bench/gen.py OUTDIR [--packets N] [--chain-packets N]

writes, unless already there for the same parameters:

  dorv-N.pcap       N realistic DORV datagrams: many conversations over IPv4
                    and IPv6 to the server ports 9477-9479 (handshakes with
                    supported-header lists, data with 0-1400 byte payloads,
                    some DEBUG and unknown-type headers, FIN/RST closes with
                    and without messages, about 0.1 % malformed)
  rich-N.pcap       the same traffic in short conversations with more DEBUG
                    traces: about a quarter of the datagrams carry extension
                    headers (MIXES)
  other-N.pcap      N non-DORV UDP datagrams: random bytes on random high
                    ports, which the DORV heuristic mostly rejects
  chain-K-M.pcap    M datagrams whose chains hold K extension headers each
                    (K = 100 and 400)

The datagrams and frames are built with dorvtools.dorvcap, through its bulk
path (packed addresses, no Packet objects, one frame written at a time).
"""

import argparse
import ipaddress
import json
import multiprocessing
import os
import random
import struct
import sys
from typing import NamedTuple

from dorvtools import dorvcap, fuzzcap

SERVER_PORTS = (9477, 9478, 9479)
HANDSHAKE, FINRST, DEBUG = dorvcap.HANDSHAKE, dorvcap.FINRST, dorvcap.DEBUG
TYPED = [t.number for t in dorvcap.HEADER_TYPES]
# The typed headers that play no part of their own in a conversation (the
# handshake, the close, DEBUG's traces below): now and then one, with random
# data of its shape, so that a typed header added to HEADER_TYPES is in the
# mix.  Types without a typed header stand for the others.
OTHER_TYPED = [t for t in TYPED if t not in (HANDSHAKE, FINRST, DEBUG)]
UNTYPED = [t for t in (3, 7, 300, 20000, 0x3FFFFFF0) if t not in TYPED]


class Mix(NamedTuple):
    """The shape of a capture's conversations."""
    length: int         # mean datagrams of data per conversation
    debug: float        # share of data datagrams with a DEBUG header


# The realistic mix (long conversations: extension headers in about 7% of
# the datagrams) and the rich one (handshakes, closes and DEBUG traces in
# about a quarter), by the name of their files.
MIXES = {"dorv": Mix(length=500, debug=0.02), "rich": Mix(length=16, debug=0.08)}


def describe_mixes():
    """The mixes in a few words, for the report."""
    return "; ".join(f"{'realistic' if name == 'dorv' else name}: conversations of {mix.length} datagrams of "
                     f"data on average, DEBUG headers in {100 * mix.debug:.0f}% of them"
                     for name, mix in MIXES.items())


def extension_share(path, first, last):
    """The share of the DORV datagrams first+1 to last of one of our pcap
    files (Ethernet, IPv4 or IPv6, UDP) whose base header names an extension
    header."""
    with open(path, "rb") as f:
        f.read(24)
        with_headers = counted = 0
        for number in range(last):
            record = f.read(16)
            if len(record) < 16:
                break
            frame = f.read(struct.unpack("<I", record[8:12])[0])
            if number < first:
                continue
            payload = frame[14 + (20 if frame[12:14] == b"\x08\x00" else 40) + 8:]
            counted += 1
            if len(payload) > 8:
                at = 8 + (payload[8] >> 6) + 1
                with_headers += at < len(payload) and payload[at] != 0
    return with_headers / max(counted, 1)


class PcapWriter:
    """Ethernet pcap of IPv4/IPv6 + UDP frames, 37 microseconds apart."""

    def __init__(self, path):
        self.w = dorvcap.CaptureWriter(path, "pcap")
        self.t = 1_700_000_000_000_000  # microseconds
        self.count = 0

    def udp(self, src, dst, payload):
        """src/dst: (packed address, port); 4- or 16-byte addresses."""
        self.t += 37
        self.w.write(dorvcap.udp_frame(src, dst, payload), self.t)
        self.count += 1

    def close(self):
        self.w.close()


class Conversation:
    """One DORV connection: handshake both ways, data both ways, a close."""

    def __init__(self, rng, index, payload_pool, mix):
        self.rng = rng
        self.pool = payload_pool
        self.debug = mix.debug
        port = SERVER_PORTS[index % len(SERVER_PORTS)]
        cport = 40001 + index % 20000
        if rng.random() < 0.6:
            c = ipaddress.IPv4Address(0x0A000000 + 1 + index).packed
            s = ipaddress.IPv4Address(0xC0A80000 + 1 + index % 50).packed
        else:
            c = ipaddress.IPv6Address((0x20010DB8 << 96) + 0x1_0000_0000 + index).packed
            s = ipaddress.IPv6Address((0x20010DB8 << 96) + 0xFFFF_0000 + index % 50).packed
        self.client, self.server = (c, cport), (s, port)
        self.remaining = max(4, int(rng.expovariate(1 / mix.length)))
        self.step = 0
        self.seq = [rng.randrange(1, 1 << 31), rng.randrange(1, 1 << 31)]

    def next(self):
        """(src, dst, datagram) of the next datagram, or None when closed."""
        rng, step = self.rng, self.step
        self.step += 1
        if step == 0:
            types = rng.choice(([HANDSHAKE, FINRST], [HANDSHAKE, FINRST, DEBUG], [*TYPED, 7], [FINRST, HANDSHAKE]))
            return self.client, self.server, dorvcap.datagram(0, 0, rng.randrange(1000, 65536),
                                                              [(HANDSHAKE, dorvcap.handshake_data(types))])
        if step == 1:
            return self.server, self.client, dorvcap.datagram(
                0, 1, rng.randrange(1000, 65536), [(HANDSHAKE, dorvcap.handshake_data([HANDSHAKE, FINRST]))])
        to_server = rng.random() < 0.6
        src, dst = (self.client, self.server) if to_server else (self.server, self.client)
        me = 0 if to_server else 1
        seq, ack = self.seq[me], self.seq[1 - me]
        win = rng.choice((rng.randrange(0, 64), rng.randrange(64, 16384), rng.randrange(16384, 1 << 22)))
        if step >= self.remaining:
            code = rng.random()
            if code < 0.4:
                data = b""
            elif code < 0.7:
                data = dorvcap.finrst_data(0)
            else:
                data = dorvcap.finrst_data(rng.randrange(1, 5),
                                           rng.choice(("bye", "idle timeout", "window exhausted, closing",
                                                       "protocol violation at offset 12")))
            return src, dst, dorvcap.datagram(seq, ack, win, [(FINRST, data)])
        r = rng.random()
        if r < 0.3:
            size = 0  # a pure acknowledgment
        elif r < 0.7:
            size = rng.randrange(1200, 1401)
        else:
            size = rng.randrange(1, 1401)
        start = rng.randrange(0, len(self.pool) - 1400)
        payload = self.pool[start:start + size]
        self.seq[me] = (seq + size) & 0xFFFFFFFF
        headers = []
        h = rng.random()
        if h < self.debug:
            headers.append((DEBUG, self.pool[start:start + rng.randrange(0, 40)]))
        elif h < self.debug + 0.01:
            headers.append((rng.choice(UNTYPED), self.pool[start:start + rng.randrange(0, 12)]))
        elif h < self.debug + 0.015:
            headers.append((DEBUG, b"trace " + str(step).encode()))
            headers.append((9, b"\x01\x02"))
        elif OTHER_TYPED and h < self.debug + 0.025:
            t = rng.choice(OTHER_TYPED)
            headers.append((t, fuzzcap.body(rng, t, dorvcap.varint)))
        d = dorvcap.datagram(seq, ack, win, headers, payload)
        m = rng.random()
        if m < 0.0004:  # extension data longer than the datagram
            d = dorvcap.datagram(seq, ack, win)[:-1] + b"\x07\x50\x00" + b"x"
        elif m < 0.0007:  # the datagram ends inside the chain's next header
            d = dorvcap.datagram(seq, ack, win, [(7, b"ab")])[:-1] + b"\x80"
        elif m < 0.001:  # cut inside the acknowledgment number
            d = d[:6]
        return src, dst, d


def write_dorv(path, packets, seed, mix=MIXES["dorv"]):
    rng = random.Random(seed)
    pool = rng.randbytes(1 << 16)
    w = PcapWriter(path)
    active, index = [], 0
    concurrent = 300
    while w.count < packets:
        while len(active) < concurrent:
            active.append(Conversation(rng, index, pool, mix))
            index += 1
        i = rng.randrange(len(active))
        conv = active[i]
        src, dst, d = conv.next()
        w.udp(src, dst, d)
        if conv.step > conv.remaining:
            active[i] = active[-1]
            active.pop()
    w.close()
    return index


def write_other(path, packets, seed):
    """Random bytes between random high ports (and now and then a short or
    a zero-led datagram, which reaches further into the DORV test)."""
    rng = random.Random(seed + 1)
    pool = rng.randbytes(1 << 20)
    w = PcapWriter(path)
    for i in range(packets):
        r = rng.random()
        size = rng.randrange(1, 10) if r < 0.05 else rng.randrange(10, 600)
        start = rng.randrange(0, len(pool) - size)
        data = pool[start:start + size]
        if r > 0.97:
            data = b"\0\0\0\0" + data[4:]
        sp, dp = rng.randrange(49152, 65536), rng.randrange(49152, 65536)
        if i % 3:
            sa = struct.pack(">I", 0xAC100000 + rng.randrange(1 << 16))
            da = struct.pack(">I", 0xAC110000 + rng.randrange(1 << 16))
        else:
            sa = struct.pack(">QQ", 0xFD00000000000000, rng.randrange(1 << 32))
            da = struct.pack(">QQ", 0xFD00000000000001, rng.randrange(1 << 32))
        w.udp((sa, sp), (da, dp), data)
    w.close()


def write_chain(path, headers, packets, seed):
    rng = random.Random(seed + headers)
    w = PcapWriter(path)
    for i in range(packets):
        chain = []
        for _ in range(headers):
            r = rng.random()
            if r < 0.6:
                chain.append((rng.randrange(3, 300), rng.randbytes(rng.randrange(0, 5))))
            elif r < 0.8:
                chain.append((DEBUG, rng.randbytes(rng.randrange(0, 5))))
            elif r < 0.9:
                chain.append((HANDSHAKE, dorvcap.handshake_data([HANDSHAKE, FINRST])))
            else:
                chain.append((FINRST, dorvcap.finrst_data(rng.randrange(0, 4), "x")))
        d = dorvcap.datagram(1 + i, 1, 5000, chain, b"tail")
        w.udp((bytes([10, 1, 0, 1 + i % 200]), 40001 + i % 100), (bytes([10, 2, 0, 1]), 9477), d)
    w.close()


STAMP = json.dumps({"version": 1})


def is_current(path):
    try:
        with open(path + ".stamp") as f:
            return os.path.exists(path) and f.read() == STAMP
    except OSError:
        return False


def write_one(path, fn, params):
    """Writes one input under a temporary name and stamps it when complete."""
    print(f"bench: writing {path}", file=sys.stderr, flush=True)
    fn(path + ".tmp", *params)
    os.chmod(path + ".tmp", 0o644)
    os.replace(path + ".tmp", path)
    with open(path + ".stamp", "w") as f:
        f.write(STAMP)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--chain-packets", type=int, default=20_000)
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    os.chmod(args.outdir, 0o755)
    n, m = args.packets, args.chain_packets
    seed = 4242
    jobs = [(f"{name}-{n}.pcap", write_dorv, (n, seed, mix)) for name, mix in MIXES.items()]
    jobs += [(f"other-{n}.pcap", write_other, (n, seed))]
    jobs += [(f"chain-{k}-{m}.pcap", write_chain, (k, m, seed)) for k in (100, 400)]
    todo = [(os.path.join(args.outdir, name), fn, params) for name, fn, params in jobs]
    todo = [job for job in todo if not is_current(job[0])]
    with multiprocessing.Pool(max(1, len(todo))) as pool:
        pool.starmap(write_one, todo)
    print(" ".join(os.path.join(args.outdir, name) for name, _, _ in jobs))


if __name__ == "__main__":
    main()
