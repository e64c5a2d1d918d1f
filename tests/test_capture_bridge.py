#!/usr/bin/env python3
"""tools/capture-bridge on the host, with the host's own dumpcap (Debian's
wireshark-common): its refusals, one line each with exit status 2, for
throw-away users in group wireshark and not in it; the interfaces it serves
(those that are up, numbered by name); its socket, which serves its own
user only and runs dumpcap on listed interfaces only; a capture streamed
and stopped; and its end, which ends every dumpcap it started.

Run on the host as root (it makes the users): python3 tests/test_capture_bridge.py.
Standard library only.
"""

import grp
import json
import os
import pwd
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
BRIDGE = CHECKOUT / "tools" / "capture-bridge"
PYTHON = "/usr/bin/python3"     # the users' python: another (pyenv's, say) may lie in root's home
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
DUMPCAP = shutil.which("dumpcap", path=SYSTEM_PATH)
TIMEOUT = 60                    # against hangs only
TAG = os.getpid() % 100000
BAD_FILTER = "udp prt 9477"


def host_problem():
    """Why these tests cannot run here, or None."""
    if os.environ.get("DORV_IN_BUILD_ROOT") == "1":
        return "checks the host's own dumpcap: run on the host"
    if os.geteuid() != 0:
        return "run as root (it makes throw-away users)"
    if DUMPCAP is None:
        return "wireshark-common is not installed (no dumpcap): sudo apt install wireshark-common"
    try:
        gid = grp.getgrnam("wireshark").gr_gid
    except KeyError:
        return ("there is no group wireshark, which wireshark-common makes when it gives its members capture rights:"
                " sudo dpkg-reconfigure wireshark-common")
    st = os.stat(DUMPCAP)
    if st.st_gid != gid or not st.st_mode & stat.S_IXGRP or st.st_mode & stat.S_IXOTH:
        return ("dumpcap was installed without capture rights for group wireshark: "
                "sudo dpkg-reconfigure wireshark-common")
    for tool in ("useradd", "userdel", "setpriv", "unshare"):
        if shutil.which(tool, path=SYSTEM_PATH) is None:
            return f"needs {tool}"
    if not os.access(PYTHON, os.X_OK):
        return f"needs {PYTHON}"
    return None


class Root:
    """The test's own user."""

    @staticmethod
    def command(*argv, path=SYSTEM_PATH):
        return ["env", "-i", f"PATH={path}", "LANG=C.UTF-8", *argv]


class User:
    def __init__(self, name, groups=()):
        subprocess.run(["useradd", "--no-create-home", "--home-dir", "/nonexistent",
                        *(["--groups", ",".join(groups)] if groups else []), name], check=True)
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid

    def command(self, *argv, path=SYSTEM_PATH, login_groups=True):
        """argv as this user, with the groups of a fresh login (or only its
        own group: a login from before it joined any)."""
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}",
                "--init-groups" if login_groups else "--clear-groups",
                "env", "-i", f"PATH={path}", "LANG=C.UTF-8", *argv]

    def remove(self):
        subprocess.run(["userdel", self.name], check=False)


WORK = None            # a folder everybody may read: the bridge's copy, a dumpcap without capture rights
MEMBER = OUTSIDER = None


def setUpModule():
    global WORK, MEMBER, OUTSIDER
    problem = host_problem()
    if problem:
        raise unittest.SkipTest(problem)
    WORK = Path(tempfile.mkdtemp(prefix="dorv-bridge-test."))
    unittest.addModuleCleanup(shutil.rmtree, WORK, ignore_errors=True)
    WORK.chmod(0o755)
    # A copy the users can read wherever the checkout lies.
    shutil.copy(BRIDGE, WORK / "capture-bridge")
    (WORK / "capture-bridge").chmod(0o755)
    # A dumpcap that runs for everybody but has no capture rights (a copy
    # has no file capabilities): wireshark-common installed without them.
    (WORK / "no-rights").mkdir(mode=0o755)
    shutil.copy(DUMPCAP, WORK / "no-rights" / "dumpcap")
    (WORK / "no-rights" / "dumpcap").chmod(0o755)
    MEMBER = User(f"dorvcb-in-{TAG}", groups=["wireshark"])
    unittest.addModuleCleanup(MEMBER.remove)
    OUTSIDER = User(f"dorvcb-out-{TAG}")
    unittest.addModuleCleanup(OUTSIDER.remove)


