"""tools/with-plugin's decisions: which options of tshark and wireshark name
files and how each is shown in the build root, the private folder of a run,
the display, and the capture bridge of a run that captures.

The usage is the comment of tools/with-plugin, which runs main().  Standard
library only, for the host's python3 (3.11 on Debian 12) and the roots'
(3.13).
"""

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
from typing import NamedTuple

from dorvtools import sandbox
from dorvtools.sandbox import name

PROG = "with-plugin"
TOOLS = sandbox.TOOLS
CHECKOUT = sandbox.CHECKOUT
BUILD_ROOT = os.path.join(TOOLS, "build-root")
WITH_PLUGIN = os.path.join(TOOLS, "with-plugin")
BRIDGE = os.path.join(TOOLS, "capture-bridge")
PROGRAMS = ("tshark", "wireshark", "sharkd", "rawshark", "dumpcap", "capinfos", "captype", "editcap", "mergecap",
            "text2pcap", "randpkt")
# The short options that take a value, as each program's parser has them.
SHORT_VALUES = {"tshark": "abBcCdeEfFHiJjKMNoOrRsStTuUwWXyYz", "wireshark": "abBcCdfFgiJKNoPrRstuwXyYz"}
LONG_VALUES = set("""interface snapshot-length buffer-size linktype time-stamp-type update-interval autostop ring-buffer
 read-file read-filter display-filter enable-protocol disable-protocol only-protocols enable-heuristic
 disable-heuristic capture-comment temp-dir log-level log-fatal log-domains log-fatal-domains log-debug log-noisy
 log-file hexdump export-objects export-tls-session-keys compress elastic-mapping-filter display""".split())
