#include "frame.hpp"

#include <algorithm>
#include <numeric>

#include "qorvex/native/errors.hpp"

namespace qorvex::intraday {

Today today_rows(const TimeColumn& ts) {
  Today t;
  const size_t n = ts.size();
  if (n == 0) return t;
  const int64_t last = day_of(ts.wall[n - 1]);
  if (last == kNoDay) return t;
  for (size_t i = 0; i < n; ++i) {
    if (day_of(ts.wall[i]) == last) t.rows.push_back(i);
  }
  return t;
}

std::optional<Window> per_bar_window(py::handle df) {
  const size_t n = py::len(df);
  if (n == 0) return std::nullopt;
  const size_t start = n > kWindowRows ? n - kWindowRows : 0;
  return Window{start, read_ts(df, start)};
}

Days group_days(const View<int64_t>& wall) {
  const size_t n = wall.size();
  std::vector<int64_t> key(n);
  bool sorted = true;
  int64_t prev = kNoDay;
  for (size_t i = 0; i < n; ++i) {
    key[i] = day_of(wall[i]);
    if (key[i] != kNoDay) {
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
  d.begin.push_back(d.rows.size());
  return d;
}

// --- the 3.10 time-of-day grammar ----------------------------------------------

namespace {

// Reads exactly `count` ASCII digits at p (p < end required for each).
const char* parse_digits(const char* p, const char* end, int* value, size_t count) {
  int v = 0;
  for (size_t i = 0; i < count; ++i, ++p) {
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return p;
}

// HH[:MM[:SS]][.fff[fff]] up to `end`. 0: consumed all, 1: text remains,
// negative: malformed. Follows CPython 3.10's reader step by step, including
// where it accepts a fraction (after any component) or a third separator.
int parse_hh_mm_ss_ff(const char* p, const char* end, int* hour, int* minute, int* second, int* microsecond) {
  int* vals[3] = {hour, minute, second};
  for (int i = 0; i < 3; ++i) {
    p = parse_digits(p, end, vals[i], 2);
    if (!p) return -3;
    char c = p < end ? *p : '\0';
    ++p;
    if (p >= end) return c != '\0';
    if (c == ':') continue;
    if (c == '.') break;
    return -4;
  }
  size_t remains = static_cast<size_t>(end - p);
  if (remains != 6 && remains != 3) return -3;
  p = parse_digits(p, end, microsecond, remains);
  if (!p) return -3;
  if (remains == 3) *microsecond *= 1000;
  return p < end;
}

}  // namespace

std::optional<TimeOfDay> parse_time_isoformat_310(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* tz = p;
  while (tz < end && *tz != '+' && *tz != '-') ++tz;
  TimeOfDay t;
  int rv = parse_hh_mm_ss_ff(p, tz, &t.hour, &t.minute, &t.second, &t.microsecond);
  if (rv < 0) return std::nullopt;
  if (tz == end) {
    if (rv == 1) return std::nullopt;
    return t;
  }
  size_t tzlen = static_cast<size_t>(end - tz);
  if (tzlen != 6 && tzlen != 9 && tzlen != 16) return std::nullopt;
  int sign = *tz == '-' ? -1 : 1;
  int th = 0, tm = 0, ts = 0, tus = 0;
  rv = parse_hh_mm_ss_ff(tz + 1, end, &th, &tm, &ts, &tus);
  if (rv != 0) return std::nullopt;
  t.utcoffset_us = sign * ((static_cast<int64_t>(th) * 3600 + tm * 60 + ts) * 1'000'000LL + tus);
  return t;
}

py::object time_from_text(py::handle text, TimeOfDay& parsed) {
  if (!py::isinstance<py::str>(text)) native::raise_type_error("fromisoformat: argument must be str");
  std::string s = text.cast<std::string>();
  std::optional<TimeOfDay> t = parse_time_isoformat_310(s);
  if (!t) native::raise_value_error("Invalid isoformat string: " + py::repr(text).cast<std::string>());
  py::module_ dt = py::module_::import("datetime");
  py::object tzinfo = py::none();
  if (t->utcoffset_us) {
    if (*t->utcoffset_us == 0) {
      tzinfo = dt.attr("timezone").attr("utc");
    } else {
      tzinfo = dt.attr("timezone")(dt.attr("timedelta")(py::arg("microseconds") = *t->utcoffset_us));
    }
  }
  py::object result = dt.attr("time")(t->hour, t->minute, t->second, t->microsecond, tzinfo);
  parsed = *t;
  return result;
}

int64_t time_ns(py::handle t) {
  return ((t.attr("hour").cast<int64_t>() * 60 + t.attr("minute").cast<int64_t>()) * 60 +
          t.attr("second").cast<int64_t>()) * 1'000'000'000LL +
         t.attr("microsecond").cast<int64_t>() * 1000;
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

}  // namespace qorvex::intraday
