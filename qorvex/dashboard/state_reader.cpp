// qorvex.dashboard.state_reader: SessionStateReader, which rebuilds the
// dashboard state of one bot from what its trading sessions leave on disk, so
// that the dashboard can show a restarted bot's equity curve, trades,
// positions and prices again.
//
// Everything is read from the bot directory (log directory / bot identifier):
//   active_session.json, sessions.jsonl       the session keeper's pointer and registry
//   <session>/session_info.json               the keeper's session map
//   <session>/equity_history.jsonl, positions_snapshot.jsonl, trades.csv
//                                              the session telemetry sink
//   metrics.jsonl, trades.csv                 the file telemetry sink
//
// The reader only reads: it writes, logs and prints nothing, and every file is
// read whole and closed within the call that needs it, on every path. A file
// that is missing, or that vanished between the look and the open, gives its
// empty result; any other failure to read it is the host's OSError. Files are
// UTF-8; a JSON-lines file whose last line stops inside a character (an
// append still in progress) has that line skipped, as any incomplete last
// line is. JSON goes through the host's decoder and CSV through the host's
// csv reader, so values and refusals are exactly theirs.
//
// A session identifier read from a file becomes a folder name: one that does
// not name a single folder is no usable identifier, so nothing outside the
// bot directory is ever read.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/gil.hpp"
#include "qorvex/native/json_lines.hpp"
#include "qorvex/native/kept.hpp"
#include "qorvex/native/path_exists.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace qorvex::dashboard {

// --- the registry's order ------------------------------------------------------------

// One session of the registry: the start time its first line gives ("" when
// it gives none) and its identifier, both as UTF-8, and where its identifier
// object is kept.
struct RegistrySession {
  std::string start_time;
  std::string session_id;
  std::size_t index;
};

// Newest first: start time descending, then identifier descending, each text
// compared code point by code point (the byte order of UTF-8); at most
// `limit` of them. A session without a start time ("") comes after every
// session that has one.
void keep_newest(std::vector<RegistrySession>& sessions, std::size_t limit) {
  std::sort(sessions.begin(), sessions.end(), [](const RegistrySession& a, const RegistrySession& b) {
    if (a.start_time != b.start_time) return a.start_time > b.start_time;
    return a.session_id > b.session_id;
  });
  if (sessions.size() > limit) sessions.resize(limit);
}

// --- the Python face -------------------------------------------------------------------

constexpr const char* kActivePointer = "active_session.json";
constexpr const char* kRegistry = "sessions.jsonl";
constexpr const char* kSessionInfo = "session_info.json";
constexpr const char* kEquityHistory = "equity_history.jsonl";
constexpr const char* kPositions = "positions_snapshot.jsonl";
constexpr const char* kTrades = "trades.csv";
constexpr const char* kMetrics = "metrics.jsonl";

// The keys of the states, made once (interned) and kept for the process.
struct Keys {
  PyObject *session_id, *session_info, *equity_history, *trades, *snapshot;
  PyObject *bot, *id, *symbols, *status, *equity, *cash, *positions_value, *positions, *prices, *metrics,
      *recent_trades, *last_cycle, *updated_at, *timestamp, *batches, *total_fees, *avg_slippage_bps;
  PyObject *start_time, *symbol, *side, *quantity, *price, *pnl_realized, *realized_pnl, *commission, *note;
  PyObject *restored, *no_data, *file_telemetry;
};
Keys keys;

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

void intern_keys() {
  keys = Keys{intern("session_id"),      intern("session_info"), intern("equity_history"), intern("trades"),
              intern("snapshot"),        intern("bot"),          intern("id"),             intern("symbols"),
              intern("status"),          intern("equity"),       intern("cash"),           intern("positions_value"),
              intern("positions"),       intern("prices"),       intern("metrics"),        intern("recent_trades"),
              intern("last_cycle"),      intern("updated_at"),   intern("timestamp"),      intern("batches"),
              intern("total_fees"),      intern("avg_slippage_bps"), intern("start_time"), intern("symbol"),
              intern("side"),            intern("quantity"),     intern("price"),          intern("pnl_realized"),
              intern("realized_pnl"),    intern("commission"),   intern("note"),           intern("restored"),
              intern("no_data"),         intern("file_telemetry")};
}

