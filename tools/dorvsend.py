#!/usr/bin/env python3
"""Send the DORV datagrams of a text description over UDP: live traffic to
check a capture setup with, or for a test to capture.

    tools/dorvsend.py samples/dorv-sample.txt --to 127.0.0.1
    tools/dorvsend.py my.txt                       (its addresses must be local)
    tools/dorvsend.py my.txt --to ::1 --interval 1 --forever

The description is the one tools/dorvcap.py writes captures from (see
tools/dorvcap.py --help).  Each datagram line sends its datagram, the UDP
payload, as one UDP datagram:

  where to      to the destination endpoint as the description writes it,
                when that address is this host's own: loopback (127.0.0.0/8,
                ::1) or an address of one of its interfaces.  Any other
                address is refused, one line each, and nothing is sent:
                datagrams go only where you say.  --to ADDRESS sends every
                datagram to ADDRESS instead (an IPv4 or IPv6 address or a host
                name), each to its destination port, whatever the
                description's addresses and IP versions.
  where from    from the source endpoint's port, so that a capture shows the
                description's ports (and from its address where that is
                local and of the target's IP version).  A port that cannot be
                bound (in use, below 1024 without the right, or 0) is said in
                one line, and that endpoint's datagrams leave from a port the
                system picks.
  not sent      pdu lines (an exported-PDU frame is no UDP datagram) and
                icmp-quote= lines (an ICMP error, which a host or router
                sends): each is named in one line and skipped.  snap= is
                ignored: the whole datagram is sent.

Datagrams leave --interval seconds apart (default 0.1), in the order
written, --repeat N times over (default once) or --forever until Ctrl-C
(which ends it with exit status 0; Ctrl-C before --repeat is done, 130).
--interval takes 0 to 86400 seconds.  Each fault (a bad option value, a
bad description line, an address that is not local, a datagram that cannot
be sent) is one line, and the exit status is 2.
"""

import argparse
import functools
import ipaddress
import shlex
import signal
import socket
import sys
import time

from dorvtools import dorvcap

PROG = "tools/dorvsend.py"
DEFAULT_INTERVAL = 0.1
MAX_INTERVAL = 86400   # a day: time.sleep() takes no infinity, and no such wait is meant


class Fault(Exception):
    """Faults, one line each: nothing more is sent."""

    def __init__(self, *lines):
        super().__init__("\n".join(lines))
        self.lines = lines


def datagram_lines(text):
    """The line numbers of a description's datagram lines, in the order of
    the packets parse_description() returns (for a description it read)."""
    numbers = []
    for number, line in enumerate(text.splitlines(), 1):
        words = shlex.split(line, comments=True)
        if words and not (len(words) >= 2 and words[1] == "="):
            numbers.append(number)
    return numbers


def family_of(address):
    return socket.AF_INET6 if address.version == 6 else socket.AF_INET


def route_source(address, port=9):
    """The address this host sends from to reach address (no datagram is
    sent: connecting a UDP socket only picks its route)."""
    with socket.socket(family_of(address), socket.SOCK_DGRAM) as s:
        s.connect((str(address), port))
        return ipaddress.ip_address(s.getsockname()[0].split("%")[0])


@functools.lru_cache(maxsize=None)
def is_local(address):
    """Whether address is this host's own: loopback, or an address of one of
    its interfaces.  An interface's address is one that a socket binds to
    and that the host reaches from itself; a multicast or broadcast address
    also binds but goes out on a network, and is not."""
    address = getattr(address, "ipv4_mapped", None) or address
    if address.is_loopback:
        return True
    if address.is_multicast or address.is_unspecified:
        return False
    try:
        with socket.socket(family_of(address), socket.SOCK_DGRAM) as s:
            s.bind((str(address), 0))
        return route_source(address) == address
    except OSError:   # cannot bind it (not ours), or a broadcast route (EACCES)
        return False


def resolve_target(text):
    """--to ADDRESS as an address: a literal ([IPv6] too) or a host name."""
    literal = text[1:-1] if text.startswith("[") and text.endswith("]") else text
    try:
        address = ipaddress.ip_address(literal)
    except ValueError:
        try:
            infos = socket.getaddrinfo(text, None, type=socket.SOCK_DGRAM)
        except socket.gaierror as e:
            raise Fault(f"--to {dorvcap.shown(text)}: not an address, and no host of that name"
                        f" ({e.strerror})") from None
        address = ipaddress.ip_address(infos[0][4][0].split("%")[0])
    if address.is_unspecified:
        raise Fault(f"--to {dorvcap.shown(text)}: {address} names no host to send to (try --to 127.0.0.1)")
    return address


class Sender:
    """The sockets datagrams leave from: one per local address and port
    that source endpoints send from (endpoints sent from one address share
    it: with --to, those of the same port), bound to the endpoint's port
    where it can be, kept for the whole run so that every datagram of an
    endpoint leaves from one port."""

    def __init__(self, warn):
        self.sockets = {}
        self.warn = warn

    def socket_for(self, src, target):
        """src: the source endpoint (address text, port); target: the
        address the datagram goes to."""
        source = ipaddress.ip_address(src[0])
        if source.version != target.version or not is_local(source):
            source = route_source(target)
        key = (source, src[1])
        if key not in self.sockets:
            s = socket.socket(family_of(target), socket.SOCK_DGRAM)
            try:
                if src[1] == 0:
                    raise OSError(0, "port 0 cannot be bound")
                s.bind((str(source), src[1]))
            except OSError as e:
                s.bind((str(source), 0))
                self.warn(f"cannot send from port {src[1]} ({e.strerror}): the datagrams of "
                          f"{endpoint_text(src)} leave from port {s.getsockname()[1]}")
            self.sockets[key] = s
        return self.sockets[key]

    def close(self):
        for s in self.sockets.values():
            s.close()


