// qorvex.universe: the exchange's symbol universe from the reference file
// "indices_sectors_constituents.json": tickers, sectors and indices, and the
// expansion of a mixed list of names into tickers.
//
// The parsed file (the host's json, which keeps members in file order) is
// cached process-wide in the module attributes _ref_cache, _ref_cache_path and
// _ref_cache_mtime, replaced together; a query costs one stat of the
// remembered file.
#include <pybind11/pybind11.h>

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

constexpr const char* kRefFilename = "indices_sectors_constituents.json";
// Set once by the module's initialisation, which takes a reference of its own and never gives it
// back, so the pointer stays valid for the life of the process.
PyObject* g_module = nullptr;

// Read afresh at each call and not remembered in C++, so a value assigned to the attribute from
// Python is seen by the next query.
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

// The object is allocated on first use and never deleted, so no destructor runs at process exit,
// when the interpreter may already be gone.
const qn::Logger& logger() {
  static const qn::Logger* l = new qn::Logger(qn::Logger::module_attribute("qorvex.universe"));
  return *l;
}

// The module's `logger`, looked up at each record, so that a replaced logger
// receives the lines.
template <class F>
void log(qn::LogLevel level, F&& make) {
  logger().log(level, std::forward<F>(make));
}

// ---- names ---------------------------------------------------------------------

py::str as_text(py::handle v) { return v.is_none() ? py::str("") : py::str(v); }

// text.strip().upper() (or .upper().strip() when `upper_first`), as bytes:
// UTF-8 with lone surrogates (possible from JSON escapes) passed through, so
// that every text has a byte form with the same equality and substring rules.
std::string strip_upper(py::handle text) {
  // The ASCII test below is a macro that does not check the type, so text must be a str; both
  // callers convert to str first.
  PyObject* s = text.ptr();
  if (PyUnicode_IS_ASCII(s)) {
    Py_ssize_t n = 0;
    // The bytes belong to the str object, not to this function, so they are copied into out before
    // it returns.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    std::string out;
    qn::ascii_strip_upper(std::string_view(p, static_cast<size_t>(n)), out);
    return out;
  }
  // Full Unicode stripping and case mapping are the host's.
  return qn::utf8_pass(text.attr("strip")().attr("upper")().attr("strip")());
}

// The comparison key: stripped, upper-cased, without "-", "_" and " ".
std::string normalize(py::handle name) {
  // None becomes empty text here and so gives an empty key. Example: " kse-100 " becomes "KSE-100"
  // here and "KSE100" after the loop.
  std::string s = strip_upper(as_text(name));
  std::string out;
  out.reserve(s.size());
  // Working byte by byte cannot damage other characters, because in UTF-8 these three values never
  // occur inside a multi-byte sequence. Separators are dropped inside the name as well, so "Oil &
  // Gas" and "OIL_&_GAS" share the key "OIL&GAS".
  for (char c : s)
    if (c != '-' && c != '_' && c != ' ') out.push_back(c);
  return out;
}


// ---- the reference file ---------------------------------------------------------

py::dict empty_universe() {
  py::dict d;
  d["symbols"] = py::dict();
  d["sectors"] = py::dict();
  d["indices"] = py::dict();
  return d;
}

std::optional<double> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // As os.stat's st_mtime: seconds plus nanoseconds * 1e-9, in double.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// "[Errno N] message: 'path'", the text of the host's OSError.
std::string os_error_text(int err, py::handle path) {
  // With a str as path, repr adds the quotes, as in "[Errno 2] No such file or directory:
  // '/app/data/x.json'".
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py::repr(path).cast<std::string>();
}

// Signals that one candidate is unusable. load_reference catches this type and moves on to the
// next path; other exceptions leave the search.
struct ReadFailure {
  std::string message;
};

// Returns the whole content or throws ReadFailure. The descriptor is closed on both ways out of
// the loop.
std::string read_file(const std::string& path, py::handle shown) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ReadFailure{os_error_text(errno, shown)};
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before data arrived is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and so change the reported cause.
      const int err = errno;
      ::close(fd);
      throw ReadFailure{os_error_text(err, shown)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The parsed file of a candidate; ReadFailure with the error's message otherwise.
py::object parse_candidate(const std::string& path, py::handle shown) {
  const std::string bytes = read_file(path, shown);
  try {
    // Strict decoding makes invalid UTF-8 raise, and the handler below turns an ordinary error
    // into a ReadFailure, just as it does for malformed JSON.
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text) throw py::error_already_set();
    py::object data = py::module_::import("json").attr("loads")(text);
    // Not a Python exception, so it passes the catch below untouched and reaches load_reference
    // with this message.
    if (!PyDict_Check(data.ptr())) throw ReadFailure{"top level of the reference JSON is not an object"};
    return data;
  } catch (py::error_already_set& e) {
    // Errors that is_ordinary_error does not accept go on to the caller and end the search for a
    // file.
    if (!qn::is_ordinary_error(e)) throw;
    throw ReadFailure{py::str(e.value()).cast<std::string>()};
  }
}

