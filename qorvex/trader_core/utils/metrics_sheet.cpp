// qorvex.trader_core.utils.metrics_sheet: MetricsSheetWriter, the three
// append-only CSV sheets of an engine (metrics per cycle, trades per fill,
// positions per cycle).
//
// Rows are laid out as the host's csv writer lays them out (excel dialect,
// minimal quoting, "\r\n" after every row) and each row goes to its file with
// one append; a sheet gets its header only when nothing exists at its path.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/sheet_paths.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// --- the logic -------------------------------------------------------------------

constexpr const char* kDefaultMetricsName = "velquin_metrics.csv";
// Bare file names with no directory: sheet_path joins a relative default to the working directory,
// so both sheets land there unless the caller gives paths.
constexpr const char* kDefaultTradesName = "velquin_trades.csv";

// The column order is a contract with metrics_cells, which pushes 22 cells in this same order.
// Nothing checks the two against each other, so a column added, dropped or moved here needs the
// same change there. The views point at string literals, which live as long as the program.
const std::vector<std::string_view> kMetricsHeader = {
    "timestamp",        "equity",           "cash",           "positions_value",      "total_return_pct",
    "daily_return_pct", "session_return_pct", "cumulative_return_pct", "unrealized_pnl", "realized_pnl",
    "sharpe_ratio",     "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "drawdown",
    "volatility_pct",   "win_loss_ratio",   "exposure_pct",   "turnover_pct",         "total_fees",
    "avg_slippage_bps", "positions_snapshot",
};
// write_trade fills these columns by position: the timestamp first, then its arguments in the
// order they are listed in its loop.
const std::vector<std::string_view> kTradesHeader = {
    "timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "cash_after", "equity_after", "slippage_value",
};
// The names here are the sheet's own: `qty` keeps the key of the position dict, while `avg_price`
// is filled from the key `avg_cost`. The order must match the braced cell list in write_positions.
const std::vector<std::string_view> kPositionsHeader = {
    "timestamp", "symbol", "qty", "avg_price", "market_price", "unrealized_pnl", "market_value",
};

// One CSV row: cells separated by commas, a cell holding a comma, a double
// quote, a carriage return or a line feed enclosed in double quotes with its
// quotes doubled, "\r\n" at the end.
template <class Cells>
std::string csv_row(const Cells& cells) {
  // Works for both the header vectors (string_view) and the data rows (std::string), since each
  // cell is only viewed while its container is alive.
  std::string row;
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) row += ',';
    first = false;
    std::string_view c(cell);
    // Most numbers and names take this path and are copied unquoted. An empty cell does too, so
    // two neighbouring commas stand for an empty value.
    if (c.find_first_of(",\"\r\n") == std::string_view::npos) {
      row += c;
      continue;
    }
    // The cell A,"B" becomes "A,""B""": one quote opens it, each inner quote is written twice, and
    // one closes it.
    row += '"';
    for (char ch : c) {
      if (ch == '"') row += '"';
      row += ch;
    }
    row += '"';
  }
  row += "\r\n";
  return row;
}

// The row must arrive complete with its line ending, because nothing is added here. A failed
// append surfaces as an error carrying the error number and file name, so the caller learns that
// the row was not recorded.
void append_row(const std::string& path, const std::string& row) {
  if (auto err = nv::append_to_file(path, row)) nv::raise_os_error(err->error_number, err->filename);
}

// The header step: a header row when nothing exists at the path.
void write_header_if_missing(const std::string& path, const std::vector<std::string_view>& header) {
  // Required as an out parameter; the outcome is not used, because an existing sheet and a freshly
  // created one are equally ready for rows. An existing file is not compared with the header.
  bool created = false;
  if (auto err = nv::create_file_if_missing(path, csv_row(header), created))
    nv::raise_os_error(err->error_number, err->filename);
}

// --- the Python face -------------------------------------------------------------

// The text the host's csv writer gives a value: None empty, a str as it is,
// anything else its str() (the shortest round-trip form for a float).
std::string cell_text(py::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_None) return {};
  // Tested before the numeric kinds and without an exact type check, so str subclasses are also
  // copied by their text rather than through their own str().
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, hence the copy into a std::string. The explicit length
    // keeps embedded NUL characters, and a null result (a lone surrogate has no UTF-8 form) passes
    // the Python error on.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) throw py::error_already_set();
    return std::string(s, static_cast<size_t>(n));
  }
  // Exact floats only: a subclass may define its own str(), so it goes to the general path at the
  // end.
  if (PyFloat_CheckExact(o)) return nv::float_repr(PyFloat_AS_DOUBLE(o));
  // The exact check keeps bool out, although it is a subclass of int: True is written as "True",
  // not "1".
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a legitimate value and the error marker, so it counts as a failure only with an
    // error pending. An int beyond 64 bits sets `overflow` and falls through to str().
    if (overflow == 0 && !(x == -1 && PyErr_Occurred())) return nv::int_repr(x);
    PyErr_Clear();
  }
  return py::str(v).cast<std::string>();
}

