import re
from datetime import datetime, timezone

from qorvex import _native
from qorvex.utils import id_minter


def test_plain_order_ids():
    a, b = id_minter.generate_order_id(), id_minter.generate_order_id()
    assert len(a) == 36 and a != b
    assert [a[8], a[13], a[18], a[23]] == ["-"] * 4 and a[14] == "4"
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", a)


def test_time_stamped_ids_use_utc():
    _native._pin_clock(datetime(2025, 1, 6, 23, 59, 58, 999999, tzinfo=timezone.utc))
    try:
        ident = id_minter.generate_order_id_with_timestamp()
    finally:
        _native._pin_clock(None)
    assert len(ident) == 23
    assert re.fullmatch(r"20250106235958-[0-9a-f]{8}", ident)
