"""The engine's batch summary in plain Python and pandas, step by step: the
benchmark's peer and the tests' oracle.

`PandasSummaries` holds the engine state the summary reads and writes (the bias
threshold and `_last_vwap`) and gives `_summarize_batch` and
`_summarize_empty_batch`.
"""


def _window(symbol, cycle_start, cycle_end, status, note):
    return {
        "symbol": symbol,
        "window_start": cycle_start.isoformat(),
        "window_end": cycle_end.isoformat(),
        "status": status,
        "bias": "NEUTRAL",
        "delta_pct": 0.0,
        "total_volume": 0.0,
        "trades": 0,
        "vwap": None,
        "strategy_signal": "HOLD",
        "execution_side": "HOLD",
        "executed_qty": 0,
        "execution_price": None,
        "note": note,
        "last_price": None,
    }


class PandasSummaries:
    def __init__(self, bias_threshold_pct=0.1):
        self.bias_threshold_pct = bias_threshold_pct
        self._last_vwap = {}

    def _summarize_empty_batch(self, symbol, cycle_start, cycle_end):
        return _window(symbol, cycle_start, cycle_end, "no_data", "no trades in window")

    def _summarize_batch(self, symbol, batch_df, cycle_start, cycle_end):
        summary = _window(symbol, cycle_start, cycle_end, "ok", "")
        if batch_df.empty:
            summary["status"] = "no_trades"
            return summary
        total_volume = float(batch_df["volume"].sum())
        notional = float((batch_df["price"] * batch_df["volume"]).sum())
        first_price = float(batch_df["price"].iloc[0])
        last_price = float(batch_df["price"].iloc[-1])
        previous = self._last_vwap.get(symbol)
        vwap = notional / total_volume if total_volume > 0 else last_price
        if previous:
            delta_pct = (vwap - previous) / previous * 100
        elif first_price != 0:
            delta_pct = (last_price - first_price) / first_price * 100
        else:
            delta_pct = 0.0
        threshold = self.bias_threshold_pct
        if delta_pct > threshold:
            bias = "BUY"
        elif delta_pct < -threshold:
            bias = "SELL"
        else:
            bias = "NEUTRAL"
        self._last_vwap[symbol] = vwap
        summary["bias"] = bias
        summary["delta_pct"] = delta_pct
        summary["total_volume"] = total_volume
        summary["trades"] = int(len(batch_df))
        summary["vwap"] = vwap
        summary["first_price"] = first_price
        summary["last_price"] = last_price
        return summary
