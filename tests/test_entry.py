#!/usr/bin/env python3
"""The ways into the plugin, as a user meets them: a bare `make`, `make help`,
`make demo` on captures anywhere, `tools/with-plugin` reading and writing
files anywhere, `make install` and `make deb` where they make sense, and
Wireshark's GUI on the user's own X display (`make wireshark`); and the
build roots as a boundary: no capability inside, a root that no path makes
writable, every fault answered in one line.

These run on whatever host runs them: natively where Wireshark 4.4 is (inside
the build root under `make check`, or on a Debian 13 host), and, on a host
without it, on that host itself (`make check` runs this file there first
with `python3 tests/test_entry.py`), where the tools must enter the build
root by themselves.  Standard library only, for the host may have no pytest;
pytest runs it as well.  tests/test_ordinary_user.py walks the same ways as
an ordinary user on a fresh clone.
"""

import difflib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import unittest
from pathlib import Path

from ways_in import (AS_ROOT, BUILD_ROOT, CHECKOUT, FIRST_SAMPLE_LINE, NATIVE, NOBODY, SAMPLE, SAMPLE_FRAMES,
                     TIMEOUT, WITH_PLUGIN, Display, Sender, after, clean_env, make, run, stderr_lines, wait_for)

NOT_A_CAPTURE = b"GET / HTTP/1.1\r\n\r\n"
# Files that Wireshark opens although they hold no packets, and the type it
# reads each as: a picture, a program, a six-byte text.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108020000009077"
                    "53de0000000c4944415478da63f8cfc000000301010018dd8db00000000049454e44ae426082")
NOT_PACKETS = [("picture.png", PNG, "mime"), ("program", Path(shutil.which("true")).read_bytes(), "mime"),
               ("note.txt", b"hello\n", "mp4")]
NO_DORV = "A = 10.0.0.1:40001\nB = 10.0.0.2:9477\nA > B raw=00000000000000000a00ff\n"
# Where files may be placed as root, outside the folders the build root
# shows by default: the top folder, a folder of the root's own, a shared
# sticky one and one the root does not have.
HOST_FOLDERS = ([Path("/"), Path("/etc"), Path("/var/tmp"), Path("/srv")]
                if AS_ROOT and os.access("/etc", os.W_OK) else [])
IN_A_BUILD_ROOT = not NATIVE or os.environ.get("DORV_IN_BUILD_ROOT") == "1"
# Values a user may give make, one for each way a value can go wrong in a
# recipe: a quote, a space, shell code ({ran} is the file it would make), a
# dollar, a backslash, a line break, a leading dash.
ODD_VALUES = [("a quote", "it's"), ("a space", "two words"),
              ("code", "$(touch {ran})`touch {ran}`;touch {ran}"), ("a dollar", "a$b$"),
              ("a backslash", "back\\slash"), ("a line break", "line\nbreak"), ("a dash", "-rf")]


class Private:
    """A run of tools/with-plugin that must leave nothing behind: it gets a
    TMPDIR of its own, which must be empty afterwards (nothing is copied)."""

    def __init__(self, test):
        self.tmpdir = Path(tempfile.mkdtemp(prefix="dorv-tmp."))
        self.tmpdir.chmod(0o755)
        test.addCleanup(shutil.rmtree, self.tmpdir, ignore_errors=True)

    def env(self, **extra):
        return clean_env(TMPDIR=str(self.tmpdir), **extra)

    def check(self, test):
        test.assertEqual(sorted(os.listdir(self.tmpdir)), [])


def bash_quoted(value):
    """value as bash's printf %q writes it: how the tools show a name that
    holds a control character, on one line."""
    return subprocess.run(["bash", "-c", 'printf %q "$1"', "bash", value], capture_output=True, text=True,
                          check=True).stdout


def host_file(folder, suffix, test):
    """A fresh name in folder, removed after the test: unique, so that two
    suites at once do not collide and nobody else's file is in the way."""
    fd, name = tempfile.mkstemp(prefix="dorv-entry-", suffix=suffix, dir=folder)
    os.close(fd)
    os.unlink(name)
    test.addCleanup(lambda: Path(name).unlink(missing_ok=True))
    return Path(name)


def path_without(test, *programs):
    """A folder to be PATH, with every program of the usual folders but
    programs."""
    folder = private_folder(test)
    for place in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin", os.path.dirname(sys.executable)):
        for program in Path(place).iterdir() if Path(place).is_dir() else ():
            if program.name not in programs and not (folder / program.name).exists():
                (folder / program.name).symlink_to(program)
    return folder


