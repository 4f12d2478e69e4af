// qorvex.trader_core.backtesting.hold_benchmark: the passive benchmark of a
// backtest. The starting cash is split equally among the symbols; each is
// bought once at the first opening price inside the test window, held to the
// end with the same charges as the strategy (commission, CDC transaction and
// custody fees, capital-gains tax) and, unless the configuration says
// otherwise, sold at its last known close. One equity point per calendar
// day; the risk figures come from the risk module.
//
// The rows are C++ work: each table's `datetime` column is read once as
// UTF-8 text, `close` as a float array in place, and the sort, the window,
// the daily closes and the day loop touch no Python object per row. The fee
// and risk functions are the modules' own, looked up on this module at each
// call (replacing one works as in Python); they run per order, per day and
// once per result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/exact_stats.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/frames.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::backtesting::hold_benchmark {

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

// --- what the module binds at load ---------------------------------------------

struct Bound {
  qn::PatchPoint calc_commission, calc_cdc_transaction_fee, calc_cgt, calc_daily_custody_fee;
  qn::PatchPoint calculate_returns, calculate_sharpe_ratio, calculate_volatility, calculate_max_drawdown,
      calculate_cagr;
  // The functions as loaded: while they are in place the entry cost is known
  // to grow with the quantity (see buy_quantity).
  PyObject* loaded_commission = nullptr;
  PyObject* loaded_cdc = nullptr;
};
Bound bound;

struct Names {
  PyObject *min_lot, *liquidate_at_end, *enable_detailed_fees, *commission_rate, *commission_per_share,
      *commission_pct_notional, *enable_cdc_transaction_fee, *enable_cdc_custody_fee, *enable_cgt, *is_filer;
  PyObject *ts, *equity, *cash, *positions_value, *unrealized_pnl;
  PyObject *total_commission, *total_cdc_transaction_fees, *total_cgt, *total_cdc_custody_fees, *total_fees;
  PyObject *max_drawdown_pct;
};
Names names;

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;
}

// --- small host rules ----------------------------------------------------------

// A number handed back by a fee function, as a float.
double real(const py::object& v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return qn::to_float(v);
}

py::object number(double v) { return qn::steal(PyFloat_FromDouble(v)); }

double money(double v) { return qn::round_float(v, 2); }

// The configuration record, read by attribute when a rule reads it (a missing
// field fails there with the host's AttributeError).
class Config {
 public:
  explicit Config(py::handle record) : record_(record) {}
  py::object get(PyObject* name) const { return qn::steal(PyObject_GetAttr(record_.ptr(), name)); }
  bool flag(PyObject* name) const { return qn::is_truthy(get(name)); }
  // `float(config.name or 0.0)`.
  double rate_or_zero(PyObject* name) const {
    py::object v = get(name);
    return qn::is_empty(v) ? 0.0 : qn::to_float(v);
  }
  py::handle record() const { return record_; }

 private:
  py::handle record_;
};

// Commission of one order of `qty` shares worth `trade_value`: the detailed
// model's percentage rate through calc_commission, else the notional
// fraction; the per-share rate in both.
double commission(double trade_value, double qty, const Config& c) {
  const bool detailed = c.flag(names.enable_detailed_fees);
  const double per_share = c.rate_or_zero(names.commission_per_share);
  if (detailed) {
    py::object rate = qn::steal(PyNumber_TrueDivide(c.get(names.commission_rate).ptr(), number(100.0).ptr()));
    double fee = real(bound.calc_commission(number(std::fabs(trade_value)), rate));
    return fee + qty * per_share;
  }
  const double pct = c.rate_or_zero(names.commission_pct_notional);
  return qty * per_share + std::fabs(trade_value) * pct;
}

// CDC transaction fee of one order, filled whole: each order is its own
// first fill, so the floor applies once per order.
double cdc_fee(double trade_value, const Config& c) {
  if (!c.flag(names.enable_detailed_fees) || !c.flag(names.enable_cdc_transaction_fee)) return 0.0;
  py::object pair = bound.calc_cdc_transaction_fee(number(std::fabs(trade_value)), py::bool_(false));
  return real(qn::steal(PySequence_GetItem(pair.ptr(), 0)));
}

