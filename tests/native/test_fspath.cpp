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
