// GapStrategy: the gap between a day's open and the previous day's last close,
// followed or faded on the day's first bar.
#include <cmath>
#include <vector>

#include "frame.hpp"
#include "qorvex/native/classes.hpp"
#include "strategies.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace {

struct GapParams {
  double threshold_pct = 1.5;
  bool fade = false;
};

// Whether a gap fires and which way: nullopt for none.
std::optional<int> gap_mark(double prev_close, double day_open, const GapParams& p) {
  const double gap_pct = (day_open - prev_close) / prev_close * 100;
  if (std::fabs(gap_pct) < p.threshold_pct) return std::nullopt;
  const bool gap_up = gap_pct > 0;
  return (gap_up != p.fade) ? 1 : -1;
}

// --- the Python face -------------------------------------------------------------

constexpr const char* kName = "GapStrategy";

GapParams params_of(py::handle self) {
  GapParams p;
  p.threshold_pct = self.attr("gap_threshold_pct").cast<double>();
  p.fade = py::bool_(self.attr("trade_fade"));
  return p;
}

std::string generate_signal(py::handle self, py::handle df) {
  require_ts(df, kName);
  std::optional<RecentRows> win = per_bar_window(df);
  if (!win) return "HOLD";
  const size_t start = win->start;
  const TimeColumn& ts = win->ts;
  const size_t w = ts.size();
  const int64_t today = day_of(ts.wall[w - 1]);
  if (today == kNoDay) return "HOLD";
  // Only the first bar of a day can fire.
  std::optional<size_t> prev_row;
  for (size_t i = 0; i < w; ++i) {
    const int64_t d = day_of(ts.wall[i]);
    if (d == today && i != w - 1) return "HOLD";
    if (d != kNoDay && d < today) prev_row = i;
  }
  if (!prev_row) return "HOLD";
  PriceColumn close = read_float(df, "close"), open = read_float(df, "open");
  const double prev_close = close[start + *prev_row];
  if (prev_close == 0) return "HOLD";
  const double day_open = open[start + w - 1];
  // A missing open or previous close is no gap: the answer is "HOLD", never a
  // trade made from missing data.
  if (std::isnan(prev_close) || std::isnan(day_open)) return "HOLD";
  std::optional<int> mark = gap_mark(prev_close, day_open, params_of(self));
  if (!mark) return "HOLD";
  return *mark == 1 ? "BUY" : "SELL";
}

py::object generate_signals(py::handle self, py::handle df) {
  require_ts(df, kName);
  const size_t n = py::len(df);
  TimeColumn ts = read_ts(df);
  PriceColumn close = read_float(df, "close"), open = read_float(df, "open");
  GapParams p = params_of(self);
  std::vector<int64_t> signal(n, 0);
  {
    py::gil_scoped_release nogil;
    Days days = group_days(ts.wall);
    const size_t nd = days.day.size();
    // Per day: last non-missing close, first non-missing open, first row.
    std::vector<double> last_close(nd, NAN), first_open(nd, NAN);
    for (size_t d = 0; d < nd; ++d) {
      for (size_t j = days.begin[d]; j < days.begin[d + 1]; ++j) {
        const size_t r = days.rows[j];
        if (!std::isnan(close[r])) last_close[d] = close[r];
        if (std::isnan(first_open[d]) && !std::isnan(open[r])) first_open[d] = open[r];
      }
    }
    for (size_t d = 1; d < nd; ++d) {
      const double prev_close = last_close[d - 1];
      if (prev_close == 0) continue;
      std::optional<int> mark = gap_mark(prev_close, first_open[d], p);
      if (mark) signal[days.rows[days.begin[d]]] = *mark;
    }
  }
  return native::frames::copy_with_columns(df, {int64_column("signal", signal)});
}

}  // namespace

void add_gap(py::module_& m, py::handle mixin, py::handle base) {
  native::DataclassBuilder record = strategy_record(m, kName, mixin, base);
  record.field("gap_threshold_pct", "float", 1.5).field("trade_fade", "bool", false);
  add_record(
      m, record, [](py::handle self) { py::setattr(self, "min_history_bars", py::int_(2)); },
      generate_signal, generate_signals, "'open' and 'close'");
}

}  // namespace qorvex::trader_core::strategies::intraday