// `max(1, int(config.min_lot or 1))`, the field optional.
std::int64_t trading_unit(const Config& c) {
  py::object v = qn::attr_or(c.record(), names.min_lot, py::none());
  if (qn::is_empty(v)) return 1;
  return std::max<std::int64_t>(1, qn::to_int64(v));
}

// text[:10] of a start or end argument, as the host slices it.
std::string first_ten(py::handle text) {
  py::object cut = qn::steal(PyObject_GetItem(text.ptr(), py::slice(py::none(), py::int_(10), py::none()).ptr()));
  if (!PyUnicode_Check(cut.ptr())) {
    std::string type = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(cut.ptr()))).attr("__name__"));
    qn::raise_type_error("'>=' not supported between instances of 'str' and '" + type + "'");
  }
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(cut.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

// The bytes of the first 10 characters of UTF-8 text.
std::string_view prefix10(std::string_view s) {
  std::size_t i = 0;
  int chars = 0;
  while (i < s.size() && chars < 10) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}

// The calendar date of a row's first 10 characters read with "%Y-%m-%d", as
// days since 1970-01-01. The plain form is read here; any other text goes to
// the host's strptime, whose reading (it takes "2024-01- 1") or error stands.
std::int64_t date_of(std::string_view ten) {
  auto digit = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(ten[i]) - '0'); };
  if (ten.size() == 10 && ten[4] == '-' && ten[7] == '-') {
    bool digits = true;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) digits = digits && digit(i) < 10;
    if (digits) {
      const int year = static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
      const int month = static_cast<int>(digit(5) * 10 + digit(6));
      const int day = static_cast<int>(digit(8) * 10 + digit(9));
      if (year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= qn::days_in_month(year, month))
        return qn::days_from_civil(year, month, day);
    }
  }
  static PyObject* strptime = [] {
    py::object f = py::module_::import("datetime").attr("datetime").attr("strptime");
    return f.release().ptr();
  }();
  py::object parsed = py::reinterpret_borrow<py::object>(strptime)(
      py::str(ten.data(), ten.size()), "%Y-%m-%d");
  return qn::days_from_civil(parsed.attr("year").cast<int>(), parsed.attr("month").cast<int>(),
                             parsed.attr("day").cast<int>());
}

// "YYYY-MM-DDT00:00:00+00:00" of a day.
std::string midnight_utc(std::int64_t days) {
  qn::CivilTime t;
  qn::civil_from_days(days, t.year, t.month, t.day);
  return qn::isoformat(t, std::int64_t{0});
}

// --- the tables ------------------------------------------------------------------

// One symbol's table: its `datetime` texts, the row order sorted by them
// (stable: equal texts keep their order), and the window [begin, end) of
// that order.
struct Table {
  py::object key;     // the upper-cased symbol
  py::object frame;
  py::object texts_owner;
  std::vector<std::string_view> text;
  std::vector<std::uint32_t> order;
  std::size_t begin = 0, end = 0;
};

[[noreturn]] void raise_not_text(PyObject* o) {
  std::string type = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))).attr("__name__"));
  qn::raise_type_error("'>=' not supported between instances of '" + type + "' and 'str'");
}

// The `datetime` column as text: an object column (or pandas' string type)
// of str; the host's errors for a missing column or one of other values.
void read_texts(Table& t) {
  py::object values = qn::frames::column_array(t.frame, "datetime");
  py::array objects;
  if (py::isinstance<py::array>(values) && py::reinterpret_borrow<py::array>(values).dtype().kind() == 'O') {
    objects = py::reinterpret_borrow<py::array>(values);
  } else if (py::str(values.attr("dtype")).cast<std::string>() == "string") {
    objects = py::module_::import("numpy").attr("asarray")(values, py::arg("dtype") = "object");
  } else {
    qn::raise_attribute_error("Can only use .str accessor with string values!");
  }
  const auto n = static_cast<std::size_t>(objects.shape(0));
  const auto stride = objects.strides(0);
  const char* base = static_cast<const char*>(objects.data());
  t.text.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* o;
    std::memcpy(&o, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof o);
    if (!PyUnicode_Check(o)) raise_not_text(o);
    Py_ssize_t len;
    const char* p = PyUnicode_AsUTF8AndSize(o, &len);
    if (!p) throw py::error_already_set();
    t.text[i] = std::string_view(p, static_cast<std::size_t>(len));
  }
  t.texts_owner = std::move(objects);
}