def bridge(*args):
    return [PYTHON, str(WORK / "capture-bridge"), *args]


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def folder_for(user):
    """A private folder of user's for a socket."""
    folder = Path(tempfile.mkdtemp(dir=WORK))
    os.chown(folder, user.uid, user.gid)
    return folder


def lo_number():
    out = run(MEMBER.command(*bridge("interfaces"))).stdout
    return next(line.split("\t")[0] for line in out.splitlines() if line.split("\t")[1] == "lo")


class Check(unittest.TestCase):

    def test_refusals_are_one_line_each_with_status_2(self):
        no_rights = f"{WORK}/no-rights:{SYSTEM_PATH}"
        cases = [  # (case, user, arguments, PATH, the login's groups, what the line holds)
            ("no dumpcap", MEMBER, (), "/nonexistent", True,
             ["no dumpcap on this host to capture with: install wireshark-common: sudo apt install wireshark-common"]),
            ("not in the group", OUTSIDER, (), SYSTEM_PATH, True,
             ["is for members of group wireshark", f"sudo usermod -aG wireshark {OUTSIDER.name}",
              "log out and in again"]),
            ("added since this login", MEMBER, (), SYSTEM_PATH, False,
             ["added to group wireshark after this login began", "log out and in again", "newgrp wireshark"]),
            ("no capture rights", MEMBER, (), no_rights, True,
             ["runs without capture rights: sudo dpkg-reconfigure wireshark-common and answer Yes"]),
            ("no capture rights, not in the group", OUTSIDER, (), no_rights, True,
             ["sudo dpkg-reconfigure wireshark-common", f"then sudo usermod -aG wireshark {OUTSIDER.name}"]),
            ("no such interface", MEMBER, ("--interface", "no-such-if0"), SYSTEM_PATH, True,
             ["no interface named 'no-such-if0'; its interfaces are: ", " lo (Loopback)"]),
            ("no such number", MEMBER, ("--interface", "999"), SYSTEM_PATH, True,
             ["no interface number 999; its interfaces are: ", " lo (Loopback)"]),
            ("the number of an interface that is not served", MEMBER, ("--interface", "0"), SYSTEM_PATH, True,
             ["no interface number 0; its interfaces are: "]),
            ("filter that does not compile", MEMBER, ("--interface", "lo", "--filter", BAD_FILTER), SYSTEM_PATH, True,
             [f'Invalid capture filter "{BAD_FILTER}" for interface \'lo\'', "can't parse filter expression"]),
            ("not a network interface", MEMBER, ("--interface=nflog",), SYSTEM_PATH, True,
             ["'nflog' is not a network interface of this host", "network interfaces only", "lo (Loopback)"]),
            ("a value like an option", MEMBER, ("--interface=-D",), SYSTEM_PATH, True,
             ["no interface named '-D'"]),
            ("an option without its value", MEMBER, ("--interface",), SYSTEM_PATH, True,
             ["argument --interface: expected one argument"]),
        ]
        for case, user, args, path, login_groups, want in cases:
            with self.subTest(case):
                proc = run(user.command(*bridge("check", *args), path=path, login_groups=login_groups))
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                [line] = proc.stderr.splitlines()
                self.assertTrue(line.startswith("capture-bridge: "), line)
                for part in want:
                    self.assertIn(part, line)
                if case == "no capture rights":
                    self.assertNotIn("usermod", line)   # already a member

    def test_a_member_may_capture_on_an_interface_by_name_or_number(self):
        # Its name, host-NAME (as the bridge's interfaces were once offered),
        # or its number among those served; each answer is the name.
        for interface in ("lo", "host-lo", lo_number()):
            with self.subTest(interface=interface):
                proc = run(MEMBER.command(*bridge("check", "--interface", interface, "--filter", "udp port 9477")))
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "lo\n", ""))

    def test_the_interfaces_served_are_up_and_numbered_by_name(self):
        # The host's network devices that are up, numbered 1, 2, ... in the
        # order of their names (as Wireshark lists an extcap's).  In a
        # network namespace of its own, whose lo starts down: nothing is
        # served, and lo is refused for being down; once it is up, it is 1.
        listed = [line.split("\t") for line in run(MEMBER.command(*bridge("interfaces"))).stdout.splitlines()]
        names = sorted(n for n in os.listdir("/sys/class/net")
                       if int(Path(f"/sys/class/net/{n}/flags").read_text(), 16) & 1)
        self.assertEqual([(number, name) for number, name, *_ in listed],
                         [(str(i), n) for i, n in enumerate(names, 1)])
        in_own_network = ["unshare", "--net", "sh", "-c", '[ "$1" = down ] || ip link set lo up; shift; exec "$@"',
                          "sh"]
        down = run([*in_own_network, "down", *MEMBER.command(*bridge("check", "--interface=lo"))])
        self.assertEqual((down.returncode, down.stderr),
                         (2, "capture-bridge: the host's interface lo is down (sudo ip link set lo up brings it up);"
                             " the interfaces that are up are: \n"))
        up = run([*in_own_network, "up", *MEMBER.command(*bridge("interfaces"))])
        self.assertEqual((up.returncode, up.stdout), (0, "1\tlo\tLoopback\tloopback\n"), up.stderr)


