#pragma once
// Native callables: the functions and methods of every module, bound with
// CPython's rules and called as plain C++ functions with typed parameters.
//
// pybind11's dispatch costs about 0.2 us a call, more than a Python function
// of the same arithmetic. A fast function is a vectorcall object (the calling
// convention of METH_FASTCALL | METH_KEYWORDS) that binds positional and
// keyword arguments through Signature::bind (signature.hpp: CPython's rules
// and exact TypeError texts), converts them with the C API into the parameter
// types of a plain C++ function, and calls it; no allocation happens on the
// way in unless the list declares *args or **kwargs.
//
//   PYBIND11_MODULE(quote_spread, m) {
//     qorvex::native::def_fast(m, "mark_to_market_price", "(quote, *, qty)",
//                              [](py::handle quote, double qty) { ... });
//   }
//
// The parameter list is written as in a Python `def` (defaults, "/" and "*"
// markers, *args and **kwargs); its defaults are evaluated by the host once.
// The C++ function has one parameter per declared one, in order. The
// function gets `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__text_signature__` and a real `__signature__`, so `inspect.signature`
// and help() show the declared list, and it pickles by reference like any
// module-level function. Its `__class__` is the built-in function type, so
// `inspect` takes it for a routine (inspect.isbuiltin) and help() lists it
// among the functions of its module; like a built-in function it is no
// descriptor (a class attribute binds nothing; staticmethod and classmethod
// wrap it as they wrap any callable).
//
// The family: def_fast stores a function on a module, `function` makes one
// (a module attribute set by hand, a default, a static method),
// make_fast_method and def_fast_method make methods, and the class builders
// of classes.hpp make every method, property and constructor through them.
//
// Parameter types of the C++ function and how an argument converts:
//   double              the float's value; otherwise the host's float
//                       conversion of a number (__float__, __index__); a str
//                       or None raises TypeError ("must be real number, not str")
//   std::int64_t (and other integer types)
//                       an int (or __index__); a float raises TypeError
//   bool                the truthiness of the argument (`if x:`)
//   std::string_view    a str's UTF-8 text (valid during the call)
//   std::string         the same, copied
//   pybind11::handle / PyObject* / pybind11::object
//                       the argument itself
//   pybind11::tuple / pybind11::dict
//                       the tuple of a *args parameter, the dict of a
//                       **kwargs parameter
//   std::optional<T>    None gives std::nullopt, anything else converts as T
//   T& / const T&       an instance of the pybind11 class bound for T (or of
//                       a Python subclass of it); anything else raises
//                       TypeError (for `self`, the text of a method
//                       descriptor: "descriptor 'f' for 'm.T' objects doesn't
//                       apply to a 'int' object")
//   T*                  the same, None giving nullptr
// Return types: double, integers, bool, std::string(_view), pybind11 objects
// (and attribute or item accessors), void (None), std::optional<T> (None
// when empty), std::pair/std::tuple (a tuple). C++ exceptions become Python
// errors as in pybind11 functions (std::invalid_argument -> ValueError,
// py::error_already_set as it is, ...).
// Where a Python value is used as it is (stored, passed on, converted by a
// rule of pynum.hpp), the parameter is a py::handle with the Python name.
//
// Methods: the same entry as a method of a class:
//
//   nv::ClassBuilder cls(m, "TickvaneService");          // classes.hpp
//   cls.method("get_price", "(self, symbol, *, use_cache=True)",
//              [](py::handle self, py::handle symbol, bool use_cache) { ... });
//
//   py::class_<Feed> feed(m, "Feed");                      // a pybind11 class
//   nv::def_fast_method(feed, "last_price", "(self, symbol, /)",
//                       [](Feed& self, std::string_view symbol) { return self.last(symbol); });
//
// `params` includes `self`, which receives the instance. The method object is
// a descriptor like a Python function's: `obj.name(...)` calls it with no
// bound-method object made (the interpreter's method call), `obj.name` gives
// a bound method whose calls prepend `self` without allocating, `Cls.name` is
// the method itself. `__qualname__` is "Cls.name" (also in the TypeError
// texts, as for a Python method), `__name__` "name", `inspect.signature` shows
// `self` on the class and drops it on an instance, and a subclass that
// defines the name in Python overrides it as usual.
//
// A method that callers invoke per item in their own loops (the price
// queries of stream clients and tick sources, cache reads, per-tick updates)
// reads its state best as pylock.hpp describes for reads that `with lock:`
// guards, and a freshness check made with seconds_since_below (datetime.hpp).
// Measured here, a warm TickvaneService.get_price from memory went from about
// 250 ns to 90 ns with the three, against 350 ns for plain Python.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/export.hpp"
#include "qorvex/native/signature.hpp"

