"""tools/build-root's decisions: the Debian 13 ("trixie") roots that carry
Wireshark 4.4 for a host whose own Wireshark is another series, where they
are kept, how they are made, locked, checked and removed, and what a command
run in one sees of the host.

No step needs root: mmdebstrap --mode=unshare makes a root through user
namespaces and the caller's subordinate ids, and bwrap (bubblewrap) runs
commands in it as the caller.  The sandbox is a boundary against the command
it runs: a hostile capture that took over the program inside sees the root
read-only, private /tmp, /var/tmp, /run, home and runtime folders, and of the
host exactly what the run's options name (see run's usage and layout()).

The usage is USAGE below; tools/build-root runs main().  Standard library
only, for the host's python3 (3.11 on Debian 12) and the roots' (3.13).
"""

import ctypes
import fcntl
import glob
import grp
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

PROG = "build-root"
SUITE = "trixie"
FORMAT = 4          # bump when the way a root is made changes
MARKER = ".dorv-build-root"
MANIFEST = ".dorv-build-root.files"
TOOLS = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
CHECKOUT = os.path.dirname(TOOLS)
PROFILES = os.path.join(TOOLS, "root-packages")
TICK = 15           # seconds between the lines of a long wait
UID = os.getuid()
# Inside: the capture bridge's socket of this run, and the X cookie.
BRIDGE_INSIDE = "/run/dorv-capture/bridge.sock"

USAGE = """\
tools/build-root [--profile NAME] ensure    make the root if it is missing
tools/build-root [--profile NAME] path      print its folder (making it)
tools/build-root [--profile NAME] run [OPTIONS] [--] CMD...
                                            run CMD inside, in this folder
    --show PATH[:ro]   show PATH (a folder, a file or a socket) at its own
                       path, writable (read-only with :ro)
    --home             the caller's home, read-only, without its credentials,
                       its documents folders writable (never for root)
    --display          the X display of DISPLAY: its socket and its cookie
    --network          the host's network (by default: loopback only)
    --writable         the root writable for this run only, the command root
                       inside it
    --capture-bridge SOCKET
                       the capture bridge of this run (tools/with-plugin)
tools/build-root [--profile NAME]... rebuild
                                            make roots again (without --profile:
                                            every profile that has a root)
tools/build-root list                       the cached roots: profile, size,
                                            Wireshark version, state
tools/build-root shows [RUN OPTIONS] PATH   exit status 0 when a command run
                                            with those options sees PATH
tools/build-root clean                      remove every cached root; says what it freed"""


class Fault(Exception):
    """A fault of this tool's, said in one line."""

    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


def name(path):
    """A path as messages show it: as given, with a line break, a tab or
    another control character written as an escape, so that a message
    stays one line."""
    text = os.fsdecode(path) if isinstance(path, bytes) else str(path)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def say(text):
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def fault(text, status=1):
    raise Fault(text, status)


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def die_with_parent(signum=signal.SIGKILL):
    """This process ends when the one that started it ends."""
    parent = os.getppid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(signum), 0, 0, 0)   # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        os.kill(os.getpid(), signum)


# --- the cache ------------------------------------------------------------------------
# As ssh treats a key file, the cache must be the caller's alone: every folder
# from / down to it belongs to root or to the caller and no one else may write
# to it (a sticky folder such as /tmp excepted: nobody else can replace what is
# the caller's in it), and the cache itself belongs to the caller and nobody
# else may even enter it.

def home():
    value = os.environ.get("HOME")
    if not value:
        fault("HOME is not set")
    return value


def cache_folder():
    if os.environ.get("DORV_ROOT_CACHE"):
        return os.path.realpath(os.environ["DORV_ROOT_CACHE"])
    if UID == 0:
        return "/var/cache/dorv-build-root"
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(home(), ".cache")
    return os.path.realpath(os.path.join(base, "dorv-build-root"))


def check_path(cache):
    """Refuses cache when a folder on its way down from / is not safe."""
    d = ""
    for part in cache.strip("/").split("/"):
        if not part:
            continue
        d += "/" + part
        try:
            st = os.lstat(d)
        except FileNotFoundError:
            return
        if st.st_uid not in (0, UID):
            if d == cache:
                fault(f"refusing the cache {name(cache)}: it belongs to {user_name(st.st_uid)}, not to you;"
                      " set DORV_ROOT_CACHE to a folder of your own")
            fault(f"refusing the cache {name(cache)}: {name(d)} belongs to {user_name(st.st_uid)}, not to you"
                  " or root; set DORV_ROOT_CACHE to a folder of your own")
        if stat.S_ISLNK(st.st_mode):
            continue
        if not stat.S_ISDIR(st.st_mode):
            fault(f"refusing the cache {name(cache)}: {name(d)} is not a folder")
        mode = stat.S_IMODE(st.st_mode)
        if mode & 0o022 and (d == cache or not mode & stat.S_ISVTX):
            fault(f"refusing the cache {name(cache)}: others may write to {name(d)} (mode {mode:o}); a cache must"
                  f" be yours alone (chmod go-w {name(d)}), or set DORV_ROOT_CACHE to another folder")


def prepare_cache(cache):
    """Makes the cache when it is missing, tightens one of an older version
    of this tool (0755, 0644 locks: others could take a lock) and refuses
    one that is not safe."""
    check_path(cache)
    if not os.path.isdir(cache):
        old = os.umask(0o077)
        try:
            os.makedirs(cache, exist_ok=True)
        except OSError as e:
            fault(f"cannot make the cache {name(cache)}: {e.strerror}")
        finally:
            os.umask(old)
        return
    st = os.stat(cache)
    if st.st_uid != UID:
        fault(f"refusing the cache {name(cache)}: it belongs to {user_name(st.st_uid)}, not to you;"
              " set DORV_ROOT_CACHE to a folder of your own")
    if stat.S_IMODE(st.st_mode) & 0o077 and os.access(cache, os.W_OK):
        try:
            os.chmod(cache, 0o700)
            for lock in glob.glob(glob.escape(cache) + "/*.lock"):
                if os.lstat(lock).st_uid == UID:
                    os.chmod(lock, 0o600)
        except OSError:
            pass


# --- profiles and their roots ------------------------------------------------------------

def profile_file(profile):
    return os.path.join(PROFILES, profile + ".txt")


def packages(profile):
    """The package list of profile, sorted as bytes."""
    found = set()
    with open(profile_file(profile)) as f:
        for line in f:
            word = "".join(line.split("#", 1)[0].split())
            if word:
                found.add(word)
    return sorted(found, key=str.encode)


def disk_of(profile):
    """The disk a profile's root takes, from the "# disk: N MB" line of its list."""
    with open(profile_file(profile)) as f:
        match = re.search(r"(?m)^# disk: (\d+) MB", f.read())
    return int(match.group(1)) if match else 1500


def root_of(cache, profile):
    """The root's folder for the profile's current package list."""
    listing = f"format={FORMAT} suite={SUITE}\n" + "".join(p + "\n" for p in packages(profile))
    return os.path.join(cache, f"{SUITE}-{profile}-{hashlib.sha256(listing.encode()).hexdigest()[:12]}")


def profile_of(folder):
    """The profile named in a root's (or a build's, a removal's) folder name."""
    n = os.path.basename(folder)
    for prefix in (".building-", ".removing-"):
        if n.startswith(prefix):
            n = n[len(prefix):].rsplit("-", 1)[0]
    n = n.removeprefix(SUITE + "-")
    return n.rsplit("-", 1)[0]


def is_ready(root):
    return os.path.isfile(os.path.join(root, MARKER))


# --- the manifest: what a root holds, checked before every use -------------------------------

def list_files(root):
    """{path: record} of every file, folder and link of root (on its own file
    system; the marker and the manifest left out): type, mode, size and
    modification time in nanoseconds (of files and links) and link target."""
    records = {}
    top_dev = os.lstat(root).st_dev

    def walk(folder, rel):
        with os.scandir(folder) as entries:
            for entry in entries:
                path = f"{rel}/{entry.name}" if rel else entry.name
                if not rel and entry.name in (MARKER, MANIFEST):
                    continue
                st = entry.stat(follow_symlinks=False)
                kind = stat.S_IFMT(st.st_mode)
                link = os.readlink(entry.path) if stat.S_ISLNK(st.st_mode) else ""
                # A folder's size and time follow its entries, which have
                # records of their own.
                folder = stat.S_ISDIR(st.st_mode)
                size = st.st_size if stat.S_ISREG(st.st_mode) else 0
                records[path] = [kind, stat.S_IMODE(st.st_mode), size, 0 if folder else st.st_mtime_ns, link]
                if stat.S_ISDIR(st.st_mode) and st.st_dev == top_dev:
                    walk(entry.path, path)
    walk(root, "")
    return records


