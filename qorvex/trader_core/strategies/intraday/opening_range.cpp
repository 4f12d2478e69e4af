// OpeningRangeBreakoutStrategy: breakouts of the day's opening range and one
// day-end exit.
#include <cmath>
#include <vector>

#include "frame.hpp"
#include "qorvex/native/classes.hpp"
#include "strategies.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace {

// Serves both forms, but params_of fills only the end field its form uses and leaves the other at
// 0. A direction that is not a text compares unequal to all three words, so it allows no breakout
// and its day-end exit is a sell.
struct OrbParams {
  double range_minutes = 30;
  std::optional<std::string> direction;
  int64_t end_minute = 0;   // per-bar form: whole minutes
  int64_t end_tod_ns = 0;   // full-range form: the exact time of day
  bool longs() const { return direction == "long" || direction == "both"; }
  bool shorts() const { return direction == "short" || direction == "both"; }
  bool is_short() const { return direction == "short"; }
};

// Today's rows (in table order): minute of the day and prices.
struct DayBars {
  // The vectors run in parallel: index i is the same bar in all four.
  std::vector<int64_t> minute;
  std::vector<double> high, low, close;
};

// Needs at least one bar, as it reads the first and computes n - 1; generate_signal passes two or
// more. The day-end test comes first, so no breakout is reported from the end minute on.
Decision orb_decide(const DayBars& d, const OrbParams& p) {
  const size_t n = d.minute.size();
  const size_t last = n - 1;
  // The range is anchored to the first of today's bars in the window, not to a fixed clock time. A
  // first bar at 09:15 is minute 555, so 30 minutes end the range at 585, which is 09:45.
  const double range_end = static_cast<double>(d.minute[0]) + p.range_minutes;
  if (d.minute[last] >= p.end_minute) {
    // The scan needs no bound because the last bar already meets the condition. The exit fires
    // only if the last bar is the first to reach the end: with an end of 15:25, a last bar at
    // 15:25 exits, and once 15:30 follows it the answer is hold.
    size_t first_at_end = 0;
    while (d.minute[first_at_end] < p.end_minute) ++first_at_end;
    if (first_at_end != last) return Decision::hold;
    return p.is_short() ? Decision::buy : Decision::sell;
  }
  if (static_cast<double>(d.minute[last]) < range_end) return Decision::hold;
  // The opening range; a missing price in it makes its bound missing.
  bool any = false;
  double or_high = 0, or_low = 0;
  std::vector<double> post;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<double>(d.minute[i]) < range_end) {
      if (!any) {
        or_high = d.high[i];
        or_low = d.low[i];
        any = true;
      } else {
        // std::max and std::min give results that depend on argument order when one is NaN, so
        // missing values are handled first. A NaN bound makes the comparisons below false, which
        // silences that side.
        or_high = (std::isnan(or_high) || std::isnan(d.high[i])) ? NAN : std::max(or_high, d.high[i]);
        or_low = (std::isnan(or_low) || std::isnan(d.low[i])) ? NAN : std::min(or_low, d.low[i]);
      }
    } else {
      post.push_back(d.close[i]);
    }
  }
  if (!any) return Decision::hold;  // no opening range (range_minutes <= 0)
  // A breakout is a crossing between two closes after the range, so the first bar past the range
  // cannot fire.
  if (post.size() < 2) return Decision::hold;
  const double prev = post[post.size() - 2], cur = post.back();
  // A close equal to the bound still counts as inside. With a high of 105, closes 105 then 105.2
  // buy; 105.2 then 106 do not, as the crossing has already happened.
  if (p.longs() && prev <= or_high && or_high < cur) return Decision::buy;
  if (p.shorts() && prev >= or_low && or_low > cur) return Decision::sell;
  return Decision::hold;
}

// `instant` measures the opening range from the day's first bar, while `wall` gives the time of
// day for the exit.
struct OrbColumns {
  View<int64_t> wall, instant;
  PriceColumn high, low, close;
};

// True when some day has both opening-range and post-range rows: only then
// does the full-range form read prices.
bool any_day_with_breakout_rows(const Days& days, const View<int64_t>& instant, const OrbParams& p) {
  // Must be computed as in orb_signals, or the two could disagree on which rows lie in the range.
  // 30 minutes give 1.8e12 ns.
  const int64_t range_ns = std::llround(p.range_minutes * 60e9);
  for (size_t d = 0; d + 1 < days.begin.size(); ++d) {
    const int64_t range_end = instant[days.rows[days.begin[d]]] + range_ns;
    bool in = false, out = false;
    for (size_t j = days.begin[d]; j < days.begin[d + 1]; ++j) {
      (instant[days.rows[j]] < range_end ? in : out) = true;
    }
    if (in && out) return true;
  }
  return false;
}