size_t member_count(py::handle data, const char* key) {
  // A borrowed reference, null when the key is absent. Used for the figures in the log line only.
  PyObject* v = PyDict_GetItemString(data.ptr(), key);
  if (!v) return 0;
  const Py_ssize_t n = PyObject_Length(v);
  if (n < 0) {
    // A value without a length, such as a number, leaves a TypeError pending; it must be cleared
    // or it would surface in a later, unrelated call.
    PyErr_Clear();
    return 0;
  }
  return static_cast<size_t>(n);
}

// The order is the priority, since load_reference stops at the first file that parses. For a
// module in /srv/a/b/qorvex, parents[0] is /srv/a/b, so parents[1] is /srv/a and parents[2] is
// /srv.
py::list candidate_paths() {
  py::object path_cls = py::module_::import("pathlib").attr("Path");
  py::list out;
  // The variable names the file itself, not its directory; an empty value counts as unset.
  if (const char* env = std::getenv("VELQUIN_UNIVERSE_JSON_PATH"); env && *env) out.append(path_cls(qn::fs_text(env)));
  py::object d = path_cls(module_attr("__file__")).attr("resolve")().attr("parent");
  py::object parents = d.attr("parents");
  // Indexing beyond the end of parents raises IndexError, so each use of parents[i] below requires
  // a depth of at least i + 1.
  const size_t depth = py::len(parents);
  py::str name(kRefFilename);
  auto join = [&](py::object base, const char* a, const char* b) {
    return base.attr("joinpath")(a, b, name);
  };
  if (depth >= 2) out.append(join(parents[py::int_(1)], "velquin-backend", "data"));
  if (depth >= 3) out.append(join(parents[py::int_(2)], "velquin-backend", "data"));
  if (depth >= 2) out.append(join(parents[py::int_(1)], "app", "data"));
  // Added without a condition, so the list is never empty.
  out.append(path_cls("/app/data").attr("joinpath")(name));
  return out;
}

// Passing None as path or mtime keeps the data from being reused: load_reference then searches the
// candidates again at the next query.
void set_cache(py::object data, py::object path, py::object mtime) {
  py::handle m(g_module);
  m.attr("_ref_cache") = std::move(data);
  m.attr("_ref_cache_path") = std::move(path);
  m.attr("_ref_cache_mtime") = std::move(mtime);
}

// Returns the cached object itself while the remembered file keeps its modification time,
// otherwise the first candidate that parses. With force the cache test is skipped.
py::object load_reference(bool force) {
  py::object cache = module_attr("_ref_cache");
  py::object cached_path = module_attr("_ref_cache_path");
  if (!force && !cache.is_none() && !cached_path.is_none()) {
    // Just the remembered path is checked here. A file that appears at an earlier candidate is
    // noticed when the remembered one changes or vanishes, or when force is given.
    if (auto mtime = mtime_of(qn::fs_path(cached_path))) {
      py::object remembered = module_attr("_ref_cache_mtime");
      // Any difference counts, so a file replaced by one with an older time is reloaded too. The
      // type is checked first because the attribute can be set from Python and the AS_DOUBLE macro
      // does not check it.
      if (!remembered.is_none() && PyFloat_Check(remembered.ptr()) && PyFloat_AS_DOUBLE(remembered.ptr()) == *mtime)
        return cache;
    }
  }
  for (py::handle candidate : candidate_paths()) {
    py::str shown(candidate);
    const std::string path = qn::fs_path(candidate);
    struct stat st {};
    // A permission error is let through, so that the attempt to open the file fails and its cause
    // gets a debug line.
    if (::stat(path.c_str(), &st) != 0 && errno != EACCES) continue;  // absent: no line
    try {
      py::object data = parse_candidate(path, shown);
      const auto mtime = mtime_of(path);
      // The loop's handle does not own the path, so a reference is taken for the cache. Without an
      // mtime None is stored, and the next query reads the file again.
      set_cache(data, py::reinterpret_borrow<py::object>(candidate),
                mtime ? py::object(py::float_(*mtime)) : py::object(py::none()));
      log(qn::LogLevel::info, [&] {
        return "universe: loaded " + path + " (" + std::to_string(member_count(data, "symbols")) +
               " symbols, " + std::to_string(member_count(data, "sectors")) + " sectors, " +
               std::to_string(member_count(data, "indices")) + " indices)";
      });
      return data;
    } catch (const ReadFailure& f) {
      log(qn::LogLevel::debug, [&] { return "universe: failed reading " + path + ": " + f.message; });
    }
  }
  log(qn::LogLevel::warning,
      [] { return std::string("universe: reference JSON not found in any candidate path; returning empty universe"); });
  py::dict empty = empty_universe();
  // No path is remembered, so each later query probes the candidates again and picks up a file
  // that has been put in place meanwhile; until then each one logs the warning.
  set_cache(empty, py::none(), py::none());
  return empty;
}

