#pragma once
// Raising the host's own exception types from C++, and the "catch any error"
// rule.
//
// Every raise_* helper sets the Python error indicator to an instance of the
// host class and throws pybind11::error_already_set. pybind11's dispatcher
// restores it on the way out, so a bound function raises exactly that class
// and message. Entry points that are not pybind11 functions (vectorcall
// functions, type slots) catch the C++ exception and call
// set_error_from_current_exception() before returning NULL.
//
// All helpers need the GIL.
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// A new reference returned by a C-API call, as an object; NULL (the call
// raised) is thrown as that error:  py::object text = steal(PyObject_Str(o));
inline py::object steal(PyObject* new_reference) {
  if (new_reference == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(new_reference);
}

// Builds `type(*args)` and raises it. Works for any exception class, builtin
// or Python-defined; the instance is built by calling the class, so a tuple or
// a None argument is passed as one argument (as `raise Type(arg)` does).
[[noreturn]] QORVEX_NATIVE_API void raise_instance(py::handle instance);
[[noreturn]] QORVEX_NATIVE_API void raise_with_args(py::handle type, const py::tuple& args);

// `raise Type(message)` for a class object.
[[noreturn]] QORVEX_NATIVE_API void raise_error(py::handle type, std::string_view message);

[[noreturn]] QORVEX_NATIVE_API void raise_value_error(std::string_view message);
[[noreturn]] QORVEX_NATIVE_API void raise_type_error(std::string_view message);
[[noreturn]] QORVEX_NATIVE_API void raise_runtime_error(std::string_view message);
[[noreturn]] QORVEX_NATIVE_API void raise_attribute_error(std::string_view message);
[[noreturn]] QORVEX_NATIVE_API void raise_index_error(std::string_view message);
[[noreturn]] QORVEX_NATIVE_API void raise_not_implemented_error(std::string_view message);
[[noreturn]] QORVEX_NATIVE_API void raise_timeout_error(std::string_view message);

// `raise KeyError(key)`: str(e) is repr(key), as in Python.
[[noreturn]] QORVEX_NATIVE_API void raise_key_error(py::handle key);
[[noreturn]] QORVEX_NATIVE_API void raise_key_error(std::string_view key);

// `raise OSError(errno, os.strerror(errno)[, filename])`: the host picks the
// subclass from errno (FileNotFoundError, PermissionError, ...). `filename`
// holds the bytes of the name, given to the host as os.fsdecode(filename).
[[noreturn]] QORVEX_NATIVE_API void raise_os_error(int error_number,
                                                   std::optional<std::string> filename = std::nullopt);
// `raise OSError(errno, message)` with a message of the caller's own.
[[noreturn]] QORVEX_NATIVE_API void raise_os_error_message(int error_number, std::string_view message);

// The class `module.name` of the host (e.g. "sqlite3", "IntegrityError", or a
// stand-in module's class), imported at call time; a dotted name walks
// attributes ("concurrent.futures", "TimeoutError"; "a", "B.C").
QORVEX_NATIVE_API py::object host_class(std::string_view module, std::string_view name);
// `raise module.name(message)`.
[[noreturn]] QORVEX_NATIVE_API void raise_host_error(std::string_view module, std::string_view name,
                                                     std::string_view message);

// `raise new from current`: raises `type(message)` with __cause__ and
// __context__ set to the error held by `cause`.
[[noreturn]] QORVEX_NATIVE_API void raise_from(const py::error_already_set& cause, py::handle type,
                                               std::string_view message);

// `raise type(message) from cause` with a cause exception object in hand.
[[noreturn]] QORVEX_NATIVE_API void raise_with_cause(py::handle type, std::string_view message, py::handle cause);

// The "catch any error" rule: a handler that catches any error catches
// Exception only, so asyncio.CancelledError, KeyboardInterrupt, SystemExit and
// GeneratorExit always pass through.
QORVEX_NATIVE_API bool is_ordinary_error(const py::error_already_set& e);
// The same rule for any in-flight C++ exception: a Python error is ordinary
// when it is an Exception; a C++ exception (translated by pybind11 to
// RuntimeError, ValueError, MemoryError, ...) always is.
QORVEX_NATIVE_API bool is_ordinary_error(const std::exception_ptr& e);

// Usage:
//   try { ... } catch (py::error_already_set& e) {
//     if (!is_ordinary_error(e)) throw;   // cancellation and exits pass
//     ... handle ...
//   }

// `str(e)` and `type(e).__name__` of a caught Python error, for messages and
// logs.
QORVEX_NATIVE_API std::string error_text(const py::error_already_set& e);
QORVEX_NATIVE_API std::string error_type_name(const py::error_already_set& e);

// For C-API entry points: turns the exception being handled (inside a catch
// block) into the Python error indicator, through pybind11's registered
// translators, exactly as a pybind11-bound function would. Returns nothing;
// the caller then returns NULL (or -1).
QORVEX_NATIVE_API void set_error_from_current_exception() noexcept;

}  // namespace qorvex::native
