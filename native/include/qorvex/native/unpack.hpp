#pragma once
// Unpacking into a fixed number of names (`a, b, c = value` and
// `for a, b, c in rows:`), with the host's rules and error texts:
//   - a tuple or list of exactly the right length is read directly;
//   - anything else is iterated, and a wrong count raises ValueError
//     "not enough values to unpack (expected 6, got 5)" or
//     "too many values to unpack (expected 6)" (the iterator is read one
//     value past the count, no further);
//   - an object that cannot be iterated raises TypeError
//     "cannot unpack non-iterable int object".
// Errors raised by the iterator itself pass unchanged. Needs the GIL.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// Unpacks `value` into `out[0..n)`; throws py::error_already_set with the
// host's error when the count differs or `value` is not iterable.
QORVEX_NATIVE_API void unpack_into(py::handle value, py::object* out, std::size_t n);

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::array<py::object, N> out;
  unpack_into(value, out.data(), N);
  return out;
}

}  // namespace qorvex::native
