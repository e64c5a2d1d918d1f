"""What tools/with-plugin and tools/build-root decide, from their Python
package: which options of tshark and wireshark name files, and how each is
shown; when wireshark opens its capture only after its interface scan;
which folders may be shown writable, by identity; a root's list of files
and what counts as damage; the cookie of one display; the documents
folders; and natively, the run's private folder, which goes also when
with-plugin is killed.  (How a sandbox holds all this, from the host, is
tests/test_sandbox.py's.)"""

import os
import signal
import stat
import subprocess
import time

import pytest

from conftest import CHECKOUT, PLUGIN, TIMEOUT
from dorvtools import launcher, sandbox

WITH_PLUGIN = CHECKOUT / "tools" / "with-plugin"


@pytest.mark.parametrize("args, named, interfaces", [
    (["tshark", "-nr", "a.pcap"], [("capture", "a.pcap")], []),
    (["tshark", "-nra.pcap"], [("capture", "a.pcap")], []),
    (["tshark", "--read-file=a.pcap"], [("capture", "a.pcap")], []),
    (["tshark", "--read-file", "a.pcap", "-qP"], [("capture", "a.pcap")], []),
    (["tshark", "-r", "a", "-Y", "dorv", "-w", "b"], [("capture", "a"), ("write", "b")], []),
    (["tshark", "-i", "lo", "-w", "ring", "-b", "filesize:10"], [("dir-of", "ring")], [(2, "lo")]),
    (["tshark", "-Hhosts", "-K", "keys", "-X", "lua_script:x.lua", "-X", "lua_script1:arg"],
     [("read", "hosts"), ("read", "keys"), ("read", "x.lua")], []),
    (["tshark", "-o", "tls.keylog_file:/k", "-o", "gui.name:relative"], [("any", "/k")], []),
    (["tshark", "-i", "-", "-i", "/tmp/fifo", "-ieth0"], [("read", "-"), ("read", "/tmp/fifo")], [(5, "eth0")]),
    (["tshark", "--interface=-D", "-f", "udp"], [], [(1, "-D")]),
    (["tshark", "--temp-dir=/t", "--export-objects", "http,/out", "--log-file", "log"],
     [("dir", "/t"), ("dir", "/out"), ("write", "log")], []),
    (["wireshark", "-P", "persconf:/p", "-P", "persdata:/d", "-r", "c"],
     [("dir", "/p"), ("dir", "/d"), ("capture", "c")], []),
    (["valgrind", "--tool=memcheck", "tshark", "-r", "c"], [("capture", "c")], []),
    (["tshark", "-r", "c", "--", "-w", "x"], [("capture", "c")], []),
    (["editcap", "in.pcap", "out.pcap"], [], []),
    # wireshark takes no -H, -e or -T values: a bundle goes on to its value
    (["wireshark", "-kHr", "c"], [("capture", "c")], []),
])
def test_the_options_that_name_files(args, named, interfaces):
    parsed = launcher.Parsed(args)
    assert [(n.kind, n.path) for n in parsed.named] == named
    assert parsed.interfaces == interfaces


def test_what_lists_interfaces_and_where_names_are_replaced():
    assert launcher.Parsed(["tshark", "-nD"]).lists_interfaces
    assert launcher.Parsed(["tshark", "--list-interfaces"]).lists_interfaces
    assert not launcher.Parsed(["tshark", "-r", "-D"]).lists_interfaces
    parsed = launcher.Parsed(["tshark", "-nrcap", "-i", "lo"])
    parsed.replace(1, "cap", "/dev/fd/7")
    parsed.replace(3, "lo", "eth0")
    assert parsed.args == ["tshark", "-nr/dev/fd/7", "-i", "eth0"]


LUA = f"lua_script:{CHECKOUT / 'tools' / 'open-after-scan.lua'}"