void sort_rows(Table& t) {
  t.order.resize(t.text.size());
  for (std::size_t i = 0; i < t.order.size(); ++i) t.order[i] = static_cast<std::uint32_t>(i);
  // Tables mostly come in time order already.
  if (std::is_sorted(t.text.begin(), t.text.end())) return;
  std::stable_sort(t.order.begin(), t.order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return t.text[a] < t.text[b]; });
}

// The rows whose first 10 characters lie in [start10, end10]: a run of the
// sorted order, as the prefix of a text sorts with the text.
void cut_window(Table& t, std::string_view start10, std::string_view end10) {
  auto first = std::partition_point(t.order.begin(), t.order.end(),
                                    [&](std::uint32_t r) { return prefix10(t.text[r]) < start10; });
  auto last = std::partition_point(first, t.order.end(),
                                   [&](std::uint32_t r) { return prefix10(t.text[r]) <= end10; });
  t.begin = static_cast<std::size_t>(first - t.order.begin());
  t.end = static_cast<std::size_t>(last - t.order.begin());
}

// `data_map.get(key)`.
py::object lookup(py::handle data_map, py::handle key) {
  if (PyDict_Check(data_map.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data_map.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
  }
  return data_map.attr("get")(key);
}

// --- buying ----------------------------------------------------------------------

struct Order {
  std::int64_t qty = 0;
  double trade_value = 0, commission = 0, cdc = 0, cost = 0;
};

Order price_order(std::int64_t qty, double price, const Config& c) {
  Order o;
  o.qty = qty;
  o.trade_value = static_cast<double>(qty) * price;
  o.commission = commission(o.trade_value, static_cast<double>(qty), c);
  o.cdc = cdc_fee(o.trade_value, c);
  o.cost = o.trade_value + o.commission + o.cdc;
  return o;
}

// True when the cost of an order cannot fall as its quantity grows: the fee
// functions are the ones loaded and every rate the commission uses is 0 or
// more (a price above 0 is given).
bool cost_grows_with_quantity(const Config& c) {
  if (bound.calc_commission.get().ptr() != bound.loaded_commission ||
      bound.calc_cdc_transaction_fee.get().ptr() != bound.loaded_cdc)
    return false;
  if (!(c.rate_or_zero(names.commission_per_share) >= 0)) return false;
  if (c.flag(names.enable_detailed_fees)) {
    py::object rate = c.get(names.commission_rate);
    auto r = PyFloat_Check(rate.ptr()) || PyLong_Check(rate.ptr()) ? std::optional<double>(qn::to_float(rate))
                                                                   : std::nullopt;
    return r && *r >= 0;
  }
  return c.rate_or_zero(names.commission_pct_notional) >= 0;
}

// The largest multiple of the lot, at most `top`, whose cost with charges
// fits the budget: the walk down one lot at a time, or, when the cost grows
// with the quantity, a bisection over the lots (the same quantity, found in
// a few steps instead of up to one per lot). qty 0 when none fits.
Order buy_quantity(std::int64_t top, std::int64_t lot, double price, double budget, const Config& c) {
  if (top <= 0) return {};
  Order o = price_order(top, price, c);
  if (o.cost <= budget) return o;
  if (!cost_grows_with_quantity(c)) {
    for (std::int64_t q = top - lot; q > 0; q -= lot) {
      o = price_order(q, price, c);
      if (o.cost <= budget) return o;
    }
    return {};
  }
  // Lots lo fit (0: nothing), lots hi do not.
  std::int64_t lo = 0, hi = top / lot;
  Order best;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    Order m = price_order(mid * lot, price, c);
    if (m.cost <= budget) {
      lo = mid;
      best = m;
    } else {
      hi = mid;
    }
  }
  return best;
}

// ⌊allocation / price / lot⌋ * lot, with the host's errors for a NaN or an
// infinite quotient.
std::int64_t first_quantity(double allocation, double price, std::int64_t lot) {
  const double f = std::floor(allocation / price / static_cast<double>(lot));
  if (std::isnan(f)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(f)) throw std::overflow_error("cannot convert float infinity to integer");
  if (std::fabs(f) >= 9.2e18 / static_cast<double>(lot)) throw std::overflow_error("quantity too large");
  return static_cast<std::int64_t>(f) * lot;
}

// --- results -------------------------------------------------------------------------