namespace qorvex::native {

namespace fast_detail {

namespace py = pybind11;

// The most parameters a fast function over a typed C++ function may declare
// (a function over a list known at run time, make_dynamic_function, takes
// any number).
constexpr int kMaxParams = 16;

// Converts argument `i` of a call; false with a Python error set.
QORVEX_NATIVE_API bool arg_double(PyObject* o, double& out);
QORVEX_NATIVE_API bool arg_int64(PyObject* o, long long& out);
QORVEX_NATIVE_API bool arg_bool(PyObject* o, bool& out);
// `fn_name` and `index` name the argument in the TypeError.
QORVEX_NATIVE_API bool arg_str(PyObject* o, std::string_view& out, PyObject* fn, int index);

template <class T, class = void>
struct is_tuple_like : std::false_type {};
template <class T>
struct is_tuple_like<T, std::void_t<decltype(std::tuple_size<T>::value)>> : std::true_type {};

template <class T>
struct remove_optional {
  using type = T;
  static constexpr bool is_optional = false;
};
template <class T>
struct remove_optional<std::optional<T>> {
  using type = T;
  static constexpr bool is_optional = true;
};

// Raises the TypeError of argument `index` of `fn` that is not an instance
// of `type` (the pybind11 class of the C++ parameter); returns false.
QORVEX_NATIVE_API bool arg_instance_error(PyObject* o, const std::type_info& type, PyObject* fn, int index);

// A class type that converts through pybind11's registry (not one of the
// plain parameter types above).
template <class T>
constexpr bool is_bound_class_v = std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                                  !std::is_same_v<T, std::string_view> && !std::is_base_of_v<py::handle, T> &&
                                  !std::is_same_v<T, PyObject> && !remove_optional<T>::is_optional;

// Where the converted argument of a parameter of type A is kept during the
// call, and how it is handed to the C++ function.
template <class A>
struct Slot {
  using type = std::decay_t<A>;
  static decltype(auto) pass(type& v) { return std::forward<A>(v); }
};
template <class A>
  requires(std::is_lvalue_reference_v<A> && is_bound_class_v<std::remove_cvref_t<A>>)
struct Slot<A> {
  using type = std::remove_cvref_t<A>*;
  static constexpr bool allow_none = false;
  static A pass(type& v) { return *v; }
};
template <class A>
  requires(std::is_pointer_v<A> && is_bound_class_v<std::remove_cv_t<std::remove_pointer_t<A>>>)
struct Slot<A> {
  using type = std::remove_cv_t<std::remove_pointer_t<A>>*;
  static constexpr bool allow_none = true;
  static A pass(type& v) { return v; }
};

template <class T>
bool convert_instance(PyObject* o, T*& out, bool allow_none, PyObject* fn, int index) {
  if (o == Py_None && allow_none) {
    out = nullptr;
    return true;
  }
  py::detail::make_caster<T> caster;
  if (o != Py_None && caster.load(py::handle(o), false)) {
    out = static_cast<T*>(caster.value);
    return true;
  }
  return arg_instance_error(o, typeid(T), fn, index);
}

template <class T>
bool convert_plain(PyObject* o, T& out, PyObject* fn, int index) {
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    double d;
    if (!arg_double(o, d)) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return arg_bool(o, out);
  } else if constexpr (std::is_integral_v<T>) {
    long long v;
    if (!arg_int64(o, v)) return false;
    if constexpr (sizeof(T) < sizeof(long long)) {
      if (static_cast<long long>(static_cast<T>(v)) != v) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
      }
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return arg_str(o, out, fn, index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (!arg_str(o, s, fn, index)) return false;
    out.assign(s);
    return true;
  } else if constexpr (std::is_same_v<T, py::handle>) {
    out = py::handle(o);
    return true;
  } else if constexpr (std::is_same_v<T, PyObject*>) {
    out = o;
    return true;
  } else if constexpr (std::is_base_of_v<py::object, T>) {
    out = py::reinterpret_borrow<T>(o);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "unsupported parameter type of a fast function");
  }
}

template <class T>
bool convert(PyObject* o, T& out, PyObject* fn, int index) {
  using R = remove_optional<T>;
  if constexpr (R::is_optional) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    typename R::type v{};
    if (!convert_plain(o, v, fn, index)) return false;
    out = std::move(v);
    return true;
  } else {
    return convert_plain(o, out, fn, index);
  }
}

