#!/usr/bin/env python3
"""Capture-level robustness campaign: hostile captures through the host's own
programs with the plugin loaded.

    fuzz/campaign.py [--time SECONDS] [--jobs N] [--count K] [--mode plain|asan|valgrind]

Each round (one seed) writes a capture of K structure-aware random datagrams
(dorvtools.fuzzcap), derives two more from it (editcap byte errors past the
first 42 bytes, editcap cut short), adds randpkt's random UDP, and runs
tshark over each with and without a tree (-V, -T fields, -q -z expert), one
and two passes, heuristic on and off, with the follow tap attached.  Any exit
status but 0, any stderr line, any timeout and (valgrind mode) any valgrind
record is a failure.

randpkt's UDP gets the ports of the round's plan (by seed, in turn): both
ports set to the Decode As port, so that every random payload reaches the
plugin; randpkt's own random ports; or source ports drawn from the UDP ports
that the host's own dissectors register (tshark -G decodes).  With random
ports the payloads meet DORV as in users' captures: after the host's port
dissectors have declined them, through the heuristic, and next to host
dissectors that fail on them.

randpkt takes no seed, so its capture is new in every round; everything else
follows from the seed.  A failure is therefore explained where it is seen:
the campaign runs the capture again, finds the first frame at which it fails
and runs the host alone (without the plugin) on the frames up to it.

- Only with the plugin: the plugin's failure.  It fails the campaign and is
  printed with that frame in hex (text2pcap reads it back), what the host
  alone does and (plain mode) valgrind's record of the failing run; the
  capture is kept in build-fuzz/failing-*.
- The host alone fails the same way (the same exit status, each stderr line
  and valgrind record): the host's fault, reported, not failing the
  campaign.  Either a known one (its row in tools/dorvtools/host_faults.py), or a
  NEW HOST FAULT, printed with the frame in hex and the host's switch to try
  (and whether it avoids the fault), its capture kept in
  build-fuzz/host-fault-*.  The capture is then run again with the host's
  switch, so that the fault hides nothing the plugin does later in it.

Modes: plain (build/dorv/dorv.so, or $DORV_PLUGIN), asan (build-asan/dorv/dorv.so, built with
DORV_SANITIZE=ON by g++, run with g++'s libasan preloaded), valgrind
(memcheck over one round; a record whose stack passes through the plugin is
the plugin's at once, any other goes through the host alone as above).
"""

import argparse
import concurrent.futures
import itertools
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from dorvtools import dorvcap, fuzzcap, host_faults

CHECKOUT = Path(__file__).resolve().parent.parent

PORT = fuzzcap.PORT
RUN_TIMEOUT = 300
VALGRIND_TIMEOUT = 3600
DA = ["-d", f"udp.port=={PORT},dorv"]
VARIANTS = [
    ["-V", *DA, "-z", "follow,dorv,raw,0"],
    ["-2", "-T", "fields", "-e", "dorv.seq", "-e", "dorv.ext.length", "-e", "_ws.expert.message", *DA],
    ["-q", "-z", "expert", *DA],
    ["--disable-heuristic", "dorv_udp", "-T", "fields", "-e", "frame.number", "-e", "_ws.col.info", *DA],
    ["-2", "-V", "-z", "follow,dorv,hex,1"],
]
# The ports of randpkt's UDP, by seed in turn.
PORT_PLANS = ["decode-as-port", "random-ports", "registered-ports"]
# Host faults met in one run, each avoided by its switch before the next.
MAX_HOST_FAULTS_PER_RUN = 4


def port_plan(seed):
    return PORT_PLANS[seed % len(PORT_PLANS)]


