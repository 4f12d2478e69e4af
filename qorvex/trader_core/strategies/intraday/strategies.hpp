#pragma once
// The four session-anchored strategy classes, each added to the module by its
// own unit on the mixin and the strategy base.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "qorvex/native/classes.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace py = pybind11;

void add_opening_range_breakout(py::module_& m, py::handle mixin, py::handle base);
void add_gap(py::module_& m, py::handle mixin, py::handle base);
void add_vwap(py::module_& m, py::handle mixin, py::handle base);
void add_time_of_day_momentum(py::module_& m, py::handle mixin, py::handle base);

// A text attribute of a strategy (nullopt when it is not a text).
std::optional<std::string> text_attr(py::handle self, const char* name);
// The class's invalid-value error when the table has no `ts` column.
void require_ts(py::handle df, const char* class_name);

// A strategy record on the mixin and the base (fields to be added).
inline native::DataclassBuilder strategy_record(py::module_& m, const char* name, py::handle mixin, py::handle base) {
  return native::DataclassBuilder(m, name).base(mixin).base(base);
}

// Completes a record with its post-construction step and its two forms
// (`per_bar(self, table)`, `full_range(self, table)`) and sets the class on
// the module. `columns` names the columns of the bar table the forms read,
// for their docstrings.
template <class Post, class PerBar, class FullRange>
void add_record(py::module_& m, native::DataclassBuilder& record, Post post_init, PerBar per_bar,
                FullRange full_range, const std::string& columns) {
  const std::string needs = "a 'ts' column (the bar's time, a datetime) and " + columns;
  py::object cls =
      record.post_init(std::move(post_init))
          .method("generate_signal", "(self, symbol, historical_data)",
                  [per_bar](py::handle self, py::handle symbol, py::handle historical_data) {
                    return per_bar(self, historical_data);
                  },
                  "The decision at the last bar: \"BUY\", \"SELL\" or \"HOLD\".\n\n"
                  "symbol: the ticker the bars are of.\n" + bar_table_doc(needs))
          .method("generate_signals", "(self, historical_data)", full_range, signals_doc({}, needs))
          .build();
  m.attr(py::str(record.qualname())) = cls;
}

}  // namespace qorvex::trader_core::strategies::intraday
