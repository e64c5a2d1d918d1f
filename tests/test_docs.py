"""The field reference docs/fields.md is generated from the host's registry
(tools/gen-fields-doc): it must match what the plugin registers now."""

import difflib
import shutil

from conftest import load_script


def test_fields_reference_is_up_to_date(host):
    gen = load_script("tools/gen-fields-doc")
    sample = host.captures / "dorv-sample.pcapng"
    shutil.copy(gen.SAMPLE, sample)
    sample.chmod(0o644)
    text = gen.generate(host.tshark, str(sample))
    checked_in = gen.OUTPUT.read_text()
    diff = "".join(difflib.unified_diff(checked_in.splitlines(True), text.splitlines(True),
                                        "docs/fields.md", "generated"))
    assert text == checked_in, f"docs/fields.md is out of date (run make docs):\n{diff}"

