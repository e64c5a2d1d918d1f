"""The Python code that the checkout's tools, tests, benchmark and fuzzing
share, imported as `from dorvtools import dorvcap`:

  dorvcap      DORV datagrams and frames, capture files (pcap, pcapng), the
               text description and its typed header table (HEADER_TYPES)
  fuzzcap      hostile random datagrams and the libFuzzer seeds, drawn from
               dorvcap's table
  host_faults  the host's own faults that the capture campaign meets, each
               with a one-frame capture in fuzz/host-faults/
  sandbox      tools/build-root's decisions: the build roots' cache, locks,
               making and checking, and what a command inside sees
  launcher     tools/with-plugin's decisions: which options name files and
               how each is shown, the run's private folder, its capture bridge

The package lives in tools/ beside the commands that run it
(tools/dorvcap.py, tools/fuzzcap.py, tools/dorvsend.py), which find it
because Python starts a script's import path with the script's own folder;
tools/build-root and tools/with-plugin, small shell scripts, name tools/ to
the python3 they start.
Everything else names tools/ as the import root once: pytest in pytest.ini
(pythonpath), the Makefile's commands in PYTHONPATH.
"""
