"""Hostile datagrams that robustness runs push through the dissector, kept as
regressions for the fault classes they guard against: the host's own
exceptions escaping the dissector's bounds tests ("Malformed Packet
(Exception occurred)"), items at the very end of the buffer and varints cut
short at the end.  The table is REGRESSIONS in tests/cases.py; walks over
very long chains and captures cut short are in test_extension_chain.py and
test_base_header.py.

No fuzzing run has crashed the dissector or broken its invariants so far;
every input that ever does belongs in that table.
"""

from cases import REGRESSIONS
from conftest import PORT, udp
from info_column import info

HOST_EXCEPTION = "Exception occurred"


def test_hostile_datagrams_get_the_dissectors_own_reports(host):
    cap = host.capture([udp(d) for d, _ in REGRESSIONS])
    rows = host.fields(cap, "_ws.expert.message", "_ws.col.info", "_ws.short", decode_as=PORT)
    assert len(rows) == len(REGRESSIONS)
    for (data, experts), (messages, got_info, short) in zip(REGRESSIONS, rows):
        got = [m for m in messages.split("|") if m]
        assert not any(HOST_EXCEPTION in m for m in got), (data.hex(), got)
        assert got == experts, data.hex()
        assert got_info == info(data), data.hex()
        assert short == "", data.hex()
