// Lines of a text, Path.exists and JSON lines, each against the host: its
// text-mode reading (universal newlines), pathlib and json.loads of every
// stripped line; and host objects kept once.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qorvex/native/json_lines.hpp"
#include "qorvex/native/kept.hpp"
#include "qorvex/native/path_exists.hpp"
#include "qorvex/native/text_lines.hpp"

#include "host_errors.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace fs = std::filesystem;

using namespace pybind11::literals;

namespace {

// Runs the code in the given scope and returns what it left under the name result. Inputs travel
// in the same dict, and a snippet that does not assign result ends in a Python error at the
// lookup.
py::object host(const char* code, py::dict scope) {
  py::exec(code, scope);
  return scope["result"];
}

// The lines the host's text mode gives for `bytes`, line ends dropped.
std::vector<std::string> host_lines(const std::string& bytes) {
  // Latin-1 maps each byte to one character and back, so arbitrary bytes survive the trip through
  // str and the result can be compared byte for byte with the native lines. newline=None turns
  // "\r\n" and a lone "\r" into "\n" before the one line end is dropped.
  py::dict scope("data"_a = py::bytes(bytes));
  py::list lines = host(R"(
import io
result = [line[:-1] if line.endswith("\n") else line
          for line in io.TextIOWrapper(io.BytesIO(data), encoding="latin-1", newline=None)]
)", scope);
  std::vector<std::string> out;
  for (py::handle line : lines) out.push_back(line.attr("encode")("latin-1").cast<std::string>());
  return out;
}

// What the JSON-lines rule keeps of `bytes`, by the host: every stripped,
// non-blank line that json.loads takes.
py::list host_values(const std::string& bytes) {
  // The decoding happens in the for statement, outside the try. A UnicodeDecodeError, although it
  // is a ValueError, therefore leaves this function instead of counting as a bad line. strip works
  // on str, so it also removes Unicode spaces such as U+00A0.
  py::dict scope("data"_a = py::bytes(bytes));
  return host(R"(
import io, json
result = []
for line in io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", newline=None):
    line = line.strip()
    if not line:
        continue
    try:
        result.append(json.loads(line))
    except ValueError:
        pass
)", scope);
}

py::list native_values(const std::string& bytes) {
  py::list out;
  // append takes its own reference to the value, so the list stays valid after the callback
  // returns.
  nv::for_each_json_line(bytes, [&](py::handle v) { out.append(v); });
  return out;
}

// repr() equality also tells 1 from 1.0 and keeps NaN comparable.
bool same(py::handle a, py::handle b) { return py::repr(a).cast<std::string>() == py::repr(b).cast<std::string>(); }

// Owns a fresh folder for one test and removes it in the destructor, which also runs when an
// ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qorvex-json-lines-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    ::chmod(path.c_str(), 0700);
    fs::remove_all(path);
  }
};

}  // namespace

TEST(TextLines, SplitsAsTheHostsTextMode) {
  // "\r\r\n\n\r" is four empty lines, because "\r\n" counts as one end and the other three
  // characters as one each. "a" and "a\n" both give the single line "a", and the empty text gives
  // no line at all.
  for (std::string text : {std::string(""), std::string("a"), std::string("a\n"), std::string("a\nb"),
                           std::string("a\r\nb\r\n"), std::string("a\rb\r"), std::string("\n\n"),
                           std::string("\r\r\n\n\r"), std::string("x\r"), std::string("one\rtwo\nthree\r\nfour"),
                           std::string("caf\xc3\xa9\r\n\xe2\x82\xac\r")}) {
    SCOPED_TRACE(text);
    std::vector<std::string> got;
    for (std::string_view line : nv::text_lines(text)) got.emplace_back(line);
    EXPECT_EQ(got, host_lines(text));
  }
}

TEST(TextLines, LoneCarriageReturnsStayLinear) {
  std::string text;
  // The text holds no "\n". A splitter that looked for the next "\n" from each line start would
  // scan the rest of the 800,000 bytes 200,000 times. No time is asserted, so such a slowdown
  // would show in how long the test runs.
  for (int i = 0; i < 200000; ++i) text += "row\r";
  EXPECT_EQ(nv::text_lines(text).size(), 200000u);
  // A final "\r" closes the last line just as "\n" does. Text after the last line end leaves it
  // open, and an empty text has no line that could be open.
  EXPECT_FALSE(nv::last_line_open(text));
  EXPECT_TRUE(nv::last_line_open("a\nb"));
  EXPECT_FALSE(nv::last_line_open(""));
}

