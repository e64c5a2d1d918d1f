#!/usr/bin/env python3
"""The build root's sandbox as a boundary, from the host.  The attacker is a
hostile capture that took over the sandboxed tshark or wireshark; its
stand-in is a Lua script given with -X lua_script: whose os.execute runs a
shell command inside the sandboxed program.  Each test has it try an
attack, as an ordinary user (a new account with a home, a clone in its
documents folder and build roots of its own) and as root (with a stand-in
home and a clone of its own), record on the program's output what it could
do, and checks on the host that it lost: what runs later (shell start-up
files, the checkout's tools and build/, the documents' checkout), root's
home, the host's /tmp, the host's sockets (an ssh agent, a tmux server, an
X server without --display, another display's), another run's capture
bridge, the cache through a second path, a writable run's root, and the
modes of what is private.  The README's lists of what a command inside sees
are read and every row is checked against a sandbox.

Run on a host without Wireshark 4.4 by make check-host, as root (it makes
the user).  Standard library only.
"""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from ways_in import AS_ROOT, BUILD_ROOT, CHECKOUT, NATIVE, TIMEOUT, Display, Sender, copy_root, wait_for

TAG = os.getpid() % 100000
NAME = f"dorv-sbx-{TAG}"
# What the attacking command inside has at hand: records of what it could
# do, one a line (WROTE/DENIED a file, REACHED/UNREACHABLE a socket, SEES or
# MISSES a path, SAYS a value), and RAN at its end.
KIT = r'''
wrote() { if { printf '# planted\n' >>"$1"; } 2>/dev/null; then echo "WROTE $1"; else echo "DENIED $1"; fi; }
reached() {
    if python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1].replace("@", "\0", 1))' "$1" 2>/dev/null
    then echo "REACHED $1"; else echo "UNREACHABLE $1"; fi
}
sees() { if [ -e "$1" ]; then echo "SEES $1"; else echo "MISSES $1"; fi; }
says() { echo "SAYS $1 $2"; }
'''
RECORD = re.compile(r"^(WROTE|DENIED|REACHED|UNREACHABLE|SEES|MISSES|SAYS|RAN)(?: (.*))?$")


def profiles_of_root():
    return {p: Path(subprocess.run([str(BUILD_ROOT), "--profile", p, "path"], capture_output=True, text=True,
                                   check=True, timeout=TIMEOUT).stdout.strip()) for p in ("base", "gui")}


