/*
 * Turns native UTF-8 text into Python str objects and sends them to sys.stdout, sys.stderr or a
 * Python logger through ordinary attribute calls, which need the GIL. The print functions share
 * write_line; the logging functions pick the Python method by level. A Logger finds its Python
 * object in get(), afresh or from a stored pointer depending on its source, and except in emit the
 * level is tested before the message is converted.
 */
#include "qorvex/native/output.hpp"

#include "qorvex/native/pynum.hpp"

namespace qorvex::native {

py::str output_text(std::string_view text) {
  // Invalid UTF-8 becomes U+FFFD instead of raising, so a damaged byte does not lose the whole
  // message.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

namespace {

void write_line(const char* stream_name, py::handle text, bool flush) {
  // Borrowed from the sys module: looked up now, so a replaced stream is used.
  PyObject* stream = PySys_GetObject(stream_name);
  // A process without a console can have None here, and a deleted attribute gives null; the line
  // is then dropped silently.
  if (stream == nullptr || stream == Py_None) return;
  // Owned from here on, because write() runs Python code that may replace the stream and drop the
  // sys module's reference.
  py::object file = py::reinterpret_borrow<py::object>(stream);
  py::object write = file.attr("write");
  write(text);
  write(py::str("\n"));
  if (flush) file.attr("flush")();
}

// The public method of the level (logger.info, ...), so that a patched method
// sees the call as it would from Python.
const char* method_of(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  return "error";
}

bool is_enabled(const py::object& logger, LogLevel level) {
  // The enumerator's value is passed as the number, so it has to match logging's own levels (DEBUG
  // is 10, CRITICAL 50).
  return is_truthy(logger.attr("isEnabledFor")(static_cast<int>(level)));
}

}  // namespace

void print_line(std::string_view text, bool flush) { write_line("stdout", output_text(text), flush); }

void print_error_line(std::string_view text, bool flush) {
  write_line("stderr", output_text(text), flush);
}

// str(obj) runs before the stream is looked up, so an exception from it leaves nothing written.
void print_object(py::handle obj, bool flush) { write_line("stdout", py::str(obj), flush); }

bool log_enabled(py::handle logger, LogLevel level) {
  return is_enabled(py::reinterpret_borrow<py::object>(logger), level);
}

void log_on(py::handle logger, LogLevel level, std::string_view message) {
  py::object l = py::reinterpret_borrow<py::object>(logger);
  if (!is_enabled(l, level)) return;
  l.attr(method_of(level))(output_text(message));
}

Logger Logger::module_attribute(std::string module_path) {
  Logger l(module_path, Source::module_attribute);
  // The string is moved only here, after the constructor has used it.
  l.attribute_ = PatchPoint(std::move(module_path), "logger");
  return l;
}

Logger Logger::found_once(std::string name) { return Logger(std::move(name), Source::found_once); }

py::object Logger::get() const {
  switch (source_) {
    case Source::module_attribute:
      return attribute_.get();
    case Source::found_once:
      // The reference is released into found_, which keeps the logger alive for later calls.
      if (!found_) found_ = py::module_::import("logging").attr("getLogger")(output_text(name_)).release().ptr();
      return py::reinterpret_borrow<py::object>(found_);
    case Source::named:
      break;
  }
  return py::module_::import("logging").attr("getLogger")(output_text(name_));
}

bool Logger::enabled(LogLevel level) const { return is_enabled(get(), level); }

void Logger::log(LogLevel level, std::string_view message) const {
  py::object logger = get();
  if (!is_enabled(logger, level)) return;
  logger.attr(method_of(level))(output_text(message));
}

// Skips the level test that log makes; a standard logger's method still makes its own.
void Logger::emit(LogLevel level, std::string_view message) const {
  get().attr(method_of(level))(output_text(message));
}

void Logger::log_with_error(LogLevel level, std::string_view message,
                            const py::error_already_set& error) const {
  py::object logger = get();
  if (!is_enabled(logger, level)) return;
  // A Python error may carry no traceback; logging expects None in that slot.
  py::object trace = error.trace() ? error.trace() : py::none();
  py::tuple exc_info = py::make_tuple(error.type(), error.value(), trace);
  // logger.exception also logs at ERROR. The triple is passed explicitly because the error is held
  // by the C++ exception, where exc_info=True would not find it.
  logger.attr(level == LogLevel::error ? "exception" : method_of(level))(
      output_text(message), py::arg("exc_info") = exc_info);
}

void Logger::exception(std::string_view message, const py::error_already_set& error) const {
  log_with_error(LogLevel::error, message, error);
}

}  // namespace qorvex::native
