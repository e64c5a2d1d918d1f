# make screenshots: pictures of the plugin in Wireshark's Qt GUI under a
# virtual X server, into docs/images/ (tools/screenshot).
TARGETS += screenshots
HELP_screenshots := pictures of the plugin in Wireshark's GUI under a virtual X server, into docs/images/
ROOT_PROFILES_screenshots = --profile gui

ifeq ($(NATIVE),yes)
screenshots: build
	tools/screenshot docs/images
endif
