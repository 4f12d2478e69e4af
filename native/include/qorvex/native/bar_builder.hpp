#pragma once
// The bar builder: ticks of many symbols merged into OHLCV bars of a fixed
// number of minutes, aligned to boundaries within the hour of the tick's own
// clock (15: :00, :15, :30, :45), with one open bar and a bounded history of
// closed bars per symbol, and the history handed out as a pandas frame.
//
// Two modules share it: qorvex.data.bar_builder gives it its Python face
// (the type BarBuilder and the records TickData and AggregatedBar), and
// qorvex.data.tick_stream_source feeds it every stream tick through
// `add_utc_tick`, without a Python object per tick.
//
// Times: a tick's time decides its bar as the host's datetime arithmetic
// would (`ts.replace(minute=m, second=0, microsecond=0)`, then `>` against
// the open bar's start). Plain datetimes are compared by their wall fields in
// C++ when both carry the same tzinfo (as CPython does), and through the host
// otherwise (other zones, datetime subclasses such as pandas.Timestamp, or
// anything else that answers `.minute` and `.replace`), with its errors.
//
// Everything here needs the GIL and runs on the thread of the caller's event
// loop; nothing is locked.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native::bars {

namespace py = pybind11;

// ---- records -------------------------------------------------------------------

// The record classes of qorvex.data.bar_builder, registered once by that
// module when it loads. Before that the getters raise RuntimeError.
QORVEX_NATIVE_API void set_record_classes(py::handle tick_data, py::handle aggregated_bar);
QORVEX_NATIVE_API py::handle tick_data_class();
QORVEX_NATIVE_API py::handle aggregated_bar_class();

// The values of one bar-builder tick; `open_price` is never set by the system.
struct TickValues {
  py::handle symbol;
  double price = 0.0;
  std::int64_t volume = 0;
  py::handle timestamp;
  std::optional<double> high, low, bid, ask;
};

// A TickData with these values (the others None), made as `object.__new__`
// plus one attribute per field, which is what the dataclass's __init__ does.
QORVEX_NATIVE_API py::object make_tick_data(const TickValues& values);

// ---- the builder -----------------------------------------------------------------

// One tick whose time is an aware UTC instant (the stream's ticks).
struct UtcTick {
  std::string_view symbol;  // UTF-8 of `symbol_obj`
  py::handle symbol_obj;    // the symbol as a Python str
  std::int64_t epoch_us = 0;
  double price = 0.0;
  std::int64_t volume = 0;
};

class QORVEX_NATIVE_API BarBuilder {
 public:
  // max_history below 0: ValueError. Any interval is kept; 0 makes every
  // add_tick raise ZeroDivisionError, and one that aligns a minute outside
  // 0..59 raises the host's ValueError for that minute.
  BarBuilder(std::int64_t interval_minutes, std::int64_t max_history);
  ~BarBuilder();
  BarBuilder(const BarBuilder&) = delete;
  BarBuilder& operator=(const BarBuilder&) = delete;

  std::int64_t interval_minutes() const noexcept;
  void set_interval_minutes(std::int64_t minutes) noexcept;
  // The capacity given to histories created from now on.
  std::int64_t max_history() const noexcept;
  void set_max_history(std::int64_t bars);

  // The bar this tick (any object with `symbol`, `price`, `volume` and
  // `timestamp`) closed, or an empty object.
  py::object add_tick(py::handle tick);
  // The same for a tick of the stream, its time an aware UTC instant.
  py::object add_utc_tick(const UtcTick& tick);

  // The aligned start of a date-time.
  py::object align_to_interval(py::handle ts) const;
  // The symbol's bar history table: the last `bars` stored bars (all of them
  // when `bars` is None or 0), a fresh pandas.DataFrame with the columns
  // timestamp, open, high, low, close, volume.
  py::object history_frame(py::handle symbol, py::handle bars) const;
  // Appends `bars` (AggregatedBar records, stored as given) after the symbol's
  // stored bars, under its upper-cased form.
  void seed_history(py::handle symbol, py::handle bars);
  // The open bar as a dict (ts, open, high, low, close, volume, trades), or None.
  py::object current_bar(py::handle symbol) const;
  // Closes every open bar, in the order the symbols opened theirs.
  py::list force_close_all_bars();

  // Views of the state: {symbol: open bar dict} and {symbol: deque of bars}.
  py::dict current_bars() const;
  py::dict bar_history() const;

  // The cyclic GC's view of the Python objects held.
  int traverse(visitproc visit, void* arg) const;
  void clear() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the Python type ------------------------------------------------------------------

// Makes the type BarBuilder of module `module_name` (once per process; a
// second call returns the same type).
QORVEX_NATIVE_API py::object make_bar_builder_type(const char* module_name);
// The type once made, else nullptr.
QORVEX_NATIVE_API PyTypeObject* bar_builder_type() noexcept;
// The builder of an object of exactly that type (not of a subclass, whose
// methods may be its own), else nullptr.
QORVEX_NATIVE_API BarBuilder* exact_bar_builder(py::handle obj) noexcept;

}  // namespace qorvex::native::bars
