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
# are those of make demo and make wireshark given in the environment.
$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(eval override $(v) := $$(value $(v)))))
$(foreach v,CAPTURE PORT IFACE FILTER,$(if $(filter environment,$(origin $(v))),$(eval override $(v) := $$(value $(v)))))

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

ifeq ($(and $(IS_ROOT),$(filter-out 0,$(OWNER))),)

# The settings handed on from the make that entered the build root
# (DORV_VAR_name, see PASS_VARS below), taken literally.
ifeq ($(DORV_IN_BUILD_ROOT),1)
$(foreach v,$(patsubst DORV_VAR_%,%,$(filter DORV_VAR_%,$(.VARIABLES))),$(eval override $(v) := $$(value DORV_VAR_$(v))))
endif

BUILD ?= build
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
PYTEST_ARGS ?=
# The processes of one run of the suite carry this mark, so that
# tests/leftovers.py can find any that outlived it.
ifneq ($(filter check check-host,$(or $(MAKECMDGOALS),all)),)
export DORV_SUITE_RUN ?= $(shell od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
endif
# How many jobs run at once: pytest's workers, the compilers, the fuzzers'
# workers and the capture campaign's.  By default the CPUs this process may
# use, at most 16.
JOBS ?= $(shell n=$$(nproc); echo $$(( n > 16 ? 16 : n )))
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
# of profile $(1) (base, gui, deb-check).
in-root = $(if $(HAS_WIRESHARK_4_4),,tools/build-root --profile $(1) run -- )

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
HELP_check-host := only the checks of the ways in (make, make demo, make wireshark, tools/with-plugin, the build roots) as run on this host (part of make check)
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
	@$(foreach t,$(TARGETS) $(HOST_TARGETS),printf '  make %-20s %s\n' '$(t)' '$(or $(subst ','\'',$(HELP_$(t))),(no HELP_$(t) line where it is declared))';)

clean:
	rm -rf $(BUILD)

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
	$(call in-root,gui)tools/gui-info-check --where-possible >$(BUILD)/gui-info-check.log 2>&1 & gui=$$!; \
	python3 tests/test_entry.py; status=$$?; \
	python3 tests/test_capture_bridge.py || status=1; \
	python3 tests/test_ordinary_user.py || status=1; \
	wait $$gui || status=1; cat $(BUILD)/gui-info-check.log; \
	python3 tests/leftovers.py && exit $$status

root:
	tools/build-root ensure

rebuild-root:
	tools/build-root rebuild

clean-roots:
	tools/build-root clean

# make install: the personal plugin folder of the 4.4 series, or for root
# (or SYSTEM=1) the system one; DESTDIR stages either below a folder.
PERSONAL_FOLDER = $(HOME)/.local/lib/wireshark/plugins/4.4/epan
SYSTEM_FOLDER = $(shell $(call in-root,base)pkg-config --variable=plugindir wireshark)/epan
PLUGIN_FOLDER = $(if $(or $(SYSTEM),$(IS_ROOT)),$(SYSTEM_FOLDER),$(PERSONAL_FOLDER))

ifeq ($(HAS_WIRESHARK_4_4)$(DESTDIR),)

# This host's Wireshark cannot load a 4.4 plugin: installing it here would
# give nothing that runs.
install uninstall:
	@echo "make $@: this host has no Wireshark 4.4, and its own Wireshark cannot load a plugin built for 4.4." >&2
	@echo "  To run the plugin here, use the build root's Wireshark: make demo, make wireshark, tools/with-plugin." >&2
	@echo "  For a host with Wireshark 4.4: make deb (a Debian package), or a staged copy: make $@ DESTDIR=/some/stage" >&2
	@exit 1

else

# Wireshark loads the system folder's copy when both folders hold one.
OTHER_COPY = $(if $(DESTDIR),,$(wildcard $(if $(or $(SYSTEM),$(IS_ROOT)),$(PERSONAL_FOLDER),$(SYSTEM_FOLDER))/dorv.so))

install: build
	install -D -m 0755 $(BUILD)/dorv/dorv.so $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so
	@echo "Installed $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so$(if $(DESTDIR),,; check with: tshark -G plugins | grep dorv)"
	@$(if $(OTHER_COPY),echo "Note: $(OTHER_COPY) is there too; Wireshark loads the system folder's copy and warns that the plugin 'dorv.so' was found in multiple directories (README, Troubleshooting)")

uninstall:
	rm -f $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so

endif

# For root's install in another user's checkout: the system folder as the
# build root (or this host) names it.
print-system-folder:
	@echo '$(SYSTEM_FOLDER)'

ifeq ($(NATIVE),yes)

all: build
	@echo "Built $(BUILD)/dorv/dorv.so (plugin version $(VERSION), for Wireshark 4.4); make help lists what else make can do"

# Two makes at once (make check and make wireshark, say) build one after
# the other, not into each other's files.  CMake's own makes get none of
# this make's settings (MAKEFLAGS would hand them this command line's
# values, to be expanded there).
build:
	@mkdir -p $(BUILD)
	flock $(BUILD)/.lock env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL sh -c 'cmake -S . -B $(BUILD) -DDORV_WERROR=$(WERROR) >/dev/null && cmake --build $(BUILD) --parallel $(JOBS)'

