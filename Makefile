# DORV dissector plugin for Wireshark 4.4.  `make` builds it; `make help`
# lists every target.
#
# Nothing here needs root.  The targets that need Wireshark 4.4 run natively
# when this host has its development files (tools/have-wireshark-4.4), and
# otherwise inside a cached Debian 13 root that is made and entered as an
# ordinary user (tools/build-root).

SHELL := /bin/bash
.DEFAULT_GOAL := all
BUILD ?= build
CAPTURE ?= samples/dorv-sample.pcapng
PORT ?=
WERROR ?= $(if $(CI),ON,OFF)
PYTEST_ARGS ?=
# The plugin's version, from its one source (the CMake project).
VERSION := $(shell sed -n 's/^project.dorv VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)

# Variables handed on to the same target inside the build root: those of
# PASS_VARS when they are given (on the command line or in the environment),
# those of PASS_ALWAYS whatever their origin (worked out here, where there is
# what the build root lacks, such as git).
PASS_VARS := SYSTEM WERROR PYTEST_ARGS BUILD
PASS_ALWAYS :=

# How the targets run here:
#   native     this host has Wireshark 4.4's development files: the recipes
#              below run as they are
#   buildroot  it has not: each target of TARGETS runs again, natively,
#              inside the build root
#   owner      root (sudo) in a checkout that belongs to somebody else: every
#              target runs as that user (only a system-wide install stays
#              root's), so that the checkout gets no file its owner cannot
#              remove
HAS_WIRESHARK_4_4 := $(shell tools/have-wireshark-4.4 && echo yes)
IS_ROOT := $(shell [ "$$(id -u)" -eq 0 ] && echo yes)
OWNER := $(shell stat -c %u .)
HOW := $(if $(and $(IS_ROOT),$(filter-out 0,$(OWNER))),owner,$(if $(HAS_WIRESHARK_4_4),native,buildroot))
# The native recipes (here and in mk/*.mk) are defined only when they run here.
NATIVE := $(if $(filter native,$(HOW)),yes)
# tools/with-plugin need not find this out again for every run.
export DORV_NATIVE := $(if $(HAS_WIRESHARK_4_4),yes,no)
# The capture and port of `make demo` and `make wireshark` reach the tools
# through the environment, so that any file name works.
export CAPTURE PORT

ifeq ($(HOW),owner)

# Every goal as the checkout's owner, with the owner's home (and so the
# owner's build-root cache); make install then copies as root.
OWNER_HOME := $(shell getent passwd $(OWNER) | cut -d: -f6)
OWNER_NAME := $(shell id -nu $(OWNER) 2>/dev/null)
AS_OWNER := setpriv --reuid=$(OWNER) --regid=$(shell stat -c %g .) $(if $(OWNER_NAME),--init-groups,--clear-groups) \
    env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u DORV_ROOT_CACHE HOME=$(or $(OWNER_HOME),/nonexistent) USER=$(OWNER_NAME) LOGNAME=$(OWNER_NAME)
OWNER_GOALS := $(filter-out install uninstall,$(or $(MAKECMDGOALS),all))

$(OWNER_GOALS):
	@$(AS_OWNER) $(MAKE) --no-print-directory $@

install uninstall:
	@$(AS_OWNER) $(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory -o build HOW=$(if $(HAS_WIRESHARK_4_4),native,buildroot) $@

.PHONY: $(OWNER_GOALS) install uninstall

else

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
HOST_TARGETS := demo wireshark install uninstall check-host help root rebuild-root clean-roots clean

HELP_all := build the plugin (the default): $(BUILD)/dorv/dorv.so
HELP_build := the same as make
HELP_demo := [CAPTURE=file] [PORT=n]: decode the sample, or your capture, with tshark (PORT: decode that UDP port as DORV)
HELP_wireshark := [CAPTURE=file] [PORT=n]: Wireshark's GUI with the plugin on your display, the sample or your capture loaded; keeps its settings
HELP_check := build and run the test suite (PYTEST_ARGS=... for a part of it)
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


help:
	@echo "make [target] [VARIABLE=value ...]; the targets:"
	@$(foreach t,$(TARGETS) $(HOST_TARGETS),printf '  make %-20s %s\n' '$(t)' '$(or $(subst ','\'',$(HELP_$(t))),(no HELP_$(t) line where it is declared))';)

clean:
	rm -rf $(BUILD)

# Runs on this host: the tools check the capture and enter the build root
# themselves where needed.
demo: build
	@tools/demo tshark

wireshark: build
	@tools/demo wireshark

check-host: build
	@command -v python3 >/dev/null || { echo "make check-host: needs python3 on this host (apt install python3)" >&2; exit 1; }
	python3 tests/test_entry.py
	python3 tests/test_ordinary_user.py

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

ifeq ($(NATIVE),yes)

all: build
	@echo "Built $(BUILD)/dorv/dorv.so (plugin version $(VERSION), for Wireshark 4.4); make help lists what else make can do"

# Two makes at once (make check and make wireshark, say) build one after
# the other, not into each other's files.
build:
	@mkdir -p $(BUILD)
	flock $(BUILD)/.lock sh -c 'cmake -S . -B $(BUILD) -DDORV_WERROR=$(WERROR) >/dev/null && cmake --build $(BUILD) --parallel'

check: build
	python3 -m pytest $(if $(shell python3 -c 'import xdist' 2>/dev/null && echo y),-n auto) tests $(PYTEST_ARGS)

else

# No Wireshark 4.4 on this host: the same targets run inside the build root.
HOST_NOTE_all = Note: this host has no Wireshark 4.4 to load it; make demo, make wireshark and tools/with-plugin run the build root's.
$(TARGETS):
	@tools/build-root run -- make --no-print-directory $@ \
	    $(foreach v,$(PASS_VARS),$(if $(filter command line environment,$(origin $(v))),$(v)='$($(v))')) \
	    $(foreach v,$(PASS_ALWAYS),$(v)='$($(v))')
	@$(if $(HOST_NOTE_$@),echo "$(HOST_NOTE_$@)")

# The ways in that run on this host itself (tools/with-plugin entering the
# build root, make demo with captures anywhere, make wireshark on your
# display, an ordinary user's own build roots) are checked here first; the
# suite inside the build root, whose summary closes the run, runs the same
# checks natively.  The GUI checks need the gui root: made here, where its
# lines are seen, not inside a test.
check: check-host
check-host: gui-root

gui-root:
	@tools/build-root --profile gui ensure
.PHONY: gui-root

endif
endif
