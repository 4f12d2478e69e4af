import os
import sys

# The package is imported from the staged build tree.
_package = os.path.join(os.path.dirname(__file__), "..", "..", os.environ.get("QORVEX_BUILD", "build"), "package")
sys.path.insert(0, os.path.abspath(_package))
# The loopback servers live in sim/ at the top of the tree, after the package.
sys.path.append(os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

pytest_plugins = ["support.fake_backend", "support.fake_market_data", "support.market_sim"]
