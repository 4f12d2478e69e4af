// The signature binder and native function objects.
//
// Binding follows CPython's own argument handling for Python functions
// (positional copy, then keywords in call order, then the count check, then
// missing positional and keyword-only arguments), so every TypeError comes in
// the same order and with the same text as for a `def` of that signature.
#include <pybind11/eval.h>

#include "qorvex/native/signature.hpp"

#include "qorvex/native/errors.hpp"

#include <structmember.h>

#include <cstring>
#include <stdexcept>

namespace qorvex::native {

namespace {

std::string quoted(std::string_view name) {
  // repr() of a parameter name (an identifier) is the name in single quotes.
  std::string s;
  s.reserve(name.size() + 2);
  s += '\'';
  s += name;
  s += '\'';
  return s;
}

}  // namespace

// --- message texts ---------------------------------------------------------

std::string missing_arguments_message(std::string_view qualname, const std::vector<std::string>& names,
                                      bool keyword_only) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(quoted(n));
  std::string list;
  if (q.size() == 1) {
    list = q[0];
  } else if (q.size() == 2) {
    list = q[0] + " and " + q[1];
  } else {
    for (size_t i = 0; i + 2 < q.size(); ++i) {
      if (i) list += ", ";
      list += q[i];
    }
    list += ", " + q[q.size() - 2] + ", and " + q.back();
  }
  std::string s(qualname);
  s += "() missing " + std::to_string(names.size()) + " required " + (keyword_only ? "keyword-only" : "positional") +
       " argument" + (names.size() == 1 ? "" : "s") + ": " + list;
  return s;
}

std::string too_many_positional_message(std::string_view qualname, size_t at_least, size_t at_most, size_t given,
                                        size_t keyword_only_given) {
  std::string sig;
  bool plural;
  if (at_least != at_most) {
    plural = true;
    sig = "from " + std::to_string(at_least) + " to " + std::to_string(at_most);
  } else {
    plural = at_most != 1;
    sig = std::to_string(at_most);
  }
  std::string kw;
  if (keyword_only_given) {
    kw = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " + std::to_string(keyword_only_given) +
         " keyword-only argument" + (keyword_only_given != 1 ? "s" : "") + ")";
  }
  std::string s(qualname);
  s += "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(given) + kw + " " +
       (given == 1 && !keyword_only_given ? "was" : "were") + " given";
  return s;
}

std::string unexpected_keyword_message(std::string_view qualname, std::string_view keyword) {
  return std::string(qualname) + "() got an unexpected keyword argument " + quoted(keyword);
}

std::string multiple_values_message(std::string_view qualname, std::string_view name) {
  return std::string(qualname) + "() got multiple values for argument " + quoted(name);
}

std::string positional_only_as_keyword_message(std::string_view qualname, const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  return std::string(qualname) + "() got some positional-only arguments passed as keyword arguments: '" + joined + "'";
}

// --- Args --------------------------------------------------------------------

py::handle Args::operator[](std::string_view name) const {
  int i = sig_->index_of(name);
  if (i < 0) throw std::out_of_range("no parameter named " + std::string(name));
  return values_[static_cast<size_t>(i)];
}

// --- Signature -----------------------------------------------------------------

Signature::Signature(std::string qualname, std::vector<Param> params, py::object return_annotation)
    : qualname_(std::move(qualname)), params_(std::move(params)), return_annotation_(std::move(return_annotation)) {
  index();
}

void Signature::index() {
  // Python's order: positional-only, positional-or-keyword, *args,
  // keyword-only, **kwargs; positional defaults form a suffix.
  int stage = 0;
  bool seen_default = false;
  first_positional_default_ = 0;
  for (size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    int s = static_cast<int>(p.kind);
    if (s < stage || (s == stage && (p.kind == ParamKind::var_positional || p.kind == ParamKind::var_keyword))) {
      throw py::value_error("parameters of " + qualname_ + " are out of order at '" + p.name + "'");
    }
    stage = s;
    switch (p.kind) {
      case ParamKind::positional_only:
      case ParamKind::positional_or_keyword:
        if (p.kind == ParamKind::positional_only) ++posonly_;
        if (p.default_value) {
          if (!seen_default) first_positional_default_ = argcount_;
          seen_default = true;
        } else if (seen_default) {
          throw py::value_error("non-default argument '" + p.name + "' follows default argument in " + qualname_);
        }
        ++argcount_;
        break;
      case ParamKind::var_positional:
        varargs_ = static_cast<int>(i);
        break;
      case ParamKind::keyword_only:
        ++kwonly_;
        break;
      case ParamKind::var_keyword:
        varkw_ = static_cast<int>(i);
        break;
    }
    for (size_t j = 0; j < i; ++j) {
      if (params_[j].name == p.name) throw py::value_error("duplicate parameter '" + p.name + "' in " + qualname_);
    }
    names_.push_back(PyUnicode_InternFromString(p.name.c_str()));
    if (!names_.back()) throw py::error_already_set();
  }
  if (!seen_default) first_positional_default_ = argcount_;
}

