#pragma once
// Console lines and log records, always through the host: never std::cout.
//
// print_line writes through the host's sys.stdout, looked up at each call, as
// print() does, so redirection (contextlib.redirect_stdout, pytest's capsys)
// sees every line. Logger sends records to a host logger after checking
// isEnabledFor first (a record of a disabled level costs no formatting when
// the message is given as a callable). Which logger, by the one rule for
// module loggers:
//   - a module that exposes a `logger` attribute logs through that attribute
//     as it is at each call, so a replaced logger is used:
//       Logger::module_attribute("qorvex.universe")
//   - any other module logs on logging.getLogger(<module path>), looked up at
//     each call:                     Logger("qorvex.data.bar_builder")
//   - a hot path of such a module (a check per bar) finds that logger once
//     and keeps it for the process:  Logger::found_once("qorvex.data.bar_builder")
//
// All functions need the GIL.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qorvex/native/export.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::native {

namespace py = pybind11;

// print(text): sys.stdout.write(text), then write("\n"); flushes when asked
// (print(..., flush=True)). Does nothing when sys.stdout is None, as print.
// Text that is not valid UTF-8 is written with U+FFFD for the bad bytes.
QORVEX_NATIVE_API void print_line(std::string_view text, bool flush = false);
// The same for sys.stderr (print(..., file=sys.stderr)).
QORVEX_NATIVE_API void print_error_line(std::string_view text, bool flush = false);
// print(obj): str(obj) of a Python object.
QORVEX_NATIVE_API void print_object(py::handle obj, bool flush = false);

// The levels of the host's logging module.
enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

class QORVEX_NATIVE_API Logger {
 public:
  // name: the module path, e.g. "qorvex.data.cache.kv_cache".
  explicit Logger(std::string name) : name_(std::move(name)) {}
  // The attribute `logger` of the module at `module_path` (the module is
  // imported on first use and kept), read at each record.
  static Logger module_attribute(std::string module_path);
  // logging.getLogger(name), found on first use and kept for the process.
  // For a Logger that lives as long as the process (a leaked static).
  static Logger found_once(std::string name);

  const std::string& name() const { return name_; }
  // The logger a record goes to now.
  py::object get() const;
  bool enabled(LogLevel level) const;

  // Emits `message` as is (no %-formatting: the record has no args).
  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void critical(std::string_view message) const { log(LogLevel::critical, message); }

  // As logger.exception(message) inside `except`: an ERROR record with the
  // caught error's traceback.
  void exception(std::string_view message, const py::error_already_set& error) const;
  // The same at another level (logger.log(level, message, exc_info=error)).
  void log_with_error(LogLevel level, std::string_view message, const py::error_already_set& error) const;

  // Lazy forms: make() (returning something convertible to std::string_view,
  // e.g. std::string) runs only when the level is enabled.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
  void log(LogLevel level, F&& make) const {
    if (!enabled(level)) return;
    emit(level, std::string_view(std::forward<F>(make)()));
  }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
  void debug(F&& make) const { log(LogLevel::debug, std::forward<F>(make)); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
  void info(F&& make) const { log(LogLevel::info, std::forward<F>(make)); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
  void warning(F&& make) const { log(LogLevel::warning, std::forward<F>(make)); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
  void error(F&& make) const { log(LogLevel::error, std::forward<F>(make)); }

 private:
  enum class Source { named, module_attribute, found_once };
  Logger(std::string name, Source source) : name_(std::move(name)), source_(source) {}
  // Emits without checking the level again.
  void emit(LogLevel level, std::string_view message) const;
  std::string name_;
  Source source_ = Source::named;
  PatchPoint attribute_;            // module_attribute
  mutable PyObject* found_ = nullptr;  // found_once: a reference kept for the process
};

// The same on a logger object the caller holds (a module's PatchPoint read
// now, a logger handed in as a parameter): the level check through
// logger.isEnabledFor first, then the level's method (logger.info, ...).
QORVEX_NATIVE_API bool log_enabled(py::handle logger, LogLevel level);
QORVEX_NATIVE_API void log_on(py::handle logger, LogLevel level, std::string_view message);
template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
void log_on(py::handle logger, LogLevel level, F&& make) {
  if (log_enabled(logger, level)) log_on(logger, level, std::string_view(std::forward<F>(make)()));
}

// Text as a Python str, bad UTF-8 bytes replaced (for output, never fails on
// text).
QORVEX_NATIVE_API py::str output_text(std::string_view text);

}  // namespace qorvex::native
