"""What the checks of the ways in share (tests/test_entry.py,
tests/test_ordinary_user.py): the checkout's entry points, how to run them
as a user would, and a virtual X display that stands for the user's.
Standard library only: these checks run on a host that may have no pytest.
"""

import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import info_column

CHECKOUT = Path(__file__).resolve().parent.parent
SAMPLE = CHECKOUT / "samples" / "dorv-sample.pcapng"
BUILD_ROOT = CHECKOUT / "tools" / "build-root"
WITH_PLUGIN = CHECKOUT / "tools" / "with-plugin"
AS_ROOT = os.geteuid() == 0
NOBODY = 65534
NATIVE = (os.environ.get("DORV_IN_BUILD_ROOT") == "1"
          or subprocess.run([str(CHECKOUT / "tools" / "have-wireshark-4.4")]).returncode == 0)
# Only against hangs: a step that makes a build root on a slow, busy machine
# against a remote archive takes minutes.  Nothing here waits on the clock
# for something to happen: it waits for the thing itself (wait_for).
TIMEOUT = 3600
# The end of tshark's summary line of the sample's first frame.
FIRST_SAMPLE_LINE = "192.0.2.10 → 192.0.2.20   DORV 61 " + info_column.SAMPLE[0]
# The sample's frames: one per datagram line of its description
# (SRC > DST ..., or pdu ...).
SAMPLE_FRAMES = len(re.findall(r"(?m)^(?:\S+ > \S+|pdu)(?: |$)", SAMPLE.with_suffix(".txt").read_text()))

# The Ctrl-C cases stand for a user at a terminal.  A suite started in the
# background (make check &, nohup) inherits SIGINT ignored, its children
# would keep it so, and a shell cannot trap a signal that was ignored when
# it started: with a handler here, the children start with the default.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def wait_for(condition, what, timeout=TIMEOUT):
    """Waits until condition() is true (and returns its value), or fails
    naming what did not happen."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not in {timeout} s")
        time.sleep(0.1)


def clean_env(**extra):
    """The caller's environment without the settings of a make that runs us
    (inside a build root: also the values it handed on, DORV_VAR_*, which
    would take the place of those a test gives its own make)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DORV_NATIVE") and not k.startswith("DORV_VAR_")}
    env.update(extra)
    return env


def run(*cmd, env=None, cwd=CHECKOUT, timeout=TIMEOUT, **kw):
    return subprocess.run([str(c) for c in cmd], cwd=cwd, env=env or clean_env(), capture_output=True, text=True,
                          timeout=timeout, **kw)


def copy_root(source, target, uid, gid):
    """A copy of root's build root for a user, as the user's own files, as
    the user's own build would have made it: chown clears the set-user and
    set-group id bits, which the root's list of files holds, so they are set
    again."""
    subprocess.run(["cp", "-a", str(source), str(target)], check=True)
    subprocess.run(["chown", "-R", f"{uid}:{gid}", str(target)], check=True)
    for folder, dirs, files in os.walk(source):
        for entry in dirs + files:
            path = Path(folder, entry)
            st = path.lstat()
            if st.st_mode & 0o6000 and not path.is_symlink():
                (Path(target) / path.relative_to(source)).chmod(st.st_mode & 0o7777)


def make(*args, **kw):
    return run("make", "--no-print-directory", *args, **kw)


def stderr_lines(proc):
    """What a tool said on standard error, without make's own closing line."""
    return [line for line in proc.stderr.splitlines() if not line.startswith("make: ***")]


def after(lines, heading):
    """The lines that follow the first line starting with heading."""
    lines = lines.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith(heading)]
    assert starts, f"no line starting {heading!r} in:\n" + "\n".join(lines)
    return lines[starts[0] + 1:]