// Looked up when needed rather than held in a global, so no Python object has to be destroyed
// after the interpreter has shut down.
py::object path_type() { return py::module_::import("pathlib").attr("Path"); }

// `mapping.get(key)` that tells an absent key from a present None.
std::optional<py::object> lookup(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    // Returns a borrowed reference, and null both for an absent key and for a failed lookup such
    // as an unhashable key. Only PyErr_Occurred tells them apart; an error must not pass for
    // "absent".
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  // Any other mapping through its own get(), with a private marker for "absent".
  static PyObject* absent = py::module_::import("builtins").attr("object")().release().ptr();
  // The marker is created once and its reference is released on purpose, so it stays valid for the
  // life of the process. No mapping can hold it, so the identity test below cannot confuse it with
  // a real value.
  py::object v = mapping.attr("get")(key, py::handle(absent));
  if (v.ptr() == absent) return std::nullopt;
  return v;
}

std::optional<py::object> lookup(py::handle mapping, const char* key) { return lookup(mapping, py::str(key)); }

// The fallback covers only an absent key. With a fallback of "0.0", a missing metric writes 0.0,
// while one present as None goes through cell_text and leaves the cell empty.
std::string metric_or(py::handle metrics, const char* key, const std::string& fallback) {
  auto v = lookup(metrics, key);
  return v ? cell_text(*v) : fallback;
}

// False for None and for numbers, so a ratio of 0.0 is not taken for empty text.
bool is_empty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0; }

// json.dumps of the snapshot; any ordinary failure of the encoding gives the
// empty cell.
std::string snapshot_cell(py::handle snapshot) {
  // Settled before the encoder is called, so an empty snapshot leaves the cell blank instead of
  // writing "[]" or "null".
  if (nv::is_empty(snapshot)) return {};
  try {
    // The JSON text is full of quotes, which csv_row doubles later: [{"qty": 5}] reaches the file
    // as "[{""qty"": 5}]". A reader that undoes the CSV quoting gets the JSON back unchanged.
    return py::module_::import("json").attr("dumps")(snapshot).cast<std::string>();
  } catch (py::error_already_set& e) {
    // A snapshot that cannot be encoded costs only its own cell, and the rest of the cycle's row
    // is still written. Errors outside the ordinary kind continue to the caller.
    if (!nv::is_ordinary_error(e)) throw;
    return {};
  }
}

// Builds the row strictly by position, in the order of kMetricsHeader. Every column pushes exactly
// one cell, an empty string where there is no value, because a skipped push would shift all later
// columns to the left.
std::vector<std::string> metrics_cells(py::handle timestamp, py::handle equity, py::handle cash,
                                       py::handle positions_value, py::handle m, py::handle total_fees,
                                       py::handle avg_slippage_bps, py::handle positions_snapshot) {
  const std::string zero = "0.0";
  std::vector<std::string> cells;
  cells.reserve(kMetricsHeader.size());
  cells.push_back(nv::isoformat_py(timestamp));
  cells.push_back(cell_text(equity));
  cells.push_back(cell_text(cash));
  cells.push_back(cell_text(positions_value));
  cells.push_back(metric_or(m, "total_return_pct", zero));
  cells.push_back(metric_or(m, "daily_return_pct", zero));
  // The fallback is itself a lookup: with only daily_return_pct = 1.5 given, both the daily and
  // the session column read 1.5, and with neither given both read 0.0. The cumulative column leans
  // on total_return_pct in the same way.
  cells.push_back(metric_or(m, "session_return_pct", metric_or(m, "daily_return_pct", zero)));
  cells.push_back(metric_or(m, "cumulative_return_pct", metric_or(m, "total_return_pct", zero)));
  cells.push_back(metric_or(m, "unrealized_pnl", zero));
  cells.push_back(metric_or(m, "realized_pnl", zero));
  cells.push_back(metric_or(m, "sharpe_ratio", ""));
  {
    auto v = lookup(m, "session_sharpe_ratio");
    cells.push_back(v && !is_empty_text(*v) ? cell_text(*v) : "");
  }
  // For ratios that may be undefined: an absent or empty value leaves a blank cell instead of a
  // 0.0 that would read as a measured result.
  auto unless_empty = [&](const char* key) -> std::string {
    auto v = lookup(m, key);
    return v && !nv::is_empty(*v) ? cell_text(*v) : "";
  };
  cells.push_back(unless_empty("sortino_ratio"));
  // One metric fills two neighbouring columns, max_drawdown_pct and drawdown. A key named
  // "drawdown" in the metrics is not read.
  std::string drawdown = metric_or(m, "max_drawdown_pct", zero);
  cells.push_back(drawdown);
  cells.push_back(drawdown);
  cells.push_back(unless_empty("volatility_pct"));
  cells.push_back(unless_empty("win_loss_ratio"));
  cells.push_back(metric_or(m, "exposure_pct", zero));
  cells.push_back(metric_or(m, "turnover_pct", zero));
  cells.push_back(cell_text(total_fees));
  cells.push_back(cell_text(avg_slippage_bps));
  cells.push_back(snapshot_cell(positions_snapshot));
  return cells;
}

