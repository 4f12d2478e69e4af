// qorvex.trader_core.execution.session_keeper: the TradingSession record and
// SessionKeeper, which keeps a bot's sessions on disk.
//
// Layout under the bot directory (log directory / bot identifier):
//   sessions.jsonl                   one compact session map per line, appended
//   active_session.json              the most recently started session
//   <session id>/session_info.json   the latest state of that session
//
// JSON text is the host's json.dumps (compact for the registry lines, indent=2
// for the two whole files), so the bytes are exactly the host's. The two whole
// files are replaced atomically and each registry line goes out in one append,
// so a crash leaves either the old or the new file, and at worst one torn last
// line, which listings skip with a warning.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/nested.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/random.hpp"
#include "qorvex/native/text.hpp"
#include "qorvex/native/text_lines.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// --- the logic -------------------------------------------------------------------

constexpr const char* kModuleName = "qorvex.trader_core.execution.session_keeper";
constexpr const char* kSessionsFile = "sessions.jsonl";
constexpr const char* kActivePointer = "active_session.json";
// Joined to a session folder by start_session and by info_file; the two must agree, or a started
// session could not be found again.
constexpr const char* kSessionInfo = "session_info.json";

// The order here is the key order of the session map and so of the JSON text. Each name must be an
// attribute of the record, and from_dict hands the same names back to the class as keyword
// arguments, so this list and the fields in make_session_class have to change together.
const char* const kFields[] = {"session_id", "bot_id", "start_time", "end_time",
                               "mode",       "initial_cash", "symbols", "config"};

// The session identifier: the UTC start time as "%Y%m%d_%H%M%S", "_", and the
// first 8 characters of a random version-4 UUID.
std::string session_identifier(int64_t start_us) {
  // A start at 2024-03-05 14:07:09 gives "20240305_140709_" followed by eight hex digits. With
  // four-digit years the names sort by start time down to the second.
  const nv::LocalTime t = nv::us_to_civil(start_us);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d_", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  // The first eight characters are the UUID's first group, so they hold no hyphen. They tell apart
  // sessions started within the same second.
  return std::string(stamp) + nv::uuid4_text().substr(0, 8);
}

// --- the Python face -------------------------------------------------------------

nv::Logger& logger() {
  // Built on the first call and shared afterwards.
  static nv::Logger log(kModuleName);
  return log;
}

// Importing again just returns the module Python already has loaded, so no reference needs to be
// held in a static here.
py::module_ json_module() { return py::module_::import("json"); }
py::object path_type() { return py::module_::import("pathlib").attr("Path"); }
// str(path) for a console line or a log record; a name that is not UTF-8
// (os.fsdecode's surrogate escapes) is shown with backslash escapes.
std::string path_text(py::handle path) { return nv::display_text(path); }

[[noreturn]] void raise_file_error(const nv::FileError& err) { nv::raise_os_error(err.error_number, err.filename); }

// A fresh copy of a field value, as dataclasses.asdict copies: containers
// member by member, everything else through copy.deepcopy (the immutable
// atoms as they are). A value nested deeper than the host walks, or holding
// itself, is refused.
py::object copy_value(nv::NestedWalk& walk, py::handle v) {
  PyObject* o = v.ptr();
  // The exact checks matter: a subclass of str, int, list or dict fails them and goes to deepcopy,
  // which keeps its type. Plain atoms are immutable, so sharing them is enough.
  if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o)) {
    return py::reinterpret_borrow<py::object>(v);
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // Lives until this branch returns, so it spans the recursive calls for the items.
    nv::NestedWalk::Level level(walk, o);
    py::list items;
    for (py::handle item : v) items.append(copy_value(walk, item));
    // A tuple cannot be filled in place, so its items are gathered in a list first.
    if (PyTuple_CheckExact(o)) return py::tuple(items);
    return items;
  }
  if (PyDict_CheckExact(o)) {
    nv::NestedWalk::Level level(walk, o);
    py::dict out;
    // Keys are copied too, since a tuple key may hold objects that need a deep copy.
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[copy_value(walk, kv.first)] = copy_value(walk, kv.second);
    return out;
  }
  // An object that cannot be copied raises here, and the exception travels through to_dict to its
  // caller.
  return py::module_::import("copy").attr("deepcopy")(v);
}

