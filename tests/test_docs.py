"""The documents say what the plugin, its package and its benchmark are now:
the field reference docs/fields.md must match what the plugin registers
(tools/gen-fields-doc), the README's dependencies of the Debian package the
package's, the benchmark figures in the README and docs/TESTING.md
bench/RESULTS.md's (bench/figures.py), and the README's summary lines and
Info examples what the host prints with the plugin."""

import difflib
import re
import shutil
import subprocess

import info_column
from conftest import CHECKOUT, PLUGIN, TIMEOUT, load_script

README = CHECKOUT / "README.md"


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


def test_figures_are_the_benchmark_results():
    """The blocks of benchmark figures in the README and docs/TESTING.md are
    what bench/figures.py makes of bench/RESULTS.md (make bench writes all)."""
    figures = load_script("bench/figures.py")
    with open(figures.RESULTS) as f:
        made = list(figures.documents(f.read()))
    assert [path for path, _, _ in made] == [str(CHECKOUT / name) for name in ("README.md", "docs/TESTING.md")]
    for path, text, expected in made:
        diff = "".join(difflib.unified_diff(text.splitlines(True), expected.splitlines(True), path, "made"))
        assert text == expected, \
            f"the benchmark figures in {path} are not bench/RESULTS.md's (run bench/figures.py):\n{diff}"


def test_readme_names_the_packages_dependencies(tmp_path):
    # The README's Depends line is the one the Debian package carries, as
    # dpkg-shlibdeps derives it from the module's libraries.
    build = PLUGIN.parent.parent
    proc = subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(tmp_path)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    [deb] = tmp_path.glob("wireshark-plugin-dorv_*.deb")
    depends = subprocess.run(["dpkg-deb", "--field", str(deb), "Depends"], capture_output=True, text=True,
                             check=True).stdout.strip()
    readme = (CHECKOUT / "README.md").read_text()
    assert f"`Depends: {depends}`" in readme, f"README.md should name the package's Depends: {depends}"


def test_the_native_root_is_the_readmes_package_list():
    # make check runs the suite in the native root on a host without 4.4:
    # it must be made from exactly the packages the README tells a user of a
    # host with 4.4 to install (the optional ones beside them included), so
    # that the suite checks that list.
    readme = (CHECKOUT / "README.md").read_text()
    start = readme.index("**On a distribution with Wireshark 4.4**")
    building = readme[start:readme.index("**On a host without it**", start)]
    required = re.search(r"(?m)^sudo apt install (.+)$", building).group(1).split()
    optional = [word for item in re.findall(r"(?m)^- `([^`]+)`(?:'s capture right)?:", building)
                for word in item.split() if not word.endswith("-common")]
    listed = [line.split("#", 1)[0].strip() for line in
              (CHECKOUT / "tools" / "root-packages" / "native.txt").read_text().splitlines()]
    listed = [word for word in listed if word]
    assert sorted(listed) == sorted(set(required + optional)), (required, optional)


def summary_lines(host, capture):
    """tshark's summary lines of a capture, as make demo prints them."""
    return host.tshark("-r", capture).splitlines()


def readme_blocks():
    """The README's code blocks, each as (the text before it, its lines)."""
    parts = README.read_text().split("```")
    return [(parts[i - 1], parts[i].split("\n")[1:-1]) for i in range(1, len(parts), 2)]


def test_the_samples_info_column(host):
    """tests/info_column.py's SAMPLE is the sample's Info column, and the
    README quotes the two frames it names as examples."""
    rows = host.fields(CHECKOUT / "samples" / "dorv-sample.pcapng", "_ws.col.info")
    assert [text for [text] in rows] == info_column.SAMPLE
    shows = README.read_text().split("## What the plugin shows", 1)[1].split("\n## ", 1)[0]
    for frame in info_column.README_EXAMPLES:
        assert f"`{info_column.SAMPLE[frame - 1]}`" in shows, f"the README's example of frame {frame}"


