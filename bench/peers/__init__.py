"""Plain Python versions of what the benchmarks measure natively."""
