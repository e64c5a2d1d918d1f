#!/usr/bin/env python3
"""The benchmark's figures in the documents, made from bench/RESULTS.md.

    bench/figures.py      rewrite the documents' blocks from bench/RESULTS.md

The README (what the heuristic takes for DORV, captures cut short) and
docs/TESTING.md (the costs) show the last run's figures in blocks, each
between <!-- bench:NAME begin ... --> and <!-- bench:NAME end -->.  Every
block is made here from bench/RESULTS.md alone: make bench writes the
results and then the blocks (update_documents), and tests/test_docs.py
fails when a document's blocks are not what the results give.
"""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "RESULTS.md")
# Which document shows which blocks.
DOCUMENTS = {"README.md": ("cost", "heuristic", "cut-short"), "docs/TESTING.md": ("costs",)}
BLOCK = re.compile(r"<!-- bench:([\w-]+) begin[^>]*-->\n(.*?)<!-- bench:\1 end -->\n", re.S)


# --- reading the results ------------------------------------------------------

def tables(text):
    """The results' tables by the heading above each: heading -> rows, each
    a list of its cells (the header row and the rule left out)."""
    found, heading, rows = {}, None, None
    for line in text.splitlines():
        if line.startswith("#"):
            heading, rows = line.lstrip("#").strip(), None
        elif line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if rows is None:
                rows = found[heading] = []
            elif not set("".join(cells)) <= set("-"):
                rows.append(cells)
        else:
            rows = None
    return found


def table(found, heading):
    """The one table whose heading starts with heading."""
    [rows] = [rows for name, rows in found.items() if name.startswith(heading)]
    return rows


def heading(found, start):
    """The one heading that starts with start."""
    [name] = [name for name in found if name.startswith(start)]
    return name


def facts(text):
    """The "- Name: value" lines at the top of the results."""
    return dict(re.findall(r"^- ([^:\n]+): (.*)$", text, re.M))


def number(cell):
    """The first number of a cell ("1,296", "665 (1.9% of the floor)")."""
    return int(re.match(r"-?[\d,]+", cell).group().replace(",", ""))


def percent(cell):
    """The share of a cell such as "782 (0.78%)"; "-" where it has none."""
    m = re.search(r"\(([\d.]+%)\)", cell)
    return m.group(1) if m else "-"


# --- the blocks -----------------------------------------------------------------

# The host functions that binding a datagram's conversation calls: the lookup
# and the set where the conversation is not kept, else the check of the
# handle set and of the layer under DORV (bench/RESULTS.md names each).
BINDING_CALLS = ("find_or_create_conversation", "conversation_set_dissector", "conversation_get_dissector",
                 "wmem_list_tail", "wmem_list_frame_prev", "wmem_list_frame_data")


def costs_block(text):
    """The run, the modes against the floor and the plugin's cost."""
    found, about = tables(text), facts(text)
    command = re.search(r"`([^`]*)`", about["Reproduce"]).group(1)
    date, minutes = re.match(r"(\S+) .*, ([\d.]+) minutes", about["Date"]).groups()
    machine, tshark = about["Machine"].split("; ")[:2]
    cpus, cpu = machine.split(", ", 1)
    lines = [f"The last run, `{command}` on {date}, took {minutes} minutes on {cpus} ({cpu}) with "
             f"{tshark.rstrip('.')}.", ""]
    modes = table(found, "DORV against the floor, the realistic mix")
    rich_heading = heading(found, "DORV against the floor, the rich mix")
    rich = {row[0]: row for row in found[rich_heading]}
    share = {name: re.search(r"\((\d+%) of the datagrams", name).group(1)
             for name in (heading(found, "DORV against the floor, the realistic mix"), rich_heading)}
    realistic_share, rich_share = share.values()
    lines += [f"Each mode runs on two mixes of DORV traffic: the realistic one ({realistic_share} of the "
              f"datagrams counted carry extension headers) and a rich one ({rich_share}: short conversations, "
              "each with its handshakes and close, and more DEBUG traces); the targets apply to both.", "",
              "| Mode | Instructions per datagram, floor / DORV | DORV / floor | Rich mix: floor / DORV "
              "| Rich mix: DORV / floor | Target | Host limit | Wall time ratio |",
              "|---|---|---|---|---|---|---|---|"]
    for mode, floor, dorv, ratio, _, target, _, limit, _, wall, _, _ in modes:
        if mode in rich:
            _, rich_floor, rich_dorv, rich_ratio, _, _, _, rich_limit, _, rich_wall, _, _ = rich[mode]
            lines.append(f"| {mode} | {floor} / {dorv} | {ratio} | {rich_floor} / {rich_dorv} | {rich_ratio} | "
                         f"{target} | {limit} / {rich_limit} | {wall} / {rich_wall} |")
        else:
            lines.append(f"| {mode} | {floor} / {dorv} | {ratio} | - | - | {target} | {limit} | {wall} |")
    memory = sorted(row[11] for row in [*modes, *rich.values()])
    lines += ["", f"Peak memory, DORV / floor: {memory[0]} to {memory[-1]} in every mode.", ""]

    def plugin(mode):
        """Instructions per datagram in the plugin, and its host calls."""
        name = heading(found, f"Host functions called by the plugin, {mode}:")
        calls = {row[0]: number(row[1]) for row in found[name]}
        return number(name.split(": ", 1)[1]), calls

    (summary, summary_calls), (tree, tree_calls), (heuristic, _), (rows, rows_calls) = map(
        plugin, ("summary", "full tree", "heuristic", "packet list"))
    (rich_summary, rich_summary_calls), (rich_tree, rich_tree_calls), (rich_rows, rich_rows_calls) = map(
        plugin, ("summary, rich mix", "full tree, rich mix", "packet list, rich mix"))
    own = "(plugin's own code)"
    per_header = {row[0]: row[2] for row in table(found, "Extension headers")}
    ours = number(next(row for row in modes if row[0].startswith("summary "))[8])

    def host(*functions):
        return f"{sum(summary_calls.get(fn, 0) for fn in functions):,}"

    lines += ["| Measure | Instructions |", "|---|---|",
              f"| `dissect_dorv`, per datagram, summary lines / full tree / packet list row | {summary:,} / "
              f"{tree:,} / {rows:,} |",
              f"| the plugin's own code in it, summary lines / full tree / packet list row | {summary_calls[own]:,} / "
              f"{tree_calls[own]:,} / {rows_calls[own]:,} |",
              f"| the same, rich mix: `dissect_dorv` | {rich_summary:,} / {rich_tree:,} / {rich_rows:,} |",
              f"| the same, rich mix: the plugin's own code in it | {rich_summary_calls[own]:,} / "
              f"{rich_tree_calls[own]:,} / {rich_rows_calls[own]:,} |",
              f"| `heur_dissect_dorv` and what it accepts, per non-DORV datagram | {heuristic:,} |",
              f"| per extension header, no tree / full tree (chains of 400 headers) | "
              f"{per_header['per extension header, no tree']} / {per_header['per extension header, full tree']} |",
              f"| summary lines: the host's calls for the conversation binding / the *Data* dissector and "
              f"its sub-buffer / the two columns / the plugin's own work | "
              f"{host(*BINDING_CALLS)} / "
              f"{host('call_data_dissector', 'tvb_new_subset_remaining')} / {host('col_set_str')} / {ours:,} |"]
    return "\n".join(lines) + "\n"