def test_readme_summary_lines_are_the_hosts(host):
    """The summary lines that the README shows for make demo (the sample)
    and for its own capture description are what tshark prints."""
    blocks = readme_blocks()
    [demo] = [lines for before, lines in blocks if before.endswith("`make demo` prints tshark's summary lines:\n\n")]
    assert demo[0] == "Decoding samples/dorv-sample.pcapng with the DORV plugin:" and demo[-1] == "...", demo
    sample = host.captures / "readme-sample.pcapng"
    shutil.copy(CHECKOUT / "samples" / "dorv-sample.pcapng", sample)
    sample.chmod(0o644)
    assert demo[1:-1] == summary_lines(host, sample)[:len(demo) - 2]
    [at] = [i for i, (_, lines) in enumerate(blocks) if "cat > my-capture.txt <<'EOF'" in lines]
    script, output = blocks[at][1], blocks[at + 1][1]
    description = script[script.index("cat > my-capture.txt <<'EOF'") + 1:script.index("EOF")]
    capture = host.capture("\n".join(description) + "\n", name="my-capture.pcapng")
    assert output == ["Decoding my-capture.pcapng with the DORV plugin:"] + summary_lines(host, capture)


def test_the_pictures_show_what_the_plugin_prints(host):
    """docs/images/shown.txt, the texts of the README's pictures of the
    sample, is what the plugin prints now (else: make screenshots)."""
    texts = load_script("tools/screenshot-texts")
    sample = host.captures / "pictures-sample.pcapng"
    shutil.copy(texts.SAMPLE, sample)
    sample.chmod(0o644)
    made = texts.texts(host.tshark, str(sample))
    diff = "".join(difflib.unified_diff(texts.OUTPUT.read_text().splitlines(True), made.splitlines(True),
                                        "docs/images/shown.txt", "now"))
    assert made == texts.OUTPUT.read_text(), \
        f"the pictures in docs/images show other texts than the plugin prints now (make screenshots):\n{diff}"


ENVIRONMENT_NAME = re.compile(r"\b(?:FUZZ_)?DORV_[A-Z0-9_]*[A-Z0-9]")


def test_the_environment_table_is_the_codes():
    """docs/MAINTAINING.md's table of the environment names every DORV_
    variable of the code (or lists the name as one that is not a
    variable), and every variable it names is in the code."""
    section = (CHECKOUT / "docs" / "MAINTAINING.md").read_text().split("## The environment\n", 1)[1]
    section = section.split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    variables = {name for row in rows for name in re.findall(r"`([A-Z0-9_]+)`", row.split(" | ")[0])}
    others = set(ENVIRONMENT_NAME.findall(section.split("not variables of the environment", 1)[1]))
    in_code = set()
    for path in CHECKOUT.rglob("*"):
        parts = path.relative_to(CHECKOUT).parts
        if (not path.is_file() or path.suffix in (".md", ".png", ".pcapng", ".pyc")
                or parts[0].startswith((".git", "build")) or "__pycache__" in parts):
            continue
        in_code |= set(ENVIRONMENT_NAME.findall(path.read_text(errors="replace")))
    # DORV_VAR_NAME stands for every DORV_VAR_ name, made in the Makefile
    in_code = {"DORV_VAR_NAME" if name.startswith("DORV_VAR") else name for name in in_code}
    assert sorted(in_code - variables - others) == [], "names of the code that the table lacks"
    assert sorted((variables | others) - in_code) == [], "names of the table that the code lacks"


def test_the_host_rows_that_the_shortcuts_name():
    """Each [host: ROW] of dorv/fast-path.h names a row of docs/MAINTAINING.md's
    "What each shortcut takes from the host", and each row is named there."""
    maintaining = (CHECKOUT / "docs" / "MAINTAINING.md").read_text()
    section = maintaining.split("### What each shortcut takes from the host\n", 1)[1].split("\n#", 1)[0]
    rows = {line.split(" | ")[0].strip("| ") for line in section.splitlines() if line.startswith("| ")} - {"Row"}
    named = set(re.findall(r"\[host: ([^]]+)\]", (CHECKOUT / "dorv" / "fast-path.h").read_text())) - {"ROW"}
    assert named == rows
