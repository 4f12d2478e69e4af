// qorvex.trader_core.backtesting.inbar: the backtest's minute-level replay
// (InbarReplayEngine: the minute store, its windows and the entry and bracket
// resolvers) and its helpers: the fill rules of one bar, the volume cap, the
// data-gap positions of a bar table, the bar-interval lengths and the
// naive-UTC time base.
#include <pybind11/pybind11.h>

#include <vector>

#include "inbar.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/patch.hpp"
#include "replay.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
namespace bt = qorvex::trader_core::backtesting;

namespace {

// Keeps the order and any repeats of the positions, unlike as_set.
py::list as_list(const std::vector<size_t>& positions) {
  // The list starts with empty slots, and each must be filled before Python code sees it.
  py::list out(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence the release(); without it the number would
    // be freed while still in the list.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), qn::steal(PyLong_FromSize_t(positions[i])).release().ptr());
  }
  return out;
}

// Suits callers that ask "is this bar one of them?": repeated positions merge and the order is
// lost.
py::set as_set(const std::vector<size_t>& positions) {
  py::set out;
  for (size_t p : positions) out.add(py::int_(p));
  return out;
}

// The length of one bar per interval code ("1m" a minute, "1M" a month).
py::dict interval_lengths() {
  // Uses Python's own timedelta, so the values can be added directly to datetimes and Timestamps.
  py::object td = py::module_::import("datetime").attr("timedelta");
  py::dict table;
  table["1m"] = td(py::arg("minutes") = 1);
  table["5m"] = td(py::arg("minutes") = 5);
  table["15m"] = td(py::arg("minutes") = 15);
  table["30m"] = td(py::arg("minutes") = 30);
  table["1h"] = td(py::arg("hours") = 1);
  table["1d"] = td(py::arg("days") = 1);
  table["1w"] = td(py::arg("weeks") = 1);
  // A timedelta has no calendar months, so the longest month stands for all of them and no month
  // outlasts the entry. The keys are case-sensitive: "1M" and "1m" are different entries.
  table["1M"] = td(py::arg("days") = 31);
  // The same upper bound for years: 366 days covers a leap year.
  table["1Y"] = td(py::arg("days") = 366);
  return table;
}

}  // namespace

py::object replay_engine_class(py::module_& m) {
  // Each signature string lists the Python arguments in the order of the C++ function's
  // parameters, so the two must change together. "_available_for_window" and "get_subbars" are
  // also looked up by name in remember_engine_class and in the store's name table; renaming one
  // here alone would break the import or the override checks.
  return qn::ClassBuilder(m, "InbarReplayEngine")
      .doc("Replays the one-minute bars of each outer bar's window to fill entries and brackets inside it.")
      .init("(self, gap_ranges, coverage_start)", bt::init_engine)
      .method("load", "(self, symbols, start, end)", bt::load,
              "Loads the one-minute tables of the symbols for the period from the history source.\n\n"
              "symbols: the tickers.\n"
              "start, end: the first and last moment of the period (datetimes or pandas Timestamps).")
      .method("_available_for_window", "(self, symbol, window_start, window_end)", bt::available_for_window,
              "Whether the window may be replayed from one-minute data.")
      .method("get_subbars", "(self, symbol, window_start, window_end)", bt::get_subbars,
              "The one-minute rows of the half-open window, or None: a pandas.DataFrame with 'ts', 'open', "
              "'high', 'low', 'close' and 'volume'.\n\n"
              "symbol: the ticker.\n"
              "window_start, window_end: the outer bar's window [start, end), pandas Timestamps or datetimes "
              "(naive UTC).")
      .method("resolve_bracket_exit",
              "(self, symbol, sl_price, tp_price, remaining_qty, window_start, window_end, fallback_o, fallback_h, "
              "fallback_l, fallback_c, fallback_ts, use_volume_caps, participation_rate, same_minute_conflict)",
              bt::resolve_bracket_exit, "The exit fills of a stop-loss / take-profit bracket within the window: a list of dicts with "
              "'price', 'qty', 'ts' and 'leg' (\"SL\" or \"TP\").\n\n"
              "symbol: the ticker.\n"
              "window_start, window_end: the outer bar's window [start, end), pandas Timestamps or datetimes "
              "(naive UTC).\n"
              "sl_price, tp_price: the stop-loss and take-profit levels in PKR; None for a leg that is not "
              "set.\n"
              "remaining_qty: the shares still held by the bracket.\n"
              "fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts: the outer bar's open, high, low, "
              "close (PKR) and time, replayed as one row when the window has no one-minute data.\n"
              "use_volume_caps: caps each row's fill at participation_rate of its volume.\n"
              "participation_rate: the fraction (0..1) of a row's volume that may fill.\n"
              "same_minute_conflict: which leg fills when one minute reaches both: \"OPEN_TO_CLOSE_DIRECTION\" takes the take profit when the minute closes at or above its open, the "
              "stop loss otherwise; any other value takes the stop loss.")
      .method("resolve_entry_order",
              "(self, symbol, order_kind, limit_price, stop_trigger_price, stop_triggered, remaining_qty, "
              "window_start, window_end, fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts, "
              "use_volume_caps, participation_rate)",
              bt::resolve_entry_order,
              "The fills of a pending limit or stop-limit buy within the window, and the stop-triggered flag: "
              "(list of dicts with 'price', 'qty' and 'ts', triggered).\n\n"
              "symbol: the ticker.\n"
              "window_start, window_end: the outer bar's window [start, end), pandas Timestamps or datetimes "
              "(naive UTC).\n"
              "order_kind: \"BUY_STOP_LIMIT\" for a stop-limit buy; anything else is a limit buy.\n"
              "limit_price: the limit in PKR.\n"
              "stop_trigger_price: the stop level of a stop-limit buy in PKR; None for none.\n"
              "stop_triggered: whether the stop was already reached in an earlier window.\n"
              "remaining_qty: the shares still to buy.\n"
              "fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts: the outer bar's open, high, low, "
              "close (PKR) and time, replayed as one row when the window has no one-minute data.\n"
              "use_volume_caps: caps each row's fill at participation_rate of its volume.\n"
              "participation_rate: the fraction (0..1) of a row's volume that may fill.")
      .build();
}

