// TickData: the stream tick record, a real dataclass of 14 fields with
// __slots__, and the builder that fills a new record in place (the dispatch
// makes one per tick, so it skips the generated __init__).
#include "client.hpp"

#include <structmember.h>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::stream_client {

// The position is the field's index everywhere: in the type list, the slot offsets, the arrays
// given to build_record, and the Field values used by record_field. A field that is moved or added
// has to change in all of these together.
const char* const kFieldNames[kFields] = {"symbol", "price", "change", "change_percent", "volume",
                                          "trades", "high", "low", "bid", "ask",
                                          "bid_volume", "ask_volume", "timestamp", "market_state"};

namespace {

// Filled once by make_tick_data_class and read by the builders afterwards. The members are raw
// pointers whose references are not given back, so destroying this static object at process exit
// does not touch Python.
struct RecordClass {
  PyObject* module = nullptr;  // the module (kept for the process)
  PyObject* cls = nullptr;     // the module's own TickData (kept for the process)
  PyObject* name = nullptr;    // "TickData", interned
  Py_ssize_t offsets[kFields] = {};
  PyObject* names[kFields] = {};  // interned field names
};
RecordClass rc;

// Owns new references until they are handed on.
struct Refs {
  // The array belongs to the caller; only its first count entries are owned here. If the sixth
  // value fails to convert, count is 5 and those five are released. The pointers are not cleared,
  // so the array must not be used after such a failure.
  PyObject** items;
  int count = 0;
  explicit Refs(PyObject** a) : items(a) {}
  ~Refs() {
    for (int i = 0; i < count; ++i) Py_XDECREF(items[i]);
  }
  void release() { count = 0; }
};

// Turns the C API's null result into a C++ exception and passes any other pointer on with its
// reference count unchanged. A Python error must already be set when o is null.
PyObject* checked(PyObject* o) {
  if (!o) throw py::error_already_set();
  return o;
}

py::object call_method(py::handle obj, const char* name, py::handle a, py::handle b) {
  return obj.attr(name)(a, b);
}

// float(x) and int(x) of the host.
PyObject* as_float(py::handle v) { return checked(PyNumber_Float(v.ptr())); }
// Truncates toward zero, so 12.9 becomes 12. A value that int() rejects, such as None, raises.
PyObject* as_int(py::handle v) { return checked(PyNumber_Long(v.ptr())); }

// TickData.from_websocket(data): the compact layout under "tick".
py::object from_websocket(py::handle cls, py::handle data) {
  // A message without "tick" is read as an empty tick and still yields a record: zeros, an empty
  // symbol, the current time and "UNKNOWN".
  py::object tick = call_method(data, "get", py::str("tick"), py::dict());
  auto get = [&](const char* key, py::object fallback) { return call_method(tick, "get", py::str(key), fallback); };
  // The default stands in for a missing key only. A key that is present with None reaches float()
  // or int() and raises TypeError.
  py::int_ zero(0);
  PyObject* f[kFields] = {};
  Refs held(f);
  auto put = [&](int i, PyObject* v) {
    f[i] = v;
    held.count = i + 1;
  };
  put(f_symbol, get("s", py::str("")).release().ptr());
  put(f_price, as_float(get("c", zero)));
  put(f_change, as_float(get("ch", zero)));
  {
    // The message carries the change as a fraction and the record holds a percentage: 0.0125 is
    // stored as 1.25.
    py::object pch = py::reinterpret_steal<py::object>(as_float(get("pch", zero)));
    put(f_change_percent, checked(PyNumber_Multiply(pch.ptr(), py::int_(100).ptr())));
  }
  put(f_volume, as_int(get("v", zero)));
  put(f_trades, as_int(get("tr", zero)));
  put(f_high, as_float(get("h", zero)));
  put(f_low, as_float(get("l", zero)));
  put(f_bid, as_float(get("bp", zero)));
  put(f_ask, as_float(get("ap", zero)));
  put(f_bid_volume, as_int(get("bv", zero)));
  put(f_ask_volume, as_int(get("av", zero)));
  {
    // The current time as milliseconds, as time.time() * 1000 gives it.
    py::object now_ms = py::float_(static_cast<double>(nv::now_us()) / 1e6 * 1000.0);
    py::object ms = get("t", now_ms);
    // True division keeps the milliseconds: 1500 becomes 1.5 seconds.
    py::object seconds = py::reinterpret_steal<py::object>(checked(PyNumber_TrueDivide(ms.ptr(), py::int_(1000).ptr())));
    // Called without a time zone, fromtimestamp gives a naive date-time in the machine's local
    // time.
    py::object dt = py::module_::import("datetime").attr("datetime").attr("fromtimestamp")(seconds);
    put(f_timestamp, dt.release().ptr());
  }
  put(f_market_state, get("st", py::str("UNKNOWN")).release().ptr());
  // build_record takes over the references even when it fails, so they must be let go here first;
  // otherwise an error would release them twice.
  held.release();
  return build_record(cls, f);
}

}  // namespace