// d[key] = value, taking a new reference to `value`.
void put(PyObject* d, PyObject* key, py::object value) {
  if (PyDict_SetItem(d, key, value.ptr()) < 0) throw py::error_already_set();
}
void put(PyObject* d, PyObject* key, PyObject* borrowed) {
  if (PyDict_SetItem(d, key, borrowed) < 0) throw py::error_already_set();
}

// d.get(key, fallback) of a dict; the value found is passed on as stored (a
// stored null is None, not the fallback).
py::object get(py::handle d, PyObject* key, py::object fallback) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return fallback;
}

py::object zero_float() { return py::float_(0.0); }
py::object empty_text() { return py::str(""); }
py::object int_zero() { return py::int_(0); }

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// `value` when it is a JSON object (a dict); TypeError naming `what` otherwise.
py::handle json_object(py::handle value, const std::string& what) {
  if (!PyDict_Check(value.ptr())) nv::raise_type_error(what + " must be a JSON object, not " + type_name(value));
  return value;
}

std::string path_text(py::handle path) { return py::str(path).cast<std::string>(); }

// pathlib.Path(dir, name).
py::object path_of(py::handle dir, py::handle name) {
  static PyObject* path_type = nullptr;
  nv::kept(path_type, []() -> py::object { return py::module_::import("pathlib").attr("Path"); });
  PyObject* args[] = {dir.ptr(), name.ptr()};
  return nv::steal(PyObject_Vectorcall(path_type, args, 2, nullptr));
}
py::object path_of(py::handle dir, const char* name) { return path_of(dir, py::str(name)); }

// Path.exists() of a path; a failure other than "not there" is raised.
bool exists(py::handle path) {
  const std::string name = nv::os_path(path);
  bool there = false;
  std::optional<nv::FileError> err;
  {
    nv::WithoutGil unlocked;
    err = nv::path_exists(name, there);
  }
  if (err) nv::raise_os_error(err->error_number, err->filename);
  return there;
}

// The bytes of a file; nothing when it is not there: it never was, or it
// vanished between the look and the open. Any other failure to read it (no
// permission, a folder in its place) is raised as the host's OSError.
std::optional<std::string> file_bytes(py::handle path) {
  const std::string name = nv::os_path(path);
  std::string bytes;
  bool there = false;
  std::optional<nv::FileError> err;
  {
    nv::WithoutGil unlocked;
    std::size_t size = 0;
    err = nv::path_exists(name, there, &size);
    if (!err && there) {
      bytes.reserve(size + 1);  // read in place, without regrowing
      err = nv::read_whole_file(name, bytes);
      if (err && err->error_number == ENOENT) return std::nullopt;
    }
  }
  if (err) nv::raise_os_error(err->error_number, err->filename);
  if (!there) return std::nullopt;
  return bytes;
}

// A file that holds one JSON value: the value; nothing when the file is not
// there or is not valid JSON.
std::optional<py::object> json_file(py::handle path) {
  auto bytes = file_bytes(path);
  if (!bytes) return std::nullopt;
  py::object text = nv::steal(PyUnicode_DecodeUTF8(bytes->data(), static_cast<Py_ssize_t>(bytes->size()), "strict"));
  return nv::json_value(text);
}

// Hands every value of a JSON-lines file to `on_value`; false when the file
// is not there.
bool json_lines(py::handle path, const std::function<void(py::handle)>& on_value) {
  auto bytes = file_bytes(path);
  if (!bytes) return false;
  nv::for_each_json_line(*bytes, on_value);
  return true;
}

// A data row as the host's csv.DictReader gives it: header names to fields in
// column order; a missing field is None, fields beyond the header go in a
// list under the key None.
py::object row_map(PyObject* header, PyObject* row) {
  const Py_ssize_t columns = PyList_GET_SIZE(header);
  const Py_ssize_t fields = PyList_GET_SIZE(row);
  py::object d = nv::steal(PyDict_New());
  for (Py_ssize_t i = 0; i < std::min(columns, fields); ++i) {
    put(d.ptr(), PyList_GET_ITEM(header, i), PyList_GET_ITEM(row, i));
  }
  if (columns < fields) {
    put(d.ptr(), Py_None, nv::steal(PyList_GetSlice(row, columns, fields)));
  } else {
    for (Py_ssize_t i = fields; i < columns; ++i) put(d.ptr(), PyList_GET_ITEM(header, i), Py_None);
  }
  return d;
}

