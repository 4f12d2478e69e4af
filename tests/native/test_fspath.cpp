// File names across the boundary against the host: fs_path encodes as
// os.fsencode(os.fspath(...)); os_path also refuses a NUL with the error the
// host's open() raises for it.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "qorvex/native/fspath.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

py::object host(const std::string& expr) {
  py::dict scope;
  py::exec(R"(
import os, pathlib
def open_error(p):
    try:
        open(p)
    except ValueError as e:
        return str(e)
)", scope);
  return py::eval(expr, scope);
}

TEST(FsPath, EncodesAsTheHost) {
  for (std::string expr : {"'plain.csv'", "'bad\\udcff'", "b'raw\\xff'", "pathlib.Path('a/b')"}) {
    const std::string expected = host("os.fsencode(os.fspath(" + expr + "))").cast<std::string>();
    EXPECT_EQ(qn::fs_path(host(expr)), expected) << expr;
    EXPECT_EQ(qn::os_path(host(expr)), expected) << expr;
  }
  EXPECT_THROW(qn::os_path(py::int_(3)), py::error_already_set);
}

TEST(FsPath, OsPathRefusesANulAsTheHostsFileFunctionsDo) {
  for (std::string expr : {"'keep.txt\\0.tmp'", "b'\\0'", "pathlib.Path('a\\0b')"}) {
    EXPECT_NE(qn::fs_path(host(expr)).find('\0'), std::string::npos) << expr;
    try {
      qn::os_path(host(expr));
      ADD_FAILURE() << "nothing was raised for " << expr;
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(PyExc_ValueError)) << expr;
      EXPECT_EQ(py::str(e.value()).cast<std::string>(), host("open_error(" + expr + ")").cast<std::string>()) << expr;
    }
  }
}

}  // namespace

TEST(NameInFolder, OneEntryOfItsFolder) {
  auto error = [](py::object id, qn::NameUse use) -> std::string {
    try {
      qn::check_name_in_folder(id, "bot_id", use);
      return "";
    } catch (py::error_already_set& e) {
      return e.type().attr("__name__").cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
    }
  };
  for (const char* ok : {"b1", "", "...", ".hidden", "a.b", "bøt 😀", "a\\b"}) {
    EXPECT_EQ(error(py::str(ok), qn::NameUse::folder), "") << ok;
  }
  EXPECT_EQ(error(py::eval("'bad\\udcff'"), qn::NameUse::file), "");
  const std::pair<std::string, std::string> refused[] = {
      {".", "'.'"}, {"..", "'..'"}, {"a/b", "'a/b'"}, {"../x", "'../x'"}, {"/etc", "'/etc'"},
      {std::string("a\0b", 3), "'a\\x00b'"}};
  for (const auto& [id, shown] : refused) {
    EXPECT_EQ(error(py::str(id), qn::NameUse::folder),
              "ValueError: bot_id must name a single folder (not '.' or '..', without '/' or NUL characters): " + shown);
    EXPECT_EQ(error(py::str(id), qn::NameUse::file),
              "ValueError: bot_id must name a single file (not '.' or '..', without '/' or NUL characters): " + shown);
    EXPECT_EQ(error(py::str(id), qn::NameUse::file_part),
              "ValueError: bot_id must not contain a path separator or a NUL character, nor be '.' or '..': " + shown);
  }
  EXPECT_EQ(error(py::int_(7), qn::NameUse::folder), "TypeError: bot_id must be a str, not int");
  EXPECT_EQ(error(py::bytes("b1"), qn::NameUse::file), "TypeError: bot_id must be a str, not bytes");
}
