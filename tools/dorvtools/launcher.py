"""tools/with-plugin's decisions: which options of tshark and wireshark name
files and how each is shown in the build root, the private folder of a run,
the display, and the capture bridge of a run that captures.

The usage is the comment of tools/with-plugin, which runs main().  Standard
library only, for the host's python3 (3.11 on Debian 12) and the roots'
(3.13).
"""

import os
import re
import shutil
import signal
import stat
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
# tools/extcap/dorv-host-capture offers the host's interfaces inside as
# host-NAME: -i NAME becomes -i host-NAME.  The bridge serves this run alone
# and ends with it.

def wants_bridge(parsed, native):
    """Whether the run needs the bridge: it captures (-i IFACE), lists the
    interfaces (-D), or is the GUI, whose Capture dialog may start a
    capture; without -i, only where the host can capture at all."""
    if os.environ.get("DORV_IN_BUILD_ROOT") == "1" or (native and os.getuid() != 0):
        return False
    if parsed.interfaces:
        return True
    if not (parsed.program == "wireshark" or (parsed.program == "tshark" and parsed.lists_interfaces)):
        return False
    return subprocess.run([BRIDGE, "check"], capture_output=True).returncode == 0


def bridge_interfaces(parsed):
    """The interfaces that -i names, checked on the host (the host's
    dumpcap, the caller's right to capture, the interface, the filter: one
    line each that says what to do) and named as the extcap offers them."""
    names = []
    for index, value in parsed.interfaces:
        argv = [BRIDGE, "check", f"--interface={value}"]
        if parsed.capture_filter is not None:
            argv.append(f"--filter={parsed.capture_filter}")
        proc = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise Fault(None, 2)
        iface = proc.stdout.strip()
        names.append(iface)
        parsed.replace(index, value, "host-" + iface)
    return names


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

class Runner:
    """Runs a command, handing on termination, with the messages that name a
    piped capture naming it as it was given."""

    def __init__(self):
        self.piped = {}            # "/dev/fd/N": the file it carries
        self.piped_at = set()      # the arguments that now name such a pipe
        self.cats = []
        self.interrupted = None

    def run(self, argv, env=None, cwd=None):
        stderr = subprocess.PIPE if self.piped else None
        try:
            proc = subprocess.Popen(argv, env=env, cwd=cwd, stderr=stderr, close_fds=False)
        except OSError as e:
            die(f"cannot run {name(argv[0])}: {e.strerror}", 2)
        copier = None
        if stderr:
            copier = threading.Thread(target=self.copy, args=(proc.stderr,), daemon=True)
            copier.start()

        def forward(signum, _frame):
            self.interrupted = signum
            if signum != signal.SIGINT:   # Ctrl-C reaches the whole process group by itself
                try:
                    proc.send_signal(signum)
                except OSError:
                    pass
        old = {s: signal.signal(s, forward) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        status = proc.wait()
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
        if wants_bridge(parsed, False):
            names = bridge_interfaces(parsed)
            bridge = Bridge(names)
            options += ["--capture-bridge", bridge.socket]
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
        return runner.run(argv, env=env)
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
        if wants_bridge(parsed, True):
            names = bridge_interfaces(parsed)
            bridge = Bridge(names)
            env["DORV_CAPTURE_BRIDGE"] = bridge.socket
        if env.get("DORV_CAPTURE_BRIDGE"):
            extcaps = os.path.join(home_folder, ".local", "lib", "wireshark", "extcap")
            os.makedirs(extcaps, exist_ok=True)
            extcap = os.path.join(extcaps, "dorv-host-capture")
            if os.path.lexists(extcap):
                os.unlink(extcap)     # a link there is replaced, not written through
            shutil.copyfile(os.path.join(TOOLS, "extcap", "dorv-host-capture"), extcap)
            os.chmod(extcap, 0o755)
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
        # The program dies with this process: a killed with-plugin leaves
        # nothing running.
        return runner.run(["setpriv", "--pdeathsig", "KILL", *as_user, *parsed.args], env=env)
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
