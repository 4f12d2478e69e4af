// The Python type BarBuilder: a heap type whose instances hold the C++
// builder, with its methods called through the vectorcall protocol (a tick
// costs one C call, no argument tuple), argument errors and signatures as a
// Python class of the same definition would give them.
#include <Python.h>
#include <structmember.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qorvex/native/bar_builder.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/signature.hpp"

namespace qorvex::native::bars {

namespace {

// Instance layout. `core` is owned by the instance: set in `t_new`, swapped in `t_init`, deleted
// in `t_dealloc`.
struct BuilderObject {
  PyObject_HEAD
  BarBuilder* core;
  // `dict` and `weakrefs` are filled by the interpreter, which finds them through the offsets in
  // `kMembers`; they hold instance attributes and the weak reference list, and stay null until
  // used.
  PyObject* dict;
  PyObject* weakrefs;
};

// Null until `make_bar_builder_type` succeeds; from then on it holds its own reference to the
// type.
PyTypeObject* g_type = nullptr;

// Unchecked cast: `self` must be an instance of this type or a subclass, whose layout starts with
// the same fields. `core` is non-null for any object that `t_new` returned.
BarBuilder& core_of(PyObject* self) { return *reinterpret_cast<BuilderObject*>(self)->core; }

// A method's parameters, `self` first, bound with the host's rules.
constexpr std::size_t kMaxParams = 4;
// A parsed signature with its argument count worked out once, so the fast path in `bind_params`
// needs just an integer comparison.
struct Params {
  Signature sig;
  std::size_t count;  // without self
};

// Parses a signature whose first parameter must be `self`, since one is subtracted for it. The
// result is never freed, so the reference stays valid for the life of the process.
Params& params_of(const char* qualname, const char* params) {
  auto* p = new Params{Signature::parse(qualname, params), 0};
  p->count = p->sig.params().size() - 1;
  // The limit counts `self`, so a method can take at most three further arguments; `bind_params`
  // relies on it for its fixed `slots` array.
  if (p->sig.params().size() > kMaxParams) throw std::logic_error(std::string(qualname) + ": too many parameters");
  return *p;
}

// Binds a vectorcall into `out` (one borrowed object per parameter after
// self, defaults filled); the all-positional call of the full count is taken
// as it comes.
bool bind_params(const Params& p, PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                 PyObject** out) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // `get_history(s, 5)` passes 2 arguments for a count of 2 and is copied straight through;
  // `get_history(s)` passes 1 and takes the slower path below, where `bars` becomes None.
  if (!kwnames && static_cast<std::size_t>(nargs) == p.count) {
    for (std::size_t i = 0; i < p.count; ++i) out[i] = args[i];
    return true;
  }
  // The receiver goes in front, as for a method of a Python class.
  std::vector<PyObject*> all;
  all.reserve(static_cast<std::size_t>(nargs) + 1 + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
  all.push_back(self);
  // In a vectorcall the keyword values follow the positional ones in `args`, with their names in
  // `kwnames`, so one loop copies both groups.
  for (Py_ssize_t i = 0; i < nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0); ++i) all.push_back(args[i]);
  PyObject* slots[kMaxParams];
  if (!p.sig.bind(all.data(), static_cast<std::size_t>(nargs) + 1, kwnames, slots, nullptr)) return false;
  // Slot 0 holds `self`, hence the shift by one: for `get_history`, slots 1 and 2 become `out[0]`
  // and `out[1]`. The pointers stay borrowed, so the vector may go away on return.
  for (std::size_t i = 0; i < p.count; ++i) out[i] = slots[i + 1];
  return true;
}

// Turns an empty object into None, which is how `seed_history` returns nothing; otherwise the
// reference passes to the caller.
PyObject* result(py::object r) {
  if (!r) Py_RETURN_NONE;
  return r.release().ptr();
}

// Runs `f` at the boundary to the interpreter. A C++ exception must not unwind through its C
// frames, so it becomes a Python error and a null return.
template <class F>
PyObject* guarded(F f) {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Accepts ints and objects with `__index__`; a float raises TypeError, and a value beyond 64 bits
// raises OverflowError.
std::int64_t index_value(PyObject* v) {
  PyObject* i = PyNumber_Index(v);
  if (!i) throw py::error_already_set();
  long long r = PyLong_AsLongLong(i);
  Py_DECREF(i);
  // -1 is also a legitimate result, so only a pending error marks it as a failure.
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// ---- methods ----------------------------------------------------------------------

// One method: binds the call, then runs `f(builder, arguments...)`, one
// named argument per parameter after self.
template <std::size_t N, class F>
PyObject* invoke(const char* qualname, const char* params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, F f) {
  return guarded([&] {
    // Parsed on the first call and kept per instantiation. Each method's lambda has its own type
    // `F`, so methods with the same `N` still get separate signatures. A throw while parsing
    // leaves the static unset, and the next call tries again.
    static Params& p = params_of(qualname, params);
    // `N` must equal the parameter count without `self`, because `bind_params` writes that many
    // entries. The minimum of 1 avoids a zero-length array for `force_close_all_bars`.
    PyObject* a[N > 0 ? N : 1];
    if (!bind_params(p, self, args, nargs, kwnames, a)) return static_cast<PyObject*>(nullptr);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return result(f(core_of(self), py::handle(a[I])...));
    }(std::make_index_sequence<N>{});
  });
}

// Defines a C entry point around `invoke`. The lambda is a single macro argument, so a comma in it
// must stand inside parentheses; one in a capture list or bare in the body would split it.
#define QX_METHOD(fn, n, qualname, params, lambda)                                    \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
    return invoke<n>(qualname, params, self, args, nargs, kw, lambda);                 \
  }

QX_METHOD(m_add_tick, 1, "BarBuilder.add_tick", "(self, tick)",
          [](BarBuilder& b, py::handle tick) -> py::object { return b.add_tick(tick); })
QX_METHOD(m_get_history, 2, "BarBuilder.get_history", "(self, symbol, bars=None)",
          [](BarBuilder& b, py::handle symbol, py::handle bars) -> py::object { return b.history_frame(symbol, bars); })
QX_METHOD(m_seed_history, 2, "BarBuilder.seed_history", "(self, symbol, bars)",
          [](BarBuilder& b, py::handle symbol, py::handle bars) -> py::object {
            b.seed_history(symbol, bars);
            return {};
          })
QX_METHOD(m_get_current_bar, 1, "BarBuilder.get_current_bar", "(self, symbol)",
          [](BarBuilder& b, py::handle symbol) -> py::object { return b.current_bar(symbol); })
QX_METHOD(m_force_close, 0, "BarBuilder.force_close_all_bars", "(self)",
          [](BarBuilder& b) -> py::object { return b.force_close_all_bars(); })
QX_METHOD(m_align, 1, "BarBuilder._align_to_interval", "(self, ts)",
          [](BarBuilder& b, py::handle ts) -> py::object { return b.align_to_interval(ts); })

#define QX_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef kMethods[] = {
    {"add_tick", QX_FAST(m_add_tick), METH_FASTCALL | METH_KEYWORDS,
     "add_tick($self, tick)\n--\n\nMerges a tick into its symbol's open bar; returns the bar it closed, or None."},
    {"get_history", QX_FAST(m_get_history), METH_FASTCALL | METH_KEYWORDS,
     "get_history($self, symbol, bars=None)\n--\n\nThe symbol's stored bars (the last `bars` when given) as a "
     "DataFrame with the columns timestamp, open, high, low, close, volume."},
    {"seed_history", QX_FAST(m_seed_history), METH_FASTCALL | METH_KEYWORDS,
     "seed_history($self, symbol, bars)\n--\n\nAppends given bars to the history of the upper-cased symbol."},
    {"get_current_bar", QX_FAST(m_get_current_bar), METH_FASTCALL | METH_KEYWORDS,
     "get_current_bar($self, symbol)\n--\n\nThe symbol's open bar as a dict, or None."},
    {"force_close_all_bars", QX_FAST(m_force_close), METH_FASTCALL | METH_KEYWORDS,
     "force_close_all_bars($self)\n--\n\nCloses every open bar and returns the closed bars."},
    {"_align_to_interval", QX_FAST(m_align), METH_FASTCALL | METH_KEYWORDS,
     "_align_to_interval($self, ts)\n--\n\nThe start of the bar interval that holds `ts`."},
    {nullptr, nullptr, 0, nullptr}};

