// The close of one cycle (cycle_close.hpp): the revaluation at the cycle's
// prices with the metrics map, the session and cumulative returns and the
// wallet save, or the path of a cycle without prices; then the price and
// portfolio lines of the paper logger, the metrics, trades and positions
// sheets, the console report and the publication. Nothing here is guarded:
// an error ends the call before `_last_cycle_close` moves.
//
// The metrics map is one dict throughout: the entry appended to
// `metrics_history` is the map every later step completes.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

#include "cycle_close.hpp"
#include "engine.hpp"
#include "fill_rules.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// Python strings and constants the close uses as dict keys and defaults, made once so a cycle
// builds no new key objects. The struct holds plain pointers and releases none of them, so they
// stay valid for the life of the process and can be passed around as borrowed references.
struct Keys {
  // metrics map
  PyObject* metrics = interned("metrics");
  PyObject* total_fees = interned("total_fees");
  PyObject* avg_slippage_bps = interned("avg_slippage_bps");
  PyObject* session_return_pct = interned("session_return_pct");
  PyObject* cumulative_return_pct = interned("cumulative_return_pct");
  PyObject* realized_pnl = interned("realized_pnl");
  PyObject* unrealized_pnl = interned("unrealized_pnl");
  PyObject* equity = interned("equity");
  PyObject* cash = interned("cash");
  PyObject* positions_value = interned("positions_value");
  PyObject* session_sharpe_ratio = interned("session_sharpe_ratio");
  PyObject* positions = interned("positions");
  PyObject* prices = interned("prices");
  PyObject* joined_mid_session = interned("joined_mid_session");
  PyObject* total_return_pct = interned("total_return_pct");
  PyObject* daily_return_pct = interned("daily_return_pct");
  PyObject* sharpe_ratio = interned("sharpe_ratio");
  PyObject* sortino_ratio = interned("sortino_ratio");
  PyObject* max_drawdown_pct = interned("max_drawdown_pct");
  PyObject* volatility_pct = interned("volatility_pct");
  PyObject* win_loss_ratio = interned("win_loss_ratio");
  PyObject* exposure_pct = interned("exposure_pct");
  PyObject* turnover_pct = interned("turnover_pct");
  PyObject* cumulative_pnl = interned("cumulative_pnl");
  // position rows and wallet positions
  PyObject* symbol = interned("symbol");
  PyObject* qty = interned("qty");
  PyObject* avg_cost = interned("avg_cost");
  // baseline
  PyObject* baseline_unrealized = interned("unrealized_pnl");
  // The baseline map uses the same key text as the metrics map. The separate names mark which map
  // a lookup is for.
  PyObject* baseline_realized = interned("realized_pnl");
  // trade records
  PyObject* side = interned("side");
  PyObject* quantity = interned("quantity");
  PyObject* price = interned("price");
  PyObject* price_executed = interned("price_executed");
  PyObject* pnl_realized = interned("pnl_realized");
  PyObject* slippage_value = interned("slippage_value");
  // values
  PyObject* empty = interned("");
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
};

// The table is built on the first call, not at load time, because creating Python objects needs a
// running interpreter and the GIL. It is not freed.
const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

py::float_ float_of(py::handle value) { return py::float_(nv::to_float(value)); }

// fn(**fields).
py::object call_with_keywords(py::handle fn, const py::dict& fields) {
  // PyObject_Call requires a tuple for the positional arguments even when there are none, so one
  // empty tuple is kept and shared by the calls.
  static PyObject* const no_args = PyTuple_New(0);
  return nv::steal(PyObject_Call(fn.ptr(), no_args, fields.ptr()));
}

// The figures of the revaluation handed to the sheets and the report.
struct Valuation {
  // Only `revalue` fills the whole struct. The path without prices sets just the rows, their two
  // totals, the cash and the equity, so there `summary`, `summary_display`, `metrics` and
  // `avg_slippage_bps` stay null and must not be read.
  py::object summary;          // the refreshed portfolio summary
  py::object summary_display;  // the session-relative one, or the summary itself
  py::object positions_for_cycle;
  py::object positions_value;
  py::object unrealized_total;
  py::object total_equity;
  py::float_ cash;             // the refreshed summary's cash
  py::object metrics;          // the cycle metrics map (last entry of metrics_history)
  // Quantity-weighted over the cycle's fills, 0.0 when nothing was filled.
  py::object avg_slippage_bps;
};