py::object make_tick_data_class(py::module_& m) {
  py::object datetime_cls = py::module_::import("datetime").attr("datetime");
  py::object float_t = py::module_::import("builtins").attr("float");
  py::object int_t = py::module_::import("builtins").attr("int");
  py::object str_t = py::module_::import("builtins").attr("str");
  py::object types[kFields] = {str_t, float_t, float_t, float_t, int_t, int_t, float_t,
                               float_t, float_t, float_t, int_t, int_t, datetime_cls, str_t};
  nv::DataclassBuilder b(m, "TickData");
  b.doc("One market tick of the backend stream.");
  for (int i = 0; i < kFields; ++i) b.field(kFieldNames[i], types[i]);
  b.classmethod("from_websocket", "(cls, data)", from_websocket,
                "A record from the compact tick layout (one- and two-letter keys under \"tick\").\n\n"
                "data: one stream message as a dict, with the tick under \"tick\".");
  // Needed by the loop below: with slots, the class has a member descriptor for each field, and
  // the offset is read from it.
  b.option("slots", true);
  py::object cls = b.build();

  rc.module = m.ptr();
  Py_INCREF(rc.module);
  rc.cls = cls.ptr();
  Py_INCREF(rc.cls);
  rc.name = PyUnicode_InternFromString("TickData");
  // The class's own dictionary is read directly because attribute access could also find an
  // inherited entry. The lookup returns a borrowed reference, so nothing is released.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(rc.cls)->tp_dict;
  for (int i = 0; i < kFields; ++i) {
    rc.names[i] = PyUnicode_InternFromString(kFieldNames[i]);
    PyObject* d = PyDict_GetItemWithError(dict, rc.names[i]);
    if (!d || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) {
      throw std::runtime_error(std::string("TickData has no slot for ") + kFieldNames[i]);
    }
    PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    // An object slot holds one owned PyObject pointer, which is what build_record writes at the
    // offset. Any other kind of slot stops the import here.
    if (def->type != T_OBJECT_EX) throw std::runtime_error("TickData slots are not object slots");
    rc.offsets[i] = def->offset;
  }
  return cls;
}

// Looks the class up on each call, so a TickData replaced on the module is the one returned;
// build_record then takes its keyword path for it.
py::object tick_data_class() {
  PyObject* cls = PyObject_GetAttr(rc.module, rc.name);
  if (!cls) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cls);
}

// Takes ownership of all the references in fields, on success and on failure. Only the module's
// own class, compared by identity, is filled directly; a subclass or replacement is called like
// any Python class.
py::object build_record(py::handle cls, PyObject* fields[kFields]) {
  Refs held(fields);
  held.count = kFields;
  if (cls.ptr() == rc.cls) {
    auto* tp = reinterpret_cast<PyTypeObject*>(rc.cls);
    // tp_alloc returns zeroed slots, so the stores below have no old value to release. Nothing in
    // that loop can fail, so a half-filled record is never returned.
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (!obj) throw py::error_already_set();
    for (int i = 0; i < kFields; ++i) {
      *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + rc.offsets[i]) = fields[i];
    }
    held.release();
    return py::reinterpret_steal<py::object>(obj);
  }
  // The dict takes references of its own, so held still releases the originals on return. Passing
  // by name means another class may order its parameters differently but must accept all these
  // names.
  py::dict kwargs;
  for (int i = 0; i < kFields; ++i) {
    if (PyDict_SetItem(kwargs.ptr(), rc.names[i], fields[i]) != 0) throw py::error_already_set();
  }
  return cls(**kwargs);
}

// Reads by attribute name and not by offset, so it also works on records of a replaced class.
py::object record_field(py::handle record, Field f) {
  PyObject* v = PyObject_GetAttr(record.ptr(), rc.names[f]);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Fills out with new references, ready for build_record. symbol, market_state and the two change
// objects are only borrowed. A null change or change_percent selects the tick's own number.
void stream_fields(PyObject* out[kFields], PyObject* symbol, const StreamTick& t, PyObject* market_state,
                   PyObject* change, PyObject* change_percent) {
  Refs held(out);
  auto put = [&](int i, PyObject* v) {
    // Checked before count grows, so a failed value is not counted as owned. Fields must be put in
    // index order without gaps.
    out[i] = checked(v);
    held.count = i + 1;
  };
  put(f_symbol, Py_NewRef(symbol));
  put(f_price, PyFloat_FromDouble(t.price));
  put(f_change, change ? Py_NewRef(change) : PyFloat_FromDouble(t.change));
  // Stored unscaled, unlike in from_websocket: a change_percent of 1.25 stays 1.25.
  put(f_change_percent, change_percent ? Py_NewRef(change_percent) : PyFloat_FromDouble(t.change_percent));
  put(f_volume, PyLong_FromLongLong(t.volume));
  put(f_trades, PyLong_FromLongLong(t.trades));
  put(f_high, PyFloat_FromDouble(t.high));
  put(f_low, PyFloat_FromDouble(t.low));
  put(f_bid, PyFloat_FromDouble(t.bid));
  put(f_ask, PyFloat_FromDouble(t.ask));
  put(f_bid_volume, PyLong_FromLongLong(t.bid_volume));
  put(f_ask_volume, PyLong_FromLongLong(t.ask_volume));
  put(f_timestamp, nv::naive_datetime_py(t.timestamp).release().ptr());
  put(f_market_state, Py_NewRef(market_state));
  held.release();
}

}  // namespace qorvex::data::stream_client
