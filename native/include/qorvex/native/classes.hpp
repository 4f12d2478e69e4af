#pragma once
// Class builders: real Python classes (a dataclass, an enum.Enum, a subclass
// of a Python base) whose methods are C++.
//
// A builder does what a class statement does: it resolves the metaclass from
// the bases, prepares the namespace, fills it in declaration order (with
// `__module__` and `__qualname__` of the defining module) and calls the
// metaclass; a dataclass is then passed through `dataclasses.dataclass`.
// Methods are fast methods (fastcall.hpp): they bind like Python functions,
// raise the TypeError texts of a Python method, and call a C++ function whose
// parameters are named and typed as the parameter list declares them.
//
//   py::object Point = DataclassBuilder(m, "Point")
//       .field("x", "float", 0.0)
//       .field("tags", "list", default_factory(py::type::of<py::list>()))
//       .method("scaled", "(self, factor, /, *, label=None)",
//               [](py::handle self, double factor, py::handle label) { ... })
//       .frozen()
//       .build();
//   m.attr("Point") = Point;
//
// Methods must not rely on a base `__init__` having run: a derived dataclass's
// generated constructor never calls it. Keep per-instance state in attributes
// created on first use (see `instance_attr`).
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorvex/native/export.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::native {

namespace py = pybind11;

// A type expression ("int", "Optional[str]", "Dict[str, float]") evaluated by
// the host with builtins and typing's names in scope.
QORVEX_NATIVE_API py::object type_expr(std::string_view text);

// Sets an attribute bypassing the class's __setattr__ (as object.__setattr__
// does): how a frozen dataclass's own methods store derived values.
QORVEX_NATIVE_API void object_setattr(py::handle obj, const char* name, py::handle value);

// The instance attribute `name`, created with `make()` on first use when the
// instance has none (for state a base constructor would otherwise have set).
template <class Make>
py::object instance_attr(py::handle self, const char* name, Make make) {
  if (auto v = find_attr(self, name)) return std::move(*v);
  py::object made = make();
  object_setattr(self, name, made);
  return made;
}

// The name of a module given as a module object or as its dotted name.
QORVEX_NATIVE_API std::string module_name(py::handle module);

struct ClassEntry {
  std::string name;
  py::object value;
};

// Makes a class: `meta(name, bases, namespace, **keywords)` with the namespace
// prepared by the metaclass, as a class statement does.
QORVEX_NATIVE_API py::object make_class(const std::string& module, const std::string& name, const std::string& qualname,
                                        const std::vector<py::object>& bases, const std::vector<ClassEntry>& entries,
                                        const std::string& doc, py::dict keywords);

// Shared by the builders: bases, class attributes and C++ methods.
template <class Self>
class ClassBuilderBase {
 public:
  ClassBuilderBase(py::handle module, std::string name)
      : module_(module_name(module)), name_(name), qualname_(std::move(name)) {}

  Self& base(py::handle b) {
    bases_.push_back(py::reinterpret_borrow<py::object>(b));
    return self();
  }
  // For a class nested in another (`Outer.Inner`).
  Self& qualname(std::string q) {
    qualname_ = std::move(q);
    return self();
  }
  Self& doc(std::string d) {
    doc_ = std::move(d);
    return self();
  }
  // A class keyword (`class X(Base, flag=True)`), passed to the metaclass.
  Self& keyword(const char* name, py::object value) {
    keywords_[name] = std::move(value);
    return self();
  }
  // A class attribute (or any object to store in the class namespace).
  template <class T>
  Self& attr(std::string name, T&& value) {
    entries_.push_back({std::move(name), to_object(std::forward<T>(value))});
    return self();
  }
  // A method; `params` as in a Python `def`, `self` included, and `f` a C++
  // function with one parameter per declared one (fastcall.hpp lists the
  // parameter types). `globals` adds names in scope for the defaults.
  template <class F>
  Self& method(const std::string& name, std::string_view params, F f, std::string_view doc = {},
               py::dict globals = {}) {
    return attr(name, make_method(name, params, std::move(f), doc, std::move(globals)));
  }
  // A classmethod; the first parameter receives the class.
  template <class F>
  Self& classmethod(const std::string& name, std::string_view params, F f, std::string_view doc = {}) {
    py::object fn = make_method(name, params, std::move(f), doc);
    return attr(name, py::module_::import("builtins").attr("classmethod")(fn));
  }
  template <class F>
  Self& staticmethod(const std::string& name, std::string_view params, F f, std::string_view doc = {}) {
    py::object fn = function(qualname_ + "." + name, params, std::move(f), doc, module_);
    return attr(name, py::module_::import("builtins").attr("staticmethod")(fn));
  }
  // A read-only property; the getter's parameters are "(self)".
  template <class G>
  Self& property(std::string name, G getter, std::string doc = {}) {
    py::object g = make_method(name, "(self)", std::move(getter), {});
    py::object p = py::module_::import("builtins").attr("property")(g, py::none(), py::none(),
                                                                     doc.empty() ? py::object(py::none()) : py::str(doc));
    return attr(name, p);
  }
  // A read-write property; the setter's parameters are "(self, value)". A
  // text in the setter's place is the doc of a read-only property.
  template <class G, class S>
    requires(!std::is_convertible_v<S, std::string_view>)
  Self& property(std::string name, G getter, S setter, std::string doc = {}) {
    py::object g = make_method(name, "(self)", std::move(getter), {});
    py::object s = make_method(name, "(self, value)", std::move(setter), {});
    py::object p = py::module_::import("builtins").attr("property")(g, s, py::none(),
                                                                     doc.empty() ? py::object(py::none()) : py::str(doc));
    return attr(name, p);
  }

  const std::string& module() const { return module_; }
  const std::string& qualname() const { return qualname_; }

 protected:
  Self& self() { return static_cast<Self&>(*this); }

  template <class F>
  py::object make_method(const std::string& name, std::string_view params, F f, std::string_view doc,
                         py::dict globals = {}) {
    return make_fast_method(qualname_ + "." + name, params, std::move(f), doc, module_, std::move(globals));
  }

  py::object build_class(const std::vector<ClassEntry>& extra_first) const {
    std::vector<ClassEntry> all = extra_first;
    all.insert(all.end(), entries_.begin(), entries_.end());
    return make_class(module_, name_, qualname_, bases_, all, doc_, keywords_);
  }

  std::string module_;
  std::string name_;
  std::string qualname_;
  std::string doc_;
  std::vector<py::object> bases_;
  std::vector<ClassEntry> entries_;
  py::dict keywords_;
};

// A plain class, typically a subclass of a Python base.
class ClassBuilder : public ClassBuilderBase<ClassBuilder> {
 public:
  using ClassBuilderBase::ClassBuilderBase;
  // Gives the class its `__init__` in C++ and a `__signature__` for it.
  template <class F>
  ClassBuilder& init(std::string_view params, F f, std::string_view doc = {}, py::dict globals = {}) {
    return method("__init__", params, std::move(f), doc, std::move(globals));
  }
  py::object build() const { return build_class({}); }
};

// Marks a field's default as a factory called per instance.
struct DefaultFactory {
  py::object factory;
};
inline DefaultFactory default_factory(py::object f) { return DefaultFactory{std::move(f)}; }

// Options of one dataclass field (dataclasses.field keywords).
struct FieldOptions {
  bool init = true;
  bool repr = true;
  py::object compare{};   // empty: default (True)
  py::object hash{};      // empty: None
  py::object kw_only{};   // empty: the class's setting
  py::object metadata{};  // empty: none
};

// A real dataclass: fields in order, with defaults or default factories.
class DataclassBuilder : public ClassBuilderBase<DataclassBuilder> {
 public:
  using ClassBuilderBase::ClassBuilderBase;

  // A field without a default.
  DataclassBuilder& field(std::string name, std::string_view type, FieldOptions opts = {}) {
    return add_field(std::move(name), type_expr(type), py::object(), py::object(), std::move(opts));
  }
  DataclassBuilder& field(std::string name, py::object type, FieldOptions opts = {}) {
    return add_field(std::move(name), std::move(type), py::object(), py::object(), std::move(opts));
  }
  // A field with a default value (any value pybind11 can cast), or with a
  // default factory (`default_factory(...)`).
  template <class T>
  DataclassBuilder& field(std::string name, std::string_view type, T&& default_value, FieldOptions opts = {}) {
    return field(std::move(name), type_expr(type), std::forward<T>(default_value), std::move(opts));
  }
  template <class T>
  DataclassBuilder& field(std::string name, py::object type, T&& default_value, FieldOptions opts = {}) {
    if constexpr (std::is_same_v<std::decay_t<T>, DefaultFactory>) {
      return add_field(std::move(name), std::move(type), py::object(), default_value.factory, std::move(opts));
    } else {
      return add_field(std::move(name), std::move(type), to_object(std::forward<T>(default_value)), py::object(),
                       std::move(opts));
    }
  }
  // A class variable shown to dataclasses as `ClassVar[type]` (not a field).
  template <class T>
  DataclassBuilder& class_var(std::string name, std::string_view type, T&& value) {
    py::object cv = py::module_::import("typing").attr("ClassVar")[type_expr(type)];
    annotations_.push_back({name, cv});
    return attr(std::move(name), std::forward<T>(value));
  }
  // dataclasses.dataclass options.
  DataclassBuilder& frozen(bool on = true) { return option("frozen", on); }
  DataclassBuilder& eq(bool on = true) { return option("eq", on); }
  DataclassBuilder& order(bool on = true) { return option("order", on); }
  DataclassBuilder& repr(bool on = true) { return option("repr", on); }
  DataclassBuilder& unsafe_hash(bool on = true) { return option("unsafe_hash", on); }
  DataclassBuilder& kw_only(bool on = true) { return option("kw_only", on); }
  DataclassBuilder& option(const char* name, bool on) {
    options_[name] = py::bool_(on);
    return *this;
  }
  // `__post_init__` in C++; `params` "(self)" (plus InitVar names if any).
  template <class F>
  DataclassBuilder& post_init(F f, std::string_view params = "(self)") {
    return method("__post_init__", params, std::move(f));
  }

  QORVEX_NATIVE_API py::object build() const;

 private:
  QORVEX_NATIVE_API DataclassBuilder& add_field(std::string name, py::object type, py::object default_value, py::object factory,
                              FieldOptions opts);
  struct FieldSpec {
    std::string name;
    py::object type;
    py::object default_value;
    py::object factory;
    FieldOptions opts;
  };
  std::vector<FieldSpec> fields_;
  std::vector<ClassEntry> annotations_;  // ClassVar annotations
  py::dict options_;
};

// A real enum.Enum (or a mixin enum such as `class Side(str, Enum)`).
class EnumBuilder : public ClassBuilderBase<EnumBuilder> {
 public:
  // `enum_base` is enum.Enum unless given (IntEnum, Flag, ...).
  QORVEX_NATIVE_API EnumBuilder(py::handle module, std::string name, py::object enum_base = {});
  // A data type mixed in ahead of the enum base (`str`, `int`, ...).
  EnumBuilder& mixin(py::handle type) {
    mixins_.push_back(py::reinterpret_borrow<py::object>(type));
    return *this;
  }
  template <class T>
  EnumBuilder& member(std::string name, T&& value) {
    members_.push_back({std::move(name), to_object(std::forward<T>(value))});
    return *this;
  }
  QORVEX_NATIVE_API py::object build() const;

 private:
  py::object enum_base_;
  std::vector<py::object> mixins_;
  std::vector<ClassEntry> members_;
};

}  // namespace qorvex::native