@pytest.mark.parametrize("args, opened", [
    # (wireshark's arguments; what it runs with and what the script opens, or None: as it is)
    (["wireshark", "-r", "c", "-R", "dorv", "-d", "udp.port==9477,dorv", "-Y", "dorv.seq"],
     (["wireshark", "-X", LUA, "-d", "udp.port==9477,dorv", "-Y", "dorv.seq"], "c", "dorv", "udp.port==9477,dorv")),
    (["wireshark", "--read-file=c", "-o", "gui.layout_type:1"], (["wireshark", "-X", LUA, "-o", "gui.layout_type:1"],
                                                                 "c", "", "")),
    (["wireshark", "-rc", "--read-filter", "frame"], (["wireshark", "-X", LUA], "c", "frame", "")),
    # what acts on the file as Wireshark starts with it, or on the protocols
    (["wireshark", "-r", "c", "-g", "10"], None),
    (["wireshark", "-r", "c", "-J", "dorv"], None),
    (["wireshark", "-r", "c", "-jJdorv"], None),
    (["wireshark", "-r", "c", "-z", "conv,udp"], None),
    (["wireshark", "-r", "c", "--disable-heuristic", "dorv_udp"], None),
    # -r bundled with other options, standard input, tshark
    (["wireshark", "-nr", "c"], None),
    (["wireshark", "-r", "-"], None),
    (["tshark", "-r", "c"], None),
])
def test_a_capture_is_opened_after_the_interface_scan(args, opened):
    parsed, env = launcher.Parsed(args), {}
    launcher.open_after_scan(parsed, env)
    if opened is None:
        assert (parsed.args, env) == (args, {})
    else:
        assert (parsed.args, env["DORV_OPEN_CAPTURE"], env["DORV_OPEN_READ_FILTER"], env["DORV_OPEN_DECODE_AS"]) == \
            opened


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home of the caller's with what runs later and holds credentials,
    documents, this checkout's stand-in checks aside; the cache in it."""
    h = tmp_path / "home"
    for folder in (".config/autostart", ".config/systemd/user", ".local/bin", ".ssh", "Documents/notes", "Public"):
        (h / folder).mkdir(parents=True)
    (h / ".bashrc").write_text("# mine\n")
    (h / ".ssh" / "id").write_text("key\n")
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.setenv("DORV_ROOT_CACHE", str(h / ".cache" / "dorv-build-root"))
    (h / ".cache" / "dorv-build-root").mkdir(parents=True)
    return h


def writable_refusal(path, **kw):
    """Why a folder may not be shown writable, or None."""
    shown = sandbox.Shown(str(path), True)
    try:
        sandbox.writable_rule(shown, sandbox.cache_folder(), sandbox.mount_table(), **kw)
        return None
    except sandbox.Refused as e:
        return str(e)
    finally:
        os.close(shown.fd)


