#!/usr/bin/env python3
"""The DORV benchmark: cost of the plugin against the host's "data" floor.

    bench/run.py [--packets N] [--runs K] [--jobs J] [--smoke]

Runs inside a host with Wireshark 4.4 (make bench takes care of that) from
the checkout, with the plugin of build/dorv/dorv.so, and writes
bench/RESULTS.md (build/bench/RESULTS-smoke.md with --smoke).

Every mode of MODES runs the same capture twice: with the server ports
decoded as "dorv" and as the host's "data" dissector (the floor).

Instructions (the measure the targets apply to): callgrind counts every
instruction of tshark on the first N and on the first 2N datagrams of the
capture; (Ir(2N) - Ir(N)) / N is the cost of one datagram in the steady
state, start-up and shutdown cancelled out.  Counts do not depend on load, so
these runs go in parallel.

Wall clock, reported beside: K runs of each side, alternating, medians and
the ratio of the medians (wall time and CPU time, user + system), and the
peak resident set of each side (/usr/bin/time).  Modes run J at a time, each
mode's pairs one after the other, so both sides of a ratio see the same load.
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
from typing import NamedTuple, Optional

import false_positives

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
WITH_PLUGIN = os.path.join(CHECKOUT, "tools", "with-plugin")
PORTS = (9477, 9478, 9479)
TIME_FORMAT = "BENCHTIME %e %U %S %M"


def decode(proto):
    args = []
    for port in PORTS:
        args += ["-d", f"udp.port=={port},{proto}"]
    return tuple(args)


FLOOR, DORV = decode("data"), decode("dorv")


class Mode(NamedTuple):
    name: str
    capture: str            # "dorv", "other" or "chain" (bench/gen.py's inputs)
    floor: tuple            # tshark arguments of the floor side
    dorv: tuple             # and of the DORV side
    note: str
    target: Optional[float]  # limit of the instruction ratio DORV / floor
    tree: bool = False      # the host builds a tree (its tree calls are work the output needs)


# The one table of modes: what is timed, what is counted, and the targets.
MODES = (
    Mode("summary", "dorv", FLOOR, DORV, "summary lines to /dev/null", 1.06),
    Mode("full tree", "dorv", FLOOR + ("-V",), DORV + ("-V",), "`-V` to /dev/null", 1.06, tree=True),
    Mode("two-pass", "dorv", FLOOR + ("-2",), DORV + ("-2",), "`-2`, summary lines", 1.06),
    Mode("fields", "dorv", FLOOR + ("-T", "fields", "-e", "data.len", "-e", "udp.length"),
         DORV + ("-T", "fields", "-e", "dorv.seq", "-e", "dorv.ext.next_header"),
         "`-e dorv.seq -e dorv.ext.next_header` vs `-e data.len -e udp.length`", 1.02, tree=True),
    Mode("filter", "dorv", FLOOR + ("-q", "-Y", "data.len==12345"), DORV + ("-q", "-Y", "dorv.seq==12345"),
         "`-q -Y dorv.seq==12345` vs `-q -Y data.len==12345`", 1.08, tree=True),
    Mode("follow", "dorv", FLOOR + ("-q", "-z", "follow,udp,raw,0"), DORV + ("-q", "-z", "follow,dorv,raw,0"),
         "`-q -z follow,dorv,raw,0` vs `follow,udp,raw,0`", None),
    Mode("heuristic", "other", ("--disable-heuristic", "dorv_udp"), (),
         "non-DORV capture, `dorv_udp` on (DORV) vs off (floor)", 1.01),
    Mode("long chains", "chain", FLOOR, DORV, "datagrams of 400 extension headers, summary", None),
)

# Host functions that the plugin calls for work its output requires: the
# conversation binding, the columns, the data dissector and its sub-buffer,
# the tap record, the expert reports, and (where the host builds a tree) the
# tree's items.  Everything else the plugin spends is its own.
REQUIRED_HOST_CALLS = {"find_or_create_conversation", "conversation_set_dissector", "call_data_dissector",
                       "tvb_new_subset_remaining", "have_tap_listener", "tap_queue_packet", "col_set_str",
                       "expert_add_info_format"}
TREE_HOST_CALLS = {"proto_tree_add_item", "proto_tree_add_uint", "proto_tree_add_bytes_format",
                   "proto_tree_add_item_ret_uint", "proto_item_add_subtree", "proto_item_set_end",
                   "proto_item_set_hidden", "proto_item_set_text", "proto_item_append_text",
                   "proto_tree_add_uint_format", "proto_tree_add_none_format"}


def capture_path(data, kind, n, chain_n):
    return {"dorv": f"{data}/dorv-{n}.pcap", "other": f"{data}/other-{n}.pcap",
            "chain": f"{data}/chain-400-{chain_n}.pcap"}[kind]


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


def run_mode(mode, capture, runs):
    result = {"floor": [], "dorv": []}
    for r in range(runs):
        order = (("floor", mode.floor), ("dorv", mode.dorv))
        for side, args in (order if r % 2 == 0 else order[::-1]):
            result[side].append(run_tshark(capture, list(args)))
    return mode.name, result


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

    def summary(self):
        """What the report needs of a DORV-side profile, small enough to save."""
        own, host = self.dissector_breakdown()
        return {"total": self.total(), "own": own, "host": dict(host),
                "calls": {fn: self.calls(fn) for fn in ("dissect_dorv", "heur_dissect_dorv")},
                "inclusive": {fn: self.inclusive(fn) for fn in ("dissect_dorv", "heur_dissect_dorv")}}


def summarize(path, full):
    """A profile's summary (full: a DORV side) or only its total (a floor)."""
    if full:
        annotate(path, path + ".txt")
        return Profile(path).summary()
    return {"total": total_instructions(path)}


