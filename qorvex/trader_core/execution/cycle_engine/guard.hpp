#pragma once
// Failure guards of the engine's units: a step whose ordinary errors are
// caught and reported, and the report of a caught error with its trace.
//
//   on_ordinary_error([&] { ...step... },
//                     [&](const py::error_already_set& e) { log_failure(line_of(e), e); });
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

// Runs `body`; an ordinary error leaving it (a C++ exception counts as one,
// as the host error it stands for) goes to `on_error`, after the handler has
// been left. Cancellation and interpreter exits pass.
template <class Body, class OnError>
void on_ordinary_error(Body&& body, OnError&& on_error) {
  std::optional<py::error_already_set> caught;
  try {
    body();
    return;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    caught.emplace(std::move(e));
  } catch (const std::exception&) {
    nv::set_error_from_current_exception();
    caught.emplace();
  }
  on_error(*caught);
}

// While it lives, `error` is the exception being handled (what
// sys.exc_info() answers, as inside an `except` block), so that code called
// meanwhile sees its trace; the previous one is put back afterwards.
class HandledError {
 public:
  explicit HandledError(const py::error_already_set& error) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    PyObject* value = error.value().ptr();
    PyObject* trace = error.trace().ptr();
    if (value && trace && trace != Py_None && PyExceptionInstance_Check(value)) PyException_SetTraceback(value, trace);
    Py_XINCREF(error.type().ptr());
    Py_XINCREF(value);
    Py_XINCREF(trace);
    PyErr_SetExcInfo(error.type().ptr(), value, trace);  // steals
  }
  ~HandledError() { PyErr_SetExcInfo(type_, value_, trace_); }  // steals back the previous
  HandledError(const HandledError&) = delete;
  HandledError& operator=(const HandledError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// log_line(text, exc_info=True) with `error` as the failure being handled.
inline void log_failure(LineText& line, const py::error_already_set& error) {
  HandledError handled(error);
  log_line(nv::str_from_utf8_pass(line.text()), true);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