def write_manifest(root):
    lines = [json.dumps([path, *record]) for path, record in sorted(list_files(root).items())]
    with open(os.path.join(root, MANIFEST), "w") as f:
        f.write("\n".join(lines) + "\n")


def damage_of(root):
    """Why root is damaged (a file missing, changed or added since it was
    made), or None."""
    try:
        with open(os.path.join(root, MANIFEST)) as f:
            recorded = {}
            for line in f:
                path, *record = json.loads(line)
                recorded[path] = record
    except OSError:
        return "its list of files is missing"
    except (ValueError, TypeError):
        return "its list of files is not one of this version's"
    now = list_files(root)
    if now == recorded:
        return None
    for path in sorted(set(now) | set(recorded)):
        if path not in recorded:
            return f"{name(path)} was added"
        if now.get(path) != recorded[path]:
            return f"{name(path)} is missing or changed"
    return None


def wireshark_version(root):
    """The root's Wireshark version, from its dpkg status (4.4.19, say)."""
    try:
        with open(os.path.join(root, "var/lib/dpkg/status"), errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    for block in text.split("\n\n"):
        fields = dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", block))
        if re.fullmatch(r"libwireshark\d+", fields.get("Package", "")) and \
                fields.get("Status", "").endswith(" installed") and "Version" in fields:
            version = fields["Version"].split(":", 1)[-1]
            return version.rsplit("-", 1)[0] if "-" in version else version
    return None


def size_of(*folders):
    """The disk that folders take (as far as the caller may look into them:
    what a killed mmdebstrap left may be closed to it)."""
    proc = subprocess.run(["du", "-sb", "--one-file-system", "--", *folders], capture_output=True, text=True)
    return sum(int(line.split("\t", 1)[0]) for line in proc.stdout.splitlines() if line.split("\t", 1)[0].isdigit())


def human(n):
    if n >= 1e9:
        return f"{n / 1e9:.1f} GB"
    if n >= 1e6:
        return f"{int(n / 1e6)} MB"
    return f"{int(n / 1e3)} kB"


class Ticker:
    """Says "TEXT (N s)" every TICK seconds while it runs (a with block)."""

    def __init__(self, text):
        self.text = text
        self.done = threading.Event()

    def __enter__(self):
        started = time.monotonic()

        def tick():
            while not self.done.wait(TICK):
                text = self.text() if callable(self.text) else self.text
                say(f"{text} ({int(time.monotonic() - started)} s)")
        threading.Thread(target=tick, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.done.set()


# --- locks ---------------------------------------------------------------------------------
# One lock file per root, beside it, readable and writable by the caller
# alone, taken with flock(2).  This process holds it while its command runs
# (the sandbox ends with this process); a build holds it alone.

class Lock:
    def __init__(self, root):
        self.root = root
        self.path = root + ".lock"
        self.fd = None

    def open(self):
        """Opens the lock file; False where the cache is read-only."""
        old = os.umask(0o077)
        try:
            self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except OSError:
            return False
        finally:
            os.umask(old)
        return True

    def take(self, exclusive):
        """Takes the lock without waiting; False when it is held."""
        try:
            fcntl.flock(self.fd, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def wait(self, exclusive, text):
        """Takes the lock, waiting as long as it takes and saying so every
        TICK seconds."""
        if self.take(exclusive):
            return
        say(f"waiting: {text}{who_uses(self.root)}")
        got = threading.Event()

        def take():
            fcntl.flock(self.fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
            got.set()
        threading.Thread(target=take, daemon=True).start()
        started = time.monotonic()
        while not got.wait(TICK):
            say(f"still waiting: {text} ({int(time.monotonic() - started)} s)")

    def release(self):
        fcntl.flock(self.fd, fcntl.LOCK_UN)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


ENTRY = "from dorvtools.sandbox import main"   # in the command line of tools/build-root's python3


def command_of(argv):
    """What a process holding a lock runs, as a user knows it: for this
    tool, its command (after run's --) or its action."""
    for i, arg in enumerate(argv):
        if ENTRY in arg:
            args = argv[i + 2:]
            if "run" in args and "--" in args[args.index("run"):]:
                return args[args.index("--", args.index("run")) + 1:]
            return ["tools/build-root", *args]
    return argv


def users_of(root):
    """[(pid, command)] of the other processes that hold root's lock."""
    lock = root + ".lock"
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{entry}/fd/{fd}") == lock:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        argv = [os.fsdecode(a) for a in f.read().split(b"\0")[:-1]]
                    found[int(entry)] = " ".join(command_of(argv)).replace("\n", " ")[:60].rstrip()
                    break
            except OSError:
                continue
    return sorted(found.items())


def who_uses(root):
    """" (by: CMD; CMD)", or nothing."""
    commands = []
    for _, command in users_of(root):
        if command not in commands:
            commands.append(command)
    return f" (by: {'; '.join(commands[:3])})" if commands else ""


def lock_for_removal(cache, root):
    """The lock of root, taken alone without waiting; None (having said in
    one line who uses it) when it is in use."""
    lock = Lock(root)
    if not lock.open():
        fault(f"cannot write to the cache {name(cache)} (a read-only file system?); nothing was removed")
    if lock.take(True):
        return lock
    say(f"the {profile_of(root)} root is in use{who_uses(root)}; try again when that has ended")
    lock.close()
    return None


# --- removing --------------------------------------------------------------------------------
# A root's marker goes first, then the folder is renamed out of the way, then
# removed: a removal that is interrupted leaves a .removing-* folder that the
# next build or clean removes, never a half-removed root that looks ready.

def remove_any(d):
    """Removes a folder that may hold files of the caller's subordinate ids
    (left by a killed mmdebstrap): mmdebstrap's unshare helper removes them
    as the root of the caller's user namespace."""
    if not os.path.lexists(d):
        return
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if subprocess.run(["rm", "-rf", "--one-file-system", "--", d], **quiet).returncode == 0:
        return
    subprocess.run(["chmod", "-R", "u+w", "--", d], **quiet)
    if subprocess.run(["rm", "-rf", "--one-file-system", "--", d], **quiet).returncode == 0:
        return
    if UID != 0 and shutil.which("mmdebstrap"):
        # The helper's root (the first subordinate id) may remove those
        # files, but not entries of a folder of the caller's, whose id its
        # namespace does not map: it may for that moment.
        try:
            os.chmod(d, 0o777)
            entries = [os.path.join(d, e) for e in os.listdir(d)]
        except OSError:
            entries = []
        if entries:
            subprocess.run(["mmdebstrap", "--unshare-helper", "rm", "-rf", "--one-file-system", "--", *entries],
                           **quiet)
        subprocess.run(["rm", "-rf", "--one-file-system", "--", d], **quiet)
    if os.path.lexists(d):
        fault(f"could not remove {name(d)}")


def remove_tree(cache, d):
    """Removes a folder of the cache."""
    if not d or not d.startswith(cache + "/"):
        fault(f"refusing to remove {name(d)}")
    remove_any(d)


def build_tmp_of(d):
    """mmdebstrap's working folder of a build (recorded in its .building-* folder)."""
    try:
        with open(os.path.join(d, "tmpdir")) as f:
            t = f.read().strip()
    except OSError:
        return None
    try:
        if "/dorv-build-root." in t and os.path.isdir(t) and os.stat(t).st_uid == UID:
            return t
    except OSError:
        pass
    return None


def leftover_parts(d):
    """A leftover folder's build working folder (or None), the size of both,
    and both named as the user reads them."""
    t = build_tmp_of(d)
    return t, size_of(d, *([t] if t else [])), name(d) + (" and " + name(t) if t else "")


def retire_root(cache, root):
    """Removes root, its lock held alone."""
    if not os.path.lexists(root):
        return
    try:
        os.unlink(os.path.join(root, MARKER))
    except FileNotFoundError:
        pass
    gone = tempfile.mktemp(prefix=f".removing-{os.path.basename(root)}-", dir=cache)
    os.rename(root, gone)
    remove_tree(cache, gone)


def leftovers(cache, held=None):
    """The folders that interrupted or killed builds and removals left: those
    whose root's lock nobody holds."""
    found = []
    for d in sorted(glob.glob(glob.escape(cache) + "/.building-*") + glob.glob(glob.escape(cache) + "/.removing-*")):
        if not os.path.isdir(d):
            continue
        n = os.path.basename(d)
        n = n[len(".building-"):] if n.startswith(".building-") else n[len(".removing-"):]
        root = os.path.join(cache, n.rsplit("-", 1)[0])
        if root != held and os.path.exists(root + ".lock"):
            lock = Lock(root)
            if lock.open():
                free = lock.take(False)
                lock.close()
                if not free:
                    continue
        found.append(d)
    return found


def remove_leftovers(cache, held=None):
    for d in leftovers(cache, held):
        t = build_tmp_of(d)
        if t:
            remove_any(t)
        remove_tree(cache, d)


# --- the host's tools ---------------------------------------------------------------------------

def why_a_root():
    """Why this host needs a build root at all: said with the first refusal."""
    if subprocess.run([os.path.join(TOOLS, "have-wireshark-4.4")]).returncode == 0:
        return ("this host has Wireshark 4.4 and builds natively, but this needs a separate Debian 13 root (make"
                " deb-check installs the package into one)")
    if not shutil.which("tshark"):
        return "this host has no Wireshark 4.4: make builds and runs the plugin in a Debian 13 root"
    proc = subprocess.run(["tshark", "--version"], capture_output=True, text=True, errors="replace")
    match = re.search(r"\(Wireshark\) (\d+(?:\.\d+)*)", proc.stdout.split("\n", 1)[0])
    version = match.group(1) if match else ""
    if version.startswith("4.4."):
        return (f"this host's Wireshark is {version} but lacks its development files (with libwireshark-dev and"
                " wireshark-dev installed, make builds natively instead): make builds and runs the plugin in a"
                " Debian 13 root")
    return (f"this host's Wireshark is {version or 'of an unknown version'}, not 4.4: make builds and runs the plugin"
            " in a Debian 13 root")


def in_chroot():
    """Debian's ischroot, else a root folder that is no mount point of this
    mount namespace."""
    if shutil.which("ischroot") and subprocess.run(["ischroot"], capture_output=True).returncode == 0:
        return True
    try:
        return not any(line.split()[4] == "/" for line in open("/proc/self/mountinfo"))
    except OSError:
        return False


def read_number(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def userns_refusal():
    """The knob that keeps ordinary users from making user namespaces here,
    as the fix to run; else unshare's own words."""
    if read_number("/proc/sys/kernel/unprivileged_userns_clone") == "0":
        return ("this kernel does not let ordinary users create user namespaces:"
                " sudo sysctl -w kernel.unprivileged_userns_clone=1")
    if read_number("/proc/sys/user/max_user_namespaces") == "0":
        return ("user namespaces are switched off (user.max_user_namespaces is 0):"
                " sudo sysctl -w user.max_user_namespaces=15000")
    if read_number("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1":
        return ("AppArmor keeps ordinary users from creating user namespaces: sudo sysctl -w"
                " kernel.apparmor_restrict_unprivileged_userns=0 (or an AppArmor profile for bwrap and mmdebstrap)")
    if in_chroot():
        return "this runs in a chroot, where the kernel allows no user namespace; run it outside the chroot"
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True, text=True)
    return f"user namespaces are not available here ({(proc.stderr.splitlines() or [''])[0]})"


def and_list(words):
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def need_host_tools(kind):
    """The host programs this needs (all three at once, for an ordinary
    user: the README's one-time install), and for an ordinary user the
    subordinate ids and user namespaces that mmdebstrap's unshare mode
    needs.  Root installs missing programs itself."""
    missing = [package for program, package in (("bwrap", "bubblewrap"), ("mmdebstrap", "mmdebstrap"),
                                                ("newuidmap", "uidmap"))
               if not shutil.which(program) and (program != "newuidmap" or UID != 0)]
    if missing:
        if UID == 0:
            say(f"installing {' '.join(missing)} (Debian packages, once)")
            quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            if subprocess.run(["apt-get", "update", "-qq"], env=env, **quiet).returncode != 0 or \
                    subprocess.run(["apt-get", "install", "-y", "-qq", *missing], env=env, **quiet).returncode != 0:
                fault(f"could not install {' '.join(missing)}")
        else:
            fault(f"{why_a_root()}, which needs the Debian package{'s' if len(missing) > 1 else ''}"
                  f" {and_list(missing)}, once: sudo apt install {' '.join(missing)}")
    if UID == 0:
        return
    if subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True).returncode != 0:
        fault(userns_refusal())
    if kind != "build":
        return
    me = user_name(UID)
    for file in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(file) as f:
                entries = [line.strip().split(":") for line in f if line.count(":") == 2]
        except OSError:
            entries = []
        if any(e[0] in (me, str(UID)) and e[2].isdigit() and int(e[2]) >= 65536 for e in entries):
            continue
        ends = []
        for f in ("/etc/subuid", "/etc/subgid"):
            try:
                ends += [int(e[1]) + int(e[2]) for e in (line.strip().split(":") for line in open(f))
                         if len(e) == 3 and e[1].isdigit() and e[2].isdigit()]
            except OSError:
                pass
        first = max([100000, *ends])
        fault(f"user {me} has no subordinate ids in {file} (mmdebstrap needs 65536): sudo usermod --add-subuids"
              f" {first}-{first + 65535} --add-subgids {first}-{first + 65535} {me}")


# --- making a root -------------------------------------------------------------------------------

class Interrupted(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def check_space(cache, profile, tmp):
    """Refuses a build that the disk cannot hold: the root in the cache, and
    as much again for mmdebstrap's working folder."""
    need = disk_of(profile)
    for folder in (cache, tmp):
        st = os.statvfs(folder)
        free = st.f_bavail * st.f_frsize // (1024 * 1024)
        if free < need:
            where = "DORV_ROOT_CACHE" if folder == cache else "TMPDIR"
            fault(f"not enough disk for the {profile} root: it needs about {need} MB in {name(folder)}, which has"
                  f" {free} MB free; free some, or set {where} to a folder on another disk")


def tmp_base():
    """Where mmdebstrap works: $TMPDIR when the unshared root (a subordinate
    id) can pass through every folder above it, else /tmp."""
    d = os.path.realpath(os.environ.get("TMPDIR") or "/tmp")
    a = d
    while a not in ("", "/"):
        try:
            if not os.stat(a).st_mode & 0o001 or not os.path.isdir(a):
                return "/tmp"
        except OSError:
            return "/tmp"
        a = os.path.dirname(a)
    return d


def stage_of(log):
    """The stage mmdebstrap has reached, from its log."""
    try:
        with open(log, errors="replace") as f:
            lines = [line.rstrip("\n")[3:] for line in f if line.startswith("I: ")]
    except OSError:
        lines = []
    return lines[-1].removesuffix("...") if lines else "starting"


def build_root(cache, profile, root):
    """Makes the root of profile at root; its lock is held alone."""
    need_host_tools("build")
    remove_leftovers(cache, root)
    if os.path.lexists(root):
        retire_root(cache, root)   # a root without its marker is incomplete
    os.makedirs(os.path.join(cache, "logs"), exist_ok=True)
    log = os.path.join(cache, "logs", os.path.basename(root) + ".log")
    work = tempfile.mkdtemp(prefix=f".building-{os.path.basename(root)}-", dir=cache)
    tmp = tempfile.mkdtemp(prefix="dorv-build-root.", dir=tmp_base())
    os.chmod(tmp, 0o711)   # mmdebstrap's unshared root must pass through
    with open(os.path.join(work, "tmpdir"), "w") as f:
        f.write(tmp + "\n")
    children = []

    def interrupted(signum, _frame):
        raise Interrupted(128 + signum)
    handlers = {s: signal.signal(s, interrupted) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    status = None
    try:
        check_space(cache, profile, tmp)
        os.mkdir(os.path.join(work, "root"))
        started = time.monotonic()
        say(f"making the {profile} root (Debian {SUITE}, Wireshark 4.4) in {name(root)}; once: it takes from under"
            f" a minute to 6 minutes (the archive and the machine's load decide), mmdebstrap's output goes to"
            f" {name(log)}")
        # A tar stream unpacked by the caller: every file of the root belongs
        # to the caller, who can therefore remove it like any other folder.
        # Device files are left out (bwrap provides /dev).
        with open(log, "w") as out, Ticker(lambda: f"making the {profile} root: {stage_of(log)}"):
            strap = subprocess.Popen(["mmdebstrap", "--mode=unshare", "--variant=minbase", "--format=tar",
                                      "--skip=output/dev", "--include=" + ",".join(packages(profile)), SUITE, "-"],
                                     stdout=subprocess.PIPE, stderr=out, env=dict(os.environ, TMPDIR=tmp))
            children.append(strap)
            unpack = subprocess.Popen(["tar", "-x", "-C", os.path.join(work, "root")], stdin=strap.stdout,
                                      stderr=out)
            children.append(unpack)
            strap.stdout.close()
            failed = unpack.wait() != 0
            failed = strap.wait() != 0 or failed
        if failed:
            with open(log, errors="replace") as f:
                text = f.read()
            if "No space left on device" in text:
                fault(f"making the {profile} root failed: the disk of {name(cache)} or of {name(tmp)} is full (df -h"
                      " there); free some, or set DORV_ROOT_CACHE or TMPDIR to a folder on another disk")
            errors = [line for line in text.splitlines() if line.startswith("E: ")]
            last = (errors or text.splitlines() or ["mmdebstrap failed"])[-1][:200]
            fault(f"making the {profile} root failed: {last} (all of mmdebstrap's output: {name(log)})")
        made = os.path.join(work, "root")
        os.makedirs(os.path.join(made, "dev"), exist_ok=True)
        os.chmod(made, 0o755)
        write_manifest(made)
        with open(os.path.join(made, MARKER), "w") as f:
            f.write("".join(p + "\n" for p in packages(profile)))
        os.rename(made, root)
        status = 0
    except Interrupted as e:
        status = e.status
    finally:
        for child in children:
            if child.poll() is None:
                child.terminate()
                child.wait()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        remove_any(tmp)
        remove_tree(cache, work)
        for s, handler in handlers.items():
            signal.signal(s, handler)
    if status != 0:
        say(f"interrupted: the partial root is removed (mmdebstrap's output: {name(log)})")
        sys.exit(status)
    say(f"the {profile} root is ready: {int(time.monotonic() - started)} s, {human(size_of(root))}: {name(root)}")
    retire_old_roots(cache, profile, root)


def retire_old_roots(cache, profile, root):
    """Roots of profile made from older package lists, where nobody uses them."""
    for old in sorted(glob.glob(glob.escape(cache) + f"/{SUITE}-{profile}-*")):
        if old == root or not os.path.isdir(old) or old.endswith(".lock"):
            continue
        lock = Lock(old)
        if lock.open() and lock.take(True):
            retire_root(cache, old)
            try:
                os.unlink(old + ".lock")
            except OSError:
                pass
        lock.close()


def hold_root(cache, profile, alone=False):
    """The root of profile, its lock held (shared, or alone), made first
    when it is missing; (root, lock).  A ready root on a read-only cache is
    used without a lock: nobody can change it."""
    root = root_of(cache, profile)
    prepare_cache(cache)
    lock = Lock(root)
    if not lock.open():
        if is_ready(root) and not alone:
            return root, None
        state = "there is not ready" if os.path.isdir(root) else "is not there"
        fault(f"cannot write to the cache {name(cache)} (a read-only file system?), and the {profile} root {state};"
              " set DORV_ROOT_CACHE to a writable folder")
    while True:
        if alone:
            lock.wait(True, f"commands are using the {profile} root")
        else:
            lock.wait(False, f"the {profile} root is being made or rebuilt")
        if is_ready(root):
            why = damage_of(root)
            if why:
                fault(f"the {profile} root is damaged ({why}): make rebuild-root")
            return root, lock
        lock.release()
        lock.wait(True, f"the {profile} root is being made")
        if not is_ready(root):
            build_root(cache, profile, root)
        lock.release()


# --- what is protected -----------------------------------------------------------------------------
# What a command inside must not change, nor (its credentials) read: what
# runs later (shell start-up files, autostart, the folders of PATH, the
# user's own Wireshark's plugins and settings, this checkout), what holds
# credentials, and the host's sockets.  Under --home the home is read-only
# and its credentials are hidden; a folder shown writable must not be, hold
# or lie in any of them; a folder shown at all must not hold a socket folder.
# "~" is the caller's home, "{uid}" the caller's user id, "{runtime}" its
# XDG_RUNTIME_DIR, "{checkout}" this checkout; a * matches as in a shell.

RUNS = "runs later"
SECRET = "holds credentials"
SOCKETS = "holds sockets of the host's"

PROTECTED = (
    # shell and session start-up
    *((p, RUNS, "a shell start-up file") for p in (
        "~/.bashrc", "~/.profile", "~/.bash_profile", "~/.bash_login", "~/.bash_logout", "~/.bash_aliases",
        "~/.zshrc", "~/.zshenv", "~/.zprofile", "~/.zlogin", "~/.zlogout", "~/.zsh.d", "~/.oh-my-zsh",
        "~/.cshrc", "~/.tcshrc", "~/.kshrc", "~/.mkshrc", "~/.login", "~/.logout", "~/.config/fish",
        "~/.local/share/fish", "~/.config/environment.d", "~/.pam_environment", "~/.inputrc")),
    *((p, RUNS, "an X session start-up file") for p in (
        "~/.xinitrc", "~/.xsession", "~/.xsessionrc", "~/.xprofile", "~/.xserverrc", "~/.Xsession",
        "~/.gnomerc", "~/.Xresources")),
    *((p, RUNS, "what a session starts") for p in (
        "~/.config/autostart", "~/.config/autostart-scripts", "~/.local/share/autostart", "~/.config/systemd",
        "~/.local/share/systemd", "~/.config/openbox", "~/.config/i3", "~/.config/sway", "~/.config/awesome",
        "~/.config/lxsession", "~/.config/plasma-workspace", "~/.kde", "~/.kde4", "~/.config/dconf")),
    *((p, RUNS, "a folder of programs") for p in (
        "~/.local/bin", "~/bin", "~/.bin", "~/.cargo/bin", "~/.cargo/env", "~/.local/lib", "~/.rustup",
        "~/.nvm", "~/.gem", "~/.luarocks", "~/.npm-packages", "~/Applications")),
    ("~/.local/lib/wireshark", RUNS, "your own Wireshark's plugins and extcaps"),
    ("~/.config/wireshark", RUNS, "your own Wireshark's settings"),
    ("~/.wireshark", RUNS, "your own Wireshark's settings"),
    *((p, RUNS, "what says which program opens what") for p in (
        "~/.local/share/applications", "~/.config/mimeapps.list", "~/.local/share/mime", "~/.config/menus",
        "~/.mailcap", "~/.local/share/thumbnailers", "~/.config/user-dirs.dirs")),
    *((p, RUNS, "a program's start-up file") for p in (
        "~/.vimrc", "~/.vim", "~/.gvimrc", "~/.exrc", "~/.config/nvim", "~/.local/share/nvim", "~/.emacs",
        "~/.emacs.d", "~/.nanorc", "~/.config/nano", "~/.tmux.conf", "~/.screenrc", "~/.gitconfig",
        "~/.config/git", "~/.npmrc", "~/.yarnrc", "~/.pythonrc.py", "~/.config/pkcs11", "~/.dotfiles",
        "~/dotfiles")),
    # credentials
    ("~/.ssh", SECRET, "ssh's keys and settings"),
    ("~/.gnupg", SECRET, "GnuPG's keys"),
    ("~/.Xauthority", SECRET, "the X server's cookies"),
    ("~/.ICEauthority", SECRET, "the session's cookies"),
    *((p, SECRET, "a keyring") for p in (
        "~/.local/share/keyrings", "~/.gnome2/keyrings", "~/.local/share/kwalletd", "~/.kde/share/apps/kwallet",
        "~/.password-store", "~/.config/keybase", "~/*.kdbx", "~/*.kdb", "~/*.key", "~/.Private", "~/.ecryptfs")),
    *((p, SECRET, "passwords or tokens") for p in (
        "~/.netrc", "~/.git-credentials", "~/.git-credential-cache", "~/.pypirc", "~/.cargo/credentials",
        "~/.cargo/credentials.toml", "~/.config/gh", "~/.config/hub", "~/.smbcredentials", "~/.msmtprc",
        "~/.fetchmailrc", "~/.mutt", "~/.muttrc", "~/.docker")),
    *((p, SECRET, "certificates") for p in ("~/.pki", "~/.local/share/pki", "~/.cert")),
    *((p, SECRET, "cloud credentials") for p in (
        "~/.aws", "~/.config/gcloud", "~/.azure", "~/.kube", "~/.boto", "~/.s3cmd", "~/.passwd-s3fs")),
    *((p, SECRET, "a browser or mail profile") for p in (
        "~/.mozilla", "~/.thunderbird", "~/.config/chromium", "~/.config/google-chrome", "~/.config/BraveSoftware",
        "~/.config/vivaldi", "~/.config/microsoft-edge", "~/.config/opera", "~/.var/app")),
    *((p, SECRET, "a history of commands") for p in (
        "~/.bash_history", "~/.zsh_history", "~/.python_history", "~/.lesshst", "~/.viminfo", "~/.histfile")),
    # sockets
    ("/tmp/.X11-unix", SOCKETS, "the X servers' sockets"),
    ("/tmp/.ICE-unix", SOCKETS, "the session's sockets"),
    ("/tmp/tmux-{uid}", SOCKETS, "your tmux servers' sockets"),
    ("/tmp/ssh-*", SOCKETS, "ssh agents' sockets"),
    ("{runtime}", SOCKETS, "your session's sockets (XDG_RUNTIME_DIR)"),
    ("{agent}", SOCKETS, "your ssh agent (SSH_AUTH_SOCK)"),
    ("/run/dbus", SOCKETS, "the system bus"),
    ("/run/docker.sock", SOCKETS, "Docker's socket"),
    # the system (as root, a command inside writes what root may)
    *((p, RUNS, "the system's programs and settings") for p in (
        "/etc", "/usr", "/boot", "/opt", "/var/lib/dpkg", "/var/spool/cron")),
    ("{checkout}", RUNS, "this checkout, whose tools, make files and build/ run later"),
)


def caller_homes():
    """The caller's home: HOME, and the account's own where that is another."""
    found = []
    candidates = [os.environ.get("HOME")]
    try:
        candidates.append(pwd.getpwuid(UID).pw_dir)
    except KeyError:
        pass
    for h in candidates:
        if h and h.startswith("/") and h != "/" and os.path.realpath(h) not in [os.path.realpath(x) for x in found]:
            found.append(h)
    return found


def protected_paths():
    """[(canonical path or pattern, kind, what)] of PROTECTED for this caller."""
    runtime = os.environ.get("XDG_RUNTIME_DIR") or f"/run/user/{UID}"
    agent = os.environ.get("SSH_AUTH_SOCK") or ""
    found = []
    for path, kind, what in PROTECTED:
        path = path.replace("{uid}", str(UID))
        if path == "{runtime}":
            path = runtime
        elif path == "{agent}":
            if not agent.startswith("/"):
                continue
            path = agent
        elif path == "{checkout}":
            path = CHECKOUT
        if path.startswith("~/"):
            found += [(os.path.realpath(os.path.join(os.path.realpath(h), path[2:])) if "*" not in path
                       else os.path.join(os.path.realpath(h), path[2:]), kind, what) for h in caller_homes()]
        else:
            found.append((os.path.realpath(path) if "*" not in path else path, kind, what))
    return found


# --- where a path lies: identities and mounts ------------------------------------------------------

def mount_table():
    """[(device "major:minor", root within its file system, mount point)]
    of this mount namespace, in /proc/self/mountinfo's order."""
    def unescape(text):
        return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            found.append((fields[2], unescape(fields[3]), unescape(fields[4])))
    return found


def below(path, folder):
    """Whether the canonical path is folder or lies in it."""
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def strictly_below(path, folder):
    return path != folder and below(path, folder)


class Place:
    """Where a canonical path lies: its identity (device and inode, where it
    exists) and its file system with its path within that file system (as
    /proc/self/mountinfo names them), whichever mount leads there."""

    def __init__(self, path, table):
        self.path = path
        existing = path
        while not os.path.lexists(existing) and existing != "/":
            existing = os.path.dirname(existing)
        st = os.stat(existing) if os.path.exists(existing) else os.lstat(existing)
        self.identity = (st.st_dev, st.st_ino) if existing == path else None
        candidates = [m for m in table if below(existing, m[2])]
        if not candidates:
            self.device, self.fspath = None, path
            return
        longest = max(len(m[2]) for m in candidates)
        top = [m for m in candidates if len(m[2]) == longest]
        device = f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
        dev, root, point = ([m for m in top if m[0] == device] or top)[-1]
        self.device = dev
        self.fspath = os.path.normpath(os.path.join(root, os.path.relpath(path, point)))

    def inside(self, other):
        """Whether this lies in other (or is other) on their file system."""
        return self.device is not None and self.device == other.device and below(self.fspath, other.fspath)


def identities_up(path):
    """The (device, inode) of path and of every folder above it that exists."""
    found = set()
    p = path
    while True:
        try:
            st = os.stat(p)
            found.add((st.st_dev, st.st_ino))
        except OSError:
            pass
        if p == "/":
            return found
        p = os.path.dirname(p)


def relation(shown, target, table):
    """How the shown folder stands to target (a canonical path, which need
    not exist): "is", "holds", "lies in", or None.  By identity and by file
    system, whatever path leads there: it holds target where its identity is
    target's or a folder's above target, where a mount point below it shows
    one of those or a part of target, or where target's place on their file
    system lies in its own."""
    st = os.fstat(shown.fd)
    mine = (st.st_dev, st.st_ino)
    here = Place(shown.canonical, table)
    there = Place(target, table)
    if there.identity == mine:
        return "is"
    if mine in identities_up(target) or there.inside(here):
        return "holds"
    ups = identities_up(target)
    for dev, root, point in table:
        if not strictly_below(point, shown.canonical):
            continue
        try:
            mst = os.stat(point)
        except OSError:
            continue
        shows_target = dev == there.device and (below(there.fspath, root) or below(root, there.fspath))
        if (mst.st_dev, mst.st_ino) in ups or shows_target:
            return "holds"
    if here.inside(there) or below(shown.canonical, target):
        return "lies in"
    return None


def lies_in(path, folder, table=None):
    """Whether path (made canonical) lies in folder (canonical), whatever
    path leads there."""
    table = table or mount_table()
    real = os.path.realpath(path)
    return below(real, folder) or Place(real, table).inside(Place(folder, table))


def reached_below(shown, target, table):
    """The paths inside the sandbox at which target (canonical) appears
    below the shown folder (through its own file system or a mount point
    below it); ([paths], whether one of them is not target's canonical
    path)."""
    canonical = None
    if below(target, shown.canonical):
        canonical = os.path.normpath(os.path.join(shown.dest, os.path.relpath(target, shown.canonical)))
    here = Place(shown.canonical, table)
    there = Place(target, table)
    paths = []
    if there.inside(here):
        paths.append(os.path.normpath(os.path.join(shown.dest, os.path.relpath(there.fspath, here.fspath))))
    for dev, root, point in table:
        if strictly_below(point, shown.canonical) and dev == there.device and below(there.fspath, root):
            paths.append(os.path.normpath(os.path.join(shown.dest, os.path.relpath(point, shown.canonical),
                                                       os.path.relpath(there.fspath, root))))
    if canonical and canonical not in paths:
        paths.append(canonical)
    paths = sorted(set(paths))
    return paths, any(p != canonical for p in paths)


# --- what a command sees --------------------------------------------------------------------------

# The top folders that the root provides; below them a host path can only be
# shown where the root has nothing (the root's folders on the way are then
# rebuilt entry by entry on a tmpfs: grafted).  /tmp, /var/tmp and /run are
# private, and /dev, /proc and /sys are the sandbox's own.
ROOT_TOPS = ("bin", "boot", "etc", "lib", "lib32", "lib64", "libx32", "sbin", "usr", "var")
OWN_TOPS = ("dev", "proc", "sys")


def top_of(path):
    return path.strip("/").split("/", 1)[0]


class Shown:
    """A host path shown inside at its own path (as given, made absolute):
    opened here as the caller, so that what is shown is what was checked."""

    def __init__(self, given, writable):
        self.given = given
        self.writable = writable
        self.dest = os.path.abspath(given)
        try:
            self.fd = os.open(given, os.O_PATH | os.O_CLOEXEC)
        except FileNotFoundError:
            fault(f"no file or folder {name(given)} to show")
        except OSError as e:
            fault(f"cannot show {name(given)}: {e.strerror}")
        st = os.fstat(self.fd)
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            fault(f"cannot show the device {name(given)}: the sandbox has devices of its own")
        self.folder = stat.S_ISDIR(st.st_mode)
        self.canonical = os.readlink(f"/proc/self/fd/{self.fd}")


class Refused(Exception):
    pass


def cache_rule(shown, cache, table, hides, refuse_other):
    """The cache is hidden where the shown folder reaches it; a writable
    folder that reaches it by another path than its canonical one is
    refused."""
    rel = relation(shown, cache, table)
    if rel == "lies in":
        raise Refused(f"it lies in the build roots' cache {name(cache)}")
    if rel in ("is", "holds"):
        paths, other = reached_below(shown, cache, table)
        if rel == "is" or (other and refuse_other):
            raise Refused(f"it {rel} the build roots' cache {name(cache)}"
                          + (" by another path" if rel == "holds" else ""))
        hides += [(p, True) for p in paths]


def writable_rule(shown, cache, table, allow_checkout=False, documents=False):
    """(hides, read-only checkouts) of a folder shown writable; Refused when
    it is or holds the home, or is, holds or lies in what is protected
    (this checkout itself may be shown where allow_checkout, wherever it
    lies; documents hold it read-only)."""
    hides, read_only = [], []
    for h in caller_homes():
        rel = relation(shown, os.path.realpath(h), table)
        if rel == "is":
            raise Refused("it is your home")
        if rel == "holds":
            raise Refused(f"it holds your home {name(h)}")
    cache_rule(shown, cache, table, hides, refuse_other=True)
    if allow_checkout and relation(shown, CHECKOUT, table) == "is":
        return hides, read_only    # make's own runs: trusted code on trusted data, wherever the checkout lies
    # What is there is named first, then what would run if it were made.
    for path, kind, what in sorted(protected_paths(), key=lambda p: not os.path.lexists(p[0])):
        if path == CHECKOUT:
            rel = relation(shown, CHECKOUT, table)
            if rel == "holds" and documents:
                read_only.append(CHECKOUT)
                continue
        elif "*" in path:
            rel = relation(shown, os.path.realpath(os.path.dirname(path)), table)
            rel = "holds" if rel in ("is", "holds") else None
            for match in glob.glob(path):
                rel = rel or relation(shown, os.path.realpath(match), table)
        else:
            rel = relation(shown, path, table)
        if kind == SOCKETS and rel != "holds":
            continue     # a socket folder shown itself is shown as asked
        if rel:
            raise Refused(f"it {rel} {name(path)} ({what})")
    return hides, read_only


def hidden_below(shown, cache, table, sockets_too=False):
    """The credentials (and with sockets_too the host's sockets) and the
    cache that a read-only folder reaches below itself: [(path inside, is a
    folder)] to lay something empty over."""
    hides = []
    cache_rule(shown, cache, table, hides, refuse_other=False)
    for path, kind, _ in protected_paths():
        if kind != SECRET and not (sockets_too and kind == SOCKETS):
            continue
        for match in glob.glob(path) if "*" in path else [path]:
            real = os.path.realpath(match)
            if not os.path.lexists(real) or real == shown.canonical:
                continue
            if relation(shown, real, table) == "holds":
                paths, _ = reached_below(shown, real, table)
                hides += [(p, os.path.isdir(real)) for p in paths]
    return hides


def read_only_rule(shown, cache, table):
    """The hides of a folder shown read-only; Refused when it is or holds
    the home or holds a socket folder of the host's."""
    for h in caller_homes():
        rel = relation(shown, os.path.realpath(h), table)
        if rel in ("is", "holds"):
            raise Refused(f"it {rel} your home{'' if rel == 'is' else ' ' + name(h)} (--home shows it, without its"
                          " credentials)")
    for path, kind, what in protected_paths():
        if kind != SOCKETS:
            continue
        target = os.path.realpath(os.path.dirname(path)) if "*" in path else path
        rel = relation(shown, target, table)
        if rel == "holds" or (rel == "is" and "*" in path):
            raise Refused(f"it holds {name(path)} ({what}), which a command inside must not reach")
    return hidden_below(shown, cache, table)


def documents_folders(home_folder):
    """The caller's documents folders: XDG_DOCUMENTS_DIR and
    XDG_PUBLICSHARE_DIR of ~/.config/user-dirs.dirs, else ~/Documents and
    ~/Public; those that exist."""
    names = {"XDG_DOCUMENTS_DIR": os.path.join(home_folder, "Documents"),
             "XDG_PUBLICSHARE_DIR": os.path.join(home_folder, "Public")}
    try:
        with open(os.path.join(home_folder, ".config", "user-dirs.dirs")) as f:
            for line in f:
                match = re.fullmatch(r'\s*(XDG_[A-Z]+_DIR)="(.*)"\s*', line)
                if match and match.group(1) in names:
                    value = match.group(2).replace("$HOME", home_folder, 1) if match.group(2).startswith("$HOME") \
                        else match.group(2)
                    if value.startswith("/"):
                        names[match.group(1)] = value
    except OSError:
        pass
    return [d for d in names.values() if os.path.isdir(d)]


class Options:
    def __init__(self):
        self.writable = self.display = self.network = self.home = False
        self.show = []            # (path, writable)
        self.bridge = None


def parse_run(args):
    """(Options, the command) of run's arguments."""
    o = Options()
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("--writable", "--display", "--network", "--home"):
            setattr(o, a[2:], True)
        elif a in ("--show", "--capture-bridge"):
            if i + 1 >= len(args):
                fault(f"{a} needs a path")
            value = args[i + 1]
            if a == "--capture-bridge":
                o.bridge = value
            elif value.endswith(":ro"):
                o.show.append((value[:-3], False))
            else:
                o.show.append((value, True))
            i += 1
        elif a == "--":
            i += 1
            break
        else:
            break
        i += 1
    return o, args[i:]


def memfd(data=b""):
    fd = os.memfd_create("build-root", os.MFD_CLOEXEC)
    os.write(fd, data)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def display_socket(display):
    """The socket of a local display (:N, unix:N), or None for one reached
    over the network (HOST:N)."""
    match = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display)
    return f"/tmp/.X11-unix/X{match.group(1)}" if match else None


def cookie_of_file(path, display):
    """The X authority entries of display alone in the file at path (xauth's
    extract), or the whole file where xauth is missing; None without one."""
    try:
        with open(path, "rb") as f:
            whole = f.read()
    except OSError:
        return None
    if not shutil.which("xauth"):
        return whole
    proc = subprocess.run(["xauth", "-f", path, "nextract", "-", display], capture_output=True, text=True)
    data = bytearray()
    for line in proc.stdout.splitlines():
        fields = line.split(" ")
        if len(fields) != 9:
            continue
        try:
            entry = bytes.fromhex(fields[0])
            for length, value in zip(fields[1::2], fields[2::2]):
                entry += bytes.fromhex(length) + bytes.fromhex(value)
        except ValueError:
            continue
        data += entry
    return bytes(data)


def cookie_of(display):
    """The cookie of display from XAUTHORITY, else ~/.Xauthority."""
    path = os.environ.get("XAUTHORITY") or os.path.join(os.environ.get("HOME") or "/nonexistent", ".Xauthority")
    return cookie_of_file(path, display)


class Layout:
    """The bwrap options that make the sandbox of a run: what it sees and
    the environment of its command."""

    def __init__(self, root, cache, options):
        self.root, self.cache, self.o = root, cache, options
        self.args = []
        self.fds = []             # passed to bwrap, which closes them
        self.grafted = set()
        self.remount = []
        self.entries = []         # (inside path, Shown or "home-tmpfs")
        self.hides = []           # (inside path, is a folder)
        self.visible = []         # (inside path, writable)
        self.env = {}
        self.make()

    # -- the root's folders --

    def graft_for(self, p, strict=True):
        """Marks the root's folders that showing p at its own path grafts;
        refuses (or with strict False, returns False for) a path that would
        hide something of the root's."""
        def refuse(text):
            if strict:
                fault(f"cannot show {name(p)} inside the build root: {text}")
            return False
        top = top_of(p)
        if top in OWN_TOPS:
            return refuse(f"/{top} is the sandbox's own")
        if top not in ROOT_TOPS or below(p, "/var/tmp"):
            return True
        d, rest = "/" + top, p[len(top) + 1:].strip("/")
        marks = []
        while True:
            if os.path.islink(self.root + d):
                return refuse(f"{name(d)} is a symbolic link of the root's")
            marks.append(d)
            if not rest:
                return refuse(f"it would hide the root's own {name(p)}")
            c, _, rest = rest.partition("/")
            if not os.path.lexists(f"{self.root}{d}/{c}"):
                if not self.o.writable:
                    self.grafted.update(marks)
                return True
            d = f"{d}/{c}"

    def lay_out(self, d):
        r = self.root + d
        if d not in self.grafted:
            if os.path.islink(r):
                self.args += ["--symlink", os.readlink(r), d]
            elif os.path.isdir(r) and self.o.writable:
                self.args += ["--overlay-src", r, "--tmp-overlay", d]
            elif os.path.lexists(r):
                self.args += ["--bind" if self.o.writable else "--ro-bind", r, d]
            return
        self.args += ["--perms", f"{stat.S_IMODE(os.stat(r).st_mode):o}", "--tmpfs", d]
        self.remount.append(d)
        for e in sorted(os.listdir(r)):
            self.lay_out(f"{d}/{e}")

    # -- what is shown --

    def add(self, shown, hides=()):
        self.entries.append((shown.dest, shown))
        self.visible.append((shown.dest, shown.writable))
        self.hides += hides

    def show(self, path, writable, table):
        s = Shown(path, writable)
        self.graft_for(s.dest)
        try:
            if not s.folder:
                if lies_in(s.canonical, self.cache, table):
                    raise Refused(f"it lies in the build roots' cache {name(self.cache)}")
                self.add(s)
            elif writable:
                hides, _ = writable_rule(s, self.cache, table, allow_checkout=True)
                self.add(s, hides)
            else:
                self.add(s, read_only_rule(s, self.cache, table))
        except Refused as e:
            fault(f"cannot show {name(path)}{' writable' if writable and s.folder else ''}: {e}")

    def show_home(self, table):
        """--home: the home read-only, its credentials, sockets and the cache
        hidden, its documents folders writable (the checkout read-only where
        it lies in one)."""
        h = os.environ.get("HOME") or ""
        if UID == 0 or not h.startswith("/") or h == "/" or not os.path.isdir(h):
            return False
        s = Shown(h, False)
        self.add(s, hidden_below(s, self.cache, table, sockets_too=True))
        for d in documents_folders(h):
            doc = Shown(d, True)
            try:
                hides, read_only = writable_rule(doc, self.cache, table, documents=True)
            except Refused:
                continue     # it stays read-only, as the home shows it
            self.add(doc, hides)
            for folder in read_only:
                inside, _ = reached_below(doc, folder, table)
                for p in inside:
                    ro = Shown(folder, False)
                    ro.dest = p
                    self.add(ro)
        return True

    def make(self):
        o, root = self.o, self.root
        table = mount_table()
        a = self.args
        a += ["--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
              "--unshare-cgroup-try"]
        if not o.network:
            a.append("--unshare-net")
        # No capability inside, and root inside only for a writable root.
        if o.writable:
            self.uid, self.gid = 0, 0
            a += ["--unshare-user", "--uid", "0", "--gid", "0", "--cap-drop", "ALL"]
        elif UID == 0:
            self.uid, self.gid = 65534, 65534
            a += ["--unshare-user", "--uid", "65534", "--gid", "65534", "--cap-drop", "ALL"]
        else:
            self.uid, self.gid = UID, os.getgid()
            a += ["--unshare-user", "--cap-drop", "ALL"]

        for path, writable in o.show:
            self.show(path, writable, table)
        home_path = os.environ.get("HOME") or "/"
        shown_home = o.home and self.show_home(table)
        if not shown_home and home_path.startswith("/") and home_path != "/" and \
                self.graft_for(os.path.abspath(home_path), strict=False):
            self.entries.append((os.path.abspath(home_path), "home"))
        for dest, _ in self.entries:
            self.graft_for(dest)
        for dest, _ in self.hides:
            self.graft_for(dest, strict=False)
        try:
            cwd = os.getcwd()
        except OSError:
            cwd = "/"
        make_cwd = cwd != "/" and top_of(cwd) not in OWN_TOPS and not os.path.isdir(root + cwd) \
            and self.graft_for(cwd, strict=False)
        if top_of(cwd) in OWN_TOPS or (not make_cwd and not os.path.isdir(root + cwd)
                                       and not any(below(cwd, d) for d, _ in self.entries)):
            cwd = "/"

        for top in ROOT_TOPS:
            self.lay_out("/" + top)
        a += ["--proc", "/proc", "--dev", "/dev", "--perms", "1777", "--tmpfs", "/tmp", "--perms", "1777",
              "--tmpfs", "/var/tmp", "--tmpfs", "/run"]
        self.runtime = f"/run/user/{self.uid}"
        a += ["--perms", "0700", "--dir", self.runtime]
        for dest, what in sorted(self.entries, key=lambda e: (e[0].count("/"), e[0])):
            if what == "home":
                a += ["--perms", "0700", "--tmpfs", dest]
            else:
                self.fds.append(what.fd)
                a += ["--bind-fd" if what.writable else "--ro-bind-fd", str(what.fd), dest]
        for dest, folder in sorted(set(self.hides)):
            if folder:
                a += ["--perms", "0700", "--tmpfs", dest, "--remount-ro", dest]
            else:
                fd = memfd()
                self.fds.append(fd)
                a += ["--ro-bind-data", str(fd), dest]
        self.display(table)
        if o.bridge:
            s = Shown(o.bridge, False)
            if stat.S_ISSOCK(os.fstat(s.fd).st_mode) is False:
                fault(f"{name(o.bridge)} is not a socket")
            self.fds.append(s.fd)
            a += ["--ro-bind-fd", str(s.fd), BRIDGE_INSIDE]
        if make_cwd:
            a += ["--dir", cwd]
        for d in self.remount:
            a += ["--remount-ro", d]
        a += ["--remount-ro", "/"]
        self.accounts()
        a += ["--chdir", cwd]
        self.environment(home_path)

    def display(self, table):
        """--display: the display's own socket and a cookie of that display
        alone, in a file of the sandbox's."""
        self.cookie = None
        if not self.o.display:
            return
        display = os.environ.get("DISPLAY") or ""
        if not display:
            fault("--display: DISPLAY is not set")
        socket_path = display_socket(display)
        if socket_path is None:
            if not self.o.network:
                fault(f"the display {name(display)} is reached over the network: add --network")
        else:
            try:
                fd = os.open(socket_path, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC)
            except OSError:
                fault(f"no X server on display {name(display)} (no socket {socket_path})")
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                fault(f"{socket_path} is not a socket")
            self.fds.append(fd)
            self.args += ["--ro-bind-fd", str(fd), socket_path]
        data = cookie_of(display)
        if data is not None:
            fd = memfd(data)
            self.fds.append(fd)
            self.cookie = f"{self.runtime}/xauthority"
            self.args += ["--perms", "0600", "--file", str(fd), self.cookie]

    def accounts(self):
        """The root's accounts do not know the caller: its own lines."""
        in_uid, in_gid = self.uid, self.gid
        try:
            n = pwd.getpwuid(UID).pw_name
        except KeyError:
            n = f"user{UID}"
        try:
            group = grp.getgrgid(os.getgid()).gr_name
        except KeyError:
            group = f"group{in_gid}"
        if in_uid == 65534:
            n, group = "nobody", "nogroup"
        elif in_uid == 0:
            n, group = "root", "root"
        self.user = n
        with open(self.root + "/etc/passwd") as f:
            passwd = f.read()
        with open(self.root + "/etc/group") as f:
            groups = f.read()
        if not re.search(rf"(?m)^[^:]*:[^:]*:{in_uid}:", passwd):
            passwd += f"{n}:x:{in_uid}:{in_gid}:{n}:{os.environ.get('HOME') or '/'}:/bin/bash\n"
        if not re.search(rf"(?m)^[^:]*:[^:]*:{in_gid}:", groups):
            groups += f"{group}:x:{in_gid}:\n"
        for data, dest in ((passwd, "/etc/passwd"), (groups, "/etc/group")):
            fd = memfd(data.encode())
            self.fds.append(fd)
            self.args += ["--ro-bind-data", str(fd), dest]

    def sees(self, path, writable=False):
        """Whether a command inside sees the host's path (writable, if asked)."""
        p = os.path.abspath(path)
        if any(below(p, h) for h, _ in self.hides):
            return False
        return any(below(p, d) and (w or not writable) for d, w in self.visible)

    def environment(self, home_path):
        """A clean environment: the caller's identity and terminal type, and
        the settings of this project and of Wireshark (DORV_*, WIRESHARK_*);
        paths only where they are seen inside (TMPDIR and XDG folders where
        they are writable); the display only with --display."""
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "HOME": home_path, "USER": self.user, "LOGNAME": self.user,
               "TERM": os.environ.get("TERM") or "dumb", "CI": os.environ.get("CI", ""),
               "DEBIAN_FRONTEND": "noninteractive", "DORV_IN_BUILD_ROOT": "1", "XDG_RUNTIME_DIR": self.runtime}
        for v in ("TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            if os.environ.get(v) and self.sees(os.environ[v], writable=True):
                env[v] = os.environ[v]
        for v, value in os.environ.items():
            if not re.match(r"(DORV|WIRESHARK)_", v) or not value or \
                    v in ("DORV_NATIVE", "DORV_IN_BUILD_ROOT", "DORV_ROOT_CACHE", "DORV_CAPTURE_BRIDGE"):
                continue
            if v == "WIRESHARK_CONFIG_DIR" and not self.sees(value):
                continue
            env[v] = value
        if self.o.display:
            env["DISPLAY"] = os.environ["DISPLAY"]
            if self.cookie:
                env["XAUTHORITY"] = self.cookie
        if self.o.bridge:
            env["DORV_CAPTURE_BRIDGE"] = BRIDGE_INSIDE
        self.env = env


# Inside: runs the command in a process group of its own and signals that
# group with what arrives on the pipe (fd $1).  The text is the inner bash's
# script, expanded there and not here.
RELAY = '''fd=$1; shift
set -m
"$@" {fd}<&- &
pid=$!
{ while IFS= read -r s <&"$fd"; do kill -s "$s" -- "-$pid" 2>/dev/null || true; done; } &
wait "$pid"'''


def enter(root, layout, cmd):
    """Runs cmd in the sandbox of layout and waits for it, handing on
    Ctrl-C and termination; returns its exit status.  The command runs in a
    session of its own (no terminal to push input into); signals here reach
    it through a pipe, by which a relay inside signals the command's process
    group.  bwrap runs in a session of its own too, so that a signal to this
    process's group (Ctrl-C, a test ending its command) reaches the command
    only through the relay, and dies with this process, taking the sandbox
    with it."""
    ctl_r, ctl_w = os.pipe()
    for fd in (ctl_r, *layout.fds):
        os.set_inheritable(fd, True)
    env = [f"{k}={v}" for k, v in layout.env.items()]
    argv = ["bwrap", *layout.args, "--", "/usr/bin/env", "-i", *env, "/usr/bin/env", "--default-signal=INT,QUIT",
            "/bin/bash", "-c", RELAY, "relay", str(ctl_r), *cmd]

    def relay(signum, _frame):
        try:
            os.write(ctl_w, signal.Signals(signum).name[3:].encode() + b"\n")
        except OSError:
            pass     # the sandbox has ended
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(s, relay)
    try:
        proc = subprocess.Popen(argv, close_fds=False, start_new_session=True)
    except OSError as e:
        fault(f"cannot run bwrap: {e.strerror}")
    for fd in (ctl_r, *layout.fds):
        os.close(fd)
    status = proc.wait()
    return 128 - status if status < 0 else status


# --- actions ----------------------------------------------------------------------------------------

def rebuild(cache, profiles):
    if not profiles:
        profiles = ["base"]
        for r in sorted(glob.glob(glob.escape(cache) + f"/{SUITE}-*")):
            p = profile_of(r)
            if os.path.isdir(r) and os.path.isfile(profile_file(p)) and p not in profiles:
                profiles.append(p)
    need_host_tools("build")
    prepare_cache(cache)
    say(f"rebuilding the {and_list(profiles)} root{'s' if len(profiles) > 1 else ''}, with the packages of the day")
    # Every root is claimed before any is removed: all or nothing.
    locks = []
    for p in profiles:
        lock = lock_for_removal(cache, root_of(cache, p))
        if lock is None:
            return 1
        locks.append(lock)
    for p in profiles:
        r = root_of(cache, p)
        retire_root(cache, r)
        build_root(cache, p, r)
    return 0


def list_roots(cache):
    if not os.path.isdir(cache):
        print(f"in all: 0 kB in {name(cache)} (no cache yet)")
        return 0
    prepare_cache(cache)
    total = 0
    for r in sorted(glob.glob(glob.escape(cache) + f"/{SUITE}-*")):
        if not os.path.isdir(r):
            continue
        size = size_of(r)
        total += size
        p = profile_of(r)
        if not is_ready(r):
            state = "incomplete"
        elif not os.path.isfile(profile_file(p)) or r != root_of(cache, p):
            state = "stale (its package list has changed)"
        else:
            why = damage_of(r)
            state = f"damaged ({why}): make rebuild-root" if why else "ready"
        users = who_uses(r)
        version = wireshark_version(r)
        print(f"{p:<10} {human(size):>8}  {'Wireshark ' + version if version else 'no Wireshark':<17} {state}"
              f"{', in use' + users if users else ''}  {name(r)}")
    for d in leftovers(cache):
        _, size, shown = leftover_parts(d)
        total += size
        print(f"{profile_of(d):<10} {human(size):>8}  left over by a killed build or removal (the next build or make"
              f" clean-roots removes it)  {shown}")
    print(f"in all: {human(total)} in {name(cache)}")
    return 0


def clean(cache):
    if not os.path.isdir(cache):
        say(f"no cached roots in {name(cache)}: freed 0 kB")
        return 0
    prepare_cache(cache)
    freed = kept = 0
    for d in leftovers(cache):
        t, size, shown = leftover_parts(d)
        say(f"removing what a killed build or removal left: {shown} ({human(size)})")
        if t:
            with Ticker(f"removing {name(t)}"):
                remove_any(t)
        with Ticker(f"removing {name(d)}"):
            remove_tree(cache, d)
        freed += size
    for r in sorted(glob.glob(glob.escape(cache) + f"/{SUITE}-*")):
        if not os.path.isdir(r):
            continue
        lock = lock_for_removal(cache, r)
        if lock is None:
            kept += 1
            continue
        say(f"removing the {profile_of(r)} root {name(r)}")
        with Ticker(f"measuring {name(r)}"):
            size = size_of(r)
        with Ticker(f"removing the {profile_of(r)} root ({human(size)})"):
            retire_root(cache, r)
        freed += size
        lock.close()
    for lock_path in glob.glob(glob.escape(cache) + "/*.lock"):
        if os.path.exists(lock_path[:-5]):
            continue
        lock = Lock(lock_path[:-5])
        if lock.open() and lock.take(True):
            os.unlink(lock_path)
        lock.close()
    shutil.rmtree(os.path.join(cache, "logs"), ignore_errors=True)
    say(f"removed the cached roots in {name(cache)}: freed {human(freed)}{f'; kept {kept} in use' if kept else ''}")
    return 0


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        return run_main(args)
    except Fault as e:
        say(str(e))
        return e.status
    except KeyboardInterrupt:
        return 130
    except OSError as e:
        say(f"{e.strerror or e}{': ' + name(e.filename) if e.filename else ''}")
        return 1
    except Exception as e:   # a fault of this tool's own: still one line
        say(f"{type(e).__name__}: {name(str(e))}")
        return 1


def run_main(args):
    # This process dies with the one that started it (and so, through
    # bwrap's --die-with-parent, does everything inside).
    die_with_parent()
    if os.environ.get("DORV_IN_BUILD_ROOT") == "1":
        fault("this already runs inside a build root, whose Wireshark 4.4 should have been used: the root looks"
              " damaged (tools/have-wireshark-4.4 fails in it); make rebuild-root")
    cache = cache_folder()
    profiles = []
    while len(args) >= 1 and args[0] == "--profile":
        if len(args) < 2:
            fault("--profile needs a name")
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]*", args[1]) or not os.path.isfile(profile_file(args[1])):
            fault(f"no profile {name(args[1])} (no package list tools/root-packages/{name(args[1])}.txt)")
        profiles.append(args[1])
        args = args[2:]
    if not args:
        print(USAGE)
        return 2
    action, args = args[0], args[1:]
    if not profiles and action != "rebuild":
        profiles = ["base"]
    if action in ("ensure", "path"):
        need_host_tools("run")
        root, _ = hold_root(cache, profiles[0])
        if action == "path":
            print(root)
        return 0
    if action == "run":
        options, cmd = parse_run(args)
        if not cmd:
            fault("run needs a command")
        need_host_tools("run")
        root, lock = hold_root(cache, profiles[0], alone=options.writable)
        return enter(root, Layout(root, cache, options), cmd)
    if action == "shows":
        options, rest = parse_run(args)
        if len(rest) != 1:
            fault("shows needs one path")
        root = root_of(cache, profiles[0])
        if not is_ready(root):
            fault(f"the {profiles[0]} root is not there yet: tools/build-root --profile {profiles[0]} ensure")
        return 0 if Layout(root, cache, options).sees(rest[0]) else 1
    if action == "rebuild":
        return rebuild(cache, profiles)
    if action == "list":
        return list_roots(cache)
    if action == "clean":
        return clean(cache)
    fault(f"unknown action '{name(action)}'")