# The host's readers of files that are not captures (it leaves them out of
# "All Capture Files" in its open dialog): an image, a program or a text
# opened through one of them holds no packets.
NOT_CAPTURES = ("mime", "mp4", "json", "mpeg", "tnef", "ber", "rfc7468", "ruby_marshal", "ems", "rtpdump")
# Devices that bwrap's /dev has too: standard input and output, the
# inherited descriptors and the usual devices.
SANDBOX_DEVICES = ("/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                   "/dev/urandom")


class Fault(Exception):
    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


def die(text, status=1):
    raise Fault(text, status)


def usage():
    with open(WITH_PLUGIN) as f:
        lines = f.read().splitlines()[1:9]
    return "\n".join(re.sub(r"^# ?", "", line) for line in lines) + \
        f"\nusage: tools/with-plugin [--no-plugin] [WRAPPER...] PROGRAM [ARGS...]; the whole story: the comment at" \
        f" the top of {WITH_PLUGIN}"


# --- the files the options name ---------------------------------------------------------------

class Named(NamedTuple):
    index: int     # into the arguments
    kind: str      # capture (-r), read (another file read), write, dir (a folder written into), any (a setting's path)
    path: str      # as given: a suffix of the argument at index


class Parsed:
    """The program among the arguments (after any wrapper) and, for tshark
    and wireshark, what their options name, found as their option parser
    reads them: short options bundled (-nr FILE, -nrFILE), values glued on
    or following, --long=VALUE and --long VALUE."""

    def __init__(self, args):
        self.args = list(args)
        self.at = next((i for i, a in enumerate(self.args) if os.path.basename(a) in PROGRAMS), -1)
        self.program = os.path.basename(self.args[self.at]) if self.at >= 0 else ""
        self.named = []          # Named
        self.interfaces = []     # (index, value) of what -i names
        self.lists_interfaces = False
        self.capture_filter = None
        self.ring_buffer = False
        self.read_filter = None  # (index, value) of -R
        self.decode_as = []      # the values of -d
        self.at_start = False    # an option that acts on the file Wireshark starts with (-g, -J, -j, -z) or on the
        #                          protocols (--enable-protocol, ...), which a reload of its settings undoes
        if self.program in SHORT_VALUES:
            self.parse(SHORT_VALUES[self.program])
        if self.ring_buffer:
            self.named = [n._replace(kind="dir-of") if n.kind == "write" and self.is_w(n) else n for n in self.named]

    def is_w(self, n):
        a = self.args[n.index]
        return not a.startswith("--") and (a == n.path or a.endswith("w" + n.path))

    def classify(self, opt, i, v):
        if opt in ("r", "read-file"):
            self.named.append(Named(i, "capture", v))
        elif opt in ("H", "K"):
            self.named.append(Named(i, "read", v))
        elif opt in ("w", "export-tls-session-keys", "log-file"):
            self.named.append(Named(i, "write", v))
        elif opt == "temp-dir":
            self.named.append(Named(i, "dir", v))
        elif opt == "export-objects" and "," in v:
            self.named.append(Named(i, "dir", v.split(",", 1)[1]))
        elif opt == "X" and v.startswith("lua_script:"):
            self.named.append(Named(i, "read", v[len("lua_script:"):]))
        elif opt == "P" and re.match(r"pers\w*:", v):
            self.named.append(Named(i, "dir", v.split(":", 1)[1]))
        elif opt == "o" and ":" in v:
            value = v.split(":", 1)[1]
            if value.startswith(("/", "./", "../")):
                self.named.append(Named(i, "any", value))
        elif opt in ("i", "interface"):
            # A pipe or a file (- is standard input) is read as it is; any
            # other value names an interface.
            if v == "-" or "/" in v:
                self.named.append(Named(i, "read", v))
            else:
                self.interfaces.append((i, v))
        elif opt == "f":
            self.capture_filter = v
        elif opt in ("b", "ring-buffer"):
            self.ring_buffer = True
        elif opt in ("R", "read-filter"):
            self.read_filter = (i, v)
        elif opt == "d":
            self.decode_as.append(v)
        elif opt in ("g", "J", "z") or opt.startswith(("enable-", "disable-", "only-")):
            self.at_start = True

    def parse(self, values):
        args = self.args
        i = self.at + 1
        while i < len(args):
            a = args[i]
            if a == "--":
                break
            if a.startswith("--") and "=" in a:
                opt, value = a[2:].split("=", 1)
                if opt in LONG_VALUES:
                    self.classify(opt, i, value)
            elif a == "--list-interfaces":
                self.lists_interfaces = True
            elif a.startswith("--"):
                if a[2:] in LONG_VALUES and i + 1 < len(args):
                    i += 1
                    self.classify(a[2:], i, args[i])
            elif a.startswith("-") and len(a) > 1:
                # A bundle of short options; the first that takes a value
                # takes the rest of the bundle, or else the next argument.
                for k in range(1, len(a)):
                    c = a[k]
                    if c == "D":
                        self.lists_interfaces = True
                    if c == "j":
                        self.at_start = True
                    if c not in values:
                        continue
                    if k + 1 < len(a):
                        self.classify(c, i, a[k + 1:])
                    elif i + 1 < len(args):
                        i += 1
                        self.classify(c, i, args[i])
                    break
            i += 1

    def replace(self, index, path, new):
        """Puts new where the argument at index names path."""
        self.args[index] = self.args[index][:len(self.args[index]) - len(path)] + new


def check_capture(f):
    """One line for a capture that cannot be read, before anything starts."""
    if f == "-":
        return
    if not os.path.lexists(f) or not os.path.exists(f):
        die(f"no capture file {name(f)}", 2)
    if os.path.isdir(f):
        die(f"{name(f)} is a folder, not a capture file", 2)
    if not os.access(f, os.R_OK):
        die(f"cannot read {name(f)} (permission denied)", 2)
    if os.path.isfile(f) and os.path.getsize(f) == 0:
        die(f"{name(f)} is empty, not a capture file", 2)


# --- the display -----------------------------------------------------------------------------

def authority_file():
    """The X authority file that holds the cookie of $DISPLAY, where X
    clients look for it: $XAUTHORITY when it is set, else ~/.Xauthority,
    else (under sudo) that of the user who called sudo."""
    if os.environ.get("XAUTHORITY"):
        candidates = [os.environ["XAUTHORITY"]]
    else:
        candidates = [os.path.join(os.environ.get("HOME") or "/nonexistent", ".Xauthority")]
        if os.environ.get("SUDO_USER"):
            try:
                import pwd
                candidates.append(os.path.join(pwd.getpwnam(os.environ["SUDO_USER"]).pw_dir, ".Xauthority"))
            except KeyError:
                pass
    return next((f for f in candidates if os.path.isfile(f) and os.access(f, os.R_OK)), None)


def check_display():
    """A display for wireshark, checked before anything starts (Qt otherwise
    blames a missing xcb-cursor library for any display it cannot open)."""
    display = os.environ.get("DISPLAY") or ""
    if not display:
        die("no X display: DISPLAY is not set (run this in your desktop session, or over ssh -X; make demo needs no"
            " display)", 2)
    match = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display)
    if match:
        n = match.group(1)
        socket_file = f"/tmp/.X11-unix/X{n}"
        try:
            with open("/proc/net/unix") as f:
                abstract = any(line.rstrip("\n").endswith(f"@{socket_file}") for line in f)
        except OSError:
            abstract = False
        if not (os.path.exists(socket_file) and stat.S_ISSOCK(os.stat(socket_file).st_mode)) and not abstract:
            die(f"no X server on display {name(display)} (no socket {socket_file})", 2)


