/*
 * Connects the native HTTP Session to Python. Python arguments become a Request, send() passes it
 * to the Session with raise_for_status set, and the reply is wrapped in a PyResponse that converts
 * its parts on access. An HttpError thrown on the way reaches Python through the translator, which
 * gets the exception from error_object. register_http_types has to run before make_session_object,
 * which looks up HttpSession in the module.
 */
#include "qorvex/native/http_py.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::native::http {

namespace {

// HttpStatusError, made once for the process (the reference is kept).
PyObject* status_error_class() {
  // Built on the first call by calling type(name, bases, dict), with the GIL held. The base is
  // OSError, which is also the base of TimeoutError and ConnectionError, so one `except OSError`
  // in Python catches all three kinds of failure.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    py::dict ns;
    ns["__module__"] = "qorvex._native";
    ns["__doc__"] = "An HTTP reply with an error status (400 to 599).";
    py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "HttpStatusError", py::make_tuple(py::handle(PyExc_OSError)), ns);
    // release() gives up the reference without dropping it, so the class outlives every caller and
    // the borrowed pointer returned below stays valid.
    cls = made.release().ptr();
  }
  return cls;
}

bool translator_registered = false;  // guarded by the GIL

// Bytes pass through unchanged; anything else becomes the UTF-8 text of its str(), so 5 gives "5"
// and True gives "True".
std::string text_of(py::handle v) {
  if (PyBytes_Check(v.ptr())) return v.cast<std::string>();
  return py::str(v).cast<std::string>();
}

std::chrono::milliseconds timeout_of(py::handle timeout) {
  if (timeout.is_none()) return std::chrono::milliseconds(0);  // no time-out
  double seconds = PyFloat_AsDouble(timeout.ptr());
  // -1.0 is both a possible value and the error result of PyFloat_AsDouble, so only a pending
  // exception tells them apart.
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
  if (!(seconds > 0)) raise_value_error("timeout must be a positive number of seconds or None");
  // Rounds up because 0 ms means no time-out: 0.0004 s gives 1 ms, where truncation would give 0
  // and wait without limit.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// Live, case-insensitive view of a session's headers.
struct HeadersView {
  // Shared ownership: a view kept in Python keeps its session alive.
  std::shared_ptr<Session> session;
};

// The reply as Python sees it. The body stays as raw bytes, and both json() and text() convert it
// anew on each call.
struct PyResponse {
  Response r;
  py::object json() const { return py::module_::import("json").attr("loads")(py::bytes(r.body)); }
  py::str text() const {
    // With "replace", malformed UTF-8 becomes U+FFFD and raises no decoding error, so null here
    // means another failure, such as lack of memory.
    PyObject* s = PyUnicode_DecodeUTF8(r.body.data(), static_cast<Py_ssize_t>(r.body.size()), "replace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
  }
};

// Both get and post go through here, so neither can send a request without raise_for_status.
Response send(Session& s, Request req) {
  req.raise_for_status = true;
  return s.request(req);
}

// The (name, value) pairs of a mapping (its items()) or of an iterable of pairs.
py::object pairs_of(py::handle obj) {
  // Iterating a mapping directly would give only its keys, hence the call to items().
  if (auto items = find_attr(obj, "items")) return (*items)();
  return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

// Safe to call again: the flag stops a second translator from being added. The status class is
// made here, ahead of the first error that needs it.
void register_error_translator() {
  if (translator_registered) return;
  translator_registered = true;
  status_error_class();
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      // Only HttpError is caught. Any other exception leaves this function, and pybind11 then
      // offers it to the next translator.
      std::rethrow_exception(p);
    } catch (const HttpError& e) {
      py::object err = error_object(e);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    }
  });
}

