"""qorvex.trader_core.backtesting.hold_benchmark: the benchmark's edge cases as
worked tables, the plain Python and pandas version of its rules
(bench/peers/hold_benchmark.py) as the oracle on generated tables, the mend
for missing closes, the fee helpers, patched functions and the errors that
reach the caller."""
import dataclasses
import datetime as dt
import inspect
import math
import types

import numpy as np
import pandas as pd
import pytest

from bench.peers import hold_benchmark as oracle
from support.results import same
from qorvex.trader_core.backtesting import hold_benchmark as hb
from qorvex.trader_core.portfolio import fees
from qorvex.trader_core.utils import risk


@dataclasses.dataclass
class Cfg:
    """A backtest configuration with every field the benchmark reads."""
    min_lot: int = 1
    liquidate_at_end: bool = True
    enable_detailed_fees: bool = False
    commission_rate: float = 0.15
    commission_per_share: float = 0.0
    commission_pct_notional: float = 0.0
    enable_cdc_transaction_fee: bool = True
    enable_cdc_custody_fee: bool = True
    enable_cgt: bool = True
    is_filer: bool = True


DETAILED = dict(enable_detailed_fees=True, commission_rate=0.15)


def frame(rows):
    """rows: (datetime text, open, close)."""
    return pd.DataFrame(rows, columns=["datetime", "open", "close"])


def daily(start, closes, opens=None, hour="10:00:00"):
    """One row per calendar day from `start` (weekends included unless None closes skip them)."""
    day = dt.date.fromisoformat(start)
    rows = []
    for i, c in enumerate(closes):
        d = day + dt.timedelta(days=i)
        if c is None:
            continue
        o = opens[i] if opens else c
        rows.append((f"{d.isoformat()}T{hour}", o, c))
    return frame(rows)


def run(data, symbols, start, end, cash, cfg):
    return hb.compute_hold_benchmark(data, symbols, start, end, cash, cfg)


def check_with_oracle(data, symbols, start, end, cash, cfg):
    before = {k: v.copy() for k, v in data.items() if v is not None}
    got = run(data, symbols, start, end, cash, cfg)
    want = oracle.compute_hold_benchmark(data, symbols, start, end, cash, cfg)
    for key in want:
        assert same(got[key], want[key]), (key, got[key], want[key])
    assert list(got) == list(want)
    for k, v in before.items():
        pd.testing.assert_frame_equal(data[k], v)
    return got


# --- the module ------------------------------------------------------------------

def test_names_signatures_and_bound_functions():
    assert str(inspect.signature(hb.compute_hold_benchmark)) == \
        "(data_map, symbols, start_date, end_date, initial_cash, config)"
    assert str(inspect.signature(hb._calc_commission)) == "(trade_value, qty, config)"
    assert str(inspect.signature(hb._calc_cdc_fee)) == "(trade_value, config)"
    assert str(inspect.signature(hb._zero_fee_summary)) == "()"
    for name in ("calc_commission", "calc_cdc_transaction_fee", "calc_cgt", "calc_daily_custody_fee"):
        assert getattr(hb, name) is getattr(fees, name)
    for name in ("calculate_returns", "calculate_sharpe_ratio", "calculate_volatility", "calculate_max_drawdown",
                 "calculate_cagr"):
        assert getattr(hb, name) is getattr(risk, name)
    with pytest.raises(TypeError, match=r"compute_hold_benchmark\(\) missing 1 required positional argument: 'config'"):
        hb.compute_hold_benchmark({}, [], "2024-01-01", "2024-01-02", 100)


def test_zero_fee_summary_is_new_each_time():
    a, b = hb._zero_fee_summary(), hb._zero_fee_summary()
    assert a == {"total_commission": 0.0, "total_cdc_transaction_fees": 0.0, "total_cgt": 0.0,
                 "total_cdc_custody_fees": 0.0, "total_fees": 0.0}
    assert a is not b and list(a) == list(oracle._zero_fee_summary())


