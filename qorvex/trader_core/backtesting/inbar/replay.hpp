#pragma once
// The minute-level replay of InbarReplayEngine: the minute store with its
// windows (minute_store.cpp) and the entry and bracket resolvers
// (resolvers.cpp). The engine is a plain Python class whose fields are real
// Python objects (`_cache`, `_ts_arr`, `_warned`, ...); beside each cached
// table the store keeps the table's rows as plain arrays, which the resolvers
// walk without making a frame per call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "inbar.hpp"
#include "qorvex/native/frames.hpp"

namespace qorvex::trader_core::backtesting {

// One symbol's minute rows as plain arrays, made with its cached table: the
// sorted `ts` as naive-UTC nanoseconds (NaT rows last) and, when the table's
// prices are float64 and its volume is numeric, the five value columns read
// in place. The symbol's `_ts_arr` entry is a read-only datetime64 view of
// `ts` owned by these arrays, so the store finds them from that entry.
struct MinuteColumns {
  std::vector<int64_t> ts;
  size_t timed = 0;       // rows before the first NaT: the part a window searches
  bool walkable = false;  // the value columns below are read
  native::frames::Column open, high, low, close, volume;
  py::object table;  // the cached table these arrays belong to
};

// The rows of one window as get_subbars finds them.
struct Window {
  bool found = false;
  py::object table;                        // the symbol's cached table
  const MinuteColumns* columns = nullptr;  // its arrays, while both are still the store's own
  size_t left = 0, right = 0;              // row positions [left, right)
};

// An interned str of `text`, kept for the process: the names the store and the
// resolvers read and write on every call.
inline PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

// --- the minute store (minute_store.cpp) ------------------------------------------

void init_engine(py::handle self, py::handle gap_ranges, py::handle coverage_start);
void load(py::handle self, py::handle symbols, py::handle start, py::handle end);
bool available_for_window(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end);
py::object get_subbars(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end);

// The window as get_subbars finds it (its notice given), without the slice.
Window find_window(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end);
// The window's rows as get_subbars returns them: a positional slice of the table.
py::object window_frame(const Window& w);
// True unless the engine's class or the engine itself replaces get_subbars.
bool own_get_subbars(py::handle self);
// Records the class's own methods, which the store and resolvers call
// directly while nothing replaces them.
void remember_engine_class(py::handle cls);

// pandas.Timestamp of naive-UTC nanoseconds.
py::object timestamp_of(int64_t ns);

// --- the resolvers (resolvers.cpp) -------------------------------------------------

std::pair<py::list, py::object> resolve_entry_order(py::handle self, py::handle symbol, py::handle order_kind,
                                                    py::handle limit_price, py::handle stop_trigger_price,
                                                    py::handle stop_triggered, py::handle remaining_qty,
                                                    py::handle window_start, py::handle window_end,
                                                    py::handle fallback_o, py::handle fallback_h,
                                                    py::handle fallback_l, py::handle fallback_c,
                                                    py::handle fallback_ts, bool use_volume_caps,
                                                    py::handle participation_rate);

py::list resolve_bracket_exit(py::handle self, py::handle symbol, py::handle sl_price, py::handle tp_price,
                              py::handle remaining_qty, py::handle window_start, py::handle window_end,
                              py::handle fallback_o, py::handle fallback_h, py::handle fallback_l,
                              py::handle fallback_c, py::handle fallback_ts, bool use_volume_caps,
                              py::handle participation_rate, py::handle same_minute_conflict);

}  // namespace qorvex::trader_core::backtesting