def copy_of_the_checkout(test, parent=None, owner=None):
    """The checkout's tracked files in a folder of their own (owned by
    owner), without build output; where there is no git (in a build root),
    every file but git's and the build output."""
    clone = private_folder(test, parent=parent) / "checkout"
    if shutil.which("git") is None:
        shutil.copytree(CHECKOUT, clone, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build", "build-*", "__pycache__", ".pytest_cache"))
    else:
        files = subprocess.run(["git", "ls-files", "-z"], cwd=CHECKOUT, capture_output=True, check=True).stdout
        for name in filter(None, files.split(b"\0")):
            target = clone / os.fsdecode(name)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(CHECKOUT / os.fsdecode(name), target, follow_symlinks=False)
    if owner is not None:
        subprocess.run(["chown", "-R", f"{owner}:{owner}", str(clone)], check=True)
    return clone


def private_folder(test, parent=None, mode=0o755):
    d = Path(tempfile.mkdtemp(prefix="dorv-entry.", dir=parent))
    d.chmod(mode)
    test.addCleanup(shutil.rmtree, d, ignore_errors=True)
    return d


class Make(unittest.TestCase):

    def test_bare_make_only_builds(self):
        # Dry run: which commands the default goal stands for.
        commands = make("-n").stdout
        if NATIVE:
            self.assertRegex(commands, r"(?m)^flock 'build/\.lock' .*cmake --build \"\$1\" --parallel \"\$3\"'"
                                       r" sh 'build' '\w+' '\d+'$")
        else:
            self.assertRegex(commands, r'(?m) tools/build-root +--profile base run "\$\{shows\[@\]\}"'
                                       r' -- make --no-print-directory all$')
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

    def test_make_clean_removes_exactly_its_folder(self):
        # In a copy of the checkout: make clean BUILD=... removes that folder
        # and nothing else (not the words of its name, not build/), and make
        # help names it as it is.  A name that no recipe can take (a line
        # break; a backslash, which CMake reads as /) is refused in one line,
        # and nothing is removed.
        clone = copy_of_the_checkout(self)
        ran = private_folder(self) / "ran"
        (clone / "build").mkdir()
        for what, value in [("the user's case", "scratch/my build"), *ODD_VALUES]:
            with self.subTest(what):
                name = value.format(ran=ran)
                folder = clone / "scratch" / name
                folder.mkdir(parents=True)
                bystanders = {clone / "scratch" / word for word in name.split() if "/" not in word} - {folder}
                for other in bystanders:
                    other.mkdir(parents=True, exist_ok=True)
                build = f"scratch/{name}"
                proc = make("clean", f"BUILD={build}", cwd=clone)
                if what in ("a line break", "a backslash"):
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                    self.assertRegex(proc.stderr, r"^Makefile:\d+: \*\*\* BUILD=scratch/"
                                                  r"(line\\nbreak holds a line break|back\\slash holds a backslash)")
                    self.assertTrue(folder.exists())
                else:
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertFalse(folder.exists())
                    self.assertEqual(make("help", f"BUILD={build}", cwd=clone).stdout.splitlines()[1],
                                     f"  make all{' ' * 18}build the plugin (the default): {build}/dorv/dorv.so")
                for other in (*bystanders, clone / "build"):
                    self.assertTrue(other.is_dir(), other)
                self.assertFalse(ran.exists())
                shutil.rmtree(clone / "scratch")

    def test_builds_and_stages_with_odd_names(self):
        # The module built into a folder whose name holds a quote, a space,
        # a dollar and shell code is where make says; make install stages it
        # below each odd DESTDIR (a line break too: DESTDIR reaches the
        # installer through the environment) and says where, and uninstall
        # removes it; no value runs as code.
        work = private_folder(self)
        ran = work / "ran"
        build = work / "it's a $(touch {ran}) `touch {ran}`".format(ran=ran)
        proc = make(f"BUILD={build}")
        self.assertEqual(proc.returncode, 0, proc.stdout[-2000:] + proc.stderr)
        self.assertRegex(proc.stdout, rf"(?m)^Built {re.escape(str(build))}/dorv/dorv\.so ")
        module = (build / "dorv" / "dorv.so").read_bytes()
        for what, value in ODD_VALUES:
            with self.subTest(what):
                stage = work / "stage" / value.format(ran=ran)
                proc = make("install", f"DESTDIR={stage}", "SYSTEM=1", f"BUILD={build}")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                [installed] = [p for p in (work / "stage").rglob("dorv.so")]
                self.assertEqual(installed.read_bytes(), module)
                self.assertTrue(installed.is_relative_to(stage))
                shown = str(installed) if str(installed).isprintable() else repr(str(installed))
                self.assertEqual(proc.stdout.splitlines()[-1], f"Installed {shown}")
                proc = make("uninstall", f"DESTDIR={stage}", "SYSTEM=1")
                self.assertEqual((proc.returncode, proc.stdout.splitlines()[-1]), (0, f"Removed {shown}"))
                self.assertFalse(installed.exists())
                shutil.rmtree(work / "stage")
        self.assertFalse(ran.exists())

    def test_counts_and_one_line_values_are_refused_in_one_line(self):
        # A count that is not a whole number of 1 or more, a value that a
        # recipe pastes that holds a line break, and pytest arguments with a
        # quote left open: one line before anything runs, for the target
        # that takes the value.
        work = private_folder(self)
        ran = work / "ran"
        counts = [("JOBS", "all"), ("FUZZ_TIME", "fuzz"), ("FUZZ_JOBS", "fuzz-smoke"), ("FUZZ_COUNT", "fuzz-captures"),
                  ("BENCH_PACKETS", "bench"), ("BENCH_RUNS", "bench"), ("BENCH_JOBS", "bench")]
        cases = [(name, goal, value, r"is not a whole number of .*, 1 or more")
                 for name, goal in counts for value in ("0", "two", "1 2", f"1;touch {ran}", f"$(touch {ran})", "1\n2")]
        cases += [("BUILD", "all", "a\nb", r"holds a line break"), ("WERROR", "all", "ON\nOFF", r"holds a line break"),
                  ("BENCH_COMMIT", "bench-smoke", "a\nb", r"holds a line break"),
                  ("PYTEST_ARGS", "check", "-k 'open", r"leaves a quote open")]
        for name, goal, value, why in cases:
            with self.subTest(name=name, value=value):
                proc = make(goal, f"{name}={value}")
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                shown = re.escape(value.replace("\n", "\\n"))
                self.assertRegex(proc.stderr, rf"^\S+:\d+: \*\*\* {name}={shown} {why}")
                self.assertEqual(proc.stdout, "")
                self.assertFalse(ran.exists())

    def test_pytest_arguments_reach_pytest_as_words(self):
        # PYTEST_ARGS is split as a shell would split it, and nothing in it
        # runs: here it selects one test, with shell code in an argument.
        if not NATIVE:
            self.skipTest("the suite runs natively (on a host without Wireshark 4.4: in the native root)")
        ran = private_folder(self) / "ran"
        proc = make("check", f"PYTEST_ARGS=--co -q -k test_sample_is_written_from_its_description"
                             f" --deselect 'it'\\''s $(touch {ran}) `touch {ran}`'",
                    env=clean_env(DORV_SUITE_RUN=f"values-{os.getpid()}"))
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:] + proc.stderr)
        self.assertIn("tests/test_dorvcap.py::test_sample_is_written_from_its_description", proc.stdout)
        self.assertFalse(ran.exists())

    def test_values_reach_the_build_root_as_given(self):
        # Quotes and a dollar in a variable handed on to the make inside;
        # on a host with 4.4 they stay in this make.
        proc = make("all", "PYTEST_ARGS=-k 'a or b' -o x=$y")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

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

    def test_the_package_check_ignores_your_wireshark_settings(self):
        # A user's own columns change what tshark prints; the package's
        # check runs tshark as a fresh user of the package would.
        if IN_A_BUILD_ROOT and NATIVE:
            self.skipTest("make deb-check makes a build root of its own: run from the host")
        missing = [tool for tool in ("mmdebstrap", "bwrap", *(() if AS_ROOT else ("newuidmap",)))
                   if shutil.which(tool) is None]
        if NATIVE and missing:
            self.skipTest(f"make deb-check installs the package into a Debian 13 root of its own, which needs"
                          f" {', '.join(missing)} (mmdebstrap, bubblewrap and uidmap; a host with Wireshark 4.4 needs"
                          " them for nothing else)")
        home = private_folder(self)
        (home / ".config" / "wireshark").mkdir(parents=True)
        (home / ".config" / "wireshark" / "preferences").write_text('gui.column.format: "No.", "%m", "Info", "%i"\n')
        proc = make("deb-check", env=clean_env(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config")))
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:] + proc.stderr[-3000:])
        self.assertIn("check-deb: OK", proc.stdout)