SEEDS = (0x9E3779B9, 0x7F4A7C15, 0x2545F491, 0x6C8E9CF5, 0x1B873593, 0x5BD1E995, 0x27D4EB2F)


def build_seed_library(dest):
    """bench/fixed_seed.c as a library to preload (see there)."""
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", dest, os.path.join(HERE, "fixed_seed.c")], check=True)
    os.chmod(dest, 0o755)
    return dest


def callgrind(tmp, label, capture, args, count, seed):
    """Counts every instruction of one tshark run over the first count
    datagrams, with the host's random seeds fixed to seed; the per-datagram
    cost is the difference of two such runs."""
    out = os.path.join(tmp, f"callgrind.{label}")
    cmd = [WITH_PLUGIN, "setarch", "-R", "env", f"LD_PRELOAD={os.path.join(tmp, 'fixed_seed.so')}",
           f"DORV_BENCH_SEED={seed}", "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
           "tshark", "-n", "-r", capture, "-c", str(count)] + list(args)
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0 or not os.path.exists(out):
        raise SystemExit(f"bench: {' '.join(cmd)} failed:\n{p.stderr[-3000:]}")
    return out


def total_instructions(path):
    """The Ir total that callgrind writes at the end of its output."""
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit(f"bench: no instruction total in {path}")


def annotate(path, dest):
    """callgrind_annotate's inclusive listing, kept beside the results."""
    with open(dest, "w") as f:
        subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=99.9", path],
                       stdout=f, stderr=subprocess.DEVNULL)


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


def selected_modes(args):
    wanted = set(args.modes.split(",")) if getattr(args, "modes", None) else None
    return [m for m in MODES if wanted is None or m.name in wanted]


def callgrind_jobs(args, data, chain_n):
    """label -> (capture, tshark arguments, datagrams, full profile wanted).
    Each mode is counted over the first N and 2N datagrams on both sides;
    the chain profiles give the cost per extension header."""
    n = min(args.cg_packets, args.packets)
    jobs = {}
    for mode in selected_modes(args):
        count = args.cg_chain_packets if mode.capture == "chain" else n
        capture = capture_path(data, mode.capture, args.packets, chain_n)
        for side in ("floor", "dorv"):
            for k in (1, 2):
                for rep in range(args.cg_seeds):
                    jobs[f"{mode.name}.{side}.{k}.{rep}"] = (capture, getattr(mode, side), k * count,
                                                             side == "dorv" and rep == 0)
    for headers in (100, 400) if not getattr(args, "modes", None) else ():
        for tree in ("notree", "tree"):
            jobs[f"chain{headers}.{tree}.0"] = (f"{data}/chain-{headers}-{chain_n}.pcap",
                                              DORV + (("-V",) if tree == "tree" else ()), args.cg_chain_packets,
                                              True)
    return jobs


