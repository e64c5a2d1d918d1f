#!/usr/bin/env python3
"""The DORV benchmark: cost of the plugin against the host's "data" floor.

    bench/run.py [--packets N] [--runs K] [--jobs J] [--smoke | --gate]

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

Each count runs with the host's hash tables seeded by one of SEEDS
(bench/fixed_seed.c, which refuses a seed that is degenerate by
construction); a seed whose count stands out from the others' is refused
too (SEED_OUTLIER), as it makes the host's tables degenerate.

The mode "packet list" runs sharkd instead: load, then frames (every row's
columns and colours, as the GUI's packet list makes them), less load alone;
its floor and DORV sides take their Decode As entries from a configuration
folder, and its counts run over files of the first N and 2N datagrams.

Wall clock, reported beside: K runs of each side, alternating, medians and
the ratio of the medians (wall time and CPU time, user + system), and the
peak resident set of each side (/usr/bin/time).  Modes run a few at a time
(nproc/4, 1 to 4, at most --jobs J), each mode's pairs one after the other, so
both sides of a ratio see the same load; the callgrind runs go J at a time
(else one per CPU).

--gate counts the modes of GATE as the full run counts them and fails
where one passes its target by more than the spread of its ratio over the
seeds (make bench-smoke, in CI).

This is the gate: the modes, their targets and the figures.  What callgrind
says function by function (the plugin's own code, the host calls it makes)
is bench/profiler.py's; the blocks of figures in the README and
docs/TESTING.md are made from bench/RESULTS.md by bench/figures.py.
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
import threading
from typing import NamedTuple, Optional

import false_positives
import figures
import gen
import profiler
from dorvtools import host as host_version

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
    capture: str            # "dorv" (each mix of bench/gen.py's MIXES), "other" or "chain"
    floor: tuple            # tshark arguments of the floor side
    dorv: tuple             # and of the DORV side
    note: str
    target: Optional[float]  # limit of the instruction ratio DORV / floor
    tree: bool = False      # the host builds a tree (its tree calls are work the output needs)
    sharkd: bool = False    # sharkd's rows instead of tshark: floor and dorv name the dissector of the ports
    mix: str = "dorv"       # the mix of DORV traffic measured (gen.MIXES)

    @property
    def label(self):
        """The mode's name, and the mix where it is not the realistic one."""
        return self.name if self.mix == "dorv" else f"{self.name}, {self.mix} mix"


# sharkd takes no -d: its Decode As entries come from the configuration
# folder, one for each port, naming the dissector by its description.
SHARKD_DECODE = {"data": "Data", "dorv": "DORV"}


# The one table of modes: what is timed, what is counted, and the targets.
MODES = (
    Mode("summary", "dorv", FLOOR, DORV, "summary lines to /dev/null", 1.02),
    Mode("full tree", "dorv", FLOOR + ("-V",), DORV + ("-V",), "`-V` to /dev/null", 1.05, tree=True),
    Mode("two-pass", "dorv", FLOOR + ("-2",), DORV + ("-2",), "`-2`, summary lines", 1.01),
    Mode("fields", "dorv", FLOOR + ("-T", "fields", "-e", "data.len", "-e", "udp.length"),
         DORV + ("-T", "fields", "-e", "dorv.seq", "-e", "dorv.ext.next_header"),
         "`-e dorv.seq -e dorv.ext.next_header` vs `-e data.len -e udp.length`", 1.00, tree=True),
    Mode("filter", "dorv", FLOOR + ("-q", "-Y", "data.len==12345"), DORV + ("-q", "-Y", "dorv.seq==12345"),
         "`-q -Y dorv.seq==12345` vs `-q -Y data.len==12345`", 1.04, tree=True),
    Mode("follow", "dorv", FLOOR + ("-q", "-z", "follow,udp,raw,0"), DORV + ("-q", "-z", "follow,dorv,raw,0"),
         "`-q -z follow,dorv,raw,0` vs `follow,udp,raw,0`", None),
    Mode("heuristic", "other", ("--disable-heuristic", "dorv_udp"), (),
         "non-DORV capture, `dorv_udp` on (DORV) vs off (floor)", 1.005),
    Mode("long chains", "chain", FLOOR, DORV, "datagrams of 400 extension headers, summary", None),
    # the packet list's rows: sharkd's frames method dissects every row again
    # for its columns and colours (a tree built but not visible, the colouring
    # rules primed), after the load's first pass, which is counted out
    Mode("packet list", "dorv", ("data",), ("dorv",), "sharkd `frames`, per row, after `load`", 1.03,
         tree=True, sharkd=True),
)
# Every mode of DORV traffic again on the other mixes, with the same targets.
MODES += tuple(m._replace(mix=mix) for mix in gen.MIXES if mix != "dorv" for m in MODES if m.capture == "dorv")


