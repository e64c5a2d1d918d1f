# DORV dissector plugin for Wireshark 4.4.
#
#   make demo [CAPTURE=file]   build and decode the sample (or your) capture
#   make check                 build and run the whole test suite
#   make install [SYSTEM=1]    install into your personal plugin folder (root: the system one)
#   make uninstall [SYSTEM=1]
#
# Every target builds natively when this host has Wireshark 4.4 development
# files (tools/have-wireshark-4.4), and otherwise, as root, inside a cached
# Debian 13 root (tools/build-root).

SHELL := /bin/bash
BUILD ?= build
CAPTURE ?= samples/dorv-sample.pcapng
WERROR ?= $(if $(CI),ON,OFF)
PYTEST_ARGS ?=

# Variables handed on to the same target inside the build root.
PASS_VARS := CAPTURE SYSTEM WERROR PYTEST_ARGS BUILD

ifneq ($(filter demo,$(MAKECMDGOALS)),)
ifeq ($(wildcard $(CAPTURE)),)
$(error No capture $(CAPTURE): CAPTURE= names a file relative to $(CURDIR), or an absolute path)
endif
endif

NATIVE := $(shell tools/have-wireshark-4.4 && echo yes)
IS_ROOT := $(shell [ "$$(id -u)" -eq 0 ] && echo yes)

TARGETS := all build demo check install uninstall

# Further targets live in mk/*.mk: each adds its names to TARGETS (and its
# variables to PASS_VARS), defines its recipes under ifeq ($(NATIVE),yes),
# and may name extra build-root profiles in ROOT_PROFILES_<target>.
include $(sort $(wildcard mk/*.mk))

.PHONY: $(TARGETS) root rebuild-root clean

ifeq ($(NATIVE),yes)

all: build

build:
	cmake -S . -B $(BUILD) -DDORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) --parallel

demo: build
	@echo "Decoding $(CAPTURE) with the DORV plugin:"
	@tools/with-plugin tshark -r - -Y dorv < $(CAPTURE)

check: build
	python3 -m pytest $(if $(shell python3 -c 'import xdist' 2>/dev/null && echo y),-n auto) tests $(PYTEST_ARGS)

PLUGIN_FOLDER = $(if $(or $(SYSTEM),$(IS_ROOT)),$(shell pkg-config --variable=plugindir wireshark)/epan,$(HOME)/.local/lib/wireshark/plugins/4.4/epan)

install: build
	install -D -m 0755 $(BUILD)/dorv/dorv.so $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so
	@echo "Installed $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so; check with: tshark -G plugins | grep dorv"

uninstall:
	rm -f $(DESTDIR)$(PLUGIN_FOLDER)/dorv.so

else ifeq ($(IS_ROOT),yes)

# No Wireshark 4.4 on this host: the same targets run inside the build root.
# A capture outside the checkout is made visible there at its own path.
ROOT_BINDS = $(if $(filter command line,$(origin CAPTURE)),--bind $(dir $(abspath $(CAPTURE))))

$(TARGETS):
	@tools/build-root $(ROOT_PROFILES_$@) run $(ROOT_BINDS) -- make --no-print-directory $@ \
	    $(foreach v,$(PASS_VARS),$(if $(filter command line environment,$(origin $(v))),$(v)='$($(v))'))
	@$(if $(filter install uninstall,$@),echo "Note: this host has no Wireshark 4.4: that was the build root's plugin folder" \
	    "(under $$(tools/build-root path)). Its tshark: sudo tools/build-root run -- tshark -G plugins")

else

$(TARGETS):
	@echo "This host has no Wireshark 4.4 development files. Either install them" >&2
	@echo "(Debian 13: apt install g++ cmake make pkg-config libwireshark-dev wireshark-dev tshark python3-pytest)," >&2
	@echo "or run 'make $@' as root (sudo) to build and test inside a Debian 13 build root." >&2
	@exit 1

endif

root:
	tools/build-root ensure

rebuild-root:
	tools/build-root rebuild

clean:
	rm -rf $(BUILD)