// ---- queries ---------------------------------------------------------------------------

// A member object of the universe (symbols, sectors, indices); an absent or
// misshapen member reads as empty.
py::dict member(const char* key) {
  // The dict returned below is the cached object and not a copy, so callers must not change it.
  py::object data = load_reference(false);
  PyObject* v = PyDict_Check(data.ptr()) ? PyDict_GetItemString(data.ptr(), key) : nullptr;
  if (v && PyDict_Check(v)) return py::reinterpret_borrow<py::dict>(v);
  return py::dict();
}

py::list sorted_keys(const char* key) {
  // Building a list from the key view makes a new object, so the sort in place leaves the cached
  // file order alone.
  py::list keys = py::list(member(key).attr("keys")());
  if (PyList_Sort(keys.ptr()) != 0) throw py::error_already_set();
  return keys;
}

// The entries of a sector or index: each non-empty entry as upper-case text.
py::list members_of(py::handle array) {
  // A value that is neither list nor tuple gives an empty list. Order and duplicates are kept:
  // ["ogdc", "", null, "OGDC"] gives OGDC twice; resolve_universe removes repeats itself.
  py::list out;
  if (!PyList_Check(array.ptr()) && !PyTuple_Check(array.ptr())) return out;
  for (py::handle entry : array) {
    if (!qn::is_truthy(entry)) continue;
    py::str text(entry);
    if (PyUnicode_IS_ASCII(text.ptr())) {
      std::string s = text.cast<std::string>();
      qn::ascii_upper_in_place(s);
      out.append(py::str(s));
    } else {
      out.append(text.attr("upper")());
    }
  }
  return out;
}

// First member of `group` whose normalised name equals k; with `substring`, a
// second pass takes the first whose name contains k or is contained in it.
py::list lookup(const char* group, py::handle name, bool substring) {
  // The equality pass runs over the whole group before the substring pass, so an exact name wins
  // even when a partial match stands earlier in the file.
  py::dict members = member(group);
  const std::string k = normalize(name);
  for (auto [key, value] : members)
    if (normalize(key) == k) return members_of(value);
  // An empty key is contained in every name and would select the first member, so it is kept out.
  // Example: "bank" gives BANK, which is found in COMMERCIALBANKS; the reverse test lets a longer
  // input match a shorter name.
  if (substring && !k.empty()) {
    for (auto [key, value] : members) {
      const std::string n = normalize(key);
      if (n.find(k) != std::string::npos || k.find(n) != std::string::npos) return members_of(value);
    }
  }
  return py::list();
}

// Normalises the keys one after another until one matches, so an unknown name costs a pass over
// the whole group. k must already be normalised.
bool has_normalized_key(const py::dict& members, const std::string& k) {
  for (auto item : members)
    if (normalize(item.first) == k) return true;
  return false;
}

bool is_known_symbol(py::handle name) { return has_normalized_key(member("symbols"), normalize(name)); }

py::object classify(py::handle name) {
  // Loaded once and shared by the three tests, so one answer never mixes two versions of the file.
  py::object data = load_reference(false);
  const std::string k = normalize(name);
  if (k.empty()) return py::none();
  auto group = [&](const char* key) {
    PyObject* v = PyDict_Check(data.ptr()) ? PyDict_GetItemString(data.ptr(), key) : nullptr;
    return (v && PyDict_Check(v)) ? py::reinterpret_borrow<py::dict>(v) : py::dict();
  };
  // The order decides when a key occurs in several groups: symbol before sector before index.
  // Whole keys are compared, so part of a sector name gives None.
  if (has_normalized_key(group("symbols"), k)) return py::str("symbol");
  if (has_normalized_key(group("sectors"), k)) return py::str("sector");
  if (has_normalized_key(group("indices"), k)) return py::str("index");
  return py::none();
}

