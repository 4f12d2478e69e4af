"""Enumerations of the product's order records (stand-in)."""

from enum import Enum


class OrderStatus(str, Enum):
    """Life-cycle state of an order; each member's value is its stored text."""

    PENDING = "pending"
    SUBMITTED = "submitted"
    PARTIALLY_FILLED = "partially_filled"
    FILLED = "filled"
    CANCELLED = "cancelled"
    REJECTED = "rejected"
    EXPIRED = "expired"