def count_instructions(args, data, chain_n, cg_dir):
    jobs = callgrind_jobs(args, data, chain_n)
    tmp = tempfile.mkdtemp(prefix="dorv-bench-")
    os.chmod(tmp, 0o777)
    build_seed_library(os.path.join(tmp, "fixed_seed.so"))
    os.makedirs(cg_dir, exist_ok=True)
    workers = max(1, os.cpu_count() or 1)
    print(f"bench: callgrind, {len(jobs)} runs, {workers} at a time", file=sys.stderr, flush=True)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {label: pool.submit(callgrind, tmp, label, *job[:3], SEEDS[int(label.rsplit(".", 1)[1])])
                   for label, job in jobs.items()}
        files = {}
        for label, fut in futures.items():
            files[label] = os.path.join(cg_dir, f"callgrind.out.{label}")
            shutil.copyfile(fut.result(), files[label])
    shutil.rmtree(tmp, ignore_errors=True)
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        futures = {label: pool.submit(summarize, files[label], jobs[label][3]) for label in jobs}
        return {label: fut.result() for label, fut in futures.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=0, help="modes timed at once (default: nproc/4, 1 to 4)")
    ap.add_argument("--chain-packets", type=int, default=20_000)
    ap.add_argument("--cg-packets", type=int, default=10_000, help="N of the instruction counts")
    ap.add_argument("--cg-chain-packets", type=int, default=2_000)
    ap.add_argument("--cg-seeds", type=int, default=7,
                    help="callgrind runs of each count, each with another fixed seed of the host's hash "
                         "tables (bench/fixed_seed.c); the median is kept")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, one run, results under build/bench")
    ap.add_argument("--instructions-only", action="store_true", help="skip the wall-clock runs")
    ap.add_argument("--modes", help="comma-separated mode names to count (with --instructions-only)")
    ap.add_argument("--plugin", default=os.path.join(CHECKOUT, "build", "dorv", "dorv.so"),
                    help="the module to measure (default: the build tree's)")
    ap.add_argument("--data", default=os.path.join(CHECKOUT, "build", "bench", "data"))
    ap.add_argument("--output", default=None)
    ap.add_argument("--report-only", action="store_true",
                    help="write the report again from the last run's saved results")
    args = ap.parse_args()
    if args.smoke:
        args.packets, args.runs, args.chain_packets = 2000, 1, 200
        args.cg_packets, args.cg_chain_packets, args.cg_seeds = 300, 50, 1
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
        report = write_report(args, state["jobs"], state["timings"], state["counts"], cg_dir, start, end,
                              state["commit"], state.get("loads"), state.get("false_positives", ""))
        with open(output, "w") as out:
            out.write(report)
        print(report)
        return
    if not os.path.exists(args.plugin):
        raise SystemExit(f"bench: no {args.plugin} (make build)")
    check_build_type(os.path.join(CHECKOUT, "build", "CMakeCache.txt"))
    for d in (os.path.join(CHECKOUT, "build"), os.path.join(CHECKOUT, "build", "bench")):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, os.stat(d).st_mode | 0o055)  # the host runs as nobody and reads the inputs here

    # Measure one fixed copy of the plugin, whatever rebuilds happen meanwhile.
    plugin = os.path.join(CHECKOUT, "build", "bench", "dorv.so")
    shutil.copyfile(args.plugin, plugin)
    os.environ["DORV_PLUGIN"] = plugin

    start = datetime.datetime.now(datetime.timezone.utc)
    commit = f"{git_commit()} (dorv/ sources sha256 {source_digest()})"
    loads = [os.getloadavg()[1]]
    chain_n = max(args.chain_packets, args.cg_chain_packets)
    subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), args.data, "--packets", str(args.packets),
                    "--chain-packets", str(chain_n)], check=True, stdout=subprocess.DEVNULL)

    # Instruction counts first: they run in parallel and are not timed.
    counts = count_instructions(args, args.data, chain_n, cg_dir)

    # Wall clock: J modes at a time, each mode's floor/DORV runs alternating.
    timings = {}
    if not args.instructions_only:
        print(f"bench: timing {len(MODES)} modes x {args.runs} pairs, {jobs} at a time", file=sys.stderr,
              flush=True)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(run_mode, m, capture_path(args.data, m.capture, args.packets, chain_n), args.runs)
                       for m in MODES]
            while not all(fut.done() for fut in futures):
                concurrent.futures.wait(futures, timeout=60)
                loads.append(os.getloadavg()[0])
            for fut in futures:
                name, result = fut.result()
                timings[name] = result
    fp_section = ("" if args.instructions_only
                  else false_positives.section(os.path.join(args.data, "false-positives"), args.smoke))
    end = datetime.datetime.now(datetime.timezone.utc)
    with open(saved, "w") as f:
        json.dump({"args": {k: v for k, v in vars(args).items() if k != "report_only"}, "jobs": jobs,
                   "start": start.isoformat(), "end": end.isoformat(), "commit": commit, "loads": loads,
                   "timings": timings, "counts": counts, "false_positives": fp_section}, f, indent=1)

    report = write_report(args, jobs, timings, counts, cg_dir, start, end, commit, loads, fp_section)
    with open(output, "w") as out:
        out.write(report)
    print(report)
    print(f"bench: written to {os.path.relpath(output, CHECKOUT)}", file=sys.stderr)


