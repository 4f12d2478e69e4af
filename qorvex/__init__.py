"""qorvex: a trading toolkit for equities of the Pakistan Stock Exchange."""

__version__ = "0.1.0"
