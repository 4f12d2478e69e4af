"""The trading core of the product (stand-in)."""
