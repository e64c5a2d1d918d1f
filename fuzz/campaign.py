#!/usr/bin/env python3
"""Capture-level robustness campaign: hostile captures through the host's own
programs with the plugin loaded.

    fuzz/campaign.py [--time SECONDS] [--jobs N] [--count K] [--mode plain|asan|valgrind]

Each round (one seed) writes a capture of K structure-aware random datagrams
(tools/fuzzcap.py), derives two more from it (editcap byte errors past the
first 42 bytes, editcap cut short), adds randpkt's random UDP with both ports
set to the Decode As port, and runs tshark over each with and without a tree
(-V, -T fields, -q -z expert), one and two passes, heuristic on and off, with
the follow tap attached.  Any exit status but 0, any stderr line, any
timeout fails.

randpkt takes no seed, so its capture is new in every round; everything else
follows from the seed.  A failure is therefore explained where it is seen:
the campaign runs the capture again, finds the first frame at which it fails,
prints that frame in hex (text2pcap reads it back), says whether the host
alone (without the plugin) fails on the capture too, and prints valgrind's
record of the failing run.  The capture is kept in build-fuzz/failing-*.

Modes: plain (build/dorv/dorv.so), asan (build-asan/dorv/dorv.so, built with
DORV_SANITIZE=ON by g++, run with g++'s libasan preloaded), valgrind
(memcheck over one round; fails on an error or a leak whose stack passes
through the plugin).
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tools"))

import dorvcap  # noqa: E402
import fuzzcap  # noqa: E402

PORT = fuzzcap.PORT
RUN_TIMEOUT = 300
DA = ["-d", f"udp.port=={PORT},dorv"]
VARIANTS = [
    ["-V", *DA, "-z", "follow,dorv,raw,0"],
    ["-2", "-T", "fields", "-e", "dorv.seq", "-e", "dorv.ext.length", "-e", "_ws.expert.message", *DA],
    ["-q", "-z", "expert", *DA],
    ["--disable-heuristic", "dorv_udp", "-T", "fields", "-e", "frame.number", "-e", "_ws.col.info", *DA],
    ["-2", "-V", "-z", "follow,dorv,hex,1"],
]


def aim_udp_at_port(src, dst, port):
    """Sets both UDP ports of every Ethernet/IPv4 frame of a pcapng to port.

    randpkt's ports are random; a source port that a dissector of the host
    claims (UDP tries the lower port first) would hand the payload to that
    dissector instead of DORV, and the campaign would test the host's
    dissectors on random bytes rather than the plugin."""
    data = bytearray(Path(src).read_bytes())
    for pkt, caplen in dorvcap.pcapng_packets(data):
        udp = pkt + dorvcap.ETHERNET_HEADER + dorvcap.IPV4_HEADER
        if caplen >= udp + 4 - pkt and data[pkt + 12:pkt + 14] == b"\x08\x00" and data[pkt + 14] == 0x45 \
                and data[pkt + 23] == 17:
            struct.pack_into(">HH", data, udp, port, port)
    Path(dst).write_bytes(data)


class Runner:
    def __init__(self, mode, work):
        self.mode = mode
        self.work = work
        self.env = dict(os.environ, WIRESHARK_ABORT_ON_DISSECTOR_BUG="1", TZ="UTC", LANG="C.UTF-8")
        if mode == "asan":
            # The runtime of the compiler that built the plugin (g++), preloaded
            # into tshark alone: the helper tools before it must not carry it.
            lib = os.path.realpath(subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True,
                                                  text=True).stdout.strip())
            self.preload = ["env", f"LD_PRELOAD={lib}"]
            self.env.update(DORV_PLUGIN=str(CHECKOUT / "build-asan" / "dorv" / "dorv.so"),
                            ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1",
                            UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
        self.frames = 0
        self.runs = 0
        if mode != "asan":
            self.preload = []

    def command(self, capture, args, wrapper=(), plugin=True):
        return [str(CHECKOUT / "tools" / "with-plugin"), *([] if plugin else ["--no-plugin"]), *wrapper,
                "tshark", "-r", str(capture), *args]

    def failure(self, cmd, env=None, timeout=RUN_TIMEOUT):
        """What went wrong in one run of cmd, or None."""
        try:
            proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  env=env or self.env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return f"timeout after {timeout}s"
        problems = []
        if proc.returncode != 0:
            problems.append(f"exit status {proc.returncode}")
        if proc.stderr.strip():
            problems.append("stderr:\n" + proc.stderr[-4000:])
        return "\n".join(problems) or None

    def tshark(self, capture, args, frames):
        wrapper, env, timeout = list(self.preload), self.env, RUN_TIMEOUT
        if self.mode == "valgrind":
            log = capture.with_suffix(f".vg{self.runs}.log")
            wrapper = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                       "--num-callers=40", f"--log-file={log}"]
            env, timeout = dict(self.env, WIRESHARK_DEBUG_WMEM_OVERRIDE="simple"), 3600
        cmd = self.command(capture, args, wrapper)
        start = time.time()
        problem = self.failure(cmd, env, timeout)
        self.runs += 1
        self.frames += frames
        problems = [problem] if problem else []
        if self.mode == "valgrind":
            print(f"valgrind {log.name}: {valgrind_summary(log)}", flush=True)
            problems += [f"valgrind record in the plugin:\n{r}" for r in valgrind_records(log) if "dorv" in r]
        if not problems:
            return None
        report = f"{' '.join(cmd)} ({time.time() - start:.0f}s): " + "\n".join(problems)
        if problem and problem.startswith("timeout"):
            return report  # each run again could take as long
        return report + "\n" + self.explain(capture, args)

    def explain(self, capture, args):
        """Runs a failing capture again to say where the failure is and whose."""
        def fails(f):
            return self.failure(self.command(f, args, self.preload)) is not None
        if self.mode == "valgrind":
            return "(valgrind's records above are the explanation)"
        if not fails(capture):
            return "run again, it passed: the failure depends on more than the capture"
        data = Path(capture).read_bytes()
        frames = list(dorvcap.pcapng_packets(data))
        if not frames:
            return "it fails on a capture without frames"

        # The first frame at which it fails: frames 1..n fail, 1..n-1 do not.
        # Prefixes, since earlier frames leave state (a conversation's binding).
        def prefix(n):
            out = capture.with_name(f"{capture.stem}.first{n}.pcapng")
            subprocess.run(["editcap", "-r", str(capture), str(out), f"1-{n}"], check=True, capture_output=True)
            out.chmod(0o644)
            return out
        passing, failing = 0, len(frames)
        while failing - passing > 1:
            mid = (passing + failing) // 2
            if fails(prefix(mid)):
                failing = mid
            else:
                passing = mid
        shortest = prefix(failing) if failing < len(frames) else capture
        offset, caplen = frames[failing - 1]
        frame = data[offset:offset + caplen]
        lines = [f"fails from frame {failing} of {len(frames)} on (link type {link_type(data)}); that frame, "
                 "for text2pcap:"]
        lines += [f"{i:04x}  " + " ".join(f"{b:02x}" for b in frame[i:i + 16]) for i in range(0, len(frame), 16)]
        passes = [a for a in args if a == "-2"]
        host = self.failure(self.command(shortest, [*passes, "-V"], self.preload, plugin=False))
        lines.append(f"the host alone (tshark {' '.join([*passes, '-V'])}, no plugin) on frames 1-{failing}: "
                     + (host.replace("\n", " | ")[:1000] if host else "passes"))
        if self.mode == "plain":
            log = capture.with_suffix(".explain.vg.log")
            self.failure(self.command(shortest, args, ["valgrind", "--num-callers=40", f"--log-file={log}"]),
                         dict(self.env, WIRESHARK_DEBUG_WMEM_OVERRIDE="simple"), 3600)
            records = valgrind_records(log) if log.exists() else ["(no valgrind log)"]
            records = ["\n".join(r.splitlines()[:24]) for r in records[:3]]
            lines.append(f"valgrind on frames 1-{failing}:\n" + ("\n\n".join(records) or "no records"))
        return "\n".join(lines)


def link_type(pcapng):
    """The link type of a pcapng's first interface."""
    off = 0
    while off + 12 <= len(pcapng):
        kind, length = struct.unpack_from("<II", pcapng, off)
        if kind == 1:
            return struct.unpack_from("<H", pcapng, off + 8)[0]
        if length < 12:
            break
        off += length
    return None