int Signature::index_of(std::string_view name) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

py::dict annotation_globals() {
  py::dict g;
  g["__builtins__"] = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"Any", "Optional", "Union", "List", "Dict", "Tuple", "Sequence", "Mapping", "Callable",
                        "Iterable", "ClassVar"}) {
    g[n] = typing.attr(n);
  }
  return g;
}

Signature Signature::parse(std::string qualname, std::string_view params, py::dict extra_globals) {
  py::dict g = annotation_globals();
  for (auto item : extra_globals) g[item.first] = item.second;
  py::dict l;
  std::string src = "def __sig";
  src += params;
  src += ": pass\n";
  py::exec(py::str(src), g, l);
  py::object sig = py::module_::import("inspect").attr("signature")(l["__sig"]);
  py::object P = py::module_::import("inspect").attr("Parameter");
  py::object empty = P.attr("empty");
  std::vector<Param> out;
  for (auto p : sig.attr("parameters").attr("values")()) {
    Param q(p.attr("name").cast<std::string>());
    int kind = p.attr("kind").attr("value").cast<int>();
    q.kind = static_cast<ParamKind>(kind);
    py::object d = p.attr("default");
    if (!d.is(empty)) q.default_value = d;
    py::object a = p.attr("annotation");
    if (!a.is(empty)) q.annotation = a;
    out.push_back(std::move(q));
  }
  py::object ra = sig.attr("return_annotation");
  return Signature(std::move(qualname), std::move(out), ra.is(empty) ? py::object() : ra);
}

bool Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames, std::vector<py::object>& out) const {
  // Slots in CPython's order: positional, keyword-only; *args and **kwargs apart.
  const size_t total = argcount_ + kwonly_;
  std::vector<PyObject*> slot(total, nullptr);  // borrowed
  const size_t kwonly_base = argcount_ + (varargs_ >= 0 ? 1 : 0);
  auto param_of_slot = [&](size_t j) -> size_t { return j < argcount_ ? j : kwonly_base + (j - argcount_); };

  size_t n = nargs < argcount_ ? nargs : argcount_;
  for (size_t j = 0; j < n; ++j) slot[j] = args[j];
  py::object varargs_tuple;
  if (varargs_ >= 0) {
    varargs_tuple = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs - n)));
    if (!varargs_tuple) return false;
    for (size_t j = n; j < nargs; ++j) {
      Py_INCREF(args[j]);
      PyTuple_SET_ITEM(varargs_tuple.ptr(), static_cast<Py_ssize_t>(j - n), args[j]);
    }
  }
  py::object kwdict;
  if (varkw_ >= 0) {
    kwdict = py::reinterpret_steal<py::object>(PyDict_New());
    if (!kwdict) return false;
  }

  const Py_ssize_t kwcount = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < kwcount; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    PyObject* value = args[nargs + static_cast<size_t>(i)];
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, (qualname_ + "() keywords must be strings").c_str());
      return false;
    }
    size_t j = posonly_;
    for (; j < total; ++j) {
      if (names_[param_of_slot(j)] == key) break;
    }
    if (j == total) {
      for (j = posonly_; j < total; ++j) {
        int cmp = PyUnicode_Compare(names_[param_of_slot(j)], key);
        if (cmp == -1 && PyErr_Occurred()) return false;
        if (cmp == 0) break;
      }
    }
    if (j == total) {
      if (!kwdict) {
        if (posonly_) {
          std::vector<std::string> conflicts;
          for (size_t k = 0; k < posonly_; ++k) {
            for (Py_ssize_t k2 = 0; k2 < kwcount; ++k2) {
              PyObject* kw = PyTuple_GET_ITEM(kwnames, k2);
              if (PyUnicode_Check(kw) && PyUnicode_Compare(names_[k], kw) == 0) conflicts.push_back(params_[k].name);
            }
          }
          if (!conflicts.empty()) {
            PyErr_SetString(PyExc_TypeError, positional_only_as_keyword_message(qualname_, conflicts).c_str());
            return false;
          }
        }
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        if (!text) return false;
        PyErr_SetString(PyExc_TypeError,
                        unexpected_keyword_message(qualname_, std::string_view(text, static_cast<size_t>(len))).c_str());
        return false;
      }
      if (PyDict_SetItem(kwdict.ptr(), key, value) < 0) return false;
      continue;
    }
    if (slot[j]) {
      PyErr_SetString(PyExc_TypeError, multiple_values_message(qualname_, params_[param_of_slot(j)].name).c_str());
      return false;
    }
    slot[j] = value;
  }

  if (nargs > argcount_ && varargs_ < 0) {
    size_t kwonly_given = 0;
    for (size_t j = argcount_; j < total; ++j) kwonly_given += slot[j] ? 1 : 0;
    PyErr_SetString(PyExc_TypeError,
                    too_many_positional_message(qualname_, first_positional_default_, argcount_, nargs, kwonly_given)
                        .c_str());
    return false;
  }

  if (nargs < argcount_) {
    std::vector<std::string> missing;
    for (size_t j = 0; j < first_positional_default_; ++j) {
      if (!slot[j]) missing.push_back(params_[j].name);
    }
    if (!missing.empty()) {
      PyErr_SetString(PyExc_TypeError, missing_arguments_message(qualname_, missing, false).c_str());
      return false;
    }
    for (size_t j = first_positional_default_; j < argcount_; ++j) {
      if (!slot[j]) slot[j] = params_[j].default_value.ptr();
    }
  }
  if (kwonly_) {
    std::vector<std::string> missing;
    for (size_t j = argcount_; j < total; ++j) {
      if (slot[j]) continue;
      const Param& p = params_[param_of_slot(j)];
      if (p.default_value) {
        slot[j] = p.default_value.ptr();
      } else {
        missing.push_back(p.name);
      }
    }
    if (!missing.empty()) {
      PyErr_SetString(PyExc_TypeError, missing_arguments_message(qualname_, missing, true).c_str());
      return false;
    }
  }

  out.clear();
  out.resize(params_.size());
  for (size_t j = 0; j < total; ++j) out[param_of_slot(j)] = py::reinterpret_borrow<py::object>(slot[j]);
  if (varargs_ >= 0) out[static_cast<size_t>(varargs_)] = std::move(varargs_tuple);
  if (varkw_ >= 0) out[static_cast<size_t>(varkw_)] = std::move(kwdict);
  return true;
}

