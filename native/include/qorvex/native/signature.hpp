#pragma once
// Parameter lists and the argument binder: binds a call's positional and
// keyword arguments to a declared parameter list with CPython's rules and its
// exact TypeError texts, applies defaults, and gives callables a real
// `inspect.Signature`.
//
//   Signature sig = Signature::parse("Ledger.add", "(self, symbol, qty=0, *, note=None)");
//
// Callables over a signature (functions, methods of the class builders) are
// made by fastcall.hpp, with typed C++ parameters; every one of them binds
// through Signature::bind. A caller that holds the arguments as a tuple and a
// dict (a type's tp_init, a pybind11 constructor taking *args, **kwargs) binds
// them into Args.
#include <pybind11/pybind11.h>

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

// The `*args` tuple and `**kwargs` dict made for one bound call (new
// references, released with it); empty when the signature has neither.
struct VarArgs {
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;
  VarArgs() = default;
  VarArgs(const VarArgs&) = delete;
  VarArgs& operator=(const VarArgs&) = delete;
  ~VarArgs() {
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
  }
};

// The bound arguments of one call held as objects, in declaration order of
// the parameters, for callers that bind a tuple and a dict. A `*args`
// parameter holds a tuple and a `**kwargs` parameter a dict.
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

  // The binder. Binds a vectorcall argument vector (`nargs` positional
  // arguments, then one value per name of `kwnames`) as CPython binds the
  // arguments of a Python function of this signature: positional copy,
  // keywords in call order, the count check, then missing positional and
  // keyword-only arguments, with the same TypeError texts. `slots` receives
  // one borrowed reference per parameter, in declaration order, defaults
  // filled in; a `*args` parameter gets a tuple and a `**kwargs` parameter a
  // dict, both owned by `extra` (which may be null when the signature has
  // neither). Nothing is allocated unless the signature has one of those two
  // or an error is raised. Returns false with the TypeError set when the
  // arguments do not fit.
  bool bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots, VarArgs* extra) const;
  // Binds `*args, **kwargs`; throws py::error_already_set carrying the TypeError.
  Args bind(py::handle args, py::handle kwargs = {}) const;
  // Same, for a method whose receiver is passed apart (`self` is the first parameter).
  Args bind_method(py::handle self, py::handle args, py::handle kwargs = {}) const;

  // A real inspect.Signature; `drop_first` leaves out the first parameter
  // (the view of a bound method or of a class's constructor).
  py::object to_inspect(bool drop_first = false) const;

  const std::string& qualname() const { return qualname_; }
  const std::vector<Param>& params() const { return params_; }
  // True when the list declares *args or **kwargs.
  bool has_var_parameters() const { return varargs_ >= 0 || varkw_ >= 0; }
  // Index of the parameter named `name`, or -1.
  int index_of(std::string_view name) const;
  // Parameters that take positional arguments (positional-only included).
  size_t positional_count() const { return argcount_; }

 private:
  void index();
  Args bind_vector(py::handle self, py::handle args, py::handle kwargs) const;
  [[gnu::cold]] bool keyword_error(PyObject* key, PyObject* kwnames) const;
  [[gnu::cold]] bool multiple_values_error(size_t param) const;
  [[gnu::cold]] bool too_many_error(size_t nargs, PyObject* const* slots) const;
  [[gnu::cold]] bool missing_error(PyObject* const* slots, size_t from, size_t to, bool keyword_only) const;
  std::string qualname_;
  std::vector<Param> params_;
  py::object return_annotation_;
  size_t total_ = 0;     // parameters
  bool plain_ = true;    // no *args, no **kwargs, every keyword-only parameter defaulted
  size_t posonly_ = 0;   // positional-only parameters
  size_t argcount_ = 0;  // positional parameters (positional-only included)
  size_t kwonly_ = 0;
  size_t first_positional_default_ = 0;  // parameters from here to argcount_ have defaults
  bool kwonly_defaulted_ = true;         // every keyword-only parameter has a default
  int varargs_ = -1;                     // index of *args, or -1
  int varkw_ = -1;                       // index of **kwargs, or -1
  std::vector<PyObject*> names_;         // interned parameter names (kept for the process)
  std::vector<PyObject*> defaults_;      // per parameter, borrowed from params_, or nullptr
  std::vector<size_t> keyword_params_;   // parameters a keyword may name, in order
  std::vector<PyObject*> keyword_names_; // their names, for the search by identity
};

// CPython's argument-error texts. `names` are parameter names; the texts
// quote them as CPython does.
QORVEX_NATIVE_API std::string missing_arguments_message(std::string_view qualname, const std::vector<std::string>& names,
                                                        bool keyword_only);
QORVEX_NATIVE_API std::string too_many_positional_message(std::string_view qualname, size_t at_least, size_t at_most,
                                                          size_t given, size_t keyword_only_given);
QORVEX_NATIVE_API std::string unexpected_keyword_message(std::string_view qualname, std::string_view keyword);
QORVEX_NATIVE_API std::string multiple_values_message(std::string_view qualname, std::string_view name);
QORVEX_NATIVE_API std::string positional_only_as_keyword_message(std::string_view qualname,
                                                                 const std::vector<std::string>& names);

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

}  // namespace qorvex::native