// ---- attributes ------------------------------------------------------------------

int refuse_delete(PyObject* value, const char* name) {
  // The interpreter calls a setter with a null value for `del obj.attr`; that case ends in
  // AttributeError, and -1 signals the failure.
  if (value) return 0;
  PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", name);
  return -1;
}

PyObject* get_interval(PyObject* self, void*) { return PyLong_FromLongLong(core_of(self).interval_minutes()); }
// The value is converted before the builder is touched, so a wrong type or an overflow leaves the
// interval as it was.
int set_interval(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete(value, "interval_minutes");
  try {
    core_of(self).set_interval_minutes(index_value(value));
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}
PyObject* get_max_history(PyObject* self, void*) { return PyLong_FromLongLong(core_of(self).max_history()); }
int set_max_history(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete(value, "max_history");
  try {
    core_of(self).set_max_history(index_value(value));
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}
PyObject* get_current_bars(PyObject* self, void*) {
  return guarded([&] { return core_of(self).current_bars().release().ptr(); });
}
PyObject* get_bar_history(PyObject* self, void*) {
  return guarded([&] { return core_of(self).bar_history().release().ptr(); });
}

// A null setter makes an attribute read-only, as for the two snapshots.
PyGetSetDef kGetSet[] = {
    {"interval_minutes", get_interval, set_interval, "Bar length in minutes.", nullptr},
    {"max_history", get_max_history, set_max_history, "Closed bars kept per symbol (for histories made from now on).",
     nullptr},
    {"_current_bars", get_current_bars, nullptr, "Open bars by symbol (a snapshot).", nullptr},
    {"_bar_history", get_bar_history, nullptr, "Stored bars by symbol (a snapshot).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// These special member names are read by `PyType_FromSpec` to set the type's dict and weak
// reference offsets; without them instances would have neither arbitrary attributes nor weak
// references.
PyMemberDef kMembers[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(BuilderObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BuilderObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---- life ----------------------------------------------------------------------------

PyObject* t_new(PyTypeObject* type, PyObject*, PyObject*) {
  // The allocator zeroes the fields, so `core` is null until the next step succeeds; `t_traverse`
  // and `t_clear` check for that because the collector may already see the object.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* o = reinterpret_cast<BuilderObject*>(self);
  try {
    // A builder exists even if a subclass never calls `__init__`, so methods need no null check.
    // The numbers match the defaults in `init_signature` and should change together with them.
    o->core = new BarBuilder(15, 500);
  } catch (...) {
    set_error_from_current_exception();
    // Runs `t_dealloc` with a null `core`, which `delete` accepts.
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// Shared by `t_init` for binding and by `make_bar_builder_type` for the published signature, so
// the two agree. It is never destroyed.
const Signature& init_signature() {
  static const Signature* s = new Signature(Signature::parse("BarBuilder.__init__", "(self, interval_minutes=15, max_history=500)"));
  return *s;
}

// Can run more than once on an object; each successful run replaces the builder, so bars gathered
// before are dropped. `BarBuilder(5)` binds an interval of 5 and a history of 500.
int t_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    Args a = init_signature().bind_method(self, args, kwargs ? py::handle(kwargs) : py::handle());
    const std::int64_t interval = index_value(a["interval_minutes"].ptr());
    const std::int64_t history = index_value(a["max_history"].ptr());
    // Built before the old one is touched: if binding, conversion or construction throws, the
    // object keeps its previous builder.
    auto* fresh = new BarBuilder(interval, history);
    auto* o = reinterpret_cast<BuilderObject*>(self);
    BarBuilder* old = o->core;
    // Swapped in before the delete, since dropping the old builder's Python references can run
    // code that reaches this object again.
    o->core = fresh;
    delete old;
    Logger("qorvex.data.bar_builder").info([&] {
      return "BarBuilder initialized: interval=" + int_repr(interval) + "m, max_history=" + int_repr(history);
    });
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

int t_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* o = reinterpret_cast<BuilderObject*>(self);
  // Instances of a heap type own a reference to their type, so the collector has to be told of it
  // as well.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(o->dict);
  if (o->core) return o->core->traverse(visit, arg);
  return 0;
}

// Breaks reference cycles by dropping the held objects. The builder itself stays allocated, so
// `core` remains usable until `t_dealloc`.
int t_clear(PyObject* self) {
  auto* o = reinterpret_cast<BuilderObject*>(self);
  Py_CLEAR(o->dict);
  if (o->core) o->core->clear();
  return 0;
}

void t_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection started by the teardown does not traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  auto* o = reinterpret_cast<BuilderObject*>(self);
  // Weak reference callbacks run here, before the fields are torn down.
  if (o->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(o->dict);
  delete o->core;
  o->core = nullptr;
  type->tp_free(self);
  // Released last: `tp_free` is read from the type, and this instance's reference may be the one
  // keeping it alive.
  Py_DECREF(type);
}

}  // namespace

// Creates the type on the first successful call; later calls return the same type and ignore
// `module_name`. Throws if creation fails, leaving `g_type` null.
py::object make_bar_builder_type(const char* module_name) {
  if (g_type) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_type));
  // Static because `spec` keeps a pointer into the string. A module `m` gives the type name
  // `m.BarBuilder`.
  static std::string name = std::string(module_name) + ".BarBuilder";
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Aggregates ticks into interval-aligned OHLCV bars per symbol.")},
      {Py_tp_new, reinterpret_cast<void*>(t_new)},
      {Py_tp_init, reinterpret_cast<void*>(t_init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(t_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(t_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(t_clear)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {Py_tp_members, kMembers},
      {0, nullptr}};
  // The GC flag requires the traverse slot above, and the base type flag allows Python subclasses.
  static PyType_Spec spec = {name.c_str(), sizeof(BuilderObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  py::object t = py::reinterpret_steal<py::object>(type);
  set_signature(t, init_signature(), /*drop_first=*/true);
  // `g_type` takes a second reference; the one in `t` goes to the caller.
  g_type = reinterpret_cast<PyTypeObject*>(t.inc_ref().ptr());  // kept for the process
  return t;
}

// Borrowed pointer, null before the type has been made.
PyTypeObject* bar_builder_type() noexcept { return g_type; }

// Matches the exact type only: a subclass may override methods, so its instances give null, like
// any other object. `obj` must not be null. The returned builder belongs to the object and becomes
// invalid when that dies or its `__init__` runs again.
BarBuilder* exact_bar_builder(py::handle obj) noexcept {
  if (!g_type || Py_TYPE(obj.ptr()) != g_type) return nullptr;
  return reinterpret_cast<BuilderObject*>(obj.ptr())->core;
}

}  // namespace qorvex::native::bars
