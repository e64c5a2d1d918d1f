#!/usr/bin/env python3
"""Hostile DORV captures and the libFuzzer seeds: tools/fuzzcap.py --help.

The code is the module dorvtools.fuzzcap, in the package beside this file
(Python looks for imports in this script's folder first).
"""

from dorvtools import fuzzcap

if __name__ == "__main__":
    fuzzcap.main()
