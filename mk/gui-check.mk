# make gui-info-check: the Info column in Wireshark's real Qt packet list,
# under a virtual X server, while scrolling, after re-dissection and after
# opening a second capture, compared pixel by pixel with the host copying
# the text itself (tools/gui-info-check, in the build root's gui profile on
# a host without Wireshark 4.4).
HOST_TARGETS += gui-info-check
HELP_gui-info-check := the Info column in Wireshark's Qt packet list under a virtual X server, compared with the host's own copy

gui-info-check: build
	$(call in-root,gui)tools/gui-info-check