class Gate(NamedTuple):
    seeds: int              # the first this many of SEEDS
    margin: float           # what the ratio may pass its target by: the spread of the ratio over the seeds


# The regression gate (make bench-smoke, in CI): these modes on every mix,
# counted as the full run counts them with its first seed; each fails where
# its ratio passes its target by more than its margin, the larger spread of
# that ratio over the seeds and over runs of the same code (docs/TESTING.md,
# "The gate", measures both and says why these modes).
GATE = {
    "two-pass": Gate(seeds=1, margin=0.004),
    "fields": Gate(seeds=1, margin=0.009),
    "packet list": Gate(seeds=1, margin=0.003),
}


def capture_path(data, mode, n, chain_n):
    return {"dorv": f"{data}/{mode.mix}-{n}.pcap", "other": f"{data}/other-{n}.pcap",
            "chain": f"{data}/chain-400-{chain_n}.pcap"}[mode.capture]


def first_datagrams(capture, count):
    """The first count frames of capture, in a file of their own beside it
    (sharkd reads a whole file; tshark's counts take -c)."""
    out = f"{capture[:-len('.pcap')]}-first-{count}.pcap"
    if not os.path.exists(out):
        tmp = f"{out}.{os.getpid()}.tmp"
        subprocess.run(["editcap", "-r", capture, tmp, f"1-{count}"], check=True)
        os.replace(tmp, out)
        os.chmod(out, 0o644)
    return out


def sharkd_setup(tmp, side):
    """A configuration folder whose Decode As entries hand the ports to the
    side's dissector.  Runs at once may ask for the same one: the file is
    written under a name of this thread's and renamed into place."""
    folder = os.path.join(tmp, f"sharkd-config-{side}")
    entries = os.path.join(folder, "decode_as_entries")
    if not os.path.exists(entries):
        os.makedirs(folder, mode=0o755, exist_ok=True)
        part = f"{entries}.{threading.get_ident()}"
        with open(part, "w") as f:
            f.writelines(f"decode_as_entry: udp.port,{port},(none),{SHARKD_DECODE[side]}\n" for port in PORTS)
        os.chmod(part, 0o644)
        os.replace(part, entries)
    return folder


