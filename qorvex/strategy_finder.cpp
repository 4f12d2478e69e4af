// qorvex.strategy_finder: turns what a user names as a strategy (a strategy
// object, a strategy class, a key of the built-in registry, the path of a
// strategy source file, or a dotted module path ending in a class name) into
// a ready strategy object, and holds the process-wide registry
// BUILTIN_STRATEGIES.
//
// Loading a file or a module is the host's own machinery (importlib, the
// module table, pathlib for the resolved path); the finder decides what to
// load and how to construct it. Strategy, InternalBaseStrategy, the registry
// and the two loaders are read from the module's attributes at each call, so
// replacing one of them works as it would in Python.
#include <dlfcn.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/paths.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::strategy_finder {

namespace py = pybind11;
namespace nv = qorvex::native;

// --- the logic -------------------------------------------------------------------

// The module-table entry a strategy source file is executed under.
constexpr const char* kFileModuleName = "strategy_module";

// The built-in registry at load: key and class, in this order.
struct Builtin {
  const char* key;
  const char* class_name;
};
constexpr Builtin kBuiltins[] = {
    {"sma_momentum", "SMAMomentumStrategy"},
    {"dual_sma_momentum", "DualSMAMomentumStrategy"},
    {"rsi_momentum", "RSIMomentumStrategy"},
    {"macd_crossover", "MACDCrossoverStrategy"},
    {"bollinger_band_reversal", "BollingerBandReversalStrategy"},
    {"vwap_reversion", "VWAPReversionStrategy"},
    {"stochastic", "StochasticStrategy"},
    {"williams_r", "WilliamsRStrategy"},
    {"cci", "CCIStrategy"},
    {"atr_breakout", "ATRBreakoutStrategy"},
    {"obv_momentum", "OBVMomentumStrategy"},
    {"opening_range_breakout", "OpeningRangeBreakoutStrategy"},
    {"gap_strategy", "GapStrategy"},
    {"vwap_reversion_trend", "VWAPIntradayStrategy"},
    {"time_of_day_momentum", "TimeOfDayMomentumStrategy"},
};

// Where the 15 classes and their base come from, tried in this order.
struct Source {
  const char* package;
  const char* base_module;
};
constexpr Source kPackaged{"qorvex.trader_core.strategies", "qorvex.trader_core.strategies.base"};
constexpr Source kTopLevel{"trader_core.strategies", "trader_core.strategies.base"};

// The keys as the not-found message lists them: each between single quotes
// as it is (not its repr), ", " between them, the whole in brackets.
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + keys[i] + "'";
  }
  return out + "]";
}

std::string not_found_message(std::string_view text, const std::vector<std::string>& keys) {
  return "Strategy '" + std::string(text) + "' not found. Available built-in strategies: " + key_list(keys);
}

// The folder two levels above this module's own file (the folder that holds
// the package folder), symbolic links resolved. The module's __file__ is not
// set yet while its init runs, so the file is the shared object this code
// was loaded from.
std::optional<std::string> folder_above_package() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&folder_above_package), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return std::nullopt;
  return nv::path_dirname(nv::path_dirname(resolved));
}

// --- the Python face -------------------------------------------------------------

constexpr const char* kModule = "qorvex.strategy_finder";