// (rows, value, unrealized) of the summary's positions at the prices.
void position_rows(py::handle self, py::handle summary, py::handle prices, Valuation& v) {
  // The engine method returns the position rows with their total value and total unrealized
  // result. Both closing paths come through here, so equity is defined the same way with and
  // without prices.
  py::object rows = self.attr("_build_positions_snapshot")(summary.attr("positions"), prices);
  auto [positions, value, unrealized] = nv::unpack<3>(rows);
  // Each part takes its own reference, because the struct outlives `rows`, which is released when
  // this function returns.
  v.positions_for_cycle = py::reinterpret_borrow<py::object>(positions);
  v.positions_value = py::reinterpret_borrow<py::object>(value);
  v.unrealized_total = py::reinterpret_borrow<py::object>(unrealized);
  v.cash = float_of(summary.attr("cash"));
  // Equity is computed here as cash plus positions value, not read from the summary: cash 4000.0
  // and positions worth 6250.0 give 10250.0. Callers write it back to the summary so both agree.
  v.total_equity = nv::host_arith(v.cash.ptr(), nv::HostOp::add, v.positions_value.ptr());
}

// The session display applies while re-basing is on and a baseline was taken.
std::optional<py::object> rebasing_baseline(py::handle self) {
  if (!nv::is_truthy(self.attr("config").attr("reset_session_metrics_on_warm_start"))) return std::nullopt;
  py::object baseline = self.attr("_metrics_baseline");
  // An empty baseline counts as none taken, so the full figures are shown.
  if (!nv::is_truthy(baseline)) return std::nullopt;
  return baseline;
}

// (equity − base) / base × 100 rounded to 2 decimals; the equity itself is
// the base when the given one is zero or absent.
py::float_ return_pct(py::handle base_value, double equity) {
  // With the equity as its own base the return comes out as 0.0, so a missing start value yields a
  // flat result and not an error.
  const double base = nv::is_truthy(base_value) ? nv::to_float(base_value) : equity;
  // Reached with a zero base only when the equity is zero too; the division below would otherwise
  // be 0/0.
  if (base == 0.0) return py::float_(0.0);
  // A base of 10000 and an equity of 10250 give 250 / 10000 × 100 = 2.5.
  return py::float_(nv::round_float((equity - base) / base * 100, 2));
}

// A baseline of the engine taken from the portfolio's starting cash while absent.
void fill_baseline(py::handle self, const char* name) {
  // A value already set is left alone, so the base stays fixed from cycle to cycle. A missing
  // attribute and one holding None are treated alike.
  if (nv::attr_or(self, name, py::none()).is_none())
    py::setattr(self, name, self.attr("portfolio").attr("initial_cash"));
}

// {symbol: {"qty", "avg_cost"}} of the summary's positions, as the wallet keeps them.
py::dict wallet_positions(py::handle positions) {
  const Keys& k = keys();
  py::dict out;
  for (py::handle position : positions) {
    py::dict entry;
    set_item(entry, k.qty, item(position, k.qty));
    set_item(entry, k.avg_cost, item(position, k.avg_cost));
    // Keyed by symbol, so if two rows carried the same symbol the later one would replace the
    // earlier.
    set_item(out, item(position, k.symbol).ptr(), entry);
  }
  return out;
}