# A client of the socket, run as a user: sends the request (argv[2]), prints
# the answer; for a capture, then one line per packet block received, reads
# "stop" on its standard input and asks the bridge to stop, and at the end
# prints the types of the blocks it received and the E frame's text if any.
CLIENT = r'''
import json, socket, struct, sys, threading
conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(sys.argv[1])
conn.sendall(sys.argv[2].encode() + b"\n")
f = conn.makefile("rb")
print(f.readline().decode().strip(), flush=True)
request = json.loads(sys.argv[2])
if request.get("op") != "capture":
    sys.exit()
def stopper():
    if sys.stdin.readline().strip() == "stop":
        conn.sendall(b"stop\n")
threading.Thread(target=stopper, daemon=True).start()
stream, blocks, error = bytearray(), [], None
while True:
    head = f.read(5)
    if len(head) < 5:
        break
    kind, length = head[:1], struct.unpack(">I", head[1:])[0]
    data = f.read(length)
    if kind == b"E":
        error = data.decode()
        continue
    stream += data
    while len(stream) >= 8 and len(stream) >= struct.unpack_from("<I", stream, 4)[0]:
        btype, blen = struct.unpack_from("<II", stream)
        blocks.append(btype)
        if btype == 6:
            print("packet", flush=True)
        del stream[:blen]
print("end", json.dumps({"blocks": blocks, "error": error, "left": len(stream)}), flush=True)
'''


def watchdog(*pids):
    """Kills pids if they are still there after TIMEOUT: a test that would
    hang on them ends (and fails) instead.  Cancel it when done."""
    def kill():
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    timer = threading.Timer(TIMEOUT, kill)
    timer.daemon = True
    timer.start()
    return timer


