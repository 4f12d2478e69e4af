// The C++ face of the class builders, the signature binder and patch points,
// with the embedded host as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <optional>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/fastcall.hpp"

namespace py = pybind11;
using namespace qorvex::native;

namespace {

// The TypeError text of calling `def f<params>` with the given call text.
std::string python_error(const std::string& params, const std::string& call) {
  // The same dict takes the definition and serves as globals for the call, so the call text can
  // refer to f.
  py::dict ns;
  py::exec("def f" + params + ":\n    pass\n", ns);
  try {
    py::eval(call, ns);
  } catch (py::error_already_set& e) {
    return py::str(e.value()).cast<std::string>();
  }
  return "no error";
}

// Gives the bare message, as python_error does, so the two can be compared directly. The exception
// type is checked here because the text does not show it.
std::string bind_error(const Signature& sig, py::tuple args, py::dict kwargs) {
  try {
    sig.bind(args, kwargs);
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_TypeError));
    return py::str(e.value()).cast<std::string>();
  }
  return "no error";
}

// The entry in sys.modules makes the module importable by name, which pickling and patch points
// given a module name rely on. A module already registered under that name is replaced.
py::module_ fresh_module(const char* name) {
  py::module_ m = py::module_::import("types").attr("ModuleType")(name);
  py::module_::import("sys").attr("modules")[name] = m;
  return m;
}

}  // namespace

TEST(SignatureBinder, ArgsAndKwargsFromCpp) {
  // Slots follow the declaration order, starred ones included: a is 0, b is 1, rest is 2, key is 3
  // and extra is 4. A value can be read by slot or by name.
  Signature sig = Signature::parse("f", "(a, b=2, *rest, key, **extra)");
  // The first two positionals fill a and b, so 5 overrides the default 2; the leftover 6 and 7 go
  // to rest, and the unknown keyword z goes to extra.
  Args a = sig.bind(py::make_tuple(1, 5, 6, 7), py::dict(py::arg("key") = "k", py::arg("z") = 0));
  EXPECT_EQ(a.get<int>(0), 1);
  EXPECT_EQ(a.get<int>("b"), 5);
  EXPECT_EQ(py::repr(a["rest"]).cast<std::string>(), "(6, 7)");
  EXPECT_EQ(a.get<std::string>("key"), "k");
  EXPECT_EQ(py::repr(a[4]).cast<std::string>(), "{'z': 0}");
  // An unknown name is a mistake of the C++ caller, so it gives std::out_of_range rather than a
  // Python error.
  EXPECT_THROW(a["nope"], std::out_of_range);

  // Omitted parameters still have their slots: b holds its default 2 and rest is an empty tuple,
  // not null.
  Args d = sig.bind(py::make_tuple(1), py::dict(py::arg("key") = 3));
  EXPECT_EQ(d.get<int>(1), 2);
  EXPECT_EQ(py::repr(d[2]).cast<std::string>(), "()");
}

TEST(SignatureBinder, ErrorTextsEqualTheHosts) {
  // Each case states one call twice: as source text for the host and as ready arguments for the
  // binder. The two forms must be kept in step when a case is edited.
  struct Case {
    const char* params;
    const char* call;  // Python call text of f
    py::tuple args;
    py::dict kwargs;
  };
  const std::vector<Case> cases = {
      {"(a, b, c)", "f()", py::tuple(), py::dict()},
      {"(a, b, c)", "f(1)", py::make_tuple(1), py::dict()},
      {"(a, b=1)", "f(1, 2, 3)", py::make_tuple(1, 2, 3), py::dict()},
      {"(a)", "f(1, 2)", py::make_tuple(1, 2), py::dict()},
      {"()", "f(1)", py::make_tuple(1), py::dict()},
      {"(a, *, k)", "f(1, 2, k=3)", py::make_tuple(1, 2), py::dict(py::arg("k") = 3)},
      {"(*, a, b, c=1)", "f()", py::tuple(), py::dict()},
      {"(a, /)", "f(a=1)", py::tuple(), py::dict(py::arg("a") = 1)},
      {"(a, b, /)", "f(b=1, a=2)", py::tuple(), py::dict(py::arg("b") = 1, py::arg("a") = 2)},
      {"(a)", "f(1, a=2)", py::make_tuple(1), py::dict(py::arg("a") = 2)},
      {"(a)", "f(1, zz=2)", py::make_tuple(1), py::dict(py::arg("zz") = 2)},
  };
  // The function is named f on both sides, since the name is part of the message being compared.
  for (const Case& c : cases) {
    Signature sig = Signature::parse("f", c.params);
    EXPECT_EQ(bind_error(sig, c.args, c.kwargs), python_error(c.params, c.call)) << c.params << " " << c.call;
  }
  // Non-text keywords can only come from C++ callers here.
  py::dict bad;
  bad[py::int_(1)] = 2;
  // The name given to parse goes into the message unchanged, so a dotted "Cls.m" appears in full.
  EXPECT_EQ(bind_error(Signature::parse("Cls.m", "(**kw)"), py::tuple(), bad), "Cls.m() keywords must be strings");
}

