#!/usr/bin/env python3
"""The ways into the plugin, as a user meets them: a bare `make`, `make help`,
`make demo` on captures anywhere, `tools/with-plugin` reading and writing
files anywhere, `make install` and `make deb` where they make sense, and
Wireshark's GUI on the user's own X display (`make wireshark`).

These run on whatever host runs them: natively where Wireshark 4.4 is (inside
the build root under `make check`, or on a Debian 13 host), and, on a host
without it, on that host itself (`make check` runs this file there first
with `python3 tests/test_entry.py`), where the tools must enter the build
root by themselves.  Standard library only, for the host may have no pytest;
pytest runs it as well.  tests/test_ordinary_user.py walks the same ways as
an ordinary user on a fresh clone.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ways_in import (AS_ROOT, CHECKOUT, FIRST_SAMPLE_LINE, NATIVE, NOBODY, SAMPLE, WITH_PLUGIN,  # noqa: E402
                     Display, after, clean_env, make, run, stderr_lines)

sys.path.insert(0, str(CHECKOUT / "tools"))

import dorvcap  # noqa: E402

NOT_A_CAPTURE = b"GET / HTTP/1.1\r\n\r\n"
# Files that Wireshark opens although they hold no packets, and the type it
# reads each as: a picture, a program, a six-byte text.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108020000009077"
                    "53de0000000c4944415478da63f8cfc000000301010018dd8db00000000049454e44ae426082")
NOT_PACKETS = [("picture.png", PNG, "mime"), ("program", Path(shutil.which("true")).read_bytes(), "mime"),
               ("note.txt", b"hello\n", "mp4")]
NO_DORV = "A = 10.0.0.1:40001\nB = 10.0.0.2:9477\nA > B raw=00000000000000000a00ff\n"
# Where files may be placed as root, outside the folders the build root shows.
HOST_FOLDERS = [Path("/"), Path("/etc")] if AS_ROOT and os.access("/etc", os.W_OK) else []


class Private:
    """A run of tools/with-plugin that must leave nothing behind: it gets a
    TMPDIR of its own (where its private copies go), which must be empty
    afterwards."""

    def __init__(self, test):
        self.tmpdir = Path(tempfile.mkdtemp(prefix="dorv-tmp."))
        self.tmpdir.chmod(0o755)
        test.addCleanup(shutil.rmtree, self.tmpdir, ignore_errors=True)

    def env(self, **extra):
        return clean_env(TMPDIR=str(self.tmpdir), **extra)

    def check(self, test):
        test.assertEqual(sorted(os.listdir(self.tmpdir)), [])


def host_file(folder, suffix, test):
    """A fresh name in folder (/ or /etc), removed after the test: unique, so
    that two suites at once do not collide."""
    fd, name = tempfile.mkstemp(prefix="dorv-entry-", suffix=suffix, dir=folder)
    os.close(fd)
    os.unlink(name)
    test.addCleanup(lambda: Path(name).unlink(missing_ok=True))
    return Path(name)


class Make(unittest.TestCase):

    def test_bare_make_only_builds(self):
        # Dry run: which commands the default goal stands for.
        commands = make("-n").stdout
        if NATIVE:
            self.assertRegex(commands, r"(?m)^flock build/\.lock .*cmake --build build --parallel")
        else:
            self.assertRegex(commands, r"(?m)^tools/build-root +run -- make --no-print-directory all")
        for other in ("bench", "check-deb", "pytest", "fuzz", "gen-fields-doc", "screenshot"):
            self.assertNotIn(other, commands)

    def test_bare_make_says_where_the_module_is(self):
        proc = make()
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertRegex(proc.stdout, r"(?m)^Built build/dorv/dorv\.so \(plugin version [0-9.]+, for Wireshark 4\.4\)")

    def test_help_names_every_target_once(self):
        database = make("-pq", "help").stdout
        phony = set(re.search(r"(?m)^\.PHONY: (.*)$", database).group(1).split()) - {"gui-root"}
        lines = make("help").stdout.splitlines()
        listed = {}
        for line in lines[1:]:
            match = re.match(r"  make (\S+) +(.*)$", line)
            self.assertTrue(match, f"not a target line: {line!r}")
            self.assertNotIn(match.group(1), listed)
            listed[match.group(1)] = match.group(2)
        self.assertEqual(set(listed), phony)
        for target, text in listed.items():
            self.assertNotRegex(text, r"^\(no HELP_", f"{target} has no help line where it is declared")

    def test_install_where_it_makes_sense(self):
        # Without Wireshark 4.4 an install would give nothing that runs: make
        # says so and what to do instead; a staged install (DESTDIR) works on
        # both kinds of host, in the layout of a 4.4 host.
        with tempfile.TemporaryDirectory(prefix="dorv-stage.") as stage:
            if not NATIVE:
                for target in ("install", "uninstall"):
                    with self.subTest(target):
                        proc = make(target)
                        self.assertNotEqual(proc.returncode, 0)
                        lines = stderr_lines(proc)
                        self.assertEqual(len(lines), 3, proc.stderr)
                        self.assertIn("this host has no Wireshark 4.4", lines[0])
                        self.assertIn(f"make {target} DESTDIR=", lines[2])
            proc = make("install", f"DESTDIR={stage}", "SYSTEM=1")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            [installed] = [p for p in Path(stage).rglob("*") if p.is_file()]
            self.assertRegex(str(installed.relative_to(stage)), r"^usr/lib/[^/]+/wireshark/plugins/4\.4/epan/dorv\.so$")
            self.assertEqual(installed.read_bytes(), (CHECKOUT / "build" / "dorv" / "dorv.so").read_bytes())
            self.assertEqual(make("uninstall", f"DESTDIR={stage}", "SYSTEM=1").returncode, 0)
            self.assertFalse(installed.exists())


    def test_the_package_says_where_it_belongs(self):
        # On a host without Wireshark 4.4 the package is built all the same,
        # with a note that it is not for this host.
        if NATIVE:
            self.skipTest("for a host without Wireshark 4.4")
        proc = make("deb")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.splitlines()[-1],
                         "Note: the package is for a host with Wireshark 4.4 (Debian 13); this host has none, and"
                         " dpkg -i would leave it half-installed here (it depends on libwireshark18).")


class Demo(unittest.TestCase):
    """`make demo CAPTURE=...` for any path a user may type."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="dorv entry."))   # a space in every path below
        cls.work.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def demo(self, capture, *args):
        return make("demo", f"CAPTURE={capture}", *args)

    def assert_decodes_the_sample(self, proc, capture):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        lines = after(proc.stdout, f"Decoding {capture} with the DORV plugin:")
        self.assertEqual(len(lines), 11, proc.stdout)
        self.assertTrue(lines[0].endswith(FIRST_SAMPLE_LINE), lines[0])

    def test_captures_anywhere(self):
        tmp = self.work
        shutil.copy(SAMPLE, tmp / "in a folder.pcapng")
        (tmp / "link.pcapng").symlink_to(tmp / "in a folder.pcapng")
        private = tmp / "private"
        private.mkdir(mode=0o700)
        shutil.copy(SAMPLE, private / "mine.pcapng")
        (private / "mine.pcapng").chmod(0o600)
        cases = [
            ("the sample, relative", "samples/dorv-sample.pcapng", None),
            ("a folder with a space", str(tmp / "in a folder.pcapng"), None),
            ("relative, outside the checkout", os.path.relpath(tmp / "in a folder.pcapng", CHECKOUT), None),
            ("a symlink", str(tmp / "link.pcapng"), None),
            ("unreadable to others", str(private / "mine.pcapng"), None),
        ]
        cases += [(f"in {folder}", None, folder) for folder in HOST_FOLDERS]
        for name, capture, folder in cases:
            with self.subTest(name):
                if folder is not None:
                    capture = host_file(folder, ".pcapng", self)
                    shutil.copy(SAMPLE, capture)
                self.assert_decodes_the_sample(self.demo(capture), capture)

    def test_bad_captures_get_one_line_naming_them(self):
        tmp = self.work
        (tmp / "empty.pcapng").write_bytes(b"")
        (tmp / "request.txt").write_bytes(NOT_A_CAPTURE)
        (tmp / "a folder").mkdir()
        cases = [
            (tmp / "a folder", f"with-plugin: {tmp}/a folder is a folder, not a capture file"),
            (Path("/"), "with-plugin: / is a folder, not a capture file"),
            (tmp / "empty.pcapng", f"with-plugin: {tmp}/empty.pcapng is empty, not a capture file"),
            (tmp / "missing.pcapng", f"with-plugin: no capture file {tmp}/missing.pcapng"),
            (tmp / "request.txt",
             f'tshark: The file "{tmp}/request.txt" isn\'t a capture file in a format TShark understands.'),
        ]
        for name, data, kind in NOT_PACKETS:
            (tmp / name).write_bytes(data)
            cases.append((tmp / name, f"with-plugin: {tmp}/{name} is not a capture file (Wireshark reads it as a"
                                      f' file of type "{kind}", which holds no packets)'))
        for capture, line in cases:
            with self.subTest(str(capture)):
                proc = self.demo(capture)
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(stderr_lines(proc), [line])
                self.assertNotIn("Decoding", proc.stdout)

    def test_no_dorv_names_the_ways_out_and_port_decodes_it(self):
        capture = self.work / "no dorv.pcapng"
        dorvcap.write_capture(str(capture), dorvcap.parse_description(NO_DORV), "pcapng")
        capture.chmod(0o644)
        proc = self.demo(capture)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(after(proc.stdout, "Decoding "), [
            f"No DORV datagram in {capture}: the heuristic recognises only the datagrams the README lists"
            f" (Decode As); if DORV runs on a known UDP port, decode it: make demo CAPTURE={capture} PORT=<port>"])
        proc = self.demo(capture, "PORT=9477")
        lines = after(proc.stdout, f"Decoding {capture} with the DORV plugin (UDP port 9477 as DORV):")
        self.assertEqual(len(lines), 1, proc.stdout)
        self.assertRegex(lines[0], r"10\.0\.0\.1 → 10\.0\.0\.2 +DORV \d+ Seq=0 Ack=0 Win=10 Len=1$")
        proc = self.demo(capture, "PORT=80")
        self.assertEqual(after(proc.stdout, "Decoding "), [
            f"No DORV datagram in {capture}: none on UDP port 80, and none that the heuristic recognises."])
        for target in ("demo", "wireshark"):
            for bad in ("abc", "0", "65536"):
                with self.subTest(target=target, port=bad):
                    proc = make(target, f"PORT={bad}")
                    self.assertEqual(stderr_lines(proc), [f"make {target}: PORT={bad} is not a UDP port number (1 to 65535)"])


