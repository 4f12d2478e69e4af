// Start-up: the saved wallet's positions written into the portfolio's
// database (_restore_positions_from_account), and the first valuation of the
// open positions published as a "running" report (_sync_initial_portfolio).
#include <cstdint>
#include <optional>
#include <string>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

constexpr const char* kServiceModule = "qorvex.trader_core.portfolio.service";
constexpr const char* kTelemetryModule = "qorvex.trader_core.execution.telemetry";
constexpr const char* kMetricsModule = "qorvex.trader_core.portfolio.metrics";

// The figures of the first report's metrics, each 0.0.
constexpr const char* kMetricFigures[] = {
    "total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct", "sharpe_ratio",
    "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "volatility_pct", "win_loss_ratio",
    "exposure_pct", "turnover_pct", "cumulative_pnl",
};

// `from <module> import <name>`, at the moment of the call.
py::object bind_name(const char* module, const char* name) {
  return nv::import_from(py::module_::import(module), name);
}

// (type, value, traceback) of a caught error, a missing traceback as None.
py::tuple error_info(const py::error_already_set& e) {
  py::object trace = e.trace() ? e.trace() : py::object(py::none());
  return py::make_tuple(e.type(), e.value(), trace);
}

// Runs `body`; an error leaving it goes to `on_error`, a C++ exception first
// turned into the host error it stands for.
template <class Body, class OnError>
void on_error_of(Body&& body, OnError&& on_error) {
  try {
    body();
    return;
  } catch (py::error_already_set& e) {
    on_error(e);
    return;
  } catch (...) {
    nv::set_error_from_current_exception();
  }
  py::error_already_set e;
  on_error(e);
}

// `with context as scope: body(scope)`: the context's exit sees the error of
// the body, and the error passes on unless the exit suppresses it.
template <class Body>
void with_scope(py::handle context, Body&& body) {
  py::object exit = context.attr("__exit__");
  py::object scope = context.attr("__enter__")();
  bool failed = false;
  on_error_of([&] { body(scope); },
              [&](py::error_already_set& e) {
                failed = true;
                if (!nv::is_truthy(exit(*error_info(e)))) throw e;
              });
  if (!failed) exit(py::none(), py::none(), py::none());
}

// --- positions restore --------------------------------------------------------

// Writes each wallet position with a quantity into the portfolio's database:
// a new row, or the row of that symbol overwritten. All rows go in one commit,
// so a failure leaves none of them written; it reaches the caller.
void restore_positions_from_account(py::handle self, py::handle positions) {
  if (!nv::is_truthy(positions)) return;
  py::object position_type = bind_name(kServiceModule, "Position");
  py::object session_type = bind_name(kServiceModule, "Session");

  py::object session = session_type(self.attr("portfolio").attr("engine"), "expire_on_commit"_a = false);
  with_scope(session, [&](py::handle scope) {
    for (py::handle entry : positions.attr("items")()) {
      auto [symbol, data] = nv::unpack<2>(entry);
      const std::int64_t quantity = nv::to_int64(data.attr("get")("qty", 0));
      const double avg_cost = nv::to_float(data.attr("get")("avg_cost", 0.0));
      if (quantity == 0) continue;
      py::int_ qty(quantity);
      py::float_ avg_cost_value(avg_cost);

      py::object row = scope.attr("get")(position_type, symbol);
      LineText line;
      if (row.is_none()) {
        scope.attr("add")(position_type("symbol"_a = symbol, "quantity"_a = qty, "avg_cost"_a = avg_cost_value));
        line << "Restored position: ";
      } else {
        py::setattr(row, "quantity", qty);
        py::setattr(row, "avg_cost", avg_cost_value);
        line << "Updated position: ";
      }
      (line << symbol << " x " << qty << " @ " << nv::format_float(avg_cost, ".2f")).print();
    }
    scope.attr("commit")();
  });

  const Py_ssize_t count = PyObject_Length(positions.ptr());
  if (count < 0) throw py::error_already_set();
  (LineText() << "Restored " << py::int_(count) << " positions from account state").print();
}

// --- initial sync -------------------------------------------------------------

// A candidate price as a number: none for a missing value, else float(value).
std::optional<double> candidate(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return nv::to_float(value);
}

bool usable(const std::optional<double>& price) { return price && usable_price(*price); }

