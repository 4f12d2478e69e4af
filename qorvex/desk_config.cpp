// qorvex.desk_config: the configuration record of a trading client, DeskConfig,
// its client mode TradingMode (BACKTEST or PAPER; not the data-source mode of
// qorvex.data.feed_mode), and the path of the client's local store file.
//
// The store folder is three directories up from the module's file, then
// data/store; the file is named after the bot with ".db". The module's
// __file__ is read at each call.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/paths.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::desk_config {

namespace py = pybind11;
namespace nv = qorvex::native;

// --- the logic -------------------------------------------------------------------

constexpr const char* kDefaultName = "default";
constexpr const char* kSuffix = ".db";

// The folder of the store files, from the module file's path: its folder,
// that folder's parent and the parent's parent, then data/store.
std::string store_folder(std::string_view module_file) {
  const std::string top = nv::path_dirname(nv::path_dirname(nv::path_dirname(module_file)));
  return nv::path_join(nv::path_join(top, "data"), "store");
}

// --- the Python face -------------------------------------------------------------

// The chosen name: the argument when non-empty, else the record's bot_id when
// non-empty, else "default"; as text, the way an f-string writes it.
py::str chosen_name(py::handle record, py::handle bot_id) {
  py::object name = nv::is_truthy(bot_id) ? py::reinterpret_borrow<py::object>(bot_id) : record.attr("bot_id");
  if (!nv::is_truthy(name)) return py::str(kDefaultName);
  return nv::steal(PyObject_Format(name.ptr(), nullptr));
}

// The name becomes a file name inside the store folder: a name that would
// reach another place ("..", a separator, a NUL) is refused before any
// folder is made.
void check_store_name(const py::str& name) { nv::check_name_in_folder(name, "bot_id", nv::NameUse::file); }

py::str get_store_path(const nv::PatchPoint& module_file, py::handle record, py::handle bot_id) {
  py::str name = chosen_name(record, bot_id);
  check_store_name(name);
  const std::string folder = store_folder(nv::fs_path(module_file.get()));
  if (auto err = nv::make_directories(folder)) nv::raise_os_error(err->error_number, err->filename);
  py::str head = nv::fs_text(nv::path_join(folder, ""));
  return nv::steal(PyUnicode_Concat(nv::steal(PyUnicode_Concat(head.ptr(), name.ptr())).ptr(), py::str(kSuffix).ptr()));
}

py::object make_mode(py::module_& m) {
  return nv::EnumBuilder(m, "TradingMode")
      .mixin(py::module_::import("builtins").attr("str"))
      .doc("Mode of a trading client; each member is also the text of its value.")
      .member("BACKTEST", "BACKTEST")
      .member("PAPER", "PAPER")
      .build();
}

py::object make_config(py::module_& m, py::handle mode) {
  static nv::PatchPoint module_file(m, "__file__");
  return nv::DataclassBuilder(m, "DeskConfig")
      .doc("Configuration of a trading client.")
      .field("queue_orders", "bool", false)
      .field("check_exchange_hours", "bool", true)
      .field("bot_id", "Optional[str]", py::none())
      .field("user_id", "Optional[str]", "default")
      .field("mode", py::reinterpret_borrow<py::object>(mode), mode.attr("PAPER"))
      .field("allow_short", "bool", false)
      .method(
          "get_store_path", "(self, bot_id: Optional[str] = None) -> str",
          [](py::handle self, py::handle bot_id) { return get_store_path(module_file, self, bot_id); },
          "The path of the client's store file: <store folder>/<bot_id>.db, the argument winning over\n"
          "the record's bot_id and \"default\" when both are empty; the folder is made when missing.")
      .build();
}

}  // namespace qorvex::desk_config

PYBIND11_MODULE(desk_config, m) {
  namespace dc = qorvex::desk_config;
  namespace py = pybind11;
  m.doc() = "The configuration record of a trading client and its mode.";
  py::object mode = dc::make_mode(m);
  m.attr("TradingMode") = mode;
  m.attr("DeskConfig") = dc::make_config(m, mode);
  py::list all;
  all.append("DeskConfig");
  all.append("TradingMode");
  m.attr("__all__") = all;
}
