# make deb: the Debian package wireshark-plugin-dorv_<version>_<arch>.deb in
# $(BUILD)/, made by CPack; it installs dorv.so into the host's system plugin
# folder and depends on the host library of the series it was built against.
#
# make deb-check: builds it, then installs it into a separate Debian 13 root
# (the build root's deb-check profile, made writable for that run only;
# tools/check-deb), checks that tshark loads it and that removing it removes
# the file.  Needs no root.
TARGETS += deb
HOST_TARGETS += deb-check
HELP_deb := the Debian package $(BUILD)/wireshark-plugin-dorv_$(VERSION)_<arch>.deb, for a host with Wireshark 4.4
HELP_deb-check := build the package, install it into a separate Debian 13 root, check it there and remove it

ifeq ($(NATIVE),yes)
deb: build
	@missing=; for t in cpack:cmake dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg file:file; do \
	    command -v $${t%%:*} >/dev/null || missing+=" $${t#*:}"; done; \
	[[ -z $$missing ]] || { echo "make deb: CPack needs the Debian packages$$missing: sudo apt install$$missing" >&2; exit 1; }
	rm -f -- $(call quote,$(BUILD))/wireshark-plugin-dorv_*.deb
	cd -- $(call quote,$(BUILD)) && cpack -G DEB >/dev/null
	@dpkg-deb --info $(call quote,$(BUILD))/wireshark-plugin-dorv_*.deb | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Enhances\):/\1:/p'
	@dpkg-deb --contents $(call quote,$(BUILD))/wireshark-plugin-dorv_*.deb | grep -F dorv.so
	@ls -- $(call quote,$(BUILD))/wireshark-plugin-dorv_*.deb
else
HOST_NOTE_deb = Note: the package is for a host with Wireshark 4.4 (Debian 13); this host has none, and dpkg -i would leave it half-installed here (it depends on libwireshark18).
endif

deb-check: deb
	$(root-shows) tools/build-root --profile deb-check run --writable "$${shows[@]}" -- tools/check-deb $(call quote,$(BUILD))/wireshark-plugin-dorv_*.deb
