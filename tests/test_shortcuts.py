"""A datagram captured whole is decoded through one view of its bytes, with
the tree calls that could do nothing skipped; every other datagram through
the host's accessors with every tree call made.  A conversation that DORV
has bound is taken without the host's lookup where that finds the same one;
otherwise every datagram looks its conversation up.  DORV_NO_SHORTCUTS in
the environment sends every datagram the second way.  Both ways must give
the host's every output mode byte for byte the same (tshark's, the
conversation statistics among them, and sharkd's), on realistic traffic,
captures cut short, fuzzed captures, Info texts past the host's 4,095
characters, and with the host's tree-item limit lowered so that its
exception ends the decoding anywhere.  (What Wireshark's GUI reads of the
conversations themselves is compared in tests/test_conversations.py.)
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess

import pytest

from cases import HEADER_CASES, WHOLE_DATAGRAMS, case_datagram
from conftest import TIMEOUT, load_script
from dorvtools import dorvcap

PORTS = (9477, 9478, 9479)
DECODE_AS = [a for p in PORTS for a in ("-d", f"udp.port=={p},dorv")]
CAREFUL = {"DORV_NO_SHORTCUTS": "1"}
# The host's columns and reports, then every field of the plugin as the
# host's registry lists them (a field added later is compared too), then the
# data dissector's bytes.
FIELDS_AROUND = (("frame.number", "dorv", "_ws.col.protocol", "_ws.col.info", "_ws.expert.message", "_ws.malformed",
                  "_ws.short"), ("data.data",))


def long_info_datagrams():
    """Chains whose Info text ends on either side of the host's 4,095
    characters, in the middle of a piece and on its edge."""
    top = 0x3FFFFFFF  # ", 1073741823": 12 characters per header
    out = []
    for count in range(336, 342):
        for tail in ([], [(7, b"ab")], [(1, dorvcap.handshake_data([1, 2]))], [(DEBUG_TYPE, b"")]):
            out.append(dorvcap.datagram(count, 1, 5, [(top, b"")] * count + tail, b"xy"))
    # and one whose walk fails past the limit
    out.append(dorvcap.datagram(1, 1, 5, [(top, b"")] * 400)[:-1] + b"\x80")
    return out


DEBUG_TYPE = dorvcap.DEBUG


def number_datagrams():
    """Sequence and acknowledgment numbers and windows at both edges of
    every count of decimal digits, which the shortcuts write themselves."""
    edges = sorted({0, 2 ** 32 - 1} | {10 ** k + d for k in range(1, 10) for d in (-1, 0, 1)})
    windows = [n for n in edges if n < 2 ** 30] + [2 ** 30 - 1]
    codes = [min(seq, 2 ** 30 - 1) for seq in edges]
    return [dorvcap.datagram(seq, edges[-1 - i], windows[i % len(windows)],
                             [(dorvcap.FINRST, dorvcap.finrst_data(codes[i]))])
            for i, seq in enumerate(edges)]


def long_label_datagrams():
    """Handshakes whose item text ends on either side of the host's label
    length (240), a character at a time: the host appends a piece only
    while the label has room to spare, and marks one that overflows."""
    top = 0x3FFFFFFF  # ", 1073741823": 12 characters per entry
    return [dorvcap.datagram(0, 0, 5, [(dorvcap.HANDSHAKE,
                                        dorvcap.handshake_data([top] * count + [10 ** digits - 1]))])
            for count in range(14, 18) for digits in range(1, 10)]


@pytest.fixture(scope="module")
def captures(host):
    gen = load_script("bench/gen.py")
    realistic = host.captures / "realistic.pcap"
    gen.write_dorv(str(realistic), 1500, 77)
    os.chmod(realistic, 0o644)
    made = {"realistic": realistic}
    for snap in (55, 64, 80):
        made[f"snap{snap}"] = host.captures / f"snap{snap}.pcap"
        host.run("editcap", "-s", snap, realistic, made[f"snap{snap}"])
    for seed in (1, 2):
        made[f"fuzzed{seed}"] = host.captures / f"fuzzed{seed}.pcap"
        host.run("editcap", "-E", "0.05", "-o", "42", "--seed", seed, realistic, made[f"fuzzed{seed}"])
    server = ("10.0.0.2", PORTS[0])
    made["long info"] = host.capture([dorvcap.Packet(d, ("10.0.0.1", 40001 + i), server)
                                      for i, d in enumerate(long_info_datagrams())])
    made["numbers"] = host.capture([dorvcap.Packet(d, ("10.0.0.1", 40001), server) for d in number_datagrams()])
    made["long labels"] = host.capture([dorvcap.Packet(d, ("10.0.0.1", 40001 + i), server)
                                        for i, d in enumerate(long_label_datagrams())])
    # every extension header case, whole and ended after each of its bytes,
    # so that each typed header's body is decoded both ways
    made["header cases"] = host.capture([dorvcap.Packet(d[:n], ("10.0.0.1", 40001), server)
                                         for d in header_case_datagrams() for n in range(len(d) + 1)])
    return made


def header_case_datagrams():
    return [case_datagram(h) for h, *_ in HEADER_CASES.values()] + [data for data, *_ in WHOLE_DATAGRAMS.values()]


OUTPUTS = {
    "summary": [],
    "full tree": ["-V"],
    "summary and full tree": ["-P", "-V"],
    "pdml": ["-T", "pdml"],
    "fields": None,  # made from the host's registry: see outputs()
    "two-pass summary": ["-2"],
    "two-pass full tree": ["-2", "-V"],
    "follow": ["-q"] + [a for s in range(4) for a in ("-z", f"follow,dorv,hex,{s}")],
    # Statistics > Conversations and Endpoints, from UDP's tap
    "conversations": ["-q", "-z", "conv,udp", "-z", "endpoints,udp"],
    # Statistics > Protocol Hierarchy: each protocol item's length, from a
    # tree that is not visible
    "protocol hierarchy": ["-q", "-z", "io,phs"],
    # a tree built but not visible, for a filter and fields that name no
    # field of DORV's (the host fakes DORV's items in it), expert entries
    # and the protocol list among them
    "summary filtered on UDP": ["-Y", "udp"],
    "other protocols' fields": ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"] + [
        a for f in ("frame.number", "frame.protocols", "udp.srcport", "_ws.expert.message",
                    "_ws.malformed", "data.len") for a in ("-e", f)],
}

CASES = [(c, o, DECODE_AS) for c in ("realistic", "snap55", "snap64", "snap80", "fuzzed1", "fuzzed2", "long info",
                                     "header cases")
         for o in OUTPUTS]
CASES += [("long labels", o, DECODE_AS) for o in ("full tree", "pdml", "summary filtered on UDP")]
CASES += [("numbers", o, DECODE_AS) for o in ("summary", "full tree", "fields")]
# the heuristic alone, with no Decode As
CASES += [(c, o, []) for c in ("realistic", "snap64", "fuzzed1") for o in ("summary", "fields", "full tree",
                                                                           "conversations")]
# Decode As on one server port, the heuristic binding the others' conversations
CASES += [("realistic", o, DECODE_AS[:2]) for o in ("summary", "two-pass full tree", "conversations", "follow")]
# the host's tree-item limit, thrown from inside DORV's tree calls at
# different items (the lower layers take about 80 items).  With summary
# lines the host adds column items to the tree after the dissection and
# fails on the limit itself unless DORV's exception came well before it.
LIMITED = [("full tree", 84), ("full tree", 95), ("full tree", 110), ("pdml", 84), ("pdml", 110),
           ("summary and full tree", 84), ("summary filtered on UDP", 84), ("summary filtered on UDP", 95),
           ("other protocols' fields", 75), ("other protocols' fields", 100)]
CASES += [(c, o, DECODE_AS + ["-o", f"gui.max_tree_items:{n}"]) for c in ("realistic", "long info")
          for o, n in LIMITED]


@pytest.fixture(scope="module")
def outputs(host):
    """OUTPUTS, with the fields mode's -e list made from tshark -G fields."""
    rows = [line.split("\t") for line in host.tshark("-G", "fields").splitlines()]
    plugin_fields = [r[2] for r in rows if r[0] == "F" and r[4] == "dorv"]
    assert "dorv.seq" in plugin_fields and "dorv.payload" in plugin_fields, plugin_fields
    before, after = FIELDS_AROUND
    fields = ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"]
    fields += [a for f in (*before, *plugin_fields, *after) for a in ("-e", f)]
    return {**OUTPUTS, "fields": fields}


