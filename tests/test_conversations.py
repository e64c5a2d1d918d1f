"""The UDP conversations that DORV binds, as the host keeps them.

Every DORV datagram of the first pass binds its UDP conversation: the
host's lookup, then the dissector set.  A datagram that the shortcuts allow
takes the conversation kept from an earlier lookup instead, and raises its
last frame as the lookup does; with DORV_NO_SHORTCUTS every datagram looks
its conversation up.  Only Wireshark's GUI reads what this changes: the
packet list stores each row's conversation index and draws, beside the
selected packet's conversation, a line from its first frame to its last;
tshark and sharkd read no conversation at all (tests/test_shortcuts.py
compares their outputs).  So the conversation table itself is compared here,
read by tests/harness/conversation_table.cpp as the packet list reads it:
after every frame of the first pass, after the whole pass for every frame
dissected again, and the whole table (index, first and last frame,
dissector, key) at the end.
"""

import pytest

from conftest import built_harness, load_script
from dorvtools.dorvcap import EXP_PDU_PT_UDP, FINRST, HANDSHAKE, Packet, datagram, finrst_data, handshake_data

PORTS = (9477, 9478, 9479)
CAREFUL = {"DORV_NO_SHORTCUTS": "1"}


@pytest.fixture(scope="module")
def harness(host):
    """Builds tests/harness/conversation_table.cpp (its CMake target, in a
    folder of the session's own); returns a function running it."""
    binary = built_harness(host, "conversation_table", "conversation-harness")

    def run(capture, prefs, ports, env=None):
        args = [a for p in prefs for a in ("-o", p)] + [capture, *ports]
        proc = host.run(str(binary), *args, env=env, allow_stderr=True)
        noise = [line for line in proc.stderr.splitlines() if "Registered plugin: dorv.so" not in line]
        assert noise == [], proc.stderr
        return proc.stdout

    return run


C4, S4 = ("10.0.0.1", 40001), ("10.0.0.2", 9477)
C6, S6 = ("2001:db8::1", 40002), ("2001:db8::2", 9477)
OPEN = datagram(0, 0, 100, [(HANDSHAKE, handshake_data([1, 2]))])  # the heuristic accepts it
ANSWER = datagram(0, 1, 100, [(HANDSHAKE, handshake_data([1, 2]))])


def data(n):
    return datagram(100 + n, 200 + n, 500, payload=b"d" * n)


def sip_invite(media):
    """A SIP INVITE whose SDP offers audio at media (address, port): the
    host's SDP sets up an RTP conversation there, any peer, any port."""
    sdp = (f"v=0\r\no=- 1 1 IN IP4 {media[0]}\r\ns=-\r\nc=IN IP4 {media[0]}\r\nt=0 0\r\n"
           f"m=audio {media[1]} RTP/AVP 0\r\n")
    return (f"INVITE sip:b@{media[0]} SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
            f"From: <sip:a@10.0.0.1>;tag=1\r\nTo: <sip:b@{media[0]}>\r\nCall-ID: 1@10.0.0.1\r\nCSeq: 1 INVITE\r\n"
            f"Contact: <sip:a@10.0.0.1>\r\nContent-Type: application/sdp\r\nContent-Length: {len(sdp)}\r\n\r\n"
            f"{sdp}").encode()


def traps():
    """Datagrams that reach DORV by every way but a conversation of its
    own, interleaved with one that it has bound (C4 to S4)."""
    v4 = [Packet(OPEN, C4, S4), Packet(ANSWER, S4, C4)]
    return v4 + [
        # exported PDUs naming the endpoints of the bound conversation, of
        # one nobody saw, and none: the host's lookup takes the endpoints
        # from the PDU's tags
        Packet(data(1), C4, S4, pdu=True, port_type=EXP_PDU_PT_UDP),
        Packet(data(2), ("10.0.0.7", 40007), S4, pdu=True, port_type=EXP_PDU_PT_UDP),
        Packet(data(3)),
        Packet(data(4), C4, S4),
        # an error quoting a datagram of the bound conversation
        Packet(data(5), S4, C4, icmp_quote=12),
        Packet(data(6), S4, C4),
        # over IPv6, opened by the heuristic, then on the Decode As port
        Packet(OPEN, C6, S6), Packet(data(7), S6, C6), Packet(data(8), C6, S6),
        # a client port that is also the IP protocol number of UDP (17)
        Packet(OPEN, ("10.0.0.3", 17), S4), Packet(data(9), S4, ("10.0.0.3", 17)),
        # a TFTP read request: its server answers from another port, which
        # the host's TFTP dissector watches for with a conversation of any
        # port of the server's; here DORV's port
        Packet(b"\x00\x01file\x00octet\x00", ("10.0.0.4", 40004), ("10.0.0.2", 69)),
        Packet(OPEN, ("10.0.0.4", 40004), S4), Packet(data(10), S4, ("10.0.0.4", 40004)),
        # SDP offering media at another DORV server port
        Packet(sip_invite(("10.0.0.2", 9478)), ("10.0.0.1", 5060), ("10.0.0.2", 5060)),
        Packet(OPEN, ("10.0.0.5", 40005), ("10.0.0.2", 9478)),
        Packet(data(11), ("10.0.0.2", 9478), ("10.0.0.5", 40005)),
        # the bound conversation goes on, and closes
        Packet(data(12), C4, S4), Packet(datagram(300, 301, 500, [(FINRST, finrst_data(0))]), S4, C4),
        Packet(data(13), C4, S4, pdu=True, port_type=EXP_PDU_PT_UDP),
    ]


@pytest.fixture(scope="module")
def captures(host):
    gen = load_script("bench/gen.py")
    realistic = host.captures / "conversations-realistic.pcap"
    gen.write_dorv(str(realistic), 1500, 77)
    realistic.chmod(0o644)
    return {"realistic": realistic, "traps": host.capture(traps(), name="conversations-traps.pcapng")}


CASES = {
    "realistic, Decode As": ("realistic", [], PORTS),
    "realistic, heuristic": ("realistic", [], []),
    "realistic, Decode As on one port, the heuristic on the others": ("realistic", [], PORTS[:1]),
    # UDP's conversations are then another's than the ones DORV looks up
    "realistic, deinterlaced": ("realistic", ["protocols.conversation_deinterlacing_key:VMI"], PORTS),
    "traps, Decode As": ("traps", [], PORTS[:1]),
    "traps, heuristic": ("traps", [], []),
}


@pytest.mark.parametrize("case", CASES)
def test_both_ways_leave_the_same_conversations(harness, captures, case):
    capture, prefs, ports = CASES[case]
    fast, careful = (harness(captures[capture], prefs, [str(p) for p in ports], env=env) for env in (None, CAREFUL))
    assert fast == careful
    # What the comparison covers: DORV's conversations, and the line the
    # packet list draws for them, from their first frame to their last.
    spans = [line for line in fast.splitlines()
             if line.startswith("again ") and line.endswith(" dorv/DORV") and
             len({*line.split("\t")[1].split()[1:3]}) == 2]
    if prefs:
        # UDP's deinterlaced conversations are not DORV's, and no lookup
        # of UDP's raises their last frame
        assert "dorv/DORV" in fast and spans == []
    else:
        assert spans