template <class A>
bool convert_slot(PyObject* o, typename Slot<A>::type& out, PyObject* fn, int index) {
  if constexpr (requires { Slot<A>::allow_none; }) {
    return convert_instance(o, out, Slot<A>::allow_none, fn, index);
  } else {
    return convert(o, out, fn, index);
  }
}

// A C++ result as a new reference (nullptr with an error set).
template <class R>
PyObject* to_python(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return PyFloat_FromDouble(static_cast<double>(r));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Py_NewRef(r ? Py_True : Py_False);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return PyLong_FromLongLong(static_cast<long long>(r));
  } else if constexpr (std::is_integral_v<T>) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(r));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
  } else if constexpr (std::is_base_of_v<py::handle, T>) {
    if constexpr (std::is_same_v<T, py::handle>) {
      return Py_NewRef(r.ptr());
    } else {
      return T(std::forward<R>(r)).release().ptr();
    }
  } else if constexpr (remove_optional<T>::is_optional) {
    if (!r) return Py_NewRef(Py_None);
    return to_python(*std::forward<R>(r));
  } else if constexpr (is_tuple_like<T>::value) {  // std::pair, std::tuple
    constexpr std::size_t n = std::tuple_size<T>::value;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!t) return nullptr;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && [&] {
         PyObject* item = to_python(std::get<I>(std::forward<R>(r)));
         if (!item) return false;
         PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(I), item);
         return true;
       }()),
       ...);
    }(std::make_index_sequence<n>{});
    if (!ok) {
      Py_DECREF(t);
      return nullptr;
    }
    return t;
  } else if constexpr (std::is_convertible_v<T, py::object>) {  // attribute and item accessors
    return py::object(std::forward<R>(r)).release().ptr();
  } else {
    static_assert(sizeof(T) == 0, "unsupported result type of a fast function");
  }
}

// The typed part of a fast function: converts the bound arguments (borrowed,
// one per declared parameter, in order) and calls the C++ function.
struct Invoker {
  virtual ~Invoker() = default;
  // The C++ function's parameter count; -1 for a call that takes any list.
  virtual int arity() const = 0;
};

// FastFunctionObject::total of a list that is not all positional.
constexpr Py_ssize_t kBind = -1;             // bound by the Signature
constexpr Py_ssize_t kBindWithVarArgs = -2;  // the same, with *args or **kwargs

// The object's layout; the rest of its data lives in the library.
struct FastFunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Py_ssize_t total;  // declared parameters when all are positional, else kBind or kBindWithVarArgs
  Invoker* invoker;
  const Signature* signature;  // binds a call that is not all positional
  void* data;
  PyObject* dict;  // attributes set on the function, as on a Python function
};

template <class F, class... A>
struct InvokerOf final : Invoker {
  explicit InvokerOf(F f) : fn_(std::move(f)) {}
  int arity() const override { return sizeof...(A); }