def valgrind_records(log):
    """Valgrind's error and leak records, and its record of a fatal signal:
    every record that comes with a stack."""
    text = Path(log).read_text(errors="replace")
    records, cur = [], []
    for line in text.splitlines():
        body = line.split(" ", 1)[1] if line.startswith("==") and " " in line else line
        if body.strip() == "":
            if cur:
                records.append("\n".join(cur))
            cur = []
        else:
            cur.append(body)
    if cur:
        records.append("\n".join(cur))
    return [r for r in records if "at 0x" in r or "by 0x" in r]


def valgrind_summary(log):
    """Valgrind's error count and definitely lost bytes, one line."""
    lines = Path(log).read_text(errors="replace").splitlines()
    return "; ".join(line.split(" ", 1)[1] for line in lines if "ERROR SUMMARY" in line or "definitely lost" in line)


def frame_count(path):
    return sum(1 for _ in dorvcap.pcapng_packets(Path(path).read_bytes()))


def round_files(seed, count, work):
    d = work / f"r{seed}"
    d.mkdir()
    base = d / "gen.pcapng"
    dorvcap.write_capture(str(base), fuzzcap.packets(seed, count))
    rng = random.Random(seed)
    files = [base]
    errs = d / "errors.pcapng"
    subprocess.run(["editcap", "-E", "0.05", "-o", "42", "--seed", str(seed), str(base), str(errs)], check=True,
                   capture_output=True)
    files.append(errs)
    cut = d / "cut.pcapng"
    subprocess.run(["editcap", "-s", str(rng.choice([44, 46, 50, 53, 60, 70, 100])), str(base), str(cut)],
                   check=True, capture_output=True)
    files.append(cut)
    rnd, moved = d / "randpkt-raw.pcapng", d / "randpkt.pcapng"
    subprocess.run(["randpkt", "-t", "udp", "-b", "120", "-c", str(count // 2), str(rnd)], check=True,
                   capture_output=True)
    aim_udp_at_port(rnd, moved, PORT)
    files.append(moved)
    for p in d.iterdir():
        p.chmod(0o644)
    d.chmod(0o777)  # valgrind, run as nobody, writes its logs here
    return [(f, frame_count(f)) for f in files]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--time", type=float, default=300, help="seconds to keep starting rounds")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--count", type=int, default=20000, help="datagrams per generated capture")
    ap.add_argument("--mode", choices=["plain", "asan", "valgrind"], default="plain")
    ap.add_argument("--first-seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=0, help="stop after this many rounds (0: by time)")
    a = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="dorv-campaign."))
    work.chmod(0o755)
    runner = Runner(a.mode, work)
    # A plugin that fails to load (or a runtime that fails to preload) is
    # silent in the runs below: make sure the host lists it first.
    check = subprocess.run([str(CHECKOUT / "tools" / "with-plugin"), *runner.preload, "tshark", "-G", "plugins"],
                           capture_output=True, text=True, env=runner.env)
    if "dorv.so" not in check.stdout or check.stderr.strip():
        sys.exit(f"campaign: the host does not load the plugin ({a.mode}):\n{check.stdout[:500]}{check.stderr[:2000]}")
    variants = VARIANTS[:1] if a.mode == "valgrind" else VARIANTS
    failures = []
    deadline = time.time() + a.time
    seed = a.first_seed
    rounds = 0
    start = time.time()

    def one_round(seed):
        out = []
        for f, n in round_files(seed, a.count, work):
            for v in variants:
                problem = runner.tshark(f, v, n)
                if problem:
                    out.append(f"seed {seed}, {f.name}: {problem}")
                    shutil.copy(f, CHECKOUT / "build-fuzz" / f"failing-{seed}-{f.name}")
        return seed, out

    os.makedirs(CHECKOUT / "build-fuzz", exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        pending = set()
        while True:
            while len(pending) < a.jobs and time.time() < deadline and (not a.rounds or seed < a.first_seed + a.rounds):
                pending.add(pool.submit(one_round, seed))
                seed += 1
            if not pending:
                break
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                s, out = fut.result()
                rounds += 1
                failures += out
                for o in out:
                    print("FAIL", o, flush=True)
                shutil.rmtree(work / f"r{s}", ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    print(f"campaign ({a.mode}): {rounds} rounds, {runner.runs} tshark runs, {runner.frames} frames dissected "
          f"in {time.time() - start:.0f}s, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
