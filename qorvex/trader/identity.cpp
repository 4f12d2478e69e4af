// The two steps a paper or live session takes before it builds its engine:
// the user identifier derived from the bot and the token, and the local
// dashboard of the session (created on first use, reused after, owned by the
// session only when the session asks for the dashboard).
#include <string>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"
#include "trader.hpp"

namespace qorvex::trader {

namespace {

constexpr const char* kSaltVariable = "VELQUIN_ACCOUNT_SALT";
constexpr const char* kRuntimeModule = "qorvex.dashboard.runtime";
constexpr Py_ssize_t kUserIdLength = 16;

// The host's digest, looked up in hashlib at each use.
const nv::PatchPoint& sha1() {
  static const nv::PatchPoint* p = new nv::PatchPoint("hashlib", "sha1");
  return *p;
}

}  // namespace

// The first 16 hexadecimal digits of SHA-1 over "<bot_id>:<token>:<salt>".
py::object compute_user_id(py::handle self, py::handle token) {
  py::object salt = py::module_::import("os").attr("environ").attr("get")(kSaltVariable, "");
  const std::string source = nv::utf8_pass(py::str(self.attr("bot_id"))) + ":" + nv::utf8_pass(py::str(token)) +
                             ":" + nv::utf8_pass(py::str(salt));
  // The host's strict encoding: a text that has no UTF-8 form fails as it does there.
  py::object data = nv::str_from_utf8_pass(source).attr("encode")("utf-8");
  py::object hex = sha1()(data).attr("hexdigest")();
  return hex[py::slice(0, kUserIdLength, 1)];
}

py::tuple activate_dashboard(py::handle self, py::handle enable, py::handle host, py::handle port,
                             py::handle auto_open, py::handle log_level, py::handle log_dir) {
  py::object handle = self.attr("_dashboard_handle");
  const bool enabled = nv::is_truthy(enable);
  if (enabled && handle.is_none()) {
    // Imported here, not at load: a session without a dashboard never loads
    // the runtime. The module table is consulted at each creation.
    py::object runtime = nv::steal(PyImport_ImportModule(kRuntimeModule));
    py::object handle_class = nv::import_from(runtime, "DashboardHandle");
    handle = handle_class(py::arg("bot_id") = self.attr("bot_id"), py::arg("symbols") = self.attr("symbols"),
                          py::arg("host") = host, py::arg("port") = port, py::arg("log_level") = log_level,
                          py::arg("log_dir") = log_dir);
    // Kept before it starts: a handle whose start fails stays attached.
    py::setattr(self, "_dashboard_handle", handle);
  }
  if (handle.is_none()) return py::make_tuple(py::none(), py::bool_(false));
  handle.attr("mark_owned")(py::bool_(enabled));
  handle.attr("start")(py::arg("auto_open") = enabled ? py::reinterpret_borrow<py::object>(auto_open)
                                                      : py::object(py::bool_(false)));
  return py::make_tuple(handle, py::bool_(enabled));
}

}  // namespace qorvex::trader