namespace {

// Lays `self`, `args` and the keyword dict out as a vectorcall argument vector.
struct CallVector {
  std::vector<PyObject*> items;
  py::object kwnames;
  size_t nargs = 0;
};

CallVector call_vector(py::handle self, py::handle args, py::handle kwargs, const std::string& qualname) {
  CallVector cv;
  if (self) cv.items.push_back(self.ptr());
  if (args) {
    if (!PyTuple_Check(args.ptr())) throw py::type_error("positional arguments must be a tuple");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) cv.items.push_back(PyTuple_GET_ITEM(args.ptr(), i));
  }
  cv.nargs = cv.items.size();
  if (kwargs && !kwargs.is_none() && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
    if (!PyDict_Check(kwargs.ptr())) throw py::type_error("keyword arguments must be a dict");
    cv.kwnames = py::reinterpret_steal<py::object>(PyTuple_New(PyDict_GET_SIZE(kwargs.ptr())));
    if (!cv.kwnames) throw py::error_already_set();
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_type_error(qualname + "() keywords must be strings");
      Py_INCREF(key);
      PyTuple_SET_ITEM(cv.kwnames.ptr(), i++, key);
      cv.items.push_back(value);
    }
  }
  return cv;
}

}  // namespace

Args Signature::bind(py::handle args, py::handle kwargs) const {
  CallVector cv = call_vector({}, args, kwargs, qualname_);
  std::vector<py::object> out;
  if (!bind(cv.items.data(), cv.nargs, cv.kwnames.ptr(), out)) throw py::error_already_set();
  return Args(*this, std::move(out));
}

Args Signature::bind_method(py::handle self, py::handle args, py::handle kwargs) const {
  CallVector cv = call_vector(self, args, kwargs, qualname_);
  std::vector<py::object> out;
  if (!bind(cv.items.data(), cv.nargs, cv.kwnames.ptr(), out)) throw py::error_already_set();
  return Args(*this, std::move(out));
}

py::object Signature::to_inspect(bool drop_first) const {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object kinds[] = {P.attr("POSITIONAL_ONLY"), P.attr("POSITIONAL_OR_KEYWORD"), P.attr("VAR_POSITIONAL"),
                        P.attr("KEYWORD_ONLY"), P.attr("VAR_KEYWORD")};
  py::list params;
  for (size_t i = drop_first && !params_.empty() ? 1 : 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    py::dict kw;
    if (p.default_value) kw["default"] = p.default_value;
    if (p.annotation) kw["annotation"] = p.annotation;
    params.append(P(p.name, kinds[static_cast<int>(p.kind)], **kw));
  }
  py::dict kw;
  if (return_annotation_) kw["return_annotation"] = return_annotation_;
  return inspect.attr("Signature")(params, **kw);
}

// --- native function objects -------------------------------------------------

namespace {

struct FunctionData {
  Signature sig;
  RawCall call;
  std::string name;
  py::object qualname;  // str
  py::object doc;       // str or None
  py::object signature; // cached inspect.Signature, or empty
};

struct NativeFunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  FunctionData* data;
};