class Cost(NamedTuple):
    """One mode's instructions per datagram, (Ir(2N) - Ir(N)) / N."""
    floor: float
    dorv: float
    spread: float           # largest max - min of either side over the seeds
    plugin: float           # inside the plugin's entry function
    host: dict              # host function -> instructions the plugin's calls of it cost
    own: float              # the plugin's own code
    required: float         # host calls the output requires (REQUIRED_HOST_CALLS, tree calls in tree modes)
    paired: float           # the median over the seeds of DORV / floor with the same seed

    @property
    def ratio(self):
        return self.paired

    @property
    def ours(self):
        """What the plugin spends beyond what the host must do for it."""
        return self.plugin - self.required

    @property
    def limit(self):
        """The ratio with only the host work the protocol requires."""
        return self.ratio - self.ours / self.floor


def mode_cost(mode, counts, args):
    n = args.cg_chain_packets if mode.capture == "chain" else min(args.cg_packets, args.packets)
    c = {(side, k): counts[f"{mode.name}.{side}.{k}.0"] for side in ("floor", "dorv") for k in (1, 2)}

    def per_datagram(side):
        """The median over the seeds, and the spread (max - min)."""
        values = sorted((counts[f"{mode.name}.{side}.2.{r}"]["total"] - counts[f"{mode.name}.{side}.1.{r}"]["total"])
                        / n for r in range(args.cg_seeds))
        return median(values), values[-1] - values[0]

    def per(get):
        return (get(c["dorv", 2]) - get(c["dorv", 1])) / n

    entry = "heur_dissect_dorv" if mode.capture == "other" else "dissect_dorv"
    host = {fn: per(lambda s, fn=fn: s["host"].get(fn, [0, 0])[1])
            for fn in set(c["dorv", 2]["host"]) | set(c["dorv", 1]["host"])}
    wanted = REQUIRED_HOST_CALLS | (TREE_HOST_CALLS if mode.tree else set())
    (floor, floor_spread), (dorv, dorv_spread) = per_datagram("floor"), per_datagram("dorv")
    paired = median([(counts[f"{mode.name}.dorv.2.{r}"]["total"] - counts[f"{mode.name}.dorv.1.{r}"]["total"])
                     / (counts[f"{mode.name}.floor.2.{r}"]["total"] - counts[f"{mode.name}.floor.1.{r}"]["total"])
                     for r in range(args.cg_seeds)])
    return Cost(floor=floor, dorv=dorv, spread=max(floor_spread, dorv_spread), paired=paired,
                plugin=per(lambda s: s["inclusive"][entry]), host=host, own=per(lambda s: s["own"]),
                required=sum(v for fn, v in host.items() if fn in wanted))


