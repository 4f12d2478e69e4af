#pragma once
// The signature binder: binds a call's positional and keyword arguments to a
// declared parameter list with CPython's rules and its exact TypeError texts,
// applies defaults, and gives callables a real `inspect.Signature`.
//
//   auto sig = Signature::parse("Ledger.add", "(self, symbol, qty=0, *, note=None)");
//   py::object fn = function(sig, [](const Args& a) { return a[1]; });
//
// `function` makes a Python callable (a native function object) that behaves
// like a Python function: it binds as a method when stored on a class, carries
// `__name__`, `__qualname__`, `__module__`, `__doc__` and `__signature__`, and
// raises the same TypeError texts a Python function of that signature raises.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

enum class ParamKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
  Param(std::string n, ParamKind k = ParamKind::positional_or_keyword, py::object d = {}, py::object a = {})
      : name(std::move(n)), kind(k), default_value(std::move(d)), annotation(std::move(a)) {}
  std::string name;
  ParamKind kind;
  py::object default_value;  // empty: no default (required)
  py::object annotation;     // empty: none
};

class Signature;

// The bound arguments of one call, in declaration order of the parameters.
// A `*args` parameter holds a tuple and a `**kwargs` parameter a dict.
class QORVEX_NATIVE_API Args {
 public:
  Args(const Signature& sig, std::vector<py::object> values) : sig_(&sig), values_(std::move(values)) {}
  py::handle operator[](size_t i) const { return values_[i]; }
  py::handle operator[](std::string_view name) const;
  template <class T>
  T get(size_t i) const { return values_[i].cast<T>(); }
  template <class T>
  T get(std::string_view name) const { return (*this)[name].cast<T>(); }
  size_t size() const { return values_.size(); }
  const Signature& signature() const { return *sig_; }

 private:
  const Signature* sig_;
  std::vector<py::object> values_;
};

// A fresh namespace for evaluating annotation and default texts: builtins and
// typing's common names (Any, Optional, Union, List, Dict, Tuple, Sequence,
// Mapping, Callable, Iterable, ClassVar).
QORVEX_NATIVE_API py::dict annotation_globals();

class QORVEX_NATIVE_API Signature {
 public:
  Signature() = default;
  // `qualname` names the callable in error texts ("Cls.method"). Parameters
  // must follow Python's order and default rules (checked; ValueError).
  Signature(std::string qualname, std::vector<Param> params, py::object return_annotation = {});
  // Parameters written as in a Python `def`: "(self, df, sessions=2, *, key: str = 'x') -> str".
  // Defaults and annotations are evaluated by the host once, with builtins,
  // `typing`'s names and `extra_globals` in scope.
  static Signature parse(std::string qualname, std::string_view params, py::dict extra_globals = {});

  // Binds a vectorcall-style argument vector. Returns false with the host's
  // TypeError set when the arguments do not fit.
  bool bind(PyObject* const* args, size_t nargs, PyObject* kwnames, std::vector<py::object>& out) const;
  // Binds `*args, **kwargs`; throws py::error_already_set carrying the TypeError.
  Args bind(py::handle args, py::handle kwargs = {}) const;
  // Same, for a method whose receiver is passed apart (`self` is the first parameter).
  Args bind_method(py::handle self, py::handle args, py::handle kwargs = {}) const;

  // A real inspect.Signature; `drop_first` leaves out the first parameter
  // (the view of a bound method or of a class's constructor).
  py::object to_inspect(bool drop_first = false) const;

  const std::string& qualname() const { return qualname_; }
  void set_qualname(std::string q) { qualname_ = std::move(q); }
  const std::vector<Param>& params() const { return params_; }
  // Index of the parameter named `name`, or -1.
  int index_of(std::string_view name) const;

 private:
  void index();
  std::string qualname_;
  std::vector<Param> params_;
  py::object return_annotation_;
  size_t posonly_ = 0;   // positional-only parameters
  size_t argcount_ = 0;  // positional parameters (positional-only included)
  size_t kwonly_ = 0;
  size_t first_positional_default_ = 0;  // parameters from here to argcount_ have defaults
  int varargs_ = -1;                     // index of *args, or -1
  int varkw_ = -1;                       // index of **kwargs, or -1
  std::vector<PyObject*> names_;         // interned parameter names (kept for the process)
};

// CPython's argument-error texts, for any binder that needs them.
// `names` are parameter names; the texts quote them as CPython does.
QORVEX_NATIVE_API std::string missing_arguments_message(std::string_view qualname, const std::vector<std::string>& names,
                                                        bool keyword_only);
QORVEX_NATIVE_API std::string too_many_positional_message(std::string_view qualname, size_t at_least, size_t at_most,
                                                          size_t given, size_t keyword_only_given);
QORVEX_NATIVE_API std::string unexpected_keyword_message(std::string_view qualname, std::string_view keyword);
QORVEX_NATIVE_API std::string multiple_values_message(std::string_view qualname, std::string_view name);
QORVEX_NATIVE_API std::string positional_only_as_keyword_message(std::string_view qualname,
                                                                 const std::vector<std::string>& names);

// --- native function objects -------------------------------------------------

// Returns a new reference, or nullptr with a Python error set. Never throws.
using RawCall = std::function<PyObject*(const Args&)>;

// A Python callable over `sig` and `call`. Its `__module__` is `module` (when
// given) and its `__name__` the last part of the signature's qualname.
QORVEX_NATIVE_API py::object make_native_function(Signature sig, RawCall call, std::string doc = {},
                                                  std::string module = {});
// True when `obj` is a native function object.
QORVEX_NATIVE_API bool is_native_function(py::handle obj);
// The signature of a native function object (which must be one).
QORVEX_NATIVE_API const Signature& native_function_signature(py::handle fn);
// Sets the qualname (error texts, `__qualname__`) and the module of a native function.
QORVEX_NATIVE_API void rename_native_function(py::handle fn, const std::string& qualname, const std::string& module);

// Sets a real `__signature__` on a callable or class. For a class, or for a
// function that binds as a method, pass `drop_first` to leave out `self`.
QORVEX_NATIVE_API void set_signature(py::handle target, const Signature& sig, bool drop_first = false);

// Any C++ value as a Python object (Python objects are passed through).
template <class T>
py::object to_object(T&& value) {
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
    return py::reinterpret_borrow<py::object>(value);
  } else if constexpr (std::is_convertible_v<T&&, py::object>) {  // attribute and item accessors
    return py::object(std::forward<T>(value));
  } else {
    return py::cast(std::forward<T>(value));
  }
}

// Wraps `f(const Args&)` (returning void, py::object or anything pybind11 can
// cast) into a RawCall; C++ exceptions become Python errors in the calling
// module through pybind11's exception translators.
template <class F>
RawCall raw_call(F f) {
  return [f = std::move(f)](const Args& a) -> PyObject* {
    try {
      using R = decltype(f(a));
      if constexpr (std::is_void_v<R>) {
        f(a);
        Py_RETURN_NONE;
      } else {
        return to_object(f(a)).release().ptr();
      }
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  };
}

template <class F>
py::object function(Signature sig, F f, std::string doc = {}, std::string module = {}) {
  return make_native_function(std::move(sig), raw_call(std::move(f)), std::move(doc), std::move(module));
}

// Same, with the parameters written as in a Python `def`.
template <class F>
py::object function(std::string qualname, std::string_view params, F f, std::string doc = {},
                    std::string module = {}) {
  return function(Signature::parse(std::move(qualname), params), std::move(f), std::move(doc), std::move(module));
}

}  // namespace qorvex::native