@pytest.mark.parametrize("cfg, trade_value, qty, commission, cdc", [
    (Cfg(**DETAILED), 100_000.0, 100, 150.0, 5.0),                       # the floor
    (Cfg(**DETAILED), 1_000_000.0, 100, 1500.0, 36.0),
    (Cfg(**DETAILED), -1_000_000.0, 100, 1500.0, 36.0),                  # absolute values
    (Cfg(**DETAILED, commission_per_share=0.05), 10_000.0, 200, 25.0, 5.0),
    (Cfg(**DETAILED, enable_cdc_transaction_fee=False), 100_000.0, 1, 150.0, 0.0),
    (Cfg(commission_per_share=0.1, commission_pct_notional=0.001), 50_000.0, 500, 100.0, 0.0),
    (Cfg(commission_per_share=None, commission_pct_notional=None), 50_000.0, 500, 0.0, 0.0),
    (Cfg(commission_pct_notional=0.0015), 10_000, 7, 15.0, 0.0),
])
def test_fee_helpers(cfg, trade_value, qty, commission, cdc):
    assert hb._calc_commission(trade_value, qty, cfg) == commission == \
        oracle._calc_commission(trade_value, qty, cfg)
    assert hb._calc_cdc_fee(trade_value, cfg) == cdc == oracle._calc_cdc_fee(trade_value, cfg)


# --- worked cases ------------------------------------------------------------------

def test_missing_or_empty_symbols_are_skipped_as_passed():
    data = {"AAA": daily("2024-01-01", [100.0] * 3), "BBB": frame([]), "DDD": None}
    r = check_with_oracle(data, ["AAA", "bbb", "ccc", "DDD"], "2024-01-01", "2024-01-03", 10_000, Cfg())
    assert r["skipped_symbols"] == ["bbb", "ccc", "DDD"]
    assert r["symbols_used"] == ["AAA"]
    assert r["equity_curve"][0]["positions_value"] == 10_000.0  # the whole cash went to AAA


@pytest.mark.parametrize("cash", [100_000, 100_000.0, 12_345.678])
def test_empty_window_keeps_initial_cash_as_passed(cash):
    data = {"AAA": daily("2024-01-01", [100.0] * 3)}
    r = check_with_oracle(data, ["AAA", "ZZZ"], "2025-01-01", "2025-02-01", cash, Cfg())
    assert r["final_equity"] == cash and type(r["final_equity"]) is type(cash)
    assert r == {"total_return_pct": 0.0, "final_equity": cash, "sharpe_ratio": None, "max_drawdown_pct": 0.0,
                 "volatility_pct": 0.0, "cagr_pct": None, "equity_curve": [], "symbols_used": [],
                 "skipped_symbols": ["AAA", "ZZZ"], "fee_summary": hb._zero_fee_summary(), "trades_count": 0,
                 "avg_exposure_pct": 0.0}


def test_nothing_bought_gives_cash_as_a_float():
    data = {"AAA": daily("2024-01-01", [0.0] * 3), "BBB": daily("2024-01-01", [5000.0] * 3)}
    r = check_with_oracle(data, ["aaa", "BBB"], "2024-01-01", "2024-01-03", 1000, Cfg())
    assert r["final_equity"] == 1000.0 and type(r["final_equity"]) is float
    assert r["skipped_symbols"] == ["AAA", "BBB"]  # priced 0; too dear for one share
    assert r["trades_count"] == 0 and r["equity_curve"] == []


def test_window_is_inclusive_on_the_first_ten_characters():
    data = {"AAA": frame([("2024-03-30T10:00:00", 10.0, 10.0), ("2024-03-31T15:00:00", 10.0, 12.0),
                          ("2024-04-01T09:30:00", 10.0, 99.0)])}
    r = check_with_oracle(data, ["AAA"], "2024-03-30T12:00:00", "2024-03-31", 1000.0, Cfg(liquidate_at_end=False))
    assert [p["ts"] for p in r["equity_curve"]] == ["2024-03-30T00:00:00+00:00", "2024-03-31T00:00:00+00:00"]
    assert r["final_equity"] == 1200.0