class WithPlugin(unittest.TestCase):

    def test_the_readme_command_just_works(self):
        private = Private(self)
        proc = run(WITH_PLUGIN, "tshark", "-r", "samples/dorv-sample.pcapng", env=private.env())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.splitlines()[0].endswith(FIRST_SAMPLE_LINE), proc.stdout)
        private.check(self)

    def test_a_private_copy_is_named_as_given(self):
        # A file that the program could not read where it is (as root: one of
        # another user's private files) is handed over as a copy; the host's
        # message about it names the file as it was given, and the copy is gone.
        if not AS_ROOT:
            self.skipTest("needs root, to make a file of another user's")
        with tempfile.TemporaryDirectory(prefix="dorv entry.") as d:
            os.chmod(d, 0o700)
            capture = Path(d) / "request.txt"
            capture.write_bytes(NOT_A_CAPTURE)
            os.chown(capture, NOBODY, NOBODY)
            capture.chmod(0o600)
            private = Private(self)
            proc = run(WITH_PLUGIN, "tshark", "-r", capture, env=private.env())
            self.assertNotEqual(proc.returncode, 0)
            self.assertEqual(proc.stderr.splitlines(),
                             [f'tshark: The file "{capture}" isn\'t a capture file in a format TShark understands.'])
            private.check(self)

    def test_files_written_land_where_asked(self):
        # -w writes the file where it was asked for, owned by the caller: in
        # the checkout, in /tmp, in a folder of one's own, and as root in
        # folders that the build root does not show.
        private = Private(self)
        mine = Path(tempfile.mkdtemp(prefix="dorv-out."))
        self.addCleanup(shutil.rmtree, mine, ignore_errors=True)
        cases = [("the checkout, relative", Path(f"dorv-entry-{os.getpid()}.pcapng")),
                 ("/tmp", Path(f"/tmp/dorv-entry-{os.getpid()}.pcapng")),
                 ("a folder of one's own", mine / "out.pcapng")]
        cases += [(f"{folder}", host_file(folder, ".pcapng", self)) for folder in HOST_FOLDERS]
        for name, out in cases:
            with self.subTest(name):
                written = out if out.is_absolute() else CHECKOUT / out
                self.addCleanup(lambda w=written: w.unlink(missing_ok=True))
                proc = run(WITH_PLUGIN, "tshark", "-r", SAMPLE, "-Y", "dorv.seq == 1", "-w", out, env=private.env())
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertEqual(written.stat().st_uid, os.geteuid())
                rows = run(WITH_PLUGIN, "tshark", "-r", written, "-T", "fields", "-e", "dorv.seq",
                           env=private.env()).stdout.split()
                self.assertEqual(rows, ["1", "1", "1"])
        private.check(self)

    def test_as_an_unprivileged_user(self):
        # nobody, with no home: natively the host runs for it as for anyone.
        # (On a host without Wireshark 4.4 an ordinary user needs a home and
        # subordinate ids for its build roots: tests/test_ordinary_user.py.)
        if not AS_ROOT or not NATIVE:
            self.skipTest("needs root to become nobody, and Wireshark 4.4 here")
        user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        if run(*user, "test", "-x", WITH_PLUGIN, "-a", "-r", SAMPLE).returncode != 0:
            self.skipTest("the unprivileged user cannot reach this checkout")
        proc = run(*user, WITH_PLUGIN, "tshark", "-r", SAMPLE, env=clean_env(HOME="/nonexistent"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.splitlines()[0].endswith(FIRST_SAMPLE_LINE), proc.stdout)


def have_gui():
    if NATIVE:
        missing = [t for t in Display.TOOLS if shutil.which(t) is None]
        return (not missing, f"needs {', '.join(missing)} (the build root's gui profile has them)")
    return (True, "")


class Gui(unittest.TestCase):
    """Wireshark's Qt GUI of the build root (or this host's) with the build
    tree's plugin, on the display of a user."""

    @classmethod
    def setUpClass(cls):
        ok, why = have_gui()
        if not ok:
            raise unittest.SkipTest(why)
        cls.x = Display()
        cls.work = Path(tempfile.mkdtemp(prefix="dorv gui."))
        cls.work.chmod(0o700)   # nobody else can read the captures here
        cls.capture = cls.work / "gui-sample.pcapng"
        shutil.copy(SAMPLE, cls.capture)
        cls.capture.chmod(0o600)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def start(self, cmd, env):
        gui = subprocess.Popen([str(c) for c in cmd], cwd=CHECKOUT, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)

        def stop():
            if gui.poll() is None:
                os.killpg(gui.pid, signal.SIGTERM)
                gui.communicate(timeout=60)
        self.addCleanup(stop)
        return gui

    def quit(self, gui, window):
        self.x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"])
        try:
            out, _ = gui.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(gui.pid, signal.SIGTERM)
            out, _ = gui.communicate(timeout=60)
            self.fail(f"Wireshark did not quit on Ctrl+Q:\n{out}")
        return out

    def visible_dorv_items(self):
        """Edit > Copy > All Visible Items of the selected packet, from its
        DORV line on: the tree as the user sees it, expanded items only."""
        self.x.client(["xdotool", "key", "ctrl+alt+shift+a"])
        time.sleep(0.5)
        lines = self.x.client(["xclip", "-o", "-selection", "clipboard"]).splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("Velkomar Transport Protocol"))
        return lines[start:]

    def test_make_wireshark_opens_your_capture_and_keeps_its_settings(self):
        # Its configuration lives in one folder of the user's that outlives
        # the run: the window's size chosen in one run is there in the next.
        private = Private(self)
        config = Path(tempfile.mkdtemp(prefix="dorv-config."))
        self.addCleanup(shutil.rmtree, config, ignore_errors=True)
        env = self.x.env(private, XDG_CONFIG_HOME=str(config))
        sizes = []
        for size in ((1000, 700), None):
            gui = self.start(["make", "--no-print-directory", "wireshark", f"CAPTURE={self.capture}"], env)
            window = self.x.window(r"^gui-sample\.pcapng")
            time.sleep(1)
            sizes.append(self.x.size(window))
            if size:
                self.x.client(["xdotool", "windowsize", "--sync", window, *map(str, size)])
                time.sleep(0.5)
            out = self.quit(gui, window)
            self.assertEqual(gui.returncode, 0, out)
        self.assertEqual(sizes[1], (1000, 700), sizes)
        self.assertIn("gui.geometry_main_width: 1000", (config / "dorv-wireshark-4.4" / "recent_common").read_text())
        private.check(self)

    def test_no_display_and_no_cookie_are_said_before_qt_starts(self):
        private = Private(self)
        elsewhere = Path(tempfile.mkdtemp(prefix="dorv-nodisplay."))
        self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
        missing = elsewhere / "no-cookie"
        cases = [
            ({"DISPLAY": ""}, "with-plugin: no X display: DISPLAY is not set (run this in your desktop session,"
                              " or over ssh -X; make demo needs no display)"),
            ({"DISPLAY": ":399", "XAUTHORITY": str(self.x.cookie)},
             "with-plugin: no X server on display :399 (no socket /tmp/.X11-unix/X399)"),
            ({"DISPLAY": self.x.display, "XAUTHORITY": str(missing)},
             f"with-plugin: the X server on display {self.x.display} refused the connection: no authority cookie"
             f" for it (there is no file {missing})"),
        ]
        for extra, line in cases:
            with self.subTest(line):
                proc = run(WITH_PLUGIN, "wireshark", "-r", self.capture, env=private.env(**extra), timeout=120)
                self.assertEqual((proc.returncode, proc.stderr.splitlines()), (2, [line]))
        private.check(self)

    def test_plugin_active_and_the_shared_expansion(self):
        # "-Y dorv" is a DORV-only display filter: without the plugin the
        # filter is refused and the file is not opened, so the title never
        # shows its name.
        private = Private(self)
        gui = self.start([WITH_PLUGIN, "wireshark", "-o", "gui.layout_type:1", "-r", self.capture, "-Y", "dorv",
                          "-g", "10"], self.x.env(private))
        window = self.x.window(r"^gui-sample\.pcapng")
        self.x.client(["xdotool", "windowmove", "--sync", window, "0", "0", "windowsize", "--sync", window,
                       "1280", "960"])
        time.sleep(1)
        # Frame 10: into the packet details (a click on its empty part), down
        # to the DORV line, View > Expand Subtrees.
        self.x.client(["xdotool", "mousemove", "640", "600", "click", "1"])
        time.sleep(0.3)
        self.x.client(["xdotool", "key", "Down", "Down", "Down", "Down", "Down", "shift+Right"])
        time.sleep(0.5)
        self.assertEqual(self.visible_dorv_items(), [
            "Velkomar Transport Protocol, Seq: 0, Ack: 1, Win: 500",
            "    Base Header",
            "        Sequence Number: 0",
            "        Acknowledgment Number: 1",
            "        Receive Window: 500",
            "        Next Header: FIN/RST Header (2)",
            "    FIN/RST Header, Error Code: 3",
            "        Length: 26",
            "        Error Code: Unwilling to establish a connection (3)",
            "        Error Message: not accepting connections",
            "        Next Header: No additional Header (0)",
        ])
        # Frame 11 (Go > Next Packet): its DORV subtrees open by themselves,
        # except the malformed FIN/RST header, which carries the expert entry.
        self.x.client(["xdotool", "key", "ctrl+Down"])
        time.sleep(1)
        self.assertEqual(self.visible_dorv_items(), [
            "Velkomar Transport Protocol, Seq: 1, Ack: 1, Win: 10",
            "    Base Header",
            "        Sequence Number: 1",
            "        Acknowledgment Number: 1",
            "        Receive Window: 10",
            "        Next Header: FIN/RST Header (2)",
            "    FIN/RST Header",
        ])
        # Opening that header (the last line: Down as far as it goes, then
        # one level) opens it in every packet shown afterwards: back to
        # frame 10 and forth.
        self.x.client(["xdotool", "mousemove", "640", "600", "click", "1"])
        time.sleep(0.3)
        self.x.client(["xdotool", "key", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down",
                       "Down", "Right"])
        time.sleep(0.5)
        self.x.client(["xdotool", "key", "ctrl+Up"])
        time.sleep(1)
        self.x.client(["xdotool", "key", "ctrl+Down"])
        time.sleep(1)
        self.assertEqual(self.visible_dorv_items()[-3:], [
            "    FIN/RST Header",
            "        Length: 9",
            "        [Expert Info (Error/Malformed): Expected 9 bytes of extension data, but only got 2]",
        ])
        out = self.quit(gui, window)
        self.assertEqual(gui.returncode, 0, out)
        private.check(self)


if __name__ == "__main__":
    unittest.main(verbosity=2)