// The last value of the frame's `close` column, else of its `price` column;
// none for a missing or empty frame or one with neither column.
std::optional<double> last_cached_price(py::handle frame) {
  if (frame.is_none() || nv::is_truthy(frame.attr("empty"))) return std::nullopt;
  py::object columns = frame.attr("columns");
  for (const char* column : {"close", "price"}) {
    const int has = PySequence_Contains(columns.ptr(), py::str(column).ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return candidate(py::object(frame[py::str(column)].attr("iloc")[py::int_(-1)]));
  }
  return std::nullopt;
}

// The error's trace, as the host's traceback module writes it, on standard error.
void print_trace(const py::error_already_set& e) {
  py::object lines = py::module_::import("traceback").attr("format_exception")(*error_info(e));
  std::string text = nv::utf8_pass(py::str("").attr("join")(lines));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  nv::print_error_line(text);
}

void sync_steps(py::handle self) {
  auto telemetry = nv::find_attr(self, "_telemetry");
  if (!telemetry || !nv::is_truthy(*telemetry)) return;
  auto publish = nv::find_attr(*telemetry, "publish");
  if (!publish) return;

  py::object portfolio = self.attr("portfolio");
  py::object summary = portfolio.attr("get_summary")();
  py::object positions = summary.attr("positions");
  if (!nv::is_truthy(positions)) return;

  // A price per symbol: the last close of its cached frame, else the last
  // price the engine saw, else its average cost; a price that is not a finite
  // number above 0 counts as none.
  py::dict prices;
  for (py::handle position : positions) {
    py::object symbol = position.attr("get")("symbol");
    if (!nv::is_truthy(symbol)) continue;
    std::optional<double> price = last_cached_price(self.attr("_intraday_cache").attr("get")(symbol));
    if (!usable(price)) price = candidate(self.attr("_last_seen_price").attr("get")(symbol));
    if (!usable(price)) price = candidate(position.attr("get")("avg_cost", 0.0));
    if (usable(price)) prices[symbol] = py::float_(*price);
  }
  if (prices.empty()) {
    log_line("⚠️ No market prices available for initial sync, using avg_cost");
    for (py::handle position : positions) {
      py::object symbol = position.attr("get")("symbol");
      if (!nv::is_truthy(symbol)) continue;
      const std::optional<double> avg_cost = candidate(position.attr("get")("avg_cost", 0.0));
      if (usable(avg_cost)) prices[symbol] = py::float_(*avg_cost);
    }
  }
  if (prices.empty()) {
    log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
    return;
  }

  portfolio.attr("revalue_and_snapshot")(names().now_tz(), prices);
  auto [rows, positions_value, unrealized] =
      nv::unpack<3>(self.attr("_build_positions_snapshot")(positions, prices));
  (void)unrealized;
  py::float_ cash(nv::to_float(summary.attr("cash")));
  py::object total_equity = nv::steal(PyNumber_Add(cash.ptr(), positions_value.ptr()));

  py::object cycle_report = bind_name(kTelemetryModule, "CycleReport");
  py::object trade_metrics = bind_name(kMetricsModule, "TradeMetrics");
  py::dict figures;
  for (const char* figure : kMetricFigures) figures[figure] = py::float_(0.0);
  py::object report = cycle_report("bot_id"_a = self.attr("bot_id"), "timestamp"_a = names().now_tz(),
                                   "status"_a = "running", "equity"_a = total_equity, "cash"_a = cash,
                                   "positions_value"_a = positions_value, "metrics"_a = trade_metrics(**figures),
                                   "positions"_a = rows, "trades"_a = py::list(), "prices"_a = prices,
                                   "batches"_a = py::list());
  (*publish)(report);

  const Py_ssize_t count = PyObject_Length(rows.ptr());
  if (count < 0) throw py::error_already_set();
  (LineText() << "✅ Synced initial portfolio to backend: " << py::int_(count) << " position(s), equity Rs. "
              << nv::format_float(nv::to_float(total_equity), ",.2f"))
      .print();
  LineText listing;
  listing << "   Positions: ";
  bool first = true;
  for (py::handle row : rows) {
    if (!first) listing << ", ";
    first = false;
    listing << py::object(row[py::str("symbol")]) << " x " << py::object(row[py::str("qty")]);
  }
  listing.print();
}

// Values the open positions at the best prices the engine holds and publishes
// a first "running" report; a failure is printed with its trace and start-up
// goes on.
void sync_initial_portfolio(py::handle self) {
  on_error_of([&] { sync_steps(self); },
              [](py::error_already_set& e) {
                if (!nv::is_ordinary_error(e)) throw e;
                (LineText() << "⚠️ Failed to sync initial portfolio: " << e.value()).print();
                print_trace(e);
              });
}

const Member restore_positions_from_account_member(
    "_restore_positions_from_account", restore_positions_from_account,
    "Writes the saved wallet's positions (symbol to {qty, avg_cost}) into the portfolio's database in one commit.");
const Member sync_initial_portfolio_member(
    "_sync_initial_portfolio", sync_initial_portfolio,
    "Values the open positions (cached intraday close, last seen price, average cost) and publishes a first\n"
    "\"running\" report to the telemetry sink.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