TEST(PathExists, AnswersAsPathlib) {
  TempDir d;
  fs::create_directory(d.path / "dir");
  { std::FILE* f = std::fopen((d.path / "file").c_str(), "w"); std::fclose(f); }
  // The first link points to a name that is never created and the second to itself. exists()
  // follows links, so both answer false although the links themselves are there.
  fs::create_symlink(d.path / "nowhere", d.path / "dangling");
  fs::create_symlink(d.path / "loop", d.path / "loop");
  for (const char* name : {"dir", "file", "dangling", "loop", "missing", "file/below", "dir/missing"}) {
    SCOPED_TRACE(name);
    const std::string path = (d.path / name).string();
    // Both outputs start with values that are wrong for a missing path, so a path_exists that
    // forgot to write them would fail the checks below.
    bool there = true;
    std::size_t size = 99;
    // An empty result means no error. A missing target, a link loop and a file used as a folder
    // are answers here, not failures.
    EXPECT_FALSE(nv::path_exists(path, there, &size));
    py::dict scope("p"_a = path);
    EXPECT_EQ(there, host("import pathlib\nresult = pathlib.Path(p).exists()", scope).cast<bool>());
    if (!there) {
      EXPECT_EQ(size, 0u);
    }
  }
}

TEST(PathExists, ReportsOtherFailures) {
  TempDir d;
  // Without search permission on the folder the system cannot tell whether x exists, so
  // path_exists has to report the error number and not a plain "no".
  fs::create_directory(d.path / "closed");
  ::chmod((d.path / "closed").c_str(), 0);
  const std::string path = (d.path / "closed" / "x").string();
  // Root searches every folder: the look runs in a child as "nobody".
  auto look = [&]() -> int {
    bool there = true;
    auto err = nv::path_exists(path, there);
    // A path reported as there gives -1, which the child's mask turns into 127. No error gives 0.
    // Neither can be mistaken for EACCES.
    if (there) return -1;
    return err ? err->error_number : 0;
  };
  int error_number;
  if (::geteuid() == 0) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group has to change first, because after setuid the process no longer has the right to
      // change it. _exit leaves the child at once, without running the test program's or the
      // interpreter's exit work a second time.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
      ::_exit(look() & 0x7f);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    error_number = WEXITSTATUS(status);
  } else {
    error_number = look();
  }
  EXPECT_EQ(error_number, EACCES);
}

TEST(JsonLines, KeepsWhatJsonLoadsKeepsOfEveryStrippedLine) {
  // In the second text the values of four lines are kept: {"a": 1}, {"a": 2.0}, [1, 2] and {"b":
  // null}. The fourth text keeps none, since an object broken over two lines is two bad lines. A
  // leading U+FEFF is not white space, so that line is skipped. The 5001-digit integer is refused
  // with a ValueError by hosts that limit integer digits, and the native reader must follow the
  // host either way.
  const std::vector<std::string> files = {
      "",
      "{\"a\": 1}\n\n  \n{\"a\": 2.0}\r\n[1, 2]\rnot json\n{\"b\": null}",
      "\t{\"x\": NaN, \"y\": -Infinity}\x0c\n1e400\n\"\\udc80\"\n12345678901234567890123\n",
      "{\"a\": 1} {\"b\": 2}\n{\"a\": 1}x\n{\"a\":\n1}\n",
      "\xc2\xa0{\"nbsp\": true}\xc2\xa0\n\xe2\x80\xa8[]\xe3\x80\x80\n\xef\xbb\xbf{\"bom\": 1}\n",
      "\x1c{\"sep\": 1}\x1f\n\xc2\x85\n\xc2\x85{\"nel\": 1}\n",
      "{\"dup\": 1, \"dup\": 2}\n{\"n\": \"caf\xc3\xa9 \xe2\x82\xa8\"}\n",
      "1" + std::string(5000, '1') + "\n{\"after\": 1}\n",
  };
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes.substr(0, 60));
    py::list want = host_values(bytes);
    py::list got = native_values(bytes);
    ASSERT_EQ(py::len(got), py::len(want));
    for (size_t i = 0; i < py::len(want); ++i) {
      EXPECT_TRUE(same(got[i], want[i])) << py::repr(got[i]).cast<std::string>();
    }
  }
}

