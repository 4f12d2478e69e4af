// qorvex.dashboard.runtime: DashboardHandle, the handle of one bot's local
// dashboard server (qorvex.dashboard.server.DashboardServer), with
// start_dashboard, which attaches a running dashboard to a trader, and the
// DashboardOptions record of the dashboard defaults.
//
// The handle creates the server and is its only holder; it starts and stops
// it, forwards published payloads, opens the dashboard in a browser and
// remembers whether the trader's session owns the server. The server class
// and the browser are looked up when they are used, never at load, and the
// trader is known only by the attributes read and set here.
#include <pybind11/pybind11.h>

#include <exception>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace qorvex::dashboard {
namespace {

constexpr const char* kDefaultLogDir = "logs";

// Names read at each use; kept for the process (never released at exit).
struct Lookups {
  nv::PatchPoint server_class{"qorvex.dashboard.server", "DashboardServer"};
  nv::PatchPoint browser_open{"webbrowser", "open"};
  nv::PatchPoint handle_class;  // this module's DashboardHandle
};
Lookups* g = nullptr;

py::object server_of(py::handle self) { return self.attr("server"); }

bool server_running(py::handle self) { return nv::is_truthy(server_of(self).attr("is_running")); }

// A log directory of none or the empty text means "logs" under the working
// directory; any other value goes to the server as given.
py::object log_dir_or_default(py::handle log_dir) {
  if (log_dir.is_none() || (PyUnicode_Check(log_dir.ptr()) && PyUnicode_GET_LENGTH(log_dir.ptr()) == 0)) {
    return py::str(kDefaultLogDir);
  }
  return py::reinterpret_borrow<py::object>(log_dir);
}

void init_handle(py::handle self, py::handle bot_id, py::handle symbols, py::handle host, py::handle port,
                 py::handle log_level, py::handle log_dir) {
  py::dict keywords;
  keywords["bot_id"] = bot_id;
  keywords["symbols"] = symbols;
  keywords["host"] = host;
  keywords["port"] = port;
  keywords["log_level"] = log_level;
  keywords["log_dir"] = log_dir_or_default(log_dir);
  py::object cls = g->server_class.get();
  py::object server = nv::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), keywords.ptr()));
  py::setattr(self, "server", server);
  py::setattr(self, "_owned_by_trader", py::bool_(false));
  py::setattr(self, "_auto_open", py::bool_(true));
}

void mark_owned(py::handle self, py::handle owned) { py::setattr(self, "_owned_by_trader", owned); }

// Starts the server unless it runs; a browser opens only for a start made
// here with auto_open true, after the server's start returned.
void start(py::handle self, py::handle auto_open) {
  py::setattr(self, "_auto_open", auto_open);
  if (server_running(self)) return;
  server_of(self).attr("start")();
  if (nv::is_truthy(auto_open)) self.attr("_open_browser")();
}

// A handle the trader does not own never opens a browser here.
void ensure_running(py::handle self) {
  if (server_running(self)) return;
  py::object auto_open = nv::is_truthy(self.attr("_owned_by_trader")) ? py::object(self.attr("_auto_open"))
                                                                      : py::object(py::bool_(false));
  self.attr("start")(py::arg("auto_open") = auto_open);
}

void publish(py::handle self, py::handle payload) { server_of(self).attr("publish")(payload); }

void close(py::handle self) { server_of(self).attr("stop")(); }