// Reads a CSV file with a header through the host's csv reader (its default
// dialect, the text given as a file opened without newline translation
// gives it) and hands each data row's map to `on_row`; an entirely empty line
// is no row. False when the reader reports the file malformed (the rows
// before the error have been handed on). A file that is not there has no rows.
// A last row that stops inside a character (an append still in progress)
// loses that character and is read as the incomplete row it is.
bool csv_rows(py::handle path, const std::function<void(py::object)>& on_row) {
  auto bytes = file_bytes(path);
  if (!bytes) return true;
  // Decoded statefully, an incomplete character at the very end is left out.
  Py_ssize_t consumed = 0;
  py::object text = nv::steal(
      PyUnicode_DecodeUTF8Stateful(bytes->data(), static_cast<Py_ssize_t>(bytes->size()), "strict", &consumed));
  bytes.reset();
  py::module_ csv = py::module_::import("csv");
  py::object source = py::module_::import("io").attr("StringIO")(text, py::arg("newline") = "");
  py::object reader = csv.attr("reader")(source);
  py::object malformed = csv.attr("Error");
  py::object header;
  while (true) {
    PyObject* record = PyIter_Next(reader.ptr());
    if (record == nullptr) {
      if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(malformed.ptr())) {
          PyErr_Clear();
          return false;
        }
        throw py::error_already_set();
      }
      return true;
    }
    py::object row = py::reinterpret_steal<py::object>(record);
    if (!header) {
      header = row;
    } else if (PyList_GET_SIZE(row.ptr()) != 0) {
      on_row(row_map(header.ptr(), row.ptr()));
    }
  }
}

// --- the shared identifier check -------------------------------------------------------

// Refuses an identifier that becomes a folder name unless it names exactly
// one folder inside its parent, with the session keeper's own check and text:
// TypeError for a value that is not text, ValueError for a text that is ".",
// ".." or holds a separator or NUL, worded for `what` ("bot_id",
// "session_id"). The rule is the native layer's single-name rule; its check
// with the refusal texts is the keeper's, reached here through the keeper's
// session-folder lookup, so this is the one place to change when that check
// moves to the native layer.
void check_folder_name(py::handle id, std::string_view what) {
  static PyObject* lookup = nullptr;
  static PyObject* no_folder = nullptr;
  nv::kept(lookup, []() -> py::object {
    return py::module_::import("qorvex.trader_core.execution.session_keeper").attr("SessionKeeper").attr(
        "get_session_dir");
  });
  nv::kept(no_folder, []() -> py::object {
    return py::module_::import("types").attr("SimpleNamespace")(py::arg("log_dir") = "");
  });
  PyObject* args[] = {no_folder, id.ptr()};
  PyObject* folder = PyObject_Vectorcall(lookup, args, 2, nullptr);
  if (folder != nullptr) {
    Py_DECREF(folder);
    return;
  }
  py::error_already_set refused;
  constexpr std::string_view keeper_name = "session_id";
  const bool plain = refused.type().is(py::handle(PyExc_TypeError)) || refused.type().is(py::handle(PyExc_ValueError));
  std::string text = nv::error_text(refused);
  if (!plain || what == keeper_name || text.rfind(keeper_name, 0) != 0) throw refused;
  nv::raise_error(refused.type(), std::string(what) + text.substr(keeper_name.size()));
}

