// JSON as Python data: the tree of host objects and back (json_text.hpp).
#include "qorvex/native/errors.hpp"
#include "qorvex/native/json_text.hpp"
#include "qorvex/native/nested.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native::json {

namespace py = pybind11;

namespace {

// The decimal text of an int. Values that fit 64 bits skip the host's repr.
std::string int_text(py::handle i) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // -1 is also a valid value, so only a pending error tells a failure apart.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) return int_repr(v);
  // Beyond 64 bits: int.__repr__, as the host's json writes ints.
  PyObject* r = PyLong_Type.tp_repr(i.ptr());
  // The host can refuse here, for example when the int has more digits than its conversion limit
  // allows.
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

// A dict key as the host's json turns keys into strings.
std::string key_text(py::handle k) {
  if (PyUnicode_Check(k.ptr())) return utf8_pass(k);
  if (PyFloat_Check(k.ptr())) return float_token(PyFloat_AS_DOUBLE(k.ptr()));
  // True and False are ints to the host, so they must be caught before the int test or they would
  // become "1" and "0".
  if (k.ptr() == Py_True) return "true";
  if (k.ptr() == Py_False) return "false";
  if (k.is_none()) return "null";
  if (PyLong_Check(k.ptr())) return int_text(k);
  raise_type_error("keys must be str, int, float, bool or None, not " + std::string(Py_TYPE(k.ptr())->tp_name));
}

// Builds a Value tree from host objects. One instance serves one whole conversion, because `walk_`
// is shared by all its nested containers.
class ToValue {
 public:
  Value convert(py::handle o) {
    PyObject* p = o.ptr();
    if (PyUnicode_Check(p)) return Value::of_string(utf8_pass(o));
    if (p == Py_None) return Value::null();
    // Tested before int for the same reason as in key_text().
    if (p == Py_True || p == Py_False) return Value::of_bool(p == Py_True);
    if (PyLong_Check(p)) return Value::of_int_text(int_text(o));
    if (PyFloat_Check(p)) return Value::of_float(PyFloat_AS_DOUBLE(p));
    if (PyList_Check(p) || PyTuple_Check(p)) {
      // Held until the container's members are converted, so nested calls run inside this level.
      NestedWalk::Level level(walk_, p);
      Value v = Value::array();
      // Gives the list or tuple itself with a new reference, which keeps the borrowed items below
      // alive.
      py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(p, "expected a sequence"));
      if (!seq) throw py::error_already_set();
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      for (Py_ssize_t k = 0; k < n; ++k) v.items.push_back(convert(PySequence_Fast_GET_ITEM(seq.ptr(), k)));
      return v;
    }
    if (PyDict_Check(p)) {
      NestedWalk::Level level(walk_, p);
      Value v = Value::object();
      // A list of pairs made up front; a dict subclass supplies it through its own items().
      py::list items = py::reinterpret_steal<py::list>(PyMapping_Items(p));
      if (!items) throw py::error_already_set();
      for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        std::string key = key_text(kv[0]);
        // Keys are not compared after conversion: 1 and "1" in one dict give two members named
        // "1".
        v.members.emplace_back(std::move(key), convert(kv[1]));
      }
      return v;
    }
    raise_type_error("Object of type " + std::string(Py_TYPE(p)->tp_name) + " is not JSON serializable");
  }

 private:
  NestedWalk walk_{" while encoding a JSON object"};
};

py::object value_to_python(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return py::none();
    case Value::Kind::Bool: return py::bool_(v.boolean);
    case Value::Kind::Int: {
      // Parses the kept digits in base 10, so ints beyond 64 bits come back whole.
      PyObject* i = PyLong_FromString(v.text.c_str(), nullptr, 10);
      if (!i) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(i);
    }
    case Value::Kind::Float: return py::float_(v.real);
    // Lone surrogates travel in their three-byte form, as the reader gives them.
    case Value::Kind::String: return str_from_utf8_pass(v.text);
    case Value::Kind::Array: {
      py::list out;
      for (const auto& item : v.items) out.append(value_to_python(item));
      return out;
    }
    case Value::Kind::Object: {
      py::dict out;
      // Keys take the same path as string values, so lone surrogates in them survive too. If a key
      // repeats, the last member wins.
      for (const auto& [key, member] : v.members) out[value_to_python(Value::of_string(key))] = value_to_python(member);
      return out;
    }
  }
  return py::none();
}

}  // namespace

// A fresh converter for each call, so no nesting state carries over from an earlier conversion,
// even one that threw.
Value from_python(py::handle obj) { return ToValue().convert(obj); }

py::object to_python(const Value& value) { return value_to_python(value); }

}  // namespace qorvex::native::json
