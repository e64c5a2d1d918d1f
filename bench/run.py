#!/usr/bin/env python3
"""The DORV benchmark: cost of the plugin against the host's "data" floor.

    bench/run.py [--packets N] [--runs K] [--jobs J] [--smoke]

Runs inside a host with Wireshark 4.4 (make bench takes care of that) from
the checkout, with the plugin of build/dorv/dorv.so, and writes
bench/RESULTS.md (build/bench/RESULTS-smoke.md with --smoke).

Wall-clock part: every mode runs the same capture twice, with the server
ports decoded as "dorv" and as the host's "data" dissector (the floor), in
alternating order, K times each; the table gives medians and the ratio of the
medians (wall time and CPU time, user + system), and the peak resident set
of each side (/usr/bin/time).  Modes run J at a time, each mode's pairs one
after the other, so both sides of a ratio see the same load.

Instruction part: callgrind on the first 20,000 datagrams (2,000 of the long
chains), counted per call of the plugin's functions.  Counts do not depend on
load, so these jobs run in parallel.
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

import false_positives

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
WITH_PLUGIN = os.path.join(CHECKOUT, "tools", "with-plugin")
PORTS = (9477, 9478, 9479)
TIME_FORMAT = "BENCHTIME %e %U %S %M"

# Targets: ratio to the floor (medians), and instruction budgets.
TARGETS = {"summary": 1.08, "filter": 1.08, "fields": 1.08, "two-pass": 1.08, "full tree": 1.12,
           "heuristic": 1.01}


def decode(proto):
    args = []
    for port in PORTS:
        args += ["-d", f"udp.port=={port},{proto}"]
    return args


def modes(data, n, chain_n):
    """(name, capture, floor args, DORV args, note) for every timed mode."""
    dorv, other = f"{data}/dorv-{n}.pcap", f"{data}/other-{n}.pcap"
    chain = f"{data}/chain-400-{chain_n}.pcap"
    d, f = decode("dorv"), decode("data")
    return [
        ("summary", dorv, f, d, "summary lines to /dev/null"),
        ("filter", dorv, f + ["-q", "-Y", "data.len==12345"], d + ["-q", "-Y", "dorv.seq==12345"],
         "`-q -Y dorv.seq==12345` vs `-q -Y data.len==12345`"),
        ("fields", dorv, f + ["-T", "fields", "-e", "data.len", "-e", "udp.length"],
         d + ["-T", "fields", "-e", "dorv.seq", "-e", "dorv.ext.next_header"],
         "`-e dorv.seq -e dorv.ext.next_header` vs `-e data.len -e udp.length`"),
        ("full tree", dorv, f + ["-V"], d + ["-V"], "`-V` to /dev/null"),
        ("two-pass", dorv, f + ["-2"], d + ["-2"], "`-2`, summary lines"),
        ("follow", dorv, f + ["-q", "-z", "follow,udp,raw,0"], d + ["-q", "-z", "follow,dorv,raw,0"],
         "`-q -z follow,dorv,raw,0` vs `follow,udp,raw,0`"),
        ("heuristic", other, ["--disable-heuristic", "dorv_udp"], [],
         "non-DORV capture, `dorv_udp` on vs off (`--disable-heuristic dorv_udp`)"),
        ("long chains", chain, f, d, f"{chain_n} datagrams of 400 headers, summary (no target)"),
    ]


def run_tshark(capture, args):
    """One timed tshark run as the unprivileged user: (wall, cpu, peak KiB)."""
    cmd = [WITH_PLUGIN, "/usr/bin/time", "-f", TIME_FORMAT, "tshark", "-n", "-r", capture] + args
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = p.stderr.splitlines()
    times = [line for line in lines if line.startswith("BENCHTIME ")]
    other = [line for line in lines if not line.startswith("BENCHTIME ")]
    if p.returncode != 0 or not times or other:
        raise SystemExit(f"bench: {' '.join(cmd)} failed ({p.returncode}):\n{p.stderr}")
    wall, user, system, rss = times[-1].split()[1:]
    return float(wall), float(user) + float(system), int(rss)


def run_mode(mode, runs):
    name, capture, floor, dorv, _ = mode
    result = {"floor": [], "dorv": []}
    for r in range(runs):
        order = (("floor", floor), ("dorv", dorv)) if r % 2 == 0 else (("dorv", dorv), ("floor", floor))
        for side, args in order:
            result[side].append(run_tshark(capture, args))
    return name, result


# --- callgrind ----------------------------------------------------------------

def parse_callgrind(path):
    """Self cost per function, call edges with their inclusive cost and call
    counts, and each function's object, from a callgrind output file."""
    names = {"ob": {}, "fn": {}}
    self_cost = defaultdict(int)
    edges = defaultdict(lambda: [0, 0])  # (caller, callee) -> [calls, cost]
    fn_object = {}
    ob = fn = cfn = None
    pending_calls = None

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind][m.group(1)]

    with open(path, errors="replace") as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                if fn is None:
                    continue
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_calls is not None:
                    e = edges[(fn, cfn)]
                    e[0] += pending_calls
                    e[1] += cost
                    pending_calls = None
                else:
                    self_cost[fn] += cost
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key == "ob":
                ob = name("ob", value)
            elif key == "fn":
                fn = name("fn", value)
                fn_object.setdefault(fn, ob)
            elif key == "cfn":
                cfn = name("fn", value)
            elif key == "cob":
                name("ob", value)
            elif key == "calls":
                pending_calls = int(value.split()[0])
    return self_cost, edges, fn_object


