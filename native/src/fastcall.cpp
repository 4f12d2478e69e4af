// The fast call entry: a vectorcall function object whose binding follows
// CPython's handling of a Python function's arguments (positional copy,
// keywords in call order, the count check, then missing positional and
// keyword-only arguments), with the same TypeError texts, and nothing
// allocated unless an error is raised.
#include "qorvex/native/fastcall.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/signature.hpp"

namespace py = pybind11;

namespace qorvex::native {
namespace fast_detail {
namespace {

struct FastData {
  std::string name;  // the qualname, in every message
  Signature sig;     // messages and inspect.Signature
  py::object name_obj, qualname_obj, module, doc, text_signature, signature;
  bool method = false;
  int total = 0, posonly = 0, argcount = 0, first_default = 0;
  bool kwonly_defaulted = true;  // every keyword-only parameter has a default
  PyObject* names[kMaxParams] = {};     // interned, owned
  PyObject* defaults[kMaxParams] = {};  // borrowed from sig, or nullptr
  Invoker* invoker = nullptr;
};

FastData& data_of(PyObject* self) { return *static_cast<FastData*>(reinterpret_cast<FastFunctionObject*>(self)->data); }

void type_error(const std::string& msg) { PyErr_SetString(PyExc_TypeError, msg.c_str()); }

std::vector<std::string> names_where(const FastData& d, PyObject** slots, int from, int to) {
  std::vector<std::string> out;
  for (int j = from; j < to; ++j)
    if (!slots[j]) out.push_back(d.sig.params()[static_cast<size_t>(j)].name);
  return out;
}

// Binds the call into `slots` (borrowed references, one per parameter).
bool bind(const FastData& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (!kwnames && nargs == d.argcount && d.kwonly_defaulted) {
    // Every positional parameter given, by position: the rest are defaults.
    for (int j = 0; j < d.argcount; ++j) slots[j] = args[j];
    for (int j = d.argcount; j < d.total; ++j) slots[j] = d.defaults[j];
    return true;
  }
  const int n = nargs < d.argcount ? static_cast<int>(nargs) : d.argcount;
  for (int j = 0; j < n; ++j) slots[j] = args[j];
  for (int j = n; j < d.total; ++j) slots[j] = nullptr;

  const Py_ssize_t kwcount = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < kwcount; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    PyObject* value = args[nargs + i];
    if (!PyUnicode_Check(key)) {
      type_error(d.name + "() keywords must be strings");
      return false;
    }
    int j = d.posonly;
    while (j < d.total && d.names[j] != key) ++j;
    if (j == d.total) {
      for (j = d.posonly; j < d.total; ++j) {
        const int cmp = PyObject_RichCompareBool(key, d.names[j], Py_EQ);
        if (cmp < 0) return false;
        if (cmp > 0) break;
      }
    }
    if (j == d.total) {
      if (d.posonly) {
        std::vector<std::string> conflicts;
        for (int k = 0; k < d.posonly; ++k) {
          for (Py_ssize_t k2 = 0; k2 < kwcount; ++k2) {
            const int cmp = PyObject_RichCompareBool(d.names[k], PyTuple_GET_ITEM(kwnames, k2), Py_EQ);
            if (cmp < 0) return false;
            if (cmp > 0) {
              conflicts.push_back(d.sig.params()[static_cast<size_t>(k)].name);
              break;
            }
          }
        }
        if (!conflicts.empty()) {
          type_error(positional_only_as_keyword_message(d.name, conflicts));
          return false;
        }
      }
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &len);
      if (!text) return false;
      type_error(unexpected_keyword_message(d.name, std::string_view(text, static_cast<size_t>(len))));
      return false;
    }
    if (slots[j]) {
      type_error(multiple_values_message(d.name, d.sig.params()[static_cast<size_t>(j)].name));
      return false;
    }
    slots[j] = value;
  }

