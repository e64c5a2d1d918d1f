# make check-native-host: make check as a new user of a Debian 13 host with
# only the README's packages meets it, without and with the right to
# capture, in a throw-away copy of the native build root entered as a host
# is (tools/native-host-check; as root, which makes the user and gives
# dumpcap its rights; CI runs it after make check).
HOST_TARGETS += check-native-host
HELP_check-native-host := (as root) make check as a new user of a Debian 13 host with the README's packages meets it, without and with the right to capture

check-native-host:
	@JOBS='$(JOBS)' tools/native-host-check
