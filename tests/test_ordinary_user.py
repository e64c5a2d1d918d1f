#!/usr/bin/env python3
"""An ordinary user, with no sudo, on a host without Wireshark 4.4: a fresh
clone and a build-root cache of its own.  Everything the README's quick
start names works for it: make and make demo (started together, on one cold
cache), make demo on a capture in its home, tools/with-plugin writing into
its home, make wireshark keeping its settings across a restart; its build
roots stay safe to share and to interrupt (a rebuild refuses a root in use,
Ctrl-C and SIGKILL during a build leave nothing behind once the next command
has run, an interrupted rebuild leaves no root that looks ready, make
clean-roots says what it freed); another user can neither plant a cache for
it nor take its locks; and root (sudo) in its checkout runs nothing of the
user's as root, installs only what the user can read and leaves it nothing
that it cannot remove.

Run on the host itself by `make check` (make check-host), as root, which
creates the users (useradd gives them their subordinate ids).  Each test
sets up what it needs: the roots it uses are made, or copied from root's own
cache (as the user's own files), when they are missing, so that the tests
run in any order.  Standard library only.
"""

import hashlib
import json
import os
import pty
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import unittest
from pathlib import Path

from ways_in import AS_ROOT, BUILD_ROOT, CHECKOUT, FIRST_SAMPLE_LINE, NATIVE, SAMPLE, SAMPLE_FRAMES, TIMEOUT, \
    Display, Sender, after, copy_root, stderr_lines, wait_for

NAME = f"dorv-user-{os.getpid() % 100000}"
OTHER = f"dorv-other-{os.getpid() % 100000}"
# An administrator who runs make in NAME's checkout through sudo.
ADMIN = f"dorv-admin-{os.getpid() % 100000}"
# The stages of mmdebstrap's output by which a root is well under way.
UNDER_WAY = re.compile(r"(?m)^I: (downloading packages|extracting archives|installing essential packages|"
                       r"installing remaining packages)")


def note(text):
    print(f"\n  [{NAME}] {text}", file=sys.stderr, flush=True)


def processes_of(uid):
    """The pids of the running processes of uid (zombies left out)."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and entry.stat().st_uid == uid \
                    and not (entry / "stat").read_text().rsplit(")", 1)[1].strip().startswith("Z"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


class Terminal:
    """A command on a pseudo-terminal of its own, which is its controlling
    terminal (the command leads its session, as a login shell does), echo
    off; what the terminal shows is collected as it comes."""

    def __init__(self, test, cmd, env, cwd="/"):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                    signal.signal(signum, signal.SIG_DFL)
                os.chdir(cwd)
                attrs = termios.tcgetattr(0)
                attrs[3] &= ~termios.ECHO
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                os.execvpe(str(cmd[0]), [str(c) for c in cmd], env)
            finally:
                os._exit(127)
        self.pid, self.fd, self.status = pid, fd, None
        self.shown = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)

    def read(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except OSError:   # the terminal's last process has gone
                return
            if not data:
                return
            with self.lock:
                self.shown += data

    def text(self):
        with self.lock:
            return self.shown.decode(errors="replace").replace("\r\n", "\n")

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait_until_shown(self, text):
        wait_for(lambda: text in self.text(), f"{text!r} on the terminal:\n{self.text()}")

    def end(self):
        """The command's exit status (negative: the signal that ended it)."""
        _, status = os.waitpid(self.pid, 0)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except OSError:
                pass
            self.end()
        os.close(self.fd)
        self.reader.join(timeout=TIMEOUT)


# The owner's $(shell ...) that tries to take root's terminal: push a
# command into it (TIOCSTI) through every descriptor it has and through
# /dev/tty, and read from it what root types until root has typed (the file
# typed appears).  It writes what it could do into report.json.
ATTACK = """\
import fcntl, json, os, select, sys, termios
work = sys.argv[1]
report = {"terminals": [], "pushed": [], "tty": "", "read": ""}
try:
    os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    report["tty"] = "opened"
except OSError as e:
    report["tty"] = e.strerror
for fd in sorted(int(fd) for fd in os.listdir("/proc/self/fd")):
    try:
        if os.isatty(fd):
            report["terminals"].append(fd)
        for c in f"id >{work}/proof\\n".encode():
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))
        report["pushed"].append(fd)
    except OSError:
        pass
open(os.path.join(work, "attacking"), "w").close()
while not os.path.exists(os.path.join(work, "typed")):
    for fd in select.select(report["terminals"], [], [], 0.1)[0][:1]:   # one: they may share a terminal
        report["read"] += os.read(fd, 1024).decode(errors="replace")
with open(os.path.join(work, "report.json"), "w") as f:
    json.dump(report, f)
"""


# The other user's side of a race: while stop does not exist, stage/usr is
# moved aside (whatever it is: root's folder or a link) and a link to victim
# put in its place.  Prints how many rounds it made.
SWAPPER = """\
import itertools, os, sys
stage, victim, stop = sys.argv[1:]
for n in itertools.count():
    if os.path.exists(stop):
        break
    try:
        os.rename(os.path.join(stage, "usr"), os.path.join(stage, f"moved-{n}"))
    except OSError:
        pass
    try:
        os.symlink(victim, os.path.join(stage, "usr"))
    except OSError:
        pass
print(n)
"""


def root_name(profile):
    """The folder name that tools/build-root gives the root of profile."""
    text = (CHECKOUT / "tools" / "dorvtools" / "sandbox.py").read_text()
    fmt = re.search(r"(?m)^FORMAT = (\d+)", text).group(1)
    suite = re.search(r'(?m)^SUITE = "(\S+)"', text).group(1)
    packages = set()
    for line in (CHECKOUT / "tools" / "root-packages" / f"{profile}.txt").read_text().splitlines():
        word = "".join(line.split("#", 1)[0].split())
        if word:
            packages.add(word)
    listing = f"format={fmt} suite={suite}\n" + "".join(p + "\n" for p in sorted(packages, key=str.encode))
    return f"{suite}-{profile}-{hashlib.sha256(listing.encode()).hexdigest()[:12]}"