  // The vectorcall entry of functions of this type.
  static PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FastFunctionObject*>(self);
    auto* inv = static_cast<InvokerOf*>(f->invoker);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == f->total) return inv->call(self, args, std::index_sequence_for<A...>{});
    if (f->total == kBindWithVarArgs) return call_with_var_args(self, args, nargs, kwnames);
    PyObject* slots[kMaxParams];
    if (!f->signature->bind(args, static_cast<size_t>(nargs), kwnames, slots, nullptr)) return nullptr;
    return inv->call(self, slots, std::index_sequence_for<A...>{});
  }

 private:
  // A list with *args or **kwargs: their tuple and dict live for the call.
  [[gnu::noinline]] static PyObject* call_with_var_args(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
    auto* f = reinterpret_cast<FastFunctionObject*>(self);
    PyObject* slots[kMaxParams];
    VarArgs extra;
    if (!f->signature->bind(args, static_cast<size_t>(nargs), kwnames, slots, &extra)) return nullptr;
    return static_cast<InvokerOf*>(f->invoker)->call(self, slots, std::index_sequence_for<A...>{});
  }

  template <std::size_t... I>
  PyObject* call([[maybe_unused]] PyObject* fn, PyObject* const* args, std::index_sequence<I...>) {
    std::tuple<typename Slot<A>::type...> values;
    if (!(convert_slot<A>(args[I], std::get<I>(values), fn, static_cast<int>(I)) && ...)) return nullptr;
    try {
      using R = std::invoke_result_t<F&, A...>;
      if constexpr (std::is_void_v<R>) {
        fn_(Slot<A>::pass(std::get<I>(values))...);
        return Py_NewRef(Py_None);
      } else {
        return to_python(fn_(Slot<A>::pass(std::get<I>(values))...));
      }
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }
  F fn_;
};

// A call over a parameter list known only at run time.
using DynamicCall = std::function<py::object(const Signature& sig, PyObject* const* slots)>;

struct DynamicInvoker final : Invoker {
  explicit DynamicInvoker(DynamicCall f) : fn_(std::move(f)) {}
  int arity() const override { return -1; }
  QORVEX_NATIVE_API static PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                                PyObject* kwnames);
  DynamicCall fn_;
};

template <class F, class R, class C, class... A>
std::pair<Invoker*, vectorcallfunc> make_invoker_from(F f, R (C::*)(A...) const) {
  return {new InvokerOf<F, A...>(std::move(f)), &InvokerOf<F, A...>::vectorcall};
}
template <class F, class R, class C, class... A>
std::pair<Invoker*, vectorcallfunc> make_invoker_from(F f, R (C::*)(A...)) {
  return {new InvokerOf<F, A...>(std::move(f)), &InvokerOf<F, A...>::vectorcall};
}

template <class F>
std::pair<Invoker*, vectorcallfunc> make_invoker(F f) {
  if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
    return [&]<class R, class... A>(R (*)(A...)) -> std::pair<Invoker*, vectorcallfunc> {
      return {new InvokerOf<F, A...>(f), &InvokerOf<F, A...>::vectorcall};
    }(f);
  } else {
    return make_invoker_from(std::move(f), &F::operator());
  }
}

// Builds the function object over a parsed signature; takes ownership of
// the invoker.
QORVEX_NATIVE_API py::object make_fast_function(Signature sig, std::string_view text,
                                                std::pair<Invoker*, vectorcallfunc> invoker, std::string_view doc,
                                                std::string_view module);
// The same as a method (a descriptor binding its first parameter); the
// signature's qualname is "Cls.name".
QORVEX_NATIVE_API py::object make_fast_method_object(Signature sig, std::string_view text,
                                                     std::pair<Invoker*, vectorcallfunc> invoker, std::string_view doc,
                                                     std::string_view module);

}  // namespace fast_detail

// A fast function object named `qualname` over `params` (as in a Python
// def) and `fn` (a function pointer or a lambda; its captures live in the
// function object and are freed with it when its last reference goes): the
// callable of a module-level function (def_fast stores one on the module) or
// of a static method. `globals` adds names in scope for the
// defaults ("(lots, *, id_factory=_default_id_factory)"). Throws
// std::invalid_argument when the list does not match `fn`'s arity.
template <class F>
pybind11::object function(std::string_view qualname, std::string_view params, F fn, std::string_view doc = {},
                          std::string_view module = {}, pybind11::dict globals = {}) {
  return fast_detail::make_fast_function(Signature::parse(std::string(qualname), params, std::move(globals)), params,
                                         fast_detail::make_invoker(std::move(fn)), doc, module);
}