// The session identifier of a pointer or registry line when it is usable: a
// value that is present and not empty, text (TypeError otherwise), naming a
// single folder (nothing otherwise).
std::optional<py::object> usable_session_id(py::handle record) {
  PyObject* id = PyDict_GetItemWithError(record.ptr(), keys.session_id);
  if (id == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  py::object session_id = py::reinterpret_borrow<py::object>(id);
  if (nv::is_empty(session_id)) return std::nullopt;
  try {
    check_folder_name(session_id, "session_id");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return std::nullopt;
    throw;
  }
  return session_id;
}

// --- the states --------------------------------------------------------------------------

// The snapshot of a state; `last` is the last equity record (a dict), or
// nothing when there is none.
py::object snapshot(py::handle bot_id, py::object symbols, PyObject* status, py::handle last, py::object positions,
                    py::object prices, py::handle equity_history) {
  const bool has_last = static_cast<bool>(last);
  py::object timestamp = has_last ? get(last, keys.timestamp, empty_text()) : empty_text();
  py::object bot = nv::steal(PyDict_New());
  put(bot.ptr(), keys.id, bot_id.ptr());
  put(bot.ptr(), keys.symbols, std::move(symbols));

  py::object cycle = nv::steal(PyDict_New());
  put(cycle.ptr(), keys.timestamp, timestamp);
  put(cycle.ptr(), keys.trades, py::list());
  put(cycle.ptr(), keys.batches, py::list());
  put(cycle.ptr(), keys.total_fees, zero_float());
  put(cycle.ptr(), keys.avg_slippage_bps, zero_float());

  py::object s = nv::steal(PyDict_New());
  put(s.ptr(), keys.bot, bot);
  put(s.ptr(), keys.status, status);
  for (PyObject* key : {keys.equity, keys.cash, keys.positions_value}) {
    put(s.ptr(), key, has_last ? get(last, key, zero_float()) : zero_float());
  }
  put(s.ptr(), keys.positions, std::move(positions));
  put(s.ptr(), keys.prices, std::move(prices));
  put(s.ptr(), keys.metrics, py::dict());
  put(s.ptr(), keys.recent_trades, py::list());
  put(s.ptr(), keys.last_cycle, cycle);
  put(s.ptr(), keys.equity_history, equity_history.ptr());
  put(s.ptr(), keys.updated_at, timestamp);
  return s;
}

py::object state(py::handle session_id, py::handle session_info, py::handle equity_history, py::handle trades,
                 py::handle snap) {
  py::object d = nv::steal(PyDict_New());
  put(d.ptr(), keys.session_id, session_id.ptr());
  put(d.ptr(), keys.session_info, session_info.ptr());
  put(d.ptr(), keys.equity_history, equity_history.ptr());
  put(d.ptr(), keys.trades, trades.ptr());
  put(d.ptr(), keys.snapshot, snap.ptr());
  return d;
}

py::object bot_dir(py::handle self) { return self.attr("log_dir"); }

void init_reader(py::handle self, py::handle bot_id, py::handle log_dir) {
  check_folder_name(bot_id, "bot_id");
  py::setattr(self, "bot_id", bot_id);
  py::setattr(self, "log_dir", path_of(log_dir, bot_id));
}

py::object empty_state(py::handle self) {
  py::list history;
  py::object snap = snapshot(self.attr("bot_id"), py::list(), keys.no_data, py::handle(), py::list(), py::dict(),
                             history);
  return state(Py_None, py::dict(), history, py::list(), snap);
}

py::list load_equity_history(py::handle session_dir) {
  py::list records;
  json_lines(path_of(session_dir, kEquityHistory), [&](py::handle record) {
    if (PyList_Append(records.ptr(), record.ptr()) < 0) throw py::error_already_set();
  });
  return records;
}

py::list load_trades(py::handle session_dir) {
  py::list rows;
  const bool whole = csv_rows(path_of(session_dir, kTrades), [&](py::object row) {
    if (PyList_Append(rows.ptr(), row.ptr()) < 0) throw py::error_already_set();
  });
  return whole ? rows : py::list();
}

// The last line that parses is the positions record: the lines before it
// need no parsing.
py::object load_latest_positions(py::handle session_dir) {
  auto bytes = file_bytes(path_of(session_dir, kPositions));
  if (!bytes) return py::dict();
  return nv::last_json_line(*bytes).value_or(py::dict());
}

py::object build_latest_snapshot(py::handle self, py::handle equity_history, py::handle positions_snapshot,
                                 py::handle session_info) {
  py::object last;
  if (py::len(equity_history) > 0) {
    last = equity_history[py::int_(-1)];
    json_object(last, "the last equity record");
  }
  json_object(positions_snapshot, "positions_snapshot");
  json_object(session_info, "session_info");
  return snapshot(self.attr("bot_id"), get(session_info, keys.symbols, py::list()), keys.restored, last,
                  get(positions_snapshot, keys.positions, py::list()), get(positions_snapshot, keys.prices, py::dict()),
                  equity_history);
}

py::object load_session_data(py::handle self, py::handle session_id) {
  check_folder_name(session_id, "session_id");
  py::object folder = path_of(bot_dir(self), session_id);
  if (!exists(folder)) return self.attr("_empty_state")();
  py::object info = json_file(path_of(folder, kSessionInfo)).value_or(py::dict());
  py::object history = self.attr("_load_equity_history")(folder);
  py::object trades = self.attr("_load_trades")(folder);
  py::object positions = self.attr("_load_latest_positions")(folder);
  py::object snap = self.attr("_build_latest_snapshot")(history, positions, info);
  return state(session_id, info, history, trades, snap);
}

// The fallback trade row of a bot-level trade row: the columns it takes
// under their dashboard names, "" or integer 0 when the header lacks one.
py::object fallback_trade(py::handle row) {
  py::object d = nv::steal(PyDict_New());
  put(d.ptr(), keys.timestamp, get(row, keys.timestamp, empty_text()));
  put(d.ptr(), keys.symbol, get(row, keys.symbol, empty_text()));
  put(d.ptr(), keys.side, get(row, keys.side, empty_text()));
  put(d.ptr(), keys.quantity, get(row, keys.quantity, int_zero()));
  put(d.ptr(), keys.price, get(row, keys.price, int_zero()));
  put(d.ptr(), keys.pnl_realized, get(row, keys.realized_pnl, int_zero()));
  put(d.ptr(), keys.commission, int_zero());
  put(d.ptr(), keys.note, empty_text());
  return d;
}

py::object load_file_telemetry_data(py::handle self) {
  py::object dir = bot_dir(self);
  py::list trades;
  // A malformed file keeps the rows read before the error.
  csv_rows(path_of(dir, kTrades), [&](py::object row) {
    if (PyList_Append(trades.ptr(), fallback_trade(row).ptr()) < 0) throw py::error_already_set();
  });

  py::list history;
  py::object metrics_file = path_of(dir, kMetrics);
  const std::string where = "each line of " + path_text(metrics_file);
  json_lines(metrics_file, [&](py::handle line) {
    json_object(line, where);
    py::object record = nv::steal(PyDict_New());
    put(record.ptr(), keys.timestamp, get(line, keys.timestamp, empty_text()));
    put(record.ptr(), keys.equity, get(line, keys.equity, zero_float()));
    put(record.ptr(), keys.cash, get(line, keys.cash, zero_float()));
    put(record.ptr(), keys.positions_value, get(line, keys.positions_value, zero_float()));
    if (PyList_Append(history.ptr(), record.ptr()) < 0) throw py::error_already_set();
  });

  const Py_ssize_t records = PyList_GET_SIZE(history.ptr());
  py::handle last = records > 0 ? py::handle(PyList_GET_ITEM(history.ptr(), records - 1)) : py::handle();
  py::object snap = snapshot(self.attr("bot_id"), py::list(), keys.restored, last, py::list(), py::dict(), history);
  return state(keys.file_telemetry, py::dict(), history, trades, snap);
}

py::object load_latest_session(py::handle self) {
  py::object dir = bot_dir(self);
  py::object pointer_file = path_of(dir, kActivePointer);
  if (auto pointer = json_file(pointer_file)) {
    json_object(*pointer, path_text(pointer_file));
    if (auto session_id = usable_session_id(*pointer)) {
      try {
        return self.attr("_load_session_data")(*session_id);
      } catch (py::error_already_set& e) {
        // A session whose files fail in these ways is dropped: the reader
        // goes on as with no pointer.
        py::object json_error = py::module_::import("json").attr("JSONDecodeError");
        if (!e.matches(json_error) && !e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_KeyError)) throw;
      }
    }
  }
  if (exists(dir)) return self.attr("_load_file_telemetry_data")();
  return self.attr("_empty_state")();
}