def sharkd_requests(tmp, capture, frames):
    path = os.path.join(tmp, f"requests-{os.path.basename(capture)}-{'frames' if frames else 'load'}.json")
    requests = [{"jsonrpc": "2.0", "id": 1, "method": "load", "params": {"file": os.path.abspath(capture)}}]
    if frames:
        requests.append({"jsonrpc": "2.0", "id": 2, "method": "frames", "params": {}})
    with open(path, "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in requests)
    os.chmod(path, 0o644)
    return path


def run_tshark(capture, args, sharkd=None):
    """One timed tshark run as the unprivileged user: (wall, cpu, peak KiB).
    sharkd: (configuration folder, requests file) to time sharkd instead."""
    if sharkd:
        config, requests = sharkd
        cmd = [WITH_PLUGIN, "env", f"WIRESHARK_CONFIG_DIR={config}", "/usr/bin/time", "-f", TIME_FORMAT,
               "sharkd", "-"]
        with open(requests) as stdin:
            p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # sharkd says what it loads on stderr
        p.stderr = "\n".join(line for line in p.stderr.splitlines()
                             if line.strip() and not line.startswith(("load: ", "Hello in child")))
    else:
        cmd = [WITH_PLUGIN, "/usr/bin/time", "-f", TIME_FORMAT, "tshark", "-n", "-r", capture] + args
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = p.stderr.splitlines()
    times = [line for line in lines if line.startswith("BENCHTIME ")]
    other = [line for line in lines if not line.startswith("BENCHTIME ")]
    if p.returncode != 0 or not times or other:
        raise SystemExit(f"bench: {' '.join(cmd)} failed ({p.returncode}):\n{p.stderr}")
    wall, user, system, rss = times[-1].split()[1:]
    return float(wall), float(user) + float(system), int(rss)


def run_mode(mode, capture, runs, tmp):
    result = {"floor": [], "dorv": []}
    for r in range(runs):
        order = (("floor", mode.floor), ("dorv", mode.dorv))
        for side, args in (order if r % 2 == 0 else order[::-1]):
            sharkd = ((sharkd_setup(tmp, args[0]), sharkd_requests(tmp, capture, True)) if mode.sharkd
                      else None)
            result[side].append(run_tshark(capture, list(args), sharkd))
    return mode.label, result


# --- callgrind ----------------------------------------------------------------

# The seeds of the host's hash tables, one per count of each side (the median
# is kept): odd multipliers with their bits spread, the golden ratio's and
# other hash functions' constants, whose counts agree (the spread column of
# bench/RESULTS.md).
SEEDS = (0x9E3779B9, 0x7F4A7C15, 0x2545F491, 0x6C8E9CF5, 0x1B873593, 0x5BD1E995, 0x27D4EB2F)
# A seed whose run counts this many times the median of the same run with
# the other seeds made the host's tables degenerate (seed 1: about twice the
# instructions of a whole run); otherwise the seeds' runs agree within 1%.
SEED_OUTLIER = 1.10


def build_seed_library(dest):
    """bench/fixed_seed.c as a library to preload (see there)."""
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", dest, os.path.join(HERE, "fixed_seed.c")], check=True)
    os.chmod(dest, 0o755)
    return dest


def callgrind(tmp, label, capture, args, count, seed, sharkd=None):
    """Counts every instruction of one tshark run over the first count
    datagrams, with the host's random seeds fixed to seed; the per-datagram
    cost is the difference of two such runs.  sharkd: "load" or "frames",
    for a sharkd run over a file of the first count datagrams instead."""
    out = os.path.join(tmp, f"callgrind.{label}")
    cmd = [WITH_PLUGIN, "setarch", "-R", "env", f"LD_PRELOAD={os.path.join(tmp, 'fixed_seed.so')}",
           f"DORV_BENCH_SEED={seed}"]
    requests = os.devnull
    if sharkd:
        first = first_datagrams(capture, count)
        cmd += [f"WIRESHARK_CONFIG_DIR={sharkd_setup(tmp, args[0])}", "valgrind", "--tool=callgrind",
                f"--callgrind-out-file={out}", "sharkd", "-"]
        requests = sharkd_requests(tmp, first, sharkd == "frames")
    else:
        cmd += ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                "tshark", "-n", "-r", capture, "-c", str(count)] + list(args)
    with open(requests) as stdin:
        p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ, DORV_HOST_DIR=os.path.join(tmp, "host")))
    if p.returncode != 0 or not os.path.exists(out):
        raise SystemExit(f"bench: {' '.join(cmd)} failed:\n{p.stderr[-3000:]}")
    return out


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


def target_text(target):
    """A target with two decimals, or three where it needs them (1.005)."""
    text = f"{target:.3f}"
    return text[:-1] if text.endswith("0") else text


def verdict(value, limit):
    return "yes" if value <= limit else "**no**"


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


# The modes of the other mixes that a smoke run counts: those whose rows
# the documents' blocks read (bench/figures.py), the rest being the same code.
SMOKE_MIXED = ("summary", "full tree", "packet list")


def selected_modes(args):
    if getattr(args, "gate", False):
        return [m for m in MODES if m.name in GATE]
    if getattr(args, "smoke", False):
        return [m for m in MODES if m.mix == "dorv" or m.name in SMOKE_MIXED]
    wanted = set(args.modes.split(",")) if getattr(args, "modes", None) else None
    return [m for m in MODES if wanted is None or m.name in wanted or m.label in wanted]


def seed_count(mode, args):
    """How many of SEEDS count each side of mode."""
    return min(GATE[mode.name].seeds, args.cg_seeds) if getattr(args, "gate", False) else args.cg_seeds