// The dashboard in a new tab, the browser raised. Failing to read the
// address or to open a browser is not the session's concern and stays
// silent; an interrupt or an exit passes.
void open_browser(py::handle self) {
  try {
    py::object url = self.attr("url");
    g->browser_open(url, py::arg("new") = 2, py::arg("autoraise") = true);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
}

py::object start_dashboard(py::handle trader, py::handle host, py::handle port, py::handle auto_open,
                           py::handle log_level) {
  py::object handle = g->handle_class(py::arg("bot_id") = trader.attr("bot_id"),
                                      py::arg("symbols") = trader.attr("symbols"), py::arg("host") = host,
                                      py::arg("port") = port, py::arg("log_level") = log_level);
  py::setattr(trader, "_dashboard_handle", handle);
  handle.attr("start")(py::arg("auto_open") = auto_open);
  return handle;
}

py::dict path_globals() {
  py::dict globals;
  globals["PathLike"] = py::module_::import("os").attr("PathLike");
  return globals;
}

py::object make_handle_class(py::module_& m) {
  return nv::ClassBuilder(m, "DashboardHandle")
      .doc("The local dashboard server of one bot, created by the handle and held by it alone.\n\n"
           "start runs the server (and opens the dashboard in a browser when auto_open is true and\n"
           "the server was not running); publish forwards a session's payloads; close stops it. A\n"
           "trader's session that owns the handle (mark_owned(True)) closes it when the session ends.")
      .init("(self, *, bot_id: str, symbols: Sequence[str], host: str, port: int, log_level: str = 'warning', "
            "log_dir: Optional[Union[str, PathLike]] = None) -> None",
            init_handle, {}, path_globals())
      .property("url", [](py::handle self) -> py::object { return server_of(self).attr("url"); },
                "The server's address.")
      .property("owned_by_trader", [](py::handle self) -> py::object { return self.attr("_owned_by_trader"); },
                "Whether the trader's session owns the server and will close it.")
      .method("mark_owned", "(self, owned: bool) -> None", mark_owned,
              "Records whether the trader's sessions own this handle (and may stop it).\n\n"
              "owned: True when the trader's session started the dashboard and stops it with the session.")
      .property("is_running", [](py::handle self) -> py::object { return server_of(self).attr("is_running"); },
                "Whether the server is serving.")
      .method("start", "(self, auto_open: bool = True) -> None", start,
              "Starts the server unless it runs, then opens the browser when auto_open is true.")
      .method("ensure_running", "(self) -> None", ensure_running,
              "Starts a stopped server again; only an owned handle opens the browser, as its last start asked.")
      .method("publish", "(self, payload: Dict[str, Any]) -> None", publish,
              "Forwards a payload (a cycle report or a revaluation map) to the server.")
      .method("close", "(self) -> None", close, "Stops the server.")
      .method("_open_browser", "(self) -> None", open_browser)
      .build();
}

py::object make_options_class(py::module_& m) {
  return nv::DataclassBuilder(m, "DashboardOptions")
      .doc("The dashboard defaults in one place.")
      .field("host", "str", "127.0.0.1")
      .field("port", "int", 8787)
      .field("auto_open", "bool", true)
      .field("log_level", "str", "warning")
      .build();
}

}  // namespace
}  // namespace qorvex::dashboard

PYBIND11_MODULE(runtime, m) {
  namespace qd = qorvex::dashboard;
  m.doc() = "The local dashboard of a session: DashboardHandle, start_dashboard and DashboardOptions.";
  qd::g = new qd::Lookups();
  py::object handle_class = qd::make_handle_class(m);
  m.attr("DashboardHandle") = handle_class;
  qd::g->handle_class = nv::PatchPoint(m, "DashboardHandle");

  py::dict globals;
  globals["DashboardHandle"] = handle_class;
  m.attr("start_dashboard") = nv::function(
      "start_dashboard",
      "(trader: 'Trader', *, host: str = '127.0.0.1', port: int = 8787, auto_open: bool = True, "
      "log_level: str = 'warning') -> DashboardHandle",
      qd::start_dashboard,
      "Creates a dashboard for the trader's bot_id and symbols, attaches it as the trader's\n"
      "_dashboard_handle and starts it; the handle is not owned by the trader's sessions.\n\n"
      "trader: the Trader whose cycles and revaluations the dashboard shows.\n"
      "host: the address the dashboard's web server listens on.\n"
      "port: its TCP port.\n"
      "auto_open: opens the dashboard in the browser once it serves.\n"
      "log_level: the web server's log level (\"warning\", \"info\", ...).",
      "qorvex.dashboard.runtime", globals);
  m.attr("DashboardOptions") = qd::make_options_class(m);

  py::list all;
  for (const char* name : {"DashboardHandle", "start_dashboard", "DashboardOptions"}) all.append(name);
  m.attr("__all__") = all;
}