py::list resolve_universe(py::handle symbols) {
  py::list result;
  if (symbols.is_none()) return result;
  // Holds the texts already in result; the list keeps the order of first occurrence.
  py::set seen;
  auto add = [&](py::handle value) {
    py::str text(value);
    // The key keeps "-", "_" and inner spaces, unlike normalize, so a ticker comes out in the
    // caller's spelling: " abc-d " gives "ABC-D" even when it was recognised as ABCD.
    py::object key = PyUnicode_IS_ASCII(text.ptr()) ? py::object(qn::str_from_utf8_pass(strip_upper(text)))
                                                    : py::object(text.attr("upper")().attr("strip")());
    if (py::len(key) == 0 || seen.contains(key)) return;
    seen.add(key);
    result.append(key);
  };
  for (py::handle entry : symbols) {
    if (entry.is_none()) continue;
    if (py::len(py::str(entry).attr("strip")()) == 0) continue;
    py::object c = classify(entry);
    if (!c.is_none() && c.cast<std::string>() == "sector") {
      for (py::handle s : lookup("sectors", entry, true)) add(s);
    } else if (!c.is_none() && c.cast<std::string>() == "index") {
      for (py::handle s : lookup("indices", entry, false)) add(s);
    } else {
      // Known tickers and unrecognised names both land here, so an unknown name stays in the
      // result as upper-case text. Example: [" ogdc ", None, "OGDC", "foo"] gives OGDC, FOO.
      add(entry);
    }
  }
  return result;
}

}  // namespace

// ---- bindings ---------------------------------------------------------------------------

PYBIND11_MODULE(universe, m) {
  py::module_::import("qorvex._native");
  m.doc() = "The exchange's symbol universe: tickers, sectors and indices from the reference file.";
  g_module = m.inc_ref().ptr();
  m.attr("_REF_FILENAME") = kRefFilename;
  m.attr("logger") = qn::Logger("qorvex.universe").get();
  // These must exist before the first query, because load_reference reads them without a default
  // and a missing attribute would raise.
  m.attr("_ref_cache") = py::none();
  m.attr("_ref_cache_path") = py::none();
  m.attr("_ref_cache_mtime") = py::none();

  // The name-taking queries have no defaults: a missing argument is the
  // host's TypeError; None counts as empty text.
  const std::string mod = "qorvex.universe";
  m.attr("list_symbols") = qn::function(
      "list_symbols", "() -> List[str]", [] { return sorted_keys("symbols"); },
      "The tickers of the reference file, upper case, sorted.", mod);
  m.attr("list_sectors") = qn::function(
      "list_sectors", "() -> List[str]", [] { return sorted_keys("sectors"); },
      "The sector names of the reference file, sorted.", mod);
  m.attr("list_indices") = qn::function(
      "list_indices", "() -> List[str]", [] { return sorted_keys("indices"); },
      "The index names of the reference file (\"KSE100\", ...), sorted.", mod);
  m.attr("get_sector_symbols") = qn::function(
      "get_sector_symbols", "(name)", [](py::handle name) { return lookup("sectors", name, true); },
      "The tickers of the sector a name denotes (exact, then partial match).", mod);
  // No substring pass here: "KSE" does not select KSE100, whereas a sector query accepts a part of
  // the name.
  m.attr("get_index_symbols") = qn::function(
      "get_index_symbols", "(name)", [](py::handle name) { return lookup("indices", name, false); },
      "The tickers of the index a name denotes (exact match).", mod);
  m.attr("is_known_symbol") = qn::function(
      "is_known_symbol", "(name)", is_known_symbol,
      "Whether `name` (a ticker, any case, surrounding spaces ignored) is a ticker of the reference file.", mod);
  m.attr("classify") = qn::function(
      "classify", "(name)", classify,
      "What `name` denotes in the reference file: \"symbol\" (a ticker), \"sector\" or \"index\" "
      "(case and surrounding spaces ignored), or None when it is none of them.", mod);
  m.attr("resolve_universe") = qn::function(
      "resolve_universe", "(symbols)", resolve_universe,
      "`symbols` (an iterable of tickers, sector names and index names; None and blank entries skipped) "
      "expanded into a list of upper-case tickers, the first occurrence of each kept.", mod);
  m.attr("_normalize") = qn::function(
      "_normalize", "(name)", [](py::handle name) { return qn::str_from_utf8_pass(normalize(name)); }, {}, mod);
  m.def("_candidate_paths", &candidate_paths);
  // force=True rereads the file even when its modification time has not changed.
  m.def("_load_reference", &load_reference, py::arg("force") = false);
}
