// qorvex.trader_core.execution.paper_wallet: one bot's paper account in a
// small JSON file, so that a stopped paper session can resume from the same
// balance. The wallet stores what it is given; it computes nothing.
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/json_text.hpp"
#include "qorvex/native/nested.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"
#include "qorvex/native/utf8.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
namespace json = qorvex::native::json;
using json::Value;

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

// dataclasses.asdict's copy: dicts, lists and tuples copied all the way
// down, anything else but an immutable scalar through copy.deepcopy. A value
// nested deeper than the host walks, or holding itself, is refused.
py::object copied(qn::NestedWalk& walk, py::handle o) {
  PyObject* p = o.ptr();
  if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
    return py::reinterpret_borrow<py::object>(o);
  if (PyDict_Check(p)) {
    qn::NestedWalk::Level level(walk, p);
    py::object out = py::type::handle_of(o)();
    for (auto kv : py::reinterpret_borrow<py::dict>(o)) out[copied(walk, kv.first)] = copied(walk, kv.second);
    return out;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    qn::NestedWalk::Level level(walk, p);
    py::list items;
    for (py::handle item : o) items.append(copied(walk, item));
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

// str(o) for a line of the log; a name that is not UTF-8 (os.fsdecode's
// surrogate escapes) is shown with backslash escapes.
std::string text_of(py::handle o) { return qn::display_text(o); }

// ---------------------------------------------------------------------------
// PaperWalletState

constexpr const char* kFields[] = {"user_id", "bot_id", "cash", "positions",
                                   "equity", "last_update", "account_id", "initial_capital"};

py::object state_to_dict(py::handle self) {
  py::dict out;
  qn::NestedWalk walk;
  for (const char* f : kFields) out[f] = copied(walk, self.attr(f));
  return out;
}

// cls(**data), with the host's TypeError texts for a missing or unknown key.
py::object state_from_dict(py::handle cls, py::handle data) {
  py::dict kwargs;
  if (PyDict_Check(data.ptr())) {
    kwargs = qn::steal(PyDict_Copy(data.ptr()));
  } else if (PyObject_HasAttrString(data.ptr(), "keys")) {
    if (PyDict_Merge(kwargs.ptr(), data.ptr(), 1) != 0) throw py::error_already_set();
  } else {
    qn::raise_type_error(py::str(cls.attr("__qualname__")).cast<std::string>() +
                         ".from_dict() argument after ** must be a mapping, not " + Py_TYPE(data.ptr())->tp_name);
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
  if (!qn::valid_utf8(bytes, decode_error)) throw LoadFailure{decode_error};
  Value doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::ParseError& e) {
    throw LoadFailure{e.message};
  }
  return state_from_dict(state_class(), json::to_python(doc));
}

py::object load_account(py::handle self) {
  py::object account_file = self.attr("account_file");
  std::string path = qn::os_path(account_file);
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
    auto put = [&](const char* key, py::handle v) { doc.members.emplace_back(key, json::from_python(v)); };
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
    std::string text = json::dump_indented(doc);
    if (auto err = qn::replace_file_atomically(qn::os_path(account_file), text))
      log_line("[WARN] Failed to save account state to " + text_of(account_file) + ": " + err->text());
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;
    log_line("[WARN] Failed to save account state to " + text_of(account_file) + ": " + qn::error_text(e));
  }
}

// format(cash, ",.0f") as the host formats it; the host's error for a value
// it cannot format so.
std::string grouped_whole(py::handle cash) {
  if (PyFloat_CheckExact(cash.ptr())) return qn::format_float(PyFloat_AS_DOUBLE(cash.ptr()), ",.0f");
  return qn::display_text(qn::steal(PyObject_Format(cash.ptr(), py::str(",.0f").ptr())));
}

py::object reset_account(py::handle self, py::handle initial_cash) {
  py::object cash = initial_cash.is_none() ? py::object(self.attr("default_cash"))
                                           : py::reinterpret_borrow<py::object>(initial_cash);
  // The figure of the reset line first: a cash that cannot be formatted as a
  // number is refused before the file is touched.
  const std::string shown = grouped_whole(cash);
  py::object state = state_class()(self.attr("user_id"), self.attr("bot_id"), cash, py::dict(), cash, now_iso(),
                                   py::none(), cash);
  self.attr("save_account")(cash, py::dict(), cash, py::arg("initial_capital") = cash);
  log_line("[INFO] Reset paper account for " + text_of(self.attr("user_id")) + "/" + text_of(self.attr("bot_id")) +
           ": cash=" + shown);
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
  if (auto err = qn::make_directories(qn::os_path(dir))) qn::raise_os_error(err->error_number, err->filename);
  // The wallet file lies directly in data_dir; identifiers of any type name it
  // by their text, which becomes bytes as the host encodes file names.
  py::str user_str(user_id), bot_str(bot_id);
  qn::check_name_in_folder(user_str, "user_id", qn::NameUse::file_part);
  qn::check_name_in_folder(bot_str, "bot_id", qn::NameUse::file_part);
  py::object file_name = qn::steal(PyUnicode_FromFormat("%U-%U.json", user_str.ptr(), bot_str.ptr()));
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
                         .method("to_dict", "(self)", state_to_dict,
                                 "The state as the dict the wallet file holds (the fields by name).")
                         .classmethod("from_dict", "(cls, data)", state_from_dict,
                                      "A state from the dict the wallet file holds.\n\n"
                                      "data: a dict with the fields by name (user_id, bot_id, cash, positions, equity, last_update; "
                                      "account_id and initial_capital optional).")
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
                  "Rewrites the wallet file; a failure is printed, not raised.\n\n"
                  "cash: the cash balance, PKR.\n"
                  "positions: a dict from ticker to its position figures (quantity, average price, ...).\n"
                  "equity: cash plus positions at market, PKR.\n"
                  "account_id: the backend account the wallet belongs to; None for none.\n"
                  "initial_capital: the cash the account started with, PKR; None keeps it unrecorded.")
          .method("reset_account", "(self, initial_cash=None)",
                  reset_account,
                  "Starts the wallet afresh with the given or the default cash; returns the new state.\n\n"
                  "initial_cash: the starting cash in PKR; None for the manager's default_cash.")
          .method("get_account_summary", "(self)", account_summary,
                  "A dict of the account: user_id, cash, positions, equity and 'exists' (False, with the default "
                  "cash, when no wallet file is stored yet).")
          .build();

  m.attr("PaperWalletManager") = manager;
  m.attr("PaperWalletState") = state;
  py::list all;
  all.append("PaperWalletManager");
  all.append("PaperWalletState");
  m.attr("__all__") = all;
}
