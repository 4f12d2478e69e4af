// qorvex.data.exchange_provider: PSXDataProvider, a simulated exchange
// provider for paper trading. Each quote moves the symbol's last simulated
// price by a small random step; a history request answers 100 rows of random
// variation around that price. No network, no files.
//
// Every random number comes from the host's process-wide `random` module,
// looked up at each draw, so a user's random.seed(...) makes a run
// reproducible and the draws interleave with the user's own.
#include <pybind11/pybind11.h>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/dates.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/store_support.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace qorvex::data::exchange_provider {

// --- the simulation ----------------------------------------------------------------

constexpr double kBasePrice = 100.0;     // a symbol without an entry starts here
constexpr double kPriceFloor = 1.0;
constexpr double kSpreadFraction = 0.001;
constexpr double kMaxStep = 0.5;          // a quote moves the price by at most this
constexpr double kMaxVariation = 0.02;    // a history row lies within 2 % of the base
constexpr int kHistoryRows = 100;
constexpr long kMinVolume = 100000;
constexpr long kMaxVolume = 1000000;

struct SimulatedQuote {
  double last_price;
  double bid;
  double ask;
};

// The quote after a step from `last`: never below the floor, with a spread
// of 0.1 % of the price split evenly around it.
SimulatedQuote next_quote(double last, double step) {
  double price = last + step;
  if (!(price > kPriceFloor)) price = kPriceFloor;
  const double spread = price * kSpreadFraction;
  return {price, price - spread / 2, price + spread / 2};
}

struct SimulatedBar {
  double open, high, low, close;
};

SimulatedBar history_bar(double base, double factor) {
  const double price = base * (1 + factor);
  return {price, price * 1.01, price * 0.99, price};
}

// --- the Python face ------------------------------------------------------------------

struct Names {
  PyObject* last_prices;
  PyObject* get;
  PyObject* symbol;
  PyObject* last_price;
  PyObject* bid;
  PyObject* ask;
  PyObject* timestamp;
  PyObject* date;
  PyObject* open;
  PyObject* high;
  PyObject* low;
  PyObject* close;
  PyObject* volume;
};
Names names;

void intern_names() {
  names = {nv::interned("last_prices"), nv::interned("get"),    nv::interned("symbol"),
           nv::interned("last_price"),  nv::interned("bid"),    nv::interned("ask"),
           nv::interned("timestamp"),   nv::interned("date"),   nv::interned("open"),
           nv::interned("high"),        nv::interned("low"),    nv::interned("close"),
           nv::interned("volume")};
}

// The host's random.uniform and random.randint as they are at each draw.
nv::PatchPoint uniform("random", "uniform");
nv::PatchPoint randint("random", "randint");

double draw_uniform(double a, double b) { return nv::to_float(uniform(a, b)); }

py::object last_prices_of(py::handle self) { return nv::steal(PyObject_GetAttr(self.ptr(), names.last_prices)); }

// `last_prices.get(symbol, 100.0)` as a float.
double last_price_of(py::handle prices, py::handle symbol) {
  if (PyDict_CheckExact(prices.ptr())) {
    PyObject* v = PyDict_GetItemWithError(prices.ptr(), symbol.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return kBasePrice;
    }
    return PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : nv::to_float(v);
  }
  py::float_ fallback(kBasePrice);
  return nv::to_float(nv::steal(PyObject_CallMethodObjArgs(prices.ptr(), names.get, symbol.ptr(), fallback.ptr(),
                                                           nullptr)));
}

void put(PyObject* dict, PyObject* key, py::handle value) {
  if (PyDict_SetItem(dict, key, value.ptr()) != 0) throw py::error_already_set();
}
void put(PyObject* dict, PyObject* key, double value) { put(dict, key, py::float_(value)); }

void init(py::handle self) {
  py::dict prices;
  prices["OGDC"] = 95.5;
  if (PyObject_SetAttr(self.ptr(), names.last_prices, prices.ptr()) != 0) throw py::error_already_set();
}