TEST(SignatureBinder, MessageHelpersForOtherBinders) {
  // Three or more names are joined with a comma before "and"; the last argument switches the
  // wording to keyword-only, as the next check shows.
  EXPECT_EQ(missing_arguments_message("g", {"a", "b", "c", "d"}, false),
            "g() missing 4 required positional arguments: 'a', 'b', 'c', and 'd'");
  EXPECT_EQ(missing_arguments_message("g", {"x"}, true), "g() missing 1 required keyword-only argument: 'x'");
  // The numbers are the fewest and the most positionals accepted, the positionals given, and the
  // keyword-only arguments given. Both counts of one use the singular "argument".
  EXPECT_EQ(too_many_positional_message("g", 1, 2, 1, 1),
            "g() takes from 1 to 2 positional arguments but 1 positional argument (and 1 keyword-only argument) were "
            "given");
  // Two defaulted positionals accept 0 to 2, the call gives 3, and k is the one keyword-only
  // argument: hence 0, 2, 3, 1.
  EXPECT_EQ(python_error("(a=1, b=2, *, k)", "f(1, 2, 3, k=1)"), too_many_positional_message("f", 0, 2, 3, 1));
}

// The constructor checks a hand-built list itself and throws the C++ py::value_error for a
// positional after a keyword-only parameter, a missing default after a default, and a repeated
// name. Parsing text reports an error already raised in Python instead.
TEST(SignatureBinder, RejectsMalformedParameterLists) {
  EXPECT_THROW(Signature("f", {Param{"a", ParamKind::keyword_only}, Param{"b", ParamKind::positional_or_keyword}}),
               py::value_error);
  EXPECT_THROW(Signature("f", {Param{"a", ParamKind::positional_or_keyword, py::int_(1)}, Param{"b"}}),
               py::value_error);
  EXPECT_THROW(Signature("f", {Param{"a"}, Param{"a"}}), py::value_error);
  EXPECT_THROW(Signature::parse("f", "(a, a)"), py::error_already_set);  // the host's SyntaxError
}

TEST(SignatureBinder, MethodBindingAndSignatureOnAPybindClass) {
  // A pybind11 constructor taking *args, **kwargs, bound by the binder.
  py::module_ m = fresh_module("qorvex_test_binder");
  // Static storage lets the constructor lambda below use the signature without capturing it, and
  // keeps it alive for as long as the registered class may call it.
  static Signature sig = Signature::parse("Order.__init__", "(self, symbol, qty=1, *, side='BUY')");
  struct Order {
    std::string symbol;
    int qty;
    std::string side;
  };
  py::class_<Order> cls(m, "Order");
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
            // py::none() fills the self slot, as no instance exists yet while the factory runs.
            // The real arguments therefore start at slot 1: symbol 1, qty 2, side 3.
            Args a = sig.bind_method(py::none(), args, kwargs);
            return Order{a.get<std::string>(1), a.get<int>(2), a.get<std::string>(3)};
          }))
      .def_readonly("qty", &Order::qty)
      .def_readonly("side", &Order::side);
  // Dropping self makes inspect show the parameters a caller of the class passes, not those of
  // __init__.
  set_signature(cls, sig, /*drop_first=*/true);
  m.attr("Order") = cls;
  EXPECT_EQ(py::str(py::module_::import("inspect").attr("signature")(cls)).cast<std::string>(),
            "(symbol, qty=1, *, side='BUY')");
  // qty is left out, so the binder's default 1 must reach the C++ struct even though pybind11
  // itself sees just *args and **kwargs.
  py::object o = cls("ABC", py::arg("side") = "SELL");
  EXPECT_EQ(o.attr("qty").cast<int>(), 1);
  EXPECT_EQ(o.attr("side").cast<std::string>(), "SELL");
  // The missing-argument text comes from the binder and carries the name given to parse,
  // "Order.__init__".
  try {
    cls();
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_EQ(py::str(e.value()).cast<std::string>(),
              "Order.__init__() missing 1 required positional argument: 'symbol'");
  }
}

