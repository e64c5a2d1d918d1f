"""Faults of the host itself: Wireshark's own dissectors and heuristics
failing on random UDP, with or without this plugin loaded.

One row per fault: where it lives, the host versions it was seen in, what a
user sees, the host's switch that avoids it, and a capture of one frame that
shows it, kept as a hex dump in fuzz/host-faults/NAME.txt (text2pcap reads it
too: text2pcap fuzz/host-faults/NAME.txt out.pcapng).

The capture campaign (fuzz/campaign.py) reports a failure that the host alone
shows too under its row here, or as a new host fault; tests/test_host_faults.py
checks every row's frame against the host the suite runs on.
"""

import re
import struct
from dataclasses import dataclass
from pathlib import Path

from dorvtools import dorvcap

CHECKOUT = Path(__file__).resolve().parents[2]
FIXTURES = CHECKOUT / "fuzz" / "host-faults"


@dataclass(frozen=True)
class HostFault:
    name: str  # also the name of its frame's file
    where: str  # the dissector or heuristic, and how random UDP reaches it
    seen_in: tuple  # host versions on which its frame shows it
    symptom: str  # what a user sees
    signature: str  # regular expression over the host's failure text (stderr, valgrind records)
    port: int  # the UDP port, on either side, of the frames that meet it
    switch: tuple  # the host's switch (tshark arguments) that avoids it
    args: tuple  # tshark arguments that show it on its frame (WIRESHARK_ABORT_ON_DISSECTOR_BUG=1 set)
    valgrind: bool = False  # shown by valgrind memcheck only

    @property
    def fixture(self):
        return FIXTURES / f"{self.name}.txt"

    def frame(self):
        return parse_hex_dump(self.fixture.read_text())


HOST_FAULTS = [
    HostFault(
        name="rpcordma-send-last",
        where="RPC-over-RDMA's heuristic on InfiniBand (rpcrdma_infiniband), reached through RoCEv2 on UDP port 4791",
        seen_in=("4.4.19",),
        symptom='in the second pass, an InfiniBand "SEND Last" or "SEND Last with Invalidate" with no "SEND First" '
                'before it fails the assertion tvbuff.c:746 "tvb && tvb->initialized" (reassembly gave no buffer): '
                "tshark aborts (exit status 134) under WIRESHARK_ABORT_ON_DISSECTOR_BUG=1, else warns "
                '"Dissector bug, protocol RPCoRDMA" and exits 0',
        signature=r'tvbuff\.c:\d+: failed assertion "tvb && tvb->initialized"',
        port=4791,
        switch=("--disable-heuristic", "rpcrdma_infiniband"),
        args=("-2", "-V"),
    ),
    HostFault(
        name="ncp-uninitialised-read",
        where="the NetWare Core Protocol's dissector (ncp) on UDP port 524",
        seen_in=("4.4.19",),
        symptom='in the second pass valgrind reports "Conditional jump or move depends on uninitialised value(s)" '
                "inside the dissector of UDP port 524; tshark itself shows nothing",
        signature=r"Conditional jump or move depends on uninitialised value",
        port=524,
        switch=("--disable-protocol", "ncp"),
        args=("-2", "-V"),
        valgrind=True,
    ),
    HostFault(
        name="bundle-evaluate-sdnv",
        where="the Bundle Protocol's dissector (bundle) on UDP port 4556",
        seen_in=("4.4.19",),
        symptom='a warning on stderr, "evaluate_sdnv decoded a value too large to fit in an int, truncating" '
                "(packet-bpv6.c), and exit status 0",
        signature=r"evaluate_sdnv\(\): evaluate_sdnv decoded a value too large to fit in an int",
        port=4556,
        switch=("--disable-protocol", "bundle"),
        args=("-V",),
    ),
    HostFault(
        name="tree-limit-unhandled-exception",
        where="the tree limits of any frame's tree (gui.max_tree_items, gui.max_tree_depth) set far below their "
              "defaults: the frame dissector itself passes them, before UDP",
        seen_in=("4.4.19",),
        symptom='with -V and -o gui.max_tree_items:1 (or :7), or -o gui.max_tree_depth:3, tshark ends with '
                '"Unhandled exception (... would put more than 1 items in the tree ...)" and exit status 134, '
                "on any frame",
        signature=r'Unhandled exception \("(Adding \S+ would put more than \d+ items in the tree|'
                  r"Maximum tree depth \d+ exceeded)",
        port=9,
        switch=("-o", "gui.max_tree_items:1000000"),
        args=("-V", "-o", "gui.max_tree_items:1"),
    ),
]


def known_fault(text, frame, link):
    """The row of the host fault that a failure of the host alone shows:
    its text (stderr, valgrind records) matches the row's signature and the
    frame at which it starts travels on the row's UDP port.  None if no row
    fits."""
    ports = udp_ports(frame, link)
    return next((f for f in HOST_FAULTS if f.port in ports and re.search(f.signature, text)), None)


def udp_ports(frame, link):
    """The UDP source and destination ports of an Ethernet frame carrying UDP
    over IPv4 or IPv6 (no IPv6 extension headers); () for any other frame."""
    if link != dorvcap.LINKTYPE_ETHERNET or len(frame) < dorvcap.ETHERNET_HEADER + 1:
        return ()
    ethertype = frame[12:14]
    ip = dorvcap.ETHERNET_HEADER
    if ethertype == b"\x08\x00" and frame[ip] >> 4 == 4 and len(frame) > ip + 9 and frame[ip + 9] == 17:
        udp = ip + (frame[ip] & 0x0F) * 4
    elif ethertype == b"\x86\xdd" and len(frame) > ip + 6 and frame[ip + 6] == 17:
        udp = ip + dorvcap.IPV6_HEADER
    else:
        return ()
    return struct.unpack_from(">HH", frame, udp) if len(frame) >= udp + 4 else ()


def hex_dump(frame):
    """A frame as text2pcap reads it: lines of an offset and 16 bytes."""
    return [f"{i:04x}  " + " ".join(f"{b:02x}" for b in frame[i:i + 16]) for i in range(0, len(frame), 16)]


def parse_hex_dump(text):
    """The bytes of a hex dump written by hex_dump."""
    return b"".join(bytes.fromhex(line.split("  ", 1)[1]) for line in text.splitlines() if line.strip())


def write_frame_capture(path, frame, link=dorvcap.LINKTYPE_ETHERNET):
    """A pcapng holding the one frame."""
    with dorvcap.CaptureWriter(str(path), links=(link,)) as w:
        w.write(frame, dorvcap.FIRST_TIMESTAMP * 1_000_000, link=link)
