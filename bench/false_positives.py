#!/usr/bin/env python3
"""What the DORV heuristic makes of UDP traffic that is not DORV.

    bench/false_positives.py OUTDIR [--smoke]

bench/run.py calls section() and puts its markdown into the results; run
alone, this prints the section.  Inputs are generated here (dorvtools.dorvcap's
bulk path, fixed seeds; randpkt's output differs from run to run) and decoded
by the real tshark with the plugin of the build tree (tools/with-plugin), the
heuristic on as it is by default.

- Each kind of traffic twice: every datagram between endpoints of its own
  (what the heuristic accepts), and as flows of 100 datagrams both ways
  between one pair of endpoints (an accepted datagram binds its UDP
  conversation to DORV, so the rest of the flow is shown as DORV too).
- Captures cut short (editcap -s) on Ethernet/IPv4/UDP random payloads: how
  many packets the heuristic leaves alone, how many it reads past the stored
  bytes of (the host's bounds exception passes through it: "DORV truncated",
  Protocol column UDP) and how many it accepts.
"""

import argparse
import concurrent.futures
import os
import random
import struct
import subprocess

from dorvtools import dorvcap

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
WITH_PLUGIN = os.path.join(CHECKOUT, "tools", "with-plugin")

FLOW_LENGTH = 100
SNAP_LENGTHS = (46, 50, 54, 58, 62)  # Ethernet, IPv4 and UDP headers (42 bytes), then 4 to 20 bytes of payload
TRUNCATED = "DORV truncated"


# --- kinds of non-DORV traffic: payload(rng, flow state, from the client?) --------

def random_payload(rng, flow, to_server):
    return rng.randbytes(rng.randint(1, 600))


def zeros(rng, flow, to_server):
    return bytes(rng.randint(1, 600))


WORDS = "connection accepted from peer closed session timeout retry user login failed ok queue".split()


def text(rng, flow, to_server):
    """Syslog-like lines."""
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 12)))
    return (f"<{rng.randint(0, 191)}>Nov {rng.randint(1, 30):2d} {rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:"
            f"{rng.randint(0, 59):02d} host{rng.randint(1, 99)} app[{rng.randint(100, 99999)}]: {words}").encode()


def dns(rng, flow, to_server):
    """A query from the client (ID, recursion desired, one question, an EDNS
    record half the time); the server's answer to the flow's last question,
    with one to three addresses."""
    if to_server or "question" not in flow:
        name = b"".join(bytes([n]) + bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(n))
                        for n in (rng.randint(1, 12), rng.randint(2, 10), 3)) + b"\0"
        flow["question"] = (rng.getrandbits(16), name + struct.pack(">HH", rng.choice((1, 28, 15, 16)), 1))
    ident, question = flow["question"]
    if to_server:
        edns = rng.random() < 0.5
        query = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, int(edns)) + question
        return query + (b"\0" + struct.pack(">HHIH", 41, 1232, 0, 0) if edns else b"")
    answers = rng.randint(1, 3)
    out = struct.pack(">HHHHHH", ident, 0x8180, 1, answers, 0, 0) + question
    for _ in range(answers):
        out += struct.pack(">HHHIH", 0xC00C, 1, 1, rng.randint(30, 86400), 4) + rng.randbytes(4)
    return out


def ntp(rng, flow, to_server):
    """Version 4: a client's request (only mode, poll, precision and the
    transmit time set), a server's reply (stratum, small root delay and
    dispersion, reference ID, four times)."""
    now = (3_900_000_000 + rng.getrandbits(24)) << 32 | rng.getrandbits(32)
    if to_server:
        return struct.pack(">BBbb", 0x23, 0, 6, -20) + bytes(36) + struct.pack(">Q", now)
    return struct.pack(">BBbbIII", 0x24, rng.randint(1, 3), 6, -23, rng.randint(0, 0x2000), rng.randint(0, 0x4000),
                       rng.getrandbits(32)) + struct.pack(">QQQQ", now - 5000, now - 900, now - 400, now)


def quic(rng, flow, to_server):
    """Long-header Initial packets (version 1, 8-byte connection IDs, padded
    to 1200 bytes) at a flow's start, short-header packets after."""
    flow.setdefault("dcid", rng.randbytes(8))
    flow["n"] = flow.get("n", 0) + 1
    if flow["n"] <= 2:
        head = bytes([0xC0 | rng.randint(0, 3)]) + struct.pack(">I", 1) + b"\x08" + flow["dcid"] + b"\x08" \
            + rng.randbytes(8) + b"\x00" + struct.pack(">H", 0x4000 | 1150)
        return head + rng.randbytes(1200 - len(head))
    return bytes([0x40 | rng.getrandbits(6)]) + flow["dcid"] + rng.randbytes(rng.randint(20, 1200))


