#!/usr/bin/env python3
"""An ordinary user, with no sudo, on a host without Wireshark 4.4: a fresh
clone and an empty build-root cache of its own.  Everything the README's
quick start names works for it: make and make demo (started together, on
one cold cache), make demo on a capture in its home, tools/with-plugin
writing into its home, make wireshark keeping its settings across a restart,
and its build roots stay safe to share: a rebuild refuses a root in use, an
interrupted build leaves nothing, an interrupted rebuild leaves no root that
looks ready, make rebuild-root covers every profile, make clean-roots says
what it freed.  And
sudo in its checkout leaves it nothing that it cannot remove.

Run on the host itself by `make check` (make check-host), as root, which
can create the user (useradd gives it its subordinate ids); the user's steps
build on each other, in the order of their names.  Standard library only.
"""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ways_in import AS_ROOT, CHECKOUT, FIRST_SAMPLE_LINE, NATIVE, SAMPLE, TIMEOUT, Display, after  # noqa: E402

COLD = 600   # a step that makes a build root from nothing
NAME = f"dorv-user-{os.getpid() % 100000}"


def note(text):
    print(f"\n  [{NAME}] {text}", file=sys.stderr, flush=True)


class OrdinaryUser(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if NATIVE or not AS_ROOT:
            raise unittest.SkipTest("for a host without Wireshark 4.4, run as root (which creates the user)")
        for tool in ("useradd", "userdel", "git"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"needs {tool}")
        subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash", NAME], check=True)
        cls.addClassCleanup(cls.remove_user)
        entry = pwd.getpwnam(NAME)
        cls.uid, cls.gid, cls.home = entry.pw_uid, entry.pw_gid, Path(entry.pw_dir)
        if not any(line.startswith(f"{NAME}:") for line in Path("/etc/subuid").read_text().splitlines()):
            subprocess.run(["usermod", "--add-subuids", "300000-365535", "--add-subgids", "300000-365535", NAME],
                           check=True)
        cls.cache = cls.home / ".cache" / "dorv-build-root"
        cls.clone = cls.home / "dorv"
        cls.fresh_clone()

    @classmethod
    def remove_user(cls):
        subprocess.run(["pkill", "-KILL", "-u", NAME], capture_output=True)
        time.sleep(0.5)
        subprocess.run(["userdel", "--remove", NAME], capture_output=True)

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
    def user_env(cls, **extra):
        env = {"HOME": str(cls.home), "USER": NAME, "LOGNAME": NAME, "LANG": "C.UTF-8", "TERM": "dumb",
               "PATH": "/usr/local/bin:/usr/bin:/bin"}
        env.update(extra)
        return env

    @classmethod
    def user_command(cls, *cmd):
        return ["setpriv", f"--reuid={cls.uid}", f"--regid={cls.gid}", "--init-groups", *map(str, cmd)]

    @classmethod
    def as_user(cls, *cmd, env=None, timeout=TIMEOUT, check=False, cwd=None):
        proc = subprocess.run(cls.user_command(*cmd), cwd=cwd or cls.clone, env=cls.user_env(**(env or {})),
                              capture_output=True, text=True, timeout=timeout)
        if check:
            assert proc.returncode == 0, f"{cmd}: {proc.stdout}{proc.stderr}"
        return proc

    def start_as_user(self, *cmd, env=None):
        proc = subprocess.Popen(self.user_command(*cmd), cwd=self.clone, env=self.user_env(**(env or {})),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        return proc

    def wait_for_partial_root(self, pattern, failure):
        """Waits (up to a minute) until a root is being made in the cache."""
        for _ in range(600):
            if list(self.cache.glob(pattern)):
                return
            time.sleep(0.1)
        self.fail(failure)

    def roots(self):
        return sorted(p.name for p in self.cache.iterdir() if not p.name.endswith(".lock")) if self.cache.exists() else []

    def test_1_make_and_make_demo_at_once_on_an_empty_cache(self):
        # Two cold starts at once: the second waits for the root the first
        # makes, and both use it.
        note("make and make demo at once: one cold base root")
        self.assertEqual(self.roots(), [])
        builds = [self.start_as_user("make", "--no-print-directory"),
                  self.start_as_user("make", "--no-print-directory", "demo")]
        (make_out, make_err), (demo_out, demo_err) = [p.communicate(timeout=COLD) for p in builds]
        self.assertEqual(builds[0].returncode, 0, make_err)
        self.assertEqual(builds[1].returncode, 0, demo_err)
        self.assertRegex(make_out, r"(?m)^Built build/dorv/dorv\.so ")
        lines = after(demo_out, "Decoding samples/dorv-sample.pcapng with the DORV plugin:")
        self.assertTrue(lines[0].endswith(FIRST_SAMPLE_LINE), demo_out)
        [made] = [e for e in (make_err + demo_err).splitlines() if "making the base root" in e]
        self.assertIn(str(self.cache), made)
        self.assertRegex(self.roots()[0], r"^trixie-base-[0-9a-f]+$")
        self.assertEqual(len(self.roots()), 1, self.roots())

    def test_2_make_demo_on_a_capture_in_its_home(self):
        capture = self.home / "captures" / "mine.pcapng"
        capture.parent.mkdir(mode=0o700)
        shutil.copy(SAMPLE, capture)
        capture.chmod(0o600)
        subprocess.run(["chown", "-R", f"{self.uid}:{self.gid}", str(capture.parent)], check=True)
        proc = self.as_user("make", "--no-print-directory", "demo", f"CAPTURE={capture}")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = after(proc.stdout, f"Decoding {capture} with the DORV plugin:")
        self.assertEqual(len(lines), 11, proc.stdout)

    def test_3_with_plugin_writes_into_its_home_as_it(self):
        for out in (self.home / "dorv-only.pcapng", Path(f"/tmp/{NAME}-dorv-only.pcapng")):
            with self.subTest(str(out)):
                self.addCleanup(out.unlink, missing_ok=True)
                proc = self.as_user("tools/with-plugin", "tshark", "-r", "samples/dorv-sample.pcapng", "-Y", "dorv",
                                    "-w", out)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertEqual((out.stat().st_uid, out.stat().st_gid), (self.uid, self.gid))
                proc = self.as_user("tools/with-plugin", "tshark", "-r", out, "-T", "fields", "-e", "frame.number")
                self.assertEqual(len(proc.stdout.split()), 11, proc.stdout + proc.stderr)

    def test_4_sudo_in_its_checkout_leaves_nothing_it_cannot_remove(self):
        # Root (sudo) runs make demo and the host-side checks' entry points in
        # the user's checkout: they run as the user, in the user's cache.
        for target in ("demo", "help"):
            proc = subprocess.run(["make", "--no-print-directory", target], cwd=self.clone, capture_output=True,
                                  text=True, timeout=TIMEOUT, env=dict(self.user_env(), HOME="/root", USER="root"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(subprocess.run(["find", ".", "!", "-user", NAME], cwd=self.clone, capture_output=True,
                                        text=True).stdout, "")
        proc = self.as_user("make", "--no-print-directory", "clean")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        proc = self.as_user("git", "clean", "-fdxq")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(self.as_user("git", "status", "--porcelain").stdout, "")

    def test_5_make_wireshark_keeps_its_settings_across_a_restart(self):
        # The window's size set in one run is there in the next, and so is
        # a capture of the user's opened with File > Open.
        note("make wireshark: a cold gui root")
        x = Display()
        self.addCleanup(x.close)
        cookie = self.home / ".Xauthority"
        shutil.copy(x.cookie, cookie)
        os.chown(cookie, self.uid, self.gid)
        cookie.chmod(0o600)
        mine = self.home / "captures" / "mine.pcapng"
        sizes = []
        for first in (True, False):
            gui = self.start_as_user("make", "--no-print-directory", "wireshark", env={"DISPLAY": x.display})
            try:
                window = x.client(["timeout", str(COLD), "xdotool", "search", "--sync", "--onlyvisible", "--name",
                                   r"^dorv-sample\.pcapng"], timeout=COLD + 10).split()[0]
            except AssertionError:
                gui.kill()
                self.fail("no window: " + "".join(gui.communicate()))
            time.sleep(1)
            sizes.append(x.size(window))
            if first:
                x.client(["xdotool", "windowsize", "--sync", window, "1000", "700"])
                time.sleep(0.5)
            else:
                x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+o"])
                time.sleep(2)
                x.client(["xdotool", "type", "--delay", "20", str(mine)])
                x.client(["xdotool", "key", "Return"])
                window = x.window(r"^mine\.pcapng")
            x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"])
            out, err = gui.communicate(timeout=60)
            self.assertEqual(gui.returncode, 0, out + err)
        self.assertEqual(sizes[1], (1000, 700), sizes)
        config = self.home / ".config" / "dorv-wireshark-4.4"
        self.assertEqual(config.stat().st_uid, self.uid)
        recent = (config / "recent_common").read_text()
        self.assertIn("gui.geometry_main_width: 1000", recent)
        self.assertIn(f"recent.capture_file: {mine}", recent)

    def test_6_a_rebuild_refuses_a_root_in_use(self):
        command = self.start_as_user("tools/build-root", "run", "--", "sh", "-c",
                                     "sleep 4; id -un; cat /etc/debian_version")
        time.sleep(1.5)
        before = self.roots()
        proc = self.as_user("make", "--no-print-directory", "rebuild-root")
        self.assertNotEqual(proc.returncode, 0)
        lines = [line for line in proc.stderr.splitlines() if not line.startswith("make: ***")]
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertRegex(lines[0], r"^build-root: the base root is in use \(by: .*sleep 4.*\); try again when")
        out, err = command.communicate(timeout=60)
        self.assertEqual((command.returncode, err), (0, ""))
        self.assertRegex(out, rf"^{NAME}\n13\.")
        self.assertEqual(self.roots(), before)

    def test_7_an_interrupted_build_leaves_nothing(self):
        # Ctrl-C while mmdebstrap downloads and installs the packages.
        subuid = next(int(line.split(":")[1]) for line in Path("/etc/subuid").read_text().splitlines()
                      if line.startswith(f"{NAME}:"))
        build = self.start_as_user("tools/build-root", "--profile", "deb-check", "ensure")
        self.wait_for_partial_root(".building-*", "the build did not start")
        time.sleep(6)
        os.killpg(build.pid, signal.SIGINT)
        started = time.monotonic()
        out, err = build.communicate(timeout=60)
        self.assertLess(time.monotonic() - started, 15, err)
        self.assertEqual(build.returncode, 130, err)
        self.assertEqual(err.splitlines()[-1], "build-root: interrupted: removing the partial root", err)
        self.assertEqual([r for r in self.roots() if "deb-check" in r or r.startswith(".")], [])
        time.sleep(1)
        for owner in (self.uid, subuid):
            self.assertEqual(subprocess.run(["pgrep", "-U", str(owner)], capture_output=True, text=True).stdout, "")
            self.assertEqual(subprocess.run(["find", "/tmp", "-maxdepth", "1", "-name", "mmdebstrap.*", "-uid",
                                             str(owner)], capture_output=True, text=True).stdout, "")

    def test_8_an_interrupted_rebuild_leaves_no_root_that_looks_ready(self):
        # Ctrl-C once the base root is gone and its new one is being made:
        # no base root is left that claims to be ready, the gui root is
        # untouched, and the next rebuild makes every profile's root again.
        gui_root = next(self.cache.glob("trixie-gui-*"))
        gui_made = gui_root.stat().st_mtime_ns
        rebuild = self.start_as_user("make", "--no-print-directory", "rebuild-root")
        self.wait_for_partial_root(".building-trixie-base-*", "the rebuild did not start")
        time.sleep(3)
        os.killpg(rebuild.pid, signal.SIGINT)
        rebuild.communicate(timeout=60)
        self.assertNotEqual(rebuild.returncode, 0)
        self.assertEqual([r for r in self.roots() if "base" in r or r.startswith(".")], [])
        self.assertEqual(gui_root.stat().st_mtime_ns, gui_made)
        note("make rebuild-root: every cached profile again")
        proc = self.as_user("make", "--no-print-directory", "rebuild-root", timeout=2 * COLD)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ready = re.findall(r"(?m)^build-root: the (\S+) root is ready: \d+ s, \S+ [MG]B: ", proc.stderr)
        self.assertEqual(sorted(ready), ["base", "gui"], proc.stderr)
        self.assertEqual(len(self.roots()), 2, self.roots())

    def test_9_clean_roots_says_what_it_freed(self):
        proc = self.as_user("make", "--no-print-directory", "clean-roots")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stderr, rf"(?m)^build-root: removed the cached roots in {re.escape(str(self.cache))}:"
                                      r" freed \d+\.\d GB$")
        self.assertEqual(self.roots(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