// Reads the attribute at every call, so assigning a new path to the writer redirects the rows that
// follow.
std::string attr_path(py::handle self, const char* name) { return nv::os_path(self.attr(name)); }

// None or an empty path text gives the default name; a relative path is
// joined to the working directory of this moment.
py::object sheet_path(py::handle given, const char* default_name) {
  py::object cls = path_type();
  py::object p;
  // The None test comes first, so the path conversion only sees a real argument.
  if (given.is_none() || nv::fs_path(given).empty()) {
    p = cls(default_name);
  } else {
    p = cls(given);
  }
  // Done once, at construction, and the joined path is what gets stored: a later change of working
  // directory does not move the sheet.
  if (!p.attr("is_absolute")().cast<bool>()) p = cls.attr("cwd")().attr("__truediv__")(p);
  return p;
}

void init_writer(py::handle self, py::handle metrics_path, py::handle trades_path) {
  py::setattr(self, "metrics_path", sheet_path(metrics_path, kDefaultMetricsName));
  py::setattr(self, "trades_path", sheet_path(trades_path, kDefaultTradesName));
  // Both paths must be set before these calls, which read them back from `self`. Going through the
  // attributes lets a subclass override either step. The positions sheet is not touched here;
  // write_positions creates it on first use.
  self.attr("_init_metrics_sheet")();
  self.attr("_init_trades_csv")();
}

void write_metrics(py::handle self, py::handle timestamp, py::handle equity, py::handle cash,
                   py::handle positions_value, py::handle metrics, py::handle total_fees, py::handle avg_slippage_bps,
                   py::handle positions_snapshot) {
  // The whole row is built before the file is touched, so a value that fails to convert raises
  // without leaving a partial row.
  std::string row = csv_row(metrics_cells(timestamp, equity, cash, positions_value, metrics, total_fees,
                                          avg_slippage_bps, positions_snapshot));
  append_row(attr_path(self, "metrics_path"), row);
}

void write_trade(py::handle self, py::handle timestamp, py::handle symbol, py::handle side, py::handle quantity,
                 py::handle price, py::handle realized_pnl, py::handle cash_after, py::handle equity_after,
                 py::handle slippage_value) {
  std::vector<std::string> cells;
  cells.reserve(kTradesHeader.size());
  cells.push_back(nv::isoformat_py(timestamp));
  // The order of this list is the column order after the timestamp. An unknown slippage (None)
  // becomes an empty last cell, so the row ends in a comma and the line ending.
  for (py::handle value : {symbol, side, quantity, price, realized_pnl, cash_after, equity_after, slippage_value})
    cells.push_back(cell_text(value));
  std::string row = csv_row(cells);
  append_row(attr_path(self, "trades_path"), row);
}

void write_positions(py::handle self, py::handle timestamp, py::handle positions, py::handle prices) {
  // Derived from metrics_path at each call, so the positions sheet follows if that attribute is
  // reassigned.
  std::string path = nv::os_path(nv::positions_sheet_path(self.attr("metrics_path")));
  // Runs before the loop, so even a cycle without positions leaves a sheet with its header.
  write_header_if_missing(path, kPositionsHeader);
  // Formatted once, so all rows of one snapshot carry the identical timestamp and can be grouped
  // by it.
  std::string stamp = nv::isoformat_py(timestamp);
  py::object empty = py::str("");
  py::object zero_int = py::int_(0);
  py::object zero_real = py::float_(0.0);
  // Each position is appended as soon as it is computed. If a later one raises, the rows before it
  // are already in the file.
  for (py::handle pos : py::iter(positions)) {
    py::object symbol = lookup(pos, "symbol").value_or(empty);
    py::object qty = lookup(pos, "qty").value_or(zero_int);
    py::object avg = lookup(pos, "avg_cost").value_or(zero_real);
    // Valuing an unpriced ticker at its average cost makes its unrealized figure zero: avg 100.0
    // and qty 5 give 0.0 unrealized and a value of 500.0. With a price of 110.0 the same position
    // gives (110.0 - 100.0) * 5 = 50.0 and 550.0. Only an absent price is replaced, not one
    // present as None.
    py::object market = lookup(prices, symbol).value_or(avg);
    py::object unrealized = nv::host_arith(nv::host_arith(market.ptr(), nv::HostOp::sub, avg.ptr()).ptr(),
                                           nv::HostOp::mul, qty.ptr());
    py::object value = nv::host_arith(market.ptr(), nv::HostOp::mul, qty.ptr());
    std::vector<std::string> cells = {stamp,           cell_text(symbol),     cell_text(qty),  cell_text(avg),
                                      cell_text(market), cell_text(unrealized), cell_text(value)};
    append_row(path, csv_row(cells));
  }
}

