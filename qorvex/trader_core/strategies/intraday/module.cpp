// qorvex.trader_core.strategies.intraday: the four session-anchored intraday
// strategies on `_SessionAnchoredMixin` and `BaseStrategy`, and the history
// trimming they share.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frame.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "strategies.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace {

// The rows of the last `sessions` calendar dates (in order of first
// appearance) within the last max(sessions * 400, 1000) rows.
py::object truncate_to_recent_sessions(py::handle df, py::handle sessions_obj) {
  const size_t n = py::len(df);
  if (n == 0) return py::reinterpret_borrow<py::object>(df);
  const int64_t sessions = sessions_obj.cast<int64_t>();
  // The tail bounds the date scan: 2 sessions look at 1000 rows and 5 at 2000. Sessions longer
  // than the tail are cut at its start.
  const int64_t tail = std::max<int64_t>(sessions * 400, 1000);
  py::object window = py::reinterpret_borrow<py::object>(df);
  if (static_cast<int64_t>(n) > tail) window = df.attr("iloc")[py::slice(static_cast<py::ssize_t>(n) - tail, static_cast<py::ssize_t>(n), 1)];
  TimeColumn ts = read_ts(window);
  const size_t w = ts.size();
  // Distinct dates in order of first appearance (a missing date counts as one).
  std::vector<int64_t> distinct;
  std::vector<int64_t> day(w);
  for (size_t i = 0; i < w; ++i) {
    day[i] = day_of(ts.wall[i]);
    // Comparing with the newest date first spares the search for a run of rows of that date. The
    // search then keeps a date that comes back later from being counted twice.
    if ((distinct.empty() || distinct.back() != day[i]) &&
        std::find(distinct.begin(), distinct.end(), day[i]) == distinct.end()) {
      distinct.push_back(day[i]);
    }
  }
  const int64_t count = static_cast<int64_t>(distinct.size());
  // With too few dates to cut, the window goes back whole, undated rows included; the mask below
  // would drop those.
  if (count <= sessions) return window;
  // This follows Python's indexing with -sessions. Five dates and 2 sessions give index 3, leaving
  // the last two; 0 gives the first date, and a negative count indexes from the front, raising
  // IndexError past the end.
  const int64_t at = sessions > 0 ? count - sessions : -sessions;
  if (at >= count) native::raise_index_error("list index out of range");
  const int64_t cutoff = distinct[static_cast<size_t>(at)];
  py::array_t<bool> keep(static_cast<py::ssize_t>(w));
  bool* k = keep.mutable_data();
  // Comparisons with a missing date are false here, as in pandas, so an undated row is dropped and
  // an undated cutoff keeps no row.
  for (size_t i = 0; i < w; ++i) k[i] = cutoff != kNoDay && day[i] != kNoDay && day[i] >= cutoff;
  return window.attr("__getitem__")(keep);
}

// Builds the class whose per-bar method trims the table and then hands it to the next class in the
// instance's method resolution order.
py::object make_mixin(py::module_& m) {
  // The class it delegates from is only known once it is built.
  auto self_class = std::make_shared<py::object>();
  // The lambda captures a shared holder that is still empty at this point. It must be filled
  // before the method is first called, because super() needs the finished class.
  py::object mixin =
      native::ClassBuilder(m, "_SessionAnchoredMixin")
          .doc("Per-bar form on the last two sessions of history; the next class's form decides.")
          .attr("_bounds_own_history_window", true)
          .attr("_precompute_signals_ok", true)
          .method("generate_signal", "(self, symbol, historical_data)",
                  [self_class](py::handle self, py::handle symbol, py::handle historical_data) {
                    py::object table = py::reinterpret_borrow<py::object>(historical_data);
                    // Without `ts` there are no dates to cut by, so the table goes on whole and
                    // the next class deals with the missing column.
                    if (has_column(table, "ts")) table = truncate_to_recent_sessions(table, py::int_(2));
                    // super() gets the mixin itself and not type(self); with the type of a
                    // subclass instance, the lookup could come back to this method and recurse.
                    py::object next = py::module_::import("builtins").attr("super")(*self_class, self);
                    return next.attr("generate_signal")(symbol, table);
                  })
          .build();
  *self_class = mixin;
  return mixin;
}

}  // namespace

}  // namespace qorvex::trader_core::strategies::intraday

namespace py = pybind11;

PYBIND11_MODULE(intraday, m) {
  namespace iq = qorvex::trader_core::strategies::intraday;
  m.doc() = "Session-anchored intraday strategies.";
  py::object base = py::module_::import("qorvex.trader_core.strategies.base").attr("BaseStrategy");
  m.attr("_truncate_to_recent_sessions") = qorvex::native::function(
      "_truncate_to_recent_sessions", "(df, sessions=2)",
      iq::truncate_to_recent_sessions, {},
      "qorvex.trader_core.strategies.intraday");
  // The mixin has to exist before the strategies, since strategy_record names it as a base ahead
  // of BaseStrategy.
  py::object mixin = iq::make_mixin(m);
  m.attr("_SessionAnchoredMixin") = mixin;
  iq::add_opening_range_breakout(m, mixin, base);
  iq::add_gap(m, mixin, base);
  iq::add_vwap(m, mixin, base);
  iq::add_time_of_day_momentum(m, mixin, base);
}