// TradingSession.to_dict: the session map.
py::dict session_map(py::handle self) {
  // Copies all fields in kFields order and then overwrites the times with ISO text. Assigning to
  // an existing key keeps its place, so the order of the JSON keys does not change.
  py::dict d;
  nv::NestedWalk walk;
  for (const char* f : kFields) d[f] = copy_value(walk, self.attr(f));
  d["start_time"] = py::str(nv::isoformat_py(self.attr("start_time")));
  py::object end = self.attr("end_time");
  // A running session keeps None, which json writes as null.
  if (!end.is_none()) d["end_time"] = py::str(nv::isoformat_py(end));
  return d;
}

// TradingSession.from_dict: a record from a parsed session map.
py::object session_from_map(py::handle cls, py::handle data) {
  if (!PyDict_Check(data.ptr())) {
    // PyMapping_Check alone is also true for lists, because they support subscripting; asking for
    // keys as well rules them out.
    if (!PyMapping_Check(data.ptr()) || !py::hasattr(data, "keys")) {
      nv::raise_type_error(std::string("from_dict() takes a map, not ") + Py_TYPE(data.ptr())->tp_name);
    }
  }
  // Works on a shallow copy, because the times are replaced below and the caller's map must stay
  // as it was.
  PyObject* copy = PyDict_Check(data.ptr()) ? PyDict_Copy(data.ptr())
                                            : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), data.ptr());
  if (copy == nullptr) throw py::error_already_set();
  py::dict d = py::reinterpret_steal<py::dict>(copy);
  // A KeyError on purpose: get_active_session turns it into None, and get_all_sessions into a
  // skipped line.
  if (!d.contains("start_time")) nv::raise_key_error("start_time");
  d["start_time"] = nv::fromisoformat_310_py(d["start_time"]);
  if (d.contains("end_time")) {
    py::object end = d["end_time"];
    // None and zero-length text both stand for a session without an end. A missing key is not
    // filled in here; the class is then called without it.
    bool empty_text = PyUnicode_Check(end.ptr()) && PyUnicode_GET_LENGTH(end.ptr()) == 0;
    if (end.is_none() || empty_text) {
      d["end_time"] = py::none();
    } else {
      d["end_time"] = nv::fromisoformat_310_py(end);
    }
  }
  // The remaining keys go to the class as keyword arguments, so it decides about missing or
  // unknown ones. Calling cls gives a subclass its own instances.
  return cls(**d);
}

// Without an indent json writes no line break, and breaks inside strings become escapes, so one
// map is exactly one line. The registry format depends on that.
std::string dumps_compact(py::handle obj) { return json_module().attr("dumps")(obj).cast<std::string>(); }
std::string dumps_indented(py::handle obj) {
  return json_module().attr("dumps")(obj, py::arg("indent") = 2).cast<std::string>();
}

// The helper reports failure through its return value, where an engaged optional means an error;
// here that becomes a Python exception.
void replace_file(py::handle path, const std::string& text) {
  if (auto err = nv::replace_file_atomically(nv::os_path(path), text)) raise_file_error(*err);
}

// The caller supplies the line break as part of the line, so that both go out in the same append.
void append_line(py::handle path, const std::string& line) {
  if (auto err = nv::append_to_file(nv::os_path(path), line)) raise_file_error(*err);
}

bool path_exists(py::handle path) { return path.attr("exists")().cast<bool>(); }

