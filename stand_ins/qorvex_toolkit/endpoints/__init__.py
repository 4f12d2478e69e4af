"""The library's endpoint modules (stand-in)."""