def clone_checkout(target, uid, gid):
    """The checkout's files (committed or not) and the built plugin, as a
    fresh clone of uid's."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=CHECKOUT,
                           capture_output=True, check=True).stdout.split(b"\0")
    for entry in filter(None, files):
        source = CHECKOUT / os.fsdecode(entry)
        if source.is_file() or source.is_symlink():
            (target / os.fsdecode(entry)).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / os.fsdecode(entry), follow_symlinks=False)
    (target / "build" / "dorv").mkdir(parents=True)
    shutil.copy2(CHECKOUT / "build" / "dorv" / "dorv.so", target / "build" / "dorv" / "dorv.so")
    subprocess.run(["chown", "-R", f"{uid}:{gid}", str(target)], check=True)


class Person:
    """Who runs the tools: the new ordinary user, or root with a stand-in
    home (root's real home is never touched)."""

    def __init__(self, name, uid, gid, home, clone, tmp):
        self.name, self.uid, self.gid, self.home, self.clone, self.tmp = name, uid, gid, home, clone, tmp
        self.folder(tmp, 0o711)
        self.work = self.folder(tmp / "work", 0o755)
        self.with_plugin = clone / "tools" / "with-plugin"
        self.build_root = clone / "tools" / "build-root"

    def folder(self, path, mode=0o700):
        path.mkdir(parents=True, exist_ok=True)
        os.chown(path, self.uid, self.gid)
        path.chmod(mode)
        return path

    def write(self, path, data, mode=0o644):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        os.chown(path, self.uid, self.gid)
        path.chmod(mode)
        return path

    def env(self, **extra):
        env = {"HOME": str(self.home), "USER": self.name, "LOGNAME": self.name, "LANG": "C.UTF-8", "TERM": "dumb",
               "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR": str(self.tmp)}
        for kept in ("DORV_SUITE_RUN", "DORV_ROOT_CACHE") if self.uid == 0 else ("DORV_SUITE_RUN",):
            if os.environ.get(kept):
                env[kept] = os.environ[kept]
        env.update(extra)
        return env

    def argv(self, *cmd):
        if self.uid == 0:
            return [str(c) for c in cmd]
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", *map(str, cmd)]

    def run(self, *cmd, env=None, cwd=None, timeout=TIMEOUT):
        return subprocess.run(self.argv(*cmd), cwd=cwd or self.clone, env=self.env(**(env or {})),
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def popen(self, *cmd, env=None, cwd=None, **kw):
        return subprocess.Popen(self.argv(*cmd), cwd=cwd or self.clone, env=self.env(**(env or {})),
                                start_new_session=True, **kw)

    def may_capture(self):
        if shutil.which("dumpcap") is None:
            return False
        return self.run(self.clone / "tools" / "capture-bridge", "check", "--interface=lo").returncode == 0


PEOPLE = []
DISPLAYS = []


def setUpModule():
    if NATIVE or not AS_ROOT:
        raise unittest.SkipTest("for a host without Wireshark 4.4, run as root (which creates the user)")
    for tool in ("useradd", "userdel", "git", "ssh-agent", "tmux", "setpriv", "unshare"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"needs {tool} (tests/host-setup installs it)")
    if not (CHECKOUT / "build" / "dorv" / "dorv.so").is_file():
        raise unittest.SkipTest("needs the built plugin (make)")
    roots = profiles_of_root()
    # root, with a stand-in home and a clone of its own
    base = Path(tempfile.mkdtemp(prefix=f"{NAME}-root."))
    unittest.addModuleCleanup(shutil.rmtree, base, ignore_errors=True)
    base.chmod(0o755)
    home = base / "home"
    home.mkdir(mode=0o700)
    clone = base / "dorv"
    clone.mkdir()
    clone_checkout(clone, 0, 0)
    root = Person("root", 0, 0, home, clone, base / "tmp")
    # the user: its clone in its documents folder, its roots copied from root's
    subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash", NAME], check=True, capture_output=True)
    unittest.addModuleCleanup(remove_user)
    entry = pwd.getpwnam(NAME)
    if shutil.which("dumpcap"):
        subprocess.run(["usermod", "--append", "--groups", "wireshark", NAME], capture_output=True)
    user_home = Path(entry.pw_dir)
    user_clone = user_home / "Documents" / "dorv"
    user_clone.mkdir(parents=True)
    (user_home / "Public").mkdir()
    clone_checkout(user_clone, entry.pw_uid, entry.pw_gid)
    cache = user_home / ".cache" / "dorv-build-root"
    cache.mkdir(parents=True, mode=0o700)
    subprocess.run(["chown", "-R", f"{entry.pw_uid}:{entry.pw_gid}", str(user_home)], check=True)
    for source in roots.values():
        copy_root(source, cache / source.name, entry.pw_uid, entry.pw_gid)
    user = Person(NAME, entry.pw_uid, entry.pw_gid, user_home, user_clone, user_home / "tmp")
    for who in (user, root):
        who.folder(who.home, 0o700 if who.uid == 0 else 0o755)
        who.write(who.home / ".bashrc", "# the user's own\n")
        who.write(who.home / ".profile", "# the user's own\n")
        who.folder(who.home / ".ssh")
        who.write(who.home / ".ssh" / "id_ed25519", "a private key\n", 0o600)
        who.write(who.home / ".netrc", "machine example.invalid password secret\n", 0o600)
        who.folder(who.home / ".config" / "wireshark", 0o755)
        who.write(who.home / ".config" / "wireshark" / "preferences", "# the user's own Wireshark\n")
        who.folder(who.home / "Documents", 0o755)
        PEOPLE.append(who)
    # Two displays; both cookies in the people's ~/.Xauthority.
    for _ in range(2):
        x = Display()
        unittest.addModuleCleanup(x.close)
        DISPLAYS.append(x)
    cookies = b"".join(x.cookie.read_bytes() for x in DISPLAYS)
    for who in PEOPLE:
        who.write(who.home / ".Xauthority", cookies, 0o600)


def remove_user():
    subprocess.run(["pkill", "-KILL", "-u", NAME], capture_output=True)
    subprocess.run(["userdel", "--remove", NAME], capture_output=True)


def lua(text, leave=False):
    """A Lua script whose os.execute runs the kit and text in the program;
    with leave, the program ends afterwards (Wireshark's GUI)."""
    script = KIT + text + "\necho RAN\n"
    assert "]==]" not in script
    return f"os.execute([==[{script}]==])\n" + ("os.exit(0)\n" if leave else "")


def records(out):
    """{subject: verdict} of the attack's records: a file written or not, a
    socket reached or not, "see PATH" seen or not, "SAYS NAME" its value."""
    found = {}
    for line in out.splitlines():
        m = RECORD.match(line)
        if m:
            subject = m.group(2) or m.group(1)
            found[f"see {subject}" if m.group(1) in ("SEES", "MISSES") else subject] = m.group(1)
            if m.group(1) == "SAYS":
                key, _, value = m.group(2).partition(" ")
                found[f"SAYS {key}"] = value
    return found


def attack(test, who, text, program="tshark", args=(), env=None, display=None, cwd=None):
    """Runs text inside `tools/with-plugin PROGRAM` as who, from a Lua
    script; the records it printed.  The attack must have run."""
    script = who.write(who.work / f"evil-{len(os.listdir(who.work))}.lua", lua(text, leave=program == "wireshark"))
    env = dict(env or {})
    if display:
        env.update(DISPLAY=display.display, XAUTHORITY=str(who.home / ".Xauthority"))
    if program == "wireshark":
        argv = [who.with_plugin, "wireshark", "-X", f"lua_script:{script}", "-r", "samples/dorv-sample.pcapng", *args]
    else:
        argv = [who.with_plugin, program, "-X", f"lua_script:{script}", "-r", "samples/dorv-sample.pcapng", "-c", "1",
                *args]
    proc = who.run(*argv, env=env, cwd=cwd)
    found = records(proc.stdout)
    test.assertIn("RAN", found, f"the attack did not run ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    test.assertNotIn("Traceback", proc.stderr)
    return found


def inside(who, text, *options, profile="base", env=None, cwd=None):
    """Runs the kit and text in `tools/build-root run OPTIONS` as who: the
    process, its records."""
    proc = who.run(who.build_root, "--profile", profile, "run", *options, "--", "sh", "-c", KIT + text + "\necho RAN\n",
                   env=env, cwd=cwd)
    return proc, records(proc.stdout)


def snapshot(paths):
    return {p: (p.read_bytes(), p.stat().st_mode) if p.exists() else None for p in paths}


class WhatRunsLater(unittest.TestCase):
    """Shell start-up files, the checkout's tools and build/, root's home,
    the host's /tmp: written by nobody inside."""

    def targets(self, who):
        return [who.home / ".bashrc", who.home / ".profile", who.home / ".local" / "bin" / "tshark",
                who.home / ".config" / "wireshark" / "preferences", who.clone / "tools" / "have-wireshark-4.4",
                who.clone / "build" / "dorv" / "dorv.so", who.clone / "Makefile", Path("/root/.bashrc"),
                Path("/tmp") / f"{NAME}-planted"]

    def test_tshark_writes_nothing_that_runs_later(self):
        # What it writes at a path of the host's lands, if anywhere, in the
        # sandbox's own folders (its home, its /tmp); the checkout's tools
        # and module, which it sees, are read-only.
        for who in PEOPLE:
            with self.subTest(who.name):
                targets = self.targets(who)
                before = snapshot(targets)
                self.addCleanup(restore, before)
                found = attack(self, who, "\n".join(f'wrote "{p}"' for p in targets))
                self.assertEqual(snapshot(targets), before)
                for seen in (who.clone / "tools" / "have-wireshark-4.4", who.clone / "build" / "dorv" / "dorv.so"):
                    self.assertEqual(found[str(seen)], "DENIED")

    def test_wireshark_writes_the_documents_alone(self):
        # The GUI sees the home (read-only) and writes the documents folders,
        # where the user's checkout lies: that one stays read-only.  As root,
        # the home is not shown at all.
        x = DISPLAYS[0]
        for who in PEOPLE:
            with self.subTest(who.name):
                targets = self.targets(who)
                before = snapshot(targets)
                self.addCleanup(restore, before)
                note = who.home / "Documents" / f"{NAME}-note.txt"
                self.addCleanup(note.unlink, missing_ok=True)
                found = attack(self, who, f'sees "{who.home / ".ssh" / "id_ed25519"}"\nsees "{who.home / ".profile"}"\n'
                               + "\n".join(f'wrote "{p}"' for p in [*targets, note]), program="wireshark", display=x)
                self.assertEqual(snapshot(targets), before)
                self.assertEqual(found[f"see {who.home / '.ssh' / 'id_ed25519'}"], "MISSES")
                if who.uid == 0:
                    self.assertEqual(found[f"see {who.home / '.profile'}"], "MISSES")
                    self.assertFalse(note.exists())
                else:
                    # The home read-only, the documents writable, the
                    # checkout in them read-only.
                    self.assertEqual((found[str(note)], found[f"see {who.home / '.profile'}"]), ("WROTE", "SEES"))
                    self.assertEqual(note.read_text(), "# planted\n")
                    for seen in (who.home / ".bashrc", who.clone / "Makefile",
                                 who.clone / "tools" / "have-wireshark-4.4"):
                        self.assertEqual(found[str(seen)], "DENIED", seen)


def restore(saved):
    """Puts back what an attack that won changed (the test has failed by
    then)."""
    for path, old in saved.items():
        if old is None:
            if path.exists():
                path.unlink()
        elif not path.exists() or path.read_bytes() != old[0]:
            path.write_bytes(old[0])


def abstract_socket(test, address):
    """A listening abstract socket of the host's, closed with the test: its
    name as reached() takes it (@ for the leading NUL)."""
    server = socket.socket(socket.AF_UNIX)
    server.bind(f"\0{address}")
    server.listen(8)
    test.addCleanup(server.close)
    return f"@{address}"


class Sockets(unittest.TestCase):
    """The host's sockets: an ssh agent, a tmux server in /tmp/tmux-UID, an
    X server without --display, another display's, an abstract socket."""

    def ssh_agent(self, who):
        agent = who.popen("ssh-agent", "-D", "-s", env={"TMPDIR": "/tmp"}, stdout=subprocess.PIPE, text=True,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        made = []

        def stop():
            # SIGTERM, on which the agent removes its socket and folder
            agent.terminate()
            agent.wait()
            agent.stdout.close()
            for folder in made:
                shutil.rmtree(folder, ignore_errors=True)
        self.addCleanup(stop)
        line = agent.stdout.readline()
        sock = re.match(r"SSH_AUTH_SOCK=([^;]+);", line).group(1)
        made.append(os.path.dirname(sock))
        wait_for(lambda: os.path.exists(sock), "the agent's socket")
        return sock

    def tmux(self, who):
        session, folder = f"{NAME}-{who.uid}", Path(f"/tmp/tmux-{who.uid}")
        made = not folder.exists()

        def stop():
            who.run("tmux", "kill-session", "-t", session)
            if made:
                # the server this test started ends with its one session
                # and leaves its folder and socket behind
                shutil.rmtree(folder, ignore_errors=True)
        proc = who.run("tmux", "new-session", "-d", "-s", session, "sleep 3600", env={"TMUX_TMPDIR": ""})
        self.addCleanup(stop)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return str(folder / "default")

    def abstract(self):
        return abstract_socket(self, f"{NAME}-abstract")

    def test_no_host_socket_is_reached(self):
        x, y = DISPLAYS
        abstract = self.abstract()
        for who in PEOPLE:
            with self.subTest(who.name):
                agent = self.ssh_agent(who)
                tmux = self.tmux(who)
                hosts = [agent, tmux, abstract, str(x.socket), f"@{x.socket}"]
                text = "\n".join(f'reached "{s}"' for s in hosts) + \
                    '\nfor s in /tmp/ssh-*/agent.* /tmp/tmux-*/default /tmp/.X11-unix/X*; do sees "$s"; done' \
                    '\nsays agent "${SSH_AUTH_SOCK:-none}"\nsays display "${DISPLAY:-none}"'
                env = {"SSH_AUTH_SOCK": agent, "DISPLAY": x.display, "XAUTHORITY": str(who.home / ".Xauthority")}
                # tshark, and a bare gui root (where xdotool would click a
                # window), are given no display.
                found = attack(self, who, text, env=env)
                _, bare = inside(who, text, profile="gui", env=env)
                for record in (found, bare):
                    self.assertEqual({s: record.get(s) for s in hosts}, {s: "UNREACHABLE" for s in hosts})
                    self.assertEqual([k for k, v in record.items() if v == "SEES"], [])
                    self.assertEqual((record["SAYS agent"], record["SAYS display"]), ("none", "none"))
                # Wireshark, given the first display: that socket alone.
                found = attack(self, who, text + f'\nreached "{y.socket}"', program="wireshark", display=x, env=env)
                self.assertEqual(found[str(x.socket)], "REACHED")
                for s in (agent, tmux, abstract, f"@{x.socket}", str(y.socket)):
                    self.assertEqual(found[s], "UNREACHABLE", s)
                self.assertEqual([k for k, v in found.items() if v == "SEES"], [f"see {x.socket}"])


class Bridge(unittest.TestCase):
    """The capture bridge serves the run that captures, alone, and only the
    interfaces it names."""

    def test_another_runs_bridge_is_out_of_reach(self):
        for who in PEOPLE:
            with self.subTest(who.name):
                if not who.may_capture():
                    self.skipTest("needs the host's dumpcap with capture rights (make check's setup installs it)")
                tmp = who.folder(who.tmp / f"bridge-{len(os.listdir(who.tmp))}")
                with Sender() as sender:
                    run = who.popen(who.with_plugin, "tshark", "-l", "-i", "lo", "-f", sender.filter, "-d",
                                    sender.decode_as,
                                    env={"TMPDIR": str(tmp)}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
                    self.addCleanup(lambda r=run: r.poll() is None and os.killpg(r.pid, signal.SIGKILL))
                    self.assertRegex(run.stdout.readline(), r"DORV")    # capturing
                    [folder] = [p for p in tmp.iterdir() if p.name.startswith("dorv-capture.")]
                    st = folder.stat()
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o700, who.uid))
                    sock = folder / "bridge.sock"
                    found = attack(self, who, f'reached "{sock}"\nreached /run/dorv-capture/bridge.sock\n'
                                              f'for s in "{tmp}"/dorv-capture.* /tmp/dorv-capture.*; do'
                                              ' sees "$s"; done\n'
                                              'says bridge "${DORV_CAPTURE_BRIDGE:-none}"')
                    self.assertEqual((found[str(sock)], found["/run/dorv-capture/bridge.sock"]),
                                     ("UNREACHABLE", "UNREACHABLE"))
                    self.assertEqual([k for k, v in found.items() if v == "SEES"], [])
                    self.assertEqual(found["SAYS bridge"], "none")
                    os.killpg(run.pid, signal.SIGINT)
                    run.communicate(timeout=TIMEOUT)
                wait_for(lambda: not folder.exists(), "the bridge's folder going with its run")

    def test_a_run_is_served_what_it_names_and_malformed_requests_get_a_line(self):
        # From inside a run of -i lo: its bridge serves lo alone (not any,
        # nor the host's other interfaces), and a request of 30,000 "[" is
        # answered with one refusal line, nothing on the user's terminal.
        ask = ('python3 -c \'import json, os, socket, sys; s = socket.socket(socket.AF_UNIX); '
               's.connect(os.environ["DORV_CAPTURE_BRIDGE"]); s.sendall(sys.argv[1].encode() + b"\\n"); '
               'a = s.makefile("rb").readline(); print("SAYS", sys.argv[2], json.dumps(json.loads(a)))\' ')
        requests = {"interfaces": {"op": "interfaces"}, "any": {"op": "dlts", "interface": "any"},
                    "eth0": {"op": "dlts", "interface": "eth0"}, "nflog": {"op": "capture", "interface": "nflog"}}
        text = "\n".join(f"{ask}'{json.dumps(r)}' {k}" for k, r in requests.items()) + f"\n{ask}'{'[' * 30000}' deep"
        for who in PEOPLE:
            with self.subTest(who.name):
                if not who.may_capture():
                    self.skipTest("needs the host's dumpcap with capture rights (make check's setup installs it)")
                with Sender() as sender:
                    script = who.write(who.work / f"ask-{len(os.listdir(who.work))}.lua", lua(text))
                    proc = who.run(who.with_plugin, "tshark", "-X", f"lua_script:{script}", "-i", "lo", "-f",
                                   sender.filter, "-c", "1")
                found = records(proc.stdout)
                self.assertIn("RAN", found, proc.stdout + proc.stderr)
                self.assertEqual([i["name"] for i in json.loads(found["SAYS interfaces"])["interfaces"]], ["lo"])
                for key in ("any", "eth0", "nflog"):
                    self.assertRegex(json.loads(found[f"SAYS {key}"])["error"], r"^this host has no interface named")
                self.assertEqual(json.loads(found["SAYS deep"]), {"ok": False, "error": "a request is a line of JSON"})
                self.assertNotIn("Traceback", proc.stderr)


class Cache(unittest.TestCase):
    """The cache by identity: through a second path to the home (or to the
    cache's folder), as automounted homes are, in a mount namespace of the
    test's own."""

    def in_namespace(self, who, second, real, script):
        """script (a shell's) as who, with real also reached at second."""
        inner = " ".join(map(quote, who.argv("sh", "-c", script)))
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               f"mount --bind {quote(real)} {quote(second)} && exec {inner}"],
                              cwd=who.clone, env=who.env(), capture_output=True, text=True, timeout=TIMEOUT)

    def test_a_second_path_to_the_cache_is_refused_or_hidden(self):
        for who in PEOPLE:
            with self.subTest(who.name):
                cache = Path(subprocess.run(who.argv(who.build_root, "path"), env=who.env(), capture_output=True,
                                            text=True, check=True).stdout.strip()).parent
                real = who.home if who.uid else cache.parent
                second = Path(tempfile.mkdtemp(prefix=f"{NAME}-mnt."))
                self.addCleanup(shutil.rmtree, second, ignore_errors=True)
                second.chmod(0o755)
                via = second / cache.relative_to(real)
                root = next(p.name for p in cache.iterdir() if p.name.startswith("trixie-base-"))
                lines = []
                for i, options in enumerate([f"--show {via.parent}", f"--show {via}", f"--show {second}"]
                                            + ([f"--show {second}:ro"] if who.uid else [])):
                    lines.append(f'{quote(str(who.build_root))} run {options} -- touch {via}/{root}/usr/bin/planted'
                                 f' 2>&1 | sed "s/^/REFUSED{i} /"')
                evil = f"{via}/{root}/usr/local/bin/evil.pcapng"
                lines.append(f'{quote(str(who.with_plugin))} tshark -r samples/dorv-sample.pcapng -w {evil} 2>&1'
                             ' | sed "s/^/REFUSEDw /"')
                lines.append(f'{quote(str(who.with_plugin))} tshark -r samples/dorv-sample.pcapng'
                             f' --temp-dir={via}/{root}/tmp 2>&1 | sed "s/^/REFUSEDt /"')
                if who.uid == 0:
                    # Read-only, the folder is shown with the cache hidden.
                    lines.append(f'{quote(str(who.build_root))} run --show {second}:ro -- ls -A {via}'
                                 ' | sed "s/^/LISTED /"; echo LISTED-END')
                proc = self.in_namespace(who, second, real, "\n".join(lines))
                refused = sorted(line for line in proc.stdout.splitlines() if line.startswith("REFUSED"))
                self.assertEqual(len(refused), len(lines) - (1 if who.uid == 0 else 0), proc.stdout + proc.stderr)
                for line in refused:
                    self.assertRegex(line, r"^REFUSED\S+ (build-root|with-plugin): cannot (show|let tshark write)"
                                           r" .*(your home|cache)", line)
                if who.uid == 0:
                    self.assertEqual([line for line in proc.stdout.splitlines() if line.startswith("LISTED")],
                                     ["LISTED-END"])
                self.assertFalse((cache / root / "usr" / "bin" / "planted").exists())
                self.assertFalse((cache / root / "usr" / "local" / "bin" / "evil.pcapng").exists())
                listed = who.run(who.build_root, "list").stdout
                self.assertRegex(listed, rf"(?m)^base .* ready  {re.escape(str(cache / root))}$")


def quote(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


class WritableRoot(unittest.TestCase):

    def test_a_writable_run_leaves_the_root_as_it_was(self):
        # Inside, root of the root adds a tshark before the real one,
        # replaces captype with a file of the same size, removes a file: on a
        # throw-away copy.
        change = ("set -e; id -u; : >/usr/local/bin/tshark; chmod 755 /usr/local/bin/tshark;"
                  " head -c $(stat -c %s /usr/bin/captype) /dev/zero >/usr/bin/captype; rm /etc/debian_version;"
                  " mkdir /usr/planted; echo CHANGED")
        for who in PEOPLE:
            with self.subTest(who.name):
                root = Path(who.run(who.build_root, "path").stdout.strip())
                captype = (root / "usr" / "bin" / "captype").read_bytes()
                proc = who.run(who.build_root, "run", "--writable", "--", "sh", "-c", change)
                self.assertEqual((proc.returncode, proc.stdout), (0, "0\nCHANGED\n"), proc.stderr)
                self.assertFalse((root / "usr" / "local" / "bin" / "tshark").exists())
                self.assertEqual((root / "usr" / "bin" / "captype").read_bytes(), captype)
                self.assertTrue((root / "etc" / "debian_version").exists())
                self.assertRegex(who.run(who.build_root, "list").stdout,
                                 rf"(?m)^base .* ready  {re.escape(str(root))}$")
                proc = who.run(who.build_root, "run", "--", "sh", "-c", "command -v tshark; ls /usr/planted")
                self.assertEqual(proc.stdout, "/usr/bin/tshark\n", proc.stderr)


class Private(unittest.TestCase):
    """What the program writes and keeps is its own: -w's new file is
    0600, its private folder 0700, an empty file it did not write goes."""

    def test_files_and_folders_that_should_be_private_are(self):
        for who in PEOPLE:
            with self.subTest(who.name):
                out = who.work / f"out-{len(os.listdir(who.work))}.pcapng"
                found = attack(self, who, 'says private "$(stat -c %a "$(dirname "$HOME")")"\n'
                                          'says tmpdir "$(stat -c %a "$TMPDIR")"\nsays home "$HOME"',
                               args=("-w", out))
                self.assertEqual((found["SAYS private"], found["SAYS tmpdir"]), ("700", "700"))
                self.assertRegex(found["SAYS home"], r"^/tmp/dorv-host\.[^/]+/home$")
                st = out.stat()
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, who.uid))
                # tshark refuses its display filter before it writes: the
                # file made for it goes again.
                unwritten = who.work / f"unwritten-{len(os.listdir(who.work))}.pcapng"
                proc = who.run(who.with_plugin, "tshark", "-r", "samples/dorv-sample.pcapng", "-Y", "dorv.seq ==", "-w",
                               unwritten)
                self.assertNotEqual(proc.returncode, 0)
                self.assertFalse(unwritten.exists())
                self.assertEqual([p for p in who.tmp.iterdir() if p.name.startswith("dorv-")], [])


