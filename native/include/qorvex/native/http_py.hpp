#pragma once
// The Python face of the HTTP session (http.hpp), registered on qorvex._native:
//
//   HttpSession(headers=None)          .headers (live, case-insensitive mapping)
//     .get(url, params=None, *, timeout=30.0, headers=None, allow_redirects=None)
//     .post(url, json=None, *, data=None, timeout=30.0, headers=None)
//     .close()
//   HttpResponse                        .status_code .reason .url .headers .content .text .json()
//   HttpStatusError(OSError)            .status_code .url: an error status left a request
//
// Failures leave a bound function as HttpStatusError, TimeoutError or
// ConnectionError (see http.hpp). Modules that hold an HttpSession object use
// the C++ session behind it through session_of().
#include <pybind11/pybind11.h>

#include <memory>

#include "qorvex/native/export.hpp"
#include "qorvex/native/http.hpp"

namespace qorvex::native::http {

namespace py = pybind11;

// A new HttpSession object with these session headers.
QORVEX_NATIVE_API py::object make_session_object(Headers headers);
// The C++ session of an HttpSession object (TypeError for anything else).
QORVEX_NATIVE_API std::shared_ptr<Session> session_of(py::handle session_object);

// Query parameters as the common Python clients take them: a mapping or a
// sequence of pairs; a None value is left out, a list or tuple value repeats
// the name, other values are sent as str(value) (bytes as UTF-8 text).
QORVEX_NATIVE_API Query query_from_python(py::handle params);
QORVEX_NATIVE_API Headers headers_from_python(py::handle headers);

// The Python exception object for an HttpError (HttpStatusError, TimeoutError
// or ConnectionError with the same message), e.g. to chain as a cause.
QORVEX_NATIVE_API py::object error_object(const HttpError& e);

// Registers the classes above on `m` (qorvex._native).
QORVEX_NATIVE_API void register_http_types(py::module_& m);

}  // namespace qorvex::native::http