def write_report(args, jobs, timings, counts, cg_dir, start, end, commit, loads=None, fp_section=""):
    nproc, cpu, tshark = machine()
    lines = []
    w = lines.append
    cg_n = min(args.cg_packets, args.packets)
    chain_n = max(args.chain_packets, args.cg_chain_packets)
    cmd = "make bench" + ("-smoke" if args.smoke else
                          f" BENCH_PACKETS={args.packets} BENCH_RUNS={args.runs}")
    w("# DORV benchmark results" + (" (smoke run: sizes too small to mean anything)" if args.smoke else ""))
    w("")
    w(f"- Machine: {nproc} CPUs, {cpu}; {tshark}; {platform.platform()}")
    plugin = os.path.relpath(getattr(args, "plugin", None) or os.path.join(CHECKOUT, "build", "dorv", "dorv.so"),
                             CHECKOUT)
    w(f"- Plugin: {plugin} of commit {commit} (RelWithDebInfo, -O2), copied once at the start")
    w(f"- Date: {start:%Y-%m-%d %H:%M} UTC, {(end - start).total_seconds() / 60:.1f} minutes")
    if loads:
        w(f"- Machine load (1-minute load average while timing, other work included): "
          f"{min(loads):.1f} to {max(loads):.1f}, median {median(loads):.1f}")
    w(f"- Reproduce: `{cmd}` (inputs generated by bench/gen.py, cached in {os.path.relpath(args.data, CHECKOUT)})")
    w(f"- Inputs: {args.packets:,} DORV datagrams on UDP ports {', '.join(map(str, PORTS))}; "
      f"{args.packets:,} non-DORV UDP datagrams; {chain_n:,} datagrams "
      "each with chains of 100 and of 400 extension headers")
    w(f"- Floor: the same capture with the ports decoded as `data` (`-d udp.port==P,data`), "
      f"DORV with `-d udp.port==P,dorv`; the heuristic mode compares `dorv_udp` on with off")
    w(f"- Instructions: callgrind over the whole tshark run on the first N and 2N datagrams, "
      f"per datagram (Ir(2N) - Ir(N)) / N, N = {cg_n:,} ({args.cg_chain_packets:,} for the long chains); "
      f"the median of {args.cg_seeds} such pairs per side, each with another fixed seed for the host's hash "
      "tables, a fixed clock and no address randomisation (bench/fixed_seed.c: with random seeds the same run "
      "varies by up to 1.5%; with a fixed one it repeats exactly); the spread column gives max - min over "
      "the seeds, per datagram")
    if timings:
        w(f"- Wall clock: {args.runs} runs of each side, alternating, {jobs} modes at a time")
    w("")
    w("## DORV against the floor")
    w("")
    w("| Mode | Floor instr. | DORV instr. | Instr. ratio | Run-to-run spread | Target | Met | Host limit "
      "| Ours per datagram | Wall ratio | CPU ratio | Memory ratio |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    modes = selected_modes(args)
    costs = {m.name: mode_cost(m, counts, args) for m in modes}
    for m in modes:
        c = costs[m.name]
        wall = cpu_ratio = mem = "-"
        if m.name in timings:
            t = timings[m.name]
            fw, dw = (median([x[0] for x in t[s]]) for s in ("floor", "dorv"))
            fc, dc = (median([x[1] for x in t[s]]) for s in ("floor", "dorv"))
            fm, dm = (median([x[2] for x in t[s]]) for s in ("floor", "dorv"))
            wall, cpu_ratio, mem = f"{dw / fw:.3f}", f"{dc / fc:.3f}", f"{dm / fm:.3f}"
        target = f"<= {m.target:.2f}" if m.target else "-"
        met = verdict(c.ratio, m.target) if m.target else "-"
        w(f"| {m.name} ({m.note}) | {c.floor:,.0f} | {c.dorv:,.0f} | {c.ratio:.3f} | "
          f"{c.spread:,.0f} ({c.spread / c.floor:.3f}) | {target} | {met} | "
          f"{c.limit:.3f} | {c.ours:,.0f} ({100 * c.ours / c.floor:.1f}% of the floor) | {wall} | {cpu_ratio} | "
          f"{mem} |")
    w("")
    w("Instruction ratio: DORV over floor in instructions per datagram, the median over the seeds of the "
      "ratio of the two sides run with the same seed; the targets apply to it. Host limit: "
      "the ratio that would remain if the plugin spent nothing of its own, i.e. floor plus the host work "
      "that the protocol's output requires (the conversation binding, the columns, the data dissector, "
      "the tap, the expert reports, in tree modes the tree's items, and everything the host does outside "
      "the plugin: printing a longer Info text, UDP finding a bound conversation at once), over the floor. "
      "Ours: the rest, the plugin's own code and the host calls it could do without. Wall, CPU and "
      "memory ratios: medians of the timed runs (CPU = user + system; peak resident set); on a shared "
      "machine they swing by more than the targets' margins, the instruction counts are repeatable.")
    w("")
    w("### Per datagram: what the host must do for DORV, and what is ours")
    w("")
    w("| Mode | DORV - floor | host work outside the plugin | required host calls in the plugin "
      "| plugin's own code | other host calls of the plugin |")
    w("|---|---|---|---|---|---|")
    for m in modes:
        c = costs[m.name]
        w(f"| {m.name} | {c.dorv - c.floor:,.0f} | {c.dorv - c.floor - c.plugin:,.0f} | {c.required:,.0f} | "
          f"{c.own:,.0f} | {c.ours - c.own:,.0f} |")
    w("")
    for name in [n for n in ("summary", "full tree", "heuristic") if n in costs]:
        c = costs[name]
        w(f"#### Host functions called by the plugin, {name}: {c.plugin:,.0f} instructions per datagram "
          f"in the plugin")
        w("")
        w("| Host function | Instructions per datagram | Required |")
        w("|---|---|---|")
        wanted = REQUIRED_HOST_CALLS | (TREE_HOST_CALLS if next(m for m in MODES if m.name == name).tree else set())
        for fn, cost in sorted(c.host.items(), key=lambda kv: -kv[1]):
            if cost >= 1:
                w(f"| {fn} | {cost:,.0f} | {'yes' if fn in wanted else '-'} |")
        w(f"| (plugin's own code) | {c.own:,.0f} | - |")
        w("")
    w(f"### Extension headers (callgrind, {args.cg_chain_packets:,} datagrams, per call of dissect_dorv)")
    w("")
    w("| Measure | 100-header chains | 400-header chains | slope 100 to 400 |")
    w("|---|---|---|---|")
    for tree in ("notree", "tree") if "chain100.notree.0" in counts else ():
        a, b = counts[f"chain100.{tree}.0"], counts[f"chain400.{tree}.0"]
        per_a = a["inclusive"]["dissect_dorv"] / a["calls"]["dissect_dorv"]
        per_b = b["inclusive"]["dissect_dorv"] / b["calls"]["dissect_dorv"]
        w(f"| per extension header, {'no tree' if tree == 'notree' else 'full tree'} | {per_a / 100:,.0f} | "
          f"{per_b / 400:,.0f} | {(per_b - per_a) / 300:,.0f} |")
    w("")
    if timings:
        w("## Wall clock (medians)")
        w("")
        w("| Mode | Floor wall s | DORV wall s | Wall ratio | Floor CPU s | DORV CPU s | CPU ratio | "
          "Pair ratio (CPU) | Floor peak MiB | DORV peak MiB |")
        w("|---|---|---|---|---|---|---|---|---|---|")
        for m in MODES:
            t = timings[m.name]
            fw, dw = (median([x[0] for x in t[s]]) for s in ("floor", "dorv"))
            fc, dc = (median([x[1] for x in t[s]]) for s in ("floor", "dorv"))
            fm, dm = (median([x[2] for x in t[s]]) / 1024 for s in ("floor", "dorv"))
            pair = median([d[1] / f[1] for f, d in zip(t["floor"], t["dorv"])])
            w(f"| {m.name} | {fw:.2f} | {dw:.2f} | {dw / fw:.3f} | {fc:.2f} | {dc:.2f} | {dc / fc:.3f} | "
              f"{pair:.3f} | {fm:.1f} | {dm:.1f} |")
        w("")
        w("All runs (wall s / CPU s / peak KiB):")
        w("")
        for m in MODES:
            t = timings[m.name]
            w(f"- {m.name}: floor " + ", ".join(f"{a:.2f}/{b:.2f}/{c}" for a, b, c in t["floor"])
              + "; DORV " + ", ".join(f"{a:.2f}/{b:.2f}/{c}" for a, b, c in t["dorv"]))
        w("")
    ann = os.path.join(os.path.relpath(cg_dir, CHECKOUT), "callgrind.out.summary.dorv.2.txt")
    w(f"callgrind_annotate --inclusive=yes listings: {ann} and its siblings (not checked in).")
    w("")
    w(fp_section)
    return "\n".join(lines)


if __name__ == "__main__":
    main()
