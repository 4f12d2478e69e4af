// The raise helpers against the host: the same raise written in Python gives
// the same class, args and str.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cerrno>
#include <functional>

#include "qorvex/native/errors.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

// Runs the native raise helpers in an embedded interpreter and compares what Python sees with the
// host's own behaviour. One function turns a C++ raise into a class and value pair, another gets
// the same pair by executing Python source, and a third compares the two. Later tests cover
// reference stealing, class lookup by module and name, chaining, the ordinary-error rule and the
// translation of C++ exceptions into a pending Python error. The interpreter must already be
// running, since the tests create Python objects throughout.
struct Raised {
  py::object type;
  py::object value;
};

// Catches only py::error_already_set, so any other C++ exception escapes to gtest and fails the
// test there. If f returns normally, the failure is recorded without stopping and the None pair
// lets the caller continue.
Raised capture(const std::function<void()>& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    return {e.type(), e.value()};
  }
  ADD_FAILURE() << "nothing was raised";
  return {py::none(), py::none()};
}

// Runs `code` (one statement that raises) in the host and returns what it raised.
Raised host_raise(const std::string& code) {
  py::dict scope;
  // Each statement runs in a fresh namespace with sqlite3 already imported, so a case can name its
  // classes. Catching BaseException matters: KeyboardInterrupt, SystemExit and GeneratorExit would
  // slip past Exception and come out of the call instead of being returned.
  py::exec(R"(
import sys, sqlite3
def run(code):
    try:
        exec("import sqlite3\n" + code, {})
    except BaseException as e:
        return type(e), e
)", scope);
  py::tuple r = scope["run"](code);
  return {r[0], r[1]};
}

// Classes are compared by identity and args by repr, because two separate exception instances do
// not compare equal. str is checked as well since it can show what args omit: OSError(2, 'No such
// file or directory', '/no/such') keeps two args, and the path appears only in the text.
void expect_same(const Raised& ours, const Raised& host) {
  EXPECT_TRUE(ours.type.is(host.type)) << py::repr(ours.type).cast<std::string>() << " vs "
                                       << py::repr(host.type).cast<std::string>();
  EXPECT_EQ(py::repr(ours.value.attr("args")).cast<std::string>(),
            py::repr(host.value.attr("args")).cast<std::string>());
  EXPECT_EQ(py::str(ours.value).cast<std::string>(), py::str(host.value).cast<std::string>());
}

}  // namespace

