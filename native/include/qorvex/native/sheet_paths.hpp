#pragma once
// Where the CSV sheets of a trading engine lie relative to each other, for
// the sheets writer that makes them and the reports that name them. GIL held.
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

// The positions sheet beside the metrics sheet `metrics_path` (a str or a
// path object): pathlib.Path(metrics_path).parent / (its stem +
// "_positions.csv"), as a pathlib.Path.
QORVEX_NATIVE_API pybind11::object positions_sheet_path(pybind11::handle metrics_path);

}  // namespace qorvex::native