// The file's text, or nothing when it is not there (any other failure, and
// text that is not UTF-8, reach the caller).
std::optional<py::str> read_text(py::handle path) {
  std::string bytes;
  if (auto err = nv::read_whole_file(nv::os_path(path), bytes)) {
    // Covers a file that disappears between the caller's path_exists check and this read, and
    // treats it like one that never existed.
    if (err->error_number == ENOENT) return std::nullopt;
    raise_file_error(*err);
  }
  // Returns a new reference, or null with UnicodeDecodeError set; the steal below takes over the
  // reference without counting it again.
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// JSONDecodeError is a ValueError, but the match is on the narrower class, so a
// UnicodeDecodeError, also a ValueError, is not taken for bad JSON.
bool is_json_error(const py::error_already_set& e) { return e.matches(json_module().attr("JSONDecodeError")); }

// The record class as the module holds it now (replacing it is honoured).
py::object session_class() {
  static nv::PatchPoint cls(kModuleName, "TradingSession");
  return cls.get();
}

py::object session_dir(py::handle self, py::handle session_id) {
  // Checked before the join, because pathlib lets an absolute right-hand part replace log_dir
  // altogether.
  nv::check_name_in_folder(session_id, "session_id", nv::NameUse::folder);
  return path_type()(self.attr("log_dir"), session_id);
}

// Goes through the Python attribute and not the C++ function, so a subclass that overrides
// get_session_dir is honoured. With the built-in method, ids read from the pointer file get the
// name check too.
py::object info_file(py::handle self, py::handle session_id) {
  return path_type()(self.attr("get_session_dir")(session_id), kSessionInfo);
}

void init_keeper(py::handle self, py::handle bot_id, py::handle log_dir) {
  nv::check_name_in_folder(bot_id, "bot_id", nv::NameUse::folder);
  // The log_dir attribute holds the bot's own folder, not the argument: log_dir "logs" and bot_id
  // "b1" give logs/b1, and all the other paths hang off that.
  py::object dir = path_type()(log_dir, bot_id);
  py::setattr(self, "bot_id", bot_id);
  py::setattr(self, "log_dir", dir);
  if (auto err = nv::make_directories(nv::os_path(dir))) raise_file_error(*err);
  py::setattr(self, "sessions_file", path_type()(dir, kSessionsFile));
  py::setattr(self, "active_pointer", path_type()(dir, kActivePointer));
  // Nothing is loaded at construction; get_active_session reads the pointer file when it is first
  // asked.
  py::setattr(self, "current_session", py::none());
}

py::object start_session(py::handle self, py::handle mode, py::handle initial_cash, py::handle symbols,
                         py::handle config) {
  // A single clock reading feeds both the identifier and start_time, so the two cannot disagree.
  const int64_t start_us = nv::now_us();
  py::object start = nv::datetime_to_py(start_us, "UTC");
  py::str session_id(session_identifier(start_us));
  // A missing or empty config becomes a new dict for this record alone. Otherwise the record holds
  // the caller's own object, while the map written out is a copy.
  py::object settings = nv::is_empty(config) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(config);
  py::object record = session_class()(py::arg("session_id") = session_id, py::arg("bot_id") = self.attr("bot_id"),
                                      py::arg("start_time") = start, py::arg("end_time") = py::none(),
                                      py::arg("mode") = mode, py::arg("initial_cash") = initial_cash,
                                      py::arg("symbols") = symbols, py::arg("config") = settings);

  // Every text is made before anything is written: a value that has no
  // JSON form (or is nested too deep, or holds itself) leaves the bot
  // directory as it was.
  py::object map = record.attr("to_dict")();
  const std::string info_text = dumps_indented(map);
  // The break ends the registry line; without it the next append would run on in the same line and
  // both would be unreadable.
  const std::string registry_line = dumps_compact(map) + "\n";
  py::dict pointer;
  pointer["session_id"] = session_id;
  // Reuses the ISO text from the map, so updated_at equals the session's start_time exactly.
  pointer["updated_at"] = map["start_time"];
  const std::string pointer_text = dumps_indented(pointer);

  // The writes run from the session's own folder outward: folder, info file, registry line,
  // pointer. Each step raises on failure, and the later ones are then not taken.
  py::object folder = self.attr("get_session_dir")(session_id);
  if (auto err = nv::make_directories(nv::os_path(folder))) raise_file_error(*err);
  nv::print_line("[SessionKeeper] Created session directory: " + path_text(folder));

  py::object info = path_type()(folder, kSessionInfo);
  replace_file(info, info_text);
  nv::print_line("[SessionKeeper] Wrote session info: " + path_text(info));

  py::object registry = self.attr("sessions_file");
  append_line(registry, registry_line);
  nv::print_line("[SessionKeeper] Appended to sessions registry: " + path_text(registry));

  // Written last, so the pointer names a session whose info file is already in place. If an
  // earlier step fails, it still names the previous session.
  py::object pointer_path = self.attr("active_pointer");
  replace_file(pointer_path, pointer_text);
  nv::print_line("[SessionKeeper] Updated active session pointer: " + path_text(pointer_path));

  // Set once all the writes have succeeded; after a failure the keeper holds what it held before.
  // The caller receives this same object, so end_session later sets end_time on it as well.
  py::setattr(self, "current_session", record);
  return record;
}

void end_session(py::handle self) {
  py::object record = self.attr("current_session");
  if (record.is_none()) return;
  // Set before the map is made, so that both texts below carry the end time.
  py::setattr(record, "end_time", nv::datetime_to_py(nv::now_us(), "UTC"));
  py::object map = record.attr("to_dict")();
  // Both texts are ready before the first write, so a value that has gained no JSON form since the
  // start leaves the files unchanged.
  const std::string info_text = dumps_indented(map);
  const std::string registry_line = dumps_compact(map) + "\n";
  replace_file(info_file(self, record.attr("session_id")), info_text);
  // Adds a second line for the same id and leaves the first alone. get_all_sessions keeps the last
  // line per id, so the pair is listed as one finished session.
  append_line(self.attr("sessions_file"), registry_line);
}

// The session the pointer names, loaded from its info file; None when there
// is nothing usable to load.
py::object get_active_session(py::handle self) {
  // A record already held wins, and the disk is not consulted.
  py::object held = self.attr("current_session");
  if (!held.is_none()) return held;
  py::object pointer_path = self.attr("active_pointer");
  if (!path_exists(pointer_path)) return py::none();
  try {
    auto text = read_text(pointer_path);
    if (!text) return py::none();
    py::object pointer = json_module().attr("loads")(*text);
    // Valid JSON need not be an object; a list or a number has no session_id to look up.
    if (!PyDict_Check(pointer.ptr())) return py::none();
    py::object session_id = pointer.attr("get")("session_id");
    // get returns None for a missing key, which fails the string test, so no separate check is
    // needed.
    if (!PyUnicode_Check(session_id.ptr()) || PyUnicode_GET_LENGTH(session_id.ptr()) == 0) return py::none();
    py::object info = info_file(self, session_id);
    if (!path_exists(info)) return py::none();
    auto info_text = read_text(info);
    if (!info_text) return py::none();
    py::object map = json_module().attr("loads")(*info_text);
    py::object record = session_class().attr("from_dict")(map);
    // Keeping the record makes later calls return the same object and lets end_session close a
    // session that an earlier process started.
    py::setattr(self, "current_session", record);
    return record;
  } catch (py::error_already_set& e) {
    // A vanished file, bad JSON or a missing key counts as no session. Other errors, such as a
    // denied read or undecodable text, go on to the caller.
    if (e.matches(PyExc_KeyError) || e.matches(PyExc_FileNotFoundError) || is_json_error(e)) return py::none();
    throw;
  }
}

// Every session of the registry once, in the state of its last line, newest
// start first.
py::list get_all_sessions(py::handle self) {
  py::list out;
  py::object registry = self.attr("sessions_file");
  if (!path_exists(registry)) return out;
  auto text = read_text(registry);
  if (!text) return out;
  // The lines below are views into this string, so it has to stay alive and unchanged for the
  // whole loop.
  std::string utf8 = text->cast<std::string>();
  py::object loads = json_module().attr("loads");
  py::object from_dict = session_class().attr("from_dict");
  std::vector<py::object> records, ids;
  size_t line_no = 0;
  for (std::string_view raw : nv::text_lines(utf8)) {
    // Counted before blank lines are skipped, so a warning gives the line's real position in the
    // registry.
    ++line_no;
    py::str line = py::str(raw.data(), raw.size()).attr("strip")();
    if (PyUnicode_GET_LENGTH(line.ptr()) == 0) continue;
    // Captures by reference, which holds because it is called only within the same turn of the
    // loop.
    auto skip = [&](const std::string& why) {
      logger().warning([&] {
        return "Skipped line " + std::to_string(line_no) + " of " + path_text(registry) + ": " + why;
      });
    };
    py::object map;
    try {
      map = loads(line);
    } catch (py::error_already_set& e) {
      // Only malformed JSON, such as a torn last line, is skipped; another error from loads ends
      // the listing.
      if (!is_json_error(e)) throw;
      skip("not valid JSON (" + nv::error_text(e) + ")");
      continue;
    }
    if (!PyDict_Check(map.ptr())) {
      skip("not a session map");
      continue;
    }
    py::object record;
    try {
      record = from_dict(map);
    } catch (py::error_already_set& e) {
      // KeyError and TypeError mean the map does not fit the record. Exceptions of other kinds are
      // passed on and end the listing.
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
      skip("not a session map (" + nv::error_type_name(e) + ": " + nv::error_text(e) + ")");
      continue;
    }
    py::object id = record.attr("session_id");
    // Drops the earlier record of the same id before the new one is appended, so lines A, B, A2
    // with A and A2 sharing an id leave B, A2. Walking backwards keeps the indexes still to be
    // visited valid after an erase, and both vectors are erased in step.
    for (size_t i = records.size(); i-- > 0;) {
      int same = PyObject_RichCompareBool(ids[i].ptr(), id.ptr(), Py_EQ);
      // The comparison runs Python code and returns -1 when that raised.
      if (same < 0) throw py::error_already_set();
      if (same) {
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    records.push_back(record);
    ids.push_back(id);
  }
  // Newest first; equal start times keep their order (a stable sort).
  std::vector<std::pair<py::object, py::object>> keyed;
  keyed.reserve(records.size());
  // The start times are fetched once here, so the sort does not look up attributes on each
  // comparison.
  for (auto& r : records) keyed.emplace_back(r.attr("start_time"), r);
  // Asking whether a is later than b puts the latest first: starts 1, 3, 2 come out as 3, 2, 1.
  // Equal times answer no both ways, as a strict ordering requires. Python refuses to order naive
  // against aware datetimes; that TypeError leaves the sort as an exception.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    int later = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    return later == 1;
  });
  for (auto& kr : keyed) out.append(kr.second);
  return out;
}

py::object make_session_class(py::module_& m) {
  py::object datetime = py::module_::import("datetime").attr("datetime");
  py::object optional_datetime = py::module_::import("typing").attr("Optional")[datetime];
  // Declares the fields under the names that session_map reads through kFields, and binds the two
  // conversion functions as methods. The builder receives datetime itself and Optional[datetime]
  // as real type objects, the other types as text.
  return nv::DataclassBuilder(m, "TradingSession")
      .doc("One run of one bot, from the engine's start-up to its stop.\n\n"
           "Times are aware UTC datetimes; end_time is None while the session runs. to_dict gives the\n"
           "session map written to the session files; from_dict reads one back.")
      .field("session_id", "str")
      .field("bot_id", "str")
      .field("start_time", datetime)
      .field("end_time", optional_datetime)
      .field("mode", "str")
      .field("initial_cash", "float")
      .field("symbols", "List[str]")
      .field("config", "Dict[str, Any]")
      .method("to_dict", "(self) -> Dict[str, Any]", session_map,
              "The session map written to the session files (times as ISO text).")
      .classmethod("from_dict", "(cls, data: Dict[str, Any])", session_from_map,
                   "A session read back from its session map.\n\n"
                   "data: the dict to_dict gives (session_id, bot_id, start_time, end_time, mode, initial_cash, "
                   "symbols, config).")
      .build();
}

// Ties the free functions above to a Python class; each takes self as a plain handle and keeps its
// state in Python attributes, with no C++ object behind it. The signature text and the function's
// parameters must list the same arguments in the same order.
py::object make_keeper_class(py::module_& m) {
  return nv::ClassBuilder(m, "SessionKeeper")
      .doc("Keeps the trading sessions of one bot on disk, under log_dir / bot_id.\n\n"
           "start_session writes the session folder with its session_info.json, a line of\n"
           "sessions.jsonl and active_session.json; end_session records the end time.")
      .init("(self, bot_id: str, log_dir)", init_keeper)
      .method("start_session",
              "(self, mode: str, initial_cash: float, symbols: List[str], "
              "config: Optional[Dict[str, Any]] = None)", start_session,
              "Starts a session now (UTC), writes its folder, session_info.json, a line of sessions.jsonl and "
              "active_session.json, and returns the TradingSession.\n\n"
              "mode: the trading mode of the run (\"LIVE\", \"WARM_START\", ...).\n"
              "initial_cash: the cash the run starts with, PKR.\n"
              "symbols: the tickers the run trades.\n"
              "config: the run's settings, stored with the session; None or empty stores {}. Nothing is "
              "written when a value has no JSON form.")
      .method("end_session", "(self) -> None", end_session,
              "Records the end time (now, UTC) of the running session in its info file and in sessions.jsonl; "
              "nothing without one.")
      .method("get_active_session", "(self)", get_active_session,
              "The running session, else the one active_session.json names, loaded from its info file; None "
              "when there is none usable.")
      .method("get_all_sessions", "(self)", get_all_sessions,
              "Every session recorded in sessions.jsonl (each at its latest line), latest start first.")
      .method("get_session_dir", "(self, session_id: str)", session_dir,
              "The folder of a session, under log_dir / bot_id.\n\n"
              "session_id: the session's identifier.")
      .method("get_latest_session", "(self)",
              [](py::handle self) -> py::object {
                // Reads and sorts the whole registry through the Python method, so an override
                // counts here too; the first item is the one with the latest start.
                py::object all = self.attr("get_all_sessions")();
                if (py::len(all) == 0) return py::none();
                return all[py::int_(0)];
              },
              "The session started last, or None.")
      .build();
}

}  // namespace

PYBIND11_MODULE(session_keeper, m) {
  m.doc() = "Trading session records and the session files of a bot.";
  // The attribute name has to stay "TradingSession", because session_class looks the record class
  // up in the module by that name.
  m.attr("TradingSession") = make_session_class(m);
  m.attr("SessionKeeper") = make_keeper_class(m);
  py::list all;
  all.append("TradingSession");
  all.append("SessionKeeper");
  m.attr("__all__") = all;
}