def callgrind_jobs(args, data, chain_n):
    """label -> (capture, tshark arguments, datagrams, full profile wanted).
    Each mode is counted over the first N and 2N datagrams on both sides;
    the chain profiles give the cost per extension header."""
    n = min(args.cg_packets, args.packets)
    jobs = {}
    for mode in selected_modes(args):
        count = args.cg_chain_packets if mode.capture == "chain" else n
        capture = capture_path(data, mode, args.packets, chain_n)
        for side in ("floor", "dorv"):
            for k in (1, 2):
                for rep in range(seed_count(mode, args)):
                    full = side == "dorv" and rep == 0
                    if mode.sharkd:  # the rows: load and frames, less load alone
                        for part in ("frames", "load"):
                            jobs[f"{mode.label}.{side}.{part}{k}.{rep}"] = (capture, getattr(mode, side),
                                                                            k * count, full, part)
                    else:
                        jobs[f"{mode.label}.{side}.{k}.{rep}"] = (capture, getattr(mode, side), k * count, full)
    for headers in (100, 400) if not (getattr(args, "modes", None) or getattr(args, "gate", False)) else ():
        for tree in ("notree", "tree"):
            jobs[f"chain{headers}.{tree}.0"] = (f"{data}/chain-{headers}-{chain_n}.pcap",
                                                DORV + (("-V",) if tree == "tree" else ()), args.cg_chain_packets,
                                                True)
    return jobs


def count_instructions(args, data, chain_n, cg_dir):
    """Runs every callgrind job and returns label -> its profiler summary
    (the DORV side of seed 0 in full, every other run its total)."""
    jobs = callgrind_jobs(args, data, chain_n)
    # Every path the host sees is the same in every run: the host hashes
    # strings such as its plugin's path, and another name moves its tables
    # as another seed would.
    tmp = f"{cg_dir}.work"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    os.chmod(tmp, 0o777)
    build_seed_library(os.path.join(tmp, "fixed_seed.so"))
    # The host's folder (plugin, home, configuration) made once, before the
    # runs that share it.
    subprocess.run([WITH_PLUGIN, "tshark", "-v"], stdout=subprocess.DEVNULL, check=True,
                   env=dict(os.environ, DORV_HOST_DIR=os.path.join(tmp, "host")))
    os.makedirs(cg_dir, exist_ok=True)
    workers = args.jobs or max(1, os.cpu_count() or 1)
    for capture, _, count, _, *sharkd in jobs.values():
        if sharkd:  # made once, before the runs that read it
            first_datagrams(capture, count)
    print(f"bench: callgrind, {len(jobs)} runs, {workers} at a time", file=sys.stderr, flush=True)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {label: pool.submit(callgrind, tmp, label, *job[:3], SEEDS[int(label.rsplit(".", 1)[1])],
                                      job[4] if len(job) > 4 else None)
                   for label, job in jobs.items()}
        files = {}
        for label, fut in futures.items():
            files[label] = os.path.join(cg_dir, f"callgrind.out.{label}")
            shutil.copyfile(fut.result(), files[label])
    shutil.rmtree(tmp, ignore_errors=True)
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        futures = {label: pool.submit(profiler.summarize, files[label], jobs[label][3]) for label in jobs}
        return {label: fut.result() for label, fut in futures.items()}


def run_summary(counts, mode, side, k, seed):
    """The summary of one count of a mode: for sharkd's rows, the run with
    frames less the run with the load alone, entry by entry."""
    if f"{mode}.{side}.{k}.{seed}" in counts:
        return counts[f"{mode}.{side}.{k}.{seed}"]
    return profiler.difference(counts[f"{mode}.{side}.frames{k}.{seed}"], counts[f"{mode}.{side}.load{k}.{seed}"])


def per_datagram(counts, mode, side, n, seed):
    """Instructions per datagram of one side of a mode with one seed."""
    return (run_summary(counts, mode, side, 2, seed)["total"] - run_summary(counts, mode, side, 1, seed)["total"]) / n


