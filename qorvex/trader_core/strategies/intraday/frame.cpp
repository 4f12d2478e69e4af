/*
 * Cuts a bar table into the pieces that strategies decide on: a recent window with its last day
 * for a decision at one bar, or all dated rows grouped by calendar day for a whole table.
 * per_bar_day builds on per_bar_window, and its positions count from the window's start, so a
 * caller adds `start` before indexing a full price column. The remaining helpers turn Python
 * attributes into C++ values and result vectors into named columns.
 */
#include "frame.hpp"

#include "strategies.hpp"

#include <algorithm>
#include <numeric>

#include "qorvex/native/errors.hpp"

namespace qorvex::trader_core::strategies::intraday {

std::optional<RecentRows> per_bar_window(py::handle df) {
  const size_t n = py::len(df);
  if (n == 0) return std::nullopt;
  // The test keeps the unsigned subtraction from wrapping: 2500 rows start at 1500, 800 rows at 0.
  const size_t start = n > kWindowRows ? n - kWindowRows : 0;
  return RecentRows{start, read_ts(df, start)};
}

std::optional<RecentDay> per_bar_day(py::handle df) {
  std::optional<RecentRows> w = per_bar_window(df);
  if (!w) return std::nullopt;
  RecentDay out{w->start, std::move(w->ts), {}};
  const size_t n = out.ts.size();
  const int64_t last = n ? day_of(out.ts.wall[n - 1]) : kNoDay;
  // An undated last row still returns the window, with `today` empty, so callers must check
  // `today` before using it.
  if (last == kNoDay) return out;
  for (size_t i = 0; i < n; ++i) {
    if (day_of(out.ts.wall[i]) == last) out.today.push_back(i);
  }
  return out;
}

Days group_days(const View<int64_t>& wall) {
  const size_t n = wall.size();
  std::vector<int64_t> key(n);
  bool sorted = true;
  int64_t prev = kNoDay;
  for (size_t i = 0; i < n; ++i) {
    key[i] = day_of(wall[i]);
    if (key[i] != kNoDay) {
      // Undated rows do not update `prev`, so a gap between ordered dates does not force a sort.
      if (prev != kNoDay && key[i] < prev) sorted = false;
      prev = key[i];
    }
  }
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (key[i] != kNoDay) order.push_back(i);
  }
  if (!sorted) {
    // Stability keeps table order within a day, which the callers' first and last bars depend on.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  }
  Days d;
  d.rows = std::move(order);
  for (size_t j = 0; j < d.rows.size(); ++j) {
    int64_t k = key[d.rows[j]];
    if (d.day.empty() || d.day.back() != k) {
      d.day.push_back(k);
      d.begin.push_back(j);
    }
  }
  // The closing bound lets day d span begin[d] to begin[d + 1]. Keys 5, 5, 7 give begin 0, 2, 3;
  // with no dated rows it is just 0.
  d.begin.push_back(d.rows.size());
  return d;
}

int64_t time_ns(py::handle t) {
  return ((t.attr("hour").cast<int64_t>() * 60 + t.attr("minute").cast<int64_t>()) * 60 +
          t.attr("second").cast<int64_t>()) * 1'000'000'000LL +
         t.attr("microsecond").cast<int64_t>() * 1000;
}

std::optional<std::string> text_attr(py::handle self, const char* name) {
  py::object v = self.attr(name);
  if (!py::isinstance<py::str>(v)) return std::nullopt;
  return v.cast<std::string>();
}

void require_ts(py::handle df, const char* class_name) {
  if (!has_column(df, "ts")) native::raise_value_error(std::string(class_name) + " requires a 'ts' column");
}

native::frames::ColumnBlock int64_column(const char* name, const std::vector<int64_t>& values) {
  native::frames::ColumnBlock block = native::frames::int64_block({name}, values.size());
  std::copy(values.begin(), values.end(), block.int_row(0));
  return block;
}

native::frames::ColumnBlock float_column(const char* name, const std::vector<double>& values) {
  native::frames::ColumnBlock block = native::frames::float64_block({name}, values.size());
  std::copy(values.begin(), values.end(), block.row(0));
  return block;
}

}  // namespace qorvex::trader_core::strategies::intraday
