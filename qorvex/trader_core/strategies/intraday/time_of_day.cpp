// TimeOfDayMomentumStrategy: a momentum entry at a time of day and a timed
// exit, each at most once per session.
#include <cmath>
#include <vector>

#include "frame.hpp"
#include "qorvex/native/classes.hpp"
#include "strategies.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace {

// `entry` and `exit` must be in the same unit as the times they are compared with; params_of
// chooses it by form. A direction other than long or short never enters, and its exit mark is a
// buy.
struct TodParams {
  std::optional<std::string> direction;
  int64_t lookback = 5;
  int64_t entry = 0, exit = 0;  // minutes (per-bar form) or ns of the day (full-range form)
  bool is_long() const { return direction == "long"; }
  bool is_short() const { return direction == "short"; }
};

// The entry mark of a bar with momentum `m`: 1, -1 or 0.
int entry_mark(double momentum, const TodParams& p) {
  // Flat momentum counts as not rising, so closes of 100 and 100 give -1 for a short and 0 for a
  // long.
  const bool rising = momentum > 0;
  if (p.is_long() && rising) return 1;
  if (p.is_short() && !rising) return -1;
  return 0;
}

// Per-bar: `key` is the minute of the day of today's rows, `close` their closes.
Decision tod_decide(const std::vector<int64_t>& key, const std::vector<double>& close, const TodParams& p) {
  // Needs at least one bar, or n - 1 wraps; generate_signal returns before this on an empty day.
  const size_t n = key.size(), last = n - 1;
  size_t i = 0;
  while (i < n && key[i] < p.exit) ++i;
  // The exit is tested before the entry, so a bar that is first to reach both times exits. If no
  // bar reaches the exit time, i is n and cannot equal last.
  if (i == last) return p.is_long() ? Decision::sell : Decision::buy;
  size_t e = 0;
  while (e < n && key[e] < p.entry) ++e;
  // Only the first bar at or after the entry time can enter, and only while it is the newest. With
  // a lookback of 5 and e at 12, its close is compared with that of bar 7.
  if (e == last && static_cast<int64_t>(e) >= p.lookback) {
    const int64_t back = static_cast<int64_t>(e) - p.lookback;
    // Reached only with a negative lookback, where `back` lies after the entry bar: e at 3 and a
    // lookback of -4 give 7. The test keeps the index inside the day.
    if (back >= static_cast<int64_t>(n)) return Decision::hold;
    const int mark = entry_mark(close[e] - close[static_cast<size_t>(back)], p);
    if (mark == 1) return Decision::buy;
    if (mark == -1) return Decision::sell;
  }
  return Decision::hold;
}

