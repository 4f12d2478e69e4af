// The connection library's logger with the stream credentials taken out
// (market_stream.hpp).
#include "qorvex/native/classes.hpp"
#include "qorvex/native/market_stream.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native::market {

namespace py = pybind11;

namespace {

// _RedactingLogger.log(self, level, msg, /, *args, **kwargs)
py::object adapter_log(py::handle self, py::handle level, py::handle message, py::tuple args, py::dict kwargs) {
  py::object logger = self.attr("logger");
  // The level is tested first, so a message that is switched off costs neither formatting nor
  // redaction.
  if (!is_truthy(logger.attr("isEnabledFor")(level))) return py::none();
  py::object msg = py::str(message);
  if (py::len(args) > 0) {
    // As a LogRecord formats: a lone mapping argument is the mapping.
    py::object fmt = args;
    // Lists and tuples pass PyMapping_Check too, because they support slicing; the sequence test
    // keeps such an argument as the one value of a one-element tuple.
    if (py::len(args) == 1 && PyMapping_Check(args[0].ptr()) && !PyUnicode_Check(args[0].ptr()) &&
        !PySequence_Check(args[0].ptr())) {
      fmt = args[0];
    }
    // Arguments are merged in before the redaction, so a credential that arrives as an argument is
    // covered as well. The call is Python's % operator and returns a new reference, or null with
    // the error set.
    msg = py::reinterpret_steal<py::object>(PyNumber_Remainder(msg.ptr(), fmt.ptr()));
    if (!msg) throw py::error_already_set();
  }
  // Slot order is the one redacting_logger packs: 0 and 1 are the addresses, 2 to 4 the
  // credentials.
  py::tuple r = self.attr("_redaction");
  const StreamCredentials c{r[2].cast<std::string>(), r[3].cast<std::string>(), r[4].cast<std::string>()};
  const std::string text = redact(display_text(msg), r[0].cast<std::string>(), r[1].cast<std::string>(), c);
  // The finished text goes on without args, so logging applies no second % and a literal percent
  // sign survives.
  logger.attr("log")(level, text, **kwargs);
  return py::none();
}

}  // namespace

py::object redacting_logger_class() {
  // Made once with the GIL held and kept for the process.
  static PyObject* cls = [] {
    py::object base = py::module_::import("logging").attr("LoggerAdapter");
    return ClassBuilder(py::str("qorvex._native"), "_RedactingLogger")
        .base(base)
        .doc("The connection library's logger with the stream credentials taken out.")
        .method("log", "(self, level, msg, /, *args, **kwargs)", adapter_log)
        .build()
        .release()
        .ptr();
  }();
  // The static keeps its own reference for good; each caller gets another.
  return py::reinterpret_borrow<py::object>(cls);
}

py::object redacting_logger(std::string_view credentialed_address, std::string_view shown_address,
                            const StreamCredentials& credentials) {
  py::object base = Logger("websockets.client").get();
  py::object adapter = redacting_logger_class()(base, py::dict());
  // adapter_log reads this attribute for each enabled message, so it must be set before the
  // adapter is handed out.
  py::setattr(adapter, "_redaction",
              py::make_tuple(py::str(std::string(credentialed_address)), py::str(std::string(shown_address)),
                             py::str(credentials.api_key), py::str(credentials.secret_key),
                             py::str(credentials.token)));
  return adapter;
}

}  // namespace qorvex::native::market
