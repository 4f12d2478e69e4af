// qorvex.trader_core.execution.paper_wallet: one bot's paper account in a
// small JSON file, so that a stopped paper session can resume from the same
// balance. The wallet stores what it is given; it computes nothing.
#include "paper_wallet.hpp"

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
using qn::Args;
using qorvex::wallet::Value;

namespace {

// ---------------------------------------------------------------------------
// File-system steps

// Path.exists(): false for the errors that mean "not there", the error itself
// for anything else.
bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
  qn::raise_os_error(err, path);
}

// ---------------------------------------------------------------------------
// Host objects <-> the file's value tree

std::string int_text(py::handle i) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) return qn::int_repr(v);
  // Beyond 64 bits: int.__repr__, as the host's json writes ints.
  PyObject* r = PyLong_Type.tp_repr(i.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// A dict key as the host's json turns keys into strings.
std::string key_text(py::handle k) {
  if (PyUnicode_Check(k.ptr())) return qn::utf8_pass(k);
  if (PyFloat_Check(k.ptr())) return qorvex::wallet::float_token(PyFloat_AS_DOUBLE(k.ptr()));
  if (k.ptr() == Py_True) return "true";
  if (k.ptr() == Py_False) return "false";
  if (k.is_none()) return "null";
  if (PyLong_Check(k.ptr())) return int_text(k);
  qn::raise_type_error("keys must be str, int, float, bool or None, not " + type_name(k));
}

class ToValue {
 public:
  Value convert(py::handle o) {
    PyObject* p = o.ptr();
    if (PyUnicode_Check(p)) return Value::of_string(qn::utf8_pass(o));
    if (p == Py_None) return Value::null();
    if (p == Py_True || p == Py_False) return Value::of_bool(p == Py_True);
    if (PyLong_Check(p)) return Value::of_int_text(int_text(o));
    if (PyFloat_Check(p)) return Value::of_float(PyFloat_AS_DOUBLE(p));
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Marker mark(*this, p);
      Value v = Value::array();
      py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(p, "expected a sequence"));
      if (!seq) throw py::error_already_set();
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      for (Py_ssize_t k = 0; k < n; ++k) v.items.push_back(convert(PySequence_Fast_GET_ITEM(seq.ptr(), k)));
      return v;
    }
    if (PyDict_Check(p)) {
      Marker mark(*this, p);
      Value v = Value::object();
      py::list items = py::reinterpret_steal<py::list>(PyMapping_Items(p));
      if (!items) throw py::error_already_set();
      for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        std::string key = key_text(kv[0]);
        v.members.emplace_back(std::move(key), convert(kv[1]));
      }
      return v;
    }
    qn::raise_type_error("Object of type " + std::string(Py_TYPE(p)->tp_name) + " is not JSON serializable");
  }

 private:
  std::unordered_set<const PyObject*> open_;
  struct Marker {
    ToValue& self;
    const PyObject* p;
    Marker(ToValue& s, const PyObject* obj) : self(s), p(obj) {
      if (!self.open_.insert(p).second) qn::raise_value_error("Circular reference detected");
    }
    ~Marker() { self.open_.erase(p); }
  };
};

py::object to_host(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return py::none();
    case Value::Kind::Bool: return py::bool_(v.boolean);
    case Value::Kind::Int: {
      PyObject* i = PyLong_FromString(v.text.c_str(), nullptr, 10);
      if (!i) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(i);
    }
    case Value::Kind::Float: return py::float_(v.real);
    // Lone surrogates travel in their three-byte form, as the reader gives them.
    case Value::Kind::String: return qn::str_from_utf8_pass(v.text);
    case Value::Kind::Array: {
      py::list out;
      for (const auto& item : v.items) out.append(to_host(item));
      return out;
    }
    case Value::Kind::Object: {
      py::dict out;
      for (const auto& [key, member] : v.members) out[to_host(Value::of_string(key))] = to_host(member);
      return out;
    }
  }
  return py::none();
}

// dataclasses.asdict's copy: dicts, lists and tuples copied all the way
// down, anything else but an immutable scalar through copy.deepcopy.
py::object copied(py::handle o) {
  PyObject* p = o.ptr();
  if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
    return py::reinterpret_borrow<py::object>(o);
  if (PyDict_Check(p)) {
    py::object out = py::type::handle_of(o)();
    for (auto kv : py::reinterpret_borrow<py::dict>(o)) out[copied(kv.first)] = copied(kv.second);
    return out;
  }
  if (PyList_Check(p)) {
    py::list items;
    for (py::handle item : o) items.append(copied(item));
    return py::type::handle_of(o)(items);
  }
  if (PyTuple_Check(p)) {
    py::list items;
    for (py::handle item : o) items.append(copied(item));
    return py::type::handle_of(o)(items);
  }
  return py::module_::import("copy").attr("deepcopy")(o);
}