def set_udp_ports(src, dst, ports):
    """Rewrites the UDP ports of every Ethernet/IPv4 frame of a pcapng:
    ports(source, destination) gives the new pair."""
    data = bytearray(Path(src).read_bytes())
    for pkt, caplen in dorvcap.pcapng_packets(data):
        udp = pkt + dorvcap.ETHERNET_HEADER + dorvcap.IPV4_HEADER
        if caplen >= udp + 4 - pkt and data[pkt + 12:pkt + 14] == b"\x08\x00" and data[pkt + 14] == 0x45 \
                and data[pkt + 23] == 17:
            struct.pack_into(">HH", data, udp, *ports(*struct.unpack_from(">HH", data, udp)))
    Path(dst).write_bytes(data)


def pcapng_frames(data):
    """The frames of a pcapng's bytes, in order: (bytes, link type)."""
    links, frames, off = [], [], 0
    while off + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, off)
        if length < 12:
            break
        if kind == 1:
            links.append(struct.unpack_from("<H", data, off + 8)[0])
        elif kind == 6:
            iface, caplen = struct.unpack_from("<I", data, off + 8)[0], struct.unpack_from("<I", data, off + 20)[0]
            frames.append((bytes(data[off + 28:off + 28 + caplen]), links[iface] if iface < len(links) else None))
        off += length
    return frames


def host_alone_args(args):
    """What the host alone runs in place of a variant: the same passes and
    the host's own settings (-o NAME:VALUE), the full tree, and the Decode As
    port given to the host's data dissector, to which the plugin hands its
    payloads (the plugin's own arguments mean nothing to the host alone)."""
    decode_as = ["-d", f"udp.port=={PORT},data"] if f"udp.port=={PORT},dorv" in args else []
    settings = [a for i, a in enumerate(args) if a == "-o" or (i > 0 and args[i - 1] == "-o")]
    return [*[a for a in args if a == "-2"], *settings, "-V", *decode_as]


def normalised(line):
    """A line of stderr without what differs from run to run: process ids,
    times, addresses."""
    line = re.sub(r"\((tshark|sharkd):\d+\)", r"(\1)", line)
    line = re.sub(r"\b\d\d:\d\d:\d\d\.\d+\b", "", line)
    line = re.sub(r"line \d+: +\d+ ", "line ", line)  # bash's report of a killed child
    line = re.sub(r"==\d+==", "==", line)
    return re.sub(r"0x[0-9a-fA-F]+", "0x", line).strip()


def record_signature(record):
    """A valgrind record without its addresses and counts: its kind and stack."""
    text = re.sub(r"0x[0-9A-Fa-f]+:? ?", "", record)
    return re.sub(r"in loss record \d+ of \d+", "in loss record", text)


@dataclass
class Outcome:
    """One tshark run: exit status (None after a timeout), stderr, valgrind's
    records and its summary line."""
    status: int | None
    stderr: str
    records: list = field(default_factory=list)
    summary: str = ""

    @property
    def failed(self):
        return self.status != 0 or bool(self.stderr.strip()) or bool(self.records)

    def plugin_records(self):
        return [r for r in self.records if "dorv" in r]

    def shown_by(self, other):
        """Whether another run (the host alone) fails the same way: the same
        exit status, each of this run's stderr lines and valgrind records."""
        lines = {normalised(line) for line in other.stderr.splitlines()}
        records = {record_signature(r) for r in other.records}
        return (other.status == self.status and all(normalised(line) in lines for line in self.stderr.splitlines())
                and all(record_signature(r) in records for r in self.records))

    def text(self, limit=4000):
        parts = []
        if self.status is None:
            parts.append("timeout")
        elif self.status != 0:
            parts.append(f"exit status {self.status}")
        if self.stderr.strip():
            parts.append("stderr:\n" + self.stderr[-limit:])
        parts += [f"valgrind record:\n{r}" for r in self.records]
        return "\n".join(parts)


@dataclass
class Finding:
    """What a failing run was: "plugin" (fails the campaign), "host" (a known
    host fault, row set) or "new host fault"."""
    kind: str
    report: str
    row: host_faults.HostFault | None = None