py::dict get_quote(py::handle self, py::handle symbol) {
  py::object prices = last_prices_of(self);
  const double last = last_price_of(prices, symbol);
  const SimulatedQuote q = next_quote(last, draw_uniform(-kMaxStep, kMaxStep));
  py::float_ price(q.last_price);
  if (PyObject_SetItem(prices.ptr(), symbol.ptr(), price.ptr()) != 0) throw py::error_already_set();
  py::dict out;
  put(out.ptr(), names.symbol, symbol);
  put(out.ptr(), names.last_price, price);
  put(out.ptr(), names.bid, q.bid);
  put(out.ptr(), names.ask, q.ask);
  put(out.ptr(), names.timestamp, py::str(nv::isoformat(nv::now_us(), "UTC")));
  return out;
}

py::list get_history(py::handle self, py::handle symbol) {
  const double base = last_price_of(last_prices_of(self), symbol);
  py::list rows;
  for (int i = 0; i < kHistoryRows; ++i) {
    const SimulatedBar bar = history_bar(base, draw_uniform(-kMaxVariation, kMaxVariation));
    py::dict row;
    put(row.ptr(), names.date, nv::date_to_py(nv::today("UTC")));
    put(row.ptr(), names.open, bar.open);
    put(row.ptr(), names.high, bar.high);
    put(row.ptr(), names.low, bar.low);
    put(row.ptr(), names.close, bar.close);
    put(row.ptr(), names.volume, randint(kMinVolume, kMaxVolume));
    rows.append(row);
  }
  return rows;
}

py::object make_psx_data_provider(py::module_& m, py::handle base) {
  return nv::ClassBuilder(m, "PSXDataProvider")
      .base(base)
      .doc("A simulated exchange provider for paper trading.\n\n"
           "`last_prices` maps each quoted symbol (exactly as passed) to its last simulated price;\n"
           "it starts with OGDC at 95.5, and any other symbol starts from 100.0. Random numbers come\n"
           "from the host's `random` module.")
      .init("(self)", [](py::handle self) { init(self); })
      .method("get_quote", "(self, symbol)", get_quote,
                   "The next simulated quote of `symbol`: its last price moved by a uniform step in\n"
                   "[-0.5, 0.5], at least 1.0, with bid and ask 0.05 % either side and the current UTC\n"
                   "time. The new price becomes the symbol's last price.")
      .method("get_history", "(self, symbol, start_date=None, end_date=None)",
                   [](py::handle self, py::handle symbol, py::handle /*start_date*/, py::handle /*end_date*/) {
                     return get_history(self, symbol);
                   },
                   "100 rows dated today (UTC), each within 2 % of the symbol's last price (which stays\n"
                   "as it is); the dates asked for are not used.\n\n"
                   "symbol: the ticker (\"OGDC\").\n"
                   "start_date, end_date: the range asked for; accepted and ignored by the simulated provider.")
      .method("get_bars", "(self, symbol, timeframe='1min', limit=100)",
                   [](py::handle /*self*/, py::handle /*symbol*/, py::handle /*timeframe*/, py::handle /*limit*/) {},
                   "Always None: the simulated provider has no bars.\n\n"
                   "symbol: the ticker.\n"
                   "timeframe: the bar length asked for (\"1min\", ...); ignored.\n"
                   "limit: the number of bars asked for; ignored.")
      .build();
}

}  // namespace qorvex::data::exchange_provider

PYBIND11_MODULE(exchange_provider, m) {
  m.doc() = "A simulated exchange data provider for paper trading.";
  qorvex::data::exchange_provider::intern_names();
  py::object base = py::module_::import("qorvex.data.provider").attr("BaseDataProvider");
  m.attr("PSXDataProvider") = qorvex::data::exchange_provider::make_psx_data_provider(m, base);
  py::list all;
  all.append("PSXDataProvider");
  m.attr("__all__") = all;
}