TEST(NativeFunction, ExceptionsAndReferences) {
  // The body throws plain C++ exceptions and hands back its argument as a new reference.
  // std::out_of_range reaches Python as IndexError, py::value_error as ValueError.
  py::object f = function("f", "(x, y=0)", [](py::handle x, py::handle y) -> py::object {
    if (x.is_none()) throw py::value_error("x must not be None");
    if (py::isinstance<py::int_>(x) && x.cast<int>() < 0) throw std::out_of_range("negative");
    return py::reinterpret_borrow<py::object>(x);
  });
  py::dict ns;
  ns["f"] = f;
  EXPECT_EQ(py::eval("f(3)", ns).cast<int>(), 3);
  // The last row fails in the binder, before the body runs, so its error is a TypeError.
  for (auto [call, type, text] : std::vector<std::tuple<const char*, PyObject*, const char*>>{
           {"f(None)", PyExc_ValueError, "x must not be None"},
           {"f(-1)", PyExc_IndexError, "negative"},
           {"f()", PyExc_TypeError, "f() missing 1 required positional argument: 'x'"}}) {
    try {
      py::eval(call, ns);
      ADD_FAILURE() << call;
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(type)) << call;
      EXPECT_EQ(py::str(e.value()).cast<std::string>(), text);
    }
  }
  // No reference is kept or lost over many calls.
  py::object arg = py::eval("object()");
  // Taken before the namespace stores the object, which is why one more reference is expected at
  // the end.
  Py_ssize_t before = Py_REFCNT(arg.ptr());
  ns["o"] = arg;
  // Each call passes the object twice and returns it, so a single reference leaked or dropped per
  // call would shift the count by about 1000.
  for (int i = 0; i < 1000; ++i) py::eval("f(o, y=o)", ns);
  EXPECT_EQ(Py_REFCNT(arg.ptr()), before + 1);  // + the namespace's
}

TEST(NativeFunction, StarredParametersAreATupleAndADict) {
  // The lambda takes one argument per declared parameter, in order, with the starred ones as a
  // tuple and a dict.
  py::object f = function("f", "(a, /, *rest, k=1, **extra)",
                          [](py::handle a, py::tuple rest, py::handle k, py::dict extra) {
                            return py::make_tuple(a, rest, k, extra);
                          });
  py::dict ns;
  ns["f"] = f;
  // Since a is positional-only, the keyword a=5 does not clash with the first argument 1 but lands
  // in extra. Without the "/" the host would reject the call for giving a twice.
  EXPECT_EQ(py::repr(py::eval("f(1, 2, 3, k=4, a=5, z=6)", ns)).cast<std::string>(), "(1, (2, 3), 4, {'a': 5, 'z': 6})");
  EXPECT_EQ(py::repr(py::eval("f(1)", ns)).cast<std::string>(), "(1, (), 1, {})");
  EXPECT_EQ(py::str(py::module_::import("inspect").attr("signature")(f)).cast<std::string>(),
            "(a, /, *rest, k=1, **extra)");
  py::object arg = py::eval("object()");
  ns["o"] = arg;
  // Taken after the namespace stores the object, so the count must come back to exactly this
  // value.
  const Py_ssize_t before = Py_REFCNT(arg.ptr());
  // The object goes through every kind of slot at once: positional, rest, keyword-only and extra.
  for (int i = 0; i < 1000; ++i) py::eval("f(o, o, k=o, x=o)", ns);
  EXPECT_EQ(Py_REFCNT(arg.ptr()), before);
}