// The order matters: the logger name is bound first, then the class is built, its original methods
// are recorded, and only then is it published. A failure in any step makes the import fail.
PYBIND11_MODULE(inbar, m) {
  m.doc() = "Minute-level replay of entries and brackets, fill rules, volume cap and data-gap positions of the backtest.";
  // The store reports windows without minute rows through this name, so it has to be bound before
  // an engine runs.
  qn::PatchPoint::bind(m, "log_line", "qorvex.utils.logger");

  py::object engine = replay_engine_class(m);
  // Records the methods while the class is still untouched. Done after publication, a replacement
  // could be mistaken for the original, and the direct C++ path would bypass it.
  bt::remember_engine_class(engine);
  m.attr("InbarReplayEngine") = engine;

  // Called per minute row and open order: bound through the fast call entry.
  qn::def_fast(m, "apply_volume_cap", "(remaining_qty, volume, use_caps, participation_rate)",
               [](py::handle remaining_qty, py::handle volume, bool use_caps, py::handle participation_rate) {
                 // Only use_caps is converted to a C++ type. The quantity, volume and rate travel
                 // as Python objects, so how their number types are treated is decided in
                 // bt::apply_volume_cap.
                 return bt::apply_volume_cap(remaining_qty, volume, use_caps, participation_rate);
               },
               "The quantity one bar may fill: at most participation_rate of its volume when caps are on.\n\n"
               "remaining_qty: the shares still to fill.\n"
               "volume: the bar's volume in shares.\n"
               "use_caps: False gives remaining_qty unchanged.\n"
               "participation_rate: the fraction (0..1) of the volume that may fill.");
  qn::def_fast(m, "compute_gap_boundary_indices", "(df, gap_ranges)",
               [](py::handle df, py::handle gap_ranges) {
                 // Shares its search with compute_gap_forced_exit_indices; only the side differs.
                 // If the day changes between bars 4 and 5 across a gap start, this function
                 // reports 5 and the other reports 4.
                 return as_list(bt::gap_positions(df, gap_ranges, bt::GapSide::after));
               },
               "Positions of the first bar after each day change that crosses a gap start, ascending.\n\n"
               "df: a pandas.DataFrame of bars, oldest first, with a 'ts' column (the bar's time).\n"
               "gap_ranges: (start, end) date pairs of the periods without data.");
  qn::def_fast(m, "compute_gap_forced_exit_indices", "(df, gap_ranges)",
               [](py::handle df, py::handle gap_ranges) {
                 // The bar before the change is the last one on which a position can still be
                 // closed ahead of the gap. A set lets a bar loop test each index cheaply.
                 return as_set(bt::gap_positions(df, gap_ranges, bt::GapSide::before));
               },
               "Positions of the last bar before each day change that crosses a gap start, as a set.\n\n"
               "df: a pandas.DataFrame of bars, oldest first, with a 'ts' column (the bar's time).\n"
               "gap_ranges: (start, end) date pairs of the periods without data.");
  // One dictionary is built at import and shared by all users of the module, so a change made to
  // it is seen everywhere.
  m.attr("_INTERVAL_TIMEDELTA") = interval_lengths();
  qn::def_fast(m, "_limit_buy_fill", "(open_, low, limit_price)",
               [](py::handle open_, py::handle low, py::handle limit_price) {
                 // Takes the bar's low because a buy limit is reached by a falling price. None
                 // means no fill, which callers must keep apart from a price of zero.
                 return bt::limit_buy_fill(open_, low, limit_price);
               },
               "The fill price of a buy limit in a bar (the lower of limit and open), or None.");
  qn::def_fast(m, "_limit_sell_fill", "(open_, high, limit_price)",
               [](py::handle open_, py::handle high, py::handle limit_price) {
                 // The mirror of the buy side: a sell limit is reached by a rising price, so the
                 // high is passed instead of the low.
                 return bt::limit_sell_fill(open_, high, limit_price);
               },
               "The fill price of a sell limit in a bar (the higher of limit and open), or None.");
  qn::def_fast(m, "_stop_market_sell_fill", "(open_, low, trigger_price)",
               [](py::handle open_, py::handle low, py::handle trigger_price) {
                 // A sell stop triggers on the way down, hence the low. Taking the lower of
                 // trigger and open covers a bar that opens beyond the stop: with a trigger of 100
                 // and an open of 95, the price is 95.
                 return bt::stop_market_sell_fill(open_, low, trigger_price);
               },
               "The fill price of a sell stop in a bar (the lower of trigger and open), or None.");
  qn::def_fast(m, "_stop_limit_sell_fill", "(open_, low, trigger_price, limit_price)",
               [](py::handle open_, py::handle low, py::handle trigger_price, py::handle limit_price) {
                 // The trigger comes before the limit. All four arguments are plain handles, so
                 // the compiler would not notice if the two were swapped.
                 return bt::stop_limit_sell_fill(open_, low, trigger_price, limit_price);
               },
               "The limit when a sell stop-limit fills in a bar, or None.");
  qn::def_fast(m, "_stop_limit_buy_fill", "(open_, high, trigger_price, limit_price)",
               [](py::handle open_, py::handle high, py::handle trigger_price, py::handle limit_price) {
                 // A buy stop is reached from below, so this one takes the high where the sell
                 // version takes the low; the trigger again precedes the limit.
                 return bt::stop_limit_buy_fill(open_, high, trigger_price, limit_price);
               },
               "The limit when a buy stop-limit fills in a bar, or None.");
  // Exposes the same conversion that the store falls back on for window bounds, so Python code can
  // share its time base. It is not listed in `__all__`, so it has to be imported by name.
  qn::def_fast(m, "_to_naive_utc", "(ts)", [](py::handle ts) { return bt::to_naive_utc(ts); },
               "pandas.Timestamp of the value as naive UTC (a naive value is UTC already).");

  // A star import skips names with a leading underscore unless `__all__` lists them, which is why
  // the fill helpers and the interval table appear here. A name listed without a matching
  // attribute would make such an import fail.
  py::list names;
  for (const char* name : {"InbarReplayEngine", "apply_volume_cap", "compute_gap_boundary_indices", "compute_gap_forced_exit_indices",
                           "_INTERVAL_TIMEDELTA", "_limit_buy_fill", "_limit_sell_fill", "_stop_market_sell_fill",
                           "_stop_limit_sell_fill", "_stop_limit_buy_fill"}) {
    names.append(name);
  }
  m.attr("__all__") = names;
}