def short(fn):
    """A function's name without namespace, arguments and clone suffixes."""
    fn = fn.replace("(anonymous namespace)::", "")
    fn = re.sub(r"\(.*", "", fn)
    fn = fn.split("::")[-1]
    return re.sub(r"'\d+$", "", fn)


class Profile:
    def __init__(self, path):
        self.self_cost, self.edges, self.fn_object = parse_callgrind(path)
        self.plugin_fns = {fn for fn, ob in self.fn_object.items() if ob and ob.endswith("/dorv.so")}

    def find(self, wanted):
        """The function(s) whose short name is wanted (anonymous namespace, clones)."""
        return [fn for fn in self.fn_object if short(fn) == wanted]

    def calls(self, wanted):
        targets = set(self.find(wanted))
        return sum(n for (caller, callee), (n, _) in self.edges.items() if callee in targets and caller not in targets)

    def inclusive(self, wanted):
        targets = set(self.find(wanted))
        total = sum(self.self_cost[fn] for fn in targets)
        total += sum(cost for (caller, callee), (_, cost) in self.edges.items()
                     if caller in targets and callee not in targets)
        return total

    def dissector_breakdown(self):
        """Cost of the dissector's own code (self cost of the plugin's
        per-packet functions) and of each host function it calls."""
        per_packet = {fn for fn in self.plugin_fns
                      if not re.search(r"proto_register|proto_reg_handoff|plugin_|follow", fn)}
        own = sum(self.self_cost[fn] for fn in per_packet)
        host = defaultdict(lambda: [0, 0])
        for (caller, callee), (n, cost) in self.edges.items():
            if caller in per_packet and callee not in per_packet:
                h = host[short(callee)]
                h[0] += n
                h[1] += cost
        return own, host

    def total(self):
        return sum(self.self_cost.values())


def callgrind(tmp, label, capture, args, count):
    out = os.path.join(tmp, f"callgrind.{label}")
    # Only the per-packet work is counted (dissection, columns, the -V tree
    # printout), not tshark's start-up; tshark's own symbols are stripped.
    cmd = [WITH_PLUGIN, "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
           "--toggle-collect=epan_dissect_run*", "--toggle-collect=epan_dissect_fill_in_columns",
           "--toggle-collect=proto_tree_print*",
           "tshark", "-n", "-r", capture, "-c", str(count)] + args
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0 or not os.path.exists(out):
        raise SystemExit(f"bench: {' '.join(cmd)} failed:\n{p.stderr[-3000:]}")
    return out


def annotate(path, dest):
    """callgrind_annotate's inclusive listing, kept beside the results."""
    with open(dest, "w") as f:
        subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=99.9", path],
                       stdout=f, stderr=subprocess.DEVNULL)


def annotated_inclusive(listing, wanted):
    """The inclusive count that callgrind_annotate prints for a function."""
    pattern = re.compile(r"^\s*([\d,]+)\s.*[\s:](?:\(anonymous namespace\)::)?" + re.escape(wanted) + r"\(")
    with open(listing) as f:
        for line in f:
            m = pattern.match(line)
            if m:
                return int(m.group(1).replace(",", ""))
    return None