TEST(ClassBuilders, BuiltFromCppAndUsedFromPython) {
  py::module_ m = fresh_module("qorvex_test_builders");
  // The str mixin makes the members real strings as well as enum members.
  py::object Side = EnumBuilder(m, "Side")
                        .mixin(py::module_::import("builtins").attr("str"))
                        .member("BUY", "BUY")
                        .member("SELL", "SELL")
                        .build();
  // Pickle finds a class by looking up its name in its module, so the class has to be set there
  // before the round trip below.
  m.attr("Side") = Side;
  // The kw_only option puts qty behind the "*" in the generated __init__, while a class_var stays
  // out of the fields and the constructor. The method's C++ body receives the instance as self.
  py::object Fill = DataclassBuilder(m, "Fill")
                        .field("symbol", "str")
                        .field("side", Side, Side.attr("BUY"))
                        .field("qty", "int", 0, FieldOptions{.kw_only = py::bool_(true)})
                        .class_var("kind", "str", "fill")
                        .method("signed_qty", "(self)",
                                [](py::handle self) {
                                  int q = self.attr("qty").cast<int>();
                                  // Selling gives a negative quantity: side SELL with qty 5
                                  // returns -5.
                                  return self.attr("side").attr("value").cast<std::string>() == "SELL" ? -q : q;
                                })
                        .build();
  m.attr("Fill") = Fill;
  py::dict ns;
  ns["m"] = m;
  // The script checks the class with the standard tools: repr, fields, signature, the class
  // variable, equality after pickling, and lookup of an enum member by its value.
  py::exec(R"py(
import dataclasses, inspect, pickle
f = m.Fill("ABC", m.Side.SELL, qty=5)
assert f.signed_qty() == -5
assert repr(f) == "Fill(symbol='ABC', side=<Side.SELL: 'SELL'>, qty=5)", repr(f)
assert [x.name for x in dataclasses.fields(m.Fill)] == ["symbol", "side", "qty"]
assert str(inspect.signature(m.Fill)) == "(symbol: str, side: qorvex_test_builders.Side = <Side.BUY: 'BUY'>, *, qty: int = 0) -> None", str(inspect.signature(m.Fill))
assert m.Fill.kind == "fill"
assert pickle.loads(pickle.dumps(f)) == f
assert m.Side("SELL") is m.Side.SELL
)py",
           ns);
}

TEST(ClassBuilders, InstanceAttrMadeOnFirstUse) {
  py::object obj = py::eval("type('T', (), {})()");
  int made = 0;
  // The factory runs only if the attribute is absent. The list appended to by the first call must
  // be the one the second call returns, so its length is 1 and made stays at 1.
  auto get = [&] { return instance_attr(obj, "_orders", [&] { ++made; return py::list(); }); };
  get().attr("append")(1);
  EXPECT_EQ(py::len(get()), 1u);
  EXPECT_EQ(made, 1);
}

TEST(PatchPoints, ReadTheAttributeAtEachCall) {
  py::module_ src = fresh_module("qorvex_test_patch_src");
  py::module_ mod = fresh_module("qorvex_test_patch_user");
  py::exec("def log_line(msg):\n    return 'src:' + msg\n", src.attr("__dict__"));
  src.attr("settings") = py::str("first");

  // bind gives the user module its own log_line, taken from the source, and reads it from there at
  // each call. The two-argument form below reads straight from the source module.
  PatchPoint log_line = PatchPoint::bind(mod, "log_line", "qorvex_test_patch_src");
  PatchPoint settings("qorvex_test_patch_src", "settings");
  EXPECT_EQ(log_line("a").cast<std::string>(), "src:a");
  EXPECT_EQ(settings.get().cast<std::string>(), "first");

  // Replacing the user module's attribute (monkeypatch) takes effect at once;
  // replacing the source's does not affect the user module's own binding.
  py::exec("m.log_line = lambda msg: 'patched:' + msg", py::dict(py::arg("m") = mod));
  // The source's function changes too, yet the next call must return the user module's patched
  // version.
  src.attr("log_line") = py::eval("lambda msg: 'other'");
  EXPECT_EQ(log_line("b").cast<std::string>(), "patched:b");
  // This point has no binding of its own, so the source's new value shows at once.
  src.attr("settings") = py::str("second");
  EXPECT_EQ(settings.get().cast<std::string>(), "second");

  // Once the user module's name is gone the call fails with AttributeError; it does not fall back
  // to the source, which still has a log_line.
  py::delattr(mod, "log_line");
  try {
    log_line("c");
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_AttributeError));
  }
}

