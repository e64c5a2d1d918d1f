#!/usr/bin/env python3
"""Write DORV captures from a text description: tools/dorvcap.py --help.

The code is the module dorvtools.dorvcap, in the package beside this file
(Python looks for imports in this script's folder first).
"""

from dorvtools import dorvcap

if __name__ == "__main__":
    dorvcap.main()
