// The cache key, the cache step every lookup goes through, and the table
// conversions the fetches apply before a value is stored.
#include "service.hpp"

#include "qorvex/native/cache_step.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::qorvex_service {

// Builds cache keys and gives lookups two routes into the shared native cache step. cached_lookup
// goes through the instance's own `_get_cached_or_call` attribute, which reads the cache first,
// while fresh_lookup calls the native step directly with reading switched off. Both routes end up
// using the `cache` attribute of the instance, so the constructor must have set it. The remaining
// helpers recognise pandas objects without importing pandas and turn them into plain lists and
// dicts.
py::str qorvex_cache_key(const char* kind, py::handle parts) { return nv::cache_key(py::str(kind), parts); }

namespace {

// The step as this service runs it: "Library call failed: ", the module's
// logger and DataProviderError as they are now, no debug lines.
nv::CacheStepRules step_rules(bool read) {
  nv::CacheStepRules rules{"Library call failed: ", qorvex_names().logger.get(),
                           qorvex_names().data_provider_error.get()};
  rules.read = read;
  return rules;
}

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;  // kept for the process
}

// The pandas module when it is loaded; a table can exist only then.
py::object loaded_pandas() {
  static PyObject* name = interned("pandas");
  // Gives a new reference, or null with no exception set when the module is not loaded, so null
  // alone is not an error.
  PyObject* mod = PyImport_GetModule(name);
  if (mod == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(mod);
}

bool is_instance_of(py::handle obj, const char* cls) {
  py::object pandas = loaded_pandas();
  // sys.modules may hold None for a module whose import is blocked, and that counts as not loaded.
  if (!pandas || pandas.is_none()) return false;
  int r = PyObject_IsInstance(obj.ptr(), pandas.attr(cls).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

bool is_table(py::handle obj) { return is_instance_of(obj, "DataFrame"); }
bool is_series(py::handle obj) { return is_instance_of(obj, "Series"); }

py::object table_records(py::handle df) {
  // One dict per row, without the row labels: a column "a" holding 1 and 2 gives [{"a": 1}, {"a":
  // 2}].
  return py::reinterpret_borrow<py::object>(df).attr("to_dict")(py::arg("orient") = "records");
}
py::object labelled_records(py::handle df) {
  // Turns the row labels into leading columns first, since the records would otherwise lose them.
  return table_records(py::reinterpret_borrow<py::object>(df).attr("reset_index")());
}

py::object symbol_labelled_records(py::handle df) {
  py::object table = py::reinterpret_borrow<py::object>(df).attr("reset_index")();
  py::object first = table.attr("columns")[py::int_(0)];
  // `first in (0, "index")`
  py::int_ zero(0);
  py::str index("index");
  int is_label = PyObject_RichCompareBool(first.ptr(), zero.ptr(), Py_EQ);
  // Runs only after a plain "not equal"; a failed first comparison (-1) skips it and reaches the
  // throw.
  if (is_label == 0) is_label = PyObject_RichCompareBool(first.ptr(), index.ptr(), Py_EQ);
  if (is_label < 0) throw py::error_already_set();
  if (is_label) {
    py::dict renaming;
    // Keyed by the label object itself, so an integer 0 matches as well as the text "index".
    renaming[first] = "symbol";
    table = table.attr("rename")(py::arg("columns") = renaming);
  }
  return table_records(table);
}
// A table gives {column: {row label: value}}, a series {label: value}.
py::object default_map(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).attr("to_dict")(); }

py::object cached_lookup(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle fetch,
                         py::tuple args) {
  // Looked up on the instance, so a subclass's override takes effect.
  return py::reinterpret_borrow<py::object>(self).attr("_get_cached_or_call")(cache_key, ttl_seconds, fetch, *args);
}

py::object fresh_lookup(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle fetch,
                        py::tuple args) {
  return nv::cached_or_call(self.attr("cache"), cache_key, ttl_seconds, fetch, args, py::handle(), step_rules(false));
}

namespace {

py::str build_cache_key(py::handle kind, py::tuple parts) { return nv::cache_key(kind, parts); }

py::object get_cached_or_call(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle func,
                              py::tuple args, py::dict kwargs) {
  // The arguments reach only `func`; whatever distinguishes one result from another must already
  // be in `cache_key`.
  return nv::cached_or_call(self.attr("cache"), cache_key, ttl_seconds, func, args, kwargs, step_rules(true));
}

}  // namespace

void add_cache_key(py::module_& m) {
  m.attr("_build_cache_key") = nv::function("_build_cache_key", "(kind, *parts)", build_cache_key,
                                            "The cache key kind::part::part (parts lower-cased, None as none).",
                                            kQorvexModule);
}

void add_cached_call(nv::ClassBuilder& cls) {
  cls.method("_get_cached_or_call", "(self, cache_key, ttl_seconds, func, *args, **kwargs)", get_cached_or_call,
             "The cached value of the key while it is fresh, else func(*args, **kwargs), stored for ttl_seconds "
             "when it is not None.");
}

}  // namespace qorvex::data::qorvex_service
