// Path texts against the host's posixpath, and the single-name rule.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <string>

#include "qorvex/native/paths.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// Checks path splitting and joining against Python's posixpath, and the rule for a single path
// name against fixed lists. The helper passes bytes, since one path holds \xff and is not valid
// UTF-8, and gives dirname its one argument but join both, even when the second is empty.
std::string host(const char* function, const std::string& a, const std::string& b = {}) {
  py::module_ posix = py::module_::import("posixpath");
  py::object r = b.empty() && std::string(function) == "dirname" ? posix.attr(function)(py::bytes(a))
                                                                 : posix.attr(function)(py::bytes(a), py::bytes(b));
  return r.cast<std::string>();
}

}  // namespace

TEST(Paths, DirnameAsTheHost) {
  for (std::string p :
       {"/a/b/c.so", "/a/b/", "a", "", "/", "//", "///x", "//x/y", "a//b", "a/b//", "/x", "./m.so", "a\xff/b"}) {
    EXPECT_EQ(nv::path_dirname(p), host("dirname", p)) << p;
  }
  // Three levels up from a module file inside the package folder.
  EXPECT_EQ(nv::path_dirname(nv::path_dirname(nv::path_dirname("/srv/app/qorvex/desk_config.so"))), "/srv");
}

TEST(Paths, JoinAsTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv", "data"}, {"/srv/", "data"}, {"", "data"}, {"/srv", "/abs"}, {"a", ""}, {"", ""}, {"//", "x"}};
  // An absolute second part replaces the first, so "/srv" and "/abs" give "/abs", and joining "a"
  // with an empty part gives "a/".
  for (const auto& [a, b] : cases) EXPECT_EQ(nv::path_join(a, b), host("join", a, b)) << a << " + " << b;
}

TEST(Paths, SingleName) {
  for (std::string ok : {"bot-1", "default", "...", ".hidden", "a.b", "caf\xc3\xa9", "a\\b", " "}) {
    EXPECT_TRUE(nv::is_single_name(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the text would end at "a"
  // and be accepted.
  for (std::string bad : {std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
                          std::string("../x"), std::string("x/"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(nv::is_single_name(bad)) << bad;
  }
}
