"""The boot suite's one import preamble. Every file of tests/boot that
imports another file of the tree starts with

    import boot_env  # noqa: F401  (the preamble: tests/support on the path)

and imports the rest after it: kvs_facts and kvs_check of tests/support,
the modules of tests/boot. No bytecode is written in the source tree: the
entry points (boot-suite, check.py and the two tests) run with python3 -B
from their #! line, and a module imported some other way writes none from
here on, all but this file's own.
"""

import os
import sys

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(TOP, "tests", "support")

for _path in (SUPPORT, HERE):
    if _path not in sys.path:
        sys.path.insert(0, _path)