def endpoint_text(ep):
    address, port = ep
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def plan(text, target, warn):
    """The datagrams to send, (line number, packet, target address), in
    order; Fault for a bad description or an address that is not local."""
    try:
        packets = dorvcap.parse_description(text)
    except dorvcap.DescriptionError as e:
        raise Fault(*str(e).splitlines()) from None
    datagrams, refused = [], {}
    for number, pkt in zip(datagram_lines(text), packets):
        if pkt.pdu:
            warn(f"line {number}: not sent: a pdu line is an exported-PDU frame, not a UDP datagram")
            continue
        if pkt.icmp_quote is not None:
            warn(f"line {number}: not sent: icmp-quote= stands for an ICMP error, which a host or router sends")
            continue
        if pkt.dst[1] == 0:
            raise Fault(f"line {number}: cannot send to port 0 ({endpoint_text(pkt.dst)})")
        if target is None:
            address = ipaddress.ip_address(pkt.dst[0])
            if not is_local(address):
                refused.setdefault(pkt.dst[0], number)
                continue
            datagrams.append((number, pkt, address))
        else:
            datagrams.append((number, pkt, target))
    if refused:
        advice = "nothing sent (to send every datagram to one address, name it with --to ADDRESS, e.g. --to 127.0.0.1)"
        if len(refused) == 1:
            [(address, number)] = refused.items()
            raise Fault(f"line {number}: {address} is not an address of this host: {advice}")
        named = [f"{address} (line {number})" for address, number in refused.items()]
        raise Fault(f"{', '.join(named[:-1])} and {named[-1]} are not addresses of this host: {advice}")
    if not datagrams:
        raise Fault("the description has no datagram to send")
    return datagrams


class Interrupted(Exception):
    pass


class Parser(argparse.ArgumentParser):
    """argparse with each fault of the command line in one line (no usage
    block above it)."""

    def error(self, message):
        # argparse quotes the arguments it names as they are: a line break
        # in one is shown escaped.
        message = "".join(c if c.isprintable() else repr(c)[1:-1] for c in message)
        print(f"{self.prog}: {message}; see {self.prog} --help", file=sys.stderr)
        sys.exit(2)


def seconds(text):
    """--interval's value: 0 to MAX_INTERVAL seconds (nan, inf and the
    like are none)."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= MAX_INTERVAL:
        raise argparse.ArgumentTypeError(f"{dorvcap.shown(text)} is not a time of 0 to {MAX_INTERVAL} seconds")
    return value


def times(text):
    """--repeat's value: a whole number, 1 or more."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{dorvcap.shown(text)} is not a number of times (1 or more)")
    return value


def main(argv=None):
    parser = Parser(
        prog=PROG, description="Send the DORV datagrams of a text description over UDP.",
        epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("description", help="the description file (as for tools/dorvcap.py), or - for standard input")
    parser.add_argument("--to", metavar="ADDRESS",
                        help="send every datagram to this address (ports from the description)")
    parser.add_argument("--interval", metavar="SECONDS", type=seconds, default=DEFAULT_INTERVAL,
                        help=f"time between two datagrams, 0 to {MAX_INTERVAL} (default {DEFAULT_INTERVAL})")
    rounds = parser.add_mutually_exclusive_group()
    rounds.add_argument("--repeat", metavar="N", type=times, default=1,
                        help="send the datagrams N times over (default 1)")
    rounds.add_argument("--forever", action="store_true", help="send them over and over until Ctrl-C")
    args = parser.parse_args(argv)

    def say(line):
        print(f"{PROG}: {line}", file=sys.stderr, flush=True)

    def fail(*lines):
        for line in lines:
            say(line)
        sys.exit(2)

    try:
        target = resolve_target(args.to) if args.to is not None else None
    except Fault as e:
        fail(*e.lines)
    name = "standard input" if args.description == "-" else dorvcap.shown(args.description)
    try:
        text = dorvcap.read_description(args.description)
    except dorvcap.UnreadableDescription as e:
        fail(str(e))

    try:
        datagrams = plan(text, target, lambda line: say(f"{name}: {line}"))
    except Fault as e:
        fail(*(f"{name}: {line}" for line in e.lines))

    # A signal ends the run at once, except while a datagram is being sent
    # and counted: then right after, so that the count is what was sent.
    sending = False
    pending = []

    def interrupt(signum, frame):
        if sending:
            pending.append(signum)
        else:
            raise Interrupted(signum)

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    sender = Sender(say)
    sent = 0
    status = 0
    try:
        round_ = 0
        while args.forever or round_ < args.repeat:
            for number, pkt, target in datagrams:
                if sent and args.interval:
                    time.sleep(args.interval)
                sending = True
                try:
                    s = sender.socket_for(pkt.src, target)
                    s.sendto(pkt.data, (str(target), pkt.dst[1]))
                    sent += 1
                except OSError as e:
                    say(f"{name}: line {number}: cannot send to {endpoint_text((str(target), pkt.dst[1]))}: "
                        f"{e.strerror}")
                    status = 2
                    return status
                finally:
                    sending = False
                if pending:
                    raise Interrupted(pending[0])
            round_ += 1
    except Interrupted as e:
        status = 0 if args.forever else 128 + e.args[0]
    finally:
        sender.close()
        say(f"sent {sent} datagram{'' if sent == 1 else 's'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