// A limit as a count of sessions: a whole number (the host's TypeError for
// anything else), refused below 0, beyond the largest count taken as it.
std::size_t checked_limit(py::handle limit) {
  py::object whole = nv::steal(PyNumber_Index(limit.ptr()));
  const Py_ssize_t n = PyNumber_AsSsize_t(whole.ptr(), nullptr);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 0) nv::raise_value_error("limit must be >= 0");
  return static_cast<std::size_t>(n);
}

py::list load_all_sessions(py::handle self, py::handle limit) {
  const std::size_t count = checked_limit(limit);
  py::list states;
  py::object registry = path_of(bot_dir(self), kRegistry);
  const std::string where = "each line of " + path_text(registry);

  std::vector<RegistrySession> sessions;
  std::vector<py::object> ids;
  std::unordered_set<std::string> seen;
  const bool found = json_lines(registry, [&](py::handle line) {
    json_object(line, where);
    auto session_id = usable_session_id(line);
    if (!session_id) return;
    std::string id_text = nv::utf8_pass(*session_id);
    if (!seen.insert(id_text).second) return;
    // The first line of a session gives its start time; one that is not text
    // counts as none.
    PyObject* start = PyDict_GetItemWithError(line.ptr(), keys.start_time);
    if (start == nullptr && PyErr_Occurred()) throw py::error_already_set();
    std::string start_text = (start != nullptr && PyUnicode_Check(start)) ? nv::utf8_pass(start) : std::string();
    sessions.push_back({std::move(start_text), std::move(id_text), ids.size()});
    ids.push_back(std::move(*session_id));
  });
  if (!found) return states;

  keep_newest(sessions, count);
  for (const RegistrySession& s : sessions) {
    py::object session_state = self.attr("_load_session_data")(ids[s.index]);
    if (nv::is_truthy(session_state[py::handle(keys.equity_history)])) states.append(session_state);
  }
  return states;
}

