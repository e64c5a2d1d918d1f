# make gui-info-check: the Info column in Wireshark's real Qt packet list,
# under a virtual X server, while scrolling, after re-dissection and after
# opening a second capture, compared pixel by pixel with the host copying
# the text itself (tools/gui-info-check).
TARGETS += gui-info-check
HELP_gui-info-check := the Info column in Wireshark's Qt packet list under a virtual X server, compared with the host's own copy
ROOT_PROFILES_gui-info-check = --profile gui

ifeq ($(NATIVE),yes)
gui-info-check: build
	tools/gui-info-check
endif