def tshark(host, args, careful, limited):
    """tshark's output; where the tree-item limit is lowered, without the
    harness's abort on dissector bugs, since the host reports the limit as
    one."""
    env = host.env(**(CAREFUL if careful else {}))
    if limited:
        del env["WIRESHARK_ABORT_ON_DISSECTOR_BUG"]
    proc = subprocess.run(host.command("tshark", *args), capture_output=True, text=True, env=env, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def case_id(capture, output, extra):
    way = ("decode-as" if len(extra) > 2 else "decode-as-one") if extra[:1] == ["-d"] else "heuristic"
    return f"{capture}-{output}-{way}" + ("-limit" + extra[-1].split(":")[1] if "-o" in extra else "")


@pytest.mark.parametrize("capture, output, extra", CASES, ids=[case_id(*case) for case in CASES])
def test_both_ways_give_the_same_output(host, captures, outputs, capture, output, extra):
    args = ["-n", "-r", captures[capture], *extra, *outputs[output]]
    fast, careful = (tshark(host, args, careful, limited="-o" in extra) for careful in (False, True))
    if output == "pdml":  # its heading names the time of the run
        fast, careful = (re.sub(r'<pdml [^>]*>', "<pdml>", text, count=1) for text in (fast, careful))
    assert "DORV" in fast or "dorv" in fast or output in ("follow", "conversations")
    if "-o" in extra:
        assert "Adding dorv" in fast  # the limit was met at one of DORV's items
    assert fast == careful


def test_long_info_is_cut_at_the_hosts_limit(host, captures):
    """The Info text stops at 4,095 characters, wherever a piece is cut."""
    rows = host.fields(captures["long info"], "_ws.col.info", decode_as=PORTS[0])
    lengths = [len(info) for [info] in rows]
    assert max(lengths) == 4095 and min(lengths) < 4095
    full = [info for [info] in rows if len(info) < 4095]
    assert all("] Len=2" in info for info in full)


def sharkd(host, capture, careful):
    """sharkd's answers for a capture: every row of the packet list with its
    columns and colours, every frame's tree, follow of every DORV stream, and
    the conversation and endpoint tables."""
    requests = [("load", {"file": str(capture)}), ("frames", {})]
    requests += [("frame", {"frame": n, "proto": True}) for n in range(1, 301)]
    requests += [("follow", {"follow": "DORV", "filter": f"udp.stream eq {s}"}) for s in range(6)]
    requests += [("tap", {"tap0": "conv:UDP", "tap1": "endpt:UDP"})]
    proc = subprocess.run(host.command("sharkd", "-"), capture_output=True, text=True, timeout=300,
                          env=host.env(**(CAREFUL if careful else {})),
                          input="".join(json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": m, "params": p}) + "\n"
                                        for i, (m, p) in enumerate(requests)))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("capture", ["realistic", "snap64", "fuzzed1"])
def test_sharkd_gives_the_same_answers_both_ways(host, captures, capture):
    """sharkd dissects the packet list's rows (columns and colouring) and
    each selected frame again after loading; its conversations come from the
    heuristic's binding, which later datagrams then go through."""
    fast, careful = (sharkd(host, captures[capture], careful) for careful in (False, True))
    assert '"DORV"' in fast and '"payloads"' in fast
    assert fast == careful


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind")
def test_the_switch_takes_any_value_but_empty_and_0(host, captures):
    """DORV_NO_SHORTCUTS set to anything but "" or "0" turns the shortcuts
    off, as docs/MAINTAINING.md's table of variables says; both ways give the
    same output, so this counts the instructions of dissect_dorv (callgrind),
    which the way through the host's own calls about doubles."""
    def instructions(value):
        env = {} if value is None else {"DORV_NO_SHORTCUTS": value}
        proc = host.run("valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
                        "--toggle-collect=*::dissect_dorv(*", "tshark", "-r", captures["realistic"], "-c", "300",
                        *DECODE_AS, env=env, allow_stderr=True)
        return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))

    values = [None, "", "0", "1", "yes", "00"]
    with concurrent.futures.ThreadPoolExecutor(len(values)) as pool:
        counts = dict(zip(values, pool.map(instructions, values)))
    on, off = [counts[v] for v in (None, "", "0")], [counts[v] for v in ("1", "yes", "00")]
    assert max(on) * 1.3 < min(off), counts
