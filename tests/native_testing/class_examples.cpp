// Small classes made by the class builders, under underscore names, that
// the tests compare with the same classes written in Python.
#include <cmath>
#include <string>
#include <string_view>

#include "examples.hpp"
#include "qorvex/native/classes.hpp"

namespace qorvex::native_testing {

using namespace qorvex::native;

namespace {

py::object example_point(py::module_& m) {
  return DataclassBuilder(m, "_ExamplePoint")
      .doc("A point with C++ methods.")
      .field("x", "float", 0.0)
      .field("y", "float", 0.0)
      .field("tags", "list", default_factory(py::module_::import("builtins").attr("list")))
      .field("label", "Optional[str]", py::none())
      .method("norm", "(self)",
              [](py::handle self) { return std::hypot(self.attr("x").cast<double>(), self.attr("y").cast<double>()); })
      .method("scaled", "(self, factor, /, *, label=None)",
              [](py::handle self, py::object factor, py::object label) {
                py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
                if (label.is_none()) label = self.attr("label");
                return cls(py::object(self.attr("x")) * factor, py::object(self.attr("y")) * factor, py::list(), label);
              })
      .property("quadrant",
                [](py::handle self) {
                  double x = self.attr("x").cast<double>(), y = self.attr("y").cast<double>();
                  if (x >= 0) return y >= 0 ? 1 : 4;
                  return y >= 0 ? 2 : 3;
                })
      .classmethod("origin", "(cls)", [](py::handle cls) { return py::reinterpret_borrow<py::object>(cls)(); })
      .staticmethod("add", "(a, b=1)", [](double a, double b) { return a + b; })
      .build();
}

py::object example_frozen(py::module_& m) {
  return DataclassBuilder(m, "_ExampleFrozen")
      .field("start", "str")
      .field("minutes", "int", 30)
      .frozen()
      .post_init([](py::handle self) {
        // A derived value on a frozen instance, as object.__setattr__ would store it.
        std::string start = self.attr("start").cast<std::string>();
        int hh = std::stoi(start.substr(0, 2)), mm = std::stoi(start.substr(3, 2));
        object_setattr(self, "_end_minute", py::int_(hh * 60 + mm + self.attr("minutes").cast<int>()));
      })
      .build();
}

py::object example_color(py::module_& m) {
  return EnumBuilder(m, "_ExampleColor")
      .member("RED", 1)
      .member("GREEN", 2)
      .member("BLUE", 3)
      .method("describe", "(self)",
              [](py::handle self) {
                return self.attr("name").cast<std::string>() + "=" + py::str(self.attr("value")).cast<std::string>();
              })
      .property("is_warm", [](py::handle self) { return self.attr("value").cast<int>() == 1; })
      .build();
}

py::object example_side(py::module_& m) {
  return EnumBuilder(m, "_ExampleSide")
      .mixin(py::module_::import("builtins").attr("str"))
      .member("BUY", "BUY")
      .member("SELL", "SELL")
      .method("opposite", "(self)",
              [](py::handle self) {
                py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
                return cls(self.attr("value").cast<std::string>() == "BUY" ? "SELL" : "BUY");
              })
      .build();
}

// A base class whose methods keep their state in an attribute made on first
// use, so they work when a subclass's constructor never ran the base's.
py::object example_base(py::module_& m) {
  auto items = [](py::handle self) {
    return instance_attr(self, "_items", [] { return py::list(); });
  };
  return ClassBuilder(m, "_ExampleBase")
      .attr("_flag", true)
      .method("record", "(self, item)", [items](py::handle self, py::handle item) { items(self).attr("append")(item); })
      .method("recorded", "(self)", [items](py::handle self) { return items(self).attr("copy")(); })
      .method("clear", "(self)", [items](py::handle self) { items(self).attr("clear")(); })
      .method("describe", "(self)",
              [](py::handle self) {
                py::object name = attr_or(self, "name", py::none());
                if (name.is_none()) name = py::type::handle_of(self).attr("__name__");
                return name;
              })
      .build();
}

py::object example_init(py::module_& m) {
  // A plain class with a C++ __init__: inspect.signature(cls) and the
  // TypeError texts follow the declared parameters.
  return ClassBuilder(m, "_ExampleInit")
      .init("(self, symbol, qty=0, *, side='BUY')",
            [](py::handle self, py::handle symbol, py::handle qty, py::handle side) {
              self.attr("symbol") = symbol;
              self.attr("qty") = qty;
              self.attr("side") = side;
            })
      .build();
}

}  // namespace

void register_class_examples(py::module_& m) {
  m.attr("_ExamplePoint") = example_point(m);
  m.attr("_ExampleFrozen") = example_frozen(m);
  m.attr("_ExampleColor") = example_color(m);
  m.attr("_ExampleSide") = example_side(m);
  m.attr("_ExampleBase") = example_base(m);
  m.attr("_ExampleInit") = example_init(m);
  // A function over any parameter list, returning its bound arguments as a
  // dict: the tests compare its behaviour with a `def` of the same text.
  m.attr("_signature_probe") = function(
      "_signature_probe", "(qualname, params, /)",
      [](std::string qualname, std::string_view params) {
        return make_dynamic_function(std::move(qualname), params, [](const Signature& sig, PyObject* const* slots) {
          py::dict out;
          for (size_t i = 0; i < sig.params().size(); ++i) out[py::str(sig.params()[i].name)] = py::handle(slots[i]);
          return py::object(out);
        });
      },
      {}, module_name(m));
}

}  // namespace qorvex::native_testing