class Runner:
    def __init__(self, mode, work):
        self.mode = mode
        self.work = work
        self.env = dict(os.environ, WIRESHARK_ABORT_ON_DISSECTOR_BUG="1", TZ="UTC", LANG="C.UTF-8")
        self.preload = []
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
        self.logs = itertools.count()

    def command(self, args, wrapper=(), plugin=True):
        return [str(CHECKOUT / "tools" / "with-plugin"), *([] if plugin else ["--no-plugin"]), *wrapper,
                "tshark", *args]

    def run(self, capture, args, plugin=True, abort=True, memcheck=True):
        """tshark -r capture ARGS with the plugin (or the host alone), under
        valgrind in valgrind mode (unless memcheck is False)."""
        wrapper, env, timeout, log = list(self.preload), dict(self.env), RUN_TIMEOUT, None
        if self.mode == "valgrind" and memcheck:
            log = capture.with_suffix(f".vg{next(self.logs)}.log")
            wrapper = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                       "--num-callers=40", f"--log-file={log}"]
            env["WIRESHARK_DEBUG_WMEM_OVERRIDE"], timeout = "simple", VALGRIND_TIMEOUT
        if not abort:
            del env["WIRESHARK_ABORT_ON_DISSECTOR_BUG"]
        cmd = self.command(["-r", str(capture), *args], wrapper, plugin)
        try:
            proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return Outcome(None, f"timeout after {timeout}s")
        outcome = Outcome(proc.returncode, proc.stderr)
        if log:
            outcome.records = valgrind_records(log) if log.exists() else ["(no valgrind log)"]
            outcome.summary = f"valgrind {log.name}: {valgrind_summary(log)}"
        return outcome

    def tshark(self, capture, args, frames):
        """Runs one variant over one capture; the findings, if it fails."""
        start = time.time()
        outcome = self.run(capture, args)
        self.runs += 1
        self.frames += frames
        if outcome.summary:
            print(outcome.summary, flush=True)
        if not outcome.failed:
            return []
        head = f"{' '.join(self.command(['-r', str(capture), *args]))} ({time.time() - start:.0f}s): "
        return self.classify(capture, args, outcome, head)

    def classify(self, capture, args, outcome, head=""):
        """Whose each failure of a failing run is.  A failure that the host
        alone shows too is the host's; the run is then repeated with the
        host's switch, until it passes or fails by the plugin alone."""
        findings, switches = [], []
        data = Path(capture).read_bytes()
        frames = pcapng_frames(data)
        while True:
            trial = [*args, *switches]
            note = head + outcome.text() + (f"\n(with {' '.join(switches)})" if switches else "")
            if outcome.status is None:
                return findings + [Finding("plugin", note + "\n(not run again: each run could take as long)")]
            if outcome.plugin_records():
                return findings + [Finding("plugin", note)]
            if not self.run(capture, trial).failed:
                return findings + [Finding("plugin", note + "\nrun again, it passed: the failure depends on more "
                                                            "than the capture")]
            if not frames:
                return findings + [Finding("plugin", note + "\nit fails on a capture without frames")]
            n, prefix, failing = self.first_failing_frame(capture, len(frames), trial)
            frame, link = frames[n - 1]
            host_args = [*host_alone_args(args), *switches]
            host = self.run(prefix, host_args, plugin=False)
            where = f"from frame {n} of {len(frames)} on (link type {link})"
            if not failing.shown_by(host):
                return findings + [Finding("plugin", note + "\n" + self.explain_plugin_failure(
                    prefix, trial, where, frame, host_args, host))]
            host_text = host.text() + "\n" + self.run(prefix, host_args, plugin=False, abort=False,
                                                      memcheck=False).stderr
            row = host_faults.known_fault(host_text, frame, link)
            if row:
                switch = list(row.switch)
                findings.append(Finding("host", f"{head}known host fault {row.name} {where}"
                                                + (f" (with {' '.join(switches)})" if switches else "")
                                                + f": {row.where}; its switch: {' '.join(row.switch)}", row))
            else:
                switch, tried = self.switch_to_try(prefix, n, host_args, host_text)
                shortest = CHECKOUT / "build-fuzz" / f"host-fault-{capture.parent.name}-{prefix.name}"
                shortest.parent.mkdir(exist_ok=True)
                shutil.copy(prefix, shortest)
                findings.append(Finding("new host fault", "\n".join([
                    note, f"the host alone (tshark {' '.join(host_args)}, no plugin) fails the same way {where}; "
                          f"that frame, for text2pcap:", *host_faults.hex_dump(frame),
                    "the host alone: " + host.text(1000).replace("\n", " | "), tried,
                    f"frames 1-{n} kept in {shortest}; a row in tools/dorvtools/host_faults.py with this frame "
                    "as its fixture makes it a known host fault"])))
            if not switch or all(s in switches for s in switch) or len(findings) >= MAX_HOST_FAULTS_PER_RUN:
                findings[-1].report += f"\n(frames past {n} not run again)"
                return findings
            switches += switch
            outcome = self.run(capture, [*args, *switches])
            if not outcome.failed:
                return findings

    def first_failing_frame(self, capture, count, args):
        """The first frame n at which the capture fails (frames 1..n fail,
        1..n-1 do not), a capture of frames 1..n and the outcome there.
        Prefixes, since earlier frames leave state (a conversation's binding)."""
        def prefix(n):
            if n == count:
                return capture
            out = capture.with_name(f"{capture.stem}.first{n}.pcapng")
            subprocess.run(["editcap", "-r", str(capture), str(out), f"1-{n}"], check=True, capture_output=True)
            out.chmod(0o644)
            return out
        passing, failing = 0, count
        while failing - passing > 1:
            mid = (passing + failing) // 2
            if self.run(prefix(mid), args).failed:
                failing = mid
            else:
                passing = mid
        shortest = prefix(failing)
        return failing, shortest, self.run(shortest, args)

    def explain_plugin_failure(self, prefix, args, where, frame, host_args, host):
        lines = [f"fails {where}; that frame, for text2pcap:", *host_faults.hex_dump(frame),
                 f"the host alone (tshark {' '.join(host_args)}, no plugin) on these frames: "
                 + (host.text(1000).replace("\n", " | ") if host.failed else "passes")]
        if self.mode == "plain":
            log = prefix.with_suffix(".explain.vg.log")
            subprocess.run(self.command(["-r", str(prefix), *args], ["valgrind", "--num-callers=40",
                                                                     f"--log-file={log}"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(self.env, WIRESHARK_DEBUG_WMEM_OVERRIDE="simple"), timeout=VALGRIND_TIMEOUT)
            records = valgrind_records(log) if log.exists() else ["(no valgrind log)"]
            records = ["\n".join(r.splitlines()[:24]) for r in records[:3]]
            lines.append("valgrind on these frames:\n" + ("\n\n".join(records) or "no records"))
        return "\n".join(lines)

    def switch_to_try(self, prefix, n, host_args, host_text):
        """The host's switch for a new host fault: disabling the protocol that
        a dissector bug names, else the last protocol of the failing frame;
        with a line saying whether it avoids the fault.  ([], line) when no
        protocol can be named."""
        named = re.search(r"Dissector bug, protocol ([^,]+), in packet", host_text)
        if named:
            listing = self.host_listing("protocols")
            protocol = next((cols[2] for cols in listing if len(cols) > 2 and cols[1] == named[1]), None)
        else:
            out = subprocess.run(self.command(["-r", str(prefix), "-T", "fields", "-e", "frame.protocols"],
                                              plugin=False), capture_output=True, text=True, env=self.env,
                                 timeout=RUN_TIMEOUT).stdout.splitlines()
            stack = out[n - 1].split(":") if len(out) >= n else []
            protocol = next((p for p in reversed(stack) if p != "data"), None)
        if not protocol:
            return [], "the host's switch to try: none found (no protocol named)"
        switch = ["--disable-protocol", protocol]
        avoided = not self.run(prefix, [*host_args, *switch], plugin=False).failed
        return switch, (f"the host's switch to try: {' '.join(switch)} "
                        + ("(avoids it)" if avoided else "(does not avoid it)"))

    def host_listing(self, report):
        """tshark -G REPORT of the host alone, as rows of tab-separated columns."""
        out = subprocess.run(self.command(["-G", report], plugin=False), capture_output=True, text=True,
                             env=self.env, timeout=RUN_TIMEOUT).stdout
        return [line.split("\t") for line in out.splitlines()]

    def registered_udp_ports(self):
        """The UDP ports that the host's own dissectors register."""
        return sorted({int(cols[1]) for cols in self.host_listing("decodes")
                       if len(cols) > 2 and cols[0] == "udp.port" and cols[1].isdigit()})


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


def round_files(seed, count, work, registered_ports):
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
    plan = port_plan(seed)
    rnd, ported = d / "randpkt-raw.pcapng", d / f"randpkt-{plan}.pcapng"
    subprocess.run(["randpkt", "-t", "udp", "-b", "120", "-c", str(count // 2), str(rnd)], check=True,
                   capture_output=True)
    if plan == "decode-as-port":
        set_udp_ports(rnd, ported, lambda src, dst: (PORT, PORT))
    elif plan == "registered-ports":
        set_udp_ports(rnd, ported, lambda src, dst: (rng.choice(registered_ports), dst))
    else:
        shutil.copy(rnd, ported)
    files.append(ported)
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
    check = subprocess.run(runner.command(["-G", "plugins"], runner.preload), capture_output=True, text=True,
                           env=runner.env)
    if "dorv.so" not in check.stdout or check.stderr.strip():
        sys.exit(f"campaign: the host does not load the plugin ({a.mode}):\n{check.stdout[:500]}{check.stderr[:2000]}")
    registered_ports = runner.registered_udp_ports()
    if not registered_ports:
        sys.exit("campaign: the host lists no UDP ports of its own (tshark -G decodes)")
    variants = VARIANTS[:1] if a.mode == "valgrind" else VARIANTS
    findings = []
    deadline = time.time() + a.time
    seed = a.first_seed
    rounds = 0
    start = time.time()

    def one_round(seed):
        out = []
        for f, n in round_files(seed, a.count, work, registered_ports):
            for v in variants:
                found = runner.tshark(f, v, n)
                for finding in found:
                    finding.report = f"seed {seed}, {f.name}: {finding.report}"
                if any(finding.kind == "plugin" for finding in found):
                    shutil.copy(f, CHECKOUT / "build-fuzz" / f"failing-{seed}-{f.name}")
                out += found
        return seed, out

    labels = {"plugin": "FAIL", "host": "HOST FAULT", "new host fault": "NEW HOST FAULT"}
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
                findings += out
                for o in out:
                    print(labels[o.kind], o.report, flush=True)
                shutil.rmtree(work / f"r{s}", ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    count = {kind: sum(1 for f in findings if f.kind == kind) for kind in labels}
    known = sorted({f.row.name for f in findings if f.row})
    print(f"campaign ({a.mode}): {rounds} rounds, {runner.runs} tshark runs, {runner.frames} frames dissected "
          f"in {time.time() - start:.0f}s, {count['plugin']} failures; host faults: {count['host']} known"
          f"{' (' + ', '.join(known) + ')' if known else ''}, {count['new host fault']} new")
    if count["new host fault"]:
        print(f"campaign ({a.mode}): {count['new host fault']} NEW HOST FAULTS above (not failing the run): "
              "each needs a row in tools/dorvtools/host_faults.py")
    sys.exit(1 if count["plugin"] else 0)


if __name__ == "__main__":
    main()
