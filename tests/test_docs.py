"""Generated documents must match their sources: the field reference
docs/fields.md what the plugin registers now (tools/gen-fields-doc), the
README's benchmark figures bench/RESULTS.md (bench/figures.py)."""

import difflib
import shutil

from conftest import CHECKOUT, load_script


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



def test_readme_figures_are_the_benchmark_results():
    """The README's blocks of benchmark figures are what bench/figures.py
    makes of bench/RESULTS.md (make bench writes both)."""
    figures = load_script("bench/figures.py")
    readme = (CHECKOUT / "README.md").read_text()
    with open(figures.RESULTS) as f:
        made = figures.with_blocks(readme, figures.readme_blocks(f.read()))
    diff = "".join(difflib.unified_diff(readme.splitlines(True), made.splitlines(True), "README.md", "made"))
    assert readme == made, f"the README's benchmark figures are not bench/RESULTS.md's (run bench/figures.py):\n{diff}"