// ---------------------------------------------------------------------------
// The module's collaborators, looked up at call time so that replacing the
// module attribute works as it would for a Python module.

qn::PatchPoint log_line_point;
qn::PatchPoint now_tz_point;
qn::PatchPoint state_class_point;

void log_line(const std::string& message) { log_line_point(message); }

py::object now_iso() { return now_tz_point().attr("isoformat")(); }

py::object state_class() { return state_class_point.get(); }

std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

// ---------------------------------------------------------------------------
// PaperWalletState

constexpr const char* kFields[] = {"user_id", "bot_id", "cash", "positions",
                                   "equity", "last_update", "account_id", "initial_capital"};

py::object state_to_dict(py::handle self) {
  py::dict out;
  for (const char* f : kFields) out[f] = copied(self.attr(f));
  return out;
}

// cls(**data), with the host's TypeError texts for a missing or unknown key.
py::object state_from_dict(py::handle cls, py::handle data) {
  py::dict kwargs;
  if (PyDict_Check(data.ptr())) {
    kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(data.ptr()));
  } else if (PyObject_HasAttrString(data.ptr(), "keys")) {
    if (PyDict_Merge(kwargs.ptr(), data.ptr(), 1) != 0) throw py::error_already_set();
  } else {
    qn::raise_type_error(py::str(cls.attr("__qualname__")).cast<std::string>() +
                         ".from_dict() argument after ** must be a mapping, not " + type_name(data));
  }
  PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------
// PaperWalletManager

struct LoadFailure {
  std::string message;
};

// Reads and parses the file; LoadFailure carries the reason of a file that
// cannot be read or parsed.
py::object read_state(const std::string& path) {
  std::string bytes;
  if (auto err = qn::read_whole_file(path, bytes)) throw LoadFailure{err->text()};
  std::string decode_error;
  if (!qorvex::wallet::valid_utf8(bytes, decode_error)) throw LoadFailure{decode_error};
  Value doc;
  try {
    doc = qorvex::wallet::parse(bytes);
  } catch (const qorvex::wallet::ParseError& e) {
    throw LoadFailure{e.message};
  }
  return state_from_dict(state_class(), to_host(doc));
}

py::object load_account(py::handle self) {
  py::object account_file = self.attr("account_file");
  std::string path = qn::fs_path(account_file);
  if (!path_exists(path)) return py::none();
  py::object state;
  try {
    state = read_state(path);
  } catch (const LoadFailure& f) {
    log_line("[WARN] Failed to load account state from " + text_of(account_file) + ": " + f.message);
    return py::none();
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;
    log_line("[WARN] Failed to load account state from " + text_of(account_file) + ": " + qn::error_text(e));
    return py::none();
  }
  py::object stored = state.attr("bot_id");
  py::object own = self.attr("bot_id");
  if (stored.not_equal(own)) {
    log_line("[WARN] Loaded account state has bot_id=" + text_of(stored) + ", expected " + text_of(own) +
             ". State mismatch - returning None.");
    return py::none();
  }
  return state;
}

void save_account(py::handle self, py::handle cash, py::handle positions, py::handle equity, py::handle account_id,
                  py::handle initial_capital) {
  py::object existing_initial_capital = py::none();
  if (initial_capital.is_none()) {
    py::object existing = self.attr("load_account")();
    if (!existing.is_none()) existing_initial_capital = existing.attr("initial_capital");
  }
  py::object last_update = now_iso();
  py::object capital = initial_capital.is_none() ? existing_initial_capital
                                                  : py::reinterpret_borrow<py::object>(initial_capital);
  py::object account_file = self.attr("account_file");
  try {
    Value doc = Value::object();
    ToValue conv;
    auto put = [&](const char* key, py::handle v) { doc.members.emplace_back(key, conv.convert(v)); };
    put("user_id", self.attr("user_id"));
    put("bot_id", self.attr("bot_id"));
    put("cash", cash);
    put("positions", positions);
    put("equity", equity);
    put("last_update", last_update);
    put("account_id", account_id);
    put("initial_capital", capital);
    // Nothing touches the file until the whole text exists; the text then
    // replaces the old file in one step.
    std::string text = qorvex::wallet::dump_indented(doc);
    if (auto err = qn::replace_file_atomically(qn::fs_path(account_file), text))
      log_line("[WARN] Failed to save account state to " + text_of(account_file) + ": " + err->text());
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;
    log_line("[WARN] Failed to save account state to " + text_of(account_file) + ": " + qn::error_text(e));
  }
}

// format(cash, ",.0f") as the host formats it.
std::string grouped_whole(py::handle cash) {
  if (PyFloat_CheckExact(cash.ptr())) return qn::format_float(PyFloat_AS_DOUBLE(cash.ptr()), ",.0f");
  return py::reinterpret_steal<py::str>(PyObject_Format(cash.ptr(), py::str(",.0f").ptr())).cast<std::string>();
}

