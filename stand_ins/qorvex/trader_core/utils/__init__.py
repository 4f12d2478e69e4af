"""Engine utilities of the product (stand-in)."""
