#include "qorvex/native/io_test_entries.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"

namespace qorvex::native {

namespace py = pybind11;

void register_io_test_entries(py::module_& m) {
  m.def("_raise_host_error", [](const std::string& module, const std::string& name,
                                const std::string& message) { raise_host_error(module, name, message); });
  m.def("_raise_key_error", [](py::object key) { raise_key_error(key); });
  m.def("_raise_os_error", [](int error_number, std::optional<std::string> filename) {
    raise_os_error(error_number, std::move(filename));
  }, py::arg("errno"), py::arg("filename") = py::none());
  // Calls fn(); an ordinary error is caught and its type name returned, any
  // other error (cancellation, KeyboardInterrupt, SystemExit) passes.
  m.def("_catch_any", [](py::object fn) -> py::object {
    try {
      return fn();
    } catch (py::error_already_set& e) {
      if (!is_ordinary_error(e)) throw;
      return py::str("caught " + error_type_name(e) + ": " + error_text(e));
    }
  });

  m.def("_print_line", [](const std::string& text, bool flush) { print_line(text, flush); },
        py::arg("text"), py::arg("flush") = false);
  // Logs `message` at `level` on logger `name`; with fail=True, logs it as
  // logger.exception of a ValueError raised by fn().
  m.def("_log", [](const std::string& name, int level, const std::string& message) {
    Logger(name).log(static_cast<LogLevel>(level), message);
  });
  m.def("_log_exception", [](const std::string& name, const std::string& message, py::object fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      Logger(name).exception(message, e);
    }
  });
}

}  // namespace qorvex::native