class Demo(unittest.TestCase):
    """`make demo CAPTURE=...` for any path a user may type."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="dorv entry."))   # a space in every path below
        cls.work.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def demo(self, capture, *args, **kw):
        return make("demo", f"CAPTURE={capture}", *args, **kw)

    def assert_decodes_the_sample(self, proc, capture):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        lines = after(proc.stdout, f"Decoding {capture} with the DORV plugin:")
        self.assertEqual(len(lines), SAMPLE_FRAMES, proc.stdout)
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
                private_tmp = Private(self)
                if folder is not None:
                    capture = host_file(folder, ".pcapng", self)
                    shutil.copy(SAMPLE, capture)
                self.assert_decodes_the_sample(self.demo(capture, env=private_tmp.env()), capture)
                private_tmp.check(self)

    def test_names_are_taken_as_given(self):
        # Whatever a file's name holds is the file's: make expands nothing of
        # a CAPTURE, whether given on its command line or in the
        # environment, and the tools take it whole, one that starts with -
        # too (relative to the checkout).  A name with a line break is shown
        # quoted on one line, or refused in one line.
        ran = self.work / "ran"
        values = [*ODD_VALUES, ("make's code", "$(shell touch {ran})")]
        for what, value in values:
            with self.subTest(what):
                name = value.format(ran=ran).replace("/", "_") + f"-{os.getpid()}.pcapng"
                odd = CHECKOUT / name if what == "a dash" else self.work / name
                shutil.copy(SAMPLE, odd)
                self.addCleanup(odd.unlink, missing_ok=True)
                capture = odd.name if what == "a dash" else str(odd)
                for proc in (self.demo(capture), make("demo", env=clean_env(CAPTURE=capture))):
                    if "\n" in capture and proc.returncode != 0:
                        self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
                    else:
                        self.assert_decodes_the_sample(proc, bash_quoted(capture) if "\n" in capture else capture)
        probe = f"{self.work}/$(shell touch {ran})none.pcapng"
        proc = self.demo(probe)
        self.assertEqual(stderr_lines(proc), [f"with-plugin: no capture file {probe}"])
        self.assertFalse(ran.exists())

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
            (Path("/dev/zero"),
             'tshark: The file "/dev/zero" is a "special file" or socket or other non-regular file.'),
        ]
        for name, data, kind in NOT_PACKETS:
            (tmp / name).write_bytes(data)
            cases.append((tmp / name, f"with-plugin: {tmp}/{name} is not a capture file (Wireshark reads it as a"
                                      f' file of type "{kind}", which holds no packets)'))
        for capture, line in cases:
            with self.subTest(str(capture)):
                private = Private(self)
                proc = self.demo(capture, env=private.env())
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(stderr_lines(proc), [line])
                self.assertNotIn("Decoding", proc.stdout)
                private.check(self)

    def test_standard_input_streams_through(self):
        # Nothing is copied: a capture on a pipe is decoded as it comes, and
        # a stream of zeros, however long, is refused without filling TMPDIR.
        private = Private(self)
        with open(SAMPLE, "rb") as sample:
            self.assert_decodes_the_sample(self.demo("/dev/stdin", stdin=sample, env=private.env()), "/dev/stdin")
        zeros = subprocess.Popen(["head", "-c", "2000000000", "/dev/zero"], stdout=subprocess.PIPE)
        proc = self.demo("/dev/stdin", stdin=zeros.stdout, env=private.env())
        zeros.stdout.close()
        zeros.wait()
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
        self.assertRegex(stderr_lines(proc)[0], r"^tshark: The (file \"/dev/stdin\"|standard input) ")
        private.check(self)

    def test_no_dorv_names_the_ways_out_and_port_decodes_it(self):
        capture = self.work / "no dorv.pcapng"
        written = run(CHECKOUT / "tools" / "dorvcap.py", "-", capture, input=NO_DORV)
        self.assertEqual(written.returncode, 0, written.stderr)
        capture.chmod(0o644)
        proc = self.demo(capture)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(after(proc.stdout, "Decoding "), [
            f"No DORV datagram in {capture}: the heuristic recognises only the datagrams the README lists"
            f" (Decode As); if DORV runs on a known UDP port, decode it: make demo CAPTURE={capture} PORT=<port>"])
        proc = self.demo(capture, "PORT=9477")
        lines = after(proc.stdout, f"Decoding {capture} with the DORV plugin (UDP port 9477 as DORV):")
        self.assertEqual(len(lines), 1, proc.stdout)
        self.assertRegex(lines[0], r"10\.0\.0\.1 → 10\.0\.0\.2 +DORV \d+ Seq=")
        proc = self.demo(capture, "PORT=80")
        self.assertEqual(after(proc.stdout, "Decoding "), [
            f"No DORV datagram in {capture}: none on UDP port 80, and none that the heuristic recognises."])
        ran = self.work / "ran"
        for target in ("demo", "wireshark"):
            for bad in ("abc", "0", "65536", "-1", "it's", f"$(touch {ran})", "1\n2"):
                with self.subTest(target=target, port=bad):
                    proc = make(target, f"PORT={bad}", env=clean_env(DISPLAY=":0"))
                    shown = bad if bad.isprintable() else bash_quoted(bad)
                    self.assertEqual(stderr_lines(proc),
                                     [f"make {target}: PORT={shown} is not a UDP port number (1 to 65535)"])
        self.assertFalse(ran.exists())


class WithPlugin(unittest.TestCase):

    def test_the_readme_command_just_works(self):
        private = Private(self)
        proc = run(WITH_PLUGIN, "tshark", "-r", "samples/dorv-sample.pcapng", env=private.env())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.splitlines()[0].endswith(FIRST_SAMPLE_LINE), proc.stdout)
        private.check(self)

    def test_help(self):
        proc = run(WITH_PLUGIN, "--help")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertIn("usage: tools/with-plugin [--no-plugin] [WRAPPER...] PROGRAM [ARGS...]", proc.stdout)

    def test_files_in_every_spelling(self):
        # tshark's own ways of naming the file to read and to write: bundled
        # short options, values glued on, long options with = or apart; as
        # root, in folders that the build root does not show by default.
        folder = private_folder(self, parent="/srv" if AS_ROOT and os.access("/srv", os.W_OK) else None)
        capture = folder / "in.pcapng"
        shutil.copy(SAMPLE, capture)
        spellings = [["-nr", capture], [f"-nr{capture}"], ["-r", capture], [f"-r{capture}"],
                     [f"--read-file={capture}"], ["--read-file", capture], ["-qnr", capture, "-P"]]
        for spelling in spellings:
            with self.subTest(spelling):
                out = folder / "out.pcapng"
                proc = run(WITH_PLUGIN, "tshark", *spelling, "-Y", "dorv.seq == 1", f"-w{out}")
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                rows = run(WITH_PLUGIN, "tshark", "-qnr", out, "-T", "fields", "-e", "dorv.seq").stdout.split()
                self.assertEqual(rows, ["1", "1", "1"])
                out.unlink()

    def test_without_python3_one_line(self):
        # Both tools start as a small shell script that finds python3.
        no_python = path_without(self, "python3")
        for tool, args in ((WITH_PLUGIN, ("tshark", "-v")), (BUILD_ROOT, ("run", "--", "true"))):
            with self.subTest(tool.name):
                proc = run(tool, *args, env=clean_env(PATH=str(no_python)))
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (2, "", f"{tool.name}: needs python3 on this host: sudo apt install python3\n"))

    def test_names_with_a_line_break_or_a_tab(self):
        # Names pass as arguments, never as lines: such a capture is read
        # and such an output written, and a missing one is named in one line.
        folder = private_folder(self)
        capture = folder / "odd\nname.pcapng"
        shutil.copy(SAMPLE, capture)
        out = folder / "out\tput.pcapng"
        proc = run(WITH_PLUGIN, "tshark", "-r", capture, "-Y", "dorv.seq == 1", "-w", out)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        rows = run(WITH_PLUGIN, "tshark", "-r", out, "-T", "fields", "-e", "dorv.seq").stdout.split()
        self.assertEqual(rows, ["1", "1", "1"])
        proc = run(WITH_PLUGIN, "tshark", "-r", folder / "no\nsuch.pcapng")
        self.assertEqual((proc.returncode, proc.stderr),
                         (2, f"with-plugin: no capture file {folder}/no\\nsuch.pcapng\n"))

    def test_another_users_private_capture_as_root(self):
        # A file that the program cannot read where it is (as root: one of
        # another user's private files) reaches tshark through a pipe, with
        # no copy; the host's message about it names the file as it was given.
        if not AS_ROOT:
            self.skipTest("needs root, to make a file of another user's")
        folder = private_folder(self, mode=0o700)
        for data, expected in ((SAMPLE.read_bytes(), None), (NOT_A_CAPTURE, "isn't")):
            with self.subTest(expected or "a capture"):
                capture = folder / "theirs.pcapng"
                capture.write_bytes(data)
                os.chown(capture, NOBODY, NOBODY)
                capture.chmod(0o600)
                private = Private(self)
                proc = run(WITH_PLUGIN, "tshark", "-r", capture, env=private.env())
                if expected:
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                    self.assertIn("isn't a capture file", proc.stderr)
                else:
                    self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                    self.assertTrue(proc.stdout.splitlines()[0].endswith(FIRST_SAMPLE_LINE), proc.stdout)
                private.check(self)

    def test_files_written_land_where_asked(self):
        # -w writes the file where it was asked for, owned by the caller: in
        # the checkout, in /tmp, in a folder of one's own, and as root in
        # folders that the build root does not show by default.
        private = Private(self)
        mine = private_folder(self)
        in_checkout = host_file(CHECKOUT, ".pcapng", self)
        cases = [("the checkout, relative", in_checkout.relative_to(CHECKOUT)),
                 ("/tmp", private_folder(self, parent="/tmp") / "out.pcapng"),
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

    def test_another_users_link_in_a_sticky_folder_is_not_followed(self):
        # A link of nobody's in /var/tmp pointing at a private file of root's:
        # root's tshark must not write through it (the kernel's
        # protected_symlinks), and says so naming the path it was given.
        if not AS_ROOT:
            self.skipTest("needs root, to make a link of another user's")
        if Path("/proc/sys/fs/protected_symlinks").read_text().strip() != "1":
            self.skipTest("fs.protected_symlinks is off on this machine")
        folder = private_folder(self, mode=0o700)
        secret = folder / "secret"
        secret.write_bytes(b"root's own\n")
        secret.chmod(0o600)
        link = host_file("/var/tmp", ".pcapng", self)
        link.symlink_to(secret)
        os.lchown(link, NOBODY, NOBODY)
        proc = run(WITH_PLUGIN, "tshark", "-r", SAMPLE, "-w", link)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertIn(str(link), proc.stderr)
        self.assertEqual(secret.read_bytes(), b"root's own\n")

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

    def test_nothing_outlives_a_killed_with_plugin(self):
        # tshark waits on a FIFO that nobody writes; SIGKILL of with-plugin
        # alone (not of its group) takes tshark and everything around it.
        # Its private folder, which a killed script cannot remove, is made
        # in this test's own (TMPDIR).
        folder = private_folder(self)
        fifo = folder / "never-written"
        os.mkfifo(fifo)
        proc = subprocess.Popen([str(WITH_PLUGIN), "tshark", "-r", str(fifo)], cwd=CHECKOUT,
                                env=clean_env(TMPDIR=str(folder)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        wait_for(lambda: "tshark" in commands_naming(fifo).values(), "tshark waiting on the FIFO")
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=TIMEOUT)
        wait_for(lambda: not commands_naming(fifo), "everything of with-plugin ending")


def commands_naming(path):
    """{pid: program name} of the running processes whose command line names
    path (zombies, which have ended, left out)."""
    found = {}
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(path).encode() in (entry / "cmdline").read_bytes():
                name, state = (entry / "stat").read_text().rsplit(")", 1)
                if not state.strip().startswith("Z"):
                    found[int(entry.name)] = name.split("(", 1)[1]
        except OSError:
            pass
    return found


@unittest.skipIf(NATIVE, "the build roots are for a host without Wireshark 4.4")
class BuildRoot(unittest.TestCase):
    """The build root as a boundary, from the host: what a command inside can
    do, and the one line of every fault."""

    def inside(self, *cmd, profile="base", options=()):
        return run(BUILD_ROOT, "--profile", profile, "run", *options, "--", *cmd)

    def test_no_capability_inside(self):
        for options in ((), ("--writable",)):
            with self.subTest(options):
                proc = self.inside("sh", "-c", "grep -E '^Cap(Eff|Prm|Amb)' /proc/self/status; cat /proc/self/uid_map;"
                                   " mount -t tmpfs none /boot && echo MOUNTED",
                                   profile="deb-check" if options else "base", options=options)
                caps = dict(line.split(":\t") for line in proc.stdout.splitlines() if line.startswith("Cap"))
                self.assertEqual(set(caps.values()), {"0000000000000000"}, proc.stdout)
                self.assertNotIn("MOUNTED", proc.stdout)
                self.assertNotRegex(proc.stdout, r"\s0\s+0\s+4294967295")

    def test_the_root_is_read_only_by_every_path(self):
        root = run(BUILD_ROOT, "path").stdout.strip()
        self.assertTrue(Path(root, "usr/bin/tshark").exists(), root)
        for path in ("/usr/bin/dorv-probe", f"{root}/usr/bin/dorv-probe"):
            with self.subTest(path):
                proc = self.inside("touch", path)
                self.assertNotEqual(proc.returncode, 0)
                self.assertFalse(Path(root, "usr/bin/dorv-probe").exists())

    def test_only_what_is_shown_is_seen(self):
        # No host network, IPC, /sys or display; a home of the sandbox's own
        # at HOME's path (tests/test_sandbox.py checks the README's list).
        proc = self.inside("sh", "-c", "cat /proc/net/dev; ls /sys; echo DISPLAY=$DISPLAY; ls -d /tmp $HOME",
                           options=())
        interfaces = [line.split(":")[0].strip() for line in proc.stdout.splitlines() if ":" in line
                      and not line.startswith(("Inter", " face", "DISPLAY", "/"))]
        self.assertEqual(interfaces, ["lo"], proc.stdout)
        self.assertIn("ls: cannot access '/sys'", proc.stderr)
        self.assertIn("DISPLAY=\n", proc.stdout)
        self.assertIn(os.environ.get("HOME", "/"), proc.stdout)

    def test_ctrl_c_reaches_the_command_inside(self):
        proc = subprocess.Popen([str(BUILD_ROOT), "run", "--", "sh", "-c",
                                 'trap "echo interrupted; exit 3" INT; echo started; while :; do sleep 0.1; done'],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        self.assertEqual(proc.stdout.readline(), "started\n")
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, out, err), (3, "interrupted\n", ""))

    def test_a_host_path_shown_at_its_own_path(self):
        # Below a folder of the root's own (a CI workspace under /var/lib, a
        # capture in /etc), and a refusal where it would hide the root's.
        if not AS_ROOT:
            self.skipTest("needs root, to write below /var/lib and /etc")
        folder = private_folder(self, parent="/var/lib")
        (folder / "f").write_text("here\n")
        probe = host_file("/etc", ".txt", self)
        probe.write_text("there\n")
        proc = self.inside("sh", "-c", f"cat {folder}/f {probe}; touch {folder}/g",
                           options=("--show", str(folder), "--show", f"{probe}:ro"))
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "here\nthere\n", ""))
        self.assertTrue((folder / "g").exists())
        proc = self.inside("true", options=("--show", "/usr/share/doc"))
        self.assertEqual((proc.returncode, stderr_lines(proc)), (1, [
            "build-root: cannot show /usr/share/doc inside the build root:"
            " it would hide the root's own /usr/share/doc"]))

    def test_a_checkout_below_a_folder_of_the_roots(self):
        if not AS_ROOT:
            self.skipTest("needs root, to write below /var/lib")
        clone = copy_of_the_checkout(self, parent="/var/lib")
        (clone / "build" / "dorv").mkdir(parents=True)
        shutil.copy(CHECKOUT / "build" / "dorv" / "dorv.so", clone / "build" / "dorv")
        proc = run(clone / "tools" / "with-plugin", "tshark", "-r", "samples/dorv-sample.pcapng", cwd=clone)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.splitlines()[0].endswith(FIRST_SAMPLE_LINE), proc.stdout)

    def test_a_full_disk_and_a_read_only_cache_get_one_line(self):
        if not AS_ROOT:
            self.skipTest("needs root, for a mount namespace of its own")
        folder = private_folder(self, mode=0o700)
        cases = [
            ("mount -t tmpfs -o size=20m none {d}", "deb-check",
             r"^build-root: not enough disk for the deb-check root: it needs about \d+ MB in {d}/cache, which has"
             r" \d+ MB free; free some, or set DORV_ROOT_CACHE to a folder on another disk$"),
            ("mkdir -m 700 {d}/cache && mount --bind {d} {d} && mount -o remount,bind,ro {d}", "deb-check",
             r"^build-root: cannot write to the cache {d}/cache \(a read-only file system\?\), and the deb-check"
             r" root is not there; set DORV_ROOT_CACHE to a writable folder$"),
        ]
        for setup, profile, line in cases:
            with self.subTest(setup):
                d = str(folder / "mnt")
                os.makedirs(d, exist_ok=True)
                script = setup.format(d=d) + f" && exec {BUILD_ROOT} --profile {profile} ensure"
                proc = run("unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                           env=clean_env(DORV_ROOT_CACHE=f"{d}/cache"))
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
                self.assertRegex(stderr_lines(proc)[0], line.format(d=re.escape(d)))
        # A ready root on a read-only cache is used as it is.
        cache = Path(run(BUILD_ROOT, "path").stdout.strip()).parent
        proc = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                   f"mount --bind {cache} {cache} && mount -o remount,bind,ro {cache} &&"
                   f" exec {BUILD_ROOT} run -- cat /etc/debian_version")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"^13\.")

    def test_a_damaged_root_is_said(self):
        # A copy of the base root in a cache of its own, one of its files gone.
        root = Path(run(BUILD_ROOT, "path").stdout.strip())
        cache = private_folder(self, mode=0o700)
        copy = cache / root.name
        subprocess.run(["cp", "-al", str(root), str(copy)], check=True)
        (copy / "usr" / "bin" / "tshark").unlink()
        env = clean_env(DORV_ROOT_CACHE=str(cache))
        proc = run(BUILD_ROOT, "run", "--", "true", env=env)
        self.assertEqual((proc.returncode, stderr_lines(proc)), (1, [
            "build-root: the base root is damaged (usr/bin/tshark is missing or changed): make rebuild-root"]))
        listed = run(BUILD_ROOT, "list", env=env).stdout
        self.assertRegex(listed, r"(?m)^base .* damaged \(usr/bin/tshark is missing or changed\): make rebuild-root")

    def test_missing_tools_and_namespaces_get_one_line(self):
        # As an ordinary user: a PATH without the three tools; an unshare
        # that refuses (with the knob that this kernel has, or unshare's own
        # words).
        if not AS_ROOT:
            self.skipTest("needs root, to run as nobody and to hide the tools")
        user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        if run(*user, "test", "-x", BUILD_ROOT).returncode != 0:
            self.skipTest("the unprivileged user cannot reach this checkout")
        bin_dir = path_without(self, "bwrap", "mmdebstrap", "newuidmap", "tshark", "unshare")
        env = clean_env(PATH=str(bin_dir), HOME=str(bin_dir), DORV_ROOT_CACHE=str(bin_dir / "cache"))
        proc = run(*user, BUILD_ROOT, "run", "--", "true", env=env)
        self.assertEqual((proc.returncode, stderr_lines(proc)), (1, [
            "build-root: this host has no Wireshark 4.4: make builds and runs the plugin in a Debian 13 root, which"
            " needs the Debian packages bubblewrap, mmdebstrap and uidmap, once: sudo apt install bubblewrap"
            " mmdebstrap uidmap"]))
        for name in ("bwrap", "mmdebstrap", "newuidmap"):
            (bin_dir / name).symlink_to(shutil.which(name))
        (bin_dir / "unshare").write_text("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\n"
                                         "exit 1\n")
        (bin_dir / "unshare").chmod(0o755)
        proc = run(*user, BUILD_ROOT, "run", "--", "true", env=env)
        self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
        knob = Path("/proc/sys/user/max_user_namespaces")
        self.assertRegex(stderr_lines(proc)[0], r"^build-root: user namespaces are not available here \(unshare:"
                                                r" unshare failed: Operation not permitted\)$"
                         if knob.read_text().strip() != "0" else r"user\.max_user_namespaces")

    def test_as_root_in_a_chroot(self):
        # Natively as root in a chroot (the base root, with this checkout in
        # its /srv, in a mount namespace of its own): no user namespace can
        # be made there, and with-plugin says what to do instead.
        if not AS_ROOT:
            self.skipTest("needs root, for chroot")
        root = run(BUILD_ROOT, "path").stdout.strip()
        # The cached root read-only (a chroot has no sandbox to keep it so).
        script = (f"mount --bind {root} {root} && mount -o remount,bind,ro {root} && mount --bind {CHECKOUT}"
                  f" {root}/srv && mount -t proc proc {root}/proc && mount -t tmpfs none {root}/tmp && mount -t tmpfs"
                  f" none {root}/dev && exec chroot {root} /srv/tools/with-plugin tshark -v")
        proc = run("unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                   env=clean_env(DORV_NATIVE="yes", PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
        self.assertRegex(proc.stderr, r"^with-plugin: as root in a chroot, tshark cannot run with the build tree's"
                                      r" plugin: .*; run this as an ordinary user, or install the plugin")


CAPTURE_BRIDGE = CHECKOUT / "tools" / "capture-bridge"
# Whether live capture goes through the bridge (no Wireshark 4.4 here, or
# root, whose program runs in a user namespace); else it is the host's own.
BRIDGED = not NATIVE or AS_ROOT
LIVE_DORV = re.compile(r"127\.0\.0\.1 → 127\.0\.0\.1 +DORV \d+ Seq=")


def may_capture():
    """Whether this user may capture live here, and if not, why."""
    if shutil.which("dumpcap") is None or shutil.which("python3") is None:
        return False, "needs the host's capture tools (wireshark-common; make check's setup installs it as root)"
    if IN_A_BUILD_ROOT and NATIVE:
        return False, "runs on the host: a build root may not capture on its interfaces"
    proc = run(CAPTURE_BRIDGE, "check", "--interface", "lo")
    return proc.returncode == 0, proc.stderr.strip().removeprefix("capture-bridge: ")


class Started:
    """A command of a live capture, started as a user starts it: in a
    session of its own (Ctrl-C and a closed terminal reach it as they reach
    a job), on a pseudo-terminal that it leads as its controlling terminal
    (as ssh -t host COMMAND runs it) or on pipes; its output is collected
    as it comes, lines() waits for more."""

    def __init__(self, test, argv, env, terminal=False):
        self.lines_seen, self.cond = [], threading.Condition()
        if terminal:
            master, slave = os.openpty()
            self.proc = subprocess.Popen([str(a) for a in argv], cwd=CHECKOUT, env=env, stdin=slave, stdout=slave,
                                         stderr=slave, start_new_session=True,
                                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(slave)
            self.master, source = master, os.fdopen(master, "rb", buffering=0, closefd=False)
        else:
            self.master = None
            self.proc = subprocess.Popen([str(a) for a in argv], cwd=CHECKOUT, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            source = self.proc.stdout
        test.addCleanup(self.kill)
        self.reader = threading.Thread(target=self.read, args=(source,), daemon=True)
        self.reader.start()

    def read(self, source):
        pending = b""
        while True:
            try:
                chunk = source.read1(4096) if hasattr(source, "read1") else source.read(4096)
            except OSError:   # the terminal hung up
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *done, pending = pending.replace(b"\r", b"").split(b"\n")
            with self.cond:
                self.lines_seen += [line.decode(errors="replace") for line in done]
                self.cond.notify_all()
        with self.cond:
            self.lines_seen.append(pending.decode(errors="replace"))
            self.lines_seen.append(None)   # the end
            self.cond.notify_all()

    def wait_for_line(self, pattern, what):
        """The first line that matches, waiting for it (failing at once when
        the output ends)."""
        with self.cond:
            while True:
                for line in self.lines_seen:
                    if line is None:
                        raise AssertionError(f"{what}: the output ended:\n" + "\n".join(self.output()))
                    if re.search(pattern, line):
                        return line
                if not self.cond.wait(TIMEOUT):
                    raise AssertionError(f"{what}: not in {TIMEOUT} s")

    def output(self):
        return [line for line in self.lines_seen if line is not None]

    def close_terminal(self):
        os.close(self.master)
        self.master = None

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        if self.master is not None:
            os.close(self.master)
        if self.proc.stdout:
            self.proc.stdout.close()


class LiveCapture(unittest.TestCase):
    """Live DORV on loopback, captured by the host's dumpcap (through
    tools/capture-bridge where the program cannot capture itself) and
    decoded by the plugin, as tshark and Wireshark users capture: one
    numbering of the interfaces, the refusals, every way to stop."""

    @classmethod
    def setUpClass(cls):
        ok, why = may_capture()
        if not ok:
            raise unittest.SkipTest(why)

    def test_tshark_decodes_live_and_writes_what_it_decodes(self):
        folder = private_folder(self)
        written = folder / "live.pcapng"
        with Sender() as sender:
            proc = run(WITH_PLUGIN, "tshark", "-i", "lo", "-f", sender.filter, "-c", "8", "-d", sender.decode_as,
                       "-w", written, "-P")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 8, proc.stdout)
        for line in lines:
            self.assertRegex(line, LIVE_DORV)
        again = run(WITH_PLUGIN, "tshark", "-r", written, "-d", sender.decode_as)
        self.assertEqual((again.returncode, again.stderr), (0, ""))
        self.assertEqual([line.split(None, 2)[2] for line in again.stdout.splitlines()],
                         [line.split(None, 2)[2] for line in lines])

    def test_one_numbering(self):
        # The numbers and names that tshark -D prints through with-plugin are
        # the ones that -i, make capture's IFACE= and (through the bridge)
        # host-NAME take: each captures the sender's traffic on lo.
        listed = run(WITH_PLUGIN, "tshark", "-D")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        pairs = re.findall(r"(?m)^(\d+)\. (\S+)", listed.stdout)
        numbers = {name: number for number, name in pairs}
        self.assertIn("lo", numbers, listed.stdout)
        if BRIDGED:
            # The host's interfaces alone, as the bridge serves them.
            served = [tuple(line.split("\t")[:2]) for line in run(CAPTURE_BRIDGE, "interfaces").stdout.splitlines()]
            self.assertEqual(pairs, served)
        ways = [("-i", numbers["lo"]), ("-i", "lo")] + ([("-i", "host-lo")] if BRIDGED else [])
        folder = private_folder(self)
        with Sender() as sender:
            for option, value in ways:
                with self.subTest(f"{option} {value}"):
                    written = folder / f"by-{value}.pcapng"
                    proc = run(WITH_PLUGIN, "tshark", option, value, "-f", sender.filter, "-c", "2", "-w", written)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    names = run(WITH_PLUGIN, "tshark", "-r", written, "-T", "fields", "-e", "frame.interface_name")
                    self.assertEqual(names.stdout.splitlines(), ["lo", "lo"], names.stderr)
            for value in (numbers["lo"], "lo"):
                with self.subTest(f"make capture IFACE={value}"):
                    started = Started(self, ["make", "--no-print-directory", "capture", f"IFACE={value}",
                                             f"FILTER={sender.filter}", f"PORT={sender.server}"], clean_env())
                    started.wait_for_line(LIVE_DORV, "a DORV line of make capture")
                    os.killpg(started.proc.pid, signal.SIGINT)
                    started.proc.wait(TIMEOUT)

    def test_refusals_say_what_to_do(self):
        # Through the bridge: its one line and exit status 2, before the
        # program starts; natively, the host's own tshark answers.
        bin_dir = path_without(self, "dumpcap")
        if BRIDGED:
            cases = [
                (["-i", "no-such-interface"], {}, 2, r"^capture-bridge: this host has no interface named"
                                                     r" 'no-such-interface'; its interfaces are: .*\blo\b"),
                (["-i", "999"], {}, 2, r"^capture-bridge: this host has no interface number 999; its interfaces are:"),
                (["-i", "lo", "-f", "udp port"], {}, 2, r"^capture-bridge: Invalid capture filter \"udp port\""),
                (["-i", "-D"], {}, 2, r"^capture-bridge: this host has no interface named '-D'"),
                (["-i", "lo"], {"PATH": str(bin_dir)}, 2, r"^capture-bridge: .*install wireshark-common: sudo apt"
                                                          r" install wireshark-common"),
            ]
        else:
            cases = [
                (["-i", "no-such-interface"], {}, 1, r"There is no device named \"no-such-interface\""),
                (["-i", "lo", "-f", "udp port"], {}, 1, r"Invalid capture filter \"udp port\""),
            ]
        for args, env, status, line in cases:
            with self.subTest(args=args, env=env):
                proc = run(WITH_PLUGIN, "tshark", *args, "-c", "1", env=clean_env(**env))
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertRegex(proc.stderr, line)
                if BRIDGED:
                    self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        # make capture says it before it builds anything, as make capture.
        for iface, line in (("no-such-interface", r"^make capture: this host has no interface named"),
                            ("lo", r"^make capture: Invalid capture filter")):
            with self.subTest(make=iface):
                proc = make("capture", f"IFACE={iface}", *(["FILTER=udp port"] if iface == "lo" else []))
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
                self.assertRegex(stderr_lines(proc)[0], line)
                self.assertNotIn("cmake", proc.stdout)

    def test_make_capture_says_an_odd_value_in_one_line(self):
        # An interface named like an option, or with shell code, a line
        # break or a quote in it, and filters as odd: one line each, before
        # anything is built, and nothing of them runs.
        ran = private_folder(self) / "ran"
        cases = [
            ("IFACE=-D", r"^make capture: this host has no interface named '-D'; its interfaces are: "),
            (f"IFACE=it's $(touch {ran})", r"^make capture: this host has no interface named \"it's \$\(touch "),
            ("IFACE=a\nb", r"^make capture: IFACE=\$'a\\nb' is not an interface's name \(tools/with-plugin tshark -D"),
            (f"FILTER='; touch {ran}", r"^make capture: Invalid capture filter \"'; touch "),
            ("FILTER=udp\nport 9", r"^make capture: FILTER=\$'udp\\nport 9' holds a line break or another control"),
            ("FILTER=-f", r"^make capture: Invalid capture filter \"-f\""),
        ]
        for value, line in cases:
            with self.subTest(value):
                args = [value] if value.startswith("IFACE=") else ["IFACE=lo", value]
                proc = make("capture", *args)
                self.assertEqual(len(stderr_lines(proc)), 1, proc.stderr)
                self.assertRegex(stderr_lines(proc)[0], line)
                self.assertNotIn("Built", proc.stdout)
        self.assertFalse(ran.exists())

    def test_every_way_to_stop(self):
        # SIGTERM, SIGHUP and SIGINT sent to with-plugin or to make alone,
        # Ctrl-C (SIGINT to the whole job), and the closed terminal of a
        # command that leads its session (ssh -t host make capture): the
        # capture, the bridge, every dumpcap and tshark end, the -w file is
        # complete, and nothing is left in TMPDIR.
        ways = ("SIGTERM", "SIGHUP", "SIGINT", "Ctrl-C", "terminal")
        cases = [(what, how) for what in ("with-plugin", "make") for how in ways]
        with Sender() as sender:
            for what, how in cases:
                with self.subTest(f"{how} to {what}"):
                    folder, tmp = private_folder(self), private_folder(self)
                    written = folder / "live.pcapng"
                    if what == "make":
                        argv = ["make", "--no-print-directory", "capture", "IFACE=lo", f"FILTER={sender.filter}",
                                f"PORT={sender.server}"]
                    else:
                        argv = [WITH_PLUGIN, "tshark", "-i", "lo", "-f", sender.filter, "-d", sender.decode_as,
                                "-w", written, "-P"]
                    started = Started(self, argv, clean_env(TMPDIR=str(tmp)), terminal=how == "terminal")
                    started.wait_for_line(LIVE_DORV, "a DORV line")
                    if how == "terminal":
                        started.close_terminal()
                    elif how == "Ctrl-C":
                        os.killpg(started.proc.pid, signal.SIGINT)
                    else:
                        os.kill(started.proc.pid, getattr(signal, how))
                    started.proc.wait(TIMEOUT)
                    wait_for(lambda: not commands_naming(sender.filter), "every process of the capture ending")
                    self.assertEqual(sorted(os.listdir(tmp)), [])
                    if what == "with-plugin":
                        again = run(WITH_PLUGIN, "tshark", "-r", written, "-d", sender.decode_as)
                        self.assertEqual((again.returncode, again.stderr), (0, ""))
                        self.assertGreaterEqual(len(again.stdout.splitlines()), 1)
                        for line in again.stdout.splitlines():
                            self.assertRegex(line, LIVE_DORV)

    def test_on_a_host_with_wireshark_4_4(self):
        # The build root stands in for a Debian 13 host (the native profile:
        # the README's packages), in a network of its own where its user
        # 1000 may capture (as group wireshark's dumpcap may): the plugin
        # installed with make install, plain tshark -i lo decodes live, and
        # make capture prints the summary lines natively, no bridge.
        if not AS_ROOT or NATIVE:
            self.skipTest("needs root on a host without Wireshark 4.4, to give the stand-in host a capture right")
        root = run(BUILD_ROOT, "--profile", "native", "path").stdout.strip()
        clone = copy_of_the_checkout(self, owner=1000)
        sandbox = ["bwrap", "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-net", "--unshare-ipc"]
        for top in ("usr", "etc", "var"):
            sandbox += ["--ro-bind", f"{root}/{top}", f"/{top}"]
        for link in ("bin", "lib", "lib64", "sbin"):
            sandbox += ["--symlink", f"usr/{link}", f"/{link}"]
        sandbox += ["--proc", "/proc", "--dev", "/dev", "--perms", "1777", "--tmpfs", "/tmp", "--tmpfs", "/run",
                    "--bind", str(clone), str(clone), "--chdir", str(clone)]
        for above in clone.parents:
            if above not in (Path("/"), Path("/tmp")):
                sandbox += ["--chmod", "0755", str(above)]
        sandbox += ["--",
                    "setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--inh-caps=-all,+net_raw,+net_admin",
                    "--ambient-caps=-all,+net_raw,+net_admin", "env", "-i", "PATH=/usr/bin:/bin", "HOME=/tmp/home",
                    "LANG=C.UTF-8", "bash", "-c"]
        script = """set -e
            mkdir -p /tmp/home
            printf 'C = 127.0.0.1:40001\\nS = 127.0.0.1:9477\\nC > S seq=1 ack=1 win=1000 payload="live"\\n' >/tmp/d.txt
            python3 tools/dorvsend.py /tmp/d.txt --forever --interval 0.05 2>/dev/null &
            make --no-print-directory install >/dev/null
            echo "== tshark"
            tshark -i lo -f 'udp port 9477' -c 3 -d udp.port==9477,dorv 2>/dev/null
            echo "== make capture"
            make --no-print-directory capture IFACE=lo FILTER='udp port 9477' PORT=9477 2>/tmp/capture.err \\
                | grep --line-buffered ' → ' | head -n 3
            kill %1
            cat /tmp/capture.err >&2
        """
        proc = run(*sandbox, script)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        out = proc.stdout.split("== make capture\n")
        self.assertEqual(len(out), 2, proc.stdout)
        for part in (out[0].split("== tshark\n")[1], out[1]):
            lines = part.splitlines()
            self.assertEqual(len(lines), 3, proc.stdout + proc.stderr)
            for line in lines:
                self.assertRegex(line, r"127\.0\.0\.1 → 127\.0\.0\.1 +DORV \d+ Seq=1 ")

    def gui(self):
        ok, why = have_gui()
        if not ok:
            self.skipTest(why)
        x = Display()
        self.addCleanup(x.close)
        return x

    def test_wireshark_captures_live(self):
        # make wireshark IFACE=lo on a display: the capture starts at once,
        # the packet list shows the sender's datagrams decoded as they come
        # (the first one's tree, as Copy > All Visible Items gives it), and
        # Capture > Stop and File > Quit end it.
        x = self.gui()
        private = Private(self)
        config = private_folder(self)
        (config / "preferences").write_text("gui.layout_type: 1\ngui.ask_unsaved: FALSE\n")
        with Sender() as sender:
            gui = subprocess.Popen(["make", "--no-print-directory", "wireshark", "IFACE=lo", f"FILTER={sender.filter}",
                                    f"PORT={sender.server}"], cwd=CHECKOUT,
                                   env=x.env(private, WIRESHARK_CONFIG_DIR=str(config)), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True)
            self.addCleanup(lambda: gui.poll() is None and os.killpg(gui.pid, signal.SIGKILL))
            window = x.window(r"^Capturing from .*: lo( |$)", process=gui)
            x.client(["xdotool", "windowmove", "--sync", window, "0", "0", "windowsize", "--sync", window,
                      "1280", "960"])

            def first_tree():
                # The first packet, into its details, down to the DORV line.
                x.client(["xdotool", "mousemove", "640", "112", "click", "1"])
                x.client(["xdotool", "mousemove", "640", "600", "click", "1"])
                x.client(["xdotool", "key", "Down", "Down", "Down", "Down", "Down", "ctrl+alt+shift+a"])
                copied = x.client(["xclip", "-o", "-selection", "clipboard"], check=False)
                return re.search(r"(?m)^Velkomar Transport Protocol, Seq: \d+, Ack: \d+, Win: 1000$", copied)
            wait_for(first_tree, "a decoded DORV packet in the packet list", timeout=600)
            x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+e"])   # Capture > Stop
            window = x.window(r"^[^C].*: lo( |$)", timeout=600, process=gui)
            x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"])
            out, _ = gui.communicate(timeout=TIMEOUT)
            self.assertEqual(gui.returncode, 0, out)
        # Nothing said on a run without a fault (but the build's own line).
        self.assertEqual([line for line in out.splitlines() if not line.startswith("[100%] Built target")], [])
        private.check(self)

    def test_the_capture_dialog_offers_the_hosts_interfaces_at_once(self):
        # Plain make wireshark (the sample loaded): Capture > Options lists
        # the host's interfaces at once, the first of tshark -D first, and
        # Start captures on it; Ctrl-C in make's terminal then ends it all.
        if not BRIDGED:
            self.skipTest("through the bridge: a host with Wireshark 4.4 has its own Capture dialog")
        x = self.gui()
        first = re.search(r"(?m)^1\. (\S+)", run(WITH_PLUGIN, "tshark", "-D").stdout).group(1)
        private = Private(self)
        config = private_folder(self)
        gui = subprocess.Popen(["make", "--no-print-directory", "wireshark"], cwd=CHECKOUT,
                               env=x.env(private, WIRESHARK_CONFIG_DIR=str(config)), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.addCleanup(lambda: gui.poll() is None and os.killpg(gui.pid, signal.SIGKILL))
        window = x.window(r"^dorv-sample\.pcapng", process=gui)
        x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+k"])
        dialog = x.window("Capture Options", process=gui)
        x.client(["xdotool", "windowfocus", "--sync", dialog, "key", "Return"])   # Start
        x.window(rf"^Capturing from .*\(host\): {re.escape(first)}( |$)", process=gui)
        os.killpg(gui.pid, signal.SIGINT)
        out, _ = gui.communicate(timeout=TIMEOUT)
        wait_for(lambda: not commands_naming(private.tmpdir), "every process of the run ending")
        private.check(self)

    def test_a_user_who_may_not_capture_is_told_why(self):
        # In the terminal, one line; in the Capture dialog, the host's
        # interfaces and a row that says so, and a capture started there
        # ends with the reason.
        if not BRIDGED:
            self.skipTest("through the bridge: a host with Wireshark 4.4 has its own Capture dialog")
        x = self.gui()
        private = Private(self)
        config = private_folder(self)
        (config / "preferences").write_text("gui.ask_unsaved: FALSE\n")
        reason = "no dumpcap on this host to capture with: install wireshark-common: sudo apt install wireshark-common"
        started = Started(self, ["make", "--no-print-directory", "wireshark"],
                          x.env(private, WIRESHARK_CONFIG_DIR=str(config), PATH=str(path_without(self, "dumpcap"))))
        self.assertEqual(started.wait_for_line(r"^with-plugin:", "with-plugin's line"),
                         f"with-plugin: Wireshark cannot capture on this host's interfaces: {reason}")
        window = x.window(r"^dorv-sample\.pcapng", process=started.proc)
        x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+k"])
        dialog = x.window("Capture Options", process=started.proc)
        x.client(["xdotool", "windowfocus", "--sync", dialog, "key", "Return"])   # Start
        started.wait_for_line(re.escape(f"Error from extcap pipe: {reason}"), "the extcap's error")
        os.killpg(started.proc.pid, signal.SIGTERM)
        started.proc.wait(TIMEOUT)
        private.check(self)


def have_gui():
    if NATIVE:
        missing = [t for t in Display.TOOLS if shutil.which(t) is None]
        return (not missing, f"needs {', '.join(missing)} (the Debian packages xvfb, xauth, xdotool, xclip and"
                             " wireshark; the build root's gui profile has them)")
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
                gui.communicate(timeout=TIMEOUT)
        self.addCleanup(stop)
        return gui

    def quit(self, gui, window):
        self.x.client(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"])
        try:
            out, _ = gui.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(gui.pid, signal.SIGTERM)
            out, _ = gui.communicate(timeout=TIMEOUT)
            self.fail(f"Wireshark did not quit on Ctrl+Q:\n{out}")
        return out

    def visible_dorv_items(self, expected=None, timeout=600):
        """Edit > Copy > All Visible Items of the selected packet, from its
        DORV line on: the tree as the user sees it, expanded items only.
        Copied again until it shows expected, when given (the GUI takes its
        time to act on the keys before), for at most timeout seconds, and
        then returned as it is."""
        def copy():
            self.x.client(["xdotool", "key", "ctrl+alt+shift+a"])
            lines = self.x.client(["xclip", "-o", "-selection", "clipboard"], check=False).splitlines()
            starts = [i for i, line in enumerate(lines) if line.startswith("Velkomar Transport Protocol")]
            return lines[starts[0]:] if starts else []
        if expected is None:
            return wait_for(copy, "a DORV tree in the clipboard")
        last = []

        def matches():
            nonlocal last
            last = copy()
            return last == expected or (expected[:1] == ["..."] and last[-len(expected) + 1:] == expected[1:])
        try:
            wait_for(matches, "the expected DORV tree in the clipboard", timeout=timeout)
        except AssertionError:
            pass
        return last

    def test_make_wireshark_opens_your_capture_and_keeps_its_settings(self):
        # Its configuration lives in one folder of the user's that outlives
        # the run: the window's size chosen in one run is there in the next.
        # The capture lies in /var/tmp, which the build root does not show by
        # default: it is shown at its own path, so Recent Files names it.
        private = Private(self)
        config = Path(tempfile.mkdtemp(prefix="dorv-config."))
        self.addCleanup(shutil.rmtree, config, ignore_errors=True)
        capture = host_file("/var/tmp", ".pcapng", self) if os.access("/var/tmp", os.W_OK) else self.capture
        shutil.copy(SAMPLE, capture)
        capture.chmod(0o600)
        env = self.x.env(private, XDG_CONFIG_HOME=str(config))
        sizes = []
        for size in ((1000, 700), None):
            gui = self.start(["make", "--no-print-directory", "wireshark", f"CAPTURE={capture}"], env)
            window = self.x.window("^" + re.escape(capture.name), process=gui)
            sizes.append(self.x.size(window))
            if size:
                self.x.client(["xdotool", "windowsize", "--sync", window, *map(str, size)])
                wait_for(lambda: self.x.size(window) == size, "the window taking its new size")
            out = self.quit(gui, window)
            self.assertEqual(gui.returncode, 0, out)
        self.assertEqual(sizes[1], (1000, 700), sizes)
        recent = (config / "dorv-wireshark-4.4" / "recent_common").read_text()
        self.assertIn("gui.geometry_main_width: 1000", recent)
        self.assertIn(f"recent.capture_file: {capture}", recent)
        private.check(self)

    def test_no_display_and_no_cookie_are_said_before_qt_starts(self):
        private = Private(self)
        elsewhere = Path(tempfile.mkdtemp(prefix="dorv-nodisplay."))
        self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
        missing = elsewhere / "no-cookie"
        wrong = elsewhere / "wrong-cookie"
        self.x.add_cookie(wrong, "00" * 16)
        cases = [
            ({"DISPLAY": ""}, "with-plugin: no X display: DISPLAY is not set (run this in your desktop session,"
                              " or over ssh -X; make demo needs no display)"),
            ({"DISPLAY": ":399", "XAUTHORITY": str(self.x.cookie)},
             "with-plugin: no X server on display :399 (no socket /tmp/.X11-unix/X399)"),
            ({"DISPLAY": self.x.display, "XAUTHORITY": str(missing)},
             f"with-plugin: the X server on display {self.x.display} refused the connection: no authority cookie"
             f" for it (there is no file {missing})"),
            ({"DISPLAY": self.x.display, "XAUTHORITY": str(wrong)},
             f"with-plugin: the X server on display {self.x.display} refused the connection: with the cookie in"
             f" {wrong}"),
        ]
        for extra, line in cases:
            with self.subTest(line):
                proc = run(WITH_PLUGIN, "wireshark", "-r", self.capture, env=private.env(**extra))
                self.assertEqual((proc.returncode, proc.stderr.splitlines()), (2, [line]))
        # make wireshark says it before it builds anything: no display, or a
        # server that refuses the connection.
        for extra, line in (cases[0], cases[2]):
            with self.subTest(make=line):
                proc = make("wireshark", env=private.env(**extra))
                self.assertEqual(stderr_lines(proc), [line])
                self.assertNotIn("Built target", proc.stdout)
        private.check(self)

    def test_plugin_active_and_the_shared_expansion(self):
        # "-Y dorv" is a DORV-only display filter: without the plugin the
        # filter is refused and the file is not opened, so the title never
        # shows its name.
        private = Private(self)
        # Every step is compared, and the steps whose trees differ are named
        # together at the end, each with its lines.  Once one step has
        # differed, the GUI has shown it acts on the keys: later steps wait a
        # minute, not ten, for their tree.
        differing = []

        def compare(step, expected, last_lines=False):
            got = self.visible_dorv_items(["..."] + expected if last_lines else expected,
                                          timeout=60 if differing else 600)
            if last_lines:
                got = got[-len(expected):]
            if got != expected:
                differing.append(f"{step}:\n" + "\n".join(difflib.unified_diff(expected, got, "expected", "copied",
                                                                               lineterm="")))
        gui = self.start([WITH_PLUGIN, "wireshark", "-o", "gui.layout_type:1", "-r", self.capture, "-Y", "dorv",
                          "-g", "10"], self.x.env(private))
        window = self.x.window(r"^gui-sample\.pcapng", process=gui)
        self.x.client(["xdotool", "windowmove", "--sync", window, "0", "0", "windowsize", "--sync", window,
                       "1280", "960"])
        # Frame 10: into the packet details (a click on its empty part), down
        # to the DORV line, View > Expand Subtrees.
        frame_10 = [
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
        ]
        self.x.client(["xdotool", "mousemove", "640", "600", "click", "1"])
        self.x.client(["xdotool", "key", "Down", "Down", "Down", "Down", "Down", "shift+Right"])
        compare("frame 10 expanded", frame_10)
        # Frame 11 (Go > Next Packet): its DORV subtrees open by themselves,
        # except the malformed FIN/RST header, which carries the expert entry.
        frame_11 = [
            "Velkomar Transport Protocol, Seq: 1, Ack: 1, Win: 10",
            "    Base Header",
            "        Sequence Number: 1",
            "        Acknowledgment Number: 1",
            "        Receive Window: 10",
            "        Next Header: FIN/RST Header (2)",
            "    FIN/RST Header",
        ]
        self.x.client(["xdotool", "key", "ctrl+Down"])
        compare("frame 11, next", frame_11)
        # Opening that header (the last line: Down as far as it goes, then
        # one level) opens it in every packet shown afterwards: back to
        # frame 10 and forth.
        opened = [
            "    FIN/RST Header",
            "        Length: 9",
            "        [Expert Info (Error/Malformed): Expected 9 bytes of extension data, but only got 2]",
        ]
        self.x.client(["xdotool", "mousemove", "640", "600", "click", "1"])
        self.x.client(["xdotool", "key", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down",
                       "Down", "Right"])
        compare("frame 11, its FIN/RST header opened", opened, last_lines=True)
        self.x.client(["xdotool", "key", "ctrl+Up"])
        compare("back to frame 10", frame_10)
        self.x.client(["xdotool", "key", "ctrl+Down"])
        compare("forth to frame 11", opened, last_lines=True)
        out = self.quit(gui, window)
        self.assertEqual(gui.returncode, 0, out)
        private.check(self)
        if differing:
            self.fail(f"{len(differing)} of 5 steps copied another tree:\n\n" + "\n\n".join(differing))


if __name__ == "__main__":
    unittest.main(verbosity=2)
