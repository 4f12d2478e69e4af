// Trader construction: the symbols, the cycle check against the exchange's
// bar interval, the strategy intake (an object as it is, a user class built
// with the symbols, a text through the strategy finder), the user strategy's
// on_start and its shim; and the two lifecycle calls get_metrics and stop.
#include <string>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"
#include "trader.hpp"

namespace qorvex::trader {

ModuleNames& names() {
  static ModuleNames* n = new ModuleNames();  // lives as long as the module
  return *n;
}

py::list upper_cased(py::handle symbols) {
  py::list upper;
  for (py::handle symbol : symbols) upper.append(symbol.attr("upper")());
  return upper;
}

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

// The bar interval when the settings give none.
constexpr long kDefaultAlignmentMinutes = 15;
constexpr const char* kFastCycleVariable = "VELQUIN_ALLOW_FAST_CYCLE";

// str(obj) as UTF-8, lone surrogates kept, for messages put together here.
std::string text_of(py::handle obj) { return nv::utf8_pass(py::str(obj)); }

bool derives_from(py::handle cls, py::handle base) {
  const int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool compares(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The variable's value lower-cased equals "1", "true" or "yes" exactly.
bool fast_cycle_allowed() {
  py::object value = py::module_::import("os").attr("environ").attr("get")(kFastCycleVariable, "0");
  py::object lowered = value.attr("lower")();
  for (const char* on : {"1", "true", "yes"}) {
    if (compares(lowered, py::str(on), Py_EQ)) return true;
  }
  return false;
}

const nv::Logger& logger() {
  static const nv::Logger* l = new nv::Logger(kModule);
  return *l;
}

}  // namespace

void run_user_hook(py::handle user_strategy, const char* hook) {
  std::optional<py::object> method = nv::find_attr(user_strategy, hook);
  if (!method) return;
  try {
    (*method)();
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    // Construction (or the session's end) goes on; the record says that the
    // strategy's own set-up or clean-up did not finish.
    const std::string cls = nv::utf8_pass(py::type::handle_of(user_strategy).attr("__name__"));
    logger().log_with_error(nv::LogLevel::warning,
                            "Strategy " + cls + "." + hook + "() failed and was skipped: " +
                                nv::error_type_name(e) + ": " + nv::error_text(e),
                            e);
  }
}

void validate_cycle_minutes(py::handle self, py::handle cycle_minutes) {
  py::object settings = names().settings.get();
  py::object alignment = nv::attr_or(settings, "alignment_minutes", py::int_(kDefaultAlignmentMinutes));
  py::int_ one(1);
  py::object floor = compares(alignment, one, Py_GT) ? alignment : py::object(one);
  const bool allowed = fast_cycle_allowed();
  if (compares(cycle_minutes, floor, Py_LT) && !allowed) {
    const std::string message = "cycle_minutes=" + text_of(cycle_minutes) + " is shorter than the PSX bar interval (" +
                                text_of(floor) + "m). Set " + kFastCycleVariable +
                                "=1 if you really need sub-interval testing.";
    nv::raise_with_args(PyExc_ValueError, py::make_tuple(nv::str_from_utf8_pass(message)));
  }
}

py::object load_strategy(py::handle self, py::handle strategy) {
  py::object user = names().strategy.get();
  if (is_instance(strategy, user) || is_instance(strategy, names().base_strategy.get())) {
    return py::reinterpret_borrow<py::object>(strategy);
  }
  if (PyType_Check(strategy.ptr()) && derives_from(strategy, user)) {
    return py::reinterpret_borrow<py::object>(strategy)(py::arg("symbols") = self.attr("symbols"));
  }
  if (PyUnicode_Check(strategy.ptr())) {
    return names().load_strategy(strategy, py::arg("symbols") = self.attr("symbols"));
  }
  // The type's own text: for a class, its metaclass.
  const std::string message = "Invalid strategy type: " + text_of(py::type::handle_of(strategy));
  nv::raise_with_args(PyExc_ValueError, py::make_tuple(nv::str_from_utf8_pass(message)));
}

void init_trader(py::handle self, py::handle strategy, py::handle symbols, py::handle cycle_minutes,
                 py::handle initial_cash, py::handle position_notional, py::handle bot_id, py::dict kwargs) {
  py::setattr(self, "symbols", upper_cased(symbols));
  py::setattr(self, "bot_id", bot_id);
  for (const char* name : {"_strategy_instance", "_engine", "_backtest_engine", "_dashboard_handle"}) {
    py::setattr(self, name, py::none());
  }

  // Nothing of the strategy is touched before the cycle check has passed.
  self.attr("_validate_cycle_minutes")(cycle_minutes);
  py::object loaded = self.attr("_load_strategy")(strategy);

  if (is_instance(loaded, names().strategy.get())) {
    py::setattr(self, "_strategy_instance", loaded);
    run_user_hook(loaded, "on_start");
    py::object shim = names().strategy_shim(loaded);
    py::setattr(self, "_adapter", shim);
    py::setattr(self, "_strategy", shim);
  } else {
    py::setattr(self, "_adapter", py::none());
    py::setattr(self, "_strategy", loaded);
  }

  py::dict config;
  config["cycle_minutes"] = cycle_minutes;
  config["initial_cash"] = initial_cash;
  config["position_notional"] = position_notional;
  if (PyDict_Update(config.ptr(), kwargs.ptr()) != 0) throw py::error_already_set();
  py::setattr(self, "_config", config);
}

py::object get_metrics(py::handle self) {
  py::object engine = self.attr("_engine");
  if (engine.is_none()) return py::none();
  py::object history = engine.attr("metrics_history");
  if (!nv::is_truthy(history)) return py::none();
  return history[py::int_(-1)];
}

void stop(py::handle self) {
  py::object engine = self.attr("_engine");
  if (!engine.is_none()) engine.attr("stop")();
}

}  // namespace qorvex::trader
