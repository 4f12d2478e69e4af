"""The package of built-in strategies (stand-in)."""