def check_seeds(counts, args):
    """Refuses the run if a seed made the host's tables degenerate: its run
    counts SEED_OUTLIER times the median of the same run with the other
    seeds, or more."""
    outliers = []
    for mode in selected_modes(args):
        for side in ("floor", "dorv"):
            for k in (1, 2):
                totals = [run_summary(counts, mode.label, side, k, r)["total"] for r in range(seed_count(mode, args))]
                typical = median(totals)
                outliers += [f"{mode.label}, {side}, {k}N datagrams: seed {SEEDS[r]:#010x} counts {total:,} "
                             f"instructions, the median of the seeds {typical:,.0f}"
                             for r, total in enumerate(totals) if total >= SEED_OUTLIER * typical]
    if outliers:
        raise SystemExit("bench: seeds that make the host's hash tables degenerate (replace them in SEEDS):\n"
                         + "\n".join(outliers))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=0,
                    help="at most this many runs at once: modes timed at once (nproc/4, 1 to 4, at most J), "
                         "callgrind runs at once (default: one per CPU)")
    ap.add_argument("--chain-packets", type=int, default=20_000)
    ap.add_argument("--cg-packets", type=int, default=10_000, help="N of the instruction counts")
    ap.add_argument("--cg-chain-packets", type=int, default=2_000)
    ap.add_argument("--cg-seeds", type=int, default=len(SEEDS), choices=range(1, len(SEEDS) + 1),
                    metavar=f"1..{len(SEEDS)}",
                    help="callgrind runs of each count, each with another fixed seed of the host's hash "
                         "tables (SEEDS, bench/fixed_seed.c); the median is kept")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, one run, results under build/bench")
    ap.add_argument("--instructions-only", action="store_true", help="skip the wall-clock runs")
    ap.add_argument("--modes", help="comma-separated mode names to count (with --instructions-only)")
    ap.add_argument("--plugin", default=os.path.join(CHECKOUT, "build", "dorv", "dorv.so"),
                    help="the module to measure (default: the build tree's)")
    ap.add_argument("--data", default=os.path.join(CHECKOUT, "build", "bench", "data"))
    ap.add_argument("--output", default=None)
    ap.add_argument("--report-only", action="store_true",
                    help="write the report again from the last run's saved results")
    ap.add_argument("--commit", default="unknown", help="the commit measured, for the report (make bench names it)")
    ap.add_argument("--gate", action="store_true",
                    help="the regression gate: the modes of GATE on every mix, counted as the full run counts them, "
                         "against their targets (exit status 1 naming each that passes its target by more than its "
                         "margin)")
    args = ap.parse_args()
    if args.gate:
        args.instructions_only, args.packets = True, 2 * args.cg_packets
        args.chain_packets = args.cg_chain_packets = 0
        args.data = os.path.join(CHECKOUT, "build", "bench", "gate")
    if args.smoke:
        args.packets, args.runs, args.chain_packets = 2000, 1, 200
        args.cg_packets, args.cg_chain_packets, args.cg_seeds = 300, 50, 1
        args.data = os.path.join(CHECKOUT, "build", "bench", "smoke")
    output = args.output or (os.path.join(CHECKOUT, "build", "bench", "RESULTS-smoke.md") if args.smoke
                             else os.path.join(HERE, "RESULTS.md"))
    # Timed runs go a few at a time however many jobs are allowed: more at
    # once would measure the machine's contention, not the plugin.
    jobs = max(1, min(4, (os.cpu_count() or 1) // 4))
    if args.jobs:
        jobs = min(jobs, args.jobs)
    kind = "-smoke" if args.smoke else "-gate" if args.gate else ""
    saved = os.path.join(CHECKOUT, "build", "bench", f"last{kind}.json")
    cg_dir = os.path.join(CHECKOUT, "build", "bench", f"callgrind{kind}")
    if args.report_only:
        with open(saved) as f:
            state = json.load(f)
        vars(args).update(state["args"])
        start, end = (datetime.datetime.fromisoformat(t) for t in (state["start"], state["end"]))
        report = write_report(args, state["jobs"], state["timings"], state["counts"], cg_dir, start, end,
                              state["commit"], state.get("loads"), state.get("false_positives", ""))
        publish(report, output, args.smoke)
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
    commit = f"{args.commit} (dorv/ sources sha256 {source_digest()})"
    loads = [os.getloadavg()[1]]
    chain_n = max(args.chain_packets, args.cg_chain_packets)
    subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), args.data, "--packets", str(args.packets),
                    "--chain-packets", str(chain_n)], check=True, stdout=subprocess.DEVNULL)

    # Instruction counts first: they run in parallel and are not timed.
    counts = count_instructions(args, args.data, chain_n, cg_dir)
    check_seeds(counts, args)
    if args.gate:
        with open(saved, "w") as f:
            json.dump({"args": {k: v for k, v in vars(args).items() if k != "report_only"}, "counts": counts}, f)
        sys.exit(gate(args, counts))

    # Wall clock: J modes at a time, each mode's floor/DORV runs alternating.
    timings = {}
    timing_tmp = tempfile.mkdtemp(prefix="dorv-bench-timing-")
    os.chmod(timing_tmp, 0o755)
    if not args.instructions_only:
        print(f"bench: timing {len(MODES)} modes x {args.runs} pairs, {jobs} at a time", file=sys.stderr,
              flush=True)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(run_mode, m, capture_path(args.data, m, args.packets, chain_n), args.runs,
                                   timing_tmp)
                       for m in MODES]
            while not all(fut.done() for fut in futures):
                concurrent.futures.wait(futures, timeout=60)
                loads.append(os.getloadavg()[0])
            for fut in futures:
                name, result = fut.result()
                timings[name] = result
    shutil.rmtree(timing_tmp, ignore_errors=True)
    fp_section = ("" if args.instructions_only
                  else false_positives.section(os.path.join(args.data, "false-positives"), args.smoke))
    end = datetime.datetime.now(datetime.timezone.utc)
    with open(saved, "w") as f:
        json.dump({"args": {k: v for k, v in vars(args).items() if k != "report_only"}, "jobs": jobs,
                   "start": start.isoformat(), "end": end.isoformat(), "commit": commit, "loads": loads,
                   "timings": timings, "counts": counts, "false_positives": fp_section}, f, indent=1)

    report = write_report(args, jobs, timings, counts, cg_dir, start, end, commit, loads, fp_section)
    publish(report, output, args.smoke)


