# make deb: the Debian package wireshark-plugin-dorv_<version>_<arch>.deb in
# $(BUILD)/, made by CPack; it installs dorv.so into the host's system plugin
# folder and depends on the host library of the series it was built against.
#
# make deb-check: builds it, then installs it into a separate Debian 13 root
# (tools/check-deb), checks that tshark loads it and that removing it removes
# the file.  Needs root.
TARGETS += deb
HOST_TARGETS += deb-check
HELP_deb := the Debian package $(BUILD)/wireshark-plugin-dorv_$(VERSION)_<arch>.deb
HELP_deb-check := build the package, install it into a separate Debian 13 root, check it there and remove it (root)
ROOT_PROFILES_deb = --profile deb

ifeq ($(NATIVE),yes)
deb: build
	@command -v dpkg-shlibdeps >/dev/null || { echo "make deb needs dpkg-shlibdeps: apt install dpkg-dev" >&2; exit 1; }
	rm -f $(BUILD)/wireshark-plugin-dorv_*.deb
	cd $(BUILD) && cpack -G DEB >/dev/null
	@dpkg-deb --info $(BUILD)/wireshark-plugin-dorv_*.deb | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Enhances\):/\1:/p'
	@dpkg-deb --contents $(BUILD)/wireshark-plugin-dorv_*.deb | grep -F dorv.so
	@ls $(BUILD)/wireshark-plugin-dorv_*.deb
endif

deb-check: deb
	tools/check-deb $(BUILD)/wireshark-plugin-dorv_*.deb