def rtp(rng, flow, to_server):
    """RTP version 2, one stream per direction: constant SSRC and payload
    type, sequence number and timestamp counting up, 160 bytes of audio."""
    key = "client" if to_server else "server"
    if key not in flow:
        flow[key] = [rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(32), rng.choice((0, 8, 96, 111))]
    ssrc, seq, ts, pt = flow[key]
    flow[key][1:3] = [(seq + 1) & 0xFFFF, (ts + 160) & 0xFFFFFFFF]
    return struct.pack(">BBHII", 0x80, pt, seq, ts, ssrc) + rng.randbytes(160)


KINDS = [  # (label, payload function, server port: None for a random high port)
    ("random bytes, 1-600", random_payload, None),
    ("DNS queries and answers", dns, None),
    ("NTP requests and replies", ntp, None),
    ("QUIC-like (long and short headers)", quic, None),
    ("RTP-like", rtp, None),
    ("zero-filled, 1-600 bytes", zeros, None),
    ("text (syslog-like lines)", text, None),
    ("DNS to port 53", dns, 53),
    ("NTP to port 123", ntp, 123),
]


# --- inputs ----------------------------------------------------------------------

def write_kind(path, payload, server_port, datagrams, flow_length, seed):
    """datagrams of one kind, in flows of flow_length (1: each its own
    flow); the flows are interleaved, ten open at a time.  Every flow has
    its own client address, so no two flows share a UDP conversation."""
    rng = random.Random(seed)
    flows = (datagrams + flow_length - 1) // flow_length
    with dorvcap.CaptureWriter(path, "pcap") as w:
        t = 1_700_000_000_000_000
        open_flows, next_flow, written = [], 0, 0
        while written < datagrams:
            while len(open_flows) < 10 and next_flow < flows:
                client = (struct.pack(">I", 0x0A000000 + next_flow), rng.randrange(49152, 65536))
                server = (struct.pack(">I", 0xAC100000 + rng.getrandbits(16)),
                          server_port or rng.randrange(49152, 65536))
                open_flows.append([client, server, {}, min(flow_length, datagrams - next_flow * flow_length)])
                next_flow += 1
            flow = rng.choice(open_flows)
            client, server, state, left = flow
            to_server = rng.random() < 0.5
            src, dst = (client, server) if to_server else (server, client)
            t += 37
            w.write(dorvcap.udp_frame(src, dst, payload(rng, state, to_server)), t)
            written += 1
            flow[3] -= 1
            if flow[3] == 0:
                open_flows.remove(flow)
    os.chmod(path, 0o644)