std::string last_part(const std::string& qualname) {
  size_t dot = qualname.rfind('.');
  return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  std::vector<py::object> values;
  if (!f->data->sig.bind(args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
  Args bound(f->data->sig, std::move(values));
  return f->data->call(bound);
}

int nf_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_VISIT(f->dict);
  if (f->data) {
    for (const Param& p : f->data->sig.params()) {
      Py_VISIT(p.default_value.ptr());
      Py_VISIT(p.annotation.ptr());
    }
    Py_VISIT(f->data->signature.ptr());
  }
  return 0;
}

int nf_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  Py_CLEAR(f->dict);
  if (f->data) f->data->signature = py::object();
  return 0;
}

void nf_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  delete f->data;
  f->data = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* nf_repr(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  return PyUnicode_FromFormat("<native function %U>", f->data->qualname.ptr());
}

PyObject* nf_get_name(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  return PyUnicode_FromString(f->data->name.c_str());
}

PyObject* nf_get_qualname(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  return f->data->qualname.inc_ref().ptr();
}

int nf_set_qualname(PyObject* self, PyObject* value, void*) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  f->data->qualname = py::reinterpret_borrow<py::object>(value);
  f->data->sig.set_qualname(PyUnicode_AsUTF8(value));
  return 0;
}

PyObject* nf_get_doc(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  return f->data->doc.inc_ref().ptr();
}

int nf_set_doc(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  f->data->doc = py::reinterpret_borrow<py::object>(value ? value : Py_None);
  return 0;
}

PyObject* nf_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  if (!f->data->signature) {
    try {
      f->data->signature = f->data->sig.to_inspect();
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }
  return f->data->signature.inc_ref().ptr();
}

int nf_set_signature(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<NativeFunctionObject*>(self);
  f->data->signature = value ? py::reinterpret_borrow<py::object>(value) : py::object();
  return 0;
}

PyGetSetDef nf_getset[] = {
    {"__name__", nf_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", nf_get_qualname, nf_set_qualname, nullptr, nullptr},
    {"__doc__", nf_get_doc, nf_set_doc, nullptr, nullptr},
    {"__signature__", nf_get_signature, nf_set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
  // One type for the process: the library is loaded once. Readied in place
  // (a type object must not move once ready).
  static PyTypeObject type;
  static bool ready = false;
  if (ready) return &type;
  std::memset(&type, 0, sizeof type);
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = "qorvex._native.native_function";
  type.tp_basicsize = sizeof(NativeFunctionObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  type.tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall);
  type.tp_call = PyVectorcall_Call;
  type.tp_dealloc = nf_dealloc;
  type.tp_traverse = nf_traverse;
  type.tp_clear = nf_clear;
  type.tp_free = PyObject_GC_Del;
  type.tp_descr_get = nf_descr_get;
  type.tp_repr = nf_repr;
  type.tp_getset = nf_getset;
  type.tp_dictoffset = offsetof(NativeFunctionObject, dict);
  type.tp_weaklistoffset = offsetof(NativeFunctionObject, weakrefs);
  type.tp_doc = "A function implemented in C++ with a Python signature.";
  if (PyType_Ready(&type) < 0) throw py::error_already_set();
  ready = true;
  return &type;
}

}  // namespace

py::object make_native_function(Signature sig, RawCall call, std::string doc, std::string module) {
  PyTypeObject* type = function_type();
  auto* f = PyObject_GC_New(NativeFunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = nf_vectorcall;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->data = nullptr;
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  std::string qualname = sig.qualname();
  f->data = new FunctionData{std::move(sig), std::move(call), last_part(qualname), py::str(qualname),
                             doc.empty() ? py::object(py::none()) : py::object(py::str(doc)), py::object()};
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  if (!module.empty()) result.attr("__module__") = py::str(module);
  return result;
}

bool is_native_function(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == function_type(); }

const Signature& native_function_signature(py::handle fn) {
  if (!is_native_function(fn)) throw py::type_error("not a native function");
  return reinterpret_cast<NativeFunctionObject*>(fn.ptr())->data->sig;
}

void rename_native_function(py::handle fn, const std::string& qualname, const std::string& module) {
  if (!is_native_function(fn)) throw py::type_error("not a native function");
  auto* f = reinterpret_cast<NativeFunctionObject*>(fn.ptr());
  f->data->sig.set_qualname(qualname);
  f->data->qualname = py::str(qualname);
  f->data->name = last_part(qualname);
  if (!module.empty()) py::setattr(fn, "__module__", py::str(module));
}

void set_signature(py::handle target, const Signature& sig, bool drop_first) {
  py::setattr(target, "__signature__", sig.to_inspect(drop_first));
}

}  // namespace qorvex::native
