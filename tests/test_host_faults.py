"""The host's own faults (tools/dorvtools/host_faults.py), each row's frame checked
against the host the suite runs on: the host alone fails (or warns) on it as
the row says, the row's switch avoids it, and the capture campaign, meeting
the frame with the plugin loaded, reports it under that row instead of
failing as it does for a fault of the plugin.

A later host may fix a fault.  Where the host's version is one the row was
seen in, its frame must show it: otherwise the row or its frame is wrong, and
the test fails.  On any other version a frame that no longer shows its fault
gives a HostFaultFixed warning, which pytest prints in the summary of every
run, and the test passes: the row can then name the version that fixed it or
go, and an upgraded host does not break the suite meanwhile.
"""

import re
import shutil
import warnings

import pytest

from conftest import load_script
from dorvtools import dorvcap, host_faults

campaign = load_script("fuzz/campaign.py")


class HostFaultFixed(UserWarning):
    pass


@pytest.fixture(scope="module")
def host_version(host):
    return re.search(r"\d+\.\d+\.\d+", host.tshark("-v").splitlines()[0])[0]


@pytest.mark.parametrize("row", host_faults.HOST_FAULTS, ids=lambda row: row.name)
def test_host_fault_frame_shows_it_with_the_host_alone_and_the_campaign_files_it(host, host_version, row):
    if row.valgrind and not shutil.which("valgrind"):
        pytest.skip("needs valgrind")
    runner = campaign.Runner("valgrind" if row.valgrind else "plain", host.captures)
    capture = host.captures / f"{row.name}.pcapng"
    frame = row.frame()
    host_faults.write_frame_capture(capture, frame)
    capture.chmod(0o644)
    args = list(row.args)

    alone = runner.run(capture, args, plugin=False)
    if not alone.failed and host_version not in row.seen_in:
        warnings.warn(HostFaultFixed(f"host fault {row.name}: Wireshark {host_version} no longer shows it on "
                                     f"{row.fixture.name} (seen in {', '.join(row.seen_in)})"))
        return
    assert alone.failed, f"Wireshark {host_version}, where {row.name} was seen, passes {row.fixture.name}"
    assert host_faults.known_fault(alone.text(), frame, dorvcap.LINKTYPE_ETHERNET) is row, alone.text()
    avoided = runner.run(capture, [*args, *row.switch], plugin=False)
    assert not avoided.failed, f"{' '.join(row.switch)} does not avoid it:\n{avoided.text()}"

    with_plugin = runner.run(capture, [*args, *campaign.DA])
    findings = runner.classify(capture, [*args, *campaign.DA], with_plugin)
    assert [(f.kind, f.row) for f in findings] == [("host", row)], "\n\n".join(f.report for f in findings)
