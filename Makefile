# DORV dissector plugin for Wireshark 4.4.  `make` builds it; `make help`
# lists every target.
#
# The targets that need Wireshark 4.4 run natively when this host has its
# development files (tools/have-wireshark-4.4), and otherwise, as root,
# inside a cached Debian 13 root (tools/build-root).

SHELL := /bin/bash
.DEFAULT_GOAL := all
BUILD ?= build
CAPTURE ?= samples/dorv-sample.pcapng
PORT ?=
WERROR ?= $(if $(CI),ON,OFF)
PYTEST_ARGS ?=
# The plugin's version, from its one source (the CMake project).
VERSION := $(shell sed -n 's/^project.dorv VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)

# Variables handed on to the same target inside the build root.
PASS_VARS := SYSTEM WERROR PYTEST_ARGS BUILD

NATIVE := $(shell tools/have-wireshark-4.4 && echo yes)
IS_ROOT := $(shell [ "$$(id -u)" -eq 0 ] && echo yes)
# tools/with-plugin need not find this out again for every run.
export DORV_NATIVE := $(if $(NATIVE),yes,no)
# The capture and port of `make demo` and `make wireshark` reach the tools
# through the environment, so that any file name works.
export CAPTURE PORT

# Every target is declared in one of two lists, with one line of help beside
# it in HELP_<target>, from which `make help` is made:
#   TARGETS += name       needs Wireshark 4.4: its recipe (under
#                         ifeq ($(NATIVE),yes)) runs natively, or else the
#                         same target runs inside the build root
#   HOST_TARGETS += name  runs on this host itself and reaches Wireshark 4.4
#                         through tools/with-plugin, or needs none
# Further targets live in mk/*.mk, declared the same way (variables handed on
# to the build root go into PASS_VARS, extra build-root profiles into
# ROOT_PROFILES_<target>).
TARGETS := all build check install uninstall
HOST_TARGETS := demo wireshark check-host help root rebuild-root clean

HELP_all := build the plugin (the default): $(BUILD)/dorv/dorv.so
HELP_build := the same as make
HELP_demo := [CAPTURE=file] [PORT=n]: decode the sample, or your capture, with tshark (PORT: decode that UDP port as DORV)
HELP_wireshark := [CAPTURE=file]: Wireshark's GUI with the plugin on your display, the sample or your capture loaded
HELP_check := build and run the test suite (PYTEST_ARGS=... for a part of it)
HELP_check-host := only the checks of make, make demo, make wireshark and tools/with-plugin as run on this host (part of make check)
HELP_install := [SYSTEM=1]: install into your personal plugin folder (root, or SYSTEM=1: the system one)
HELP_uninstall := [SYSTEM=1]: remove what make install installed
HELP_help := this list
HELP_root := create the Debian 13 build root now (otherwise on first use)
HELP_rebuild-root := make the build root again from scratch
HELP_clean := remove $(BUILD)/

include $(sort $(wildcard mk/*.mk))

.PHONY: $(TARGETS) $(HOST_TARGETS)

help:
	@echo "make [target] [VARIABLE=value ...]; the targets:"
	@$(foreach t,$(TARGETS) $(HOST_TARGETS),printf '  make %-20s %s\n' '$(t)' '$(or $(subst ','\'',$(HELP_$(t))),(no HELP_$(t) line where it is declared))';)

# Runs on this host: the tools check the capture and enter the build root
# themselves where needed.
demo: build
	@tools/demo

wireshark: build
	@tools/with-plugin wireshark -r "$$CAPTURE"

check-host: build
	@command -v python3 >/dev/null || { echo "make check-host: needs python3 on this host (apt install python3)" >&2; exit 1; }
	python3 tests/test_entry.py

root:
	tools/build-root ensure

rebuild-root:
	tools/build-root rebuild

clean:
	rm -rf $(BUILD)

ifeq ($(NATIVE),yes)

all: build
	@echo "Built $(BUILD)/dorv/dorv.so (plugin version $(VERSION), for Wireshark 4.4); make help lists what else make can do"

build:
	cmake -S . -B $(BUILD) -DDORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) --parallel

check: build
	python3 -m pytest $(if $(shell python3 -c 'import xdist' 2>/dev/null && echo y),-n auto) tests $(PYTEST_ARGS)

SYSTEM_FOLDER = $(shell pkg-config --variable=plugindir wireshark)/epan
PERSONAL_FOLDER = $(HOME)/.local/lib/wireshark/plugins/4.4/epan
PLUGIN_FOLDER = $(if $(or $(SYSTEM),$(IS_ROOT)),$(SYSTEM_FOLDER),$(PERSONAL_FOLDER))
# Wireshark loads the system folder's copy when both folders hold one.
OTHER_COPY = $(if $(DESTDIR),,$(wildcard $(if $(or $(SYSTEM),$(IS_ROOT)),$(PERSONAL_FOLDER),$(SYSTEM_FOLDER))/dorv.so))

install: build
	install -D -m 0755 $(BUILD)/dorv/dorv.so $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so
	@echo "Installed $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so; check with: tshark -G plugins | grep dorv"
	@$(if $(OTHER_COPY),echo "Note: $(OTHER_COPY) is there too; Wireshark loads the system folder's copy and warns that the plugin 'dorv.so' was found in multiple directories (README, Troubleshooting)")

uninstall:
	rm -f $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so

else ifeq ($(IS_ROOT),yes)

# No Wireshark 4.4 on this host: the same targets run inside the build root.
HOST_NOTE_all = Note: this host has no Wireshark 4.4 to load it; make demo, make wireshark and tools/with-plugin run the build root's.
HOST_NOTE_install = Note: this host has no Wireshark 4.4: that was the build root's plugin folder \
    (under $$(tools/build-root path)). Its tshark: sudo tools/build-root run -- tshark -G plugins
HOST_NOTE_uninstall = $(HOST_NOTE_install)
$(TARGETS):
	@tools/build-root $(ROOT_PROFILES_$@) run -- make --no-print-directory $@ \
	    $(foreach v,$(PASS_VARS),$(if $(filter command line environment,$(origin $(v))),$(v)='$($(v))'))
	@$(if $(HOST_NOTE_$@),echo "$(HOST_NOTE_$@)")

# The entry points that run on this host itself (tools/with-plugin entering
# the build root, make demo with captures anywhere, make wireshark on your
# display) are checked here first; the suite inside the build root, whose
# summary closes the run, runs the same checks natively.
check: check-host

else

$(TARGETS):
	@echo "This host has no Wireshark 4.4 development files. Either install them" >&2
	@echo "(Debian 13: apt install g++ cmake make pkg-config libwireshark-dev wireshark-dev tshark python3-pytest)," >&2
	@echo "or run 'make $@' as root (sudo) to build and test inside a Debian 13 build root." >&2
	@exit 1

endif
