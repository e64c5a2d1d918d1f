# DORV dissector plugin for Wireshark 4.4.  `make` builds it; `make help`
# lists every target.
#
# Nothing here needs root.  The targets that need Wireshark 4.4 run natively
# when this host has its development files (tools/have-wireshark-4.4), and
# otherwise inside a cached Debian 13 root that is made and entered as an
# ordinary user (tools/build-root).

SHELL := /bin/bash
.DEFAULT_GOAL := all

# Values given on make's command line are taken as they were written: a `$`
# in a file name or in pytest's arguments is that character, and nothing in
# them is expanded (make would expand them wherever they are used, and in
# every $(shell ...) below, to which it hands its exported variables).  So
# are make's own values (VALUES) given in the environment.
VALUES := BUILD DESTDIR SYSTEM WERROR PYTEST_ARGS JOBS CAPTURE PORT IFACE FILTER \
    BENCH_PACKETS BENCH_RUNS BENCH_JOBS BENCH_COMMIT FUZZ_TIME FUZZ_JOBS FUZZ_COUNT
$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(eval override $(v) := $$(value $(v)))))
$(foreach v,$(VALUES),$(if $(filter environment,$(origin $(v))),$(eval override $(v) := $$(value $(v)))))

# In a recipe every value is data: a value reaches its command as one word
# through quote ('...', each ' written '\''), or through the environment,
# used there as "$$NAME".  Make cuts a recipe line at a line break, so a
# value that recipes quote is refused with one (one-line), and a count must
# be a whole number (count): either is said in one line before anything
# runs.  A value that may hold a line break (a file name: CAPTURE, DESTDIR)
# goes through the environment.
quote = '$(subst ','\'',$(1))'
define newline


endef
shown = $(subst $(newline),\n,$($(1)))
one-line = $(if $(findstring $(newline),$($(1))),$(error $(1)=$(call shown,$(1)) holds a line break: give it on one line))
digits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$(1)))))))))))
count = $(if $(and $(filter 1,$(words $($(1)))),$(if $(call digits,$($(1))),,digits),$(subst 0,,$($(1)))),,$(error $(1)=$(call shown,$(1)) is not a whole number of $(2), 1 or more))

# How the targets run here, decided first and from this host alone:
#   owner      root (sudo) in a checkout that belongs to somebody else: every
#              target runs as that user, and nothing of the checkout but
#              this Makefile is read or run as root (only make install's
#              copy into the system folder stays root's: it takes the
#              module as the owner reads it)
#   native     this host has Wireshark 4.4's development files: the recipes
#              below run as they are
#   buildroot  it has not: each target of TARGETS runs again, natively,
#              inside the build root
IS_ROOT := $(shell [ "$$(id -u)" -eq 0 ] && echo yes)
OWNER := $(shell stat -c %u .)

BUILD ?= build
$(call one-line,BUILD)
# CMake takes a \ in its build folder's name for a /.
$(if $(findstring \,$(BUILD)),$(error BUILD=$(BUILD) holds a backslash, which CMake reads as a /: name a folder without one))

ifeq ($(and $(IS_ROOT),$(filter-out 0,$(OWNER))),)

# The settings handed on from the make that entered the build root
# (DORV_VAR_name, see PASS_VARS below), taken literally.
ifeq ($(DORV_IN_BUILD_ROOT),1)
$(foreach v,$(patsubst DORV_VAR_%,%,$(filter DORV_VAR_%,$(.VARIABLES))),$(eval override $(v) := $$(value DORV_VAR_$(v))))
endif