py::dict zero_fee_summary() {
  py::dict d;
  for (PyObject* k : {names.total_commission, names.total_cdc_transaction_fees, names.total_cgt,
                      names.total_cdc_custody_fees, names.total_fees})
    d[py::handle(k)] = 0.0;
  return d;
}

py::dict result(py::object total_return, py::object final_equity, py::object sharpe, py::object max_dd,
                py::object volatility, py::object cagr, py::object curve, py::object used, py::object skipped,
                py::object fees, std::int64_t trades, double exposure) {
  py::dict r;
  r["total_return_pct"] = std::move(total_return);
  r["final_equity"] = std::move(final_equity);
  r["sharpe_ratio"] = std::move(sharpe);
  r["max_drawdown_pct"] = std::move(max_dd);
  r["volatility_pct"] = std::move(volatility);
  r["cagr_pct"] = std::move(cagr);
  r["equity_curve"] = std::move(curve);
  r["symbols_used"] = std::move(used);
  r["skipped_symbols"] = std::move(skipped);
  r["fee_summary"] = std::move(fees);
  r["trades_count"] = py::int_(trades);
  r["avg_exposure_pct"] = exposure;
  return r;
}

// The two early results: nothing in the window, or nothing bought.
py::dict early_result(py::object final_equity, const py::list& skipped) {
  return result(number(0.0), std::move(final_equity), py::none(), number(0.0), number(0.0), py::none(), py::list(),
                py::list(), skipped, zero_fee_summary(), 0, 0.0);
}

py::dict equity_point(std::int64_t day, double equity, double cash, double positions_value, double unrealized) {
  py::dict p;
  p[py::handle(names.ts)] = midnight_utc(day);
  p[py::handle(names.equity)] = money(equity);
  p[py::handle(names.cash)] = money(cash);
  p[py::handle(names.positions_value)] = money(positions_value);
  p[py::handle(names.unrealized_pnl)] = money(unrealized);
  return p;
}

// Whole days from start to end (at least 1), or the number of trading dates
// when either text is not an ISO 8601 date or date-time.
std::int64_t day_count(py::handle start_date, py::handle end_date, std::size_t trading_dates) {
  auto read = [](py::handle text) -> std::optional<qn::IsoDateTime> {
    if (!PyUnicode_Check(text.ptr())) return std::nullopt;
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw py::error_already_set();
    auto parsed = qn::parse_isoformat_310(std::string_view(p, static_cast<std::size_t>(n)));
    if (!parsed || !qn::iso_range_error(*parsed).empty()) return std::nullopt;
    return parsed;
  };
  auto start = read(start_date), end = read(end_date);
  if (!start || !end) return std::max<std::int64_t>(1, static_cast<std::int64_t>(trading_dates));
  if (start->utcoffset_us.has_value() != end->utcoffset_us.has_value())
    qn::raise_type_error("can't subtract offset-naive and offset-aware datetimes");
  const std::int64_t a = qn::civil_to_us(start->local) - start->utcoffset_us.value_or(0);
  const std::int64_t b = qn::civil_to_us(end->local) - end->utcoffset_us.value_or(0);
  return std::max<std::int64_t>(1, qn::floor_div(b - a, qn::kMicrosPerDay));
}

// --- the benchmark run ------------------------------------------------------------

struct Position {
  std::size_t table;  // index into the tables
  std::int64_t qty;
  double avg_cost;
  double last_close;
  // The day's final close for each date with one, in date order.
  std::vector<std::pair<std::int64_t, double>> closes;
  std::size_t next = 0;  // the first close not yet reached by the day loop
};