def run(*cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0 or p.stderr.strip():
        raise SystemExit(f"false positives: {' '.join(cmd)} failed ({p.returncode}):\n{p.stderr[-3000:]}")
    return p.stdout


def decode(capture):
    """(stream, protocol column, cut-short text, malformed?) per frame."""
    out = run(WITH_PLUGIN, "tshark", "-n", "-r", capture, "-T", "fields", "-e", "udp.stream",
              "-e", "_ws.col.protocol", "-e", "_ws.short", "-e", "dorv.malformed", "-e", "_ws.malformed")
    rows = []
    for line in out.splitlines():
        stream, protocol, short, dorv_malformed, malformed = line.split("\t")
        rows.append((stream, protocol, short, bool(dorv_malformed or malformed)))
    return rows


def shown_as_dorv(rows):
    return [r for r in rows if r[1] == "DORV"]


# --- the section -----------------------------------------------------------------

def measure(outdir, smoke=False):
    """The figures, as a dict (see section())."""
    per_datagram = 2000 if smoke else 100_000  # random bytes; other kinds a tenth
    flows = 20 if smoke else 1000              # random bytes; other kinds a tenth
    os.makedirs(outdir, exist_ok=True)
    os.chmod(outdir, 0o755)
    jobs, paths = {}, {}
    for i, (label, payload, port) in enumerate(KINDS):
        scale = 1 if i == 0 else 10
        jobs[label, "datagram"] = (payload, port, per_datagram // scale, 1, 100 + i)
        jobs[label, "flow"] = (payload, port, max(1, flows // scale) * FLOW_LENGTH, FLOW_LENGTH, 200 + i)
        paths[label, "datagram"], paths[label, "flow"] = (os.path.join(outdir, f"fp-{i}-{mode}.pcap")
                                                          for mode in ("alone", "flows"))
    for key, job in jobs.items():
        write_kind(paths[key], *job)
    randpkt = os.path.join(outdir, "fp-randpkt.pcapng")
    run("randpkt", "-t", "udp", "-b", "600", "-c", str(per_datagram // 10), randpkt)
    os.chmod(randpkt, 0o644)
    cuts = {}
    for snap in SNAP_LENGTHS:
        cuts[snap] = os.path.join(outdir, f"fp-cut-{snap}.pcapng")
        run("editcap", "-s", str(snap), paths[KINDS[0][0], "datagram"], cuts[snap])
        os.chmod(cuts[snap], 0o644)

    captures = {**paths, ("randpkt -t udp -b 600", "datagram"): randpkt, **{("cut", s): p for s, p in cuts.items()}}
    with concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        decoded = dict(zip(captures, pool.map(decode, captures.values())))

    kinds = []
    for label in [k[0] for k in KINDS] + ["randpkt -t udp -b 600"]:
        rows = decoded[label, "datagram"]
        row = {"kind": label, "datagrams": len(rows), "accepted": len(shown_as_dorv(rows)),
               "truncated": sum(1 for r in rows if r[1] != "DORV" and TRUNCATED in r[2])}
        if (label, "flow") in decoded:
            rows = decoded[label, "flow"]
            dorv = shown_as_dorv(rows)
            row.update(flows=len({r[0] for r in rows}), flow_datagrams=len(rows), dorv_flows=len({r[0] for r in dorv}),
                       dorv_datagrams=len(dorv), malformed=sum(1 for r in dorv if r[3]))
        kinds.append(row)
    snaps = []
    for snap in SNAP_LENGTHS:
        rows = decoded["cut", snap]
        dorv = len(shown_as_dorv(rows))
        truncated = sum(1 for r in rows if r[1] != "DORV" and TRUNCATED in r[2])
        snaps.append({"snap": snap, "datagrams": len(rows), "left": len(rows) - dorv - truncated,
                      "truncated": truncated, "dorv": dorv})
    return {"kinds": kinds, "snaps": snaps, "smoke": smoke}


def percent(part, whole):
    return f"{100 * part / whole:.2f}%" if whole else "-"


def section(outdir, smoke=False):
    """The markdown section of the results."""
    return render(measure(outdir, smoke))


def render(figures):
    lines = []
    w = lines.append
    w("## The heuristic on UDP that is not DORV")
    w("")
    w("Non-DORV UDP between high ports that no dissector claims (unless a port is named), decoded by tshark with the "
      "plugin and the heuristic `dorv_udp` on (the default). Alone: every datagram between endpoints of its own, so "
      f"what is shown as DORV is what the heuristic accepted. In flows: flows of {FLOW_LENGTH} datagrams both ways; "
      "one accepted datagram binds the flow's UDP conversation to DORV, and every later datagram of the flow is "
      "decoded as DORV without the heuristic's test. Malformed: shown as DORV with a Malformed entry.")
    w("")
    w("| Traffic | Alone: datagrams | shown as DORV | In flows: flows | flows with DORV | datagrams | "
      "shown as DORV | of those Malformed |")
    w("|---|---|---|---|---|---|---|---|")
    for k in figures["kinds"]:
        alone = f"| {k['kind']} | {k['datagrams']:,} | {k['accepted']:,} ({percent(k['accepted'], k['datagrams'])})"
        if k["truncated"]:
            alone += f"; {k['truncated']:,} {TRUNCATED}"
        if "flows" in k:
            w(f"{alone} | {k['flows']:,} | {k['dorv_flows']:,} ({percent(k['dorv_flows'], k['flows'])}) | "
              f"{k['flow_datagrams']:,} | {k['dorv_datagrams']:,} ({percent(k['dorv_datagrams'], k['flow_datagrams'])})"
              f" | {k['malformed']:,} ({percent(k['malformed'], k['dorv_datagrams'])}) |")
        else:
            w(f"{alone} | - | - | - | - | - |")
    w("")
    w("`randpkt -t udp` writes random bytes from the UDP header on: random ports (some of them claimed by a "
      "dissector) and lengths, most larger than the packet.")
    w("")
    w("### Captures cut short")
    w("")
    w("The random-bytes datagrams above (Ethernet, IPv4, UDP: 42 bytes of headers) cut with `editcap -s N`. "
      "The heuristic tests the reported length, then reads the base header from the stored bytes; where they "
      "end first, the host's bounds exception passes through the heuristic: the packet stays UDP in the "
      f"Protocol column and is marked \"[Packet size limited during capture: {TRUNCATED}]\", and no later "
      "heuristic or the data dissector sees it.")
    w("")
    w(f"| Snap length | Payload bytes stored | Datagrams | Left alone (as without DORV) | {TRUNCATED} (UDP) | "
      "Decoded as DORV |")
    w("|---|---|---|---|---|---|")
    for s in figures["snaps"]:
        w(f"| {s['snap']} | {s['snap'] - dorvcap.ETH_IPV4_UDP} | {s['datagrams']:,} | "
          f"{s['left']:,} ({percent(s['left'], s['datagrams'])}) | "
          f"{s['truncated']:,} ({percent(s['truncated'], s['datagrams'])}) | "
          f"{s['dorv']:,} ({percent(s['dorv'], s['datagrams'])}) |")
    w("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir", help="where the inputs are written")
    ap.add_argument("--smoke", action="store_true", help="toy sizes")
    args = ap.parse_args()
    print(section(args.outdir, args.smoke))


if __name__ == "__main__":
    main()
