// `from module import name` against the interpreter's own statement.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <string>

#include "qorvex/native/imports.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// The object `code` binds to `name`.
py::object made(const std::string& code, const char* name) {
  py::dict scope;
  py::exec("import sys, types, importlib, importlib.machinery\n" + code, scope);
  return scope[name];
}

// What the statement raises for `module`: (type name, str, name, path).
py::tuple statement_error(py::handle module, const std::string& name) {
  py::dict scope;
  scope["module"] = module;
  scope["name"] = name;
  py::exec(R"(
import sys
sys.modules['_imports_probe'] = module
try:
    exec('from _imports_probe import ' + name, {})
    result = ()
except ImportError as e:
    result = (type(e).__name__, str(e), e.name, e.path)
finally:
    del sys.modules['_imports_probe']
)",
           scope);
  return scope["result"].cast<py::tuple>();
}

// The error import_from raises (None when it raises none).
py::object raised(py::handle module, const std::string& name) {
  try {
    nv::import_from(module, name);
  } catch (py::error_already_set& e) {
    return e.value();
  }
  return py::none();
}

py::tuple import_error_fields(py::handle e) {
  if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_ImportError))) return py::tuple();
  return py::make_tuple(py::type::handle_of(e).attr("__name__"), py::str(e), e.attr("name"), e.attr("path"));
}

}  // namespace

TEST(ImportFrom, GivesTheAttribute) {
  py::module_ os = py::module_::import("os");
  EXPECT_TRUE(nv::import_from(os, "path").is(os.attr("path")));
}

TEST(ImportFrom, AMissingNameRaisesTheStatementsImportError) {
  // A package with a file, a module without one, a plain module.
  for (const char* code : {"m = importlib.import_module('json')", "m = types.ModuleType('_imports_bare')",
                           "m = importlib.import_module('json.decoder')"}) {
    SCOPED_TRACE(code);
    py::object module = made(code, "m");
    py::tuple want = statement_error(module, "NoSuchName");
    py::tuple got = import_error_fields(raised(module, "NoSuchName"));
    ASSERT_EQ(py::len(got), 4u);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(want[i].equal(got[i])) << py::str(want[i]).cast<std::string>() << " / "
                                         << py::str(got[i]).cast<std::string>();
  }
}

TEST(ImportFrom, AModuleStillRunningItsCodeIsNamedSo) {
  py::object module = made(R"(
m = types.ModuleType('_imports_partial')
m.__file__ = '/x/partial.py'
m.__spec__ = importlib.machinery.ModuleSpec('_imports_partial', None)
m.__spec__._initializing = True
)",
                           "m");
  EXPECT_EQ(py::str(raised(module, "Late")).cast<std::string>(),
            "cannot import name 'Late' from partially initialized module '_imports_partial' "
            "(most likely due to a circular import) (/x/partial.py)");
}

TEST(ImportFrom, FallsBackToALoadedSubmodule) {
  py::object package = made(R"(
pkg = types.ModuleType('_imports_pkg')
sys.modules['_imports_pkg.sub'] = types.ModuleType('_imports_pkg.sub')
)",
                            "pkg");
  py::object modules = py::module_::import("sys").attr("modules");
  EXPECT_TRUE(nv::import_from(package, "sub").is(modules["_imports_pkg.sub"]));
  modules.attr("pop")("_imports_pkg.sub");
}

TEST(ImportFrom, OtherErrorsOfTheAttributePass) {
  py::object odd = made(R"(
class Odd(types.ModuleType):
    def __getattr__(self, name):
        raise KeyError(name)
odd = Odd('_imports_odd')
)",
                        "odd");
  EXPECT_TRUE(py::isinstance(raised(odd, "anything"), py::handle(PyExc_KeyError)));
}
