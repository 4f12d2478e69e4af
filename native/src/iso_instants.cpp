/*
 * Turns ISO date and time text into int64 nanoseconds since 1970 in UTC. iso_utc_ns reads one
 * string by fixed positions and returns nothing for any form it does not take. utc_ns_column runs
 * it over the cells of an object column, and the first cell it cannot read drops the partial
 * result and sends the whole column to pandas. A refusal therefore costs time but not the answer,
 * while text accepted here never reaches pandas.
 */
#include "qorvex/native/iso_instants.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "qorvex/native/datetime.hpp"

namespace qorvex::native::frames {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Reads `count` digits at `pos`; false when one is not a digit.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Written only on success, so a failed read leaves the caller's value alone.
  out = v;
  return true;
}

// The offset part at `pos` to the end: "Z", "±HH:MM" or "±HHMM", in seconds.
bool offset_seconds(std::string_view s, size_t pos, int64_t& out) {
  // The caller returns before this when `pos` is at the end, so `rest` is at least 1 and s[pos]
  // exists.
  const size_t rest = s.size() - pos;
  if (rest == 1 && s[pos] == 'Z') {
    out = 0;
    return true;
  }
  if ((rest != 6 && rest != 5) || (s[pos] != '+' && s[pos] != '-')) return false;
  int hh = 0, mm = 0;
  if (!digits(s, pos + 1, 2, hh)) return false;
  const size_t mpos = rest == 6 ? pos + 4 : pos + 3;
  if (rest == 6 && s[pos + 3] != ':') return false;
  if (!digits(s, mpos, 2, mm) || hh > 23 || mm > 59) return false;
  // "-05:30" gives -(18000 + 1800) = -19800.
  out = (s[pos] == '-' ? -1 : 1) * (hh * 3600LL + mm * 60LL);
  return true;
}

}  // namespace

std::optional<int64_t> iso_utc_ns(std::string_view s) noexcept {
  int year = 0, month = 0, day = 0;
  // The length test comes first because s[4] and s[7] are read unchecked.
  if (s.size() < 10 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  // pandas' own range is 1677-09-21 to 2262-04-11; the edge years go to it.
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  // With the year held to 1678..2261, neither this product nor the time and offset added later can
  // overflow int64.
  int64_t ns = days_from_civil(year, month, day) * kNanosPerDay;
  if (s.size() == 10) return ns;

  int hour = 0, minute = 0, second = 0;
  // The length test must stand before s[13]; digits() checks its own bounds. Hour 24 is refused.
  if ((s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, hour) || s.size() < 16 || s[13] != ':' ||
      !digits(s, 14, 2, minute) || hour > 23 || minute > 59) {
    return std::nullopt;
  }
  size_t pos = 16;
  int64_t fraction = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, second) || second > 59) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      size_t count = 0;
      ++pos;
      // Stops after a tenth digit, which is enough for the test below to refuse the text and keeps
      // `fraction` from overflowing.
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && count < 10) {
        fraction = fraction * 10 + (s[pos] - '0');
        ++pos;
        ++count;
      }
      if (count == 0 || count > 9) return std::nullopt;
      // Scales to nanoseconds: ".25" is 25 with two digits, and seven more tens make 250000000.
      for (size_t i = count; i < 9; ++i) fraction *= 10;
    }
  }
  ns += (hour * 3600LL + minute * 60LL + second) * kNanosPerSecond + fraction;
  // Text without an offset counts as UTC.
  if (pos == s.size()) return ns;
  int64_t offset = 0;
  if (!offset_seconds(s, pos, offset)) return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 05:30+05:30 is 00:00 UTC.
  return ns - offset * kNanosPerSecond;
}

std::vector<int64_t> utc_ns_column(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O') {
    py::array values = column.attr("to_numpy")();
    if (values.ndim() == 1) {
      const auto n = static_cast<size_t>(values.shape(0));
      const char* base = static_cast<const char*>(values.data());
      // The array may be a view with gaps between cells, so cells are reached by stride, not by
      // index.
      const py::ssize_t stride = values.strides(0);
      std::vector<int64_t> out(n);
      bool read = true;
      for (size_t i = 0; i < n && read; ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
        // ASCII strings hold one byte per character, which lets the view below read them without a
        // copy.
        if (PyUnicode_Check(v) && PyUnicode_IS_ASCII(v)) {
          std::string_view text(static_cast<const char*>(PyUnicode_DATA(v)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
          std::optional<int64_t> ns = iso_utc_ns(text);
          if (ns) {
            out[i] = *ns;
          } else {
            read = false;
          }
        } else if (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) {
          out[i] = kNaT;
        } else {
          read = false;
        }
      }
      if (read) return out;
    }
  }
  py::dict kw;
  kw["utc"] = true;
  py::object converted = py::module_::import("pandas").attr("to_datetime")(column, **kw);
  // The unit is fixed to nanoseconds before the int64 view, which would otherwise expose counts of
  // whatever unit pandas chose.
  py::array utc = py::module_::import("numpy").attr("asarray")(converted.attr("values"), "datetime64[ns]");
  py::array ints = utc.attr("view")("int64");
  const auto n = static_cast<size_t>(ints.shape(0));
  std::vector<int64_t> out(n);
  const char* base = static_cast<const char*>(ints.data());
  for (size_t i = 0; i < n; ++i) {
    out[i] = *reinterpret_cast<const int64_t*>(base + static_cast<py::ssize_t>(i) * ints.strides(0));
  }
  return out;
}

}  // namespace qorvex::native::frames
