// qorvex.trader_core.strategies.momentum: the nine indicator strategies as
// parameter records (dataclasses) on BaseStrategy.
#include <pybind11/pybind11.h>

#include "../signals.hpp"
#include "generate.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace mo = qorvex::trader_core::strategies::momentum;

namespace {


// Defines the Python strategy classes from a table of records. At import the module function
// fetches BaseStrategy, walks the records and has build turn each into a dataclass with its
// fields, construction step, input normaliser and generate_signals. Creating an instance later
// runs the record's construction step, which may compare two fields and then sets min_history_bars
// from the periods. Fields are read back as Python objects, so comparisons and sums follow
// Python's rules and raise Python's errors.
py::object field(py::handle self, const char* name) { return self.attr(name); }

bool at_least(py::handle a, py::handle b) {
  // The result is -1 when the comparison itself raises, for example a string against an int; that
  // exception is passed on rather than read as false.
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The construction step: an optional check of two fields, then min_history_bars.
void check_order(py::handle self, const char* first, const char* second, const char* message) {
  // Equality fails too: a fast and a slow period of 12 raise the error.
  if (at_least(field(self, first), field(self, second))) nv::raise_value_error(message);
}

void set_min_history(py::handle self, py::object bars) { py::setattr(self, "min_history_bars", bars); }

py::object plus(py::object a, py::object b) { return a + b; }

// The three close variants need the same column and all expose _ensure_close; they differ only in
// the error text used when it is missing.
enum class Normaliser { close_sma, close_rsi, close_macd, ohlc, close_volume };

using Generate = py::object (*)(py::handle, py::handle);

// A record on BaseStrategy: fields, the class flag, the construction step,
// the input operation and generate_signals, in that order.
struct Record {
  const char* name;
  const char* doc;
  // The order here is the field order of the dataclass, and so the order of positional arguments
  // to its constructor.
  std::vector<std::pair<const char*, py::object>> ints_and_reals;  // field, default
  bool has_symbol;
  // A std::function rather than a plain pointer, since period_plus_two returns a lambda that
  // captures a field name.
  std::function<void(py::handle)> post_init;
  Normaliser normaliser;
  Generate generate;
};

// The docstring of generate_signals: what it returns and the columns the
// class's normaliser needs.
std::string generate_signals_doc(Normaliser n) {
  std::string columns;
  // There is no default branch. A new Normaliser value needs a case here and in build; without
  // them the text would name no columns and the class would get no normaliser method.
  switch (n) {
    case Normaliser::close_sma:
    case Normaliser::close_rsi:
    case Normaliser::close_macd:
      columns = "a 'close' column (or 'price')";
      break;
    case Normaliser::ohlc:
      columns = "a 'close' column (or 'price') and 'high' and 'low' (taken from the close when missing)";
      break;
    case Normaliser::close_volume:
      columns = "a 'close' column (or 'price') and 'volume' (shares traded in the bar)";
      break;
  }
  return qorvex::trader_core::strategies::signals_doc("its indicator columns", columns);
}

py::object build(py::module_& m, py::handle base, const Record& r) {
  nv::DataclassBuilder b(m, r.name);
  b.base(base).doc(r.doc);
  for (const auto& [fname, def] : r.ints_and_reals) {
    // The annotation is taken from the type of the default, so 30.0 declares a float and 14 an
    // int. A real-valued field with a whole default must therefore still be created as a float.
    b.field(fname, py::isinstance<py::float_>(def) ? "float" : "int", def);
  }
  // Added after the numeric fields, so it is the last positional argument.
  if (r.has_symbol) b.field("symbol", "Optional[str]", py::none());
  b.attr("_precompute_signals_ok", true);
  // Copied because r refers to an element of a temporary vector that is gone once the import
  // finishes, while the class keeps the lambda and calls it for every new instance.
  auto post = r.post_init;
  b.post_init([post](py::handle self) { post(self); });
  switch (r.normaliser) {
    case Normaliser::close_sma:
      // The lambda binds this class's error text, leaving a Python signature that takes only the
      // table.
      b.staticmethod("_ensure_close", "(df)", [](py::handle df) { return mo::ensure_close(df, mo::kCloseOrPrice); });
      break;
    case Normaliser::close_rsi:
      b.staticmethod("_ensure_close", "(df)", [](py::handle df) { return mo::ensure_close(df, mo::kCloseForRsi); });
      break;
    case Normaliser::close_macd:
      b.staticmethod("_ensure_close", "(df)", [](py::handle df) { return mo::ensure_close(df, mo::kCloseForMacd); });
      break;
    case Normaliser::ohlc:
      b.staticmethod("_ensure_ohlc", "(df)", mo::ensure_ohlc);
      break;
    case Normaliser::close_volume:
      b.staticmethod("_ensure_close_volume", "(df)", mo::ensure_close_volume);
      break;
  }
  b.method("generate_signals", "(self, historical_data)", r.generate, generate_signals_doc(r.normaliser));
  return b.build();
}

// min_history_bars = <field> + 2
std::function<void(py::handle)> period_plus_two(const char* name) {
  // Only the pointer is captured, so name must outlive the class; the callers pass string
  // literals. A period of 14 gives 16.
  return [name](py::handle self) { set_min_history(self, plus(field(self, name), py::int_(2))); };
}

// The defaults are Python objects, so the table is built inside a function called during import,
// when the interpreter is running and the GIL is held, and not as a global.
std::vector<Record> records() {
  auto i = [](long v) { return py::object(py::int_(v)); };
  auto f = [](double v) { return py::object(py::float_(v)); };
  return {
      {"SMAMomentumStrategy", "Close against its trailing mean: marks the bars where the reading changes.",
       {{"ma_period", i(20)}}, true,
       [](py::handle self) {
         py::object builtins_max = py::module_::import("builtins").attr("max");
         // Never lower than 2: a period of 20 gives 22, while -5 would give -3 and is raised to 2.
         set_min_history(self, builtins_max(plus(field(self, "ma_period"), py::int_(2)), py::int_(2)));
       },
       Normaliser::close_sma, &mo::sma_signals},
      {"DualSMAMomentumStrategy", "Crossover of a fast and a slow trailing mean of the close.",
       {{"fast_period", i(12)}, {"slow_period", i(26)}}, true,
       [](py::handle self) {
         // Checked before min_history_bars is set, so a rejected pair raises without setting it.
         // The defaults 12 and 26 pass, and the slow period then gives 28.
         check_order(self, "fast_period", "slow_period", "fast_period must be < slow_period");
         set_min_history(self, plus(field(self, "slow_period"), py::int_(2)));
       },
       Normaliser::close_sma, &mo::dual_sma_signals},
      {"RSIMomentumStrategy", "Relative strength index crossing back out of its threshold zones.",
       {{"period", i(14)}, {"lower_threshold", f(30.0)}, {"upper_threshold", f(70.0)}}, false,
       [](py::handle self) {
         // Equal thresholds are refused as well, so the two zones cannot touch.
         check_order(self, "lower_threshold", "upper_threshold", "lower_threshold must be < upper_threshold");
         set_min_history(self, plus(field(self, "period"), py::int_(2)));
       },
       Normaliser::close_rsi, &mo::rsi_signals},
      {"MACDCrossoverStrategy", "MACD line crossing its signal line.",
       {{"fast_period", i(12)}, {"slow_period", i(26)}, {"signal_period", i(9)}}, false,
       [](py::handle self) {
         check_order(self, "fast_period", "slow_period", "fast_period must be < slow_period");
         // The signal line averages the MACD line, so both lengths are added: 26 + 9 = 35, with no
         // extra two bars.
         set_min_history(self, plus(field(self, "slow_period"), field(self, "signal_period")));
       },
       Normaliser::close_macd, &mo::macd_signals},
      {"StochasticStrategy", "Stochastic oscillator: buys out of oversold, sells out of overbought.",
       {{"k_period", i(14)}, {"d_period", i(3)}, {"lower_threshold", f(20.0)}, {"upper_threshold", f(80.0)}}, false,
       [](py::handle self) {
         // %D is a mean over %K, so the windows add up: 14 + 3 + 2 = 19.
         set_min_history(self, plus(plus(field(self, "k_period"), field(self, "d_period")), py::int_(2)));
       },
       Normaliser::ohlc, &mo::stochastic_signals},
      {"WilliamsRStrategy", "Williams %R: buys out of deep oversold, sells out of overbought.",
       {{"period", i(14)}, {"lower_threshold", f(-80.0)}, {"upper_threshold", f(-20.0)}}, false,
       period_plus_two("period"), Normaliser::ohlc, &mo::williams_signals},
      {"CCIStrategy", "Commodity Channel Index: buys out of oversold, sells out of overbought.",
       {{"period", i(20)}, {"lower_threshold", f(-100.0)}, {"upper_threshold", f(100.0)}}, false,
       period_plus_two("period"), Normaliser::ohlc, &mo::cci_signals},
      {"ATRBreakoutStrategy",
       "Volatility breakout: buys a close above the highest previous close plus one average true range.",
       {{"period", i(14)}}, false, period_plus_two("period"), Normaliser::ohlc, &mo::atr_signals},
      {"OBVMomentumStrategy", "On-balance volume crossing its trailing mean.", {{"period", i(20)}}, false,
       period_plus_two("period"), Normaliser::close_volume, &mo::obv_signals},
  };
}

}  // namespace

PYBIND11_MODULE(momentum, m) {
  m.doc() = "Momentum strategies: moving averages, RSI, MACD, stochastic, Williams %R, CCI, ATR breakout, OBV.";
  // Imported before any class is built, as each one derives from it; if this import fails, so does
  // the import of this module.
  py::object base = py::module_::import("qorvex.trader_core.strategies.base").attr("BaseStrategy");
  py::list all;
  for (const Record& r : records()) {
    // The record's name is used both for the class and for the module attribute, so the two stay
    // the same.
    m.attr(r.name) = build(m, base, r);
    all.append(r.name);
  }
  // Lists the classes in table order, which a star import then exports.
  m.attr("__all__") = all;
}