py::dict compute(py::handle data_map, py::handle symbols, py::handle start_date, py::handle end_date,
                 py::handle initial_cash, py::handle config_record) {
  const Config config(config_record);
  const std::int64_t lot = trading_unit(config);

  // Selection.
  const std::string start10 = first_ten(start_date), end10 = first_ten(end_date);
  py::list skipped;
  std::vector<Table> tables;
  py::dict seen;
  for (py::handle symbol : symbols) {
    py::object key = symbol.attr("upper")();
    if (seen.contains(key)) continue;  // listed twice: one entry
    py::object frame = lookup(data_map, key);
    if (frame.is_none() || qn::is_truthy(frame.attr("empty"))) {
      skipped.append(symbol);
      continue;
    }
    Table t;
    t.key = key;
    t.frame = frame;
    read_texts(t);
    sort_rows(t);
    cut_window(t, start10, end10);
    if (t.begin == t.end) {
      skipped.append(symbol);
      continue;
    }
    seen[key] = true;
    tables.push_back(std::move(t));
  }
  if (tables.empty()) return early_result(py::reinterpret_borrow<py::object>(initial_cash), skipped);

  // Entry.
  double cash = qn::to_float(initial_cash);
  const double allocation = cash / static_cast<double>(tables.size());
  py::list used;
  std::vector<Position> positions;
  double entry_cost_total = 0.0, total_commission = 0.0, total_cdc = 0.0, total_custody = 0.0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const Table& t = tables[i];
    py::object opens = qn::frames::column_array(t.frame, "open");
    const double price = qn::to_float(qn::steal(PySequence_GetItem(opens.ptr(), t.order[t.begin])));
    if (price <= 0) {
      skipped.append(t.key);
      continue;
    }
    Order o = buy_quantity(first_quantity(allocation, price, lot), lot, price, allocation, config);
    if (o.qty <= 0) {
      skipped.append(t.key);
      continue;
    }
    cash -= o.cost;
    entry_cost_total += o.trade_value;
    total_commission += o.commission;
    total_cdc += o.cdc;
    used.append(t.key);
    positions.push_back(Position{i, o.qty, price, price, {}, 0});
  }
  if (positions.empty()) return early_result(number(cash), skipped);

  // Calendar and daily closes: each date's last close that is a number.
  std::vector<std::int64_t> dates;
  for (Position& p : positions) {
    const Table& t = tables[p.table];
    qn::frames::Column close = qn::frames::float64_column(t.frame, "close");
    std::string_view prev_ten;
    std::int64_t day = 0;
    bool sorted = true;
    for (std::size_t k = t.begin; k < t.end; ++k) {
      const std::uint32_t row = t.order[k];
      const std::string_view ten = prefix10(t.text[row]);
      if (k == t.begin || ten != prev_ten) {
        day = date_of(ten);
        if (dates.empty() || dates.back() != day) dates.push_back(day);
        prev_ten = ten;
      }
      const double c = close.view[row];
      if (std::isnan(c)) continue;
      if (!p.closes.empty() && p.closes.back().first == day) {
        p.closes.back().second = c;
      } else {
        sorted = sorted && (p.closes.empty() || p.closes.back().first < day);
        p.closes.emplace_back(day, c);
      }
    }
    if (!sorted) {
      // Dates out of text order (texts such as "2024-01- 1"): per date the
      // last close in time order.
      std::stable_sort(p.closes.begin(), p.closes.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::int64_t, double>> last;
      for (const auto& c : p.closes) {
        if (!last.empty() && last.back().first == c.first) {
          last.back().second = c.second;
        } else {
          last.push_back(c);
        }
      }
      p.closes = std::move(last);
    }
  }
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

  // The day loop.
  const auto positions_value = [&] {
    double v = 0.0;
    for (const Position& p : positions) v += static_cast<double>(p.qty) * p.last_close;
    return v;
  };
  py::list curve;
  std::vector<double> equities;  // the points' rounded equity, in order
  qn::exact::Mean exposure;
  std::vector<double> exposure_samples;
  double accrued_custody = 0.0;
  int flush_year = 0, flush_month = 0;
  std::int64_t last_day = dates.front();
  for (std::int64_t day = dates.front(); day <= dates.back(); ++day) {
    for (Position& p : positions) {
      if (p.next < p.closes.size() && p.closes[p.next].first == day) p.last_close = p.closes[p.next++].second;
    }
    int year, month, dom;
    qn::civil_from_days(day, year, month, dom);
    if (day == dates.front()) {
      flush_year = year;
      flush_month = month;
    } else if (year != flush_year || month != flush_month) {
      if (accrued_custody > 0) {
        cash -= accrued_custody;
        accrued_custody = 0.0;
      }
      flush_year = year;
      flush_month = month;
    }
    if (config.flag(names.enable_detailed_fees) && config.flag(names.enable_cdc_custody_fee)) {
      const double invested = positions_value();
      if (invested > 0) {
        const double fee = real(bound.calc_daily_custody_fee(number(invested)));
        accrued_custody += fee;
        total_custody += fee;
      }
    }
    const double pv = positions_value();
    const double equity = cash + pv;
    if (equity > 0) {
      const double share = pv / equity * 100.0;
      exposure_samples.push_back(100.0 < share ? 100.0 : share);
    }
    curve.append(equity_point(day, equity, cash, pv, pv - entry_cost_total));
    equities.push_back(money(equity));
    last_day = day;
  }
  if (accrued_custody > 0) {
    cash -= accrued_custody;
    accrued_custody = 0.0;
  }

  // The end: the final sale, or the last point revalued after the last
  // custody charge.
  std::int64_t trades = static_cast<std::int64_t>(positions.size());
  double total_cgt = 0.0;
  const py::object keep_liquidate = qn::attr_or(config.record(), names.liquidate_at_end, Py_True);
  const Py_ssize_t last = PyList_GET_SIZE(curve.ptr()) - 1;
  if (qn::is_truthy(keep_liquidate)) {
    for (const Position& p : positions) {
      const double qty = static_cast<double>(p.qty);
      const double trade_value = qty * p.last_close;
      const double exit_commission = commission(trade_value, qty, config);
      const double exit_cdc = cdc_fee(trade_value, config);
      const double profit = trade_value - qty * p.avg_cost;
      double tax = 0.0;
      if (config.flag(names.enable_detailed_fees) && config.flag(names.enable_cgt))
        tax = real(bound.calc_cgt(number(profit), config.get(names.is_filer)));
      cash += trade_value - exit_commission - exit_cdc - tax;
      total_commission += exit_commission;
      total_cdc += exit_cdc;
      total_cgt += tax;
      ++trades;
    }
    if (last >= 0) {
      curve[py::int_(last)] = equity_point(last_day, cash, cash, 0.0, 0.0);
      equities.back() = money(cash);
    }
  } else if (last >= 0) {
    const double pv = positions_value();
    curve[py::int_(last)] = equity_point(last_day, cash + pv, cash, pv, pv - entry_cost_total);
    equities.back() = money(cash + pv);
  }

  exposure.add_all(exposure_samples);
  const double avg_exposure = exposure_samples.empty() ? 0.0 : exposure.mean();

  py::dict fee_summary;
  fee_summary[py::handle(names.total_commission)] = money(total_commission);
  fee_summary[py::handle(names.total_cdc_transaction_fees)] = money(total_cdc);
  fee_summary[py::handle(names.total_cgt)] = money(total_cgt);
  fee_summary[py::handle(names.total_cdc_custody_fees)] = money(total_custody);
  fee_summary[py::handle(names.total_fees)] = money(total_commission + total_cdc + total_cgt + total_custody);

  py::object final_equity = number(equities.empty() ? cash : equities.back());
  py::list equity_values;
  for (double e : equities) equity_values.append(e);
  py::object returns = bound.calculate_returns(equity_values);
  const std::int64_t days = day_count(start_date, end_date, dates.size());
  py::object drawdown = bound.calculate_max_drawdown(equity_values);

  py::object total_return = number(0.0);
  if (qn::is_truthy(qn::steal(PyObject_RichCompare(initial_cash.ptr(), py::int_(0).ptr(), Py_GT)))) {
    const double ratio = real(qn::steal(PyNumber_TrueDivide(final_equity.ptr(), initial_cash.ptr())));
    total_return = number(money((ratio - 1.0) * 100.0));
  }
  py::object sharpe = bound.calculate_sharpe_ratio(returns);
  py::object max_dd = qn::steal(PyObject_GetItem(drawdown.ptr(), names.max_drawdown_pct));
  py::object vol = bound.calculate_volatility(returns);
  const double vol_fraction = qn::is_truthy(vol) ? real(vol) : 0.0;
  py::object cagr = bound.calculate_cagr(initial_cash, final_equity, py::int_(days));
  return result(total_return, number(money(real(final_equity))), sharpe, max_dd, number(money(vol_fraction * 100.0)),
                cagr, curve, used, skipped, fee_summary, trades, money(avg_exposure));
}

}  // namespace

}  // namespace qorvex::trader_core::backtesting::hold_benchmark