// Each signature string lists its parameters in the order of the C++ handler's arguments, so the
// two must be changed together. The names _init_metrics_sheet and _init_trades_csv must stay
// registered, because init_writer calls them by name.
py::object make_writer(py::module_& m) {
  return nv::ClassBuilder(m, "MetricsSheetWriter")
      .doc("Appends cycle metrics, fills and position snapshots to three CSV sheets.\n\n"
           "The metrics sheet (default 'velquin_metrics.csv') and the trades sheet (default\n"
           "'velquin_trades.csv') are resolved against the working directory; the positions sheet lies\n"
           "beside the metrics sheet, named after its stem with '_positions.csv'. A sheet gets its header\n"
           "only when nothing exists at its path; rows are only ever appended.")
      .init("(self, metrics_path=None, trades_path=None)", init_writer)
      .method("_init_metrics_sheet", "(self)",
              [](py::handle self) { write_header_if_missing(attr_path(self, "metrics_path"), kMetricsHeader); })
      .method("_init_trades_csv", "(self)",
              [](py::handle self) { write_header_if_missing(attr_path(self, "trades_path"), kTradesHeader); })
      .method("write_metrics",
              "(self, timestamp, equity: float, cash: float, positions_value: float, metrics: Dict[str, Any], "
              "total_fees: float = 0.0, avg_slippage_bps: float = 0.0, "
              "positions_snapshot: Optional[List[Dict[str, Any]]] = None) -> None", write_metrics,
              "Appends one cycle's row to the metrics sheet.\n\n"
              "timestamp: the cycle's time (a datetime, written as ISO text).\n"
              "equity: cash plus positions at market, PKR.\n"
              "cash: the cash balance, PKR.\n"
              "positions_value: the positions at market, PKR.\n"
              "metrics: the performance figures by name (total_return_pct, daily_return_pct, "
              "session_return_pct, cumulative_return_pct, unrealized_pnl, realized_pnl, sharpe_ratio, "
              "session_sharpe_ratio, sortino_ratio, max_drawdown_pct, volatility_pct, win_loss_ratio, "
              "exposure_pct, turnover_pct); a missing one is 0 or empty.\n"
              "total_fees: the fees paid so far, PKR.\n"
              "avg_slippage_bps: the average slippage of the fills, in basis points.\n"
              "positions_snapshot: the positions as dicts, written as JSON in one cell; None for none.")
      .method("write_trade",
              "(self, timestamp, symbol: str, side: str, quantity: int, price: float, realized_pnl: float = 0.0, "
              "cash_after: float = 0.0, equity_after: float = 0.0, slippage_value: Optional[float] = None) -> None",
              write_trade,
              "Appends one fill's row to the trades sheet.\n\n"
              "timestamp: the fill's time (a datetime).\n"
              "symbol: the ticker.\n"
              "side: \"BUY\" or \"SELL\".\n"
              "quantity: the shares filled.\n"
              "price: the fill price, PKR.\n"
              "realized_pnl: the profit or loss the fill realised, PKR.\n"
              "cash_after: the cash after the fill, PKR.\n"
              "equity_after: the equity after the fill, PKR.\n"
              "slippage_value: the slippage of the fill, PKR; None for unknown.")
      .method("write_positions",
              "(self, timestamp, positions: List[Dict[str, Any]], prices: Dict[str, float]) -> None", write_positions,
              "Appends one row per position to the positions sheet, valued at the given prices.\n\n"
              "timestamp: the snapshot's time (a datetime).\n"
              "positions: dicts with 'symbol', 'qty' (shares) and 'avg_cost' (PKR per share).\n"
              "prices: a dict from ticker to its market price, PKR; a ticker without one is valued at its "
              "average cost.")
      .build();
}

}  // namespace

PYBIND11_MODULE(metrics_sheet, m) {
  m.doc() = "The metrics, trades and positions CSV sheets of a trading engine.";
  m.attr("MetricsSheetWriter") = make_writer(m);
  py::list all;
  all.append("MetricsSheetWriter");
  // Limits a star import to the writer class.
  m.attr("__all__") = all;
}