// Maps timeout to TimeoutError, transport to ConnectionError and any other kind to
// HttpStatusError. The exception is returned, not raised, so a caller can also hand it on as a
// value.
py::object error_object(const HttpError& e) {
  PyObject* type = e.kind() == ErrorKind::timeout     ? PyExc_TimeoutError
                   : e.kind() == ErrorKind::transport ? PyExc_ConnectionError
                                                      : status_error_class();
  py::object err = py::reinterpret_borrow<py::object>(type)(py::str(e.what()));
  if (e.kind() == ErrorKind::status) {
    // Only status errors get these two attributes; Python code handling the other types must not
    // expect them.
    err.attr("status_code") = e.status();
    err.attr("url") = e.url();
  }
  return err;
}

// Keeps the order of the input and allows repeated names. {"a": [1, None, 2], "b": None} gives
// a=1, a=2 and no b; an empty list also adds nothing.
Query query_from_python(py::handle params) {
  Query q;
  if (params.is_none()) return q;
  for (auto item : pairs_of(params)) {
    py::tuple kv = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
    std::string name = text_of(kv[0]);
    py::object value = kv[1];
    if (value.is_none()) continue;
    // Only lists and tuples are spread over several entries. Another iterable, such as a set, is
    // sent as its str().
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
      for (auto v : value) {
        if (!v.is_none()) q.emplace_back(name, text_of(v));
      }
    } else {
      q.emplace_back(name, text_of(value));
    }
  }
  return q;
}

Headers headers_from_python(py::handle headers) {
  Headers h;
  if (headers.is_none()) return h;
  for (auto item : pairs_of(headers)) {
    py::tuple kv = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
    h.emplace_back(text_of(kv[0]), text_of(kv[1]));
  }
  return h;
}

// Creates the session through its Python class, so the result is an ordinary HttpSession object,
// then fills in the headers on the Session it shares.
py::object make_session_object(Headers headers) {
  py::object cls = py::module_::import("qorvex._native").attr("HttpSession");
  py::object s = cls();
  std::shared_ptr<Session> session = session_of(s);
  for (auto& [name, value] : headers) session->set_header(std::move(name), std::move(value));
  return s;
}

// The returned pointer shares ownership, so the Session may outlive the Python object.
std::shared_ptr<Session> session_of(py::handle session_object) {
  return session_object.cast<std::shared_ptr<Session>>();
}