PYBIND11_MODULE(hold_benchmark, m) {
  namespace py = pybind11;
  namespace qn = qorvex::native;
  namespace hb = qorvex::trader_core::backtesting::hold_benchmark;
  m.doc() = "The passive buy-and-hold benchmark of a backtest, under the strategy's own charges.";

  // `from ...fees import ...` and `from ...risk import ...`: a module that
  // cannot be loaded fails this load.
  const char* fees = "qorvex.trader_core.portfolio.fees";
  const char* risk = "qorvex.trader_core.utils.risk";
  hb::bound.calc_commission = qn::PatchPoint::bind(m, "calc_commission", fees);
  hb::bound.calc_cdc_transaction_fee = qn::PatchPoint::bind(m, "calc_cdc_transaction_fee", fees);
  hb::bound.calc_cgt = qn::PatchPoint::bind(m, "calc_cgt", fees);
  hb::bound.calc_daily_custody_fee = qn::PatchPoint::bind(m, "calc_daily_custody_fee", fees);
  hb::bound.calculate_returns = qn::PatchPoint::bind(m, "calculate_returns", risk);
  hb::bound.calculate_sharpe_ratio = qn::PatchPoint::bind(m, "calculate_sharpe_ratio", risk);
  hb::bound.calculate_volatility = qn::PatchPoint::bind(m, "calculate_volatility", risk);
  hb::bound.calculate_max_drawdown = qn::PatchPoint::bind(m, "calculate_max_drawdown", risk);
  hb::bound.calculate_cagr = qn::PatchPoint::bind(m, "calculate_cagr", risk);
  hb::bound.loaded_commission = hb::bound.calc_commission.get().release().ptr();
  hb::bound.loaded_cdc = hb::bound.calc_cdc_transaction_fee.get().release().ptr();

  auto& n = hb::names;
  n.min_lot = hb::intern("min_lot");
  n.liquidate_at_end = hb::intern("liquidate_at_end");
  n.enable_detailed_fees = hb::intern("enable_detailed_fees");
  n.commission_rate = hb::intern("commission_rate");
  n.commission_per_share = hb::intern("commission_per_share");
  n.commission_pct_notional = hb::intern("commission_pct_notional");
  n.enable_cdc_transaction_fee = hb::intern("enable_cdc_transaction_fee");
  n.enable_cdc_custody_fee = hb::intern("enable_cdc_custody_fee");
  n.enable_cgt = hb::intern("enable_cgt");
  n.is_filer = hb::intern("is_filer");
  n.ts = hb::intern("ts");
  n.equity = hb::intern("equity");
  n.cash = hb::intern("cash");
  n.positions_value = hb::intern("positions_value");
  n.unrealized_pnl = hb::intern("unrealized_pnl");
  n.total_commission = hb::intern("total_commission");
  n.total_cdc_transaction_fees = hb::intern("total_cdc_transaction_fees");
  n.total_cgt = hb::intern("total_cgt");
  n.total_cdc_custody_fees = hb::intern("total_cdc_custody_fees");
  n.total_fees = hb::intern("total_fees");
  n.max_drawdown_pct = hb::intern("max_drawdown_pct");

  qn::def_fast(m, "compute_hold_benchmark", "(data_map, symbols, start_date, end_date, initial_cash, config)",
               &hb::compute,
               "Buy and hold the symbols over the window with the configuration's charges; the benchmark "
               "result (a dict of the final value, return, charges and the symbols used and skipped).\n\n"
               "data_map: a dict from upper-case ticker to its daily bars, a pandas.DataFrame with 'datetime', "
               "'open' and 'close' columns (PKR).\n"
               "symbols: the tickers to hold; the cash is split evenly between them.\n"
               "start_date, end_date: the window's first and last day (the first ten characters of their text, "
               "'YYYY-MM-DD').\n"
               "initial_cash: the cash at the start, in PKR.\n"
               "config: the backtest configuration whose commission, CDC, custody and trading-unit settings "
               "apply.");
  qn::def_fast(m, "_calc_commission", "(trade_value, qty, config)",
               [](double trade_value, double qty, py::handle config) {
                 return hb::commission(trade_value, qty, hb::Config(config));
               },
               "Commission in PKR of one order of qty shares worth trade_value.");
  qn::def_fast(m, "_calc_cdc_fee", "(trade_value, config)",
               [](double trade_value, py::handle config) { return hb::cdc_fee(trade_value, hb::Config(config)); },
               "CDC transaction fee in PKR of one order worth trade_value.");
  qn::def_fast(m, "_zero_fee_summary", "()", [] { return hb::zero_fee_summary(); },
               "A new fee summary with all five totals at 0.0.");
}
