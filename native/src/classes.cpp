// Class builders: the class statement, done from C++.
#include <pybind11/eval.h>

#include "qorvex/native/classes.hpp"

namespace qorvex::native {

// Evaluates text such as "int" as a Python expression, so each name in it must be found in
// annotation_globals or the evaluation raises NameError.
py::object type_expr(std::string_view text) {
  return py::eval(py::str(std::string(text)), annotation_globals());
}

// Same effect as object.__setattr__: a __setattr__ defined by the class is bypassed, which is how
// a field of a frozen dataclass can still be set.
void object_setattr(py::handle obj, const char* name, py::handle value) {
  py::str key(name);
  if (PyObject_GenericSetAttr(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

std::string module_name(py::handle module) {
  if (PyUnicode_Check(module.ptr())) return module.cast<std::string>();
  return module.attr("__name__").cast<std::string>();
}

// Follows the order of a class statement: prepare the namespace, fill it, then call the metaclass.
py::object make_class(const std::string& module, const std::string& name, const std::string& qualname,
                      const std::vector<py::object>& bases, const std::vector<ClassEntry>& entries,
                      const std::string& doc, py::dict keywords) {
  py::tuple bases_tuple(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) bases_tuple[i] = bases[i];
  // types.prepare_class resolves the metaclass and calls its __prepare__
  // (an Enum's namespace records members as they are set).
  py::tuple prepared = py::module_::import("types").attr("prepare_class")(name, bases_tuple, keywords);
  // prepared is (metaclass, namespace, keywords), with any "metaclass" keyword already taken out.
  // The namespace may be a special mapping, so it is filled through item assignment and not
  // replaced by a plain dict.
  py::object meta = prepared[0];
  py::object ns = prepared[1];
  py::dict kwds = prepared[2];
  ns["__module__"] = py::str(module);
  ns["__qualname__"] = py::str(qualname);
  if (!doc.empty()) ns["__doc__"] = py::str(doc);
  // Entries come last and in order, so one named "__doc__" overrides the doc argument in an
  // ordinary namespace.
  for (const ClassEntry& e : entries) ns[py::str(e.name)] = e.value;
  // The remaining keywords go to the metaclass, which by default hands them to __init_subclass__.
  return meta(name, bases_tuple, ns, **kwds);
}

// The order of calls is the field order, and so the parameter order of the generated __init__.
DataclassBuilder& DataclassBuilder::add_field(std::string name, py::object type, py::object default_value,
                                              py::object factory, FieldOptions opts) {
  fields_.push_back({std::move(name), std::move(type), std::move(default_value), std::move(factory), std::move(opts)});
  return *this;
}

py::object DataclassBuilder::build() const {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::dict annotations;
  std::vector<ClassEntry> first;
  for (const FieldSpec& f : fields_) {
    annotations[py::str(f.name)] = f.type;
    const FieldOptions& o = f.opts;
    // A field is plain when nothing differs from a bare annotation with an optional default;
    // otherwise it needs a dataclasses.field call.
    bool plain = o.init && o.repr && !o.compare && !o.hash && !o.kw_only && !o.metadata && !f.factory;
    if (plain) {
      // As `x: int = 3` in a class body: the default is the class attribute.
      if (f.default_value) first.push_back({f.name, f.default_value});
      continue;
    }
    py::dict kw;
    if (f.default_value) kw["default"] = f.default_value;
    if (f.factory) kw["default_factory"] = f.factory;
    kw["init"] = py::bool_(o.init);
    kw["repr"] = py::bool_(o.repr);
    // Passed on only when set, so that dataclasses applies its own default otherwise.
    if (o.compare) kw["compare"] = o.compare;
    if (o.hash) kw["hash"] = o.hash;
    if (o.kw_only) kw["kw_only"] = o.kw_only;
    if (o.metadata) kw["metadata"] = o.metadata;
    first.push_back({f.name, dataclasses.attr("field")(**kw)});
  }
  // Added after the fields, so new names follow them; a name already present gets the new type but
  // keeps its position.
  for (const ClassEntry& a : annotations_) annotations[py::str(a.name)] = a.value;
  // The dataclass decorator finds its fields through __annotations__; without this entry it would
  // see none of them.
  first.insert(first.begin(), ClassEntry{"__annotations__", annotations});
  py::object cls = build_class(first);
  // The decorator's return value is what counts: with slots=True it is a new class and not cls.
  return dataclasses.attr("dataclass")(cls, **options_);
}

EnumBuilder::EnumBuilder(py::handle module, std::string name, py::object enum_base)
    : ClassBuilderBase(module, std::move(name)),
      enum_base_(enum_base ? std::move(enum_base) : py::module_::import("enum").attr("Enum")) {}

py::object EnumBuilder::build() const {
  // The enum base must come last, as in class Color(str, Enum): the enum machinery rejects a mixin
  // placed after it.
  std::vector<py::object> bases = bases_;
  bases.insert(bases.end(), mixins_.begin(), mixins_.end());
  bases.push_back(enum_base_);
  return make_class(module_, name_, qualname_, bases, [&] {
    // Members go before the other entries, so they are defined in the namespace by the time those
    // are set.
    std::vector<ClassEntry> all = members_;
    all.insert(all.end(), entries_.begin(), entries_.end());
    return all;
  }(), doc_, keywords_);
}

}  // namespace qorvex::native