// The module's names read at each call.
struct Names {
  nv::PatchPoint user_base, internal_base, registry, file_loader, module_loader;
};
Names& names() {
  static Names n;
  return n;
}
void bind_names(py::module_& m) {
  names() = Names{nv::PatchPoint(m, "Strategy"), nv::PatchPoint(m, "InternalBaseStrategy"),
                  nv::PatchPoint(m, "BUILTIN_STRATEGIES"), nv::PatchPoint(m, "load_strategy_from_file"),
                  nv::PatchPoint(m, "load_strategy_from_module")};
}
py::object user_base() { return names().user_base.get(); }
py::object internal_base() { return names().internal_base.get(); }
py::object registry() { return names().registry.get(); }

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
// issubclass(cls, base): the host's TypeError for a `cls` that is no class.
bool derives_from(py::handle cls, py::handle base) {
  const int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool is_class(py::handle obj) { return PyType_Check(obj.ptr()); }
bool is_strategy_class(py::handle cls) { return derives_from(cls, user_base()) || derives_from(cls, internal_base()); }

py::object call_with(py::handle callable, const py::tuple& args, const py::dict& kwargs) {
  return nv::steal(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// The plain form: the extra keywords alone.
py::object construct_plain(py::handle cls, const py::dict& kwargs) { return call_with(cls, py::tuple(), kwargs); }

// The user form: `symbols` (the caller's list, or a new empty one when none
// or an empty one is given) ahead of the extra keywords.
py::object construct_user(py::handle cls, py::handle symbols, const py::dict& kwargs) {
  py::dict all;
  all["symbols"] = nv::is_truthy(symbols) ? py::reinterpret_borrow<py::object>(symbols) : py::object(py::list());
  if (PyDict_Update(all.ptr(), kwargs.ptr()) != 0) throw py::error_already_set();
  return call_with(cls, py::tuple(), all);
}

// The user form for a class derived from Strategy, the plain form otherwise.
py::object construct(py::handle cls, py::handle symbols, const py::dict& kwargs) {
  return derives_from(cls, user_base()) ? construct_user(cls, symbols, kwargs) : construct_plain(cls, kwargs);
}

// `loader(spec, symbols=symbols, **kwargs)`.
py::object delegate(const nv::PatchPoint& loader, py::handle spec, py::handle symbols, const py::dict& kwargs) {
  py::dict all;
  all["symbols"] = symbols;
  if (PyDict_Update(all.ptr(), kwargs.ptr()) != 0) throw py::error_already_set();
  return call_with(loader.get(), py::make_tuple(spec), all);
}

// str(obj) as UTF-8, lone surrogates (file names that are not UTF-8) included.
std::string text_of(py::handle obj) { return nv::utf8_pass(py::str(obj)); }

// `raise type(message)` for a message composed from such texts.
[[noreturn]] void fail(PyObject* type, const std::string& message) {
  nv::raise_with_args(type, py::make_tuple(nv::str_from_utf8_pass(message)));
}

std::vector<std::string> registry_keys() {
  std::vector<std::string> keys;
  for (py::handle key : registry()) keys.push_back(text_of(key));
  return keys;
}

// A text that exists as a file-system entry whose last suffix is ".py".
bool is_source_file(py::handle text) {
  py::object path = py::module_::import("pathlib").attr("Path")(text);
  return nv::is_truthy(path.attr("exists")()) && py::object(path.attr("suffix")).equal(py::str(".py"));
}

py::object load_strategy(py::handle spec, py::handle symbols, const py::dict& kwargs) {
  if (is_instance(spec, user_base()) || is_instance(spec, internal_base())) {
    return py::reinterpret_borrow<py::object>(spec);
  }
  if (is_class(spec)) {
    if (derives_from(spec, user_base())) return construct_user(spec, symbols, kwargs);
    if (derives_from(spec, internal_base())) return construct_plain(spec, kwargs);
    fail(PyExc_ValueError, "Strategy class must inherit from Strategy or BaseStrategy");
  }
  if (PyUnicode_Check(spec.ptr())) {
    py::object key = spec.attr("lower")();
    py::object reg = registry();
    const int known = PySequence_Contains(reg.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 1) return construct_plain(reg[key], kwargs);
    if (is_source_file(spec)) return delegate(names().file_loader, spec, symbols, kwargs);
    if (PyUnicode_FindChar(spec.ptr(), '.', 0, PyUnicode_GET_LENGTH(spec.ptr()), 1) >= 0) {
      return delegate(names().module_loader, spec, symbols, kwargs);
    }
    fail(PyExc_ValueError, not_found_message(text_of(spec), registry_keys()));
  }
  fail(PyExc_ValueError, "Invalid strategy specification: " + text_of(py::type::handle_of(spec)));
}

// The one class of a loaded file that derives from Strategy or BaseStrategy
// (the two bases themselves aside), defined there or imported.
py::object only_strategy_class(py::handle module, const std::string& where) {
  py::object user = user_base(), internal = internal_base();
  py::object found;
  for (py::handle name : py::module_::import("builtins").attr("dir")(module)) {
    py::object value = py::getattr(module, name);
    if (!is_class(value) || value.is(user) || value.is(internal)) continue;
    if (!derives_from(value, user) && !derives_from(value, internal)) continue;
    if (found)
      fail(PyExc_ValueError, "Multiple strategy classes found in " + where + ". Specify class_name parameter.");
    found = value;
  }
  if (!found) {
    fail(PyExc_ValueError,
         "No strategy class found in " + where + ". Define a class that inherits from Strategy or BaseStrategy.");
  }
  return found;
}

py::object load_strategy_from_file(py::handle file_path, py::handle symbols, py::handle class_name,
                                   const py::dict& kwargs) {
  py::object path = py::module_::import("pathlib").attr("Path")(file_path).attr("resolve")();
  const std::string where = text_of(path);
  if (!nv::is_truthy(path.attr("exists")())) {
    fail(PyExc_FileNotFoundError, "Strategy file not found: " + where);
  }
  py::module_ util = py::module_::import("importlib.util");
  py::object spec = util.attr("spec_from_file_location")(kFileModuleName, path);
  if (spec.is_none() || spec.attr("loader").is_none()) fail(PyExc_ValueError, "Could not load strategy from " + where);
  py::object module = util.attr("module_from_spec")(spec);
  // Entered before its code runs, and left there when that code fails.
  py::module_::import("sys").attr("modules")[kFileModuleName] = module;
  spec.attr("loader").attr("exec_module")(module);

  py::object cls;
  if (nv::is_truthy(class_name)) {
    auto named = nv::find_attr(module, class_name);
    if (!named) fail(PyExc_ValueError, "Class '" + text_of(class_name) + "' not found in " + where);
    cls = std::move(*named);
  } else {
    cls = only_strategy_class(module, where);
  }
  return construct(cls, symbols, kwargs);
}

py::object load_strategy_from_module(py::handle module_path, py::handle symbols, const py::dict& kwargs) {
  if (!PyUnicode_Check(module_path.ptr())) {
    // What `module_path.split(".")` raises for a value that is no text.
    module_path.attr("split")(".");
    nv::raise_type_error(std::string("module_path must be a str, not ") + Py_TYPE(module_path.ptr())->tp_name);
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(module_path.ptr());
  const Py_ssize_t dot = PyUnicode_FindChar(module_path.ptr(), '.', 0, length, -1);
  if (dot == -2) throw py::error_already_set();
  if (dot < 0) fail(PyExc_ValueError, "Invalid module path: " + text_of(module_path));
  py::object module_name = nv::steal(PyUnicode_Substring(module_path.ptr(), 0, dot));
  py::object class_name = nv::steal(PyUnicode_Substring(module_path.ptr(), dot + 1, length));
  py::object module = py::module_::import("importlib").attr("import_module")(module_name);
  py::object cls = py::getattr(module, class_name);
  return construct(cls, symbols, kwargs);
}

void register_strategy(py::handle name, py::handle strategy_class) {
  if (!is_class(strategy_class)) fail(PyExc_ValueError, "strategy_class must be a class");
  if (!is_strategy_class(strategy_class))
    fail(PyExc_ValueError, "strategy_class must inherit from Strategy or BaseStrategy");
  py::object key = name.attr("lower")();
  if (PyObject_SetItem(registry().ptr(), key.ptr(), strategy_class.ptr()) != 0) throw py::error_already_set();
}

py::list list_strategies() { return py::list(registry().attr("keys")()); }

// Binds the 15 classes and the base from `source`.
void bind_from(py::module_& m, const Source& source) {
  py::module_ package = py::module_::import(source.package);
  std::vector<py::object> classes;
  for (const Builtin& b : kBuiltins) classes.push_back(nv::import_from(package, b.class_name));
  py::object base = nv::import_from(py::module_::import(source.base_module), "BaseStrategy");
  for (size_t i = 0; i < std::size(kBuiltins); ++i) m.attr(kBuiltins[i].class_name) = classes[i];
  m.attr("InternalBaseStrategy") = base;
}

// The ImportError of `attempt`, or nothing when it succeeded; any
// other error reaches the importer as it is.
template <class F>
std::optional<py::error_already_set> import_error_of(F attempt) {
  try {
    attempt();
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return std::move(e);
  }
}

// The strategy classes from the package, else from a top-level
// "trader_core" package, else from one beside the package folder. When all
// three fail, the first error is raised, the later ones chained to it, so a
// strategies package that is broken shows its own cause.
void bind_strategy_classes(py::module_& m) {
  auto first = import_error_of([&] { bind_from(m, kPackaged); });
  if (!first) return;
  auto second = import_error_of([&] { bind_from(m, kTopLevel); });
  if (!second) return;
  if (auto folder = folder_above_package()) {
    py::str entry = nv::fs_text(*folder);
    py::list path = py::module_::import("sys").attr("path");
    if (!path.contains(entry)) path.insert(0, entry);
  }
  auto third = import_error_of([&] { bind_from(m, kTopLevel); });
  if (!third) return;
  // Chained as contexts, shown even where the import system raised "from None".
  py::object e1 = first->value(), e2 = second->value(), e3 = third->value();
  py::setattr(e3, "__context__", py::none());
  py::setattr(e2, "__context__", e3);
  py::setattr(e1, "__context__", e2);
  py::setattr(e2, "__suppress_context__", py::bool_(false));
  py::setattr(e1, "__suppress_context__", py::bool_(false));
  first->restore();
  throw py::error_already_set();
}

py::dict builtin_registry(py::module_& m) {
  py::dict reg;
  for (const Builtin& b : kBuiltins) reg[b.key] = m.attr(b.class_name);
  return reg;
}

}  // namespace qorvex::strategy_finder

PYBIND11_MODULE(strategy_finder, m) {
  namespace sf = qorvex::strategy_finder;
  namespace py = pybind11;
  namespace nv = qorvex::native;
  m.doc() = "Finds strategies by object, class, registry key, source file or dotted path; the built-in registry.";

  sf::bind_names(m);
  sf::bind_strategy_classes(m);
  m.attr("Strategy") = py::module_::import("qorvex.strategy").attr("Strategy");
  m.attr("BUILTIN_STRATEGIES") = sf::builtin_registry(m);

  py::dict scope;
  scope["Path"] = py::module_::import("pathlib").attr("Path");
  const std::string mod = sf::kModule;
  m.attr("load_strategy") = nv::function("load_strategy", "(strategy_spec: Any, symbols: Optional[List[str]] = None, **kwargs: Any) -> Any",
      [](py::handle strategy_spec, py::handle symbols, py::dict kwargs) {
        return sf::load_strategy(strategy_spec, symbols, kwargs);
      },
      "A ready strategy: a strategy object as it is, a strategy class constructed, or a text taken as "
      "a\n"
      "registry key (any letter case), then as an existing .py file, then as a dotted module path.\n\n"
      "strategy_spec: the strategy object, class, registry key, file path or "
      "'package.module.ClassName'.\n"
      "symbols: tickers for a user strategy's constructor (an empty list when None); built-in strategies take none.\n"
      "kwargs: further constructor arguments (parameters of the strategy).",
      mod);
  m.attr("load_strategy_from_file") = nv::function(
      "load_strategy_from_file",
      "(file_path: Union[str, Path], symbols: Optional[List[str]] = None, "
      "class_name: Optional[str] = None, **kwargs: Any) -> Any",
      [](py::handle file_path, py::handle symbols, py::handle class_name, py::dict kwargs) {
        return sf::load_strategy_from_file(file_path, symbols, class_name, kwargs);
      },
      "Executes a strategy source file as the module 'strategy_module' and constructs its strategy "
      "class\n"
      "(the one named by class_name, else the only one the file holds).\n\n"
      "file_path: the .py file.\n"
      "symbols: tickers for a user strategy's constructor (an empty list when None); built-in strategies take none.\n"
      "class_name: the class to construct; None for the only strategy class of the file.\n"
      "kwargs: further constructor arguments.",
      mod, scope);
  m.attr("load_strategy_from_module") = nv::function("load_strategy_from_module", "(module_path: str, symbols: Optional[List[str]] = None, **kwargs: Any) -> Any",
      [](py::handle module_path, py::handle symbols, py::dict kwargs) {
        return sf::load_strategy_from_module(module_path, symbols, kwargs);
      },
      "Imports 'package.module.ClassName' and constructs the class.\n\n"
      "module_path: the dotted path of the class.\n"
      "symbols: tickers for a user strategy's constructor (an empty list when None); built-in strategies take none.\n"
      "kwargs: further constructor arguments.", mod);
  m.attr("register_strategy") = nv::function("register_strategy", "(name: str, strategy_class: type) -> None",
      [](py::handle name, py::handle strategy_class) { sf::register_strategy(name, strategy_class); },
      "Adds a strategy class to BUILTIN_STRATEGIES under the lower-cased name (or replaces the class "
      "of that key).\n\n"
      "name: the registry key.\n"
      "strategy_class: the strategy class load_strategy constructs for that key.",
      mod);
  m.attr("list_strategies") = nv::function("list_strategies", "() -> List[str]", sf::list_strategies,
      "The registry's keys in registry order, as a new list.", mod);

  py::list all;
  for (const char* name : {"load_strategy", "load_strategy_from_file", "load_strategy_from_module", "register_strategy",
                           "list_strategies", "BUILTIN_STRATEGIES"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
