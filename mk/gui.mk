# make screenshots: pictures of the plugin in Wireshark's Qt GUI under a
# virtual X server, into docs/images/ (tools/screenshot, in the build root's
# gui profile on a host without Wireshark 4.4), and of a live capture
# (tools/screenshot-live, on this host, whose capture it is); and the texts
# that the sample's pictures show, which tests/test_docs.py holds to the
# plugin (tools/screenshot-texts).
HOST_TARGETS += screenshots
HELP_screenshots := pictures of the plugin in Wireshark's GUI under a virtual X server, into docs/images/

screenshots: build
	$(call in-root,gui)tools/screenshot docs/images
	tools/screenshot-texts
	tools/screenshot-live docs/images