py::object make_reader_class(py::module_& m) {
  return nv::ClassBuilder(m, "SessionStateReader")
      .doc("Rebuilds the dashboard state of one bot from the files its sessions left in the bot\n"
           "directory, log_dir / bot_id.\n\n"
           "load_latest_session gives the state of the session the active-session pointer names, else\n"
           "the state of the bot-level telemetry files, else the empty state; load_all_sessions gives\n"
           "the states of the newest sessions of the registry that have an equity record. Every call\n"
           "reads the files afresh and builds new maps and lists; nothing is written.")
      .init("(self, bot_id: str, log_dir)", init_reader)
      .method("load_latest_session", "(self) -> Dict[str, Any]", load_latest_session,
                   "The state of the bot's latest session, or the bot-level telemetry state when no session\n"
                   "can be named, or the empty state when the bot directory is missing.")
      .method("load_all_sessions", "(self, limit: int = 10) -> List[Dict[str, Any]]", load_all_sessions,
                   "The states of the registry's `limit` newest sessions that have at least one equity\n"
                   "record, newest first (start time, then identifier, both descending).")
      .method("_load_session_data", "(self, session_id: str) -> Dict[str, Any]", load_session_data,
                   "The state of one session, or the empty state when its folder is missing.")
      .method("_load_equity_history", "(self, session_dir) -> List[Any]",
                   [](py::handle /*self*/, py::handle session_dir) { return load_equity_history(session_dir); },
                   "Every parsed line of the session's equity_history.jsonl, in file order.")
      .method("_load_trades", "(self, session_dir) -> List[Dict[str, Any]]",
                   [](py::handle /*self*/, py::handle session_dir) { return load_trades(session_dir); },
                   "The data rows of the session's trades.csv as maps of text; none when it is malformed.")
      .method("_load_latest_positions", "(self, session_dir) -> Dict[str, Any]",
                   [](py::handle /*self*/, py::handle session_dir) { return load_latest_positions(session_dir); },
                   "The last parsed line of the session's positions_snapshot.jsonl, or an empty map.")
      .method("_build_latest_snapshot",
                   "(self, equity_history, positions_snapshot, session_info) -> Dict[str, Any]", build_latest_snapshot,
                   "The snapshot of a session state.")
      .method("_load_file_telemetry_data", "(self) -> Dict[str, Any]", load_file_telemetry_data,
                   "The state rebuilt from the bot-level metrics.jsonl and trades.csv.")
      .method("_empty_state", "(self) -> Dict[str, Any]", empty_state, "The state of a bot with nothing to read.")
      .build();
}

}  // namespace qorvex::dashboard

PYBIND11_MODULE(state_reader, m) {
  m.doc() = "The dashboard state of a bot, rebuilt from its session files.";
  qorvex::dashboard::intern_keys();
  m.attr("SessionStateReader") = qorvex::dashboard::make_reader_class(m);
  py::list all;
  all.append("SessionStateReader");
  m.attr("__all__") = all;
}