def check_connection(auth, shown_as=None):
    """Whether the X server lets this process in: tools/x11-check opens the
    connection as Qt would, with the cookie."""
    env = dict(os.environ)
    if auth:
        env["XAUTHORITY"] = auth
    if shown_as:
        env["DORV_XAUTHORITY_NAME"] = shown_as
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, "x11-check")], env=env, capture_output=True,
                          text=True)
    why = proc.stdout.strip()
    if proc.returncode != 0 and why:
        die(f"the X server on display {name(os.environ['DISPLAY'])} refused the connection: {why}", 2)


# --- live capture through the host's dumpcap ---------------------------------------------------------
# Where the program cannot capture itself (in the build root, or as root in
# a user namespace), tools/capture-bridge captures for it on the host, as the
# caller, with the host's own dumpcap, and Wireshark's extcap
# tools/extcap/dorv-host-capture offers the host's interfaces inside under
# their own names, numbered as the bridge serves them: -i 2, -i lo and
# -i host-lo name the same interface.  The bridge serves this run alone and
# ends with it.  A user who may not capture is told why in one line, and
# Wireshark's Capture dialog shows it as its one interface, no-capture.

def capture_check(*args):
    """tools/capture-bridge check ARGS: (its one line of output, or None and
    its one line of refusal)."""
    proc = subprocess.run([BRIDGE, "check", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        return None, proc.stderr.strip()
    return proc.stdout.strip(), None


def host_capture(parsed, native):
    """Whether the run's capture is the host's, through the bridge: it
    captures (-i IFACE), lists the interfaces (-D), or is the GUI, whose
    Capture dialog may start a capture.  Natively, only for root, whose
    program runs in a user namespace."""
    if os.environ.get("DORV_IN_BUILD_ROOT") == "1" or (native and os.getuid() != 0):
        return False
    return bool(parsed.interfaces) or parsed.program == "wireshark" or \
        (parsed.program == "tshark" and parsed.lists_interfaces)


def bridge_interfaces(parsed):
    """The interfaces that -i names, checked on the host (the host's
    dumpcap, the caller's right to capture, the interface, the filter: one
    line each that says what to do) and named as the extcap offers them."""
    names = []
    for index, value in parsed.interfaces:
        argv = [f"--interface={value}"]
        if parsed.capture_filter is not None:
            argv.append(f"--filter={parsed.capture_filter}")
        iface, why = capture_check(*argv)
        if why is not None:
            print(why, file=sys.stderr, flush=True)
            raise Fault(None, 2)
        names.append(iface)
        parsed.replace(index, value, iface)
    return names


def start_host_capture(parsed):
    """The run's bridge, serving what -i names (-D and the GUI: every network
    interface of the host's that is up), and None; or for a user who may not
    capture, None and why: wireshark starts all the same, saying so in one
    line here and in its Capture dialog; -D ends in that line."""
    if parsed.interfaces:
        return Bridge(bridge_interfaces(parsed)), None
    _, why = capture_check()
    if why is None:
        return Bridge([]), None
    if parsed.program != "wireshark":
        print(why, file=sys.stderr, flush=True)
        raise Fault(None, 2)
    why = why.removeprefix("capture-bridge: ")
    print(f"{PROG}: Wireshark cannot capture on this host's interfaces: {why}", file=sys.stderr, flush=True)
    return None, why


def network_interfaces():
    """The host's network interfaces that are up, as the Capture dialog of a
    user who may not capture lists them (beside the no-capture row): name
    and description ("Loopback" or none)."""
    found = []
    for _, entry in sorted(socket.if_nameindex(), key=lambda i: i[1]):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                answer = fcntl.ioctl(s, 0x8913, struct.pack("16sh", os.fsencode(entry)[:15], 0))   # SIOCGIFFLAGS
        except OSError:
            continue
        flags = struct.unpack_from("16sh", answer)[1] & 0xFFFF
        if flags & 0x1:
            found.append({"name": entry, "description": "Loopback" if flags & 0x8 else ""})
    return found


def prepare_host_capture(private, parsed, env):
    """Inside, for a run whose capture is the host's: the extcap, in an extcap
    folder of the run's own (WIRESHARK_EXTCAP_DIR; the root's own extcaps,
    which cannot capture here, are not offered), and the program run from a
    folder of the run's own, whose dumpcap lists none of the sandbox's own
    interfaces (tools/sandbox-dumpcap), so that the host's are all there is.
    (The program finds its dumpcap beside itself; where the private folder
    does not let programs run, it runs from where it is.)"""
    extcaps = private.folder("extcap")
    env["WIRESHARK_EXTCAP_DIR"] = extcaps
    install_copy(os.path.join(TOOLS, "extcap", "dorv-host-capture"), os.path.join(extcaps, "dorv-host-capture"))
    program = shutil.which(parsed.args[parsed.at]) if parsed.program in ("tshark", "wireshark") else None
    if not program or os.statvfs(private.path).f_flag & os.ST_NOEXEC:
        return
    folder = private.folder("bin")
    install_copy(program, os.path.join(folder, parsed.program))
    install_copy(os.path.join(TOOLS, "sandbox-dumpcap"), os.path.join(folder, "dumpcap"))
    parsed.args[parsed.at] = os.path.join(folder, parsed.program)


def open_after_scan(parsed, env):
    """wireshark -r FILE, whose capture is the host's: Wireshark started with
    a capture file does not scan its interfaces, and its Capture dialog
    stays empty until Capture > Refresh Interfaces.  So it starts without
    the file, scans, and tools/open-after-scan.lua opens the file (with
    -R's read filter and -d's rules) once the window is ready.  Where an
    option acts on the file as Wireshark starts with it, or on what a
    reload of its settings undoes, or -r is bundled with other options, the
    file is given as it is."""
    captures = [n for n in parsed.named if n.kind == "capture"]
    if parsed.program != "wireshark" or len(captures) != 1 or parsed.at_start or captures[0].path == "-":
        return
    drop = []
    for index, value in [(captures[0].index, captures[0].path)] + ([parsed.read_filter] if parsed.read_filter else []):
        arg, before = parsed.args[index], parsed.args[index - 1]
        if arg == value and index - 1 > parsed.at and before in ("-r", "--read-file", "-R", "--read-filter"):
            drop += [index - 1, index]
        elif arg in ("-r" + value, "--read-file=" + value, "-R" + value, "--read-filter=" + value):
            drop.append(index)
        else:
            return
    env["DORV_OPEN_CAPTURE"] = captures[0].path
    env["DORV_OPEN_READ_FILTER"] = parsed.read_filter[1] if parsed.read_filter else ""
    env["DORV_OPEN_DECODE_AS"] = "\n".join(parsed.decode_as)
    for index in sorted(drop, reverse=True):
        del parsed.args[index]
    parsed.args[parsed.at + 1:parsed.at + 1] = ["-X", f"lua_script:{os.path.join(TOOLS, 'open-after-scan.lua')}"]


def install_copy(source, target):
    """A copy of source at target, runnable (a link there is replaced, not
    written through)."""
    if os.path.lexists(target):
        os.unlink(target)
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)


class Bridge:
    """tools/capture-bridge serve for this run: its socket in a folder of the
    run's own (0700), which the bridge removes when it ends (with this
    process, or when its input closes)."""

    def __init__(self, interfaces):
        folder = tempfile.mkdtemp(prefix="dorv-capture.", dir=os.environ.get("TMPDIR") or "/tmp")
        self.socket = os.path.join(folder, "bridge.sock")
        argv = [BRIDGE, "serve", self.socket, "--remove-folder", *(f"--interface={n}" for n in interfaces)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.end()
            shutil.rmtree(folder, ignore_errors=True)
            die(f"the host's capture bridge did not start{': ' + line if line else ''}", 2)

    def end(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait()


# --- the private folder ---------------------------------------------------------------------------

REAPER = """import os, shutil, sys
while os.read(0, 4096):
    pass
shutil.rmtree(sys.argv[1], ignore_errors=True)
"""


class PrivateFolder:
    """The run's own folder (0700, in $TMPDIR): the plugin folder, HOME, the
    configuration, the runtime folder and TMPDIR of the program.  It goes
    when the run ends, and a reaper in a session of its own removes it when
    this process is killed: it waits for the end of a pipe that only this
    process holds."""

    def __init__(self):
        kept = os.environ.get("DORV_HOST_DIR")
        self.reaper = None
        if kept:
            self.path = kept
            os.makedirs(kept, exist_ok=True)
            return
        self.path = tempfile.mkdtemp(prefix="dorv-host.", dir=os.environ.get("TMPDIR") or "/tmp")
        r, self.pipe = os.pipe()
        self.reaper = subprocess.Popen([sys.executable, "-c", REAPER, self.path], stdin=r,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/",
                                       start_new_session=True)
        os.close(r)

    def folder(self, *parts, mode=0o755):
        path = os.path.join(self.path, *parts)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def remove(self):
        if self.reaper is None:
            return
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.pipe)
        self.reaper.wait()


# --- running ------------------------------------------------------------------------------------------

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Lines that Wireshark's GUI prints on standard error at every run and that
# nobody can act on: at its start, its wireless toolbar finds no Wi-Fi
# (nl80211) in a kernel without Wi-Fi drivers, or in the build root, which
# has none; as it quits, Qt 6 says that a thread of its own outlived its
# storage (Wireshark 4.4 with the Qt of Debian 13, at every quit).
NOISE = [re.compile(rb"nl80211 not found\."),
         re.compile(rb" \*\* \(wireshark:\d+\) [\d:.]+ \[GUI WARNING\] -- QThreadStorage: Thread 0x[0-9a-f]+ exited"
                    rb" after QThreadStorage \d+ destroyed")]


def caught(pid):
    """The signals of ENDING that process pid has a handler for (its
    SigCgt), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration, ValueError):
        return None
    return {s for s in ENDING if mask >> (s - 1) & 1}


class MakeWatch:
    """make, told to end by SIGINT or SIGHUP (a closed terminal whose
    session it leads: ssh -t host make capture), waits for its commands
    without telling them, as it expects the terminal to have told the whole
    job.  A command that make started learns of it from make itself: on
    such a signal make gives up its handler for it (SigCgt), so this
    signals its own process with what make got, or SIGHUP when make is
    gone, unless a signal came here already.  (SIGTERM make hands on
    itself.)"""

    def __init__(self, runner):
        self.runner = runner
        self.done = threading.Event()
        parent = os.getppid()
        try:
            with open(f"/proc/{parent}/comm") as f:
                is_make = f.read().strip() in ("make", "gmake")
        except OSError:
            is_make = False
        start = caught(parent) if is_make else None
        if start:
            threading.Thread(target=self.watch, args=(parent, start), daemon=True).start()

    def watch(self, parent, start):
        while not self.done.wait(0.2):
            now = caught(parent) if os.getppid() == parent else None
            lost = [signal.SIGHUP] if now is None else [s for s in start - now if s != signal.SIGTERM]
            if lost:
                if self.runner.interrupted is None:
                    os.kill(os.getpid(), lost[0])
                return

    def stop(self):
        self.done.set()


class Runner:
    """Runs a command, handing on termination, with the messages that name a
    piped capture naming it as it was given."""

    def __init__(self):
        self.piped = {}            # "/dev/fd/N": the file it carries
        self.piped_at = set()      # the arguments that now name such a pipe
        self.cats = []
        self.interrupted = None

    def run(self, argv, env=None, cwd=None, new_session=False, quiet=False):
        """With new_session, the command gets the terminal's signals (Ctrl-C,
        a closed terminal) through this process alone, once; with quiet, its
        lines of NOISE are not shown."""
        stderr = subprocess.PIPE if self.piped or quiet else None
        try:
            proc = subprocess.Popen(argv, env=env, cwd=cwd, stderr=stderr, close_fds=False,
                                    start_new_session=new_session)
        except OSError as e:
            die(f"cannot run {name(argv[0])}: {e.strerror}", 2)
        copier = None
        if stderr:
            copier = threading.Thread(target=self.copy, args=(proc.stderr,), daemon=True)
            copier.start()

        # Inside a build root the relay signals the whole process group,
        # the command's included; elsewhere a signal sent to this process
        # alone reaches the command only so (and one from the terminal
        # reaches it twice, which tshark and dumpcap take as once).
        relayed = os.environ.get("DORV_IN_BUILD_ROOT") == "1"

        def forward(signum, _frame):
            self.interrupted = signum
            if relayed:
                return
            try:
                proc.send_signal(signum)
            except OSError:
                pass
        old = {s: signal.signal(s, forward) for s in ENDING}
        watch = MakeWatch(self)
        status = proc.wait()
        watch.stop()
        if copier:
            copier.join()
        for s, handler in old.items():
            signal.signal(s, handler)
        if self.interrupted:
            return 128 + self.interrupted
        return 128 - status if status < 0 else status

    def copy(self, pipe):
        out = sys.stderr.buffer
        for line in pipe:
            if any(pattern.fullmatch(line.rstrip(b"\n")) for pattern in NOISE):
                continue
            for fd, given in self.piped.items():
                line = line.replace(fd.encode(), os.fsencode(given))
            out.write(line)
            out.flush()

    def pipe_what_nobody_reads(self, parsed, program):
        """As root, the program runs as nobody of a user namespace (natively)
        or of the build root's (whose nobody is root outside, without root's
        powers): a capture that nobody there may read reaches tshark through
        a pipe that root fills here, with no copy; wireshark must be able to
        seek in its file."""
        for n in parsed.named:
            if n.kind != "capture" or n.path == "-":
                continue
            check = subprocess.run(["unshare", "--user", "--map-user=65534", "--map-group=65534", "test", "-r",
                                    n.path], capture_output=True)
            if check.returncode == 0:
                continue
            if program != "tshark":
                die(f"cannot open {name(n.path)} in {program} as root: Wireshark runs as nobody here, which may not"
                    " read it; make it readable (chmod o+r), or run this as its owner", 2)
            cat = subprocess.Popen(["cat", "--", n.path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            fd = cat.stdout.fileno()
            os.set_inheritable(fd, True)
            parsed.replace(n.index, n.path, f"/dev/fd/{fd}")
            self.piped[f"/dev/fd/{fd}"] = n.path
            self.piped_at.add(n.index)
            self.cats.append(cat)


def native_host():
    if os.environ.get("DORV_IN_BUILD_ROOT") == "1":
        return True
    value = os.environ.get("DORV_NATIVE", "")
    if value in ("yes", "no"):
        return value == "yes"
    return subprocess.run([os.path.join(TOOLS, "have-wireshark-4.4")]).returncode == 0


# --- a host without Wireshark 4.4: into the build root ------------------------------------------------

def folder_rule(path, what):
    """Refuses, in one line, a folder that the program would write into and
    that must not be shown writable (the home, what runs later or holds
    credentials, this checkout, the build roots' cache)."""
    shown = sandbox.Shown(path, True)
    try:
        sandbox.writable_rule(shown, sandbox.cache_folder(), sandbox.mount_table())
    except sandbox.Refused as e:
        die(f"cannot let {what} write into {name(path)}: {e}", 2)
    finally:
        os.close(shown.fd)


def into_build_root(parsed, runner, plugin, want_plugin):
    program = parsed.program
    options = ["--profile", "gui"] if program == "wireshark" else []
    options.append("run")
    shown = []
    made_files, made_folders = [], []
    # The run's private folder is made inside, in the sandbox's own /tmp.
    passed = {"TMPDIR": "/tmp"}
    env = dict(os.environ)

    def show(path, writable):
        shown.append((path, writable))
        options.extend(["--show", path if writable else path + ":ro"])

    auth = None
    if program == "wireshark":
        check_display()
        auth = authority_file()
        check_connection(auth)
    if os.getuid() == 0:
        runner.pipe_what_nobody_reads(parsed, program)
    bridge = None
    try:
        if host_capture(parsed, False):
            bridge, why = start_host_capture(parsed)
            if bridge:
                options += ["--capture-bridge", bridge.socket]
            else:
                passed["DORV_CAPTURE_REFUSAL"] = why
                passed["DORV_CAPTURE_INTERFACES"] = json.dumps(network_interfaces())
        show(TOOLS, False)
        if want_plugin:
            plugin = os.path.abspath(plugin)
            show(plugin, False)
            passed["DORV_PLUGIN"] = plugin
        for i, a in enumerate(parsed.args[:max(parsed.at, 0) + 1]):
            if "/" in a and os.path.isfile(a):
                show(a, False)       # the program, or a wrapper, named by its path
        for n in parsed.named:
            if n.path == "-" or n.index in runner.piped_at:
                continue
            path = n.path
            absolute = os.path.abspath(path)
            if absolute.startswith(("/dev/", "/proc/self/fd/")):
                # bwrap's /dev has standard input and output, the inherited
                # descriptors and the usual devices; others are the host's.
                if absolute not in SANDBOX_DEVICES and not absolute.startswith(("/dev/fd/", "/proc/self/fd/")):
                    die(f"cannot hand the device {name(path)} to the build root's {program}; give it through standard"
                        f" input instead: ... < {name(path)}", 2)
                continue
            if n.kind in ("capture", "read"):
                show(path, False)
            elif n.kind == "write":
                if prepare_output(path, program, made_files):
                    show(path, True)
            elif n.kind in ("dir", "dir-of"):
                folder = os.path.dirname(absolute) if n.kind == "dir-of" else path
                if not os.path.isdir(folder):
                    if n.kind == "dir-of" or not os.path.isdir(os.path.dirname(os.path.abspath(folder))):
                        die(f"no folder {name(folder)} for {name(path)}", 2)
                    os.mkdir(folder)
                    made_folders.append(folder)
                folder_rule(folder, program)
                show(folder, True)
            elif n.kind == "any" and os.path.exists(path):
                if os.path.isdir(path):
                    folder_rule(path, program)
                show(path, True)
        if program == "wireshark":
            options += ["--home", "--display"]
            # A display over TCP (ssh -X) is reached through the host's network.
            if sandbox.display_socket(os.environ["DISPLAY"]) is None:
                options.append("--network")
            if auth:
                env["XAUTHORITY"] = auth
                passed["DORV_XAUTHORITY_NAME"] = auth
            config = os.environ.get("WIRESHARK_CONFIG_DIR")
            if config:
                os.makedirs(config, exist_ok=True)
                folder_rule(config, "Wireshark's configuration")
                show(config, True)
        plugin_option = [] if want_plugin else ["--no-plugin"]
        argv = [BUILD_ROOT, *options, "--", "env", *(f"{k}={v}" for k, v in passed.items()), WITH_PLUGIN,
                *plugin_option, *parsed.args]
        return runner.run(argv, env=env, new_session=True, quiet=program == "wireshark")
    finally:
        if bridge:
            bridge.end()
        for f in made_files:
            try:
                if os.path.getsize(f) == 0:
                    os.unlink(f)
            except OSError:
                pass
        for d in made_folders:
            try:
                os.rmdir(d)
            except OSError:
                pass


def prepare_output(path, program, made):
    """An output file, shown alone: made first with mode 0600 when it does
    not exist, as dumpcap makes its files (an empty one that the program
    did not write goes afterwards); one that exists must be writable by the
    caller as the program would open it.  False for a FIFO, which is shown
    as it is."""
    absolute = os.path.abspath(path)
    folder = os.path.dirname(absolute)
    if not os.path.isdir(folder):
        die(f"no folder {name(folder)} for {name(path)}", 2)
    cache = sandbox.cache_folder()
    if sandbox.lies_in(folder, cache):
        die(f"cannot let {program} write {name(path)}: it lies in the build roots' cache {name(cache)}", 2)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        made.append(absolute)
    except FileExistsError:
        if os.path.isdir(path):
            die(f"cannot write {name(path)}: it is a folder", 2)
        if stat.S_ISFIFO(os.stat(path).st_mode) if os.path.exists(path) else False:
            return True
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            die(f"cannot write {name(path)}: {e.strerror}", 2)
    except OSError as e:
        die(f"cannot write {name(path)}: {e.strerror}", 2)
    os.close(fd)
    return True


# --- natively, or inside the build root -------------------------------------------------------------------

def natively(parsed, runner, plugin, want_plugin):
    program = parsed.program
    if shutil.which("captype"):
        for n in parsed.named:
            if n.kind != "capture" or not os.path.isfile(n.path):
                continue   # not standard input, a pipe or a device: captype would read it up
            out = subprocess.run(["captype", "--", n.path], capture_output=True, text=True, errors="replace").stdout
            kind = out.split("\n", 1)[0].rsplit(": ", 1)[-1].strip() if ": " in out else ""
            if kind in NOT_CAPTURES:
                die(f"{name(n.path)} is not a capture file (Wireshark reads it as a file of type \"{kind}\", which"
                    " holds no packets)", 2)
    private = PrivateFolder()
    bridge = None
    try:
        epan = private.folder("plugins", "4.4", "epan")
        os.chmod(os.path.join(private.path, "plugins", "4.4"), 0o755)
        os.chmod(os.path.join(private.path, "plugins"), 0o755)
        target = os.path.join(epan, "dorv.so")
        if want_plugin:
            copy_plugin(plugin, target)
        elif os.path.lexists(target):
            os.unlink(target)
        home_folder = private.folder("home")
        env = dict(os.environ, HOME=home_folder, WIRESHARK_PLUGIN_DIR=os.path.join(private.path, "plugins"),
                   TMPDIR=private.folder("tmp", mode=0o700))
        if os.environ.get("WIRESHARK_CONFIG_DIR"):
            os.makedirs(os.environ["WIRESHARK_CONFIG_DIR"], exist_ok=True)
        else:
            env["WIRESHARK_CONFIG_DIR"] = private.folder("config")
        if host_capture(parsed, True):
            bridge, why = start_host_capture(parsed)
            if bridge:
                env["DORV_CAPTURE_BRIDGE"] = bridge.socket
            else:
                env["DORV_CAPTURE_REFUSAL"] = why
                env["DORV_CAPTURE_INTERFACES"] = json.dumps(network_interfaces())
        if env.get("DORV_CAPTURE_BRIDGE") or env.get("DORV_CAPTURE_REFUSAL"):
            prepare_host_capture(private, parsed, env)
        as_user = []
        if os.getuid() == 0:
            as_user = ["unshare", "--user", "--map-user=65534", "--map-group=65534"]
            proc = subprocess.run([*as_user, "true"], capture_output=True, text=True)
            if proc.returncode != 0:
                if sandbox.in_chroot():
                    die(f"as root in a chroot, {program} cannot run with the build tree's plugin: Wireshark reads no"
                        " plugin folder of the build tree for root, and the kernel allows no user namespace in a"
                        " chroot to run it as anybody else; run this as an ordinary user, or install the plugin (make"
                        " install SYSTEM=1)", 2)
                die(f"as root, {program} runs as nobody of a user namespace (Wireshark reads no plugin folder of the"
                    f" build tree for root), and this one cannot be made: {proc.stderr.strip()}", 2)
            runner.pipe_what_nobody_reads(parsed, program)
        if program == "wireshark":
            # Its log messages ("Capture Start ...", "Capture started",
            # "File: ...", at every capture) say what the window shows;
            # warnings and errors still come.
            env.setdefault("WIRESHARK_LOG_LEVEL", "warning")
            check_display()
            auth = authority_file()
            if auth and as_user and subprocess.run([*as_user, "test", "-r", auth]).returncode != 0:
                # Only the cookie of this display, in a file of this run.
                scratch = os.path.join(private.folder("run", mode=0o700), "xauthority")
                data = sandbox.cookie_of_file(auth, os.environ["DISPLAY"])
                fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.write(fd, data or b"")
                os.close(fd)
                auth = scratch
            if auth:
                env["XAUTHORITY"] = auth
                os.environ["XAUTHORITY"] = auth
            check_connection(auth, os.environ.get("DORV_XAUTHORITY_NAME"))
            if not os.path.isdir(os.environ.get("XDG_RUNTIME_DIR") or "/nonexistent"):
                env["XDG_RUNTIME_DIR"] = private.folder("runtime", mode=0o700)
        if env.get("DORV_CAPTURE_BRIDGE") or env.get("DORV_CAPTURE_REFUSAL"):
            open_after_scan(parsed, env)
        # The program dies with this process: a killed with-plugin leaves
        # nothing running.
        return runner.run(["setpriv", "--pdeathsig", "KILL", *as_user, *parsed.args], env=env,
                          quiet=program == "wireshark")
    finally:
        if bridge:
            bridge.end()
        private.remove()


def copy_plugin(plugin, target):
    with open(plugin, "rb") as f:
        data = f.read()
    try:
        with open(target, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = target + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, target)


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        return launch(args)
    except Fault as e:
        if e.args[0]:
            print(f"{PROG}: {e.args[0]}", file=sys.stderr, flush=True)
        return e.status
    except sandbox.Fault as e:
        print(f"{PROG}: {e}", file=sys.stderr, flush=True)
        return 2
    except KeyboardInterrupt:
        return 130
    except OSError as e:
        print(f"{PROG}: {e.strerror or e}{': ' + name(e.filename) if e.filename else ''}", file=sys.stderr)
        return 2
    except Exception as e:   # a fault of this tool's own: still one line
        print(f"{PROG}: {type(e).__name__}: {name(str(e))}", file=sys.stderr)
        return 2


def launch(args):
    want_plugin = True
    if args[:1] in (["--help"], ["-h"]):
        print(usage())
        return 0
    if args[:1] == ["--no-plugin"]:
        want_plugin = False
        args = args[1:]
    if args[:1] == ["--check-display"]:
        check_display()
        check_connection(authority_file())
        return 0
    if not args:
        print(usage(), file=sys.stderr)
        return 2
    plugin = os.environ.get("DORV_PLUGIN") or os.path.join(CHECKOUT, "build", "dorv", "dorv.so")
    if want_plugin and not os.path.isfile(plugin):
        die(f"no plugin at {name(plugin)} (run make first)")
    parsed = Parsed(args)
    for n in parsed.named:
        if n.kind == "capture":
            check_capture(n.path)
    runner = Runner()
    if native_host():
        return natively(parsed, runner, plugin, want_plugin)
    return into_build_root(parsed, runner, plugin, want_plugin)
