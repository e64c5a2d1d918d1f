"""The header types that the host names (the value texts of Next Header,
tshark -G values) against what the dissector decodes, and against the tables
that must hold each named type: a header decoded with an item of its own (a
typed header) must have a value text, a named type must be decoded with an
item of its own (a row in typed_headers), and every named type must have its
rows in dorvtools.dorvcap, dorvtools.fuzzcap, fuzz/dorv.dict, the extension
header cases and filters of tests/cases.py (cases whose trees show its
header's item and every field of it) and a frame of the sample capture.  A
new header type fails here, named, in each table that lacks it.
"""

import re
import shutil
import types

import pytest

from cases import BASE, FILTERS, HEADER_CASES
from conftest import CHECKOUT, PORT, dorv_proto, expect, udp
from dorvtools import dorvcap, fuzzcap

# The types probed for an item of their own besides the named ones: both
# ends of the varint range, where new types are numbered (DEBUG is
# 0x3FFFFFFD).
PROBED = [*range(1, 1024), *range(dorvcap.VARINT_MAX - 1023, dorvcap.VARINT_MAX + 1)]


@pytest.fixture(scope="module")
def named_types(host):
    """{type: value text} of the Next Header field, but 0 (no header)."""
    rows = [line.split("\t") for line in host.tshark("-G", "values").splitlines()]
    return {int(r[2]): r[3] for r in rows if r[:2] == ["V", "dorv.next_header"] and r[2] != "0"}


@pytest.fixture(scope="module")
def header_items(host, named_types):
    """{type: the filter name of its header's own item} of each named or
    probed type that the dissector decodes as a typed header, from one
    header of the type (Length 0) alone in a datagram: a typed header hides
    the generic item and adds its own behind it."""
    types = sorted(set(named_types) | set(PROBED))
    packets = host.pdml(host.capture([udp(BASE + dorvcap.varint(t) + b"\0\0") for t in types]), decode_as=PORT)
    assert len(packets) == len(types)
    items = {}
    for t, packet in zip(types, packets):
        generic, *rest = [item for item in dorv_proto(packet) if item.get("name") not in ("dorv.base", "dorv.payload")]
        assert generic.get("name") == "dorv.ext", t
        if generic.get("hide") == "yes":
            items[t] = rest[0].get("name")
    return items


@pytest.fixture(scope="module")
def dorv_fields(host):
    """The filter names of the fields that the plugin registers."""
    rows = [line.split("\t") for line in host.tshark("-G", "fields").splitlines()]
    return {r[2] for r in rows if r[0] == "F" and r[4] == "dorv"}


@pytest.fixture(scope="module")
def sample_items(host):
    """The filter names of every item that the sample capture's frames show."""
    sample = host.captures / "sample.pcapng"
    shutil.copy(CHECKOUT / "samples" / "dorv-sample.pcapng", sample)
    sample.chmod(0o644)
    packets = host.pdml(sample, decode_as=PORT)
    return {field.get("name") for packet in packets for field in packet.iter("field")}


def test_every_typed_header_has_a_value_text(named_types, header_items):
    unnamed = {t: item for t, item in header_items.items() if t not in named_types}
    assert unnamed == {}, f"typed headers (type: item) without a value text, a row in header_type_names: {unnamed}"


def test_every_named_type_is_a_typed_header(named_types, header_items):
    """A type with a value text is one the dissector decodes with an item of
    its own: a row in typed_headers (dorv/packet-dorv.cpp)."""
    generic = {t: text for t, text in named_types.items() if t not in header_items}
    assert generic == {}, \
        f"named types (type: value text) decoded as generic headers, without a row in typed_headers: {generic}"


def dictionary_entries():
    text = (CHECKOUT / "fuzz" / "dorv.dict").read_text()
    return {m[1].encode().decode("unicode_escape").encode("latin-1") for m in re.finditer(r'^\w+="(.*)"$', text, re.M)}


def case_items():
    """The filter names of every item that a tree of HEADER_CASES shows."""
    return {line.split(" ", 1)[0] for *_, tree in HEADER_CASES.values() for line in map(str.strip, expect(tree))}


def filtered_items():
    """The field names in the filters of FILTERS that match a frame."""
    return {name for expression, frames in FILTERS if frames for name in re.findall(r"[\w.]+", expression)}


def item_and_its_fields(item, fields):
    """The item and the fields named under it (dorv.finrst.code under
    dorv.finrst), of the plugin's fields."""
    return {item} | {name for name in fields if name.startswith(item + ".")}


# What a named header type needs in each table: (what is missing, whether
# the table has it for the type, the item of its header and what the host
# shows: the plugin's fields, the sample's items).
TABLES = {
    "HEADER_TYPES of tools/dorvtools/dorvcap.py": (
        "a row", lambda t, item, shown: t in {row.number for row in dorvcap.HEADER_TYPES}),
    "RANDOM_DATA of tools/dorvtools/fuzzcap.py": (
        "random data of the type's shape", lambda t, item, shown: fuzzcap.SHAPES.get(t, dorvcap.OPAQUE).name
        in fuzzcap.RANDOM_DATA),
    "fuzz/dorv.dict": (
        "an entry with the type as a varint", lambda t, item, shown: dorvcap.varint(t) in dictionary_entries()),
    "HEADER_CASES of tests/cases.py": (
        "cases whose trees show the header's item and every field named under it",
        lambda t, item, shown: item_and_its_fields(item, shown.fields) <= case_items()),
    "FILTERS of tests/cases.py": (
        "a filter on the header's item that matches a frame of FILTER_FRAMES",
        lambda t, item, shown: item in filtered_items()),
    "samples/dorv-sample.txt": (
        "a frame that shows the header's item (then tools/dorvcap.py rewrites samples/dorv-sample.pcapng)",
        lambda t, item, shown: item in shown.sample),
}


@pytest.mark.parametrize("table", TABLES)
def test_every_named_type_has_its_rows(named_types, header_items, dorv_fields, sample_items, table):
    what, has = TABLES[table]
    shown = types.SimpleNamespace(fields=dorv_fields, sample=sample_items)
    missing = [f"{t} {text!r} (item {header_items.get(t, 'dorv.ext')})" for t, text in named_types.items()
               if not has(t, header_items.get(t, "dorv.ext"), shown)]
    assert missing == [], f"{table} lacks {what} for the header types {', '.join(missing)}"