# The import root of the Python that the recipes run (bench/, fuzz/, the
# suite): tools/, which holds the checkout's package, dorvtools.  The
# commands in tools/ find it beside themselves; pytest.ini names it for a
# pytest run by hand.  A PYTHONPATH of the caller's is not used, so that no
# module of the caller's stands in for one of the checkout's.
export PYTHONPATH := $(CURDIR)/tools
PORT ?=
CAPTURE ?= samples/dorv-sample.pcapng
IFACE ?=
FILTER ?=
WERROR ?= $(if $(CI),ON,OFF)
$(call one-line,WERROR)
PYTEST_ARGS ?=
# pytest splits PYTEST_ARGS into words as a shell would (see check), and
# stops with a traceback at a quote left open: said here instead.
ifneq ($(and $(PYTEST_ARGS),$(filter check,$(or $(MAKECMDGOALS),all))),)
ifneq ($(shell python3 -c 'import shlex, sys; shlex.split(sys.argv[1])' $(call quote,$(PYTEST_ARGS)) 2>/dev/null && echo ok),ok)
$(error PYTEST_ARGS=$(call shown,PYTEST_ARGS) leaves a quote open: pytest splits it into words as a shell would)
endif
endif
# The processes of one run of the suite carry this mark, so that
# tests/leftovers.py can find any that outlived it.
ifneq ($(filter check check-host,$(or $(MAKECMDGOALS),all)),)
export DORV_SUITE_RUN ?= $(shell od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
endif
# How many jobs run at once: pytest's workers, the compilers, the fuzzers'
# workers and the capture campaign's.  By default the CPUs this process may
# use, at most 16.
JOBS ?= $(shell n=$$(nproc); echo $$(( n > 16 ? 16 : n )))
$(call count,JOBS,jobs at once)
# The plugin's version, from its one source (the CMake project).
VERSION := $(shell sed -n 's/^project.dorv VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)

# Variables handed on to the same target inside the build root: those of
# PASS_VARS when they are given (on the command line or in the environment),
# those of PASS_ALWAYS whatever their origin (worked out here, where there is
# what the build root lacks, such as git).  They go through the environment,
# as they were given: never pasted into a command line.
PASS_VARS := SYSTEM WERROR PYTEST_ARGS BUILD JOBS
PASS_ALWAYS :=

HAS_WIRESHARK_4_4 := $(shell tools/have-wireshark-4.4 && echo yes)
ifeq ($(DORV_IN_BUILD_ROOT)$(HAS_WIRESHARK_4_4),1)
$(error the build root is damaged: tools/have-wireshark-4.4 fails inside it; make rebuild-root)
endif
HOW := $(if $(HAS_WIRESHARK_4_4),native,buildroot)
# The native recipes (here and in mk/*.mk) are defined only when they run here.
NATIVE := $(if $(filter native,$(HOW)),yes)
# tools/with-plugin need not find this out again for every run.
export DORV_NATIVE := $(if $(HAS_WIRESHARK_4_4),yes,no)
# The capture, port, interface and filter of make demo, make wireshark and
# make capture reach the tools through the environment as they were given.
export CAPTURE PORT IFACE FILTER

# Runs a command where Wireshark 4.4 is: natively, or inside the build root
# of profile $(1) (base, gui, native, deb-check), which shows make's own runs
# the checkout and, where it lies outside, the build folder (made first).
in-root = $(if $(HAS_WIRESHARK_4_4),,$(root-shows) tools/build-root --profile $(1) run "$${shows[@]}" -- )
root-shows = shows=(--show $(call quote,$(CURDIR))); build=$(call quote,$(BUILD)); \
    [[ $$build == /* ]] || build=$(call quote,$(CURDIR))/$$build; \
    case $$(realpath -m -- "$$build")/ in $(call quote,$(CURDIR))/*) ;; \
    *) mkdir -p -- "$$build" && shows+=(--show "$$build") ;; esac;

# Every target is declared in one of two lists, with one line of help beside
# it in HELP_<target>, from which `make help` is made:
#   TARGETS += name       needs Wireshark 4.4's development files: its recipe
#                         (under ifeq ($(NATIVE),yes)) runs natively, or else
#                         the same target runs inside the build root
#   HOST_TARGETS += name  runs on this host itself and reaches Wireshark 4.4
#                         through tools/with-plugin or $(call in-root,...),
#                         or needs none
# Further targets live in mk/*.mk, declared the same way (variables handed on
# to the build root go into PASS_VARS).
TARGETS := all build check
HOST_TARGETS := demo wireshark capture install uninstall check-host help root rebuild-root clean-roots clean

HELP_all := build the plugin (the default): $(BUILD)/dorv/dorv.so
HELP_build := the same as make
HELP_demo := [CAPTURE=file] [PORT=n]: decode the sample, or your capture, with tshark (PORT: decode that UDP port as DORV)
HELP_wireshark := [CAPTURE=file | IFACE=name [FILTER=...]] [PORT=n]: Wireshark's GUI with the plugin on your display, the sample or your capture loaded, or capturing live on IFACE; keeps its settings
HELP_capture := IFACE=name [FILTER=...] [PORT=n]: capture live on IFACE and print tshark's summary lines until Ctrl-C
HELP_check := [JOBS=n] build and run the test suite (PYTEST_ARGS=... for a part of it)
HELP_check-host := only the checks of the ways in (make, make demo, make wireshark, tools/with-plugin, the build roots and their sandbox) as run on this host (part of make check)
HELP_install := [SYSTEM=1] [DESTDIR=stage]: install into your personal plugin folder (root, or SYSTEM=1: the system one)
HELP_uninstall := [SYSTEM=1] [DESTDIR=stage]: remove what make install installed
HELP_help := this list
HELP_root := make the base build root now (otherwise on first use; needs no root)
HELP_rebuild-root := make every cached build root again from scratch (refused while one is in use)
HELP_clean-roots := remove every cached build root, and say how much disk that freed
HELP_clean := remove $(BUILD)/

include $(sort $(wildcard mk/*.mk))

.PHONY: $(TARGETS) $(HOST_TARGETS)

# PASS_VARS and PASS_ALWAYS as the environment of the make inside.
$(foreach v,$(PASS_VARS),$(if $(filter command line environment override,$(origin $(v))),$(eval export DORV_VAR_$(v) = $$(value $(v)))))
$(foreach v,$(PASS_ALWAYS),$(eval export DORV_VAR_$(v) := $$($(v))))

help:
	@echo "make [target] [VARIABLE=value ...]; the targets:"
	@$(foreach t,$(TARGETS) $(HOST_TARGETS),printf '  make %-20s %s\n' $(call quote,$(t)) $(call quote,$(or $(HELP_$(t)),(no HELP_$(t) line where it is declared)));)

clean:
	rm -rf -- $(call quote,$(BUILD))

# Runs on this host: the tools check the capture and enter the build root
# themselves where needed.  The display (and for a live capture the host's
# capture tools) are checked before anything is built.
demo: build
	@tools/demo tshark

wireshark:
	@tools/demo check-wireshark
	@$(MAKE) --no-print-directory build
	@tools/demo wireshark

capture:
	@tools/demo check-capture
	@$(MAKE) --no-print-directory build
	@tools/demo capture

check-host: build
	@command -v python3 >/dev/null || { echo "make check-host: needs python3 on this host (apt install python3)" >&2; exit 1; }
	@[ "$$(id -u)" -ne 0 ] || tests/host-setup
	@tools/host-version
	$(call in-root,gui)tools/gui-info-check --where-possible >$(call quote,$(BUILD))/gui-info-check.log 2>&1 & gui=$$!; \
	python3 tests/test_entry.py; status=$$?; \
	python3 tests/test_capture_bridge.py || status=1; \
	python3 tests/test_sandbox.py || status=1; \
	python3 tests/test_ordinary_user.py || status=1; \
	wait $$gui || status=1; cat $(call quote,$(BUILD))/gui-info-check.log; \
	python3 tests/leftovers.py && exit $$status

root:
	tools/build-root ensure

rebuild-root:
	tools/build-root rebuild

clean-roots:
	tools/build-root clean

# make install: the personal plugin folder of the 4.4 series, or for root
# (or SYSTEM=1) the system one; DESTDIR stages either below a folder.
PERSONAL_BELOW := .local/lib/wireshark/plugins/4.4/epan
PERSONAL_FOLDER = $(HOME)/$(PERSONAL_BELOW)
SYSTEM_FOLDER = $(shell $(call in-root,base)pkg-config --variable=plugindir wireshark)/epan
SYSTEMWIDE = $(or $(SYSTEM),$(IS_ROOT))
PLUGIN_FOLDER = $(if $(SYSTEMWIDE),$(SYSTEM_FOLDER),$(PERSONAL_FOLDER))

ifeq ($(HAS_WIRESHARK_4_4)$(DESTDIR),)

# This host's Wireshark cannot load a 4.4 plugin: installing it here would
# give nothing that runs.
install uninstall:
	@echo "make $@: this host has no Wireshark 4.4, and its own Wireshark cannot load a plugin built for 4.4." >&2
	@echo "  To run the plugin here, use the build root's Wireshark: make demo, make wireshark, tools/with-plugin." >&2
	@echo "  For a host with Wireshark 4.4: make deb (a Debian package), or a staged copy: make $@ DESTDIR=/some/stage" >&2
	@exit 1

else

# Where place (below) goes, and the folders it checks on the way: below
# DESTDIR the whole plugin folder; else below / the system folder, or below
# your home the personal folder's steps.
PLACE_IN = $(if $(DESTDIR),"$$DORV_DESTDIR" $(if $(SYSTEMWIDE),$(call quote,$(SYSTEM_FOLDER)),"$$HOME"/$(PERSONAL_BELOW)),$(if $(SYSTEMWIDE),/ $(call quote,$(SYSTEM_FOLDER)),"$$HOME" $(PERSONAL_BELOW)))
# Wireshark loads the system folder's copy when both folders hold one.
OTHER_COPY = $(if $(SYSTEMWIDE),$(PERSONAL_FOLDER),$(SYSTEM_FOLDER))/dorv.so
OTHER_COPY_NOTE = Note: $(OTHER_COPY) is there too; Wireshark loads the system folder's copy and warns that the plugin 'dorv.so' was found in multiple directories (README, Troubleshooting)

install: build
	@$(PLACE) install $(PLACE_IN) $(call quote,$(BUILD)/dorv/dorv.so)
	@$(if $(DESTDIR),,[[ ! -e $(call quote,$(OTHER_COPY)) ]] || echo $(call quote,$(OTHER_COPY_NOTE)))

uninstall:
	@$(PLACE) uninstall $(PLACE_IN)
	@$(if $(DESTDIR),,[[ ! -e $(call quote,$(OTHER_COPY)) ]] || { package=$$(dpkg -S $(call quote,$(OTHER_COPY)) 2>/dev/null | cut -d: -f1); \
	    echo $(call quote,Note: Wireshark still loads $(OTHER_COPY))"$${package:+, from the Debian package $$package (sudo dpkg -r $$package removes it)}"; })

endif

# For root's install in another user's checkout: the system folder as the
# build root (or this host) names it.
print-system-folder:
	@echo $(call quote,$(SYSTEM_FOLDER))

install uninstall: export DORV_DESTDIR = $(value DESTDIR)

ifeq ($(NATIVE),yes)

BUILT = Built $(BUILD)/dorv/dorv.so (plugin version $(VERSION), for Wireshark 4.4); make help lists what else make can do
all: build
	@echo $(call quote,$(BUILT))

# Two makes at once (make check and make wireshark, say) build one after
# the other, not into each other's files.  CMake's own makes get none of
# this make's settings (MAKEFLAGS would hand them this command line's
# values, to be expanded there).
build:
	@mkdir -p -- $(call quote,$(BUILD))
	@flock $(call quote,$(BUILD)/.lock) env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL sh -c 'cmake -S . -B "$$1" -DDORV_WERROR="$$2" >/dev/null && cmake --build "$$1" --parallel "$$3"' sh $(call quote,$(BUILD)) $(call quote,$(WERROR)) $(call quote,$(JOBS))

# PYTEST_ARGS are pytest's own words, split by pytest as a shell would
# split them (PYTEST_ADDOPTS, read with shlex), but with nothing expanded.
check: build
	PYTEST_ADDOPTS="$${PYTEST_ADDOPTS:+$$PYTEST_ADDOPTS }$$DORV_PYTEST_ARGS" \
	    python3 -m pytest -rs $(if $(shell python3 -c 'import xdist' 2>/dev/null && echo y),-n $(call quote,$(JOBS))) tests; \
	status=$$?; $(if $(filter 1,$(DORV_IN_BUILD_ROOT)),,tools/gui-info-check --where-possible || status=1;) \
	python3 tests/leftovers.py && exit $$status
check: export DORV_PYTEST_ARGS = $(value PYTEST_ARGS)

else

# No Wireshark 4.4 on this host: the same targets run inside the build root.
HOST_NOTE_all = Note: this host has no Wireshark 4.4 to load it; make demo, make wireshark and tools/with-plugin run the build root's.
$(filter-out check,$(TARGETS)):
	@$(call in-root,base)make --no-print-directory $@
	@$(if $(HOST_NOTE_$@),echo $(call quote,$(HOST_NOTE_$@)))

# The ways in that run on this host itself (tools/with-plugin entering the
# build root, make demo with captures anywhere, make wireshark on your
# display, an ordinary user's own build roots) are checked here first.  Then
# the suite runs natively, as you, in a root made from exactly the packages
# that the README names for a host with Wireshark 4.4 (the native profile),
# so that the README's list is what the suite is checked with; its summary
# closes the run.  The GUI checks need the gui root: made here, where its
# lines are seen, not inside a test.
check: check-host
	@$(call in-root,native)make --no-print-directory check
	@python3 tests/leftovers.py
check-host: gui-root

gui-root:
	@tools/build-root --profile gui ensure
.PHONY: gui-root

endif

else

# Root in a checkout that belongs to somebody else (sudo make ...): every
# goal runs as the checkout's owner, with the owner's home, group and
# build-root cache, in a session of the owner's own with no terminal of
# root's (OWNER_RUN, below); nothing of the checkout is run as root.  make
# install's copy into the system folder is root's: the module is read by the
# owner (any file the owner can read, and only that) and written here.
#
# GNU make reads GNUmakefile, then makefile, then Makefile: with either of
# the first two beside this Makefile, make has read and run it as root
# before this line, and nothing here can undo that; refuse all the same,
# and say so.  So must any file that make read before this one.
OWNER_NAME := $(shell getent passwd $(OWNER) | cut -d: -f1)
BESIDE := $(wildcard GNUmakefile makefile)
ifneq ($(BESIDE),)
$(error refusing to run as root in $(or $(OWNER_NAME),user $(OWNER))'s checkout: $(firstword $(BESIDE)) stands beside the Makefile, and GNU make reads it first (so its own $$(shell ...) may have run as root already); look at it, remove it, and run make again)
endif
ifneq ($(abspath $(firstword $(MAKEFILE_LIST))),$(abspath Makefile))
$(error refusing to run as root in $(or $(OWNER_NAME),user $(OWNER))'s checkout: make read $(firstword $(MAKEFILE_LIST)) before the Makefile (so its own $$(shell ...) has run as root already); run make with this Makefile alone)
endif
OWNER_GROUP := $(or $(shell getent passwd $(OWNER) | cut -d: -f4),$(OWNER))
OWNER_HOME := $(or $(shell getent passwd $(OWNER) | cut -d: -f6),/nonexistent)
AS_OWNER := setpriv --reuid=$(OWNER) --regid=$(call quote,$(OWNER_GROUP)) $(if $(OWNER_NAME),--init-groups,--clear-groups) \
    env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u DORV_ROOT_CACHE -u DORV_OWNER_RUN -u DORV_PLACE \
    HOME=$(call quote,$(OWNER_HOME)) USER=$(call quote,$(OWNER_NAME)) LOGNAME=$(call quote,$(OWNER_NAME))
# A command of the owner's, run as the owner by root's own bash (OWNER_RUN_SCRIPT).
OWNER_RUN := /bin/bash -c "$$DORV_OWNER_RUN" owner-run $(AS_OWNER)
OWNER_GOALS := $(filter-out install uninstall,$(or $(MAKECMDGOALS),all))

$(OWNER_GOALS):
	@$(OWNER_RUN) $(call quote,$(MAKE)) --no-print-directory $(call quote,$@)

# The system's own pkg-config says whether this host has Wireshark 4.4 and
# where its system plugin folder is; without it, the owner's build root
# names the folder of a 4.4 host (staged installs only), and root checks
# that it is one.  What the owner hands over (that name, the module's
# bytes) is data here: read into a variable, or through a pipe by root's own
# installer (PLACE), never run.
NATIVE_FOLDER := $(shell pkg-config --exists 'wireshark >= 4.4' 'wireshark < 4.5' 2>/dev/null && pkg-config --variable=plugindir wireshark)
export DORV_NATIVE_FOLDER := $(if $(NATIVE_FOLDER),$(NATIVE_FOLDER)/epan)
export DORV_DESTDIR := $(value DESTDIR)
export DORV_MODULE := $(value BUILD)/dorv/dorv.so

install uninstall:
	@if [[ -n $$DORV_NATIVE_FOLDER ]]; then folder=$$DORV_NATIVE_FOLDER; \
	elif [[ -n $$DORV_DESTDIR ]]; then folder=$$($(OWNER_RUN) $(call quote,$(MAKE)) -s --no-print-directory print-system-folder) || exit 1; \
	else echo "make $@: this host has no Wireshark 4.4, and its own Wireshark cannot load a plugin built for 4.4; for a host with it: make deb, or make $@ DESTDIR=/some/stage" >&2; exit 1; fi; \
	[[ $$folder =~ ^(/[A-Za-z0-9_+-][A-Za-z0-9._+-]*)+/wireshark/plugins/4\.4/epan$$ && $$folder != */../* && $$folder != */./* ]] \
	    || { printf 'make %s: %q is not a plugin folder of Wireshark 4.4\n' $@ "$$folder" >&2; exit 1; }; \
	if [[ $@ == uninstall ]]; then $(PLACE) uninstall "$${DORV_DESTDIR:-/}" "$$folder"; exit; fi; \
	$(OWNER_RUN) $(call quote,$(MAKE)) --no-print-directory build || exit; \
	$(OWNER_RUN) sh -c 'test -f "$$1" && exec cat -- "$$1"' sh "$$DORV_MODULE" \
	    | $(PLACE) install "$${DORV_DESTDIR:-/}" "$$folder" "$$DORV_MODULE" $(call quote,$(OWNER_NAME))

$(OWNER_GOALS) install uninstall: export DORV_OWNER_RUN = $(value OWNER_RUN_SCRIPT)

.PHONY: $(OWNER_GOALS) install uninstall

endif

# make install's and make uninstall's one way to the plugin folder (for root
# in any checkout, and for you): PLACE_SCRIPT run by the system's own
# Python, isolated (-I: nothing of the working folder or the environment is
# imported).
PLACE = /bin/bash -c '[[ -x /usr/bin/python3 ]] || { echo "make $$1: needs python3 on this host: sudo apt install python3" >&2; exit 1; }; \
    exec /usr/bin/python3 -I -c "$$DORV_PLACE" "$$@"' place
install uninstall: export DORV_PLACE = $(value PLACE_SCRIPT)

#   install BASE FOLDER MODULE [READER], uninstall BASE FOLDER
# Goes from BASE (DESTDIR, else / or your home) down FOLDER one step at a
# time, holding each folder open: a step that is a symbolic link, that
# belongs to anyone but the one installing (or root), or that others may
# write to is refused, so that nobody else can steer the write elsewhere,
# whatever they change meanwhile; a missing step is made (0755).  The module
# (read from standard input, as the user READER read it, where one is
# named) is written beside its name and renamed over it, and the path said
# is the real one.  uninstall removes a regular file only.
define PLACE_SCRIPT
import errno
import os
import pwd
import secrets
import stat
import sys

goal, base, folder = sys.argv[1:4]
me = os.geteuid()
trusted = "root" if me == 0 else "you or root"
hint = "" if os.environ.get("DORV_DESTDIR") else "; check with: tshark -G plugins | grep dorv"


def shown(path):
    return path if path.isprintable() else repr(path)


def fail(text):
    print(f"make {goal}: {text}; nothing was {'installed' if goal == 'install' else 'removed'}", file=sys.stderr)
    sys.exit(1)


def nothing_there(path):
    print(f"Nothing to remove: no {shown(path)}")
    sys.exit(0)


def name_of(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user {uid}"


if goal == "install":
    module, reader = sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None
    try:
        if reader is None:
            with open(module, "rb") as f:
                data = f.read()
        else:
            data = sys.stdin.buffer.read()
    except OSError as e:
        fail(f"cannot read {shown(module)}: {e.strerror}")
    if data[:4] != b"\x7fELF":
        what = f"that {reader} can read (a regular file, an ELF object)" if reader else "(an ELF object)"
        fail(f"{shown(module)} is not a module {what}")

os.umask(0o022)
try:
    if goal == "install":
        os.makedirs(base, 0o755, exist_ok=True)
    here = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
except FileNotFoundError:
    nothing_there(base)
except OSError as e:
    fail(f"cannot open {shown(base)}: {e.strerror}")
path = base
for step in folder.split("/"):
    if step in ("", "."):
        continue
    path = os.path.join(path, step)
    if step == "..":
        fail(f"refusing {shown(path)}: a plugin folder is named without ..")
    if goal == "install":
        try:
            os.mkdir(step, 0o755, dir_fd=here)
        except FileExistsError:
            pass
        except OSError as e:
            fail(f"cannot make {shown(path)}: {e.strerror}")
    try:
        below = os.open(step, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=here)
    except FileNotFoundError:
        if goal == "uninstall":
            nothing_there(path)
        fail(f"refusing {shown(path)}: it went away while it was being opened")
    except OSError as e:
        if e.errno not in (errno.ELOOP, errno.ENOTDIR):
            fail(f"cannot open {shown(path)}: {e.strerror}")
        try:
            link = stat.S_ISLNK(os.stat(step, dir_fd=here, follow_symlinks=False).st_mode)
        except OSError:
            fail(f"refusing {shown(path)}: it went away while it was being opened")
        fail(f"refusing {shown(path)}: it is {'a symbolic link' if link else 'not a folder'}")
    st = os.fstat(below)
    if st.st_uid not in (0, me):
        fail(f"refusing {shown(path)}: it belongs to {name_of(st.st_uid)}, not to {trusted}")
    if st.st_mode & 0o022:
        fail(f"refusing {shown(path)}: others may write to it (mode {stat.S_IMODE(st.st_mode):o})")
    os.close(here)
    here = below
try:
    real = os.readlink(f"/proc/self/fd/{here}")
except OSError:
    real = os.path.realpath(path)
target = os.path.join(real, "dorv.so")

if goal == "uninstall":
    try:
        st = os.stat("dorv.so", dir_fd=here, follow_symlinks=False)
    except FileNotFoundError:
        nothing_there(target)
    if not stat.S_ISREG(st.st_mode):
        fail(f"refusing {shown(target)}: it is not a regular file")
    os.unlink("dorv.so", dir_fd=here)
    print(f"Removed {shown(target)}")
    sys.exit(0)

temp = f".dorv.so.{secrets.token_hex(8)}"
try:
    out = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=here)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(out, view):]
        os.fchmod(out, 0o755)
    finally:
        os.close(out)
    os.rename(temp, "dorv.so", src_dir_fd=here, dst_dir_fd=here)
except OSError as e:
    try:
        os.unlink(temp, dir_fd=here)
    except OSError:
        pass
    fail(f"cannot write {shown(target)}: {e.strerror}")
print(f"Installed {shown(target)}{hint}")
endef

# Runs its arguments (a command of the checkout's owner, already setpriv'd)
# in a session of its own, with standard input from /dev/null and its output
# and errors through pipes that root's own cat relays: nothing of the
# owner's holds a descriptor of root's terminal or has it as its
# controlling terminal, so none can push input into it (TIOCSTI) or read
# what root types.  Of root's other descriptors only make's jobserver is
# handed on.  Ctrl-C, SIGTERM and SIGHUP go on to the owner's session (a
# process group of its own); the exit status is the command's.  The relays
# ignore those signals, so that the owner's last words still arrive.
define OWNER_RUN_SCRIPT
exec {out}> >(trap '' INT TERM HUP; exec cat)
out_relay=$!
exec {err}> >(trap '' INT TERM HUP; exec cat >&2)
err_relay=$!
keep=" "
if [[ ${MAKEFLAGS:-} =~ --jobserver-auth=([0-9]+),([0-9]+) ]]; then
    keep=" ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} "
fi
owner=
signalled=
for sig in INT TERM HUP; do
    trap "signalled=1; [[ -z \$owner ]] || kill -$sig -- -\$owner 2>/dev/null || kill -TERM \$owner 2>/dev/null" $sig
done
(
    exec </dev/null >&"$out" 2>&"$err"
    for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        if ((fd > 2)) && [[ $keep != *" $fd "* ]]; then
            eval "exec $fd>&-"
        fi
    done
    exec setsid env --default-signal=INT,QUIT "$@"
) &
owner=$!
[[ -z $signalled ]] || kill -TERM -- -$owner 2>/dev/null || kill -TERM $owner 2>/dev/null
exec {out}>&- {err}>&-
wait $owner
status=$?
while [[ -n $signalled ]]; do
    signalled=
    wait $owner
    status=$?
done
trap 'kill -KILL $out_relay $err_relay 2>/dev/null' INT TERM HUP
wait $out_relay $err_relay
exit $status
endef