// attr_or against the host's getattr(obj, name, default): only AttributeError
// (a subclass included) gives the default; any other error is raised.
TEST(PatchPoints, AttrOrIsTheHostsGetattrWithADefault) {
  // The host function returns the type of an error instead of raising it, so values and failures
  // can be compared with one equality check.
  py::dict ns;
  py::exec(R"py(
class Gone(AttributeError):
    pass
class T:
    present = 1
    nothing = None
    @property
    def missing(self):
        raise AttributeError("missing")
    @property
    def gone(self):
        raise Gone("gone")
    @property
    def broken(self):
        raise KeyError("broken")
obj = T()
def host(name):
    try:
        return getattr(obj, name, "fallback")
    except Exception as e:
        return type(e)
)py",
           ns);
  py::object obj = ns["obj"];
  // "nothing" holds None, which counts as present. "absent", "missing" and "gone" give the
  // fallback, while "broken" raises KeyError.
  for (const char* name : {"present", "nothing", "absent", "missing", "gone", "broken"}) {
    SCOPED_TRACE(name);
    py::object expected = ns["host"](name);
    py::object ours;
    try {
      ours = attr_or(obj, name, py::str("fallback"));
    } catch (py::error_already_set& e) {
      // Reduces our error to its type, matching what the host function returns.
      ours = e.type();
    }
    EXPECT_TRUE(ours.equal(expected)) << py::repr(ours).cast<std::string>();
    // The interned-name form and find_attr agree with it.
    std::optional<py::object> found;
    try {
      found = find_attr(obj, py::str(name));
      // The optional is empty exactly where the host fell back; an attribute holding None still
      // counts as found.
      EXPECT_EQ(found.has_value(), !expected.equal(py::str("fallback")));
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.type().equal(expected));
    }
  }
  // The lookups that swallowed an AttributeError must also have cleared it, or a later Python call
  // would trip over the leftover error.
  EXPECT_FALSE(PyErr_Occurred());
}

// A doc given as a literal goes to a read-only property, as a std::string
// does; a setter with a doc still makes a read-write one.
TEST(ClassBuilders, PropertyDocsAsLiteralsOrStrings) {
  py::module_ m = fresh_module("qorvex_test_property_docs");
  // All four properties share this getter, so a write through settable shows up in the other
  // three.
  auto value = [](py::handle self) { return self.attr("_v"); };
  // The class-level _v of 1 is just a starting value: the setter stores 5 on the instance, which
  // hides it. A string in third place is taken as a doc, a callable as the setter.
  py::object cls = ClassBuilder(m, "P")
                       .attr("_v", 1)
                       .property("literal", value, "From a literal.")
                       .property("text", value, std::string("From a string."))
                       .property("plain", value)
                       .property("settable", value,
                                 [](py::handle self, py::handle v) { py::setattr(self, "_v", v); }, "Settable.")
                       .build();
  py::dict ns;
  ns["P"] = cls;
  py::exec(R"py(
assert P.literal.__doc__ == "From a literal." and P.literal.fset is None
assert P.text.__doc__ == "From a string." and P.text.fset is None
assert P.plain.fset is None
assert P.settable.__doc__ == "Settable."
p = P()
p.settable = 5
assert (p.literal, p.text, p.plain) == (5, 5, 5)
try:
    p.literal = 1
except AttributeError:
    pass
else:
    raise AssertionError("read-only property was set")
)py",
           ns);
}
