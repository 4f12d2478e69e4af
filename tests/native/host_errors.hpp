#pragma once
// The class name of the host error a piece of C++ raises, for tests that
// check which of the host's errors comes out.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

// "no error" when `f` returns normally.
inline std::string error_name(const std::function<void()>& f) {
  try {
    f();
  } catch (pybind11::error_already_set& e) {
    return e.type().attr("__name__").cast<std::string>();
  }
  return "no error";
}