class Client:
    """CLIENT as user, on the bridge at path."""

    def __init__(self, user, path, request):
        argv = [PYTHON, "-c", CLIENT, str(path), json.dumps(request)]
        self.proc = subprocess.Popen((user or Root).command(*argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.timer = watchdog(self.proc.pid)
        self.answer = json.loads(self.proc.stdout.readline())

    def line(self):
        return self.proc.stdout.readline()

    def stop(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()

    def end(self):
        """What the client printed at the connection's end."""
        for line in self.proc.stdout:
            if line.startswith("end "):
                self.proc.wait(TIMEOUT)
                return json.loads(line[4:])
        raise AssertionError("the client ended without its last line")

    def close(self):
        self.timer.cancel()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Bridge:
    """tools/capture-bridge serve, as user (None: as root), stdin a pipe.
    setpriv and env replace themselves: the process started is the bridge
    (or, with parent, the parent that starts it)."""

    def __init__(self, user, folder, parent=False, interfaces=(), remove_folder=False):
        self.path = folder / "bridge.sock"
        argv = bridge("serve", str(self.path), *(f"--interface={n}" for n in interfaces),
                      *(["--remove-folder"] if remove_folder else []))
        if parent:
            # A parent of its own that the test can kill: it prints the
            # bridge's process id, then waits for it.
            argv = [PYTHON, "-c", "import subprocess, sys; p = subprocess.Popen(sys.argv[1:]); "
                                  "print(p.pid, flush=True); p.wait()", *argv]
        self.errors = tempfile.TemporaryFile()   # its standard error
        self.proc = subprocess.Popen((user or Root).command(*argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errors, text=True)
        self.timer = watchdog(self.proc.pid)
        self.pid = int(self.proc.stdout.readline()) if parent else self.proc.pid
        self.timer.cancel()
        self.timer = watchdog(self.proc.pid, self.pid)
        self.pidfd = os.pidfd_open(self.pid)   # readable once the bridge has ended
        assert self.proc.stdout.readline() == "ready\n"

    def said(self):
        """What the bridge wrote on its standard error so far."""
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def gone(self):
        """Waits for the bridge to end (the watchdog ends a wait that would
        not)."""
        select.select([self.pidfd], [], [])
        self.proc.wait(TIMEOUT)

    def close(self):
        self.timer.cancel()
        if self.proc.poll() is None:
            self.proc.kill()
        if alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.stdout.close()
        if self.pidfd is not None:
            os.close(self.pidfd)
            self.pidfd = None
        self.errors.close()


def children(pid):
    """(pid, command name) of pid's children."""
    out = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                name = (entry / "comm").read_text().strip()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append((int(entry.name), name))
    return out


def dumpcaps_of(pid):
    return [child for child, name in children(pid) if name == "dumpcap"]


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def send_datagrams(port, count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(count):
            s.sendto(b"dorv-bridge-test %d" % i, ("127.0.0.1", port))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A raw client, run as a user: sends its standard input's bytes as they are,
# prints the first line of the answer and then "closed" once the bridge
# closes the connection.
RAW = r'''
import socket, sys
conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(sys.argv[1])
try:
    conn.sendall(sys.stdin.buffer.read())
except BrokenPipeError:
    pass   # refused before it had all: the answer is there to read
f = conn.makefile("rb")
print(f.readline().decode().strip(), flush=True)
try:
    f.read()
except ConnectionResetError:
    pass   # closed with what it sent unread
print("closed", flush=True)
'''

# Holds connections open, sending nothing, until its standard input ends.
IDLE = r'''
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    held.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
    held[-1].connect(sys.argv[1])
print("open", flush=True)
sys.stdin.read()
'''


class Serve(unittest.TestCase):

    def serve(self, user, parent=False, **kw):
        folder = folder_for(user) if user else Path(tempfile.mkdtemp(dir=WORK))
        if kw.get("remove_folder"):
            folder = folder / "own"    # one the bridge makes, in a folder where it may remove it
        b = Bridge(user, folder, parent=parent, **kw)
        self.addCleanup(b.close)
        return b

    def raw(self, user, b, data):
        proc = subprocess.run(user.command(PYTHON, "-c", RAW, str(b.path)), input=data, capture_output=True,
                              timeout=TIMEOUT)
        return proc.stdout.decode().splitlines()

    def test_malformed_requests_get_one_refusal_line_each(self):
        # Each is answered with one refusal line and the connection closed;
        # the bridge serves on, and says nothing on its standard error.
        b = self.serve(MEMBER)
        cases = [  # (what a client sends, the refusal)
            (b"[" * 30000 + b"\n", "a request is a line of JSON"),
            (b'{"a": ' * 5000 + b"1" + b"}" * 5000 + b"\n", "a request is a line of JSON"),
            (b"\xff\xfe\x00\x80\n", "a request is a line of JSON, in UTF-8"),
            (b"x" * (1 << 20), "a request is a line of at most 65536 bytes"),
            (b'{"op": "capture", "interface": "lo", "filter": "' + b"a" * 20000 + b'"}\n',
             "a capture filter is text of at most 16384 characters"),
            (b'{"op": "interfaces", "interface": "lo"}\n', "a interfaces request has nothing else"),
            (b"\n", "a request is a line of JSON"),
        ]
        for data, refusal in cases:
            with self.subTest(data[:40]):
                self.assertEqual(self.raw(MEMBER, b, data), [json.dumps({"ok": False, "error": refusal}), "closed"])
        self.assertEqual(json.loads(self.raw(MEMBER, b, b'{"op": "interfaces"}\n')[0])["ok"], True)
        self.assertEqual(b.said(), "")

    def test_a_few_captures_and_connections_at_once(self):
        b = self.serve(MEMBER)
        captures = [self.client(MEMBER, b, {"op": "capture", "interface": "lo"}) for _ in range(4)]
        self.assertEqual([c.answer for c in captures], [{"ok": True}] * 4)
        self.assertEqual(len(dumpcaps_of(b.pid)), 4)
        fifth = self.client(MEMBER, b, {"op": "capture", "interface": "lo"})
        self.assertEqual(fifth.answer, {"ok": False, "error": "the capture bridge runs 4 captures already: stop one"
                                                              " first"})
        # The captures count among the connections under way: with 12
        # idle ones more, a further connection is refused at once.
        idle = subprocess.Popen(MEMBER.command(PYTHON, "-c", IDLE, str(b.path), "12"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (idle.kill(), idle.wait(), idle.stdout.close(), idle.stdin.close()))
        self.assertEqual(idle.stdout.readline(), "open\n")
        wait_for_threads = self.raw(MEMBER, b, b'{"op": "interfaces"}\n')
        self.assertEqual(wait_for_threads, [json.dumps({"ok": False, "error": "the capture bridge has 16 requests under"
                                                                              " way: try again later"}), "closed"])
        idle.stdin.close()
        captures[0].stop()
        captures[0].end()
        again = self.client(MEMBER, b, {"op": "capture", "interface": "lo"})
        self.assertEqual(again.answer, {"ok": True})
        self.assertEqual(b.said(), "")

    def test_network_interfaces_only_and_exactly_those_named(self):
        devices = set(os.listdir("/sys/class/net"))
        cases = [  # (interfaces named at its start, the interfaces it serves)
            ((), None),
            (("lo",), ["lo"]),
            (("any", "lo"), ["any", "lo"]),
        ]
        for named, serves in cases:
            with self.subTest(named=named):
                b = self.serve(MEMBER, interfaces=named)
                answer = Client(MEMBER, b.path, {"op": "interfaces"})
                answer.close()
                names = [i["name"] for i in answer.answer["interfaces"]]
                if serves is None:
                    self.assertTrue(set(names) <= devices and "lo" in names, names)
                else:
                    self.assertEqual(sorted(names), sorted(serves))
                for other in {"nflog", "dbus-session", "any", "eth0"} - set(names):
                    c = Client(MEMBER, b.path, {"op": "capture", "interface": other})
                    c.close()
                    self.assertRegex(c.answer["error"], rf"^this host has no interface named '{other}'")
                self.assertEqual(dumpcaps_of(b.pid), [])
        proc = run(MEMBER.command(*bridge("serve", str(folder_for(MEMBER) / "bridge.sock"), "--interface=nflog")))
        self.assertEqual(proc.returncode, 2)
        [line] = proc.stderr.splitlines()
        self.assertRegex(line, r"^capture-bridge: 'nflog' is not a network interface of this host")

    def client(self, user, b, request):
        c = Client(user, b.path, request)
        self.addCleanup(c.close)
        return c

    def test_a_members_capture_streams_and_stops(self):
        b = self.serve(MEMBER)
        mode = os.stat(b.path).st_mode
        self.assertEqual((stat.S_ISSOCK(mode), stat.S_IMODE(mode)), (True, 0o600))
        port = free_port()
        c = self.client(MEMBER, b, {"op": "capture", "interface": "lo", "filter": f"udp port {port}"})
        self.assertEqual(c.answer, {"ok": True})
        send_datagrams(port, 3)
        self.assertEqual([c.line() for _ in range(3)], ["packet\n"] * 3)
        c.stop()
        end = c.end()
        # dumpcap ended as asked, writing out its statistics: the whole
        # stream came through, in whole blocks, and dumpcap is gone.
        self.assertEqual(end["blocks"][:2], [0x0A0D0D0A, 1])
        self.assertEqual(end["blocks"].count(6), 3)
        self.assertEqual((end["blocks"][-1], end["error"], end["left"]), (5, None, 0))
        self.assertEqual(dumpcaps_of(b.pid), [])

    def test_requests_name_listed_interfaces_and_one_filter(self):
        b = self.serve(None)
        planted = WORK / "planted.pcapng"
        cases = [  # (request, whether it is served, what its answer holds)
            ({"op": "interfaces"}, True, '"name": "lo"'),
            ({"op": "dlts", "interface": "lo"}, True, '"name": "EN10MB"'),
            ({"op": "filter", "interface": "lo", "filter": "udp port 9477"}, True, '{"ok": true}'),
            ({"op": "filter", "interface": "lo", "filter": BAD_FILTER}, False,
             f'Invalid capture filter \\"{BAD_FILTER}\\"'),
            ({"op": "capture", "interface": "lo", "filter": BAD_FILTER}, False,
             f'Invalid capture filter \\"{BAD_FILTER}\\"'),
            # a filter is one argument, whatever it holds
            ({"op": "capture", "interface": "lo", "filter": f"-w {planted}"}, False, "Invalid capture filter"),
            ({"op": "capture", "interface": "no-such-if0"}, False, "no interface named 'no-such-if0'"),
            ({"op": "capture", "interface": 1}, False, "no interface named 1"),
            ({"op": "capture", "interface": "lo", "filter": ["udp"]}, False, "a capture filter is a string"),
            ({"op": "capture", "interface": "lo", "output": str(planted)}, False, "a capture request has interface"),
            ({"op": "run", "argv": ["id"]}, False, "a request names an op"),
        ]
        for request, served, want in cases:
            with self.subTest(request=request):
                answer = Client(None, b.path, request)
                answer.close()
                self.assertEqual(answer.answer["ok"], served)
                self.assertIn(want, json.dumps(answer.answer))
        self.assertFalse(planted.exists())
        self.assertEqual(dumpcaps_of(b.pid), [])

    def test_only_its_own_user_is_served(self):
        # A member's bridge: root passes the folder's permissions, and is
        # refused by the bridge itself.
        b = self.serve(MEMBER)
        c = self.client(None, b, {"op": "interfaces"})
        self.assertEqual(c.answer, {"ok": False, "error": "refused: this bridge serves its own user only"})
        # Root's bridge serves root in a user namespace of its own, as
        # "nobody" there (how tools/with-plugin runs the host as root).
        b = self.serve(None)
        argv = ["unshare", "--user", "--map-user=65534", "--map-group=65534",
                PYTHON, "-c", CLIENT, str(b.path), json.dumps({"op": "interfaces"})]
        proc = run(argv)
        self.assertEqual(json.loads(proc.stdout)["ok"], True, proc.stdout + proc.stderr)

    def test_the_socket_folder_must_be_private(self):
        folder = folder_for(MEMBER)
        folder.chmod(0o755)
        proc = run(MEMBER.command(*bridge("serve", str(folder / "bridge.sock"))))
        self.assertEqual((proc.returncode, proc.stderr),
                         (2, f"capture-bridge: the folder {folder} must be yours alone (mode 0700), so that no one "
                             "else reaches the socket\n"))
        # A missing folder is made for this user alone; a stale socket is
        # replaced; a live one is refused.
        folder.chmod(0o700)
        missing = folder / "made"
        b = Bridge(MEMBER, missing)
        self.addCleanup(b.close)
        self.assertEqual(stat.S_IMODE(os.stat(missing).st_mode), 0o700)
        proc = run(MEMBER.command(*bridge("serve", str(b.path))))
        self.assertEqual((proc.returncode, proc.stderr.strip()),
                         (2, f"capture-bridge: a capture bridge already serves {b.path}"))
        b.close()
        stale = Bridge(MEMBER, missing)   # the killed one left its socket
        self.addCleanup(stale.close)

    def test_it_ends_with_its_parent_its_input_or_a_signal_and_so_do_its_dumpcaps(self):
        for how in ("parent killed", "input closed", "SIGTERM", "SIGINT"):
            with self.subTest(how):
                b = self.serve(MEMBER, parent=how == "parent killed", remove_folder=how == "parent killed")
                c = self.client(MEMBER, b, {"op": "capture", "interface": "lo"})
                self.assertEqual(c.answer, {"ok": True})
                [dumpcap] = dumpcaps_of(b.pid)
                if how == "parent killed":
                    b.proc.kill()           # SIGKILL: it tells no one
                elif how == "input closed":
                    b.proc.stdin.close()
                else:
                    os.kill(b.pid, getattr(signal, how))
                b.gone()
                self.assertFalse(alive(b.pid))
                self.assertFalse(alive(dumpcap))
                self.assertFalse(b.path.exists())
                # With --remove-folder (with-plugin's), its folder goes too.
                self.assertEqual(b.path.parent.exists(), how != "parent killed")
                c.end()


if __name__ == "__main__":
    unittest.main(verbosity=2)