  if (nargs > d.argcount) {
    size_t kwonly_given = 0;
    for (int j = d.argcount; j < d.total; ++j) kwonly_given += slots[j] ? 1 : 0;
    type_error(too_many_positional_message(d.name, static_cast<size_t>(d.first_default),
                                           static_cast<size_t>(d.argcount), static_cast<size_t>(nargs),
                                           kwonly_given));
    return false;
  }
  if (nargs < d.argcount) {
    for (int j = static_cast<int>(nargs); j < d.first_default; ++j) {
      if (!slots[j]) {
        type_error(missing_arguments_message(d.name, names_where(d, slots, 0, d.first_default), false));
        return false;
      }
    }
    for (int j = d.first_default; j < d.argcount; ++j)
      if (!slots[j]) slots[j] = d.defaults[j];
  }
  if (d.total > d.argcount) {
    bool missing = false;
    for (int j = d.argcount; j < d.total; ++j) {
      if (slots[j]) continue;
      if (d.defaults[j])
        slots[j] = d.defaults[j];
      else
        missing = true;
    }
    if (missing) {
      std::vector<std::string> names;
      for (int j = d.argcount; j < d.total; ++j)
        if (!slots[j]) names.push_back(d.sig.params()[static_cast<size_t>(j)].name);
      type_error(missing_arguments_message(d.name, names, true));
      return false;
    }
  }
  return true;
}

void fast_dealloc(PyObject* self) {
  // Fast functions live as long as their module; they are freed only when
  // the last reference goes, with everything they own.
  auto* f = reinterpret_cast<FastFunctionObject*>(self);
  auto* d = static_cast<FastData*>(f->data);
  if (d) {
    for (int j = 0; j < d->total; ++j) Py_XDECREF(d->names[j]);
    delete d->invoker;
    delete d;
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* fast_repr(PyObject* self) {
  return PyUnicode_FromFormat("<built-in function %s>", data_of(self).name.c_str());
}

PyObject* method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %s at %p>", data_of(self).name.c_str(), self);
}

// As a Python function's: the method itself from the class, a bound method
// from an instance.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(data_of(self).name_obj.ptr()); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(data_of(self).qualname_obj.ptr()); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(data_of(self).module.ptr()); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(data_of(self).doc.ptr()); }
PyObject* get_text_signature(PyObject* self, void*) { return Py_NewRef(data_of(self).text_signature.ptr()); }
PyObject* get_signature(PyObject* self, void*) {
  FastData& d = data_of(self);
  if (!d.signature) {
    try {
      d.signature = d.sig.to_inspect();
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }
  return Py_NewRef(d.signature.ptr());
}

// Pickled by reference: the module attribute of this name (a method: the
// class attribute, by its qualified name).
PyObject* fast_reduce(PyObject* self, PyObject*) { return Py_NewRef(data_of(self).qualname_obj.ptr()); }

PyGetSetDef fast_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fast_methods[] = {
    {"__reduce__", fast_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type of fast functions, or of fast methods: the same object as a
// descriptor, as Python functions are. The method-descriptor flag lets the
// interpreter call `obj.name(...)` with `obj` prepended instead of making a
// bound method.
void ready_type(PyTypeObject& t, bool method) {
  std::memset(&t, 0, sizeof t);
  Py_SET_REFCNT(&t, 1);
  t.tp_name = method ? "qorvex.fast_method" : "qorvex.fast_function";
  t.tp_basicsize = sizeof(FastFunctionObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | (method ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
  t.tp_vectorcall_offset = offsetof(FastFunctionObject, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_dealloc = fast_dealloc;
  t.tp_repr = method ? method_repr : fast_repr;
  t.tp_descr_get = method ? method_descr_get : nullptr;
  t.tp_getset = fast_getset;
  t.tp_methods = fast_methods;
  t.tp_doc = method ? "A native method with Python's argument rules." : "A native function with Python's argument rules.";
  if (PyType_Ready(&t) < 0) throw py::error_already_set();
}

PyTypeObject* fast_type() {
  static PyTypeObject t;
  static PyTypeObject* type = (ready_type(t, false), &t);
  return type;
}

PyTypeObject* method_type() {
  static PyTypeObject t;
  static PyTypeObject* type = (ready_type(t, true), &t);
  return type;
}

py::object make_fast_object(bool method, std::string_view qualname, std::string_view params,
                            std::pair<Invoker*, vectorcallfunc> entry, std::string_view doc, std::string_view module);

}  // namespace

bool bind_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  return bind(data_of(self), args, nargs, kwnames, slots);
}

bool arg_double(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

bool arg_int64(PyObject* o, long long& out) {
  out = PyLong_AsLongLong(o);
  return !(out == -1 && PyErr_Occurred());
}

bool arg_bool(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  const int r = PyObject_IsTrue(o);
  if (r < 0) return false;
  out = r == 1;
  return true;
}

bool arg_str(PyObject* o, std::string_view& out, PyObject* fn, int index) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (!text) return false;
    out = std::string_view(text, static_cast<size_t>(len));
    return true;
  }
  const FastData& d = data_of(fn);
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.50s", d.name.c_str(),
               d.sig.params()[static_cast<size_t>(index)].name.c_str(), Py_TYPE(o)->tp_name);
  return false;
}

bool arg_instance_error(PyObject* o, const std::type_info& type, PyObject* fn, int index) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  const std::string type_name = info ? info->type->tp_name : py::detail::clean_type_id(type.name());
  const FastData& d = data_of(fn);
  if (d.method && index == 0) {
    // What a method descriptor of the class says of a foreign receiver.
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object",
                 PyUnicode_AsUTF8(d.name_obj.ptr()), type_name.c_str(), Py_TYPE(o)->tp_name);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.50s", d.name.c_str(),
                 d.sig.params()[static_cast<size_t>(index)].name.c_str(), type_name.c_str(), Py_TYPE(o)->tp_name);
  }
  return false;
}

py::object make_fast_function(std::string_view name, std::string_view params,
                              std::pair<Invoker*, vectorcallfunc> entry, std::string_view doc, std::string_view module) {
  return make_fast_object(false, name, params, entry, doc, module);
}

py::object make_fast_method_object(std::string_view qualname, std::string_view params,
                                   std::pair<Invoker*, vectorcallfunc> entry, std::string_view doc,
                                   std::string_view module) {
  return make_fast_object(true, qualname, params, entry, doc, module);
}

namespace {

py::object make_fast_object(bool method, std::string_view qualname, std::string_view params,
                            std::pair<Invoker*, vectorcallfunc> entry, std::string_view doc, std::string_view module) {
  std::unique_ptr<Invoker> owned(entry.first);
  Invoker* invoker = entry.first;
  auto d = std::make_unique<FastData>();
  d->name = std::string(qualname);
  d->method = method;
  d->sig = Signature::parse(d->name, params);
  const auto& ps = d->sig.params();
  if (method && (ps.empty() || (ps[0].kind != ParamKind::positional_only &&
                                ps[0].kind != ParamKind::positional_or_keyword)))
    throw std::invalid_argument(d->name + ": a fast method takes the instance as its first positional parameter");
  if (ps.size() > static_cast<size_t>(kMaxParams))
    throw std::invalid_argument(d->name + ": a fast function takes at most 16 parameters");
  if (static_cast<int>(ps.size()) != invoker->arity())
    throw std::invalid_argument(d->name + ": the parameter list " + std::string(params) + " does not match the " +
                                std::to_string(invoker->arity()) + " parameters of the C++ function");
  d->total = static_cast<int>(ps.size());
  d->first_default = -1;
  for (int j = 0; j < d->total; ++j) {
    const Param& p = ps[static_cast<size_t>(j)];
    if (p.kind == ParamKind::var_positional || p.kind == ParamKind::var_keyword)
      throw std::invalid_argument(d->name + ": a fast function takes no *args or **kwargs");
    if (p.kind == ParamKind::positional_only) d->posonly = j + 1;
    if (p.kind != ParamKind::keyword_only) {
      d->argcount = j + 1;
      if (p.default_value && d->first_default < 0) d->first_default = j;
    } else if (!p.default_value) {
      d->kwonly_defaulted = false;
    }
    d->names[j] = PyUnicode_InternFromString(p.name.c_str());
    if (!d->names[j]) throw py::error_already_set();
    d->defaults[j] = p.default_value ? p.default_value.ptr() : nullptr;
  }
  if (d->first_default < 0) d->first_default = d->argcount;
  const size_t dot = d->name.rfind('.');
  d->name_obj = py::str(dot == std::string::npos ? d->name : d->name.substr(dot + 1));
  d->qualname_obj = py::str(d->name);
  d->module = module.empty() ? py::object(py::none()) : py::object(py::str(std::string(module)));
  d->doc = doc.empty() ? py::object(py::none()) : py::object(py::str(std::string(doc)));
  d->text_signature = py::str(std::string(params));

  PyTypeObject* type = method ? method_type() : fast_type();
  auto* f = PyObject_New(FastFunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = entry.second;
  // The all-positional shortcut of the entry applies only when every
  // parameter may be given by position; keyword-only ones must be bound.
  f->total = d->argcount == d->total ? d->total : -1;
  f->invoker = owned.release();
  d->invoker = f->invoker;
  f->data = d.release();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace
}  // namespace fast_detail

bool is_fast_function(py::handle obj) { return Py_TYPE(obj.ptr()) == fast_detail::fast_type(); }
bool is_fast_method(py::handle obj) { return Py_TYPE(obj.ptr()) == fast_detail::method_type(); }

namespace {
// The sample of a pybind11 class with fast methods.
struct SampleCounter {
  double total = 0.0;
};
}  // namespace

void register_fast_hooks(py::module_& m) {
  // The benchmark's two-float product three ways, and a sample with every
  // kind of parameter for the tests.
  def_fast(m, "_fast_mul", "(x, y)", [](double x, double y) { return x * y; });
  m.def("_pybind_mul", [](double x, double y) { return x * y; }, py::arg("x"), py::arg("y"));
  def_fast(m, "_fast_sample", "(a, b=2.0, /, c=3, *, d, e='x', f=None)",
           [](double a, double b, std::int64_t c, py::handle d, std::string_view e, std::optional<double> f) {
             return py::make_tuple(a, b, c, d, e, f ? py::object(py::float_(*f)) : py::object(py::none()));
           },
           "A sample with every kind of parameter.");
  def_fast(m, "_fast_fails", "(kind)", [](std::string_view kind) -> double {
    if (kind == "value") throw std::invalid_argument("bad value");
    if (kind == "python") {
      PyErr_SetString(PyExc_KeyError, "k");
      throw py::error_already_set();
    }
    return 1.0;
  });

  // Fast methods on a pybind11 class (the receiver converted to the C++
  // type) and on a class made by a class builder (the receiver as it is).
  py::class_<SampleCounter> counter(m, "_FastCounter");
  counter.def(py::init<>()).def_readonly("total", &SampleCounter::total);
  def_fast_method(counter, "add", "(self, x, /, times=1, *, scale=1.0)",
                  [](SampleCounter& self, double x, std::int64_t times, double scale) {
                    self.total += x * static_cast<double>(times) * scale;
                    return self.total;
                  },
                  "Adds x times times, scaled; the new total.");
  def_fast_method(counter, "merged", "(self, other=None)", [](const SampleCounter& self, const SampleCounter* other) {
    return self.total + (other ? other->total : 0.0);
  });
  ClassBuilder built(m, "_FastBuilt");
  built.init("(self, prefix='')", [](const Args& a) { py::setattr(a[0], "prefix", a[1]); });
  built.fast_method("get", "(self, symbol, *, use_cache=True)",
                    [](py::handle self, py::handle symbol, bool use_cache) {
                      return py::make_tuple(self.attr("prefix"), symbol, use_cache);
                    },
                    "The prefix, the symbol and the flag.");
  m.attr("_FastBuilt") = built.build();
}

}  // namespace qorvex::native