# --- report -------------------------------------------------------------------

def median(values):
    return statistics.median(values)


def machine():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    tshark = subprocess.run(["tshark", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return os.cpu_count(), cpu, tshark


def verdict(value, limit):
    return "yes" if value <= limit else "**no**"


def git_commit():
    """The checked-out commit, read without git (the build root has none)."""
    try:
        with open(os.path.join(CHECKOUT, ".git", "HEAD")) as f:
            head = f.read().strip()
        if not head.startswith("ref: "):
            return head[:12]
        ref = head[5:]
        path = os.path.join(CHECKOUT, ".git", ref)
        if os.path.exists(path):
            with open(path) as f:
                return f.read().strip()[:12]
        with open(os.path.join(CHECKOUT, ".git", "packed-refs")) as f:
            for line in f:
                if line.rstrip().endswith(" " + ref):
                    return line.split()[0][:12]
    except OSError:
        pass
    return "unknown"


def source_digest():
    """A digest of the plugin's sources: tells a dirty checkout from its commit."""
    import hashlib
    h = hashlib.sha256()
    folder = os.path.join(CHECKOUT, "dorv")
    for name in sorted(os.listdir(folder)):
        if name.endswith((".cpp", ".h", ".txt")):
            with open(os.path.join(folder, name), "rb") as f:
                h.update(name.encode() + b"\0" + f.read())
    return h.hexdigest()[:12]


def check_build_type(cache):
    """Refuses to measure a sanitizer or unoptimised build."""
    try:
        with open(cache) as f:
            text = f.read()
    except OSError:
        return
    build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", text, re.M)
    if re.search(r"^DORV_SANITIZE:\w+=(ON|TRUE|1)$", text, re.M | re.I):
        raise SystemExit("bench: build/ is a sanitizer build; reconfigure with -DDORV_SANITIZE=OFF")
    if build_type and build_type.group(1) not in ("RelWithDebInfo", "Release"):
        raise SystemExit(f"bench: build/ is a {build_type.group(1)} build; benchmark RelWithDebInfo")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=0, help="modes timed at once (default: nproc/4, 1 to 4)")
    ap.add_argument("--chain-packets", type=int, default=20_000)
    ap.add_argument("--cg-packets", type=int, default=20_000)
    ap.add_argument("--cg-chain-packets", type=int, default=2_000)
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, one run, results under build/bench")
    ap.add_argument("--data", default=os.path.join(CHECKOUT, "build", "bench", "data"))
    ap.add_argument("--output", default=None)
    ap.add_argument("--report-only", action="store_true",
                    help="write the report again from the last run's saved results")
    args = ap.parse_args()
    if args.smoke:
        args.packets, args.runs, args.chain_packets = 2000, 1, 200
        args.cg_packets, args.cg_chain_packets = 300, 50
        args.data = os.path.join(CHECKOUT, "build", "bench", "smoke")
    output = args.output or (os.path.join(CHECKOUT, "build", "bench", "RESULTS-smoke.md") if args.smoke
                             else os.path.join(HERE, "RESULTS.md"))
    jobs = args.jobs or max(1, min(4, (os.cpu_count() or 1) // 4))
    saved = os.path.join(CHECKOUT, "build", "bench", "last-smoke.json" if args.smoke else "last.json")
    cg_dir = os.path.join(CHECKOUT, "build", "bench", "callgrind-smoke" if args.smoke else "callgrind")
    if args.report_only:
        with open(saved) as f:
            state = json.load(f)
        vars(args).update(state["args"])
        start, end = (datetime.datetime.fromisoformat(t) for t in (state["start"], state["end"]))
        profiles = {label: Profile(os.path.join(cg_dir, f"callgrind.out.{label}")) for label in state["profiles"]}
        all_modes = modes(args.data, args.packets, max(args.chain_packets, args.cg_chain_packets))
        report = write_report(args, state["jobs"], all_modes, state["timings"], profiles, cg_dir, start, end,
                              state["commit"], state.get("loads"), state.get("false_positives", ""))
        with open(output, "w") as out:
            out.write(report)
        print(report)
        return
    if not os.path.exists(os.path.join(CHECKOUT, "build", "dorv", "dorv.so")):
        raise SystemExit("bench: no build/dorv/dorv.so (make build)")
    check_build_type(os.path.join(CHECKOUT, "build", "CMakeCache.txt"))
    for d in (os.path.join(CHECKOUT, "build"), os.path.join(CHECKOUT, "build", "bench")):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, os.stat(d).st_mode | 0o055)  # the host runs as nobody and reads the inputs here

    # Measure one fixed copy of the plugin, whatever rebuilds happen meanwhile.
    plugin = os.path.join(CHECKOUT, "build", "bench", "dorv.so")
    shutil.copyfile(os.path.join(CHECKOUT, "build", "dorv", "dorv.so"), plugin)
    os.environ["DORV_PLUGIN"] = plugin

    start = datetime.datetime.now(datetime.timezone.utc)
    commit = f"{git_commit()} (dorv/ sources sha256 {source_digest()})"
    loads = [os.getloadavg()[1]]
    subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), args.data, "--packets", str(args.packets),
                    "--chain-packets", str(max(args.chain_packets, args.cg_chain_packets))],
                   check=True, stdout=subprocess.DEVNULL)
    chain_n = max(args.chain_packets, args.cg_chain_packets)

    # Instruction counts first: they run in parallel and are not timed.
    tmp = tempfile.mkdtemp(prefix="dorv-bench-")
    os.chmod(tmp, 0o777)
    n = args.packets
    data = args.data
    d, f = decode("dorv"), decode("data")
    cg_count = min(args.cg_packets, n)
    cg_jobs = {
        "dorv-notree": (f"{data}/dorv-{n}.pcap", d, cg_count),
        "floor-notree": (f"{data}/dorv-{n}.pcap", f, cg_count),
        "dorv-tree": (f"{data}/dorv-{n}.pcap", d + ["-V"], cg_count),
        "floor-tree": (f"{data}/dorv-{n}.pcap", f + ["-V"], cg_count),
        "heur": (f"{data}/other-{n}.pcap", [], cg_count),
        "heur-off": (f"{data}/other-{n}.pcap", ["--disable-heuristic", "dorv_udp"], cg_count),
        "chain100-notree": (f"{data}/chain-100-{chain_n}.pcap", d, args.cg_chain_packets),
        "chain400-notree": (f"{data}/chain-400-{chain_n}.pcap", d, args.cg_chain_packets),
        "chain100-tree": (f"{data}/chain-100-{chain_n}.pcap", d + ["-V"], args.cg_chain_packets),
        "chain400-tree": (f"{data}/chain-400-{chain_n}.pcap", d + ["-V"], args.cg_chain_packets),
    }
    print(f"bench: callgrind, {len(cg_jobs)} runs in parallel", file=sys.stderr, flush=True)
    os.makedirs(cg_dir, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(len(cg_jobs)) as pool:
        futures = {label: pool.submit(callgrind, tmp, label, *job) for label, job in cg_jobs.items()}
        cg_files = {label: fut.result() for label, fut in futures.items()}
    profiles = {}
    for label, path in cg_files.items():
        kept = os.path.join(cg_dir, f"callgrind.out.{label}")
        shutil.copyfile(path, kept)
        annotate(kept, kept + ".txt")
        profiles[label] = Profile(kept)
    shutil.rmtree(tmp, ignore_errors=True)

    # Wall clock: J modes at a time, each mode's floor/DORV runs alternating.
    all_modes = modes(data, n, chain_n)
    print(f"bench: timing {len(all_modes)} modes x {args.runs} pairs, {jobs} at a time", file=sys.stderr, flush=True)
    timings = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(run_mode, m, args.runs) for m in all_modes]
        while not all(fut.done() for fut in futures):
            concurrent.futures.wait(futures, timeout=60)
            loads.append(os.getloadavg()[0])
        for fut in futures:
            name, result = fut.result()
            timings[name] = result
    fp_section = false_positives.section(os.path.join(data, "false-positives"), args.smoke)
    end = datetime.datetime.now(datetime.timezone.utc)
    with open(saved, "w") as f:
        json.dump({"args": {k: v for k, v in vars(args).items() if k != "report_only"}, "jobs": jobs,
                   "start": start.isoformat(), "end": end.isoformat(), "commit": commit, "loads": loads,
                   "timings": timings, "profiles": sorted(profiles), "false_positives": fp_section}, f, indent=1)

    report = write_report(args, jobs, all_modes, timings, profiles, cg_dir, start, end, commit, loads, fp_section)
    with open(output, "w") as out:
        out.write(report)
    print(report)
    print(f"bench: written to {os.path.relpath(output, CHECKOUT)}", file=sys.stderr)


