"""make install / make uninstall put dorv.so where the host looks for it: the
personal folder for a user, the system folder for root or with SYSTEM=1,
whatever copies are already installed on the machine.  The module built by
the tree is installed as it is ("make -o build" skips the rebuild, so these
tests neither compile nor touch the build folder)."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import AS_ROOT, CHECKOUT, PLUGIN, TIMEOUT, VERSION, WITH_PLUGIN, host_env

SYSTEM_FOLDER = subprocess.run(["pkg-config", "--variable=plugindir", "wireshark"],
                               capture_output=True, text=True, check=True).stdout.strip() + "/epan"
PERSONAL = ".local/lib/wireshark/plugins/4.4/epan"
SHADOWED = "tshark: The plugin 'dorv.so' was found in multiple directories"


def as_user(base, *cmd, plugin=False):
    """Runs cmd through tools/with-plugin in the folder base: as a user
    (when we are root, "nobody" of a user namespace, whom the host treats as
    an unprivileged user), HOME=base/home, and a plugin
    folder that replaces the system one and holds the build tree's module
    (plugin=True) or nothing (the host then reads only the personal folder)."""
    option = [] if plugin else ["--no-plugin"]
    return subprocess.run([str(WITH_PLUGIN), *option, *cmd], cwd=CHECKOUT, env=host_env(base), capture_output=True,
                          text=True, timeout=TIMEOUT)


def make(*args, user=None):
    cmd = ["make", "--no-print-directory", "-o", "build", f"BUILD={PLUGIN.parent.parent}", *args]
    if user is None:
        # Not the settings of a make that runs this suite (make check SYSTEM=1 ...).
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        proc = subprocess.run(cmd, cwd=CHECKOUT, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    else:
        proc = as_user(user, *cmd)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def loaded(proc):
    """The dorv.so rows of `tshark -G plugins`: [version, kind, path]."""
    return [[c.strip() for c in line.split("\t")[1:]] for line in proc.stdout.splitlines()
            if line.startswith("dorv.so")]


@pytest.fixture
def tmp_path():
    # pytest's own tmp_path lies under a folder that only root may enter.
    with tempfile.TemporaryDirectory(prefix="dorv-install.") as d:
        os.chmod(d, 0o777)
        yield Path(d)


@pytest.fixture
def user(tmp_path):
    """The folder of a user: HOME is user/home."""
    (tmp_path / "home").mkdir(mode=0o777)
    (tmp_path / "home").chmod(0o777)
    return tmp_path


@pytest.fixture
def system_copy(tmp_path):
    """A copy of the module in the system folder, as `sudo make install` or
    the .deb leave it: the one found in the real system folder, or else the
    build tree's put there for the test and removed afterwards; where that
    folder is read-only (inside the build root), a stand-in folder that make
    is told is the system one.  Yields (the copy, make's arguments)."""
    target = Path(SYSTEM_FOLDER) / "dorv.so"
    if target.exists():
        yield target, []
        return
    if not os.access(SYSTEM_FOLDER, os.W_OK):
        stand_in = tmp_path / "system" / "epan"
        stand_in.mkdir(parents=True)
        shutil.copy(PLUGIN, stand_in / "dorv.so")
        yield stand_in / "dorv.so", [f"SYSTEM_FOLDER={stand_in}"]
        return
    shutil.copy(PLUGIN, target)
    try:
        yield target, []
    finally:
        target.unlink()


@pytest.mark.parametrize("who,args,folder", [
    ("user", [], PERSONAL),
    ("user", ["SYSTEM=1"], SYSTEM_FOLDER),
    ("root", [], SYSTEM_FOLDER),
])
def test_install_and_uninstall_layout(user, tmp_path, who, args, folder):
    if who == "root" and not AS_ROOT:
        pytest.skip("needs root")
    dest = tmp_path / "dest"
    dest.mkdir(mode=0o777)
    dest.chmod(0o777)
    by = user if who == "user" else None
    make("install", f"DESTDIR={dest}", *args, user=by)
    home = user / "home"
    base = Path(str(home).lstrip("/")) / PERSONAL if folder == PERSONAL else Path(SYSTEM_FOLDER.lstrip("/"))
    installed = dest / base / "dorv.so"
    assert installed.read_bytes() == PLUGIN.read_bytes()
    assert [p.name for p in dest.rglob("*") if p.is_file()] == ["dorv.so"]
    # It says what it removed, and when there is nothing, that too.
    said = [make("uninstall", f"DESTDIR={dest}", *args, user=by).stdout for _ in range(2)]
    assert not installed.exists()
    assert said == [f"Removed {installed}\n", f"Nothing to remove: no {installed}\n"]


def test_personal_install_is_loaded_by_the_host(user):
    # No DESTDIR: the user's real personal folder, and the host started the
    # way a user starts it finds the plugin there.
    make("install", user=user)
    run = as_user(user, "tshark", "-G", "plugins")
    assert loaded(run) == [[VERSION, "dissector", f"{user}/home/{PERSONAL}/dorv.so"]]
    assert run.stderr == ""
    make("uninstall", user=user)
    assert loaded(as_user(user, "tshark", "-G", "plugins")) == []


def test_personal_install_beside_a_system_copy(user, system_copy):
    # The suite's own run reads only the personal folder, so the copy in the
    # system folder changes nothing there; make install points it out.
    copy, args = system_copy
    out = make("install", *args, user=user).stdout
    assert f"Note: {copy} is there too" in out
    assert loaded(as_user(user, "tshark", "-G", "plugins")) == [
        [VERSION, "dissector", f"{user}/home/{PERSONAL}/dorv.so"]]
    # Removing the personal copy leaves the system one, which Wireshark loads.
    out = make("uninstall", *args, user=user).stdout
    assert out.splitlines()[-1] == f"Note: Wireshark still loads {copy}", out


def test_copy_in_both_folders_the_global_one_wins(user):
    # The plugin folder of the run stands for the system folder (it replaces
    # it); the personal folder holds a copy too: the host loads the global
    # folder's copy and warns about the other.
    make("install", user=user)
    run = as_user(user, "tshark", "-G", "plugins", plugin=True)
    assert loaded(run) == [[VERSION, "dissector", f"{user}/plugins/4.4/epan/dorv.so"]]
    assert run.stderr.splitlines() == [SHADOWED]


def test_cmake_install_stays_below_its_prefix(tmp_path):
    # A packager's staged install: everything below the prefix, in the host's
    # plugin layout (DESTDIR catches anything that would go elsewhere).
    plugin_libdir = re.search(r'set\(Wireshark_PLUGIN_LIBDIR "([^"]+)"\)', Path(subprocess.run(
        ["pkg-config", "--variable=libdir", "wireshark"], capture_output=True, text=True,
        check=True).stdout.strip(), "cmake", "wireshark", "WiresharkConfig.cmake").read_text()).group(1)
    stage = tmp_path / "stage"
    proc = subprocess.run(["cmake", "--install", str(PLUGIN.parent.parent), "--prefix", "/opt/x"], capture_output=True,
                          text=True, env=dict(os.environ, DESTDIR=str(stage)), timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    files = sorted(str(p.relative_to(stage)) for p in stage.rglob("*") if p.is_file())
    assert files == sorted([
        f"opt/x/{plugin_libdir}/epan/dorv.so",
        "opt/x/share/doc/wireshark-plugin-dorv/changelog.gz",
        "opt/x/share/doc/wireshark-plugin-dorv/copyright",
        "opt/x/share/lintian/overrides/wireshark-plugin-dorv",
    ])
