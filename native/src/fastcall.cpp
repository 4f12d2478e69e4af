// The fast call entry: vectorcall function and method objects over a
// Signature, bound by Signature::bind (CPython's rules and TypeError texts,
// nothing allocated unless the list declares *args or **kwargs or an error is
// raised), their arguments converted into the typed parameters of a C++
// function.
#include "qorvex/native/fastcall.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qorvex/native/pynum.hpp"

namespace py = pybind11;

namespace qorvex::native {
namespace fast_detail {
namespace {

struct FastData {
  std::string name;  // the qualname, in every message
  Signature sig;     // the binder, messages and inspect.Signature
  py::object name_obj, qualname_obj, module, doc, text_signature, signature;
  bool method = false;
  Invoker* invoker = nullptr;
};

FastData& data_of(PyObject* self) { return *static_cast<FastData*>(reinterpret_cast<FastFunctionObject*>(self)->data); }

void fast_dealloc(PyObject* self) {
  // Fast functions live as long as their module; they are freed only when
  // the last reference goes, with everything they own.
  auto* f = reinterpret_cast<FastFunctionObject*>(self);
  auto* d = static_cast<FastData*>(f->data);
  if (d) {
    delete d->invoker;
    delete d;
  }
  Py_CLEAR(f->dict);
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
// A function's `__class__` is the built-in function type, so that
// isinstance(f, types.BuiltinFunctionType) holds as for a C function of the
// host: `inspect` takes it for a routine (inspect.isbuiltin) and help() lists
// it with its signature among the functions. type(f) stays the fast type, so
// the C API (PyCFunction_Check) is not misled; like a built-in function it
// is no descriptor and binds nothing as a class attribute.
PyObject* get_builtin_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyCFunction_Type)); }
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

// The getters of both types; a method's list starts after `__class__`.
PyGetSetDef fast_getset[] = {
    {"__class__", get_builtin_class, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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
  t.tp_getset = method ? fast_getset + 1 : fast_getset;
  // Attributes such as `__isabstractmethod__` (abc.abstractmethod) or
  // `__wrapped__` can be set, as on a Python function.
  t.tp_dictoffset = offsetof(FastFunctionObject, dict);
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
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

py::object make_fast_object(bool method, Signature sig, std::string_view text,
                            std::pair<Invoker*, vectorcallfunc> entry, std::string_view doc, std::string_view module);

}  // namespace

PyObject* DynamicInvoker::vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FastFunctionObject*>(self);
  const Signature& sig = data_of(self).sig;
  // A longer list than the typed entries take binds into the heap.
  PyObject* local[kMaxParams];
  std::vector<PyObject*> heap;
  PyObject** slots = local;
  if (sig.params().size() > static_cast<size_t>(kMaxParams)) {
    heap.resize(sig.params().size());
    slots = heap.data();
  }
  VarArgs extra;
  if (!sig.bind(args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots, &extra)) return nullptr;
  try {
    return static_cast<DynamicInvoker*>(f->invoker)->fn_(sig, slots).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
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

// bool(o), through the one truthiness rule; a __bool__ or __len__ that
// raises leaves its error set.
bool arg_bool(PyObject* o, bool& out) {
  try {
    out = is_truthy(o);
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
    return false;
  }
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

py::object make_fast_function(Signature sig, std::string_view text, std::pair<Invoker*, vectorcallfunc> entry,
                              std::string_view doc, std::string_view module) {
  return make_fast_object(false, std::move(sig), text, entry, doc, module);
}

py::object make_fast_method_object(Signature sig, std::string_view text, std::pair<Invoker*, vectorcallfunc> entry,
                                   std::string_view doc, std::string_view module) {
  return make_fast_object(true, std::move(sig), text, entry, doc, module);
}

namespace {

py::object make_fast_object(bool method, Signature sig, std::string_view text,
                            std::pair<Invoker*, vectorcallfunc> entry, std::string_view doc, std::string_view module) {
  std::unique_ptr<Invoker> owned(entry.first);
  Invoker* invoker = entry.first;
  auto d = std::make_unique<FastData>();
  d->sig = std::move(sig);
  d->name = d->sig.qualname();
  d->method = method;
  const auto& ps = d->sig.params();
  if (method && (ps.empty() || (ps[0].kind != ParamKind::positional_only &&
                                ps[0].kind != ParamKind::positional_or_keyword)))
    throw std::invalid_argument(d->name + ": a fast method takes the instance as its first positional parameter");
  if (invoker->arity() >= 0 && ps.size() > static_cast<size_t>(kMaxParams))
    throw std::invalid_argument(d->name + ": a fast function over a typed C++ function takes at most 16 parameters");
  if (invoker->arity() >= 0 && static_cast<int>(ps.size()) != invoker->arity())
    throw std::invalid_argument(d->name + ": the parameter list " + std::string(text) + " does not match the " +
                                std::to_string(invoker->arity()) + " parameters of the C++ function");
  const size_t dot = d->name.rfind('.');
  d->name_obj = py::str(dot == std::string::npos ? d->name : d->name.substr(dot + 1));
  d->qualname_obj = py::str(d->name);
  d->module = module.empty() ? py::object(py::none()) : py::object(py::str(std::string(module)));
  d->doc = doc.empty() ? py::object(py::none()) : py::object(py::str(std::string(doc)));
  d->text_signature = py::str(std::string(text));

  PyTypeObject* type = method ? method_type() : fast_type();
  auto* f = PyObject_New(FastFunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = entry.second;
  f->dict = nullptr;
  // The all-positional shortcut of the entry applies only when every
  // parameter is an ordinary positional one; the others must be bound.
  f->total = d->sig.positional_count() == ps.size() ? static_cast<Py_ssize_t>(ps.size())
             : d->sig.has_var_parameters()         ? kBindWithVarArgs
                                                   : kBind;
  f->invoker = owned.release();
  f->signature = &d->sig;
  d->invoker = f->invoker;
  f->data = d.release();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace
}  // namespace fast_detail

py::object make_dynamic_function(std::string qualname, std::string_view params, fast_detail::DynamicCall fn,
                                 std::string_view doc, std::string_view module, py::dict globals) {
  return fast_detail::make_fast_function(
      Signature::parse(std::move(qualname), params, std::move(globals)), params,
      {new fast_detail::DynamicInvoker(std::move(fn)), &fast_detail::DynamicInvoker::vectorcall}, doc, module);
}

py::object make_dynamic_method(std::string qualname, std::string_view params, fast_detail::DynamicCall fn,
                               std::string_view doc, std::string_view module, py::dict globals) {
  return fast_detail::make_fast_method_object(
      Signature::parse(std::move(qualname), params, std::move(globals)), params,
      {new fast_detail::DynamicInvoker(std::move(fn)), &fast_detail::DynamicInvoker::vectorcall}, doc, module);
}

namespace {

fast_detail::DynamicCall over_args(ArgsCall fn) {
  return [fn = std::move(fn)](const Signature& sig, PyObject* const* slots) {
    std::vector<py::object> values;
    values.reserve(sig.params().size());
    for (size_t i = 0; i < sig.params().size(); ++i) values.push_back(py::reinterpret_borrow<py::object>(slots[i]));
    return fn(Args(sig, std::move(values)));
  };
}

}  // namespace

py::object make_args_function(std::string qualname, std::string_view params, ArgsCall fn, std::string_view doc,
                              std::string_view module, py::dict globals) {
  return make_dynamic_function(std::move(qualname), params, over_args(std::move(fn)), doc, module, std::move(globals));
}

py::object make_args_method(std::string qualname, std::string_view params, ArgsCall fn, std::string_view doc,
                            std::string_view module, py::dict globals) {
  return make_dynamic_method(std::move(qualname), params, over_args(std::move(fn)), doc, module, std::move(globals));
}

bool is_fast_function(py::handle obj) { return Py_TYPE(obj.ptr()) == fast_detail::fast_type(); }
bool is_fast_method(py::handle obj) { return Py_TYPE(obj.ptr()) == fast_detail::method_type(); }

}  // namespace qorvex::native