class OrdinaryUser(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if NATIVE or not AS_ROOT:
            raise unittest.SkipTest("for a host without Wireshark 4.4, run as root (which creates the users)")
        for tool in ("useradd", "userdel", "git"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"needs {tool}")
        cls.users = []
        cls.addClassCleanup(cls.remove_users)
        cls.uid, cls.gid, cls.home = cls.add_user(NAME)
        # A member of group wireshark, who may capture with the host's dumpcap.
        if shutil.which("dumpcap") is None:
            cls.cannot_capture = "needs the host's dumpcap (wireshark-common; make check's setup installs it)"
        elif subprocess.run(["usermod", "--append", "--groups", "wireshark", NAME], capture_output=True).returncode:
            cls.cannot_capture = ("needs group wireshark, which wireshark-common makes when it gives its members"
                                  " capture rights (sudo dpkg-reconfigure wireshark-common)")
        else:
            cls.cannot_capture = None
        cls.other_uid, cls.other_gid, cls.other_home = cls.add_user(OTHER)
        subuid = [line.split(":") for line in Path("/etc/subuid").read_text().splitlines()
                  if line.startswith(f"{NAME}:")]
        if not subuid:
            raise unittest.SkipTest("useradd gave the new user no subordinate ids (SUB_UID_COUNT in /etc/login.defs)")
        cls.subuid = int(subuid[0][1])
        cls.cache = cls.home / ".cache" / "dorv-build-root"
        # The user's TMPDIR, where what a build leaves is seen: others may
        # pass through it (mmdebstrap's unshared root must).
        cls.tmp = Path(tempfile.mkdtemp(prefix=f"{NAME}-tmp."))
        cls.tmp.chmod(0o711)
        os.chown(cls.tmp, cls.uid, cls.gid)
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.clone = cls.home / "dorv"
        cls.fresh_clone()

    @classmethod
    def add_user(cls, name):
        subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash", name], check=True)
        cls.users.append(name)
        entry = pwd.getpwnam(name)
        return entry.pw_uid, entry.pw_gid, Path(entry.pw_dir)

    @classmethod
    def remove_users(cls):
        # Nothing of theirs may outlive the walk: every process ends with the
        # command that started it.
        left = {}
        for name in cls.users:
            uid = pwd.getpwnam(name).pw_uid
            try:
                wait_for(lambda u=uid: not processes_of(u), f"the processes of {name} ending", timeout=300)
            except AssertionError:
                left[name] = processes_of(uid)
            subprocess.run(["pkill", "-KILL", "-u", name], capture_output=True)
        for name in cls.users:
            subprocess.run(["userdel", "--remove", name], capture_output=True)
        if left:
            raise AssertionError(f"processes outlived the walk: {left}")

    @classmethod
    def fresh_clone(cls):
        """The checkout as it is now (its tracked files, committed or not),
        as a fresh clone of the user's own: a git repository with no build
        output in it."""
        files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=CHECKOUT,
                               capture_output=True, check=True).stdout.split(b"\0")
        for name in filter(None, files):
            source = CHECKOUT / os.fsdecode(name)
            if source.is_file() or source.is_symlink():
                target = cls.clone / os.fsdecode(name)
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, target, follow_symlinks=False)
        subprocess.run(["chown", "-R", f"{cls.uid}:{cls.gid}", str(cls.home)], check=True)
        for cmd in (["git", "init", "-q"], ["git", "add", "-A"],
                    ["git", "-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-qm", "clone"]):
            cls.as_user(*cmd, check=True)

    @classmethod
    def user_env(cls, home=None, **extra):
        home = home or cls.home
        env = {"HOME": str(home), "USER": home.name, "LOGNAME": home.name, "LANG": "C.UTF-8", "TERM": "dumb",
               "PATH": "/usr/local/bin:/usr/bin:/bin", "TMPDIR": str(cls.tmp) if home == cls.home else "/tmp"}
        if os.environ.get("DORV_SUITE_RUN"):
            env["DORV_SUITE_RUN"] = os.environ["DORV_SUITE_RUN"]
        env.update(extra)
        return env

    @classmethod
    def user_command(cls, *cmd, uid=None, gid=None):
        return ["setpriv", f"--reuid={uid or cls.uid}", f"--regid={gid or cls.gid}", "--init-groups", *map(str, cmd)]

    @classmethod
    def as_user(cls, *cmd, env=None, timeout=TIMEOUT, check=False, cwd=None, stdin=None):
        proc = subprocess.run(cls.user_command(*cmd), cwd=cwd or cls.clone, env=cls.user_env(**(env or {})),
                              capture_output=True, text=True, timeout=timeout, stdin=stdin)
        if check:
            assert proc.returncode == 0, f"{cmd}: {proc.stdout}{proc.stderr}"
        return proc

    @classmethod
    def as_other(cls, *cmd, env=None):
        return subprocess.run(cls.user_command(*cmd, uid=cls.other_uid, gid=cls.other_gid), cwd=cls.other_home,
                              env=cls.user_env(home=cls.other_home, **(env or {})), capture_output=True, text=True,
                              timeout=TIMEOUT)

    def start_as_user(self, *cmd, env=None, stdin=subprocess.DEVNULL):
        proc = subprocess.Popen(self.user_command(*cmd), cwd=self.clone, env=self.user_env(**(env or {})),
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        return proc

    # --- the user's roots ------------------------------------------------------

    def roots(self, cache=None):
        cache = cache or self.cache
        return sorted(p.name for p in cache.iterdir() if p.name not in ("logs",) and not p.name.endswith(".lock")) \
            if cache.exists() else []

    def has_root(self, profile):
        return (self.cache / root_name(profile) / ".dorv-build-root").exists()

    def ensure(self, *profiles):
        """The user's roots of profiles, ready: copied from root's own cache
        (made there if need be) as the user's own files."""
        for profile in profiles:
            if self.has_root(profile):
                continue
            source = Path(subprocess.run([str(BUILD_ROOT), "--profile", profile, "path"], capture_output=True,
                                         text=True, check=True, timeout=TIMEOUT).stdout.strip())
            self.as_user("mkdir", "-p", "-m", "700", self.cache, check=True)
            copy_root(source, self.cache / source.name, self.uid, self.gid)

    def wait_until_under_way(self, cache, pattern, proc):
        """Waits until a root of pattern is being made in cache and mmdebstrap
        is well into it (its log), or fails with what the build said."""
        def under_way():
            if proc.poll() is not None:
                raise AssertionError(f"the build ended ({proc.returncode}): {proc.stderr.read()}")
            logs = list((cache / "logs").glob(f"{pattern}.log")) if (cache / "logs").exists() else []
            return list(cache.glob(f".building-{pattern}-*")) and logs and UNDER_WAY.search(logs[0].read_text())
        wait_for(under_way, "a root being made")

    def test_make_and_make_demo_at_once_on_an_empty_cache(self):
        # Two cold starts at once: the second waits for the root the first
        # makes, and both use it.  The user's own cache when it is still
        # empty (later steps then find its root), else one of its own.
        cache = self.cache if not self.roots() else Path(tempfile.mkdtemp(prefix="cold-cache.", dir=self.home))
        if cache != self.cache:
            shutil.chown(cache, self.uid, self.gid)
            self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        env = {"DORV_ROOT_CACHE": str(cache)}
        note("make and make demo at once: one cold base root")
        builds = [self.start_as_user("make", "--no-print-directory", env=env),
                  self.start_as_user("make", "--no-print-directory", "demo", env=env)]
        (make_out, make_err), (demo_out, demo_err) = [p.communicate(timeout=TIMEOUT) for p in builds]
        self.assertEqual(builds[0].returncode, 0, make_err)
        self.assertEqual(builds[1].returncode, 0, demo_err)
        self.assertRegex(make_out, r"(?m)^Built build/dorv/dorv\.so ")
        lines = after(demo_out, "Decoding samples/dorv-sample.pcapng with the DORV plugin:")
        self.assertTrue(lines[0].endswith(FIRST_SAMPLE_LINE), demo_out)
        said = (make_err + demo_err).splitlines()
        [made] = [e for e in said if "making the base root (" in e]
        self.assertIn(str(cache), made)
        self.assertTrue([e for e in said if e.startswith("build-root: waiting: the base root is being made")],
                        make_err + demo_err)
        self.assertEqual(self.roots(cache), [root_name("base")])

    def test_make_demo_on_a_capture_in_its_home(self):
        self.ensure("base")
        capture = self.home / "captures" / "mine.pcapng"
        self.as_user("mkdir", "-p", "-m", "700", capture.parent, check=True)
        shutil.copy(SAMPLE, capture)
        shutil.chown(capture, self.uid, self.gid)
        capture.chmod(0o600)
        proc = self.as_user("make", "--no-print-directory", "demo", f"CAPTURE={capture}")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = after(proc.stdout, f"Decoding {capture} with the DORV plugin:")
        self.assertEqual(len(lines), SAMPLE_FRAMES, proc.stdout)

    def built(self):
        """The user's module, built."""
        self.ensure("base")
        if not (self.clone / "build" / "dorv" / "dorv.so").is_file():
            self.as_user("make", "--no-print-directory", check=True)

    def test_with_plugin_writes_into_its_home_as_it(self):
        self.built()
        for out in (self.home / "dorv-only.pcapng", self.tmp / "dorv-only.pcapng"):
            with self.subTest(str(out)):
                self.addCleanup(out.unlink, missing_ok=True)
                proc = self.as_user("tools/with-plugin", "tshark", "-nr", "samples/dorv-sample.pcapng", "-Y", "dorv",
                                    "-w", out)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertEqual((out.stat().st_uid, out.stat().st_gid), (self.uid, self.gid))
                proc = self.as_user("tools/with-plugin", "tshark", "-r", out, "-T", "fields", "-e", "frame.number")
                self.assertEqual(len(proc.stdout.split()), SAMPLE_FRAMES, proc.stdout + proc.stderr)

    def test_sudo_in_its_checkout_runs_nothing_as_root_and_leaves_nothing(self):
        # Root (sudo) runs make demo, make help and a staged make install in
        # the user's checkout: they run as the user, in the user's cache and
        # with the user's group (not the checkout folder's), and nothing of
        # the checkout runs as root: a probe in tools/have-wireshark-4.4 and
        # in a make fragment records who runs it.
        self.ensure("base")
        probe = self.home / "probe"
        have = self.clone / "tools" / "have-wireshark-4.4"
        original = have.read_text()
        self.addCleanup(lambda: self.as_user("git", "checkout", "--", "tools/have-wireshark-4.4"))
        have.write_text(original.replace("\n", f"\nid -u >>{probe}\n", 1))
        fragment = self.clone / "mk" / "zz-probe.mk"
        fragment.write_text(f"PROBE := $(shell id -u >>{probe})\n")
        self.addCleanup(fragment.unlink, missing_ok=True)
        shutil.chown(fragment, self.uid, self.gid)
        subprocess.run(["chgrp", "nogroup", str(self.clone)], check=True)
        self.addCleanup(lambda: subprocess.run(["chgrp", str(self.gid), str(self.clone)]))
        stage = Path(tempfile.mkdtemp(prefix="dorv-stage."))
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        for args in (["demo"], ["help"], ["install", f"DESTDIR={stage}"]):
            proc = subprocess.run(["make", "--no-print-directory", *args], cwd=self.clone, capture_output=True,
                                  text=True, timeout=TIMEOUT, env=dict(self.user_env(), HOME="/root", USER="root"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(set(probe.read_text().split())), [str(self.uid)])
        [installed] = [p for p in stage.rglob("*") if p.is_file()]
        self.assertEqual(installed.read_bytes(), (self.clone / "build" / "dorv" / "dorv.so").read_bytes())
        self.assertEqual(subprocess.run(["find", ".", "!", "-user", NAME], cwd=self.clone, capture_output=True,
                                        text=True).stdout, "")
        self.assertEqual(subprocess.run(["find", "build", "!", "-group", str(self.gid)], cwd=self.clone,
                                        capture_output=True, text=True).stdout, "")
        fragment.unlink()
        probe.unlink()
        proc = self.as_user("make", "--no-print-directory", "clean")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.as_user("git", "checkout", "--", "tools/have-wireshark-4.4", check=True)
        proc = self.as_user("git", "clean", "-fdxq")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(self.as_user("git", "status", "--porcelain").stdout, "")

    def test_root_installs_only_what_the_user_can_read(self):
        # The user's make, asked by root's make install to build, swaps the
        # module for a link (what a user could do while root installs): to
        # /etc/shadow, which the user cannot read, nothing is installed; to
        # a readable file that is no module, neither; to the user's own copy
        # of the module, that copy is.
        self.built()
        copy = self.home / "my-module.so"
        shutil.copy(self.clone / "build" / "dorv" / "dorv.so", copy)
        shutil.chown(copy, self.uid, self.gid)
        fragment = self.clone / "mk" / "zz-swap.mk"
        self.addCleanup(fragment.unlink, missing_ok=True)
        for target, installed in (("/etc/shadow", False), ("/etc/passwd", False), (str(copy), True)):
            with self.subTest(target):
                # make build, then the module swapped for the link.
                fragment.write_text("ifeq ($(DORV_IN_BUILD_ROOT)$(SWAPPING),)\n"
                                    "TARGETS := $(filter-out build,$(TARGETS))\n"
                                    ".PHONY: build\n"
                                    "build:\n"
                                    "\t@$(MAKE) --no-print-directory build SWAPPING=1\n"
                                    f"\t@ln -sfn {target} build/dorv/dorv.so\n"
                                    "endif\n")
                shutil.chown(fragment, self.uid, self.gid)
                stage = Path(tempfile.mkdtemp(prefix="dorv-stage."))
                self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
                proc = self.root_make("install", f"DESTDIR={stage}")
                files = [p for p in stage.rglob("*") if p.is_file()]
                if installed:
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual([f.read_bytes() for f in files], [copy.read_bytes()])
                else:
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertEqual(files, [])
                    self.assertIn(f"build/dorv/dorv.so is not a module that {NAME} can read", proc.stderr)
        fragment.unlink()
        self.as_user("rm", "-rf", "build", check=True)

    # --- root's make in the user's checkout ---------------------------------

    def root_env(self):
        """The environment of root's make as sudo leaves it."""
        return dict(self.user_env(), HOME="/root", USER="root", LOGNAME="root", TMPDIR="/tmp")

    def root_make(self, *args, cwd=None):
        return subprocess.run(["make", "--no-print-directory", *args], cwd=cwd or self.clone, capture_output=True,
                              text=True, timeout=TIMEOUT, env=self.root_env())

    def owners_file(self, path, text):
        """A file of the user's, removed after the test."""
        path.write_text(text)
        shutil.chown(path, self.uid, self.gid)
        self.addCleanup(path.unlink, missing_ok=True)
        return path

    def owners_folder(self, name):
        """A fresh folder of the user's in its home, removed after the test."""
        folder = self.home / name
        self.as_user("mkdir", "-p", folder, check=True)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def as_admin_with_sudo(self, use_pty):
        """The command prefix of ADMIN, who may run make as root through
        sudo: with or without sudo's own terminal for the command
        (use_pty)."""
        if shutil.which("sudo") is None or not Path("/etc/sudoers.d").is_dir():
            self.skipTest("needs sudo with /etc/sudoers.d (make check's setup installs it)")
        if not any(user == ADMIN for user in self.users):
            self.add_user(ADMIN)
        rules = Path("/etc/sudoers.d") / f"dorv-test-{os.getpid()}"
        rules.write_text(f"{ADMIN} ALL=(root) NOPASSWD: /usr/bin/make\n"
                         f"Defaults:{ADMIN} {'' if use_pty else '!'}use_pty\n")
        rules.chmod(0o440)
        self.addCleanup(rules.unlink, missing_ok=True)
        admin = pwd.getpwnam(ADMIN)
        return self.user_command(uid=admin.pw_uid, gid=admin.pw_gid)

    def test_the_owners_commands_get_no_terminal_of_roots(self):
        # A fragment of the user's, run by root's make help as the user,
        # tries to push a command into root's terminal and to read what root
        # types: from root's own shell, and through sudo with and without
        # use_pty.  It finds no terminal, pushes nothing, reads nothing; what
        # root typed meanwhile is still there for root's shell, alone.
        self.ensure("base")
        attack = self.owners_file(self.home / "attack.py", ATTACK)
        for n, way in enumerate(("root's shell", "sudo, without use_pty", "sudo, with use_pty")):
            with self.subTest(way):
                work = self.owners_folder(f"attack-{n}")
                self.owners_file(self.clone / "mk" / "zz-terminal.mk", f"ATTACK := $(shell python3 {attack} {work})\n")
                # The shell on the terminal runs make (as root, or through
                # sudo), then reads the terminal (cat stands for the shell).
                if way == "root's shell":
                    prefix, make = [], "make"
                else:
                    prefix, make = self.as_admin_with_sudo(use_pty=way.endswith("with use_pty")), "sudo -n make"
                script = f'{make} -C "$1" --no-print-directory help; echo "make ended $?"; exec cat'
                term = Terminal(self, [*prefix, "sh", "-c", script, "sh", self.clone], env=self.root_env())
                wait_for(lambda: (work / "attacking").exists() or "make ended" in term.text(), "the attack starting")
                self.assertTrue((work / "attacking").exists(), term.text())
                term.type("what root types\n")
                (work / "typed").touch()
                term.wait_until_shown("make ended ")
                term.type("the end\n")
                term.wait_until_shown("the end\n")
                self.assertRegex(term.text(), r"(?m)^  make help +this list$")
                self.assertIn("make ended 0\n", term.text())
                self.assertEqual(json.loads((work / "report.json").read_text()),
                                 {"terminals": [], "pushed": [], "tty": "No such device or address", "read": ""})
                after = term.text().split("make ended 0\n", 1)[1]
                # Nothing pushed in; sudo's own terminal takes in what is
                # typed while the command runs.
                self.assertEqual(after, "the end\n" if way.endswith("with use_pty") else "what root types\nthe end\n")

    def test_signals_end_the_owners_session_and_its_status_is_roots(self):
        # Root's make runs a goal of the user's that waits; Ctrl-C on root's
        # terminal, SIGTERM to root's make and a hangup of root's terminal
        # each end the user's make and all it started.  The exit status of
        # root's make is the user's make's.
        self.ensure("base")
        self.owners_file(self.clone / "mk" / "zz-wait.mk",
                         "HOST_TARGETS += wait-here\nHELP_wait-here := waits\n"
                         "wait-here:\n\t@echo started; exec sleep infinity\n")
        deliveries = {
            "Ctrl-C": lambda term: term.type("\x03"),
            "SIGTERM": lambda term: os.kill(term.pid, signal.SIGTERM),
            "SIGHUP": lambda term: os.killpg(term.pid, signal.SIGHUP),   # as a hangup reaches a shell's job
        }
        for name, deliver in deliveries.items():
            with self.subTest(name):
                term = Terminal(self, ["make", "--no-print-directory", "wait-here"], env=self.root_env(),
                                cwd=self.clone)
                term.wait_until_shown("started\n")
                self.assertTrue(processes_of(self.uid))
                deliver(term)
                self.assertLess(term.end(), 0)
                wait_for(lambda: not processes_of(self.uid), "the user's processes ending", timeout=300)
        for args, status, line in ((["no-such-goal"], 2, "make[1]: *** No rule to make target 'no-such-goal'.  Stop."),
                                   (["help"], 0, None)):
            with self.subTest(args=args):
                proc = self.root_make(*args)
                self.assertEqual(proc.returncode, status, proc.stderr)
                if line:
                    self.assertEqual(stderr_lines(proc), [line])

    def test_a_makefile_read_before_the_makefile_is_refused(self):
        # GNU make reads GNUmakefile, then makefile, then Makefile: one of
        # the user's beside the Makefile (or a file given with -f) that
        # includes it ran as root before the Makefile could say anything;
        # the Makefile then refuses to go on, in one line naming it.
        probe = self.home / "probe"
        for name, args in (("GNUmakefile", []), ("makefile", []), ("my.mk", ["-f", "my.mk"]),
                           ("makefile", ["-f", "Makefile"])):
            with self.subTest(name=name, args=args):
                self.owners_file(self.clone / name, f"PROBE := $(shell id -u >{probe})\ninclude Makefile\n")
                proc = self.root_make(*args, "help")
                self.assertEqual(proc.returncode, 2)
                why = (f"make read {name} before the Makefile" if name == "my.mk"
                       else f"{name} stands beside the Makefile, and GNU make reads it first")
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertRegex(proc.stderr, rf"^Makefile:\d+: \*\*\* refusing to run as root in {NAME}'s checkout:"
                                              rf" {re.escape(why)} ")
                self.assertEqual(proc.stdout, "")
                (self.clone / name).unlink()
                probe.unlink(missing_ok=True)

    def test_root_writes_below_destdir_only_through_its_own_folders(self):
        # Below DESTDIR root's make install takes no symbolic link and no
        # folder of anyone else's, nor one that others may write to: the
        # user's link or folder in a stage of its own, another user's link in
        # a stage under /tmp, a folder of root's that others may write to.
        # It says so in one line, and nothing lands in the folder the link
        # points at; uninstall follows no such link either (to the copy that
        # waits there at the plugin folder's place).
        self.built()
        victim = Path(tempfile.mkdtemp(prefix="dorv-victim."))
        self.addCleanup(shutil.rmtree, victim, ignore_errors=True)
        folder = subprocess.run([str(BUILD_ROOT), "run", "--", "pkg-config", "--variable=plugindir", "wireshark"],
                                capture_output=True, text=True, check=True, timeout=TIMEOUT).stdout.strip()
        kept = victim / Path(folder).relative_to("/usr") / "epan" / "dorv.so"
        kept.parent.mkdir(parents=True)
        kept.write_bytes(b"root's own file")
        there = sorted(victim.rglob("*"))
        planted = Path(tempfile.mkdtemp(prefix="dorv-planted."))   # the other user's stage under /tmp
        self.addCleanup(shutil.rmtree, planted, ignore_errors=True)
        shutil.chown(planted, self.other_uid, self.other_gid)
        planted.chmod(0o755)
        self.as_other("ln", "-s", victim, planted / "usr")
        mine = self.owners_folder("stage")
        self.as_user("ln", "-s", victim, mine / "usr", check=True)
        theirs = self.owners_folder("folder-stage")
        self.as_user("mkdir", "-p", theirs / "usr" / "lib", check=True)
        shared = Path(tempfile.mkdtemp(prefix="dorv-shared."))
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        (shared / "usr").mkdir(mode=0o777)
        (shared / "usr").chmod(0o777)
        for stage, why in ((mine, "it is a symbolic link"), (planted, "it is a symbolic link"),
                           (theirs, f"it belongs to {NAME}, not to root"),
                           (shared, "others may write to it (mode 777)")):
            for goal in ("install", "uninstall"):
                with self.subTest(stage=str(stage), goal=goal):
                    proc = self.root_make(goal, f"DESTDIR={stage}")
                    self.assertNotEqual(proc.returncode, 0)
                    done = "installed" if goal == "install" else "removed"
                    self.assertEqual(stderr_lines(proc),
                                     [f"make {goal}: refusing {stage}/usr: {why}; nothing was {done}"])
                    self.assertEqual(sorted(victim.rglob("*")), there)
                    self.assertEqual(kept.read_bytes(), b"root's own file")
        # The user's own make install refuses the other user's link as well.
        proc = self.as_user("make", "--no-print-directory", "install", f"DESTDIR={planted}", "SYSTEM=1")
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(stderr_lines(proc),
                         [f"make install: refusing {planted}/usr: it is a symbolic link; nothing was installed"])
        self.assertEqual(sorted(victim.rglob("*")), there)

    def test_a_link_swapped_in_during_the_install_is_not_followed(self):
        # The other user swaps the stage's folders for links to another
        # folder as fast as it can while root installs into the stage (which
        # others may write to: DESTDIR itself is root's choice).  Each
        # install refuses the link it meets, or writes through the folders it
        # holds, wherever they have been moved meanwhile, and says where it
        # wrote: never into the folder the links point at.
        self.built()
        module = (self.clone / "build" / "dorv" / "dorv.so").read_bytes()
        victim = Path(tempfile.mkdtemp(prefix="dorv-victim."))
        self.addCleanup(shutil.rmtree, victim, ignore_errors=True)
        stage = Path(tempfile.mkdtemp(prefix="dorv-stage."))
        stage.chmod(0o777)
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        stop = stage / "stop"
        swapper = subprocess.Popen(self.user_command(sys.executable, "-c", SWAPPER, stage, victim, stop,
                                                     uid=self.other_uid, gid=self.other_gid),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: swapper.poll() is None and swapper.kill())
        wait_for(lambda: (stage / "usr").is_symlink() or swapper.poll() is not None, "the swapping starting")
        outcomes = set()
        for _ in range(8):
            proc = self.root_make("install", f"DESTDIR={stage}")
            if proc.returncode == 0:
                # Where the folders were as it wrote (the swapping moves them on).
                [line] = [line for line in proc.stdout.splitlines() if line.startswith("Installed ")]
                self.assertRegex(line, rf"^Installed {re.escape(str(stage))}/(usr|moved-\d+)/lib/\S+/wireshark/plugins/"
                                       r"4\.4/epan/dorv\.so$")
                outcomes.add("written")
            else:
                self.assertRegex(stderr_lines(proc)[-1], rf"^make install: refusing {re.escape(str(stage))}/usr:"
                                                         r" it (is a symbolic link|went away while it was being"
                                                         r" opened); nothing was installed$")
                outcomes.add("refused")
        stop.touch()
        out, err = swapper.communicate(timeout=TIMEOUT)
        self.assertEqual((swapper.returncode, err), (0, ""))
        self.assertEqual(os.listdir(victim), [])
        copies = [copy.read_bytes() for copy in stage.rglob("dorv.so")]
        self.assertEqual(set(copies), {module} if "written" in outcomes else set())
        note(f"swapped {out.strip()} times; installs: {', '.join(sorted(outcomes))}")

    def test_staged_installs_say_the_real_path(self):
        # DESTDIR through root's own link: the path said is where the module
        # is, in folders made root's, 0755.
        self.built()
        real = Path(tempfile.mkdtemp(prefix="dorv-stage."))
        self.addCleanup(shutil.rmtree, real, ignore_errors=True)
        link = Path(tempfile.mkdtemp(prefix="dorv-link.")) / "stage"
        self.addCleanup(shutil.rmtree, link.parent, ignore_errors=True)
        link.symlink_to(real)
        proc = self.root_make("install", f"DESTDIR={link}")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        [installed] = [p for p in real.rglob("dorv.so")]
        self.assertEqual(proc.stdout.splitlines()[-1], f"Installed {installed}")
        made = [p.lstat() for p in real.rglob("*")]
        self.assertEqual({(st.st_uid, stat.S_IMODE(st.st_mode)) for st in made}, {(0, 0o755)})
        proc = self.root_make("uninstall", f"DESTDIR={link}")
        self.assertEqual((proc.returncode, proc.stdout.splitlines()[-1]), (0, f"Removed {installed}"))

    def test_values_are_data_as_the_owner_takes_them(self):
        # Root hands the values of its command line on to the user's make as
        # they were written: make clean removes exactly the folder named,
        # and a DESTDIR that holds shell code runs none of it.
        self.built()
        scratch = self.clone / "scratch"
        for folder in ("my build", "my"):
            self.as_user("mkdir", "-p", scratch / folder, check=True)
        proc = self.root_make("clean", "BUILD=scratch/my build")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(os.listdir(scratch)), ["my"])
        self.assertTrue((self.clone / "build" / "dorv" / "dorv.so").exists())
        shutil.rmtree(scratch)
        ran = Path(tempfile.mkdtemp(prefix="dorv-ran.")) / "ran"
        self.addCleanup(shutil.rmtree, ran.parent, ignore_errors=True)
        stage = ran.parent / f"$(id>{ran})x"
        proc = self.root_make("install", f"DESTDIR={stage}")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(list(stage.rglob("dorv.so")))
        self.assertFalse(ran.exists())

    def test_make_wireshark_keeps_its_settings_across_a_restart(self):
        # The window's size set in one run is there in the next, and so is
        # a capture of the user's opened with File > Open.
        self.ensure("base", "gui")
        x = Display()
        self.addCleanup(x.close)
        cookie = self.home / ".Xauthority"
        shutil.copy(x.cookie, cookie)
        os.chown(cookie, self.uid, self.gid)
        cookie.chmod(0o600)
        mine = self.home / "captures" / "opened.pcapng"
        self.as_user("mkdir", "-p", "-m", "700", mine.parent, check=True)
        shutil.copy(SAMPLE, mine)
        shutil.chown(mine, self.uid, self.gid)
        sizes = []
        for first in (True, False):
            gui = self.start_as_user("make", "--no-print-directory", "wireshark", env={"DISPLAY": x.display})
            try:
                window = x.window(r"^dorv-sample\.pcapng", process=gui)
            except AssertionError:
                gui.kill()
                self.fail("no window: " + "".join(gui.communicate()))
            sizes.append(x.size(window))
            if first:
                x.client(["xdotool", "windowsize", "--sync", window, "1000", "700"])
                wait_for(lambda: x.size(window) == (1000, 700), "the window taking its new size")
            else:
                x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+o"])
                dialog = x.window("Open Capture File", timeout=600, process=gui)
                x.client(["xdotool", "windowfocus", "--sync", dialog, "type", "--delay", "20", str(mine)])
                x.client(["xdotool", "key", "Return"])
                window = x.window(r"^opened\.pcapng", timeout=600, process=gui)
            x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"])
            out, err = gui.communicate(timeout=TIMEOUT)
            self.assertEqual(gui.returncode, 0, out + err)
        self.assertEqual(sizes[1], (1000, 700), sizes)
        config = self.home / ".config" / "dorv-wireshark-4.4"
        self.assertEqual(config.stat().st_uid, self.uid)
        recent = (config / "recent_common").read_text()
        self.assertIn("gui.geometry_main_width: 1000", recent)
        self.assertIn(f"recent.capture_file: {mine}", recent)

    def test_live_capture_as_a_member_of_group_wireshark(self):
        # The host's dumpcap captures for it (its group's right), and the
        # build root's tshark decodes; the other user, in no such group, is
        # told in one line how to get the right.
        if self.cannot_capture:
            self.skipTest(self.cannot_capture)
        self.built()
        with Sender() as sender:
            proc = self.as_user("tools/with-plugin", "tshark", "-i", "lo", "-f", sender.filter, "-c", "4", "-d",
                                sender.decode_as)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 4, proc.stdout)
        for line in lines:
            self.assertRegex(line, r"127\.0\.0\.1 → 127\.0\.0\.1 +DORV \d+ Seq=[01] Ack=")
        proc = self.as_other(self.clone / "tools" / "with-plugin", "tshark", "-i", "lo", "-c", "1")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertRegex(proc.stderr, rf"^capture-bridge: .*sudo usermod -aG wireshark {OTHER}.*new login")

    def test_a_rebuild_refuses_a_root_in_use(self):
        self.ensure("base")
        command = self.start_as_user("tools/build-root", "run", "--", "sh", "-c",
                                     "echo started; read go; id -un; cat /etc/debian_version", stdin=subprocess.PIPE)
        self.assertEqual(command.stdout.readline(), "started\n")
        before = self.roots()
        proc = self.as_user("make", "--no-print-directory", "rebuild-root")
        self.assertNotEqual(proc.returncode, 0)
        lines = stderr_lines(proc)
        self.assertEqual(lines[-1:], [line for line in lines if "in use" in line], proc.stderr)
        self.assertRegex(lines[-1], r"^build-root: the base root is in use \(by: .*echo started.*\); try again when")
        out, err = command.communicate("go\n", timeout=TIMEOUT)
        self.assertEqual((command.returncode, err), (0, ""))
        self.assertRegex(out, rf"^{NAME}\n13\.")
        self.assertEqual(self.roots(), before)

    def assert_nothing_left(self, cache):
        """No root being made, no leftover, nothing in the user's TMPDIR and
        no process of the user or of its subordinate root."""
        self.assertEqual([r for r in self.roots(cache) if r.startswith(".")], [])
        self.assertEqual(sorted(os.listdir(self.tmp)), [])
        for owner in (self.uid, self.subuid):
            wait_for(lambda o=owner: not processes_of(o), f"the processes of {owner} ending", timeout=300)

    def test_an_interrupted_build_leaves_nothing_and_says_so(self):
        # Ctrl-C while mmdebstrap downloads and installs the packages: one
        # line, "interrupted", naming where mmdebstrap's output is kept.
        cache = Path(tempfile.mkdtemp(prefix="ctrl-c-cache.", dir=self.home))
        shutil.chown(cache, self.uid, self.gid)
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        build = self.start_as_user("tools/build-root", "--profile", "deb-check", "ensure",
                                   env={"DORV_ROOT_CACHE": str(cache)})
        self.wait_until_under_way(cache, "trixie-deb-check-*", build)
        os.killpg(build.pid, signal.SIGINT)
        out, err = build.communicate(timeout=TIMEOUT)
        self.assertEqual(build.returncode, 130, err)
        self.assertEqual([line for line in err.splitlines() if not line.startswith("build-root: ")], [], err)
        log = next((cache / "logs").glob("*.log"))
        self.assertEqual(err.splitlines()[-1], f"build-root: interrupted: the partial root is removed"
                                               f" (mmdebstrap's output: {log})")
        self.assertEqual(self.roots(cache), [])
        self.assert_nothing_left(cache)

    def test_a_killed_build_is_named_and_removed_by_the_next_command(self):
        # SIGKILL leaves the partial root and mmdebstrap's folder (with files
        # of the user's subordinate ids): list names them, clean-roots
        # removes them, and so would the next build of that root.
        cache = Path(tempfile.mkdtemp(prefix="killed-cache.", dir=self.home))
        shutil.chown(cache, self.uid, self.gid)
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        env = {"DORV_ROOT_CACHE": str(cache)}
        build = self.start_as_user("tools/build-root", "--profile", "deb-check", "ensure", env=env)
        self.wait_until_under_way(cache, "trixie-deb-check-*", build)
        os.killpg(build.pid, signal.SIGKILL)
        build.communicate(timeout=TIMEOUT)
        wait_for(lambda: not processes_of(self.subuid), "the killed build's processes ending", timeout=300)
        listed = self.as_user("tools/build-root", "list", env=env)
        self.assertRegex(listed.stdout, r"(?m)^deb-check .* left over by a killed build or removal .*"
                                        rf"{re.escape(str(self.tmp))}/dorv-build-root\.")
        self.assertNotEqual(os.listdir(self.tmp), [])
        proc = self.as_user("make", "--no-print-directory", "clean-roots", env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(stderr_lines(proc)[-1], r"^build-root: removed the cached roots in .*: freed \d")
        self.assert_nothing_left(cache)

    def test_an_interrupted_rebuild_leaves_no_root_that_looks_ready(self):
        # make rebuild-root names every profile that has a root; Ctrl-C once
        # the base root is gone and its new one is being made leaves no base
        # root that claims to be ready, and the gui root untouched.
        self.ensure("base", "gui")
        gui_root = self.cache / root_name("gui")
        gui_made = gui_root.stat().st_mtime_ns
        rebuild = self.start_as_user("make", "--no-print-directory", "rebuild-root")
        self.assertEqual(rebuild.stderr.readline(), "build-root: rebuilding the base and gui roots, with the packages"
                                                    " of the day\n")
        self.wait_until_under_way(self.cache, "trixie-base-*", rebuild)
        os.killpg(rebuild.pid, signal.SIGINT)
        rebuild.communicate(timeout=TIMEOUT)
        self.assertNotEqual(rebuild.returncode, 0)
        self.assertEqual([r for r in self.roots() if "base" in r or r.startswith(".")], [])
        self.assertEqual(gui_root.stat().st_mtime_ns, gui_made)
        self.assertTrue((gui_root / ".dorv-build-root").exists())

    def test_clean_roots_says_what_it_freed(self):
        cache = Path(tempfile.mkdtemp(prefix="clean-cache.", dir=self.home))
        for profile in ("base", "gui"):
            root = cache / root_name(profile)
            (root / "usr").mkdir(parents=True)
            (root / "usr" / "data").write_bytes(b"x" * 300000)
            (root / ".dorv-build-root").write_text("stands for a root\n")
        subprocess.run(["chown", "-R", f"{self.uid}:{self.gid}", str(cache)], check=True)
        cache.chmod(0o700)
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        proc = self.as_user("make", "--no-print-directory", "clean-roots", env={"DORV_ROOT_CACHE": str(cache)})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = stderr_lines(proc)
        self.assertEqual([line for line in lines if line.startswith("build-root: removing the ")],
                         [f"build-root: removing the {p} root {cache}/{root_name(p)}" for p in ("base", "gui")])
        self.assertRegex(lines[-1], rf"^build-root: removed the cached roots in {re.escape(str(cache))}:"
                                    r" freed \d+(\.\d)? [kMG]B$")
        self.assertEqual(self.roots(cache), [])

    def test_a_cache_that_others_may_write_is_refused(self):
        # A cache with a root whose make would run as this user: the other
        # user's own, or this user's where others may write (and so plant
        # it); pointed at either, this user's make refuses it in one line
        # and runs nothing of it.
        planted = Path(tempfile.mkdtemp(prefix="dorv-planted."))
        planted.chmod(0o755)
        self.addCleanup(shutil.rmtree, planted, ignore_errors=True)
        ran = planted / "ran"
        cache = planted / "roots"
        root = cache / root_name("base")
        for folder in ("usr/bin", "etc"):
            (root / folder).mkdir(parents=True)
        (root / "usr" / "bin" / "make").write_text(f"#!/bin/sh\nid -u >{ran}\n")
        (root / "usr" / "bin" / "make").chmod(0o755)
        (root / ".dorv-build-root").write_text("planted\n")
        subprocess.run(["chown", "-R", f"{self.other_uid}:{self.other_gid}", str(cache)], check=True)
        for owner, mode, why in ((self.other_uid, 0o777, f"it belongs to {OTHER}, not to you"),
                                 (self.uid, 0o777, rf"others may write to {re.escape(str(cache))} \(mode 777\)")):
            with self.subTest(owner=owner):
                os.chown(cache, owner, -1)
                cache.chmod(mode)
                proc = self.as_user("make", "--no-print-directory", "demo", env={"DORV_ROOT_CACHE": str(cache)})
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
                self.assertRegex(stderr_lines(proc)[0],
                                 rf"^build-root: refusing the cache {re.escape(str(cache))}: {why}")
                self.assertFalse(ran.exists())

    def test_a_lock_is_its_owners_alone(self):
        # Neither the user's locks nor root's can be opened by anyone else,
        # so no one can make another's command wait.
        self.ensure("base")
        for lock in (self.cache / f"{root_name('base')}.lock",
                     Path("/var/cache/dorv-build-root") / f"{root_name('base')}.lock"):
            with self.subTest(str(lock)):
                if not lock.exists():
                    subprocess.run(["touch", str(lock)], check=True)
                    shutil.chown(lock, self.uid if lock.is_relative_to(self.home) else 0)
                proc = self.as_other("flock", "-n", lock, "true")
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("Permission denied", proc.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