py::object reset_account(py::handle self, py::handle initial_cash) {
  py::object cash = initial_cash.is_none() ? py::object(self.attr("default_cash"))
                                           : py::reinterpret_borrow<py::object>(initial_cash);
  py::object state = state_class()(self.attr("user_id"), self.attr("bot_id"), cash, py::dict(), cash, now_iso(),
                                   py::none(), cash);
  self.attr("save_account")(cash, py::dict(), cash, py::arg("initial_capital") = cash);
  log_line("[INFO] Reset paper account for " + text_of(self.attr("user_id")) + "/" + text_of(self.attr("bot_id")) +
           ": cash=" + grouped_whole(cash));
  return state;
}

py::object account_summary(py::handle self) {
  py::object state = self.attr("load_account")();
  py::dict out;
  if (state.is_none()) {
    out["user_id"] = self.attr("user_id");
    out["cash"] = self.attr("default_cash");
    out["positions"] = py::dict();
    out["equity"] = self.attr("default_cash");
    out["exists"] = false;
    return out;
  }
  for (const char* f : {"user_id", "cash", "positions", "equity", "last_update"}) out[f] = state.attr(f);
  out["exists"] = true;
  return out;
}

void init_manager(py::handle self, py::handle user_id, py::handle bot_id, py::handle data_dir,
                  py::handle default_cash) {
  self.attr("user_id") = user_id;
  self.attr("bot_id") = bot_id;
  py::object dir = py::module_::import("pathlib").attr("Path")(data_dir);
  self.attr("data_dir") = dir;
  if (auto err = qn::make_directories(qn::fs_path(dir))) qn::raise_os_error(err->error_number, err->filename);
  std::string user_text = text_of(user_id), bot_text = text_of(bot_id);
  for (const std::string* t : {&user_text, &bot_text}) {
    // The wallet file lies directly in data_dir: no separator, and no NUL,
    // which the file system would silently cut the name at.
    if (t->find('/') != std::string::npos)
      qn::raise_value_error("Wallet identifiers must not contain a path separator: " + qn::str_repr(*t));
    if (t->find('\0') != std::string::npos) qn::raise_value_error("embedded null byte");
  }
  py::str file_name(user_text + "-" + bot_text + ".json");
  PyObject* joined = PyNumber_TrueDivide(dir.ptr(), file_name.ptr());
  if (!joined) throw py::error_already_set();
  self.attr("account_file") = py::reinterpret_steal<py::object>(joined);
  self.attr("default_cash") = default_cash;
}

}  // namespace

PYBIND11_MODULE(paper_wallet, m) {
  m.doc() = "Paper-trading wallet kept in a JSON file per user and bot.";
  log_line_point = qn::PatchPoint::bind(m, "log_line", "qorvex.trader_core.utils");
  now_tz_point = qn::PatchPoint::bind(m, "now_tz", "qorvex.trader_core.utils");
  state_class_point = qn::PatchPoint(m, "PaperWalletState");

  py::object state = qn::DataclassBuilder(m, "PaperWalletState")
                         .doc("Snapshot of a paper account as the wallet file holds it.")
                         .field("user_id", "str")
                         .field("bot_id", "str")
                         .field("cash", "float")
                         .field("positions", "Dict[str, Dict[str, float]]")
                         .field("equity", "float")
                         .field("last_update", "str")
                         .field("account_id", "Optional[str]", py::none())
                         .field("initial_capital", "Optional[float]", py::none())
                         .method("to_dict", "(self)", state_to_dict)
                         .classmethod("from_dict", "(cls, data)", state_from_dict)
                         .build();

  py::object default_dir = py::module_::import("pathlib").attr("Path")("user_data/accounts");
  py::dict defaults;
  defaults["_DEFAULT_DATA_DIR"] = default_dir;
  py::object manager =
      qn::ClassBuilder(m, "PaperWalletManager")
          .doc("Keeper of one user's bot wallet file.")
          .init("(self, user_id='default', bot_id='default', data_dir=_DEFAULT_DATA_DIR, default_cash=1000000.0)",
                init_manager, {}, defaults)
          .method("load_account", "(self)", load_account,
                  "The stored state, or None when there is none or it cannot be used.")
          .method("save_account", "(self, cash, positions, equity, account_id=None, initial_capital=None)",
                  save_account,
                  "Rewrites the wallet file; a failure is printed, not raised.")
          .method("reset_account", "(self, initial_cash=None)",
                  reset_account,
                  "Starts the wallet afresh with the given or the default cash.")
          .method("get_account_summary", "(self)", account_summary)
          .build();

  m.attr("PaperWalletManager") = manager;
  m.attr("PaperWalletState") = state;
  py::list all;
  all.append("PaperWalletManager");
  all.append("PaperWalletState");
  m.attr("__all__") = all;
}