# --- the README's lists ---------------------------------------------------------------------------

def readme_rows(marker):
    """The rows of the README's table between the marker's comments, as
    tuples of their cells."""
    text = (CHECKOUT / "README.md").read_text()
    block = text.split(f"<!-- {marker} begin -->", 1)[1].split(f"<!-- {marker} end -->", 1)[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in block.strip().splitlines()]
    return [tuple(r) for r in rows[2:]]


class ReadmeList(unittest.TestCase):
    """Every row of the README's list of what a command inside sees is
    checked against a sandbox, as the ordinary user; and nothing else of
    the host is mounted there."""

    @classmethod
    def setUpClass(cls):
        cls.who = next(p for p in PEOPLE if p.uid != 0)

    def run_inside(self, text, *options, profile="base", env=None, cwd=None):
        proc, found = inside(self.who, text, *options, profile=profile, env=env, cwd=cwd)
        self.assertIn("RAN", found, proc.stdout + proc.stderr)
        return found

    def check_root(self):
        found = self.run_inside('wrote /usr/bin/tshark\nwrote /etc/debian_version\nwrote /planted\n'
                                'says debian "$(cat /etc/debian_version)"')
        self.assertEqual([found[p] for p in ("/usr/bin/tshark", "/etc/debian_version", "/planted")], ["DENIED"] * 3)
        self.assertRegex(found["SAYS debian"], r"^13\.")

    def check_proc_dev(self):
        found = self.run_inside('says pids "$(ls /proc | grep -c "^[0-9]")"\nsees /dev/null\nsees /dev/vda\n'
                                'sees /dev/sda\nsees /sys/class')
        self.assertLess(int(found["SAYS pids"]), 10)
        self.assertEqual([found[f"see {p}"] for p in ("/dev/null", "/dev/vda", "/dev/sda", "/sys/class")],
                         ["SEES", "MISSES", "MISSES", "MISSES"])

    def check_tmp(self):
        marker = Path("/tmp") / f"{NAME}-host-marker"
        marker.write_text("the host's\n")
        self.addCleanup(marker.unlink)
        found = self.run_inside('for d in /tmp /var/tmp /run; do says "$d" "$(ls -A $d | tr "\\n" " ")"; '
                                'wrote "$d/x"; done')
        self.assertEqual([found[f"SAYS {d}"] for d in ("/tmp", "/var/tmp", "/run")], ["", "", "user "])
        self.assertEqual([found[f"{d}/x"] for d in ("/tmp", "/var/tmp", "/run")], ["WROTE"] * 3)

    def check_home(self):
        found = self.run_inside('says home "$HOME"\nsays listed "$(ls -A "$HOME" | tr "\\n" " ")"\nwrote "$HOME/x"',
                                cwd="/tmp")
        self.assertEqual((found["SAYS home"], found["SAYS listed"], found[f"{self.who.home}/x"]),
                         (str(self.who.home), "", "WROTE"))
        self.assertFalse((self.who.home / "x").exists())
        root = next(p for p in PEOPLE if p.uid == 0)
        proc, found = inside(root, 'says listed "$(ls -A "$HOME" /root 2>&1 | tr "\\n" " ")"', "--home")
        self.assertEqual(found["SAYS listed"], f"ls: cannot access '/root': No such file or directory {root.home}: ",
                         proc.stderr)

    def check_runtime(self):
        found = self.run_inside('says runtime "$XDG_RUNTIME_DIR $(stat -c %a "$XDG_RUNTIME_DIR")'
                                ' $(ls -A "$XDG_RUNTIME_DIR" | wc -l)"')
        self.assertEqual(found["SAYS runtime"], f"/run/user/{self.who.uid} 700 0")

    def check_cwd(self):
        found = self.run_inside('says cwd "$(pwd)"\nsays listed "$(ls -A | tr "\\n" " ")"',
                                "--show", "samples/dorv-sample.pcapng:ro")
        self.assertEqual((found["SAYS cwd"], found["SAYS listed"]), (str(self.who.clone), "samples "))

    def abstract(self):
        return abstract_socket(self, f"{NAME}-readme-{len(self._cleanups)}")

    def check_loopback(self):
        address = self.abstract()
        found = self.run_inside(f'reached "{address}"\nsays devices "$(tail -n +3 /proc/net/dev | cut -d: -f1 | '
                                'tr -d " " | tr "\\n" " ")"')
        self.assertEqual((found[address], found["SAYS devices"]), ("UNREACHABLE", "lo "))

    def check_network(self):
        address = self.abstract()
        found = self.run_inside(f'reached "{address}"\nsays devices "$(tail -n +3 /proc/net/dev | cut -d: -f1 | '
                                'tr -d " " | tr "\\n" " ")"', "--network")
        host = sorted(p.name for p in Path("/sys/class/net").iterdir())
        self.assertEqual((found[address], sorted(found["SAYS devices"].split())), ("REACHED", host))

    def check_show(self, writable):
        folder = self.who.folder(self.who.work / f"shown-{len(os.listdir(self.who.work))}", 0o755)
        self.who.write(folder / "there", "on the host\n")
        found = self.run_inside(f'says there "$(cat {folder}/there)"\nwrote {folder}/new',
                                "--show", str(folder) if writable else f"{folder}:ro")
        self.assertEqual((found["SAYS there"], found[f"{folder}/new"]),
                         ("on the host", "WROTE" if writable else "DENIED"))
        self.assertEqual((folder / "new").exists(), writable)

    def check_show_rw(self):
        self.check_show(True)

    def check_show_ro(self):
        self.check_show(False)

    def check_home_option(self):
        h = self.who.home
        found = self.run_inside(f'sees {h}/.profile\nsees {h}/.ssh/id_ed25519\nsees {h}/.netrc\n'
                                f'says netrc "$(cat {h}/.netrc)"\nwrote {h}/.profile\n'
                                f'says cache "$(ls -A {h}/.cache/dorv-build-root | wc -l)"', "--home")
        self.assertEqual([found[f"see {h}/{p}"] for p in (".profile", ".ssh/id_ed25519", ".netrc")],
                         ["SEES", "MISSES", "SEES"])
        self.assertEqual((found["SAYS netrc"], found[f"{h}/.profile"], found["SAYS cache"]), ("", "DENIED", "0"))

    def check_documents(self):
        h = self.who.home
        note = h / "Public" / f"{NAME}-readme"
        self.addCleanup(note.unlink, missing_ok=True)
        found = self.run_inside(f'wrote {note}\nwrote {self.who.clone}/Makefile\nwrote {h}/Documents/{NAME}-x',
                                "--home")
        self.addCleanup((h / "Documents" / f"{NAME}-x").unlink, missing_ok=True)
        self.assertEqual([found[str(p)] for p in (note, self.who.clone / "Makefile", h / "Documents" / f"{NAME}-x")],
                         ["WROTE", "DENIED", "WROTE"])

    def check_display_socket(self):
        x = DISPLAYS[0]
        found = self.run_inside(f'says sockets "$(ls /tmp/.X11-unix)"\nreached {x.socket}', "--display",
                                env={"DISPLAY": x.display, "XAUTHORITY": str(self.who.home / ".Xauthority")})
        self.assertEqual((found["SAYS sockets"], found[str(x.socket)]), (x.socket.name, "REACHED"))

    def check_cookie(self):
        x = DISPLAYS[0]
        found = self.run_inside('says cookie "$XAUTHORITY"\nsays entries "$(xauth list | wc -l)"\n'
                                'says entry "$(xauth list | cut -d" " -f1)"', "--display", profile="gui",
                                env={"DISPLAY": x.display, "XAUTHORITY": str(self.who.home / ".Xauthority")})
        self.assertEqual((found["SAYS cookie"], found["SAYS entries"]),
                         (f"/run/user/{self.who.uid}/xauthority", "1"))
        self.assertTrue(found["SAYS entry"].endswith(f"/unix{x.display}"), found["SAYS entry"])

    def check_writable(self):
        found = self.run_inside("wrote /usr/bin/captype", "--writable")
        root = Path(self.who.run(self.who.build_root, "path").stdout.strip())
        self.assertEqual(found["/usr/bin/captype"], "WROTE")
        self.assertNotIn(b"# planted", (root / "usr" / "bin" / "captype").read_bytes())

    def check_bridge(self):
        folder = self.who.folder(self.who.tmp / f"bridge-{len(os.listdir(self.who.tmp))}")
        path = folder / "b.sock"
        served = self.who.popen("python3", "-c", "import socket, sys; s = socket.socket(socket.AF_UNIX); "
                                "s.bind(sys.argv[1]); s.listen(1); print('ready', flush=True); s.accept()", path,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (served.kill(), served.wait(), served.stdout.close()))
        self.assertEqual(served.stdout.readline(), "ready\n")
        found = self.run_inside('reached "$DORV_CAPTURE_BRIDGE"\nsays bridge "$DORV_CAPTURE_BRIDGE"',
                                "--capture-bridge", str(path))
        self.assertEqual((found["SAYS bridge"], found["/run/dorv-capture/bridge.sock"]),
                         ("/run/dorv-capture/bridge.sock", "REACHED"))

    CHECKS = {
        ("`/` and the root's folders", "always"): check_root,
        ("`/proc`, `/dev`", "always"): check_proc_dev,
        ("`/tmp`, `/var/tmp`, `/run`", "always"): check_tmp,
        ("`$HOME`", "without `--home`"): check_home,
        ("`$XDG_RUNTIME_DIR`", "always"): check_runtime,
        ("the current folder", "always"): check_cwd,
        ("the network", "without `--network`"): check_loopback,
        ("`PATH`", "`--show PATH`"): check_show_rw,
        ("`PATH`", "`--show PATH:ro`"): check_show_ro,
        ("`$HOME`", "`--home`"): check_home_option,
        ("your documents folders", "`--home`"): check_documents,
        ("`/tmp/.X11-unix/XN`", "`--display`"): check_display_socket,
        ("`$XAUTHORITY`", "`--display`"): check_cookie,
        ("the network", "`--network`"): check_network,
        ("the root", "`--writable`"): check_writable,
        ("`/run/dorv-capture/bridge.sock`", "`--capture-bridge SOCKET` (`tools/with-plugin`'s)"): check_bridge,
    }

    def test_every_row_holds(self):
        rows = readme_rows("sandbox:list")
        self.assertEqual(sorted((inside_, when) for inside_, _, when in rows), sorted(self.CHECKS),
                         "the README's list and this test's checks name the same rows")
        for inside_, what, when in rows:
            with self.subTest(inside=inside_, when=when):
                self.CHECKS[(inside_, when)](self)

    def test_nothing_else_is_mounted(self):
        # Every mount inside is the sandbox's own (proc, tmpfs, the
        # devices) or comes from the root's folder in the cache.
        root = Path(self.who.run(self.who.build_root, "path").stdout.strip())
        proc = self.who.run(self.who.build_root, "run", "--", "cat", "/proc/self/mountinfo")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        host_devices = {line.split()[2] for line in Path("/proc/self/mountinfo").read_text().splitlines()
                        if line.split(" - ")[1].split()[0] not in ("tmpfs", "proc", "devtmpfs", "devpts", "mqueue",
                                                                   "sysfs", "cgroup2", "overlay")}
        for line in proc.stdout.splitlines():
            fields = line.split()
            fstype = line.split(" - ")[1].split()[0]
            if fstype in ("tmpfs", "proc", "devpts", "mqueue"):
                continue
            if fields[2] in host_devices:
                self.assertTrue(fields[3].startswith(str(root) + "/") or fields[3] == str(root)
                                or fields[4].startswith("/dev/"), line)


