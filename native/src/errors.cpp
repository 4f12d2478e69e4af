/*
 * Raises Python exceptions from C++ and inspects the ones that C++ catches. The raising helpers
 * build the exception instance first and end in raise_instance, which sets Python's error
 * indicator and throws py::error_already_set, so they do not return. If building the instance
 * fails, the error from that failure is thrown instead. In the other direction,
 * set_error_from_current_exception turns the C++ exception being handled into the Python
 * indicator. The code calls the Python API throughout, so callers must hold the GIL.
 */
#include "qorvex/native/errors.hpp"

#include <utility>

#include "qorvex/native/fspath.hpp"

namespace qorvex::native {

namespace {

// Messages are UTF-8; a bad byte becomes U+FFFD rather than failing the raise
// (as PyErr_Format does with %s).
py::str to_str(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

void raise_instance(py::handle instance) {
  // The type is taken from the instance because calling a class can return a subclass: OSError
  // with errno ENOENT yields FileNotFoundError. The indicator must be set before the throw, since
  // error_already_set captures it.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw py::error_already_set();
}

void raise_with_args(py::handle type, const py::tuple& args) {
  PyObject* instance = PyObject_Call(type.ptr(), args.ptr(), nullptr);
  if (instance == nullptr) throw py::error_already_set();
  // Releases this reference during unwinding; PyErr_SetObject took its own.
  py::object owned = py::reinterpret_steal<py::object>(instance);
  raise_instance(owned);
}

void raise_error(py::handle type, std::string_view message) {
  raise_with_args(type, py::make_tuple(to_str(message)));
}

void raise_value_error(std::string_view message) { raise_error(PyExc_ValueError, message); }
void raise_type_error(std::string_view message) { raise_error(PyExc_TypeError, message); }
void raise_runtime_error(std::string_view message) { raise_error(PyExc_RuntimeError, message); }
void raise_attribute_error(std::string_view message) { raise_error(PyExc_AttributeError, message); }
void raise_index_error(std::string_view message) { raise_error(PyExc_IndexError, message); }
void raise_not_implemented_error(std::string_view message) {
  raise_error(PyExc_NotImplementedError, message);
}
void raise_timeout_error(std::string_view message) { raise_error(PyExc_TimeoutError, message); }

void raise_key_error(py::handle key) {
  // The key goes in as the object itself, not as text, so handlers find the caller's value in
  // args.
  raise_with_args(PyExc_KeyError, py::make_tuple(py::reinterpret_borrow<py::object>(key)));
}

void raise_key_error(std::string_view key) { raise_key_error(to_str(key)); }

void raise_os_error(int error_number, std::optional<std::string> filename) {
  py::object text = py::module_::import("os").attr("strerror")(error_number);
  if (filename) {
    // The name as the host decodes file names (os.fsdecode): bytes that are
    // not UTF-8 come back as surrogates, so the error still names the file.
    raise_with_args(PyExc_OSError, py::make_tuple(error_number, text, fs_text(*filename)));
  }
  raise_with_args(PyExc_OSError, py::make_tuple(error_number, text));
}

void raise_os_error_message(int error_number, std::string_view message) {
  raise_with_args(PyExc_OSError, py::make_tuple(error_number, to_str(message)));
}

py::object host_class(std::string_view module, std::string_view name) {
  py::object obj = py::module_::import(std::string(module).c_str());
  // A dotted name such as Outer.Inner is walked one attribute at a time; an empty name returns the
  // module.
  std::string_view rest = name;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    obj = obj.attr(to_str(part));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return obj;
}

void raise_host_error(std::string_view module, std::string_view name, std::string_view message) {
  raise_error(host_class(module, name), message);
}

void raise_from(const py::error_already_set& cause, py::handle type, std::string_view message) {
  raise_with_cause(type, message, cause.value());
}

void raise_with_cause(py::handle type, std::string_view message, py::handle cause_value) {
  PyObject* instance = PyObject_CallOneArg(type.ptr(), to_str(message).ptr());
  if (instance == nullptr) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(instance);
  // A null or None cause gives a plain raise with no chaining.
  if (cause_value && !cause_value.is_none()) {
    // SetCause and SetContext each steal a reference; SetCause also sets
    // __suppress_context__, as `raise ... from ...` does.
    PyException_SetCause(instance, py::reinterpret_borrow<py::object>(cause_value).release().ptr());
    PyException_SetContext(instance, py::reinterpret_borrow<py::object>(cause_value).release().ptr());
  }
  raise_instance(owned);
}

// False for KeyboardInterrupt and SystemExit, which derive from BaseException directly.
bool is_ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Rethrows to learn the type held by the pointer. C++ exceptions other than Python errors count as
// ordinary, and a null pointer does not.
bool is_ordinary_error(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const py::error_already_set& err) {
    return is_ordinary_error(err);
  } catch (...) {
    return true;
  }
}

std::string error_text(const py::error_already_set& e) {
  return py::str(e.value()).cast<std::string>();
}

std::string error_type_name(const py::error_already_set& e) {
  return e.type().attr("__name__").cast<std::string>();
}

// Call it from inside a catch block, since the translators work on the exception being handled.
// Module-local translators go before the global ones, and a SystemError is set when none matches
// or one throws, so that Python still finds an error.
void set_error_from_current_exception() noexcept {
  try {
    auto& local = py::detail::get_local_internals().registered_exception_translators;
    if (py::detail::apply_exception_translators(local)) return;
    auto& global = py::detail::get_internals().registered_exception_translators;
    if (py::detail::apply_exception_translators(global)) return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
}

}  // namespace qorvex::native
