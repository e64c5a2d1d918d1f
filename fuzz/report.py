#!/usr/bin/env python3
"""Sums up a libFuzzer run of fuzz_dorv: executions, coverage, findings.
Exits 1 when the run left a crash, timeout or leak input in
build-fuzz/findings/.  The run is the one whose logs are in build-fuzz/logs/
(make fuzz empties them and marks its start there, logs/started): a finding
older than that mark is an earlier run's, kept for whoever looks into it,
and is named but not counted."""

import re
import sys
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz")
started = build / "logs" / "started"
since = started.stat().st_mtime if started.exists() else 0
execs = cov = ft = 0
workers = 0
for log in sorted((build / "logs").glob("fuzz-*.log")):
    text = log.read_text(errors="replace")
    workers += 1
    execs += sum(int(n) for n in re.findall(r"stat::number_of_executed_units: (\d+)", text))
    for c, f in re.findall(r"cov: (\d+) ft: (\d+)", text):
        cov, ft = max(cov, int(c)), max(ft, int(f))
corpus = len(list((build / "corpus").glob("*")))
every = sorted(p for p in (build / "findings").glob("*") if p.is_file())
findings = [p for p in every if p.stat().st_mtime >= since]
earlier = [p for p in every if p.stat().st_mtime < since]
print(f"libFuzzer: {workers} jobs, {execs} executions, edge coverage {cov} (features {ft}), "
      f"corpus {corpus} inputs, {len(findings)} findings")
for p in findings:
    print(f"  finding: {p}  ({p.stat().st_size} bytes): {p.read_bytes()[:64].hex(' ')}")
if earlier:
    print(f"  not counted: {len(earlier)} findings of earlier runs, older than this run's start "
          f"({started}): " + ", ".join(p.name for p in earlier))
if findings:
    for log in sorted((build / "logs").glob("fuzz-*.log")):
        text = log.read_text(errors="replace")
        m = re.search(r"(fuzz_dorv: invariant broken.*|==\d+==ERROR.*|runtime error.*)", text)
        if m:
            print(f"  {log.name}: {m.group(1)}")
sys.exit(1 if findings else 0)