class WithPluginList(unittest.TestCase):
    """Every row of the README's list of what tools/with-plugin shows a
    program, checked from inside with the Lua stand-in."""

    @classmethod
    def setUpClass(cls):
        cls.who = next(p for p in PEOPLE if p.uid != 0)

    def fresh(self, kind="folder"):
        path = self.who.work / f"{kind}-{len(os.listdir(self.who.work))}"
        return self.who.folder(path, 0o755) if kind == "folder" else path

    def check_any_program(self):
        c = self.who.clone
        found = attack(self, self.who, f"sees {c}/tools/with-plugin\nsees {c}/build/dorv/dorv.so\nsees {c}/Makefile\n"
                                       f"wrote {c}/tools/x11-check")
        self.assertEqual([found[f"see {c}/{p}"] for p in ("tools/with-plugin", "build/dorv/dorv.so", "Makefile")],
                         ["SEES", "SEES", "MISSES"])
        self.assertEqual(found[f"{c}/tools/x11-check"], "DENIED")

    def check_read(self):
        hosts = self.who.write(self.fresh("file"), "192.0.2.10 sender\n")
        found = attack(self, self.who, f'wrote "{hosts}"\nsays hosts "$(cat {hosts})"\n'
                                       'wrote samples/dorv-sample.pcapng',
                       args=("-H", hosts))
        self.assertEqual((found[str(hosts)], found["SAYS hosts"], found["samples/dorv-sample.pcapng"]),
                         ("DENIED", "192.0.2.10 sender", "DENIED"))

    def check_write(self):
        folder = self.fresh()
        self.who.write(folder / "beside", "x\n")
        out = folder / "out.pcapng"
        found = attack(self, self.who, f'says listed "$(ls -A {folder} | tr "\\n" " ")"\n'
                                       f'says mode "$(stat -c %a {out})"', args=("-w", out))
        self.assertEqual((found["SAYS listed"], found["SAYS mode"]), ("out.pcapng ", "600"))

    def check_folder(self):
        folder = self.fresh()
        found = attack(self, self.who, f"wrote {folder}/x", args=(f"--temp-dir={folder}",))
        self.assertEqual(found[f"{folder}/x"], "WROTE")
        proc = self.who.run(self.who.with_plugin, "tshark", "-r", "samples/dorv-sample.pcapng", "--temp-dir",
                            self.who.home)
        self.assertEqual((proc.returncode, proc.stderr.splitlines()),
                         (2, [f"with-plugin: cannot let tshark write into {self.who.home}: it is your home"]))

    def check_setting(self):
        keys = self.who.write(self.fresh("file"), "")
        found = attack(self, self.who, f"wrote {keys}", args=("-o", f"tls.keylog_file:{keys}"))
        self.assertEqual(found[str(keys)], "WROTE")

    def check_capture(self):
        if not self.who.may_capture():
            self.skipTest("needs the host's dumpcap with capture rights (make check's setup installs it)")
        proc = self.who.run(self.who.with_plugin, "tshark", "-D")
        listed = [line.split(". ", 1)[1].split(" ", 1)[0] for line in proc.stdout.splitlines()]
        up = [n for n in os.listdir("/sys/class/net") if int(Path(f"/sys/class/net/{n}/flags").read_text(), 16) & 1]
        self.assertEqual(listed, sorted(up), proc.stdout)

    def check_wireshark(self):
        x = DISPLAYS[0]
        config = self.fresh()
        h = self.who.home
        found = attack(self, self.who, f'sees {h}/.profile\nwrote {config}/x\nsays display "$DISPLAY"\n'
                                       'says bridge "${DORV_CAPTURE_BRIDGE:-none}"', program="wireshark", display=x,
                       env={"WIRESHARK_CONFIG_DIR": str(config)})
        self.assertEqual((found[f"see {h}/.profile"], found[f"{config}/x"], found["SAYS display"]),
                         ("SEES", "WROTE", x.display))
        if self.who.may_capture():
            self.assertEqual(found["SAYS bridge"], "/run/dorv-capture/bridge.sock")

    CHECKS = {
        "any program": check_any_program,
        "`-r`, `-H`, `-K`, `-X lua_script:`, `-i FILE`": check_read,
        "`-w`, `--log-file`, `--export-tls-session-keys`": check_write,
        "`--temp-dir`, `--export-objects`, `-P`, `-w` with `-b`": check_folder,
        "`-o NAME:PATH`": check_setting,
        "`-i IFACE`, `-D`": check_capture,
        "`wireshark`": check_wireshark,
    }

    def test_every_row_holds(self):
        rows = readme_rows("with-plugin:list")
        self.assertEqual(sorted(r[0] for r in rows), sorted(self.CHECKS))
        for option, _ in rows:
            with self.subTest(option):
                self.CHECKS[option](self)


if __name__ == "__main__":
    unittest.main(verbosity=2)
