"""What the host learns from the plugin before the first packet: the module's
exports, the protocol, its fields, value texts and expert entry, the dissector
and its Decode As offer, and that no UDP port is bound by default."""

import subprocess

from conftest import CLIENT, DECODE_AS, PLUGIN, PORT, VERSION, expert_tap, find_field, udp
from dorvtools import dorvcap


def glossary(host, report):
    """The lines of a `tshark -G` report, split at tabs."""
    return [line.split("\t") for line in host.tshark("-G", report).splitlines()]


def test_plugin_is_loaded_as_dissector_of_the_project_version(host):
    rows = [[c.strip() for c in row] for row in glossary(host, "plugins") if row[0].strip() == "dorv.so"]
    assert len(rows) == 1, rows
    name, version, kind, path = rows[0]
    assert (version, kind) == (VERSION, "dissector")
    assert path.endswith("/4.4/epan/dorv.so")


def test_module_exports_exactly_the_five_plugin_symbols():
    out = subprocess.run(["nm", "-D", "--defined-only", str(PLUGIN)], capture_output=True, text=True,
                         check=True).stdout
    symbols = {line.split()[-1]: line.split()[-2] for line in out.splitlines() if line.strip()}
    # Data exports are read-only objects (R), the two functions text (T).
    assert symbols == {
        "plugin_version": "R",
        "plugin_want_major": "R",
        "plugin_want_minor": "R",
        "plugin_describe": "T",
        "plugin_register": "T",
    }


def test_protocol_and_dissector_names(host):
    protocols = [row[:3] for row in glossary(host, "protocols") if "dorv" in row[2:3] or "DORV" in row[1:2]]
    assert protocols == [["Velkomar Transport Protocol", "DORV", "dorv"]]
    dissectors = [row for row in glossary(host, "dissectors") if row[0] == "dorv"]
    assert dissectors == [["dorv", "DORV"]]


# Display name, filter name, type, base as `tshark -G fields` prints them
# (it prints a base only for integer fields), in registration order.
FIELDS = [
    ("Base Header", "dorv.base", "FT_NONE", ""),
    ("Sequence Number", "dorv.seq", "FT_UINT32", "BASE_DEC"),
    ("Acknowledgment Number", "dorv.ack", "FT_UINT32", "BASE_DEC"),
    ("Receive Window", "dorv.window", "FT_UINT32", "BASE_DEC"),
    ("Next Header", "dorv.next_header", "FT_UINT32", "BASE_DEC"),
    ("Handshake Header", "dorv.handshake", "FT_NONE", ""),
    ("Supported Header", "dorv.handshake.supported_header", "FT_UINT32", "BASE_DEC"),
    ("FIN/RST Header", "dorv.finrst", "FT_NONE", ""),
    ("Error Code", "dorv.finrst.code", "FT_UINT32", "BASE_DEC"),
    ("Error Message", "dorv.finrst.msg", "FT_STRING", ""),
    ("DEBUG", "dorv.debug", "FT_NONE", ""),
    ("Length", "dorv.ext.length", "FT_UINT32", "BASE_DEC"),
    ("Extension Header", "dorv.ext", "FT_NONE", ""),
    ("Extension-Specific Data", "dorv.ext.data", "FT_BYTES", ""),
    ("Next Header", "dorv.ext.next_header", "FT_UINT32", "BASE_DEC"),
    ("Payload", "dorv.payload", "FT_BYTES", ""),
    # The expert entry is listed as a field of its own, named by its summary.
    ("Malformed DORV packet", "dorv.malformed", "FT_NONE", ""),
]


def test_field_table(host):
    rows = [r for r in glossary(host, "fields") if r[0] == "P" and r[2] == "dorv" or r[0] == "F" and r[4] == "dorv"]
    assert rows[0][:3] == ["P", "Velkomar Transport Protocol", "dorv"]
    fields = rows[1:]
    assert [tuple(r[1:4] + [r[5]]) for r in fields] == FIELDS
    # No bitmask and no description on any field.
    assert {(r[6], r[7]) for r in fields} == {("0x0", "")}


def test_value_texts(host):
    values = {}
    for row in glossary(host, "values"):
        if row[0] == "V" and row[1].startswith("dorv."):
            values.setdefault(row[1], []).append((int(row[2]), row[3]))
    header_types = [(0, "No additional Header"), (1, "Handshake Header"), (2, "FIN/RST Header"),
                    (0x3FFFFFFD, "DEBUG")]
    assert values == {
        "dorv.next_header": header_types,
        "dorv.handshake.supported_header": header_types,
        "dorv.ext.next_header": header_types,
        "dorv.finrst.code": [(0, "Ordinary shutdown"), (1, "Unknown reason"), (2, "Invalid received packet"),
                             (3, "Unwilling to establish a connection")],
    }


def test_expert_entry_group_and_severity(host):
    """The entry's group and severity as the host reports them, on the one
    malformed datagram of the capture (a 9-byte datagram without a next
    header)."""
    cap = host.capture([udp(bytes.fromhex("000000010000000105"))])
    assert expert_tap(host, cap, *DECODE_AS) == {("Errors", "Malformed", "DORV", "Malformed next header varint"): 1}
    [pkt] = host.pdml(cap, decode_as=PORT)
    [entry] = find_field(pkt, "_ws.expert")
    assert entry.get("showname") == "Expert Info (Error/Malformed): Malformed next header varint"
    sub = {f.get("name"): f.get("show") for f in entry}
    assert sub["_ws.expert.severity"] == str(0x00800000)
    assert sub["_ws.expert.group"] == str(0x07000000)
    assert "dorv.malformed" in sub


def test_offered_for_decode_as_on_udp_ports_without_a_port(host):
    # Decode As offers DORV for udp.port: tshark lists the valid choices when
    # given an unknown one.
    proc = subprocess.run(host.command("tshark", "-d", f"udp.port=={PORT},no-such-protocol", "-G", "plugins"),
                          capture_output=True, text=True, env=host.env())
    assert "\tdorv (Velkomar Transport Protocol)" in proc.stderr.splitlines()
    # ... but binds no port: no dissector table entry leads to dorv.
    assert [row for row in glossary(host, "decodes") if "dorv" in row] == []
    # udp.port is a table that supports Decode As at all.
    assert ["udp.port", "UDP port", "FT_UINT16", "BASE_DEC", "UDP", "Decode As supported"] in \
        glossary(host, "dissector-tables")


def test_no_udp_port_bound_by_default(host):
    """On an unassigned port DORV is found only by the heuristic or by
    Decode As.  Frame 1 is rejected by the heuristic (seq 0, ack 0, no
    extension header); frame 2, on another conversation, is accepted."""
    cap = host.capture([
        udp(dorvcap.datagram(0, 0, 5)),
        udp(dorvcap.datagram(1, 1, 5), (CLIENT[0], 40002)),
    ])
    fields = ("_ws.col.protocol", "dorv.seq")
    assert host.fields(cap, *fields) == [["UDP", ""], ["DORV", "1"]]
    # With the heuristic off nothing on the port is DORV ...
    assert host.fields(cap, *fields, args=("--disable-heuristic", "dorv_udp")) == [["UDP", ""], ["UDP", ""]]
    # ... until the user chooses it with Decode As.
    assert host.fields(cap, *fields, args=("--disable-heuristic", "dorv_udp"), decode_as=PORT) == \
        [["DORV", "0"], ["DORV", "1"]]