def test_a_symbol_priced_zero_leaves_its_share_idle():
    data = {"AAA": daily("2024-01-01", [0.0, 1.0]), "BBB": daily("2024-01-01", [100.0, 110.0])}
    r = check_with_oracle(data, ["AAA", "BBB"], "2024-01-01", "2024-01-02", 20_000, Cfg())
    assert r["skipped_symbols"] == ["AAA"] and r["symbols_used"] == ["BBB"]
    assert r["equity_curve"][0]["cash"] == 10_000.0  # AAA's half stays in cash


def test_budget_of_ten_thousand_at_990():
    data = {"AAA": daily("2024-01-01", [990.0, 990.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, Cfg())
    first = r["equity_curve"][0]
    assert first["positions_value"] == 9900.0 and first["cash"] == 100.0


def test_charges_count_in_the_budget_and_a_small_budget_skips():
    cfg = Cfg(commission_pct_notional=0.01, min_lot=10)
    data = {"AAA": daily("2024-01-01", [100.0, 100.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, cfg)
    # 100 shares cost 10,100 with 1 %: the walk goes down to 90 shares
    assert r["equity_curve"][0]["positions_value"] == 9000.0
    assert r["equity_curve"][0]["cash"] == 10_000 - 9000 - 90
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-02", 1005, cfg)
    assert r["skipped_symbols"] == ["AAA"] and r["symbols_used"] == []


def test_cdc_floor_on_the_buy_and_again_on_the_sale():
    cfg = Cfg(enable_detailed_fees=True, commission_rate=0.0, enable_cdc_custody_fee=False, enable_cgt=False)
    data = {"AAA": daily("2024-01-01", [100.0, 100.0]), "BBB": daily("2024-01-01", [100.0, 100.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-02", 100_000 + 5, cfg)
    assert r["fee_summary"]["total_cdc_transaction_fees"] == 10.0  # 5.0 in, 5.0 out
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-02", 1_000_000 + 36, cfg)
    assert r["fee_summary"]["total_cdc_transaction_fees"] == 72.0


def test_without_detailed_fees_only_the_plain_commission():
    cfg = Cfg(commission_per_share=0.5, commission_pct_notional=0.001)
    data = {"AAA": daily("2024-01-01", [100.0, 120.0, 130.0, 140.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-04", 100_000, cfg)
    fs = r["fee_summary"]
    assert fs["total_cdc_transaction_fees"] == fs["total_cgt"] == fs["total_cdc_custody_fees"] == 0.0
    # 100.6 PKR a share with charges: 994 shares; 497 + 99.4 in, 497 + 139.16 out
    assert r["equity_curve"][0]["positions_value"] == 99_400.0
    assert fs["total_commission"] == fs["total_fees"] == round((994 * 0.5 + 99_400.0 * 0.001) + (994 * 0.5 + 139_160.0 * 0.001), 2)


def test_weekends_and_gaps_carry_the_previous_close_and_accrue_custody():
    cfg = Cfg(enable_detailed_fees=True, commission_rate=0.0, enable_cdc_transaction_fee=False, enable_cgt=False,
              liquidate_at_end=False)
    # Friday 5 Jan and Monday 8 Jan 2024 only
    data = {"AAA": frame([("2024-01-05T10:00:00", 1000.0, 1000.0), ("2024-01-08T10:00:00", 1000.0, 1100.0)])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-31", 1_000_000, cfg)
    curve = r["equity_curve"]
    assert [p["ts"][:10] for p in curve] == ["2024-01-05", "2024-01-06", "2024-01-07", "2024-01-08"]
    assert [p["positions_value"] for p in curve] == [1_000_000.0, 1_000_000.0, 1_000_000.0, 1_100_000.0]
    daily_fee = fees.calc_daily_custody_fee(1_000_000.0)
    assert round(daily_fee, 3) == 0.154
    total = ((daily_fee + daily_fee) + daily_fee) + fees.calc_daily_custody_fee(1_100_000.0)
    assert r["fee_summary"]["total_cdc_custody_fees"] == round(total, 2)


def test_custody_is_charged_on_the_first_day_of_the_next_month():
    cfg = Cfg(enable_detailed_fees=True, commission_rate=0.0, enable_cdc_transaction_fee=False, enable_cgt=False,
              liquidate_at_end=False)
    start = dt.date(2024, 1, 15)
    n = (dt.date(2024, 3, 10) - start).days + 1
    data = {"AAA": daily("2024-01-15", [1000.0] * n)}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-03-31", 10_000_000, cfg)
    cash = {p["ts"][:10]: p["cash"] for p in r["equity_curve"]}
    fee = fees.calc_daily_custody_fee(10_000_000.0)

    def accrued(days):
        total = 0.0
        for _ in range(days):
            total += fee
        return total

    january, february, march = accrued(17), accrued(29), accrued(10)  # 15..31 Jan, 29 Feb days, 1..10 Mar
    assert cash["2024-01-15"] == cash["2024-01-31"] == 0.0
    assert cash["2024-02-01"] == cash["2024-02-29"] == round(0.0 - january, 2)
    assert cash["2024-03-01"] == round(0.0 - january - february, 2)
    # March's charge after the last day: only in the last point
    assert r["equity_curve"][-2]["cash"] == cash["2024-03-01"]
    assert r["equity_curve"][-1]["cash"] == round(0.0 - january - february - march, 2)


def test_days_without_positive_equity_add_no_exposure_sample():
    data = {"AAA": daily("2024-01-01", [0.0, 0.0, 0.0], opens=[100.0, 100.0, 100.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-03", 10_000, Cfg(liquidate_at_end=False))
    assert r["avg_exposure_pct"] == 0.0
    data = {"AAA": daily("2024-01-01", [100.0, 0.0, 50.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-03", 10_000, Cfg(liquidate_at_end=False))
    assert r["avg_exposure_pct"] == 100.0  # the day at 0 has no sample


@pytest.mark.parametrize("liquidate", [True, False])
def test_final_sale_or_not(liquidate):
    cfg = Cfg(**DETAILED, liquidate_at_end=liquidate)
    data = {"AAA": daily("2024-01-01", [100.0, 90.0, 80.0]), "BBB": daily("2024-01-01", [50.0, 55.0, 60.0])}
    r = check_with_oracle(data, ["AAA", "BBB"], "2024-01-01", "2024-01-03", 1_000_000, cfg)
    last = r["equity_curve"][-1]
    if liquidate:
        assert r["trades_count"] == 4
        assert last["positions_value"] == 0.0 and last["unrealized_pnl"] == 0.0 and last["equity"] == last["cash"]
        assert r["fee_summary"]["total_cgt"] > 0
        # AAA alone sells at a loss: no tax
        alone = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-03", 1_000_000, cfg)
        assert alone["fee_summary"]["total_cgt"] == 0.0 and alone["trades_count"] == 2
    else:
        assert r["trades_count"] == 2 and r["fee_summary"]["total_cgt"] == 0.0
        assert last["positions_value"] > 0


def test_filer_status_gives_the_same_tax():
    data = {"AAA": daily("2024-01-01", [100.0, 150.0])}
    a = run(data, ["AAA"], "2024-01-01", "2024-01-02", 100_000, Cfg(**DETAILED, is_filer=True))
    b = run(data, ["AAA"], "2024-01-01", "2024-01-02", 100_000, Cfg(**DETAILED, is_filer=False))
    assert a == b and a["fee_summary"]["total_cgt"] > 0


@pytest.mark.parametrize("start, end, days", [
    ("2024-01-01", "2024-01-01", 1),
    ("2024-01-01", "2024-01-10", 9),
    ("2024-01-01T12:00:00", "2024-01-03T11:59:59", 1),
    ("2024-01-01T00:00:00+05:00", "2024-01-03T00:00:00+00:00", 2),
    ("2024-01-01", "2024-01-08 09:00", 7),
    ("2024-01-01T12:00", "2024-01-01T06:00", 1),       # backwards: at least 1
    ("2024-01-01 at noon", "2024-01-05", 5),           # not ISO: the number of trading dates
    ("2024-01-01", "2024-01-05Z", 5),                  # not the 3.10 grammar either
    ("2024-01-01", "2024-02-30", 33),                  # out of range: no date (1 Jan to 2 Feb traded)
])
def test_day_count_of_the_growth_rate(start, end, days):
    data = {"AAA": daily("2023-12-25", [100.0 + i for i in range(40)])}  # every day to 2 February
    r = run(data, ["AAA"], start, end, 1000.0, Cfg())
    assert r["cagr_pct"] == risk.calculate_cagr(1000.0, r["final_equity"], days)
    if "Z" in end or "at" in start or "02-30" in end:
        assert len(r["equity_curve"]) == days  # every day a trading date


def test_day_count_needs_comparable_texts():
    data = {"AAA": daily("2024-01-01", [100.0, 110.0])}
    with pytest.raises(TypeError, match="can't subtract offset-naive and offset-aware datetimes"):
        run(data, ["AAA"], "2024-01-01", "2024-01-02T00:00:00+00:00", 1000.0, Cfg())


def test_initial_cash_of_zero():
    data = {"AAA": daily("2024-01-01", [100.0, 110.0])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-02", 0, Cfg())
    assert r["total_return_pct"] == 0.0


# --- the mend: missing closes ----------------------------------------------------------

def test_a_missing_close_is_not_the_days_close():
    nan = float("nan")
    data = {"AAA": frame([("2024-01-01T10:00:00", 100.0, 101.0), ("2024-01-01T15:00:00", 100.0, nan),
                          ("2024-01-02T10:00:00", 100.0, nan), ("2024-01-03T10:00:00", 100.0, 104.0),
                          ("2024-01-04T10:00:00", 100.0, nan)])}
    r = check_with_oracle(data, ["AAA"], "2024-01-01", "2024-01-04", 10_000, Cfg())
    assert [p["positions_value"] for p in r["equity_curve"]] == [10_100.0, 10_100.0, 10_400.0, 0.0]
    assert r["final_equity"] == 10_400.0  # sold at the last close that is a number
    for key in ("final_equity", "sharpe_ratio", "volatility_pct", "avg_exposure_pct"):
        assert not (isinstance(r[key], float) and math.isnan(r[key])), key


# --- sorting and text ----------------------------------------------------------------

def test_rows_in_any_order_and_equal_texts_in_input_order():
    rows = [("2024-01-02T10:00:00", 7.0, 11.0), ("2024-01-01T10:00:00", 10.0, 10.0),
            ("2024-01-01T10:00:00", 20.0, 12.0), ("2024-01-03T10:00:00", 5.0, 13.0)]
    r = check_with_oracle({"AAA": frame(rows)}, ["AAA"], "2024-01-01", "2024-01-03", 1000, Cfg(liquidate_at_end=False))
    first = r["equity_curve"][0]
    assert first["positions_value"] == 100 * 12.0  # bought at 10.0 (the first of the equal texts), day's close 12.0


def test_datetime_column_must_hold_text():
    df = pd.DataFrame({"datetime": pd.to_datetime(["2024-01-01", "2024-01-02"]), "open": [1.0, 1.0],
                       "close": [1.0, 1.0]})
    with pytest.raises(AttributeError, match="Can only use .str accessor with string values!"):
        run({"AAA": df}, ["AAA"], "2024-01-01", "2024-01-02", 100.0, Cfg())
    df = pd.DataFrame({"datetime": ["2024-01-01", None], "open": [1.0, 1.0], "close": [1.0, 1.0]})
    with pytest.raises(TypeError):
        run({"AAA": df}, ["AAA"], "2024-01-01", "2024-01-02", 100.0, Cfg())
    # pandas' own string type is text
    df = pd.DataFrame({"datetime": pd.array(["2024-01-01", "2024-01-02"], dtype="string"), "open": [1.0, 1.0],
                       "close": [1.0, 2.0]})
    assert run({"AAA": df}, ["AAA"], "2024-01-01", "2024-01-02", 100.0, Cfg())["final_equity"] == 200.0


@pytest.mark.parametrize("text", ["2024-13-01", "2024-02-30", "2024/01/01", "0000-01-01"])
def test_a_bought_symbols_date_must_parse_as_the_host_parses_it(text):
    with pytest.raises(ValueError) as host:
        dt.datetime.strptime(text, "%Y-%m-%d")
    data = {"AAA": frame([(text + "T10:00:00", 1.0, 1.0)])}
    with pytest.raises(ValueError) as ours:
        run(data, ["AAA"], "0000", "9999", 100.0, Cfg())
    assert str(ours.value) == str(host.value)
    # the same text in a symbol that is not bought is never read as a date
    data = {"AAA": frame([(text + "T10:00:00", 0.0, 1.0)]), "BBB": daily("2024-01-01", [1.0])}
    assert run(data, ["AAA", "BBB"], "0000", "9999", 100.0, Cfg())["skipped_symbols"] == ["AAA"]


def test_a_date_text_the_host_reads_leniently():
    # strptime takes " 1" for the day; the row sorts before "2024-01-01" as text
    data = {"AAA": frame([("2024-01- 1T10:00", 10.0, 10.0), ("2024-01-02T10:00", 10.0, 11.0)])}
    r = run(data, ["AAA"], "2023-12-31", "2024-01-02", 100.0, Cfg(liquidate_at_end=False))
    assert [p["ts"][:10] for p in r["equity_curve"]] == ["2024-01-01", "2024-01-02"]
    assert r["final_equity"] == 110.0


def test_an_opening_price_that_is_not_a_number_fails():
    data = {"AAA": daily("2024-01-01", [100.0, 100.0], opens=[float("nan"), 100.0])}
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        run(data, ["AAA"], "2024-01-01", "2024-01-02", 1000.0, Cfg())


# --- configuration fields -----------------------------------------------------------------

def record(**fields):
    return types.SimpleNamespace(**fields)


def test_fields_fail_only_when_read():
    data = {"AAA": daily("2024-01-01", [100.0, 120.0])}
    # detailed fees off: no rate, no CDC, custody or tax switch is read; min_lot and
    # liquidate_at_end may be absent
    plain = record(enable_detailed_fees=False, commission_per_share=None, commission_pct_notional=0.001)
    r = run(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, plain)
    assert r == oracle.compute_hold_benchmark(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, plain)
    assert r["trades_count"] == 2
    # detailed fees on: the tax switch is read at the final sale only
    detailed = record(enable_detailed_fees=True, commission_rate=0.15, commission_per_share=0,
                      enable_cdc_transaction_fee=False, enable_cdc_custody_fee=False, liquidate_at_end=False)
    assert run(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, detailed)["trades_count"] == 1
    detailed.liquidate_at_end = True
    with pytest.raises(AttributeError, match="enable_cgt"):
        run(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, detailed)
    detailed.enable_cgt = True
    with pytest.raises(AttributeError, match="is_filer"):
        run(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, detailed)
    with pytest.raises(AttributeError, match="commission_pct_notional"):
        hb._calc_commission(1.0, 1, record(enable_detailed_fees=False, commission_per_share=0))


@pytest.mark.parametrize("min_lot, qty", [(None, 99), (0, 99), (-5, 99), (2.9, 98), ("10", 90), (100, 0)])
def test_trading_unit(min_lot, qty):
    cfg = Cfg(min_lot=min_lot, liquidate_at_end=False)
    data = {"AAA": daily("2024-01-01", [101.0, 101.0])}
    r = run(data, ["AAA"], "2024-01-01", "2024-01-02", 10_000, cfg)
    got = r["equity_curve"][0]["positions_value"] if r["equity_curve"] else 0.0
    assert got == qty * 101.0


# --- patched functions and the lot search ----------------------------------------------------

def test_replaced_functions_are_called(monkeypatch):
    data = {"AAA": daily("2024-01-01", [100.0, 150.0])}
    monkeypatch.setattr(hb, "calc_cgt", lambda profit, is_filer: 123.0)
    monkeypatch.setattr(hb, "calculate_sharpe_ratio", lambda returns: "sharpe")
    r = run(data, ["AAA"], "2024-01-01", "2024-01-02", 100_000, Cfg(**DETAILED))
    assert r["fee_summary"]["total_cgt"] == 123.0 and r["sharpe_ratio"] == "sharpe"


@pytest.mark.parametrize("cfg", [
    Cfg(**DETAILED, commission_per_share=0.001, min_lot=1),
    Cfg(commission_pct_notional=0.02, min_lot=3),
    Cfg(enable_detailed_fees=True, commission_rate=1.7, min_lot=7),
])
def test_bisection_finds_the_quantity_of_the_walk(monkeypatch, cfg):
    # Budgets whose first quantity overshoots by many lots; prices from cents to thousands.
    rng = np.random.default_rng(5)
    data = {f"S{i}": daily("2024-01-01", [p, p * 1.01])
            for i, p in enumerate(rng.choice([1.3, 13.0, 47.11, 990.0, 2_500.5], 5))}
    symbols = list(data)
    direct = run(data, symbols, "2024-01-01", "2024-01-02", 10_000_000, cfg)
    calls = []

    def counting(trade_value, rate):  # a replacement: the walk, one lot at a time
        calls.append(trade_value)
        return fees.calc_commission(trade_value, rate)

    monkeypatch.setattr(hb, "calc_commission", counting)
    walked = run(data, symbols, "2024-01-01", "2024-01-02", 10_000_000, cfg)
    assert walked == direct
    assert direct == oracle.compute_hold_benchmark(data, symbols, "2024-01-01", "2024-01-02", 10_000_000, cfg)
    if cfg.enable_detailed_fees:
        assert len(calls) > 2 * len(symbols)  # it really walked


# --- generated tables against the oracle ---------------------------------------------------

def minute_table(rng, start, sessions, minutes, base):
    days = pd.bdate_range(start, periods=sessions)
    offsets = np.arange(minutes, dtype="timedelta64[m]") + np.timedelta64(570, "m")
    stamps = np.datetime_as_string((days.values[:, None] + offsets[None, :]).ravel(), unit="s").astype(object)
    n = len(stamps)
    close = base * np.exp(np.cumsum(rng.normal(0, 0.002, n)))
    opens = close * (1 + rng.normal(0, 0.001, n))
    close[rng.random(n) < 0.03] = np.nan
    return pd.DataFrame({"datetime": stamps, "open": opens, "close": close, "volume": rng.integers(1, 500, n)})


def day_table(rng, start, sessions, base):
    days = pd.bdate_range(start, periods=sessions)
    close = base * np.exp(np.cumsum(rng.normal(0, 0.02, sessions)))
    opens = close * 1.001
    close[rng.random(sessions) < 0.05] = np.nan
    df = pd.DataFrame({"datetime": [d.strftime("%Y-%m-%d") for d in days], "open": opens, "close": close})
    return df.sample(frac=1.0, random_state=int(rng.integers(1 << 30))).reset_index(drop=True)  # any order


CONFIGS = [
    Cfg(),
    Cfg(**DETAILED),
    Cfg(**DETAILED, enable_cdc_custody_fee=False, enable_cgt=False, min_lot=100),
    Cfg(**DETAILED, liquidate_at_end=False, is_filer=False, commission_per_share=0.01),
    Cfg(commission_pct_notional=0.0015, commission_per_share=0.02, min_lot=100, liquidate_at_end=False),
]


@pytest.mark.parametrize("cfg", CONFIGS)
def test_generated_tables_equal_the_oracle(cfg):
    rng = np.random.default_rng(CONFIGS.index(cfg))
    data = {
        "AAA": minute_table(rng, "2024-01-29", 8, 60, 100.0),     # crosses a month end
        "BBB": minute_table(rng, "2024-02-05", 5, 30, 12.5),
        "CCC": day_table(rng, "2023-11-01", 120, 250.0),
        "ZERO": day_table(rng, "2024-01-01", 40, 1.0).assign(open=0.0),
        "DEAR": day_table(rng, "2024-01-01", 40, 5_000_000.0),  # a budget too small
    }
    symbols = ["AAA", "bbb", "CCC", "ZERO", "MISSING", "DEAR"]
    for start, end, cash in [("2024-01-01", "2024-03-31", 10_000_000), ("2024-02-01T09:00:00", "2024-02-07", 2e6),
                             ("2023-12-15", "2024-01-15", 500_000.5)]:
        check_with_oracle(data, symbols, start, end, cash, cfg)