TEST(JsonLines, ALastLineCutInsideACharacterIsSkipped) {
  // An append stopped after the first one or two bytes of a character.
  for (std::string cut : {std::string("\xe2"), std::string("\xe2\x82"), std::string("\xf0\x9f\x98")}) {
    // One whole record is followed by a record that stops inside a character. The half character
    // stands at the very end of the bytes, so the line is dropped without an error and one value
    // remains.
    const std::string bytes = "{\"a\": \"\xe2\x82\xac\"}\n{\"a\": \"" + cut;
    py::list got = native_values(bytes);
    ASSERT_EQ(py::len(got), 1u);
    EXPECT_EQ(py::repr(got[0]).cast<std::string>(), "{'a': '\xe2\x82\xac'}");
  }
  // A whole last line without a line end is a whole record.
  EXPECT_EQ(py::len(native_values("{\"a\": 1}\n{\"n\": \"caf\xc3\xa9\"}")), 2u);
  // A character cut short anywhere else is no UTF-8.
  EXPECT_EQ(error_name([] { native_values("{\"a\": \"\xe2\x82\"}\n{\"b\": 1}\n"); }), "UnicodeDecodeError");
  // The line end after the two bytes shows that the character was not cut by the end of the text,
  // so this is a decoding error.
  EXPECT_EQ(error_name([] { native_values("{\"a\": \"\xe2\x82\n"); }), "UnicodeDecodeError");
  EXPECT_EQ(error_name([] { native_values("{\"a\": 1}\n\xff\n"); }), "UnicodeDecodeError");
  // Bytes that cannot begin any character are no cut, even at the end.
  EXPECT_EQ(error_name([] { native_values("{\"a\": 1}\n\xff"); }), "UnicodeDecodeError");
}

TEST(JsonLines, PassesOtherErrorsOn) {
  // RecursionError is not a ValueError, so it must reach the caller and not be skipped like a line
  // that is no JSON.
  EXPECT_EQ(error_name([] { native_values(std::string(100000, '[') + "\n"); }), "RecursionError");
  EXPECT_EQ(error_name([] { native_values("{}\n"); }), "no error");
}

TEST(JsonValue, IsJsonLoadsOrNothing) {
  for (const char* text : {"{\"a\": [1, 2.5, null]}", "  7 \n", "NaN"}) {
    auto v = nv::json_value(py::str(text));
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(same(*v, py::module_::import("json").attr("loads")(text)));
  }
  // json_value strips nothing beyond what JSON itself allows around a value. U+00A0 before {}
  // gives nothing here, while the line reader strips it and keeps the value.
  for (const char* text : {"", "{", "\xef\xbb\xbf{}", "[] []", "\xc2\xa0{}"}) {
    EXPECT_FALSE(nv::json_value(py::str(text))) << text;
  }
}

TEST(Kept, MakesTheObjectOnceAndKeepsIt) {
  static PyObject* slot = nullptr;
  int made = 0;
  auto make = [&]() -> py::object {
    ++made;
    return py::module_::import("json").attr("JSONDecoder")();
  };
  // The null slot makes the first call run make. The second call must return the same pointer
  // without running it again, which made staying at 1 confirms.
  PyObject* first = nv::kept(slot, make);
  EXPECT_EQ(nv::kept(slot, make), first);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(py::handle(first).attr("__class__").attr("__name__").cast<std::string>(), "JSONDecoder");
}

TEST(JsonLines, TheLastLineThatParsesIsTheLastValue) {
  // for_each_json_line is the oracle here. In "1\n\r2\n\rx" the lines are 1, empty, 2, empty and
  // x, so the answer is 2: bad and blank lines at the end are passed over. The first three texts
  // hold no value and must give an empty result.
  const std::vector<std::string> files = {
      "", "\n \n", "not json\n", "{\"a\": 1}\n{\"a\": 2}\nbroken\n\n", "{\"a\": 1}\r\n{\"a\": \"\xe2\x82\xac\"}",
      "{\"a\": 1}\n{\"a\": 2}\n{\"a\": \"\xe2\x82",  // cut inside the last character
      "\xc2\xa0[1]\xc2\xa0\n\xef\xbb\xbf{}\n", "1\r\n2\r\r\n\n", "1\r2\r\r", "1\n\r2\n\rx", "7",
  };
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes);
    py::list all = native_values(bytes);
    auto last = nv::last_json_line(bytes);
    ASSERT_EQ(static_cast<bool>(last), py::len(all) > 0);
    if (last) {
      EXPECT_TRUE(same(*last, all[py::len(all) - 1]));
    }
  }
  // Bytes that are not UTF-8 raise as the lines do, wherever they are.
  EXPECT_EQ(error_name([] { nv::last_json_line("{\"a\": \"\xff\"}\n{\"b\": 1}\n"); }), "UnicodeDecodeError");
  // These three bytes encode the surrogate U+D800, which strict UTF-8 refuses. They stand before a
  // good last line, so a reader that checked only the end of the text would miss them.
  EXPECT_EQ(error_name([] { nv::last_json_line("\xed\xa0\x80\n{\"b\": 1}\n"); }), "UnicodeDecodeError");
}
