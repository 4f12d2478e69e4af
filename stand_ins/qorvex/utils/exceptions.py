"""Errors of the product's data services (stand-in)."""


class DataProviderError(Exception):
    """A data service failed to deliver what was asked of it."""


class SymbolNotFoundError(DataProviderError):
    """The data service does not list the symbol."""