// A function over a parameter list known only at run time, or longer than
// kMaxParams (a probe of the binder, a call with a score of options): `fn`
// receives the bound arguments, one borrowed reference per parameter in
// declaration order (a tuple for *args, a dict for **kwargs). `globals` adds
// names in scope for the defaults and annotations, as for `function`.
QORVEX_NATIVE_API pybind11::object make_dynamic_function(std::string qualname, std::string_view params,
                                                         fast_detail::DynamicCall fn, std::string_view doc = {},
                                                         std::string_view module = {},
                                                         pybind11::dict globals = {});
// The same as a method (`self` first in `params`; qualname "Cls.name").
QORVEX_NATIVE_API pybind11::object make_dynamic_method(std::string qualname, std::string_view params,
                                                       fast_detail::DynamicCall fn, std::string_view doc = {},
                                                       std::string_view module = {}, pybind11::dict globals = {});

// make_dynamic_function and make_dynamic_method over the bound arguments as
// Args (signature.hpp; one vector made per call): for functions whose lists
// are longer than kMaxParams and that read their arguments by name.
using ArgsCall = std::function<pybind11::object(const Args& bound)>;
QORVEX_NATIVE_API pybind11::object make_args_function(std::string qualname, std::string_view params, ArgsCall fn,
                                                      std::string_view doc = {}, std::string_view module = {},
                                                      pybind11::dict globals = {});
QORVEX_NATIVE_API pybind11::object make_args_method(std::string qualname, std::string_view params, ArgsCall fn,
                                                    std::string_view doc = {}, std::string_view module = {},
                                                    pybind11::dict globals = {});

// function(...) stored on the module `m` under `name`, with `__module__` set
// to the module's name.
template <class F>
void def_fast(pybind11::module_& m, const char* name, std::string_view params, F fn, std::string_view doc = {}) {
  std::string module = pybind11::str(m.attr("__name__")).cast<std::string>();
  m.attr(name) = function(name, params, std::move(fn), doc, module);
}

// A fast method named `qualname` ("Cls.name") over `params` (as in a Python
// def, `self` first) and `fn`, whose first parameter receives the instance.
// Store it in a class namespace; def_fast_method does that. Throws
// std::invalid_argument as function does, and when the list has no leading
// positional parameter for `self`.
template <class F>
pybind11::object make_fast_method(std::string_view qualname, std::string_view params, F fn, std::string_view doc = {},
                                  std::string_view module = {}, pybind11::dict globals = {}) {
  return fast_detail::make_fast_method_object(Signature::parse(std::string(qualname), params, std::move(globals)),
                                              params, fast_detail::make_invoker(std::move(fn)), doc, module);
}

// make_fast_method(...) stored on a class under `name`, with the class's
// qualname and module: `cls` is a class builder of classes.hpp (before
// build()) or a class object (a py::class_, or any type).
template <class Cls, class F>
void def_fast_method(Cls& cls, const char* name, std::string_view params, F fn, std::string_view doc = {}) {
  if constexpr (std::is_base_of_v<pybind11::handle, Cls>) {
    std::string qualname = pybind11::str(cls.attr("__qualname__")).template cast<std::string>() + "." + name;
    std::string module = pybind11::str(cls.attr("__module__")).template cast<std::string>();
    pybind11::setattr(cls, name, make_fast_method(qualname, params, std::move(fn), doc, module));
  } else {
    cls.method(name, params, std::move(fn), doc);
  }
}

// True when `obj` is a fast function object (or a fast method object).
QORVEX_NATIVE_API bool is_fast_function(pybind11::handle obj);
QORVEX_NATIVE_API bool is_fast_method(pybind11::handle obj);

}  // namespace qorvex::native