def test_which_folders_may_be_shown_writable(home, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (home / "link").symlink_to(home / ".config")
    cases = [  # (folder, why it is refused, or None)
        (home, "it is your home"),
        (tmp_path, f"it holds your home {home}"),
        (home / ".config", f"it holds {home}/.config/autostart (what a session starts)"),
        (home / "link", f"it holds {home}/.config/autostart (what a session starts)"),   # whatever path leads there
        (home / ".config" / "systemd" / "user", f"it lies in {home}/.config/systemd (what a session starts)"),
        (home / ".local", f"it holds {home}/.local/bin (a folder of programs)"),
        (home / ".ssh", f"it is {home}/.ssh (ssh's keys and settings)"),
        (home / ".cache", None),     # the cache in it is hidden (below)
        (home / ".cache" / "dorv-build-root", f"it is the build roots' cache {home}/.cache/dorv-build-root"),
        (home / "Documents", None),
        (home / "Documents" / "notes", None),
        (tmp_path / "elsewhere", None),
        (CHECKOUT, f"it is {CHECKOUT} (this checkout, whose tools, make files and build/ run later)"),
        (CHECKOUT / "tools", f"it lies in {CHECKOUT} (this checkout, whose tools, make files and build/ run later)"),
    ]
    for folder, why in cases:
        assert writable_refusal(folder) == why, folder
    # make's own runs show the checkout itself
    assert writable_refusal(CHECKOUT, allow_checkout=True) is None


def test_a_folder_that_holds_the_cache_hides_it(home):
    # Shown writable at its own path, the cache is hidden there.
    shown = sandbox.Shown(str(home / ".cache"), True)
    hides, _ = sandbox.writable_rule(shown, sandbox.cache_folder(), sandbox.mount_table())
    assert hides == [(str(home / ".cache" / "dorv-build-root"), True)]


def test_read_only_folders_hide_credentials(home, tmp_path):
    table = sandbox.mount_table()
    shown = sandbox.Shown(str(home), False)
    with pytest.raises(sandbox.Refused, match="it is your home"):
        sandbox.read_only_rule(shown, sandbox.cache_folder(), table)
    hides = sandbox.hidden_below(shown, sandbox.cache_folder(), table, sockets_too=True)
    assert sorted(hides) == [(str(home / ".cache" / "dorv-build-root"), True), (str(home / ".ssh"), True)]


@pytest.mark.parametrize("change, damage", [
    (lambda r: (r / "usr" / "bin" / "tool").unlink(), "usr/bin/tool is missing or changed"),
    (lambda r: (r / "usr" / "local" / "bin" / "tool").write_text("x"), "usr/local/bin/tool was added"),
    (lambda r: (r / "usr" / "bin" / "tool").chmod(0o4755), "usr/bin/tool is missing or changed"),
    # the same size, another time
    (lambda r: (os.unlink(r / "usr" / "bin" / "tool"), (r / "usr" / "bin" / "tool").write_text("#!/bin/sh\n")),
     "usr/bin/tool is missing or changed"),
    (lambda r: (os.unlink(r / "usr" / "lib" / "link"), (r / "usr" / "lib" / "link").symlink_to("elsewhere")),
     "usr/lib/link is missing or changed"),
    (lambda r: (r / "etc" / "odd\nname").write_text(""), "etc/odd\\nname was added"),
])
def test_a_root_is_damaged_by_any_change_to_its_files(tmp_path, change, damage):
    root = tmp_path / "root"
    for folder in ("usr/bin", "usr/lib", "usr/local/bin", "etc"):
        (root / folder).mkdir(parents=True)
    (root / "usr" / "bin" / "tool").write_text("#!/bin/sh\n")
    (root / "usr" / "bin" / "tool").chmod(0o755)
    os.utime(root / "usr" / "bin" / "tool", ns=(1, 1_000_000_001))
    (root / "usr" / "lib" / "link").symlink_to("tool")
    sandbox.write_manifest(root)
    assert sandbox.damage_of(root) is None
    change(root)
    assert sandbox.damage_of(root) == damage


def test_the_cookie_of_one_display(tmp_path):
    authority = tmp_path / "xauthority"
    for display, cookie in ((":7", "00" * 16), (":8", "ff" * 16)):
        subprocess.run(["xauth", "-f", authority, "add", display, ".", cookie], check=True, capture_output=True)
    alone = tmp_path / "alone"
    alone.write_bytes(sandbox.cookie_of_file(str(authority), ":8"))
    listed = subprocess.run(["xauth", "-f", alone, "list"], capture_output=True, text=True, check=True).stdout
    assert [line.split()[1:] for line in listed.splitlines()] == [["MIT-MAGIC-COOKIE-1", "ff" * 16]]


def test_the_documents_folders(tmp_path):
    h = tmp_path / "home"
    for folder in ("Docs", "Public", "Documents", ".config"):
        (h / folder).mkdir(parents=True)
    elsewhere = tmp_path / "shared"
    elsewhere.mkdir()
    assert sandbox.documents_folders(str(h)) == [str(h / "Documents"), str(h / "Public")]
    (h / ".config" / "user-dirs.dirs").write_text(f'XDG_DOCUMENTS_DIR="$HOME/Docs"\nXDG_PUBLICSHARE_DIR="{elsewhere}"\n'
                                                  'XDG_MUSIC_DIR="$HOME/Music"\n')
    assert sandbox.documents_folders(str(h)) == [str(h / "Docs"), str(elsewhere)]


def private_folders(tmp):
    return [p for p in tmp.iterdir() if p.name.startswith("dorv-host.")]


def test_the_private_folder_is_private_and_goes_when_with_plugin_is_killed(tmp_path):
    # Natively: 0700 in TMPDIR, the program's HOME and TMPDIR in it; a
    # reaper in a session of its own removes it once with-plugin is killed.
    fifo = tmp_path / "never-written"
    os.mkfifo(fifo)
    proc = subprocess.Popen([str(WITH_PLUGIN), "tshark", "-r", str(fifo)], cwd=CHECKOUT, start_new_session=True,
                            env={"PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), "DORV_NATIVE": "yes",
                                 "DORV_PLUGIN": str(PLUGIN)}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not private_folders(tmp_path) or not (private_folders(tmp_path)[0] / "home").exists():
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        [folder] = private_folders(tmp_path)
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(TIMEOUT)
        while private_folders(tmp_path):
            assert time.monotonic() < deadline, "the private folder outlived a killed with-plugin"
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