def recorded_ratios():
    """The instruction ratio of each mode and mix in bench/RESULTS.md, by
    label."""
    try:
        with open(figures.RESULTS) as f:
            found = figures.tables(f.read())
    except OSError:
        return {}
    ratios = {}
    for heading, rows in found.items():
        mix = re.match(r"DORV against the floor, the (\S+) mix", heading)
        if not mix:
            continue
        for m in MODES:
            if m.mix == ("dorv" if mix.group(1) == "realistic" else mix.group(1)):
                for row in rows:
                    if row[0].startswith(f"{m.name} ("):
                        ratios[m.label] = float(row[3])
    return ratios


def gate(args, counts):
    """Prints the gate's table and returns 1 when a mode fails it: its ratio
    passes its target, or where the last full run did not meet the target
    that run's figure, by more than its margin."""
    recorded = recorded_ratios()
    print(host_version.line(host_version.running(), "the gate's"), file=sys.stderr)
    lines = ["| Mode | Floor / DORV instructions per datagram | DORV / floor | Limit | Verdict |",
             "|---|---|---|---|---|"]
    failures = []
    for m in selected_modes(args):
        c, margin = mode_cost(m, counts, args), GATE[m.name].margin
        held = recorded.get(m.label)
        if held is not None and held > m.target:
            base, why = held, f"the last full run's {held:.3f}, above the target {target_text(m.target)}"
        else:
            base, why = m.target, f"the target {target_text(m.target)}"
        limit = base + margin
        verdict = "pass" if c.ratio <= limit else "**FAIL**"
        lines.append(f"| {m.label} | {c.floor:,.0f} / {c.dorv:,.0f} | {c.ratio:.4f} | {limit:.4f} "
                     f"({why}, plus {margin:.3f}) | {verdict} |")
        if c.ratio > limit:
            failures.append(f"bench gate: {m.label}: DORV / floor {c.ratio:.4f} (floor {c.floor:,.0f}, DORV "
                            f"{c.dorv:,.0f} instructions per datagram) is above {limit:.4f}: {why}, plus the "
                            f"margin {margin:.3f} that its spread needs")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(CHECKOUT, "build", "bench", "gate.md"), "w") as f:
        f.write(text)
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"bench gate: {len(lines) - 2} modes within their limits", file=sys.stderr)
    return 1 if failures else 0


