// qorvex.data.remote_data_service: RemoteDataService, historical bars of a
// symbol from the product backend through its authenticated client
// (qorvex.client.TradingClient). Daily bars are handed on as the client
// returns them; intraday candles become rows with named fields.
//
// The service catches no error: failures of the client reach the caller as
// they are raised.
#include <pybind11/pybind11.h>

#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/dates.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/store_support.hpp"
#include "qorvex/native/unpack.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace qorvex::data::remote_data_service {

// --- the rules ---------------------------------------------------------------------------

constexpr const char* kDailyInterval = "1d";
// The first day of intraday history asked for when the caller names none.
constexpr const char* kIntradayStart = "2025-10-20";

// The last day asked for when the caller names none: today in UTC.
std::string default_intraday_end() { return nv::date_isoformat(nv::today("UTC")); }

// --- the Python face -----------------------------------------------------------------------

struct Names {
  PyObject* client;
  PyObject* owns_client;
  PyObject* candles;
  PyObject* symbol;
  PyObject* data;
  PyObject* row_keys[6];  // the fields of an intraday row, in the candle's order
  PyObject* start;
  PyObject* end;
  PyObject* interval;
};
Names names;

void intern_names() {
  names.client = nv::interned("_client");
  names.owns_client = nv::interned("_owns_client");
  names.candles = nv::interned("candles");
  names.symbol = nv::interned("symbol");
  names.data = nv::interned("data");
  const char* fields[6] = {"datetime", "open", "high", "low", "close", "volume"};
  for (int k = 0; k < 6; ++k) names.row_keys[k] = nv::interned(fields[k]);
  names.start = nv::interned("start");
  names.end = nv::interned("end");
  names.interval = nv::interned("interval");
}

// The module's TradingClient as it is at each construction.
nv::PatchPoint trading_client;

void put(py::handle dict, PyObject* key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}
void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}
py::object get(py::handle obj, PyObject* name) { return nv::steal(PyObject_GetAttr(obj.ptr(), name)); }

void init(py::handle self, py::handle client, py::handle options) {
  if (client.is_none()) {
    py::object made = trading_client.get().attr("from_env")(**py::reinterpret_borrow<py::dict>(options));
    set(self, names.client, made);
    set(self, names.owns_client, py::bool_(true));
  } else {
    set(self, names.client, client);
    set(self, names.owns_client, py::bool_(false));
  }
}

void close(py::handle self) {
  if (nv::is_truthy(get(self, names.owns_client))) get(self, names.client).attr("close")();
}

// The rows of the candles of the first result of an intraday reply. Every
// candle is unpacked before a row is handed back, so a malformed one fails
// the whole call.
py::list intraday_rows(py::handle reply) {
  py::list rows;
  if (!nv::is_truthy(reply)) return rows;
  py::int_ zero(0);
  py::object first = nv::steal(PyObject_GetItem(reply.ptr(), zero.ptr()));
  py::object candles = nv::steal(PyObject_GetItem(first.ptr(), names.candles));
  py::object it = nv::steal(PyObject_GetIter(candles.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object candle = py::reinterpret_steal<py::object>(raw);
    auto values = nv::unpack<6>(candle);
    py::dict row;
    for (int k = 0; k < 6; ++k) put(row, names.row_keys[k], values[k]);
    rows.append(row);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return rows;
}

// A client call `method(symbol, start=..., end=..., interval=...)`.
py::object call_client(py::handle client, const char* method, py::handle symbol, py::handle start, py::handle end,
                       py::handle interval) {
  py::dict kwargs;
  put(kwargs, names.start, start);
  put(kwargs, names.end, end);
  put(kwargs, names.interval, interval);
  return client.attr(method)(symbol, **kwargs);
}

py::dict get_historical(py::handle self, py::handle symbol, py::handle start_date, py::handle end_date,
                        py::handle interval) {
  py::object client = get(self, names.client);
  py::str daily(kDailyInterval);
  const int is_daily = PyObject_RichCompareBool(interval.ptr(), daily.ptr(), Py_EQ);
  if (is_daily < 0) throw py::error_already_set();
  py::object data;
  if (is_daily) {
    data = call_client(client, "get_historical", symbol, start_date, end_date, daily);
  } else {
    py::object start = nv::is_truthy(start_date) ? py::reinterpret_borrow<py::object>(start_date)
                                                 : py::object(py::str(kIntradayStart));
    py::object end = nv::is_truthy(end_date) ? py::reinterpret_borrow<py::object>(end_date)
                                             : py::object(py::str(default_intraday_end()));
    data = intraday_rows(call_client(client, "get_historical_intraday", symbol, start, end, interval));
  }
  py::dict out;
  put(out, names.symbol, symbol);
  put(out, names.data, data);
  return out;
}

py::object make_remote_data_service(py::module_& m) {
  return nv::ClassBuilder(m, "RemoteDataService")
      .doc("Historical bars through the backend's TradingClient.\n\n"
           "Given a client, the service uses it and leaves it open; without one it makes its own\n"
           "with TradingClient.from_env(**kwargs) and closes it on close() or when its `with`\n"
           "block ends.")
      .init("(self, client=None, **kwargs)", init)
      .method("close", "(self)", close, "Closes the client when the service made it.")
      .method("get_historical", "(self, symbol, start_date=None, end_date=None, interval='1d')", get_historical,
                   "{'symbol': symbol, 'data': ...}: for interval '1d' the client's daily reply as it\n"
                   "stands; for any other interval one dict per candle of the first result, with\n"
                   "'datetime', 'open', 'high', 'low', 'close' and 'volume' in the candle's order.\n"
                   "Intraday dates default to 2025-10-20 and today (UTC).\n\n"
                   "symbol: the ticker.\n"
                   "start_date, end_date: the first and last day, as the client takes them ('YYYY-MM-DD' text); "
                   "None for the defaults.\n"
                   "interval: the bar length ('1d', '1m', '5m', ...).")
      .method("__enter__", "(self)", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); })
      .method("__exit__", "(self, exc_type, exc_value, traceback)",
                   [](py::handle self, py::handle /*exc_type*/, py::handle /*exc_value*/, py::handle /*traceback*/) {
                     self.attr("close")();
                     return false;
                   })
      .build();
}

}  // namespace qorvex::data::remote_data_service

PYBIND11_MODULE(remote_data_service, m) {
  m.doc() = "Historical bars from the product backend.";
  qorvex::data::remote_data_service::intern_names();
  qorvex::data::remote_data_service::trading_client = nv::PatchPoint::bind(m, "TradingClient", "qorvex.client");
  m.attr("RemoteDataService") = qorvex::data::remote_data_service::make_remote_data_service(m);
  py::list all;
  all.append("RemoteDataService");
  m.attr("__all__") = all;
}