TEST(Errors, BuiltinsMatchTheHost) {
  struct Case {
    std::function<void()> raise;
    std::string python;
  };
  // The tuple and None keys are edge cases of the C API: PyErr_SetObject unpacks a tuple into
  // separate arguments and treats None as no argument. KeyError((1, 2)) must keep args ((1, 2),),
  // not (1, 2).
  std::vector<Case> cases = {
      {[] { qn::raise_value_error("bad value: 'x'"); }, "raise ValueError(\"bad value: 'x'\")"},
      {[] { qn::raise_type_error("f() missing 1 required positional argument: 'a'"); },
       "raise TypeError(\"f() missing 1 required positional argument: 'a'\")"},
      {[] { qn::raise_runtime_error(""); }, "raise RuntimeError('')"},
      {[] { qn::raise_attribute_error("no"); }, "raise AttributeError('no')"},
      {[] { qn::raise_index_error("out"); }, "raise IndexError('out')"},
      {[] { qn::raise_not_implemented_error("later"); }, "raise NotImplementedError('later')"},
      {[] { qn::raise_timeout_error("slow"); }, "raise TimeoutError('slow')"},
      {[] { qn::raise_key_error("OGDC"); }, "raise KeyError('OGDC')"},
      {[] { qn::raise_key_error(py::make_tuple(1, 2)); }, "raise KeyError((1, 2))"},
      {[] { qn::raise_key_error(py::none()); }, "raise KeyError(None)"},
      {[] { qn::raise_value_error("ünïcode ₨"); }, "raise ValueError('ünïcode ₨')"},
      {[] { qn::raise_os_error(ENOENT, std::string("/no/such")); },
       "raise OSError(2, 'No such file or directory', '/no/such')"},
      {[] { qn::raise_os_error(EACCES); }, "raise OSError(13, 'Permission denied')"},
      {[] { qn::raise_os_error_message(EEXIST, "taken"); }, "raise OSError(17, 'taken')"},
      {[] { qn::raise_host_error("sqlite3", "IntegrityError", "UNIQUE constraint failed: t.a"); },
       "raise sqlite3.IntegrityError('UNIQUE constraint failed: t.a')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    expect_same(capture(c.raise), host_raise(c.python));
  }
}

TEST(Errors, OsErrorSubclassFromErrno) {
  auto r = capture([] { qn::raise_os_error(ENOENT, std::string("x")); });
  // Calling OSError with an errno picks the subclass, so ENOENT must arrive as FileNotFoundError.
  EXPECT_TRUE(r.type.is(py::handle(PyExc_FileNotFoundError)));
  EXPECT_EQ(r.value.attr("errno").cast<int>(), ENOENT);
  EXPECT_EQ(r.value.attr("filename").cast<std::string>(), "x");
}

// A file name is bytes: one that is not UTF-8 is named as the host names it
// (os.fsdecode, surrogateescape), not turned into a UnicodeDecodeError.
TEST(Errors, OsErrorNamesFilesAsTheHostDecodesThem) {
  // The first two names are invalid UTF-8; a lone \xe9 decodes to the surrogate U+DCE9. The third
  // is valid UTF-8 and checks that ordinary decoding still works.
  for (const std::string name : {"/no/such/caf\xe9.db", "/no/such/\xff\xfe", "/no/such/caf\xc3\xa9.db"}) {
    SCOPED_TRACE(py::repr(py::bytes(name)).cast<std::string>());
    auto ours = capture([&] { qn::raise_os_error(ENOENT, name); });
    py::dict scope;
    scope["name"] = py::bytes(name);
    // The error is copied to host because Python deletes e when the except block ends.
    py::exec(R"(
import os
try:
    open(os.fsdecode(name), "rb")
except OSError as e:
    host = e
)", scope);
    py::object host = scope["host"];
    expect_same(ours, {py::type::of(host), host});
    EXPECT_TRUE(ours.value.attr("filename").equal(host.attr("filename")));
    // Encoding the name again must give back the original bytes, so the surrogates lose nothing.
    EXPECT_TRUE(py::module_::import("os").attr("fsencode")(ours.value.attr("filename")).equal(py::bytes(name)));
  }
}

TEST(Errors, StealTakesTheReferenceOrThrowsTheCallsError) {
  py::object text = qn::steal(PyUnicode_FromString("owned"));
  // PyUnicode_FromString returns a new reference, so a count of 1 shows that steal took it over
  // without adding another.
  EXPECT_EQ(Py_REFCNT(text.ptr()), 1);
  EXPECT_EQ(text.cast<std::string>(), "owned");
  // Adding an int and a str returns null with a TypeError pending, and steal must throw that very
  // error.
  auto r = capture([] { qn::steal(PyNumber_Add(py::int_(1).ptr(), py::str("x").ptr())); });
  expect_same(r, host_raise("1 + 'x'"));
}

TEST(Errors, ClassOfAModuleDefinedAtRunTime) {
  // Registering the module in sys.modules lets an import find it without a file on disk.
  py::exec(R"(
import sys, types
mod = types.ModuleType("errors_test_stand_in")
class Outer:
    class Inner(Exception):
        pass
class DataProviderError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message
mod.Outer = Outer
mod.DataProviderError = DataProviderError
sys.modules["errors_test_stand_in"] = mod
)");
  auto r = capture([] { qn::raise_host_error("errors_test_stand_in", "DataProviderError", "down"); });
  EXPECT_EQ(r.type.attr("__name__").cast<std::string>(), "DataProviderError");
  // Only __init__ sets message, so reading it shows the class was really called with the text.
  EXPECT_EQ(r.value.attr("message").cast<std::string>(), "down");
  // A dotted name has to be followed one attribute at a time, since the module has no attribute
  // called "Outer.Inner".
  auto inner = capture([] { qn::raise_host_error("errors_test_stand_in", "Outer.Inner", "deep"); });
  EXPECT_EQ(inner.type.attr("__qualname__").cast<std::string>(), "Outer.Inner");
  // A missing class is an error of its own, not a crash.
  auto missing = capture([] { qn::host_class("errors_test_stand_in", "Nope"); });
  EXPECT_TRUE(missing.type.is(py::handle(PyExc_AttributeError)));
  auto no_module = capture([] { qn::host_class("no_such_module_xyz", "E"); });
  EXPECT_TRUE(no_module.type.is(py::handle(PyExc_ModuleNotFoundError)));
}

TEST(Errors, RaiseFromChainsTheCause) {
  auto r = capture([] {
    try {
      qn::raise_key_error("k");
    } catch (py::error_already_set& e) {
      qn::raise_from(e, PyExc_ValueError, "wrapped");
    }
  });
  EXPECT_TRUE(r.type.is(py::handle(PyExc_ValueError)));
  py::object cause = r.value.attr("__cause__");
  EXPECT_TRUE(py::isinstance(cause, py::handle(PyExc_KeyError)));
  // Setting a cause also sets this flag, just as "raise ... from" does in Python.
  EXPECT_TRUE(r.value.attr("__suppress_context__").cast<bool>());
}

TEST(Errors, OrdinaryErrorRule) {
  struct Case {
    std::string python;
    bool ordinary;
  };
  // The split follows the base class: StopIteration derives from Exception, while CancelledError
  // and the three below it derive from BaseException directly.
  std::vector<Case> cases = {
      {"raise ValueError('x')", true},
      {"raise sqlite3.OperationalError('locked')", true},
      {"raise StopIteration", true},
      {"import asyncio; raise asyncio.CancelledError()", false},
      {"raise KeyboardInterrupt", false},
      {"raise SystemExit(3)", false},
      {"raise GeneratorExit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    Raised host = host_raise(c.python);
    // The instance is raised twice: here to check its identity, then below inside a handler, where
    // std::current_exception has something to return.
    auto r = capture([&] { qn::raise_instance(host.value); });
    try {
      qn::raise_instance(host.value);
    } catch (py::error_already_set& e) {
      EXPECT_EQ(qn::is_ordinary_error(e), c.ordinary);
      EXPECT_EQ(qn::is_ordinary_error(std::current_exception()), c.ordinary);
    }
    EXPECT_TRUE(r.value.is(host.value));
  }
  try {
    // A plain C++ exception, with no Python error behind it, counts as ordinary too.
    throw std::runtime_error("c++");
  } catch (...) {
    EXPECT_TRUE(qn::is_ordinary_error(std::current_exception()));
  }
}

TEST(Errors, ErrorTextAndTypeName) {
  try {
    qn::raise_key_error("OGDC");
  } catch (py::error_already_set& e) {
    // The text is that of str, and KeyError's str is the repr of its key, hence the inner quotes.
    EXPECT_EQ(qn::error_text(e), "'OGDC'");
    EXPECT_EQ(qn::error_type_name(e), "KeyError");
  }
}

TEST(Errors, SetErrorFromCurrentExceptionUsesPybindTranslators) {
  struct Case {
    std::function<void()> f;
    PyObject* type;
    std::string text;
  };
  std::vector<Case> cases = {
      {[] { qn::raise_key_error("a"); }, PyExc_KeyError, "'a'"},
      {[] { throw std::invalid_argument("bad"); }, PyExc_ValueError, "bad"},
      {[] { throw std::runtime_error("boom"); }, PyExc_RuntimeError, "boom"},
      {[] { throw py::value_error("pv"); }, PyExc_ValueError, "pv"},
  };
  for (const auto& c : cases) {
    try {
      c.f();
    } catch (...) {
      // Must run inside the handler, because it works from the exception being handled.
      qn::set_error_from_current_exception();
    }
    ASSERT_TRUE(PyErr_Occurred());
    // Takes over the pending error and clears it, so the next case starts with none set.
    py::error_already_set e;
    EXPECT_TRUE(e.type().is(py::handle(c.type)));
    EXPECT_EQ(qn::error_text(e), c.text);
  }
}