def publish(report, output, smoke):
    """Writes the report to output and prints it.  The documents' blocks of
    figures follow bench/RESULTS.md; a smoke run makes them from its own
    report into build/bench, so that a change of the report's form shows at
    once."""
    with open(output, "w") as out:
        out.write(report)
    print(report)
    print(f"bench: written to {os.path.relpath(output, CHECKOUT)}", file=sys.stderr)
    if os.path.abspath(output) == figures.RESULTS:
        figures.update_documents()
        shown = ", ".join(figures.DOCUMENTS)
        print(f"bench: the figures in {shown} follow it", file=sys.stderr)
    elif smoke:
        blocks = figures.all_blocks(report)
        path = os.path.join(os.path.dirname(output), "figures-smoke.md")
        with open(path, "w") as out:
            out.write("".join(figures.marked(name, text) for name, text in blocks.items()))
        print(f"bench: the figures from it in {os.path.relpath(path, CHECKOUT)}", file=sys.stderr)


class Cost(NamedTuple):
    """One mode's instructions per datagram, (Ir(2N) - Ir(N)) / N."""
    floor: float
    dorv: float
    spread: float           # largest max - min of either side over the seeds
    paired: float           # the median over the seeds of DORV / floor with the same seed
    profile: profiler.Breakdown  # the DORV side, function by function (seed 0)

    @property
    def ratio(self):
        return self.paired

    @property
    def limit(self):
        """The ratio with only the host work the protocol requires."""
        return self.ratio - self.profile.ours / self.floor


