#!/usr/bin/env python3
"""The DORV benchmark's profiler: what callgrind's output says about the
plugin, function by function.

    bench/profiler.py CALLGRIND_OUT [--tree]

bench/run.py (the gate) counts the instructions of whole tshark runs; of the
DORV side of each mode it hands the callgrind file to summarize() here: the
cost of the plugin's entry functions, of its own code and of every host
function it calls.  breakdown() turns two such summaries (N and 2N
datagrams) into the cost of one datagram, split into the host calls the
protocol's output requires and the rest; tables() writes the report's
per-function tables.  Run alone, this prints the host functions that the
plugin calls in one callgrind file (--tree: counting the tree's calls as
required).
"""

import argparse
import re
import subprocess
from collections import defaultdict
from typing import NamedTuple

ENTRIES = ("dissect_dorv", "heur_dissect_dorv")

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


def required_host_calls(tree):
    """The host calls that the output requires, with or without a tree."""
    return REQUIRED_HOST_CALLS | (TREE_HOST_CALLS if tree else set())


# --- reading callgrind's output -----------------------------------------------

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
                "calls": {fn: self.calls(fn) for fn in ENTRIES},
                "inclusive": {fn: self.inclusive(fn) for fn in ENTRIES}}


def difference(a, b):
    """Summary a less summary b, entry by entry (sharkd's rows: the run with
    frames less the run with the load alone)."""
    out = {"total": a["total"] - b["total"]}
    if "own" in a and "own" in b:
        out["own"] = a["own"] - b["own"]
        host = {}
        for fn in set(a["host"]) | set(b["host"]):
            x, y = a["host"].get(fn, [0, 0]), b["host"].get(fn, [0, 0])
            host[fn] = [x[0] - y[0], x[1] - y[1]]
        out["host"] = host
        for key in ("calls", "inclusive"):
            out[key] = {fn: a[key][fn] - b[key][fn] for fn in a[key]}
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


def summarize(path, full):
    """A profile's summary (full: a DORV side, with its listing beside it) or
    only its total (a floor)."""
    if full:
        annotate(path, path + ".txt")
        return Profile(path).summary()
    return {"total": total_instructions(path)}


# --- the cost of one datagram ----------------------------------------------------

class Breakdown(NamedTuple):
    """Instructions per datagram of the DORV side, (2N) - (N) over N."""
    plugin: float           # inside the plugin's entry function
    host: dict              # host function -> instructions the plugin's calls of it cost
    own: float              # the plugin's own code
    required: float         # host calls the output requires (required_host_calls)

    @property
    def ours(self):
        """What the plugin spends beyond what the host must do for it."""
        return self.plugin - self.required


def breakdown(small, large, n, entry, tree):
    """The Breakdown of one datagram from the summaries of the runs over N
    and 2N datagrams; entry is the plugin's entry function measured."""
    def per(get):
        return (get(large) - get(small)) / n

    host = {fn: per(lambda s, fn=fn: s["host"].get(fn, [0, 0])[1]) for fn in set(large["host"]) | set(small["host"])}
    wanted = required_host_calls(tree)
    return Breakdown(plugin=per(lambda s: s["inclusive"][entry]), host=host, own=per(lambda s: s["own"]),
                     required=sum(v for fn, v in host.items() if fn in wanted))


# --- the report's per-function tables ----------------------------------------------

def tables(modes, chain_counts, chain_datagrams):
    """The per-function sections of the report, as markdown lines.  modes:
    (name, tree, DORV - floor per datagram, Breakdown) of each mode counted;
    chain_counts: label -> summary of the chain profiles (chain100.tree.0,
    ...), each over chain_datagrams datagrams."""
    lines = []
    w = lines.append
    w("### Per datagram: what the host must do for DORV, and what is ours")
    w("")
    w("| Mode | DORV - floor | host work outside the plugin | required host calls in the plugin "
      "| plugin's own code | other host calls of the plugin |")
    w("|---|---|---|---|---|---|")
    for name, _, extra, b in modes:
        w(f"| {name} | {extra:,.0f} | {extra - b.plugin:,.0f} | {b.required:,.0f} | "
          f"{b.own:,.0f} | {b.ours - b.own:,.0f} |")
    w("")
    for name, tree, _, b in modes:
        if name.split(",")[0] not in ("summary", "full tree", "heuristic", "packet list"):
            continue
        w(f"#### Host functions called by the plugin, {name}: {b.plugin:,.0f} instructions per datagram "
          f"in the plugin")
        w("")
        w("| Host function | Instructions per datagram | Required |")
        w("|---|---|---|")
        wanted = required_host_calls(tree)
        for fn, cost in sorted(b.host.items(), key=lambda kv: -kv[1]):
            if cost >= 1:
                w(f"| {fn} | {cost:,.0f} | {'yes' if fn in wanted else '-'} |")
        w(f"| (plugin's own code) | {b.own:,.0f} | - |")
        w("")
    w(f"### Extension headers (callgrind, {chain_datagrams:,} datagrams, per call of dissect_dorv)")
    w("")
    w("| Measure | 100-header chains | 400-header chains | slope 100 to 400 |")
    w("|---|---|---|---|")
    for tree in ("notree", "tree") if "chain100.notree.0" in chain_counts else ():
        a, b = chain_counts[f"chain100.{tree}.0"], chain_counts[f"chain400.{tree}.0"]
        per_a = a["inclusive"]["dissect_dorv"] / a["calls"]["dissect_dorv"]
        per_b = b["inclusive"]["dissect_dorv"] / b["calls"]["dissect_dorv"]
        w(f"| per extension header, {'no tree' if tree == 'notree' else 'full tree'} | {per_a / 100:,.0f} | "
          f"{per_b / 400:,.0f} | {(per_b - per_a) / 300:,.0f} |")
    w("")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("callgrind_out", help="a callgrind output file of tshark with the plugin")
    ap.add_argument("--tree", action="store_true", help="the run built a tree: its calls are required work")
    args = ap.parse_args()
    profile = Profile(args.callgrind_out)
    own, host = profile.dissector_breakdown()
    wanted = required_host_calls(args.tree)
    print(f"total {profile.total():,}; " + "; ".join(f"{fn} {profile.inclusive(fn):,} in {profile.calls(fn):,} calls"
                                                     for fn in ENTRIES))
    print("| Host function | Calls | Instructions | Required |")
    print("|---|---|---|---|")
    for fn, (calls, cost) in sorted(host.items(), key=lambda kv: -kv[1][1]):
        print(f"| {fn} | {calls:,} | {cost:,} | {'yes' if fn in wanted else '-'} |")
    print(f"| (plugin's own code) | | {own:,} | - |")


if __name__ == "__main__":
    main()