def write_report(args, jobs, all_modes, timings, profiles, cg_dir, start, end, commit, loads=None, fp_section=""):
    nproc, cpu, tshark = machine()
    lines = []
    w = lines.append
    cmd = "make bench" + ("-smoke" if args.smoke else
                          f" BENCH_PACKETS={args.packets} BENCH_RUNS={args.runs}")
    w("# DORV benchmark results" + (" (smoke run: sizes too small to mean anything)" if args.smoke else ""))
    w("")
    w(f"- Machine: {nproc} CPUs, {cpu}; {tshark}; {platform.platform()}")
    w(f"- Plugin: build/dorv/dorv.so of commit {commit} (RelWithDebInfo, -O2), copied once at the start")
    w(f"- Date: {start:%Y-%m-%d %H:%M} UTC, {(end - start).total_seconds() / 60:.1f} minutes")
    if loads:
        w(f"- Machine load (1-minute load average while timing, other work included): "
          f"{min(loads):.1f} to {max(loads):.1f}, median {median(loads):.1f}")
    w(f"- Reproduce: `{cmd}` (inputs generated by bench/gen.py, cached in {os.path.relpath(args.data, CHECKOUT)})")
    w(f"- Inputs: {args.packets:,} DORV datagrams on UDP ports {', '.join(map(str, PORTS))}; "
      f"{args.packets:,} non-DORV UDP datagrams; {max(args.chain_packets, args.cg_chain_packets):,} datagrams "
      "each with chains of 100 and of 400 extension headers")
    w(f"- Floor: the same capture with the ports decoded as `data` (`-d udp.port==P,data`), "
      f"DORV with `-d udp.port==P,dorv`; {args.runs} runs of each side, alternating, {jobs} modes at a time")
    w("")
    w("## Time and memory, DORV against the floor (medians)")
    w("")
    w("| Mode | Floor wall s | DORV wall s | Wall ratio | Floor CPU s | DORV CPU s | CPU ratio | Pair ratio (CPU) "
      "| Target | Met (CPU) | Floor peak MiB | DORV peak MiB | Memory ratio |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, _, _, _, note in all_modes:
        t = timings[name]
        fw, dw = (median([x[0] for x in t[s]]) for s in ("floor", "dorv"))
        fc, dc = (median([x[1] for x in t[s]]) for s in ("floor", "dorv"))
        fm, dm = (median([x[2] for x in t[s]]) / 1024 for s in ("floor", "dorv"))
        pair = median([d[1] / f[1] for f, d in zip(t["floor"], t["dorv"])])
        target = TARGETS.get(name)
        w(f"| {name} ({note}) | {fw:.2f} | {dw:.2f} | {dw / fw:.3f} | {fc:.2f} | {dc:.2f} | {dc / fc:.3f} | "
          f"{pair:.3f} | {'<= %.2f' % target if target else '-'} | {verdict(dc / fc, target) if target else '-'} | "
          f"{fm:.1f} | {dm:.1f} | {dm / fm:.3f} |")
    w("")
    w("Ratios are DORV over floor: of the medians (wall, CPU = user + system), and the median of the ratios "
      "of the floor and DORV runs made one after the other (pair ratio, the least sensitive to a load that "
      "changes during the run). The heuristic row compares `dorv_udp` on (DORV column) with off (floor "
      "column). Memory target: within 5% of the floor. Wall times on a shared machine vary by more than the "
      "targets' margins; the instruction ratios below are the repeatable measure.")
    w("")
    w("All runs (wall s / CPU s / peak KiB):")
    w("")
    for name, _, _, _, _ in all_modes:
        t = timings[name]
        w(f"- {name}: floor " + ", ".join(f"{a:.2f}/{b:.2f}/{c}" for a, b, c in t["floor"])
          + "; DORV " + ", ".join(f"{a:.2f}/{b:.2f}/{c}" for a, b, c in t["dorv"]))
    w("")

    w(f"## Instructions (callgrind, first {min(args.cg_packets, args.packets):,} datagrams; "
      f"chains: {args.cg_chain_packets:,} datagrams)")
    w("")
    w("| Measure | Value | Target |")
    w("|---|---|---|")
    for label, on, off, target in (("summary lines, no tree", "dorv-notree", "floor-notree", 1.08),
                                   ("full tree (-V)", "dorv-tree", "floor-tree", 1.12),
                                   ("heuristic on vs off, non-DORV capture", "heur", "heur-off", 1.01)):
        a, b = profiles[on].total(), profiles[off].total()
        count = min(args.cg_packets, args.packets)
        w(f"| per-packet work (dissection, columns, -V printout) per datagram, {label}: floor / DORV / ratio | "
          f"{b / count:,.0f} / {a / count:,.0f} / {a / b:.3f} | <= {target:.2f} |")
    for tree in ("notree", "tree"):
        p, fl = profiles[f"dorv-{tree}"], profiles[f"floor-{tree}"]
        calls = p.calls("dissect_dorv")
        incl = p.inclusive("dissect_dorv")
        own, _ = p.dissector_breakdown()
        label = "no tree (summary)" if tree == "notree" else "full tree (-V)"
        w(f"| dissect_dorv inclusive per datagram, {label} ({calls:,} calls) | {incl / calls:,.0f} | - |")
        w(f"| plugin's own code (self cost in dorv.so) per datagram, {label} | {own / calls:,.0f} "
          f"({100 * own / incl:.1f}% of inclusive) | < 5% |")
        w(f"| per-packet work, DORV minus floor, per datagram, {label} | "
          f"{(p.total() - fl.total()) / calls:,.0f} | - |")
    h = profiles["heur"]
    heur_calls = h.calls("heur_dissect_dorv")
    accepted = h.calls("dissect_dorv")
    rejected_cost = h.inclusive("heur_dissect_dorv") - h.inclusive("dissect_dorv")
    w(f"| heur_dissect_dorv per call, excluding dissect_dorv after acceptance ({heur_calls:,} calls, "
      f"{accepted:,} accepted) | {rejected_cost / heur_calls:,.0f} | < 300 |")
    w(f"| heur_dissect_dorv inclusive per call, acceptances included | "
      f"{h.inclusive('heur_dissect_dorv') / heur_calls:,.0f} | - |")
    for tree in ("notree", "tree"):
        a, b = profiles[f"chain100-{tree}"], profiles[f"chain400-{tree}"]
        ia, ib = a.inclusive("dissect_dorv"), b.inclusive("dissect_dorv")
        ca, cb = a.calls("dissect_dorv"), b.calls("dissect_dorv")
        per_a, per_b = ia / ca, ib / cb
        label = "no tree" if tree == "notree" else "full tree"
        w(f"| per extension header, {label}: 100-header chains / 400-header chains / slope 100 to 400 | "
          f"{per_a / 100:,.0f} / {per_b / 400:,.0f} / {(per_b - per_a) / 300:,.0f} | linear |")
    w("")
    w("## Where dissect_dorv's instructions go (per datagram, callgrind)")
    w("")
    for tree in ("notree", "tree"):
        p = profiles[f"dorv-{tree}"]
        calls = p.calls("dissect_dorv")
        incl = p.inclusive("dissect_dorv")
        own, host = p.dissector_breakdown()
        w(f"### {'No tree (summary lines)' if tree == 'notree' else 'Full tree (-V)'}: "
          f"{incl / calls:,.0f} instructions per datagram")
        w("")
        w("| Host function called by the plugin | Calls per datagram | Instructions per datagram | Share |")
        w("|---|---|---|---|")
        for fn, (n, cost) in sorted(host.items(), key=lambda kv: -kv[1][1]):
            if cost / incl < 0.002:
                continue
            w(f"| {fn} | {n / calls:.2f} | {cost / calls:,.0f} | {100 * cost / incl:.1f}% |")
        w(f"| (plugin's own code) | - | {own / calls:,.0f} | {100 * own / incl:.1f}% |")
        w("")
    ann = os.path.join(os.path.relpath(cg_dir, CHECKOUT), "callgrind.out.dorv-notree.txt")
    w(f"callgrind_annotate --inclusive=yes listings: {ann} and its siblings (not checked in). "
      f"Inclusive count of dissect_dorv there: {annotated_inclusive(os.path.join(CHECKOUT, ann), 'dissect_dorv') or '?'}"
      f" (this report: {profiles['dorv-notree'].inclusive('dissect_dorv')}).")
    w("")
    w(fp_section)
    return "\n".join(lines)


if __name__ == "__main__":
    main()