class Display:
    """A virtual X server that stands for the user's display: Xvfb with an
    X authority cookie, listening only on its socket in /tmp/.X11-unix (no
    TCP, no abstract socket), so that a client reaches it only with the
    socket and the cookie.  Natively it runs here; on a host without
    Wireshark 4.4 it runs from the build root's "gui" profile, shown the
    host's /tmp/.X11-unix for its socket, as a user's display would be, and
    its clients (xdotool, xclip) run there with the display handed over
    (--display)."""

    TOOLS = ("Xvfb", "xauth", "xdotool", "xclip", "wireshark")

    def __init__(self):
        self.work = Path(tempfile.mkdtemp(prefix="dorv-display."))
        self.work.chmod(0o755)
        self.cookie = self.work / "xauthority"
        sockets = Path("/tmp/.X11-unix")
        if not sockets.is_dir():
            sockets.mkdir(mode=0o1777)
            sockets.chmod(0o1777)
        self.number = next(n for n in range(100 + os.getpid() % 100, 600)
                           if not (sockets / f"X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists())
        self.display = f":{self.number}"
        self.add_cookie(self.cookie, secrets.token_hex(16))
        self.log = self.work / "xvfb.log"
        with open(self.log, "w") as log:
            self.server = subprocess.Popen(
                self.prefix("--show", "/tmp/.X11-unix", "--show", f"{self.work}:ro")
                + ["Xvfb", self.display, "-auth", str(self.cookie), "-nolisten", "tcp", "-nolisten", "local", "-nolock",
                   "-screen", "0", "1280x960x24"],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.socket = sockets / f"X{self.number}"
        try:
            wait_for(lambda: self.socket.exists() or self.server.poll() is not None, f"Xvfb making {self.socket}")
            if not self.socket.exists():
                raise AssertionError(f"Xvfb ended ({self.server.returncode}) without making {self.socket}:\n"
                                     + self.log.read_text()[-2000:])
        except AssertionError:
            self.close()
            raise

    def prefix(self, *options):
        return [] if NATIVE else [str(BUILD_ROOT), "--profile", "gui", "run", *options, "--"]

    def add_cookie(self, path, cookie):
        """An X authority file at path with a cookie for this display."""
        argv = self.prefix("--show", str(Path(path).parent)) + ["xauth", "-f", str(path), "add", self.display, ".",
                                                                cookie]
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT)
        assert proc.returncode == 0, proc.stderr

    def env(self, private, **extra):
        return private.env(DISPLAY=self.display, XAUTHORITY=str(self.cookie), **extra)

    def client(self, cmd, timeout=TIMEOUT, check=True):
        """Runs an X client (xdotool, xclip, ...) on this display."""
        env = clean_env(DISPLAY=self.display, XAUTHORITY=str(self.cookie))
        proc = subprocess.run(self.prefix("--display") + [str(c) for c in cmd], capture_output=True, text=True,
                              timeout=timeout, env=env)
        if check:
            assert proc.returncode == 0, f"{cmd}: {proc.stderr}"
        return proc.stdout

    def window(self, title, timeout=TIMEOUT, process=None):
        """The id of the visible window whose title matches, waiting for it;
        with process (the program that is to show it), failing at once when
        that ends first."""
        def found():
            if process is not None and process.poll() is not None:
                raise AssertionError(f"the program ended (exit status {process.returncode}) before a window titled"
                                     f" {title!r} appeared")
            return self.client(["xdotool", "search", "--onlyvisible", "--name", title], check=False).split()[:1]
        return wait_for(found, f"a window titled {title!r}", timeout=timeout)[0]

    def size(self, window):
        """The window's width and height."""
        out = self.client(["xdotool", "getwindowgeometry", "--shell", window])
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def close(self):
        os.killpg(self.server.pid, signal.SIGTERM)
        self.server.wait(timeout=TIMEOUT)
        self.socket.unlink(missing_ok=True)
        Path(f"/tmp/.X{self.number}-lock").unlink(missing_ok=True)
        shutil.rmtree(self.work, ignore_errors=True)


class Sender:
    """tools/dorvsend.py sending a small DORV conversation over loopback,
    over and over, between two ports that were free when it started (so that
    captures filter on the server's); as the given command prefix (a user).
    A context manager: the sender ends with it."""

    def __init__(self, prefix=(), env=None):
        ports = []
        for _ in range(2):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                ports.append(s.getsockname()[1])
        self.client, self.server = ports
        self.filter = f"udp port {self.server}"
        self.decode_as = f"udp.port=={self.server},dorv"
        self.work = Path(tempfile.mkdtemp(prefix="dorv-sender."))
        self.work.chmod(0o755)
        self.description = self.work / "live.txt"
        self.description.write_text(
            f"C = 127.0.0.1:{self.client}\nS = 127.0.0.1:{self.server}\n"
            "C > S seq=0 ack=0 win=1000 handshake=1,2\n"
            "S > C seq=0 ack=1 win=1000 handshake=1,2\n"
            'C > S seq=1 ack=1 win=1000 payload="hello"\n'
            "S > C seq=1 ack=6 win=1000\n")
        self.description.chmod(0o644)
        self.proc = subprocess.Popen([*prefix, str(CHECKOUT / "tools" / "dorvsend.py"), str(self.description),
                                      "--forever", "--interval", "0.05"], env=env or clean_env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGINT)
        self.proc.communicate(timeout=TIMEOUT)
        shutil.rmtree(self.work, ignore_errors=True)
