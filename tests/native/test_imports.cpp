// `from module import name` against the interpreter's own statement.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <string>

#include "qorvex/native/imports.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// What the statement raises: (type name, str, name, path).
py::tuple statement_error(const std::string& module_expr, const std::string& name) {
  py::dict scope;
  scope["name"] = name;
  py::exec("import sys, types, importlib\nmodule = " + module_expr + "\nsys.modules['_imports_probe'] = module\n" +
               "try:\n    exec('from _imports_probe import ' + name, {})\n    result = None\n"
               "except ImportError as e:\n    result = (type(e).__name__, str(e), e.name, e.path)\n"
               "finally:\n    del sys.modules['_imports_probe']\n",
           scope);
  return scope["result"].cast<py::tuple>();
}

py::tuple our_error(const std::string& module_expr, const std::string& name) {
  py::dict scope;
  py::exec("import sys, types, importlib\nmodule = " + module_expr + "\n", scope);
  py::object module = scope["module"];
  try {
    nv::import_from(module, name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object v = e.value();
    return py::make_tuple(py::type::handle_of(v).attr("__name__"), py::str(v), v.attr("name"), v.attr("path"));
  }
  return py::tuple();
}

}  // namespace

TEST(ImportFrom, GivesTheAttribute) {
  py::module_ os = py::module_::import("os");
  EXPECT_TRUE(nv::import_from(os, "path").is(os.attr("path")));
}

TEST(ImportFrom, AMissingNameRaisesTheStatementsImportError) {
  // A module with a file, one without, and one still running its code.
  for (std::string expr :
       {std::string("importlib.import_module('json')"), std::string("types.ModuleType('_imports_probe')"),
        std::string("importlib.import_module('json.decoder')")}) {
    SCOPED_TRACE(expr);
    py::tuple want = statement_error(expr, "NoSuchName");
    py::tuple got = our_error(expr, "NoSuchName");
    ASSERT_EQ(py::len(got), 4u);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(want[i].equal(got[i])) << py::str(want[i]).cast<std::string>() << " / "
                                         << py::str(got[i]).cast<std::string>();
  }
  py::dict scope;
  py::exec(R"(
import types, importlib.machinery
m = types.ModuleType('_imports_partial')
m.__file__ = '/x/partial.py'
m.__spec__ = importlib.machinery.ModuleSpec('_imports_partial', None)
m.__spec__._initializing = True
)",
           scope);
  try {
    nv::import_from(scope["m"], "Late");
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_EQ(py::str(e.value()).cast<std::string>(),
              "cannot import name 'Late' from partially initialized module '_imports_partial' "
              "(most likely due to a circular import) (/x/partial.py)");
  }
}

TEST(ImportFrom, FallsBackToALoadedSubmodule) {
  py::dict scope;
  py::exec(R"(
import sys, types
pkg = types.ModuleType('_imports_pkg')
sub = types.ModuleType('_imports_pkg.sub')
sys.modules['_imports_pkg.sub'] = sub
)",
           scope);
  EXPECT_TRUE(nv::import_from(scope["pkg"], "sub").is(scope["sub"]));
  py::module_::import("sys").attr("modules").attr("pop")("_imports_pkg.sub");
}

TEST(ImportFrom, OtherErrorsOfTheAttributePass) {
  py::dict scope;
  py::exec(R"(
import types
class Odd(types.ModuleType):
    def __getattr__(self, name):
        raise KeyError(name)
odd = Odd('_imports_odd')
)",
           scope);
  try {
    nv::import_from(scope["odd"], "anything");
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyError));
  }
}