def cost_block(text):
    """The ratio of each mode with a target, on both mixes, for the README."""
    found = tables(text)
    realistic = table(found, "DORV against the floor, the realistic mix")
    rich = {row[0]: row for row in table(found, "DORV against the floor, the rich mix")}
    share = [re.search(r"\((\d+%) of the datagrams", heading(found, f"DORV against the floor, the {mix} mix")).group(1)
             for mix in ("realistic", "rich")]
    lines = [f"| Mode | Realistic traffic ({share[0]} with extension headers) | Rich mix ({share[1]}) | Target |",
             "|---|---|---|---|"]
    for mode, _, _, ratio, _, target, *_ in realistic:
        if target != "-":
            lines.append(f"| {mode} | {ratio} | {rich[mode][3] if mode in rich else '-'} | {target} |")
    return "\n".join(lines) + "\n"


def heuristic_block(text):
    """What the heuristic takes for DORV in traffic that is not DORV."""
    lines = ["| Traffic | Shown as DORV, alone | Flows of 100 with DORV | Datagrams of those flows shown as DORV "
             "| of those Malformed |",
             "|---|---|---|---|---|"]
    for traffic, _, alone, _, flows, _, in_flows, malformed in table(tables(text), "The heuristic on UDP"):
        lines.append(f"| {traffic} | {percent(alone)} | {percent(flows)} | {percent(in_flows)} | "
                     f"{percent(malformed)} |")
    return "\n".join(lines) + "\n"


def cut_short_block(text):
    """What the heuristic does with captures cut short."""
    lines = ['| Snap length | UDP payload stored | Marked "DORV truncated" | Shown as DORV |',
             "|---|---|---|---|"]
    for snap, stored, _, _, truncated, decoded in table(tables(text), "Captures cut short"):
        lines.append(f"| {snap} | {stored} bytes | {percent(truncated)} | {percent(decoded)} |")
    return "\n".join(lines) + "\n"


BLOCKS = {"costs": costs_block, "cost": cost_block, "heuristic": heuristic_block, "cut-short": cut_short_block}


def all_blocks(results_text):
    """name -> the text of each block, from the results' text."""
    return {name: make(results_text) for name, make in BLOCKS.items()}


# --- the documents ------------------------------------------------------------------

def marked(name, text):
    """A block with its markers."""
    return (f"<!-- bench:{name} begin: written by make bench from bench/RESULTS.md -->\n{text}"
            f"<!-- bench:{name} end -->\n")


def with_blocks(text, blocks):
    """A document's text with each of its blocks replaced; every block must
    be there once."""
    found = [m.group(1) for m in BLOCK.finditer(text)]
    if sorted(found) != sorted(blocks):
        raise SystemExit(f"bench: the document has the blocks {found}, not one each of {sorted(blocks)}")
    return BLOCK.sub(lambda m: marked(m.group(1), blocks[m.group(1)]), text)


def documents(results_text):
    """(path, its text now, its text with the blocks made from the results)
    for every document that shows figures."""
    blocks = all_blocks(results_text)
    for name, shown in DOCUMENTS.items():
        path = os.path.join(CHECKOUT, name)
        with open(path) as f:
            text = f.read()
        yield path, text, with_blocks(text, {block: blocks[block] for block in shown})


def update_documents(results=RESULTS):
    with open(results) as f:
        made = list(documents(f.read()))
    for path, _, text in made:
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    update_documents()