def mode_cost(mode, counts, args):
    n = args.cg_chain_packets if mode.capture == "chain" else min(args.cg_packets, args.packets)

    def side_cost(side):
        """The median over the seeds, and the spread (max - min)."""
        values = sorted(per_datagram(counts, mode.label, side, n, r) for r in range(seed_count(mode, args)))
        return median(values), values[-1] - values[0]

    (floor, floor_spread), (dorv, dorv_spread) = side_cost("floor"), side_cost("dorv")
    paired = median([per_datagram(counts, mode.label, "dorv", n, r) / per_datagram(counts, mode.label, "floor", n, r)
                     for r in range(seed_count(mode, args))])
    entry = "heur_dissect_dorv" if mode.capture == "other" else "dissect_dorv"
    profile = profiler.breakdown(run_summary(counts, mode.label, "dorv", 1, 0),
                                 run_summary(counts, mode.label, "dorv", 2, 0), n, entry, mode.tree)
    return Cost(floor=floor, dorv=dorv, spread=max(floor_spread, dorv_spread), paired=paired, profile=profile)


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
    w(f"- Host: {host_version.line(host_version.version_of(tshark), 'the benchmark')}")
    plugin = os.path.relpath(getattr(args, "plugin", None) or os.path.join(CHECKOUT, "build", "dorv", "dorv.so"),
                             CHECKOUT)
    w(f"- Plugin: {plugin} of commit {commit} (RelWithDebInfo, -O2), copied once at the start")
    w(f"- Date: {start:%Y-%m-%d %H:%M} UTC, {(end - start).total_seconds() / 60:.1f} minutes")
    if loads:
        w(f"- Machine load (1-minute load average while timing, other work included): "
          f"{min(loads):.1f} to {max(loads):.1f}, median {median(loads):.1f}")
    w(f"- Reproduce: `{cmd}` (inputs generated by bench/gen.py, cached in {os.path.relpath(args.data, CHECKOUT)})")
    w(f"- Inputs: {args.packets:,} DORV datagrams on UDP ports {', '.join(map(str, PORTS))} in each of "
      f"{len(gen.MIXES)} mixes ({gen.describe_mixes()}); "
      f"{args.packets:,} non-DORV UDP datagrams; {chain_n:,} datagrams "
      "each with chains of 100 and of 400 extension headers")
    w("- Floor: the same capture with the ports decoded as `data` (`-d udp.port==P,data`), "
      "DORV with `-d udp.port==P,dorv`; the heuristic mode compares `dorv_udp` on with off")
    w(f"- Instructions: callgrind over the whole tshark run on the first N and 2N datagrams, "
      f"per datagram (Ir(2N) - Ir(N)) / N, N = {cg_n:,} ({args.cg_chain_packets:,} for the long chains); "
      f"the median of {args.cg_seeds} such pairs per side, each with another fixed seed for the host's hash "
      "tables, a fixed clock and start-up, fixed paths and no address randomisation (bench/fixed_seed.c: with "
      "random seeds the same run varies by up to 1.5%; with a fixed one it repeats within a few hundredths of a "
      "percent); the spread column gives max - min over the seeds, per datagram")
    if timings:
        w(f"- Wall clock: {args.runs} runs of each side, alternating, {jobs} modes at a time")
    w("")
    modes = selected_modes(args)
    costs = {m.label: mode_cost(m, counts, args) for m in modes}
    for mix in gen.MIXES:
        shown = [m for m in modes if m.mix == mix]
        if not shown:
            continue
        share = gen.extension_share(f"{args.data}/{mix}-{args.packets}.pcap", cg_n, 2 * cg_n)
        w(f"## DORV against the floor, {'the realistic' if mix == 'dorv' else f'the {mix}'} mix "
          f"({100 * share:.0f}% of the datagrams counted with extension headers)"
          + (" and the other inputs" if mix == "dorv" else ""))
        w("")
        w("| Mode | Floor instr. | DORV instr. | Instr. ratio | Run-to-run spread | Target | Met | Host limit "
          "| Ours per datagram | Wall ratio | CPU ratio | Memory ratio |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for m in shown:
            c, ours = costs[m.label], costs[m.label].profile.ours
            wall = cpu_ratio = mem = "-"
            if m.label in timings:
                t = timings[m.label]
                fw, dw = (median([x[0] for x in t[s]]) for s in ("floor", "dorv"))
                fc, dc = (median([x[1] for x in t[s]]) for s in ("floor", "dorv"))
                fm, dm = (median([x[2] for x in t[s]]) for s in ("floor", "dorv"))
                wall, cpu_ratio, mem = f"{dw / fw:.3f}", f"{dc / fc:.3f}", f"{dm / fm:.3f}"
            target = f"<= {target_text(m.target)}" if m.target else "-"
            met = verdict(c.ratio, m.target) if m.target else "-"
            w(f"| {m.name} ({m.note}) | {c.floor:,.0f} | {c.dorv:,.0f} | {c.ratio:.3f} | "
              f"{c.spread:,.0f} ({c.spread / c.floor:.3f}) | {target} | {met} | "
              f"{c.limit:.3f} | {ours:,.0f} ({100 * ours / c.floor:.1f}% of the floor) | {wall} | {cpu_ratio} | "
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
    lines += profiler.tables([(m.label, m.tree, costs[m.label].dorv - costs[m.label].floor, costs[m.label].profile)
                              for m in modes], counts, args.cg_chain_packets)
    if timings:
        w("## Wall clock (medians)")
        w("")
        w("| Mode | Floor wall s | DORV wall s | Wall ratio | Floor CPU s | DORV CPU s | CPU ratio | "
          "Pair ratio (CPU) | Floor peak MiB | DORV peak MiB |")
        w("|---|---|---|---|---|---|---|---|---|---|")
        for m in MODES:
            t = timings[m.label]
            fw, dw = (median([x[0] for x in t[s]]) for s in ("floor", "dorv"))
            fc, dc = (median([x[1] for x in t[s]]) for s in ("floor", "dorv"))
            fm, dm = (median([x[2] for x in t[s]]) / 1024 for s in ("floor", "dorv"))
            pair = median([d[1] / f[1] for f, d in zip(t["floor"], t["dorv"])])
            w(f"| {m.label} | {fw:.2f} | {dw:.2f} | {dw / fw:.3f} | {fc:.2f} | {dc:.2f} | {dc / fc:.3f} | "
              f"{pair:.3f} | {fm:.1f} | {dm:.1f} |")
        w("")
        w("All runs (wall s / CPU s / peak KiB):")
        w("")
        for m in MODES:
            t = timings[m.label]
            w(f"- {m.label}: floor " + ", ".join(f"{a:.2f}/{b:.2f}/{c}" for a, b, c in t["floor"])
              + "; DORV " + ", ".join(f"{a:.2f}/{b:.2f}/{c}" for a, b, c in t["dorv"]))
        w("")
    ann = os.path.join(os.path.relpath(cg_dir, CHECKOUT), "callgrind.out.summary.dorv.2.txt")
    w(f"callgrind_annotate --inclusive=yes listings: {ann} and its siblings (not checked in).")
    w("")
    w(fp_section)
    return "\n".join(lines)


if __name__ == "__main__":
    main()
