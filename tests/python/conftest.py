import os
import sys

# The package is imported from the staged build tree.
_package = os.path.join(os.path.dirname(__file__), "..", "..", os.environ.get("QORVEX_BUILD", "build"), "package")
sys.path.insert(0, os.path.abspath(_package))

pytest_plugins = []