// The entry bar of a day (index into the day's rows) when it has enough bars
// before it to measure the momentum.
std::optional<size_t> measured_entry(const Days& days, size_t d, const View<int64_t>& wall, const TodParams& p) {
  // The first row at or after the entry time settles the day. If it has too few bars before it,
  // the day has no entry; a later bar is not tried instead.
  const size_t b = days.begin[d], e = days.begin[d + 1];
  for (size_t j = b; j < e; ++j) {
    if (time_of_day_ns(wall[days.rows[j]]) >= p.entry) {
      const int64_t pos = static_cast<int64_t>(j - b);
      const int64_t back = pos - p.lookback;
      if (pos >= p.lookback && back < static_cast<int64_t>(e - b)) return j - b;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// `close` may be null only if measured_entry finds no entry on any day, since it is dereferenced
// for each one found. generate_signals decides whether to read the column with the same test.
std::vector<int64_t> tod_signals(const Days& days, const View<int64_t>& wall, const PriceColumn* close, size_t n,
                                 const TodParams& p) {
  std::vector<int64_t> signal(n, 0);
  for (size_t d = 0; d + 1 < days.begin.size(); ++d) {
    const size_t b = days.begin[d], e = days.begin[d + 1];
    if (std::optional<size_t> pos = measured_entry(days, d, wall, p)) {
      const size_t r = days.rows[b + *pos];
      // The subtraction is signed because the lookback is; measured_entry has already ensured that
      // the result lies within the day.
      const size_t r_back = days.rows[b + static_cast<size_t>(static_cast<int64_t>(*pos) - p.lookback)];
      const int mark = entry_mark((*close)[r] - (*close)[r_back], p);
      if (mark) signal[r] = mark;
    }
    // Runs after the entry so that an exit on the same row replaces it. The exit does not depend
    // on an entry having fired, and the break limits it to one per day.
    for (size_t j = b; j < e; ++j) {
      const size_t r = days.rows[j];
      if (time_of_day_ns(wall[r]) >= p.exit) {
        signal[r] = p.is_long() ? -1 : 1;
        break;
      }
    }
  }
  return signal;
}

// --- the Python face -------------------------------------------------------------

constexpr const char* kName = "TimeOfDayMomentumStrategy";

// The full form gets nanoseconds and the per-bar form minutes: 14:30 is 52,200,000,000,000 or 870.
// The keys built by each caller must match.
TodParams params_of(py::handle self, bool full) {
  TodParams p;
  p.direction = text_attr(self, "direction");
  p.lookback = self.attr("lookback_bars").cast<int64_t>();
  if (full) {
    p.entry = time_ns(self.attr("_entry_t"));
    p.exit = time_ns(self.attr("_exit_t"));
  } else {
    p.entry = self.attr("_entry_minute").cast<int64_t>();
    p.exit = self.attr("_exit_minute").cast<int64_t>();
  }
  return p;
}

std::string generate_signal(py::handle self, py::handle df) {
  require_ts(df, kName);
  std::optional<RecentDay> w = per_bar_day(df);
  // One bar is enough here, since the day's first bar can already be the exit.
  if (!w || w->today.empty()) return "HOLD";
  const size_t start = w->start;
  const TimeColumn& ts = w->ts;
  PriceColumn close = read_float(df, "close");
  TodParams p = params_of(self, false);
  Decision d;
  {
    py::gil_scoped_release nogil;
    std::vector<int64_t> key;
    std::vector<double> c;
    for (size_t i : w->today) {
      // Whole minutes drop the seconds, so a bar at 14:30:20 has key 870 and meets an entry at
      // 14:30.
      key.push_back(minute_of_day(ts.wall[i]));
      c.push_back(close[start + i]);
    }
    d = tod_decide(key, c, p);
  }
  return decision_text(d);
}

py::object generate_signals(py::handle self, py::handle df) {
  require_ts(df, kName);
  const size_t n = py::len(df);
  TimeColumn ts = read_ts(df);
  TodParams p = params_of(self, true);
  Days days = group_days(ts.wall);
  // `close` is read only when some entry bar can measure its momentum.
  std::optional<PriceColumn> close;
  // Stops at the first day with a measurable entry, as one read serves all days. If there is none,
  // a table without `close` still gets its exits.
  for (size_t d = 0; d + 1 < days.begin.size() && !close; ++d) {
    if (measured_entry(days, d, ts.wall, p)) close = read_float(df, "close");
  }
  std::vector<int64_t> signal;
  {
    py::gil_scoped_release nogil;
    signal = tod_signals(days, ts.wall, close ? &*close : nullptr, n, p);
  }
  return native::frames::copy_with_columns(df, {int64_column("signal", signal)});
}

}  // namespace

void add_time_of_day_momentum(py::module_& m, py::handle mixin, py::handle base) {
  native::DataclassBuilder record = strategy_record(m, kName, mixin, base);
  record.field("entry_time", "str", "14:30")
      .field("exit_time", "str", "15:15")
      .field("direction", "str", "long")
      .field("lookback_bars", "int", 5);
  add_record(
      m, record,
      [](py::handle self) {
        // The minimum follows the lookback, so the default of 5 asks for 7 bars.
        py::setattr(self, "min_history_bars", py::object(self.attr("lookback_bars")) + py::int_(2));
        native::IsoTime entry, exit;
        // Both texts are parsed before the four derived attributes are set, so an error in either
        // leaves none of them behind.
        py::object entry_t = native::time_fromisoformat_310_py(self.attr("entry_time"), &entry);
        py::object exit_t = native::time_fromisoformat_310_py(self.attr("exit_time"), &exit);
        py::setattr(self, "_entry_t", entry_t);
        py::setattr(self, "_exit_t", exit_t);
        py::setattr(self, "_entry_minute", py::int_(minute_of_day(entry)));
        py::setattr(self, "_exit_minute", py::int_(minute_of_day(exit)));
      },
      generate_signal, generate_signals, "'close'");
}

}  // namespace qorvex::trader_core::strategies::intraday