// Computes everything the logs, sheets and report need, and changes the engine on the way: the
// portfolio is revalued, the metrics map joins the history, and the two equity bases are set if
// absent. It must run before `change_logs` and `report`, which read its result.
Valuation revalue(py::handle self, const CycleRun& run) {
  const Keys& k = keys();
  py::object portfolio = self.attr("portfolio");
  // The portfolio is revalued first, so that the metrics and the summary below are both taken from
  // it after this cycle's prices were applied.
  portfolio.attr("revalue_and_snapshot")(run.cycle_end, run.prices);

  Valuation v;
  v.metrics = names().compute_portfolio_metrics(portfolio, "timestamp"_a = run.cycle_end,
                                                "latest_prices"_a = run.prices,
                                                "initial_capital"_a = self.attr("_initial_capital"));
  // The pass sums slippage times quantity and the quantity itself. Fills of 10 at 5 bps and 30 at
  // 1 bp give 80 / 40 = 2.0 bps. Without fills the quantity is zero, and the test avoids dividing
  // by it.
  if (nv::is_truthy(run.slippage_qty_total)) {
    v.avg_slippage_bps = nv::steal(PyNumber_TrueDivide(run.slippage_weighted_sum.ptr(), run.slippage_qty_total.ptr()));
  } else {
    v.avg_slippage_bps = py::reinterpret_borrow<py::object>(k.zero_float);
  }
  store(v.metrics, py::handle(k.total_fees), run.commission_total);
  store(v.metrics, py::handle(k.avg_slippage_bps), v.avg_slippage_bps);
  // Appended before the returns and results are stored. An error further down therefore leaves a
  // partly completed entry in the history.
  self.attr("metrics_history").attr("append")(v.metrics);

  v.summary = portfolio.attr("get_summary")(run.prices);
  position_rows(self, v.summary, run.prices, v);

  // Re-basing changes only the realized and unrealized results: an unrealized 120 against a
  // baseline of 50 is shown as 70. Cash, positions and equity keep their full values, so in the
  // re-based display equity is not reduced by the baseline.
  const std::optional<py::object> baseline = rebasing_baseline(self);
  py::float_ realized = float_of(v.summary.attr("realized_pnl"));
  py::object shown_realized = realized;
  py::object shown_unrealized = v.unrealized_total;
  if (baseline) {
    shown_unrealized = nv::host_arith(v.unrealized_total.ptr(), nv::HostOp::sub,
                                      item(*baseline, k.baseline_unrealized).ptr());
    shown_realized = nv::host_arith(realized.ptr(), nv::HostOp::sub, item(*baseline, k.baseline_realized).ptr());
    v.summary_display = names().portfolio_summary(
        "cash"_a = v.cash, "positions"_a = v.summary.attr("positions"), "unrealized_pnl"_a = shown_unrealized,
        "realized_pnl"_a = shown_realized, "equity"_a = v.total_equity,
        "last_updated"_a = v.summary.attr("last_updated"));
  } else {
    // Here both names refer to one object, so the two attributes set on `v.summary` just below
    // appear in the display as well.
    v.summary_display = v.summary;
  }
  // Overwrites the summary's own figures with those from `position_rows`, so later readers of the
  // summary see the same equity that the logs and sheets are given.
  py::setattr(v.summary, "unrealized_pnl", v.unrealized_total);
  py::setattr(v.summary, "equity", v.total_equity);

  // Both bases must be filled before the percentages are computed. On a first cycle they both
  // start at the portfolio's initial cash, so the session and cumulative returns are equal then;
  // they differ once the two attributes hold different values.
  fill_baseline(self, "_initial_equity");
  fill_baseline(self, "_session_start_equity");
  const double equity = nv::to_float(v.total_equity);
  store(v.metrics, py::handle(k.session_return_pct), return_pct(self.attr("_session_start_equity"), equity));
  store(v.metrics, py::handle(k.cumulative_return_pct), return_pct(self.attr("_initial_equity"), equity));
  store(v.metrics, py::handle(k.realized_pnl), float_of(shown_realized));
  store(v.metrics, py::handle(k.unrealized_pnl), float_of(shown_unrealized));

  // A warm start does not save the wallet, nor does a run with telemetry off. The saved amounts
  // are the full ones, without any baseline subtracted.
  if (run.telemetry && !run.warm_start) {
    self.attr("account_manager")
        .attr("save_account")("cash"_a = v.cash, "positions"_a = wallet_positions(v.summary.attr("positions")),
                              "equity"_a = v.total_equity);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Change logs

double entry_or(py::handle map, py::handle key, double fallback) {
  // A key holding None is treated like a missing key, so both give the fallback.
  std::optional<py::object> value = find_key(map, key.ptr());
  return value && !value->is_none() ? nv::to_float(*value) : fallback;
}

// Writes a price line only for symbols that changed enough since their last line, then one
// portfolio line whatever the prices did. The `_last_logged_*` maps are the memory between cycles,
// and this function moves them only when it writes a line.
void change_logs(py::handle self, const CycleRun& run, const Valuation& v, py::handle paper_logger) {
  const Keys& k = keys();
  // Indexes the positions by symbol, so each price below finds its quantity and cost by lookup.
  // Priced symbols without a position get quantity 0.
  py::dict held, costs;
  for (py::handle position : v.summary.attr("positions")) {
    py::object symbol = item(position, k.symbol);
    set_item(held, symbol.ptr(), item(position, k.qty));
    set_item(costs, symbol.ptr(), get_or(position, k.avg_cost, k.zero_float));
  }

  py::object last_seen = self.attr("_last_seen_price");
  py::object logged_price = self.attr("_last_logged_price");
  py::object logged_unrealized = self.attr("_last_logged_unrealized");
  py::object logged_qty = self.attr("_last_logged_qty");
  const double price_threshold = nv::to_float(self.attr("_price_log_threshold_pct"));
  const double unrealized_threshold = nv::to_float(self.attr("_unrealized_log_threshold"));

  for (auto [symbol, price_value] : run.prices) {
    const double price = nv::to_float(price_value);
    // The old price comes from the copy made at the start of the call. The pass has already put
    // this cycle's price into `_last_seen_price`, so reading that map here would show the new
    // price twice.
    py::object old_price = get_or(run.prices_before, symbol.ptr(), Py_None);
    py::object qty = get_or(held, symbol.ptr(), k.zero_int);
    // Falling back to the current price makes the unrealized result zero when the cost is None or
    // there is no position.
    const double avg_cost = entry_or(costs, symbol, price);
    const bool flat = !nv::is_truthy(qty);
    // 10 held at a cost of 100 and priced at 105 give 50; a short of -10 gives -50.
    const double unrealized = flat ? 0.0 : (price - avg_cost) * nv::to_float(qty);

    std::optional<py::object> last_logged = find_key(logged_price, symbol.ptr());
    if (last_logged && last_logged->is_none()) last_logged.reset();
    // A placeholder: it applies only when the symbol has no logged price, and `due` is then true
    // whatever its value.
    double change = 100.0;
    if (last_logged) {
      const double before = nv::to_float(*last_logged);
      // A logged price of zero has no percentage change; infinity makes the price test pass for
      // any finite threshold.
      change = before != 0.0 ? std::fabs((price - before) / before) * 100
                             : std::numeric_limits<double>::infinity();
    }
    const double unrealized_change = std::fabs(unrealized - entry_or(logged_unrealized, symbol, 0.0));
    std::optional<py::object> last_qty = find_key(logged_qty, symbol.ptr());
    // The comparison returns -1 on an error, which this test reads as a change. The check that
    // follows must come before further Python calls, so the pending error is raised and not
    // carried along.
    const bool qty_changed = !last_qty || PyObject_RichCompareBool(last_qty->ptr(), qty.ptr(), Py_NE) != 0;
    if (PyErr_Occurred()) throw py::error_already_set();

    // Changes are measured from the last logged values, not from the previous cycle, so slow drift
    // adds up. With a threshold of 0.5 and a logged price of 100, a price of 100.3 writes nothing,
    // but 100.6 in the next cycle is 0.6 % away and does.
    const bool due = !last_logged || qty_changed || change >= price_threshold ||
                     unrealized_change >= unrealized_threshold;
    py::float_ new_price(price);
    if (due) {
      py::float_ unrealized_value(unrealized);
      paper_logger.attr("log_price_update")("timestamp"_a = run.cycle_end, "symbol"_a = symbol,
                                            "old_price"_a = old_price, "new_price"_a = new_price,
                                            "position_qty"_a = qty, "unrealized_pnl"_a = unrealized_value,
                                            "equity"_a = v.total_equity);
      store(logged_price, symbol, new_price);
      store(logged_unrealized, symbol, unrealized_value);
      store(logged_qty, symbol, qty);
    }
    // Stored whether or not a line was written, unlike the logged values above.
    store(last_seen, symbol, new_price);
  }

  py::handle shown = v.summary_display;
  paper_logger.attr("log_portfolio_snapshot")(
      "timestamp"_a = run.cycle_end, "cash"_a = float_of(shown.attr("cash")),
      "positions_value"_a = float_of(v.positions_value), "equity"_a = shown.attr("equity"),
      "realized_pnl"_a = float_of(shown.attr("realized_pnl")),
      "unrealized_pnl"_a = float_of(shown.attr("unrealized_pnl")));
}

// ---------------------------------------------------------------------------
// Sheets, report and publication

// A figure of the map, float()-ed, with the fallbacks tried in order while the key is missing.
py::float_ figure(py::handle map, std::initializer_list<PyObject*> names_in_order) {
  // The first key present wins, even when its figure is zero: a session return of 0.0 is used as
  // it is and does not give way to the daily one.
  for (PyObject* name : names_in_order)
    if (std::optional<py::object> value = find_key(map, name)) return float_of(*value);
  return py::float_(0.0);
}

// Whether the map has the figure and it is not zero.
bool available(py::handle map, PyObject* name) {
  std::optional<py::object> value = find_key(map, name);
  return value && !nv::is_empty(*value);
}

// The map's TradeMetrics record, or one built from its figures.
py::object metrics_record(py::handle metrics) {
  const Keys& k = keys();
  py::handle record_type = names().trade_metrics.get();
  // A record already in the map is used unchanged; anything else under this key is ignored and a
  // record is built.
  if (std::optional<py::object> record = find_key(metrics, k.metrics)) {
    const int is_record = PyObject_IsInstance(record->ptr(), record_type.ptr());
    if (is_record < 0) throw py::error_already_set();
    if (is_record) return *record;
  }
  py::dict fields;
  for (PyObject* name : {k.total_return_pct, k.daily_return_pct, k.sharpe_ratio, k.sortino_ratio,
                         k.max_drawdown_pct, k.volatility_pct, k.win_loss_ratio, k.exposure_pct, k.turnover_pct,
                         k.cumulative_pnl})
    set_item(fields, name, figure(metrics, {name}));
  // In this flow `revalue` has already stored the session and cumulative returns, so the fallbacks
  // serve a map that lacks them.
  set_item(fields, k.session_return_pct, figure(metrics, {k.session_return_pct, k.daily_return_pct}));
  set_item(fields, k.cumulative_return_pct, figure(metrics, {k.cumulative_return_pct, k.total_return_pct}));
  set_item(fields, k.session_sharpe_ratio, figure(metrics, {k.session_sharpe_ratio, k.sharpe_ratio}));
  fields["sharpe_ratio_available"] = py::bool_(available(metrics, k.sharpe_ratio));
  // Looks only at the session key. If just `sharpe_ratio` is present, the record carries that
  // number as its session figure, but the flag is false and `ratio` yields None.
  fields["session_sharpe_ratio_available"] = py::bool_(available(metrics, k.session_sharpe_ratio));
  fields["sortino_ratio_available"] = py::bool_(available(metrics, k.sortino_ratio));
  fields["volatility_available"] = py::bool_(available(metrics, k.volatility_pct));
  fields["win_loss_ratio_available"] = py::bool_(available(metrics, k.win_loss_ratio));
  return call_with_keywords(record_type, fields);
}

// record.<name> when its flag is set, else None.
py::object ratio(py::handle record, PyObject* name, const char* flag) {
  if (nv::is_truthy(record.attr(flag))) return nv::steal(PyObject_GetAttr(record.ptr(), name));
  return py::none();
}

py::object field(py::handle record, PyObject* name) { return nv::steal(PyObject_GetAttr(record.ptr(), name)); }

// The 14 figures of the metrics sheet row.
py::dict sheet_metrics(py::handle record, const Valuation& v) {
  const Keys& k = keys();
  py::dict row;
  set_item(row, k.total_return_pct, field(record, k.total_return_pct));
  set_item(row, k.daily_return_pct, field(record, k.daily_return_pct));
  set_item(row, k.session_return_pct, field(record, k.session_return_pct));
  set_item(row, k.cumulative_return_pct, field(record, k.cumulative_return_pct));
  // These two amounts come from the full summary, with no baseline subtracted, while the metrics
  // map and the payload hold the display figures.
  set_item(row, k.unrealized_pnl, float_of(v.unrealized_total));
  set_item(row, k.realized_pnl, float_of(v.summary.attr("realized_pnl")));
  set_item(row, k.sharpe_ratio, ratio(record, k.sharpe_ratio, "sharpe_ratio_available"));
  set_item(row, k.session_sharpe_ratio, ratio(record, k.session_sharpe_ratio, "session_sharpe_ratio_available"));
  set_item(row, k.sortino_ratio, ratio(record, k.sortino_ratio, "sortino_ratio_available"));
  set_item(row, k.max_drawdown_pct, field(record, k.max_drawdown_pct));
  set_item(row, k.volatility_pct, ratio(record, k.volatility_pct, "volatility_available"));
  set_item(row, k.win_loss_ratio, ratio(record, k.win_loss_ratio, "win_loss_ratio_available"));
  set_item(row, k.exposure_pct, field(record, k.exposure_pct));
  set_item(row, k.turnover_pct, field(record, k.turnover_pct));
  return row;
}

// The price a trade row shows: the executed price when it is there and not zero.
py::object trade_price(py::handle trade) {
  const Keys& k = keys();
  py::object executed = get_or(trade, k.price_executed, Py_None);
  // With an executed price of 0 and a price of 101.5, the row shows 101.5; with neither present it
  // shows 0.0.
  if (!nv::is_empty(executed)) return executed;
  return get_or(trade, k.price, k.zero_float);
}

// Runs only with telemetry on, warm starts included. The steps run in sequence without a catch, so
// a failing sheet write also prevents the console report and the publication.
void report(py::handle self, const CycleRun& run, Valuation& v) {
  const Keys& k = keys();
  // Built before the map is changed below: the session Sharpe store can put None under its key,
  // and a record built afterwards would find that None and not fall back to `sharpe_ratio`.
  py::object record = metrics_record(v.metrics);
  py::handle shown = v.summary_display;

  // The map's own figures, before the sheets: the publication reads them.
  store(v.metrics, py::handle(k.equity), v.total_equity);
  store(v.metrics, py::handle(k.cash), v.cash);
  store(v.metrics, py::handle(k.positions_value), v.positions_value);
  store(v.metrics, py::handle(k.realized_pnl), float_of(shown.attr("realized_pnl")));
  store(v.metrics, py::handle(k.unrealized_pnl), float_of(shown.attr("unrealized_pnl")));
  store(v.metrics, py::handle(k.session_return_pct), item(v.metrics, k.session_return_pct));
  store(v.metrics, py::handle(k.cumulative_return_pct), item(v.metrics, k.cumulative_return_pct));
  store(v.metrics, py::handle(k.session_sharpe_ratio),
        ratio(record, k.session_sharpe_ratio, "session_sharpe_ratio_available"));

  py::object sheets = self.attr("csv_writer");
  sheets.attr("write_metrics")("timestamp"_a = run.cycle_end, "equity"_a = v.total_equity, "cash"_a = v.cash,
                               "positions_value"_a = v.positions_value, "metrics"_a = sheet_metrics(record, v),
                               "total_fees"_a = run.commission_total, "avg_slippage_bps"_a = v.avg_slippage_bps,
                               "positions_snapshot"_a = v.positions_for_cycle);
  // Cash and equity are those of the cycle's end, so all trade rows of one cycle carry the same
  // two amounts, not a balance after each fill.
  for (py::handle trade : run.cycle_trades) {
    sheets.attr("write_trade")(
        "timestamp"_a = run.cycle_end, "symbol"_a = get_or(trade, k.symbol, k.empty),
        "side"_a = get_or(trade, k.side, k.empty), "quantity"_a = get_or(trade, k.quantity, k.zero_int),
        "price"_a = trade_price(trade), "realized_pnl"_a = get_or(trade, k.pnl_realized, k.zero_float),
        "cash_after"_a = v.cash, "equity_after"_a = v.total_equity,
        "slippage_value"_a = get_or(trade, k.slippage_value, Py_None));
  }
  sheets.attr("write_positions")(run.cycle_end, v.positions_for_cycle, run.prices);
  // Added before the map goes into the payload and the publication, so both carry the position
  // rows.
  store(v.metrics, py::handle(k.positions), v.positions_for_cycle);

  // This dict is for the console report. It holds the metrics map itself under `metrics` and
  // repeats the main figures at the top level.
  py::dict payload;
  set_item(payload, k.metrics, v.metrics);
  set_item(payload, k.positions, v.positions_for_cycle);
  set_item(payload, k.prices, run.prices);
  set_item(payload, k.total_fees, run.commission_total);
  set_item(payload, k.avg_slippage_bps, v.avg_slippage_bps);
  set_item(payload, k.realized_pnl, float_of(shown.attr("realized_pnl")));
  set_item(payload, k.unrealized_pnl, float_of(shown.attr("unrealized_pnl")));
  set_item(payload, k.equity, v.total_equity);
  set_item(payload, k.cash, v.cash);
  set_item(payload, k.positions_value, v.positions_value);
  set_item(payload, k.joined_mid_session, self.attr("_joined_mid_session"));

  // Fetched once and handed to both calls, so the report and the publication work from the same
  // trades.
  py::object recent = self.attr("_get_recent_trades")();
  self.attr("_log_metrics")(payload, run.cycle_end, py::bool_(run.warm_start), "recent_trades"_a = recent);
  self.attr("_publish_cycle")(run.cycle_end, v.metrics, run.prices, run.cycle_trades, run.batch_reports,
                              "total_fees"_a = run.commission_total, "avg_slippage_bps"_a = v.avg_slippage_bps,
                              "recent_trades"_a = recent);
}

// ---------------------------------------------------------------------------
// A cycle without prices

void close_without_prices(py::handle self, const CycleRun& run) {
  // The summary is taken without revaluing the portfolio. This path also adds no metrics entry,
  // saves no wallet, writes no sheets and applies no baseline.
  py::object summary = self.attr("portfolio").attr("get_summary")(run.prices);
  Valuation v;
  position_rows(self, summary, run.prices, v);
  // Set before the log call, which reads the equity and the unrealized result back from the
  // summary.
  py::setattr(summary, "unrealized_pnl", v.unrealized_total);
  py::setattr(summary, "equity", v.total_equity);

  py::object paper_logger = nv::attr_or(self, "_paper_logger", py::none());
  if (nv::is_truthy(paper_logger)) {
    paper_logger.attr("log_portfolio_snapshot")(
        "timestamp"_a = run.cycle_end, "cash"_a = v.cash, "positions_value"_a = float_of(v.positions_value),
        "equity"_a = summary.attr("equity"), "realized_pnl"_a = float_of(summary.attr("realized_pnl")),
        "unrealized_pnl"_a = float_of(summary.attr("unrealized_pnl")));
  }
  self.attr("_log_system_event")("event"_a = "price_missing", "message"_a = "No prices available for cycle",
                                 "level"_a = "warning",
                                 "cycle_end"_a = nv::output_text(nv::isoformat_py(run.cycle_end)));
  // The portfolio line and the warning event do not depend on telemetry; only this publication
  // does.
  if (run.telemetry) self.attr("_publish_snapshot")(run.cycle_end, "status"_a = "no_prices");
}

}  // namespace

void close_cycle(py::handle self, const CycleRun& run) {
  // One usable price is enough for the full path; symbols that failed or had an empty frame are
  // simply not in the dict.
  if (PyDict_GET_SIZE(run.prices.ptr()) == 0) {
    close_without_prices(self, run);
  } else {
    Valuation v = revalue(self, run);
    py::object paper_logger = nv::attr_or(self, "_paper_logger", py::none());
    // The change logs need a paper logger but not telemetry, and `report` the reverse, so either
    // can run alone.
    if (nv::is_truthy(paper_logger)) change_logs(self, run, v, paper_logger);
    if (run.telemetry) report(self, run, v);
  }
  // The next call reads this value as its `cycle_start`. If the close to 10:01 raises after one to
  // 10:00, the following call to 10:02 starts its window at 10:00, so the interval is not skipped.
  py::setattr(self, "_last_cycle_close", run.cycle_end);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
