"""A user strategy for the examples: a moving-average crossover on each symbol's closes.

It buys when the close rises above the mean of the last `window` closes and
sells when it falls below; the engine sizes the orders (no quantity given).
At the end of a paper session it prints its trades, cash and equity from the
engine's portfolio.
"""

from qorvex.strategy import Strategy


class Crossover(Strategy):
    window = 8

    def on_data(self, data):
        for symbol, bars in data.items():
            closes = bars["close"]
            if len(closes) < self.window:
                continue
            mean = closes.iloc[-self.window:].mean()
            if closes.iloc[-1] > mean:
                self.buy(symbol, 0)
            elif closes.iloc[-1] < mean:
                self.sell(symbol, 0)

    def on_end(self):
        portfolio = getattr(self.engine, "portfolio", None)
        if portfolio is None:  # a backtest hands the strategy no engine
            trades = self.context.get("trades", []) if isinstance(self.context, dict) else []
            print(f"[Crossover] done; the last context listed {len(trades)} trades")
            return
        trades = portfolio.get_trades(limit=100)
        print(f"[Crossover] {len(trades)} trade(s)")
        for trade in trades:
            print(f"  {trade['ts']}  {trade['side']:4}  {trade['symbol']:6} {trade['quantity']} @ {trade['price']}")
        summary = portfolio.get_summary()
        print(f"[Crossover] cash {summary.cash:,.2f} PKR, equity {summary.equity:,.2f} PKR")
