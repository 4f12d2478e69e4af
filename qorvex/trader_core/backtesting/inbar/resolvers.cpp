// The resolvers of InbarReplayEngine: a pending buy entry and the stop-loss /
// take-profit bracket of an open long position, walked minute by minute over
// one outer bar's window under the fill rules and the volume cap.
//
// Each walk is written once over a row source. While the engine's own
// get_subbars is in force and the call's levels, quantity and rate are plain
// numbers, the rows come straight from the store's arrays and are compared as
// doubles (ArrayRows). Otherwise they are host values compared by the host's
// rules (ObjectRows): the rows of the frame get_subbars gives, or the one
// fallback row of the outer bar's own prices.
#include <array>
#include <optional>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"
#include "replay.hpp"

namespace qorvex::trader_core::backtesting {

namespace qn = qorvex::native;

namespace {

struct Names {
  PyObject* price = interned("price");
  PyObject* qty = interned("qty");
  PyObject* ts = interned("ts");
  PyObject* leg = interned("leg");
  PyObject* sl = interned("SL");
  PyObject* tp = interned("TP");
  PyObject* stop_limit = interned("BUY_STOP_LIMIT");
  PyObject* by_direction = interned("OPEN_TO_CLOSE_DIRECTION");
  std::array<PyObject*, 6> columns{interned("ts"),  interned("open"),  interned("high"),
                                   interned("low"), interned("close"), interned("volume")};
};

const Names& names() {
  static const Names n;
  return n;
}

bool equals(py::handle value, PyObject* text) {
  const int r = PyObject_RichCompareBool(value.ptr(), text, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

enum class Leg { sl, tp };

// One fill event: {"price", "qty", "ts"} and, for an exit, "leg".
py::dict event(const py::object& price, const py::object& qty, const py::object& ts, std::optional<Leg> leg = {}) {
  const Names& n = names();
  py::dict e;
  if (PyDict_SetItem(e.ptr(), n.price, price.ptr()) < 0 || PyDict_SetItem(e.ptr(), n.qty, qty.ptr()) < 0 ||
      PyDict_SetItem(e.ptr(), n.ts, ts.ptr()) < 0 ||
      (leg && PyDict_SetItem(e.ptr(), n.leg, *leg == Leg::sl ? n.sl : n.tp) < 0)) {
    throw py::error_already_set();
  }
  return e;
}

// A float, or an int a double holds exactly: the host compares either with
// a float exactly as doubles compare.
std::optional<double> plain_number(py::handle h) {
  PyObject* o = h.ptr();
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  long long v = 0;
  if (PyLong_CheckExact(o) && qn::compare_detail::small_int(o, v) && qn::compare_detail::exact_as_double(v)) {
    return static_cast<double>(v);
  }
  return std::nullopt;
}

bool plain_level(py::handle h) { return h.is_none() || plain_number(h).has_value(); }

bool plain_quantity(py::handle h) {
  long long v = 0;
  return PyLong_CheckExact(h.ptr()) && qn::compare_detail::small_int(h.ptr(), v);
}

// --- row sources ------------------------------------------------------------------

struct PlainLevel {
  double value;
  py::handle object;
};

// The rows [left, right) of the store's arrays.
class ArrayRows {
 public:
  using Level = PlainLevel;
  using Qty = long long;

  ArrayRows(const MinuteColumns& c, size_t left, size_t right, bool caps, py::handle rate)
      : c_(c), left_(left), size_(right - left), caps_(caps), rate_(rate) {}

  static Level level(py::handle h) { return {*plain_number(h), h}; }
  static Qty quantity(py::handle h) { return PyLong_AsLongLong(h.ptr()); }
  static bool spent(Qty q) { return q <= 0; }
  static void take(Qty& remaining, Qty q) { remaining -= q; }
  static py::object qty_object(Qty q) { return py::int_(q); }

  size_t size() const { return size_; }
  py::object ts(size_t i) const { return timestamp_of(c_.ts[left_ + i]); }
  std::optional<py::object> limit_buy(size_t i, const Level& l) const {
    return price(limit_buy_at<PlainOrdering>(open(i), c_.low.view[left_ + i], l.value), i, l);
  }
  std::optional<py::object> limit_sell(size_t i, const Level& l) const {
    return price(limit_sell_at<PlainOrdering>(open(i), c_.high.view[left_ + i], l.value), i, l);
  }
  std::optional<py::object> stop_sell(size_t i, const Level& l) const {
    return price(stop_market_sell_at<PlainOrdering>(open(i), c_.low.view[left_ + i], l.value), i, l);
  }
  bool high_reaches(size_t i, const Level& l) const { return c_.high.view[left_ + i] >= l.value; }
  std::optional<bool> closes_up(size_t i) const { return c_.close.view[left_ + i] >= open(i); }
  Qty cap(size_t i, Qty remaining) const {
    if (!caps_) return remaining;
    const double volume = c_.volume.view[left_ + i];
    if (std::optional<long long> q = plain_volume_cap(remaining, volume, PyFloat_AS_DOUBLE(rate_.ptr()))) return *q;
    // A product beyond int64, NaN or infinite: the host's int() decides or raises.
    py::object q = apply_volume_cap(py::int_(remaining), py::float_(volume), true, rate_);
    return qn::to_int64(q);
  }

 private:
  double open(size_t i) const { return c_.open.view[left_ + i]; }
  std::optional<py::object> price(FillAt at, size_t i, const Level& l) const {
    if (at == FillAt::none) return std::nullopt;
    return at == FillAt::level ? borrowed(l.object) : py::object(py::float_(open(i)));
  }

  const MinuteColumns& c_;
  size_t left_, size_;
  bool caps_;
  py::handle rate_;
};

// Rows of host values: six lists (ts, open, high, low, close, volume).
class ObjectRows {
 public:
  using Level = py::handle;
  using Qty = py::object;

  // The rows of a minute frame, read column by column in frame order.
  static ObjectRows of_frame(py::handle frame, bool caps, py::handle rate) {
    ObjectRows rows(caps, rate);
    for (size_t k = 0; k < 6; ++k) {
      py::object column = qn::steal(PyObject_GetItem(frame.ptr(), names().columns[k]));
      rows.columns_[k] = column.attr("tolist")();
    }
    return rows;
  }
  // The outer bar's own prices as one row, without a volume.
  static ObjectRows fallback(py::handle ts, py::handle o, py::handle h, py::handle l, py::handle c, bool caps,
                             py::handle rate) {
    ObjectRows rows(caps, rate);
    std::array<py::handle, 6> values{ts, o, h, l, c, py::none()};
    for (size_t k = 0; k < 6; ++k) {
      rows.columns_[k] = py::list(1);
      PyList_SET_ITEM(rows.columns_[k].ptr(), 0, borrowed(values[k]).release().ptr());
    }
    return rows;
  }

  static Level level(py::handle h) { return h; }
  static Qty quantity(py::handle h) { return borrowed(h); }
  static bool spent(const Qty& q) { return HostOrdering::le(q, py::int_(0)); }
  static void take(Qty& remaining, const Qty& q) { remaining = qn::host_arith(remaining.ptr(), qn::HostOp::sub, q.ptr()); }
  static py::object qty_object(const Qty& q) { return q; }

  size_t size() const { return static_cast<size_t>(PyList_GET_SIZE(columns_[0].ptr())); }
  py::object ts(size_t i) const { return borrowed(at(0, i)); }
  std::optional<py::object> limit_buy(size_t i, Level l) const { return object(limit_buy_fill(at(1, i), at(3, i), l)); }
  std::optional<py::object> limit_sell(size_t i, Level l) const {
    return object(limit_sell_fill(at(1, i), at(2, i), l));
  }
  std::optional<py::object> stop_sell(size_t i, Level l) const {
    return object(stop_market_sell_fill(at(1, i), at(3, i), l));
  }
  bool high_reaches(size_t i, Level l) const { return HostOrdering::ge(at(2, i), l); }
  std::optional<bool> closes_up(size_t i) const {
    if (at(4, i).is_none()) return std::nullopt;
    return HostOrdering::ge(at(4, i), at(1, i));
  }
  Qty cap(size_t i, const Qty& remaining) const { return apply_volume_cap(remaining, at(5, i), caps_, rate_); }

 private:
  ObjectRows(bool caps, py::handle rate) : caps_(caps), rate_(rate) {}
  py::handle at(size_t column, size_t i) const {
    return PyList_GET_ITEM(columns_[column].ptr(), static_cast<Py_ssize_t>(i));
  }
  static std::optional<py::object> object(Fill f) {
    if (!f) return std::nullopt;
    return borrowed(*f);
  }

  std::array<py::list, 6> columns_;
  bool caps_;
  py::handle rate_;
};

// --- the walks -----------------------------------------------------------------------

template <class Rows>
py::list walk_entry(const Rows& rows, bool stop_limit, const std::optional<typename Rows::Level>& trigger,
                    const typename Rows::Level& limit, bool& triggered, typename Rows::Qty remaining) {
  py::list events;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (Rows::spent(remaining)) break;
    if (stop_limit && !triggered) {
      // A stop-limit entry rests as a limit buy from the first minute whose
      // high reaches the trigger; that minute may already fill.
      if (!(trigger && rows.high_reaches(i, *trigger))) continue;
      triggered = true;
    }
    std::optional<py::object> price = rows.limit_buy(i, limit);
    if (!price) continue;
    typename Rows::Qty qty = rows.cap(i, remaining);
    if (Rows::spent(qty)) continue;
    events.append(event(*price, Rows::qty_object(qty), rows.ts(i)));
    Rows::take(remaining, qty);
  }
  return events;
}

template <class Rows>
py::list walk_bracket(const Rows& rows, std::optional<typename Rows::Level> sl, std::optional<typename Rows::Level> tp,
                      typename Rows::Qty remaining, bool by_direction) {
  py::list events;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (Rows::spent(remaining)) break;
    std::optional<py::object> sl_fill = sl ? rows.stop_sell(i, *sl) : std::nullopt;
    std::optional<py::object> tp_fill = tp ? rows.limit_sell(i, *tp) : std::nullopt;
    Leg leg;
    if (sl_fill && tp_fill) {
      // Both legs in one minute: the stop-loss is taken to come first unless
      // the minute's direction is asked to decide.
      std::optional<bool> up = by_direction ? rows.closes_up(i) : std::nullopt;
      leg = up && *up ? Leg::tp : Leg::sl;
    } else if (sl_fill) {
      leg = Leg::sl;
    } else if (tp_fill) {
      leg = Leg::tp;
    } else {
      continue;
    }
    typename Rows::Qty qty = rows.cap(i, remaining);
    if (Rows::spent(qty)) continue;
    events.append(event(leg == Leg::sl ? *sl_fill : *tp_fill, Rows::qty_object(qty), rows.ts(i), leg));
    Rows::take(remaining, qty);
    // One cancels the other; the leg that filled stays for the capped rest.
    if (leg == Leg::sl) {
      tp.reset();
    } else {
      sl.reset();
    }
  }
  return events;
}

struct OuterBar {
  py::handle open, high, low, close, ts;
};

// Calls `walk` with the rows of the window: the store's arrays when `plain`
// allows, the frame of get_subbars, or the outer bar's own row.
template <class Walk>
py::list with_rows(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end,
                   const OuterBar& bar, bool caps, py::handle rate, bool plain, Walk walk) {
  py::object frame;
  if (own_get_subbars(self)) {
    Window w = find_window(self, symbol, window_start, window_end);
    if (w.found) {
      if (plain && w.columns && w.columns->walkable) {
        return walk(ArrayRows(*w.columns, w.left, w.right, caps, rate));
      }
      frame = window_frame(w);
    }
  } else {
    frame = self.attr("get_subbars")(symbol, window_start, window_end);
  }
  if (frame && !frame.is_none()) {
    const Py_ssize_t rows = PyObject_Length(frame.ptr());
    if (rows < 0) throw py::error_already_set();
    if (rows > 0) return walk(ObjectRows::of_frame(frame, caps, rate));
  }
  return walk(ObjectRows::fallback(bar.ts, bar.open, bar.high, bar.low, bar.close, caps, rate));
}

}  // namespace

std::pair<py::list, py::object> resolve_entry_order(py::handle self, py::handle symbol, py::handle order_kind,
                                                    py::handle limit_price, py::handle stop_trigger_price,
                                                    py::handle stop_triggered, py::handle remaining_qty,
                                                    py::handle window_start, py::handle window_end,
                                                    py::handle fallback_o, py::handle fallback_h,
                                                    py::handle fallback_l, py::handle fallback_c,
                                                    py::handle fallback_ts, bool use_volume_caps,
                                                    py::handle participation_rate) {
  if (HostOrdering::le(remaining_qty, py::int_(0))) return {py::list(), borrowed(stop_triggered)};
  const bool stop_limit = equals(order_kind, names().stop_limit);
  bool triggered = qn::is_truthy(stop_triggered);
  const bool already = triggered;
  const bool plain = plain_number(limit_price) && (!stop_limit || plain_level(stop_trigger_price)) &&
                     plain_quantity(remaining_qty) && (!use_volume_caps || PyFloat_CheckExact(participation_rate.ptr()));
  OuterBar bar{fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts};
  py::list events = with_rows(self, symbol, window_start, window_end, bar, use_volume_caps, participation_rate, plain,
                              [&](const auto& rows) {
                                using Rows = std::decay_t<decltype(rows)>;
                                std::optional<typename Rows::Level> trigger;
                                if (stop_limit && !stop_trigger_price.is_none()) trigger = Rows::level(stop_trigger_price);
                                return walk_entry(rows, stop_limit, trigger, Rows::level(limit_price), triggered,
                                                  Rows::quantity(remaining_qty));
                              });
  py::object flag = triggered && !already ? py::object(py::bool_(true)) : borrowed(stop_triggered);
  return {std::move(events), std::move(flag)};
}

py::list resolve_bracket_exit(py::handle self, py::handle symbol, py::handle sl_price, py::handle tp_price,
                              py::handle remaining_qty, py::handle window_start, py::handle window_end,
                              py::handle fallback_o, py::handle fallback_h, py::handle fallback_l,
                              py::handle fallback_c, py::handle fallback_ts, bool use_volume_caps,
                              py::handle participation_rate, py::handle same_minute_conflict) {
  if (HostOrdering::le(remaining_qty, py::int_(0)) || (sl_price.is_none() && tp_price.is_none())) return py::list();
  const bool by_direction = equals(same_minute_conflict, names().by_direction);
  const bool plain = plain_level(sl_price) && plain_level(tp_price) && plain_quantity(remaining_qty) &&
                     (!use_volume_caps || PyFloat_CheckExact(participation_rate.ptr()));
  OuterBar bar{fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts};
  return with_rows(self, symbol, window_start, window_end, bar, use_volume_caps, participation_rate, plain,
                   [&](const auto& rows) {
                     using Rows = std::decay_t<decltype(rows)>;
                     std::optional<typename Rows::Level> sl, tp;
                     if (!sl_price.is_none()) sl = Rows::level(sl_price);
                     if (!tp_price.is_none()) tp = Rows::level(tp_price);
                     return walk_bracket(rows, sl, tp, Rows::quantity(remaining_qty), by_direction);
                   });
}

}  // namespace qorvex::trader_core::backtesting
