/*
 * Works out the market stream's address, builds a client for it and runs one session as a
 * coroutine: start, wait for the client's receive task, stop. FeedModule binds the settings and
 * the client class as patch points on the module, and make_client goes through both on each call.
 */
#include "qorvex/native/stream_feed.hpp"

#include <exception>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native {

namespace py = pybind11;

namespace {

std::string utf8(py::handle text) { return std::string(utf8_view(py::str(text))); }

}  // namespace

std::string feed_stream_address(py::handle ws_url, py::handle paper, py::handle settings) {
  std::string base;
  if (!ws_url.is_none()) base = utf8(ws_url.attr("strip")());
  // A missing or blank ws_url falls back to the settings' address for the given paper value.
  if (base.empty()) base = utf8(settings.attr("resolve_backend_ws_base")(py::arg("paper") = paper));
  if (base.find("/ws/") != std::string::npos) return base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/ws/market";
}

Task<void> run_feed(py::object client, py::object symbols, std::string failure_message, const Logger& logger,
                    std::string connected_line) {
  py::object starting = client.attr("start")(symbols);
  py::object started = co_await std::move(starting);
  // A falsy start result raises here, before the receive task is read and without calling stop.
  if (!started.cast<bool>()) raise_error(PyExc_ConnectionError, failure_message);
  logger.info(connected_line);
  std::exception_ptr error;
  py::object task = client.attr("_receive_task");
  if (!task.is_none()) {
    py::object cancelled = py::module_::import("asyncio").attr("CancelledError");
    try {
      py::object waiting = task;
      co_await std::move(waiting);
    } catch (py::error_already_set& e) {
      // A handler cannot co_await, so the error is kept until stop has been awaited, then
      // rethrown; a CancelledError is dropped and the session ends normally.
      if (!e.matches(cancelled)) error = std::current_exception();
    }
  }
  py::object stopping = client.attr("stop")();
  co_await std::move(stopping);
  if (error) std::rethrow_exception(error);
}

FeedModule::FeedModule(py::module_& m, std::string name) : log_(Logger::module_attribute(name)) {
  py::module_::import("qorvex._native");
  m.attr("logger") = Logger(name).get();
  settings_ = PatchPoint::bind(m, "settings", "qorvex.config");
  client_class_ = PatchPoint::bind(m, "PSXStreamClient", "qorvex.data.stream_client");
}

py::object FeedModule::make_client(py::handle ws_url, py::handle paper, py::handle token, py::handle api_key,
                                   py::handle secret_key) const {
  std::string address = feed_stream_address(ws_url, paper, settings_.get());
  return client_class_(py::arg("ws_url") = address, py::arg("token") = token, py::arg("api_key") = api_key,
                       py::arg("secret_key") = secret_key, py::arg("paper") = paper);
}

}  // namespace qorvex::native