void register_http_types(py::module_& m) {
  register_error_translator();
  // The handle only borrows the class; setting the attribute takes a reference of its own.
  m.attr("HttpStatusError") = py::handle(status_error_class());

  // No constructor is bound, so Python gets this type from HttpSession.headers. Each operation
  // asks the session again, which is what keeps the view live.
  py::class_<HeadersView>(m, "HttpHeaders")
      .def("__getitem__",
           [](const HeadersView& v, const std::string& name) {
             // The headers are put in a temporary Response so that Response::header does the
             // look-up, with the same name matching as for a reply.
             Response probe;
             probe.headers = v.session->headers();
             auto value = probe.header(name);
             if (!value) raise_key_error(name);
             return *value;
           })
      .def("__setitem__", [](const HeadersView& v, std::string name, std::string value) {
        v.session->set_header(std::move(name), std::move(value));
      })
      .def("__delitem__",
           [](const HeadersView& v, const std::string& name) {
             // A missing name is recognised by the count: if removal leaves as many headers as
             // before, nothing matched and KeyError is raised.
             Headers before = v.session->headers();
             v.session->remove_header(name);
             if (v.session->headers().size() == before.size()) raise_key_error(name);
           })
      .def("__contains__",
           [](const HeadersView& v, const std::string& name) {
             Response probe;
             probe.headers = v.session->headers();
             return probe.header(name).has_value();
           })
      .def("__len__", [](const HeadersView& v) { return v.session->headers().size(); })
      .def("__iter__",
           [](const HeadersView& v) {
             // The names are copied to a list first, so changing the headers inside a Python loop
             // does not disturb the iteration.
             py::list names;
             for (const auto& h : v.session->headers()) names.append(h.first);
             return py::iter(names);
           })
      .def("items", [](const HeadersView& v) { return v.session->headers(); })
      .def("get",
           [](const HeadersView& v, const std::string& name, py::object fallback) -> py::object {
             Response probe;
             probe.headers = v.session->headers();
             auto value = probe.header(name);
             return value ? py::object(py::str(*value)) : fallback;
           },
           py::arg("name"), py::arg("default") = py::none())
      .def("update",
           [](const HeadersView& v, py::handle other) {
             // The whole argument is converted before the first set_header, so an item that cannot
             // be converted leaves the session unchanged.
             for (auto& [n, value] : headers_from_python(other)) v.session->set_header(n, value);
           })
      .def("__repr__", [](const HeadersView& v) {
        py::dict d;
        for (const auto& [n, value] : v.session->headers()) d[py::str(n)] = value;
        return "HttpHeaders(" + py::repr(d).cast<std::string>() + ")";
      });

  py::class_<PyResponse>(m, "HttpResponse")
      .def_property_readonly("status_code", [](const PyResponse& r) { return r.r.status; })
      .def_property_readonly("reason", [](const PyResponse& r) { return r.r.reason; })
      .def_property_readonly("url", [](const PyResponse& r) { return redact_url(r.r.url); })
      .def_property_readonly("headers",
                             [](const PyResponse& r) {
                               // A plain dict: look-up is case-sensitive, unlike HttpHeaders, and
                               // of entries with the same name the last one wins.
                               py::dict d;
                               for (const auto& [n, value] : r.r.headers) d[py::str(n)] = value;
                               return d;
                             })
      .def_property_readonly("content", [](const PyResponse& r) { return py::bytes(r.r.body); })
      .def_property_readonly("text", &PyResponse::text)
      .def("json", &PyResponse::json);

  // The shared_ptr holder is what lets HeadersView and session_of share the Session with Python.
  py::class_<Session, std::shared_ptr<Session>>(m, "HttpSession")
      .def(py::init([](py::object headers) { return std::make_shared<Session>(headers_from_python(headers)); }),
           py::arg("headers") = py::none())
      .def_property_readonly("headers", [](std::shared_ptr<Session> s) { return HeadersView{std::move(s)}; })
      .def("get",
           [](Session& s, std::string url, py::object params, py::object timeout, py::object headers,
              py::object allow_redirects) {
             Request req;
             req.url = std::move(url);
             req.query = query_from_python(params);
             req.timeout = timeout_of(timeout);
             req.headers = headers_from_python(headers);
             // None keeps the default of Request; True selects automatic and False never.
             if (!allow_redirects.is_none()) {
               req.redirects = allow_redirects.cast<bool>() ? Redirects::automatic : Redirects::never;
             }
             return PyResponse{send(s, std::move(req))};
           },
           py::arg("url"), py::arg("params") = py::none(), py::kw_only(), py::arg("timeout") = 30.0,
           py::arg("headers") = py::none(), py::arg("allow_redirects") = py::none())
      .def("post",
           [](Session& s, std::string url, py::object json, py::object data, py::object timeout,
              py::object headers) {
             Request req;
             req.method = "POST";
             req.url = std::move(url);
             req.timeout = timeout_of(timeout);
             req.headers = headers_from_python(headers);
             // json takes precedence when both are given, and None counts as absent. data is sent
             // through text_of and sets no Content-Type.
             if (!json.is_none()) {
               req.body = py::module_::import("json").attr("dumps")(json).cast<std::string>();
               req.headers.emplace_back("Content-Type", "application/json");
             } else if (!data.is_none()) {
               req.body = text_of(data);
             }
             return PyResponse{send(s, std::move(req))};
           },
           py::arg("url"), py::arg("json") = py::none(), py::kw_only(), py::arg("data") = py::none(),
           py::arg("timeout") = 30.0, py::arg("headers") = py::none())
      .def("close", &Session::close);
}

}  // namespace qorvex::native::http
