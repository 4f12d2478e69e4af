// VWAPIntradayStrategy: the distance of the close from the session-anchored
// VWAP, signalled when the state (below the band, inside, above) changes.
#include <cmath>
#include <unordered_map>
#include <vector>

#include "frame.hpp"
#include "qorvex/native/classes.hpp"
#include "strategies.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace {

struct VwapParams {
  double threshold_pct = 0.5;
  bool reversion = true;
};

// +1 buy side, -1 sell side, 0 inside the band (or no deviation).
int vwap_state(double deviation, const VwapParams& p) {
  const double t = p.threshold_pct;
  if (p.reversion) {
    if (deviation <= -t) return 1;
    if (deviation >= t) return -1;
  } else {
    if (deviation >= t) return 1;
    if (deviation <= -t) return -1;
  }
  return 0;
}

// The full-range form's state: the buy mask first, then the sell mask, so a
// row in both ends on the sell side.
int vwap_state_masks(double deviation, const VwapParams& p) {
  const double t = p.threshold_pct;
  const bool buy = p.reversion ? deviation <= -t : deviation >= t;
  const bool sell = p.reversion ? deviation >= t : deviation <= -t;
  return sell ? -1 : buy ? 1 : 0;
}

inline double clipped(double v) { return v < 0 ? 0.0 : v; }

// Running sums: plain additions left to right in double precision, from 0. A
// missing close or volume makes the session's sums missing from its row on,
// so no later VWAP of the session counts a volume without its price.
struct RunningSum {
  double sum = 0;
  double add(double v) { return sum += v; }
};

Decision vwap_decide(const std::vector<double>& close, const std::vector<double>& volume, const VwapParams& p) {
  const size_t n = close.size();
  RunningSum cv, cpv;
  double v_prev = NAN, pv_prev = NAN, v_last = NAN, pv_last = NAN;
  for (size_t i = 0; i < n; ++i) {
    const double vol = clipped(volume[i]);
    const double v = cv.add(vol), pv = cpv.add(close[i] * vol);
    if (i + 2 == n) {
      v_prev = v;
      pv_prev = pv;
    }
    if (i + 1 == n) {
      v_last = v;
      pv_last = pv;
    }
  }
  if (v_last <= 0) return Decision::hold;
  const double vwap_last = pv_last / v_last;
  if (vwap_last == 0 || std::isnan(vwap_last)) return Decision::hold;
  const double vwap_prev = pv_prev / v_prev;
  const int s_last = vwap_state((close[n - 1] - vwap_last) / vwap_last * 100, p);
  const int s_prev = vwap_state((close[n - 2] - vwap_prev) / vwap_prev * 100, p);
  if (s_last == s_prev) return Decision::hold;
  return s_last == 1 ? Decision::buy : s_last == -1 ? Decision::sell : Decision::hold;
}

void vwap_signals(const View<int64_t>& wall, const PriceColumn& close, const PriceColumn& volume,
                  const VwapParams& p, std::vector<double>& vwap, std::vector<int64_t>& signal) {
  const size_t n = wall.size();
  vwap.assign(n, NAN);
  signal.assign(n, 0);
  // One pass in row order with each session's sums (sessions need not be
  // contiguous; rows without a date belong to none).
  std::unordered_map<int64_t, std::pair<RunningSum, RunningSum>> sums;
  int64_t cur_day = kNoDay;
  std::pair<RunningSum, RunningSum>* cur = nullptr;
  int prev_state = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t d = day_of(wall[i]);
    double w = NAN;
    if (d != kNoDay) {
      if (d != cur_day || !cur) {
        cur = &sums[d];
        cur_day = d;
      }
      const double vol = clipped(volume[i]);
      double v = cur->first.add(vol);
      const double pv = cur->second.add(close[i] * vol);
      if (v == 0) v = NAN;
      w = pv / v;
    }
    vwap[i] = w;
    const int state = vwap_state_masks((close[i] - w) / w * 100, p);
    signal[i] = (i == 0 || state == prev_state) ? 0 : state;
    prev_state = state;
  }
}

// --- the Python face -------------------------------------------------------------

constexpr const char* kName = "VWAPIntradayStrategy";

VwapParams params_of(py::handle self) {
  VwapParams p;
  p.threshold_pct = self.attr("threshold_pct").cast<double>();
  p.reversion = text_attr(self, "direction") == "reversion";
  return p;
}

std::string generate_signal(py::handle self, py::handle df) {
  if (!has_column(df, "ts") || !has_column(df, "volume")) {
    native::raise_value_error(std::string(kName) + " requires 'ts' and 'volume' columns");
  }
  std::optional<RecentDay> w = per_bar_day(df);
  if (!w) return "HOLD";
  const size_t start = w->start;
  const std::vector<size_t>& today = w->today;
  PriceColumn close = read_float(df, "close"), volume = read_float(df, "volume");
  if (today.size() < 2) return "HOLD";
  VwapParams p = params_of(self);
  Decision d;
  {
    py::gil_scoped_release nogil;
    std::vector<double> c, v;
    c.reserve(today.size());
    v.reserve(today.size());
    for (size_t i : today) {
      c.push_back(close[start + i]);
      v.push_back(volume[start + i]);
    }
    d = vwap_decide(c, v, p);
  }
  return decision_text(d);
}

py::object generate_signals(py::handle self, py::handle df) {
  if (!has_column(df, "ts")) native::raise_value_error(std::string(kName) + " requires a 'ts' column");
  if (!has_column(df, "volume")) native::raise_value_error(std::string(kName) + " requires a 'volume' column");
  TimeColumn ts = read_ts(df);
  PriceColumn volume = read_float(df, "volume"), close = read_float(df, "close");
  VwapParams p = params_of(self);
  std::vector<double> vwap;
  std::vector<int64_t> signal;
  {
    py::gil_scoped_release nogil;
    vwap_signals(ts.wall, close, volume, p, vwap, signal);
  }
  return native::frames::copy_with_columns(df, {float_column("vwap", vwap), int64_column("signal", signal)});
}

}  // namespace

void add_vwap(py::module_& m, py::handle mixin, py::handle base) {
  native::DataclassBuilder record = strategy_record(m, kName, mixin, base);
  record.field("threshold_pct", "float", 0.5).field("direction", "str", "reversion");
  add_record(
      m, record, [](py::handle self) { py::setattr(self, "min_history_bars", py::int_(2)); },
      generate_signal, generate_signals, "'close' and 'volume' (shares traded in the bar)");
}

}  // namespace qorvex::trader_core::strategies::intraday
