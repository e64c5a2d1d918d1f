"""make install / make uninstall put dorv.so where the host looks for it: the
personal folder for a user, the system folder for root or with SYSTEM=1.
The module built by the tree is installed as it is ("make -o build" skips the
rebuild, so these tests neither compile nor touch the build folder)."""

import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import AS_ROOT, CHECKOUT, NOBODY, PLUGIN

SYSTEM_FOLDER = subprocess.run(["pkg-config", "--variable=plugindir", "wireshark"],
                               capture_output=True, text=True, check=True).stdout.strip() + "/epan"
PERSONAL = ".local/lib/wireshark/plugins/4.4/epan"


def as_user(home, *cmd):
    """Runs cmd as an unprivileged user (nobody when we are root) with HOME=home
    and no WIRESHARK_PLUGIN_DIR: the host's own folders, as a user has them."""
    prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if AS_ROOT else []
    env = {"PATH": os.environ["PATH"], "HOME": str(home), "LANG": "C.UTF-8"}
    return subprocess.run(prefix + list(cmd), cwd=CHECKOUT, env=env, capture_output=True, text=True, timeout=120)


def make(*args, user_home=None):
    cmd = ["make", "--no-print-directory", "-o", "build", f"BUILD={PLUGIN.parent.parent}", *args]
    if user_home is None:
        # Not the settings of a make that runs this suite (make check SYSTEM=1 ...).
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        proc = subprocess.run(cmd, cwd=CHECKOUT, env=env, capture_output=True, text=True, timeout=120)
    else:
        proc = as_user(user_home, *cmd)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


@pytest.fixture
def tmp_path():
    # pytest's own tmp_path lies under a folder that only root may enter.
    with tempfile.TemporaryDirectory(prefix="dorv-install.") as d:
        os.chmod(d, 0o777)
        yield Path(d)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir(mode=0o777)
    h.chmod(0o777)
    return h


@pytest.mark.parametrize("who,args,folder", [
    ("user", [], PERSONAL),
    ("user", ["SYSTEM=1"], SYSTEM_FOLDER),
    ("root", [], SYSTEM_FOLDER),
])
def test_install_and_uninstall_layout(home, tmp_path, who, args, folder):
    if who == "root" and not AS_ROOT:
        pytest.skip("needs root")
    dest = tmp_path / "dest"
    dest.mkdir(mode=0o777)
    dest.chmod(0o777)
    user = home if who == "user" else None
    make("install", f"DESTDIR={dest}", *args, user_home=user)
    base = Path(str(home).lstrip("/")) / PERSONAL if folder == PERSONAL else Path(SYSTEM_FOLDER.lstrip("/"))
    installed = dest / base / "dorv.so"
    assert installed.read_bytes() == PLUGIN.read_bytes()
    assert [p.name for p in dest.rglob("*") if p.is_file()] == ["dorv.so"]
    make("uninstall", f"DESTDIR={dest}", *args, user_home=user)
    assert not installed.exists()


def test_personal_install_is_loaded_by_the_host(home):
    # No DESTDIR: the user's real personal folder, and the host started the
    # way a user starts it, finds the plugin there.
    make("install", user_home=home)
    plugins = as_user(home, "tshark", "-G", "plugins").stdout
    line = [ln.split() for ln in plugins.splitlines() if ln.startswith("dorv.so")]
    assert line == [["dorv.so", "0.0.1", "dissector", f"{home}/{PERSONAL}/dorv.so"]]
    make("uninstall", user_home=home)
    assert "dorv.so" not in as_user(home, "tshark", "-G", "plugins").stdout