check: build
	python3 -m pytest -rs $(if $(shell python3 -c 'import xdist' 2>/dev/null && echo y),-n $(JOBS)) tests $(PYTEST_ARGS); \
	status=$$?; $(if $(filter 1,$(DORV_IN_BUILD_ROOT)),,tools/gui-info-check --where-possible || status=1;) \
	python3 tests/leftovers.py && exit $$status

else

# No Wireshark 4.4 on this host: the same targets run inside the build root.
HOST_NOTE_all = Note: this host has no Wireshark 4.4 to load it; make demo, make wireshark and tools/with-plugin run the build root's.
$(filter-out check,$(TARGETS)):
	@tools/build-root run -- make --no-print-directory $@
	@$(if $(HOST_NOTE_$@),echo "$(HOST_NOTE_$@)")

# The ways in that run on this host itself (tools/with-plugin entering the
# build root, make demo with captures anywhere, make wireshark on your
# display, an ordinary user's own build roots) are checked here first.  Then
# the suite runs natively, as you, in a root made from exactly the packages
# that the README names for a host with Wireshark 4.4 (the native profile),
# so that the README's list is what the suite is checked with; its summary
# closes the run.  The GUI checks need the gui root: made here, where its
# lines are seen, not inside a test.
check: check-host
	@tools/build-root --profile native run -- make --no-print-directory check
	@python3 tests/leftovers.py
check-host: gui-root

gui-root:
	@tools/build-root --profile gui ensure
.PHONY: gui-root

endif

else

# Root in a checkout that belongs to somebody else (sudo make ...): every
# goal runs as the checkout's owner, with the owner's home, group and
# build-root cache; nothing of the checkout is run as root.  make install's
# copy into the system folder is root's: the module is read by the owner
# (any file the owner can read, and only that) and written here.
OWNER_NAME := $(shell getent passwd $(OWNER) | cut -d: -f1)
OWNER_GROUP := $(or $(shell getent passwd $(OWNER) | cut -d: -f4),$(OWNER))
OWNER_HOME := $(or $(shell getent passwd $(OWNER) | cut -d: -f6),/nonexistent)
AS_OWNER := setpriv --reuid=$(OWNER) --regid=$(OWNER_GROUP) $(if $(OWNER_NAME),--init-groups,--clear-groups) \
    env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u DORV_ROOT_CACHE HOME=$(OWNER_HOME) USER=$(OWNER_NAME) LOGNAME=$(OWNER_NAME)
OWNER_GOALS := $(filter-out install uninstall,$(or $(MAKECMDGOALS),all))
BUILD ?= build

$(OWNER_GOALS):
	@$(AS_OWNER) $(MAKE) --no-print-directory $@

# The system's own pkg-config says whether this host has Wireshark 4.4 and
# where its system plugin folder is; without it, the owner's build root
# names the folder of a 4.4 host (staged installs only), and root checks
# that it is one.  What the owner hands over (that name, the module's
# bytes) is data here: read into a variable or a file, never run.
NATIVE_FOLDER := $(shell pkg-config --exists 'wireshark >= 4.4' 'wireshark < 4.5' 2>/dev/null && pkg-config --variable=plugindir wireshark)
export DORV_NATIVE_FOLDER := $(if $(NATIVE_FOLDER),$(NATIVE_FOLDER)/epan)
export DORV_DESTDIR := $(value DESTDIR)
export DORV_MODULE := $(value BUILD)/dorv/dorv.so

install uninstall:
	@if [[ -n $$DORV_NATIVE_FOLDER ]]; then folder=$$DORV_NATIVE_FOLDER; \
	elif [[ -n $$DORV_DESTDIR ]]; then folder=$$($(AS_OWNER) $(MAKE) -s --no-print-directory print-system-folder); \
	else echo "make $@: this host has no Wireshark 4.4, and its own Wireshark cannot load a plugin built for 4.4; for a host with it: make deb, or make $@ DESTDIR=/some/stage" >&2; exit 1; fi; \
	[[ $$folder =~ ^(/[A-Za-z0-9_+-][A-Za-z0-9._+-]*)+/wireshark/plugins/4\.4/epan$$ && $$folder != */../* && $$folder != */./* ]] \
	    || { echo "make $@: '$$folder' is not a plugin folder of Wireshark 4.4" >&2; exit 1; }; \
	target=$$DORV_DESTDIR$$folder/dorv.so; \
	if [[ $@ == uninstall ]]; then rm -f -- "$$target" && echo "Removed $$target"; exit; fi; \
	$(AS_OWNER) $(MAKE) --no-print-directory build || exit 1; \
	install -d -- "$${target%/*}" && tmp=$$(mktemp -- "$${target%/*}/.dorv.so.XXXXXX") || exit 1; \
	trap 'rm -f -- "$$tmp"' EXIT; \
	$(AS_OWNER) sh -c 'test -f "$$1" && exec cat -- "$$1"' sh "$$DORV_MODULE" >"$$tmp" \
	    && [[ $$(head -c 4 -- "$$tmp" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] \
	    || { echo "make $@: $$DORV_MODULE is not a module that $(OWNER_NAME) can read (a regular file, an ELF object); nothing was installed" >&2; exit 1; }; \
	chmod 0755 -- "$$tmp" && mv -f -- "$$tmp" "$$target" && echo "Installed $$target"

.PHONY: $(OWNER_GOALS) install uninstall

endif