// Handles each day in three steps: build the range, mark the crossings, then place the exit. The
// order matters because the exit overwrites what the crossings wrote.
std::vector<int64_t> orb_signals(const Days& days, const OrbColumns& c, size_t n, const OrbParams& p) {
  std::vector<int64_t> signal(n, 0);
  const int64_t range_ns = std::llround(p.range_minutes * 60e9);
  std::vector<size_t> post;
  for (size_t d = 0; d + 1 < days.begin.size(); ++d) {
    const size_t b = days.begin[d], e = days.begin[d + 1];
    const int64_t range_end = c.instant[days.rows[b]] + range_ns;
    // NaN stands for no price seen yet. Missing prices are skipped here, so the bound comes from
    // the remaining bars, whereas orb_decide makes the whole bound missing.
    double or_high = NAN, or_low = NAN;
    bool any = false;
    post.clear();
    for (size_t j = b; j < e; ++j) {
      const size_t r = days.rows[j];
      if (c.instant[r] < range_end) {
        any = true;
        const double h = c.high[r], l = c.low[r];
        if (!std::isnan(h)) or_high = std::isnan(or_high) ? h : std::max(or_high, h);
        if (!std::isnan(l)) or_low = std::isnan(or_low) ? l : std::min(or_low, l);
      } else {
        post.push_back(r);
      }
    }
    // A day without both kinds of row is skipped entirely, including its day-end exit.
    if (!any || post.empty()) continue;
    // Each new crossing is marked, so a day whose close falls back inside and breaks out again
    // gets more than one signal.
    for (size_t k = 1; k < post.size(); ++k) {
      const double prev = c.close[post[k - 1]], cur = c.close[post[k]];
      if (p.longs() && prev <= or_high && cur > or_high) signal[post[k]] = 1;
      if (p.shorts() && prev >= or_low && cur < or_low) signal[post[k]] = -1;
    }
    // The day-end exit; after it the day takes no new breakout.
    for (size_t j = b; j < e; ++j) {
      const size_t r = days.rows[j];
      if (time_of_day_ns(c.wall[r]) >= p.end_tod_ns) {
        // Replaces any breakout on this row, and the loop below clears later ones. The exit is
        // written whether or not the day had an entry.
        signal[r] = p.is_short() ? 1 : -1;
        for (size_t k = j + 1; k < e; ++k) signal[days.rows[k]] = 0;
        break;
      }
    }
  }
  return signal;
}

// --- the Python face -------------------------------------------------------------

constexpr const char* kName = "OpeningRangeBreakoutStrategy";

// `full` picks the unit of the day end: the exact time in nanoseconds for whole tables, the whole
// minute for one bar. Both attributes are set after construction.
OrbParams params_of(py::handle self, bool full) {
  OrbParams p;
  p.range_minutes = self.attr("range_minutes").cast<double>();
  p.direction = text_attr(self, "direction");
  if (full) {
    p.end_tod_ns = time_ns(self.attr("_end_t"));
  } else {
    p.end_minute = self.attr("_end_minute").cast<int64_t>();
  }
  return p;
}

std::string generate_signal(py::handle self, py::handle df) {
  require_ts(df, kName);
  std::optional<RecentDay> w = per_bar_day(df);
  if (!w || w->today.size() < 2) return "HOLD";
  const size_t start = w->start;
  const TimeColumn& ts = w->ts;
  PriceColumn high = read_float(df, "high"), low = read_float(df, "low"), close = read_float(df, "close");
  OrbParams p = params_of(self, false);
  Decision d;
  {
    // Attributes and columns are read before the GIL is released, because the block may touch only
    // C++ data.
    py::gil_scoped_release nogil;
    DayBars bars;
    for (size_t i : w->today) {
      bars.minute.push_back(minute_of_day(ts.wall[i]));
      // The price columns cover the whole table, while `i` counts from the window's start.
      bars.high.push_back(high[start + i]);
      bars.low.push_back(low[start + i]);
      bars.close.push_back(close[start + i]);
    }
    d = orb_decide(bars, p);
  }
  return decision_text(d);
}

py::object generate_signals(py::handle self, py::handle df) {
  require_ts(df, kName);
  const size_t n = py::len(df);
  TimeColumn ts = read_ts(df);
  OrbParams p = params_of(self, true);
  Days days = group_days(ts.wall);
  std::vector<int64_t> signal(n, 0);
  // When no day qualifies, the signal column stays all zero and a table lacking the price columns
  // raises no error for them.
  if (any_day_with_breakout_rows(days, ts.instant, p)) {
    OrbColumns c{ts.wall, ts.instant, read_float(df, "high"), read_float(df, "low"), read_float(df, "close")};
    py::gil_scoped_release nogil;
    signal = orb_signals(days, c, n, p);
  }
  return native::frames::copy_with_columns(df, {int64_column("signal", signal)});
}

}  // namespace

void add_opening_range_breakout(py::module_& m, py::handle mixin, py::handle base) {
  native::DataclassBuilder record = strategy_record(m, kName, mixin, base);
  record.field("range_minutes", "int", 30)
      .field("direction", "str", "both")
      .field("session_end_time", "str", "15:25")
      .attr("_precompute_signals_ok", true);
  add_record(
      m, record,
      [](py::handle self) {
        py::setattr(self, "min_history_bars", py::int_(2));
        native::IsoTime t;
        py::object end_t = native::time_fromisoformat_310_py(self.attr("session_end_time"), &t);
        py::setattr(self, "_end_t", end_t);
        // Seconds are dropped here but kept in `_end_t`: 15:25:30 becomes minute 925.
        py::setattr(self, "_end_minute", py::int_(minute_of_day(t)));
      },
      generate_signal, generate_signals, "'high', 'low' and 'close'");
}

}  // namespace qorvex::trader_core::strategies::intraday
