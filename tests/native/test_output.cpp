// Console lines and log records against print() and logging in the host.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

// Replaces sys.stdout / sys.stderr by StringIO for the test's lifetime.
struct CapturedStreams {
  // The members are initialised in this order before the constructor body runs, so old_out and
  // old_err hold the real streams by the time they are replaced.
  py::object sys = py::module_::import("sys");
  py::object old_out = sys.attr("stdout");
  py::object old_err = sys.attr("stderr");
  py::object out = py::module_::import("io").attr("StringIO")();
  py::object err = py::module_::import("io").attr("StringIO")();
  CapturedStreams() {
    sys.attr("stdout") = out;
    sys.attr("stderr") = err;
  }
  // Puts back what was there at construction, which lets captures nest as long as the inner one
  // ends first.
  ~CapturedStreams() {
    sys.attr("stdout") = old_out;
    sys.attr("stderr") = old_err;
  }
  std::string take_out() {
    auto v = out.attr("getvalue")().cast<std::string>();
    // truncate cuts at the current position, so the seek must come first; without it the old text
    // would stay and show up in the next take.
    out.attr("seek")(0);
    out.attr("truncate")();
    return v;
  }
};

// A handler that keeps the records of one logger.
struct CapturedLog {
  py::object logger;
  py::list records;
  py::object handler;
  // The level is the numeric one of Python's logging: 10 is debug, 20 info, 30 warning.
  explicit CapturedLog(const std::string& name, int level) {
    py::dict scope;
    // The handler formats each record before keeping it, because formatting is what fills
    // exc_text, which the traceback test reads.
    py::exec(R"(
import logging
class Keep(logging.Handler):
    def __init__(self, into):
        super().__init__(logging.DEBUG)
        self.into = into
    def emit(self, record):
        self.format(record)
        self.into.append(record)
)", scope);
    logger = py::module_::import("logging").attr("getLogger")(name);
    logger.attr("setLevel")(level);
    // The handler appends to this same list object, so new records are visible through the member
    // at once.
    handler = scope["Keep"](records);
    logger.attr("addHandler")(handler);
  }
  // Loggers live on in the logging module under their name; a handler left attached would go on
  // collecting after the test.
  ~CapturedLog() { logger.attr("removeHandler")(handler); }
};

}  // namespace

TEST(Output, PrintLineEqualsPrint) {
  CapturedStreams streams;
  for (std::string text : {"", "Cycle 3 done", "tab\tand ₨ 1,000", "two\nlines"}) {
    qn::print_line(text);
    // Taking the text also empties the buffer, so the host's output below is compared on its own.
    std::string ours = streams.take_out();
    py::print(py::str(text));  // pybind11's print calls builtins.print
    std::string host = streams.take_out();
    EXPECT_EQ(ours, host) << text;
  }
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the three bytes ef bf bd, instead of
  // raising.
  qn::print_line(std::string("bad \xff byte"));
  EXPECT_EQ(streams.take_out(), "bad \xef\xbf\xbd byte\n");
  qn::print_object(py::float_(0.1));
  EXPECT_EQ(streams.take_out(), "0.1\n");
  qn::print_error_line("to stderr");
  EXPECT_EQ(streams.err.attr("getvalue")().cast<std::string>(), "to stderr\n");
}

TEST(Output, StdoutIsLookedUpAtEachCall) {
  CapturedStreams first;
  qn::print_line("one");
  {
    CapturedStreams second;
    qn::print_line("two");
    EXPECT_EQ(second.take_out(), "two\n");
  }
  // Only "one" is here: the inner capture took "two", then its destructor made this stream current
  // again.
  EXPECT_EQ(first.take_out(), "one\n");
  // No stdout at all (pythonw, closed consoles): silently nothing, as print.
  py::module_::import("sys").attr("stdout") = py::none();
  EXPECT_NO_THROW(qn::print_line("lost"));
}

TEST(Output, RecordsGoToTheModuleLogger) {
  CapturedLog log("qorvex.test.output", 20);
  qn::Logger logger("qorvex.test.output");
  logger.debug("hidden");
  logger.info("100% done");  // no %-formatting of a message without args
  logger.warning("careful");
  logger.error("bad");
  logger.critical("worse");
  // Five calls but four records, since debug (10) lies below the logger's level of 20.
  ASSERT_EQ(py::len(log.records), 4u);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "100% done"}, {"WARNING", "careful"}, {"ERROR", "bad"}, {"CRITICAL", "worse"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    py::object r = log.records[i];
    EXPECT_EQ(r.attr("levelname").cast<std::string>(), expected[i].first);
    EXPECT_EQ(r.attr("getMessage")().cast<std::string>(), expected[i].second);
    EXPECT_EQ(r.attr("name").cast<std::string>(), "qorvex.test.output");
  }
}

TEST(Output, DisabledLevelCostsNoFormatting) {
  CapturedLog log("qorvex.test.lazy", 30);
  qn::Logger logger("qorvex.test.lazy");
  int made = 0;
  // A callable builds its text only if the level is enabled; at level 30 neither this nor the
  // debug call may run it.
  logger.info([&] { ++made; return std::string("never"); });
  logger.debug([&] { ++made; return std::string("never"); });
  EXPECT_EQ(made, 0);
  // The counter goes up before the text is built, so the message reads "made 1".
  logger.warning([&] { ++made; return std::string("made ") + std::to_string(made); });
  EXPECT_EQ(made, 1);
  ASSERT_EQ(py::len(log.records), 1u);
  EXPECT_EQ(py::object(log.records[0]).attr("getMessage")().cast<std::string>(), "made 1");
  EXPECT_FALSE(logger.enabled(qn::LogLevel::info));
  // The level is read at call time: lowering it later takes effect at once.
  log.logger.attr("setLevel")(10);
  EXPECT_TRUE(logger.enabled(qn::LogLevel::debug));
}

TEST(Output, ExceptionCarriesTheTraceback) {
  CapturedLog log("qorvex.test.exc", 10);
  qn::Logger logger("qorvex.test.exc");
  py::dict scope;
  // The error is raised inside a real Python function so that the traceback has a named frame to
  // look for.
  py::exec("def fail():\n    raise ValueError('inner failure')\n", scope);
  try {
    scope["fail"]();
  } catch (py::error_already_set& e) {
    logger.exception("cycle failed", e);
    // The same caught error is logged twice, so the first call must leave it usable.
    logger.log_with_error(qn::LogLevel::warning, "retrying", e);
  }
  ASSERT_EQ(py::len(log.records), 2u);
  py::object r = log.records[0];
  // The exception call takes no level and records at ERROR, while log_with_error uses the one it
  // is given.
  EXPECT_EQ(r.attr("levelname").cast<std::string>(), "ERROR");
  std::string text = r.attr("exc_text").cast<std::string>();
  EXPECT_NE(text.find("Traceback (most recent call last)"), std::string::npos) << text;
  EXPECT_NE(text.find("in fail"), std::string::npos) << text;
  EXPECT_NE(text.find("ValueError: inner failure"), std::string::npos) << text;
  EXPECT_EQ(py::object(log.records[1]).attr("levelname").cast<std::string>(), "WARNING");
}
