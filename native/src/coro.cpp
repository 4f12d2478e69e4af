// The Python face of the coroutine bridge: the coroutine type and the
// delegation that drives a chain of C++ frames from asyncio.
#include "qorvex/native/coro.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace qorvex::native {

namespace py = pybind11;
using coro_detail::Driver;
using coro_detail::PromiseBase;
using State = Driver::State;

namespace {

// The object Python holds for a chain of C++ frames. The embedded driver knows the top frame,
// which ends the coroutine, and the leaf, the innermost frame and the one resumed next; promises
// link from leaf to top through parent. send, throw and close all act on the driver, whose state
// moves from created through running and suspended to done.
struct CoroObject {
  PyObject_HEAD
  Driver driver;
  PyObject* name;      // __name__, made on first use
  PyObject* qualname;  // __qualname__, made on first use
  // List head for weak references; the type finds it through tp_weaklistoffset.
  PyObject* weakrefs;
  // Both strings are borrowed and never freed here, so they must outlive the object.
  const char* function;        // C++ signature of the top frame
  const char* given_qualname;  // Task::named, or nullptr
};

// Static and zeroed until ready_type fills it. Its address is the identity that the Py_IS_TYPE
// checks compare with.
PyTypeObject coro_type_object;
PyAsyncMethods coro_async_methods;
// Set only after PyType_Ready succeeds, so a failed attempt is repeated on the next call.
bool coro_type_ready = false;

CoroObject* as_coro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

// Recognises generators marked by types.coroutine, which `await` accepts although they have no
// __await__.
bool is_iterable_coroutine_generator(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(o)->gi_code);
  return code && (code->co_flags & CO_ITERABLE_COROUTINE);
}

// The iterator `await o` delegates to, with the host's checks and messages.
PyObject* awaitable_iterator(PyObject* o) {
  // These serve as their own iterator. The caller owns the returned reference in every successful
  // case.
  if (PyCoro_CheckExact(o) || is_iterable_coroutine_generator(o)) {
    Py_INCREF(o);
    return o;
  }
  PyTypeObject* t = Py_TYPE(o);
  // A coroutine of this bridge takes this path too: its am_await returns the object itself, and
  // tp_iternext makes it pass the iterator check.
  unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
  if (!getter) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    return nullptr;
  }
  PyObject* it = getter(o);
  if (!it) return nullptr;
  if (PyCoro_CheckExact(it) || is_iterable_coroutine_generator(it)) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    Py_DECREF(it);
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// Raises `exc` (a normalized instance, stolen) as the current error.
void raise_instance_stolen(PyObject* exc) {
  // PyErr_Restore steals all three references: the type needs its own, exc is handed over, and
  // PyException_GetTraceback already returns a new one or null.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}

// For the tuple (1, 2), passing it straight to PyErr_SetObject would build StopIteration(1, 2),
// whose value is 1; building the instance first keeps the whole tuple.
void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // StopIteration(value) built explicitly, so that a tuple or an exception
  // is the value itself and not the constructor's arguments.
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (e) {
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
  }
}

// Destroys the frames; their destructors run with the error indicator saved.
void destroy_frames(Driver& d) noexcept {
  // The driver forgets its frames before destroying them, so Python code run by a destructor finds
  // none to traverse or destroy a second time.
  std::coroutine_handle<> top = d.top;
  d.top = {};
  d.top_promise = nullptr;
  d.leaf = {};
  d.leaf_promise = nullptr;
  Py_CLEAR(d.yielded);
  if (top) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    top.destroy();
    PyErr_Restore(t, v, tb);
  }
}

// After a resumption returned: the top frame ended, or the leaf suspended
// with a value to hand up.
PySendResult finish_step(Driver& d, PyObject** result) noexcept {
  if (d.top.done()) {
    // The result lives in the top promise, inside the frame, so it must be converted before the
    // frames are destroyed. Null means a Python error is set.
    PyObject* r = d.result_to_python(*d.top_promise);
    destroy_frames(d);
    d.state = State::done;
    if (!r) {
      // A StopIteration escaping from the body would look like a normal return to the caller, so
      // it becomes the cause of a RuntimeError, as in Python coroutines.
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) py::raise_from(PyExc_RuntimeError, "coroutine raised StopIteration");
      *result = nullptr;
      return PYGEN_ERROR;
    }
    *result = r;
    return PYGEN_RETURN;
  }
  d.state = State::suspended;
  // Ownership of the yielded object moves to the caller. With nothing yielded the step gives None,
  // which asyncio takes as a request to run again on the next loop pass.
  if (d.yielded) {
    *result = d.yielded;
    d.yielded = nullptr;
  } else {
    Py_INCREF(Py_None);
    *result = Py_None;
  }
  return PYGEN_NEXT;
}

// The value or error for the waiting frame must already be in the leaf promise. The running state
// is set first, so a nested send on the same coroutine is refused.
PySendResult resume_leaf(Driver& d, PyObject** result) noexcept {
  d.state = State::running;
  d.leaf.resume();
  return finish_step(d, result);
}

// One step of the delegate decides how the leaf goes on: it yielded (hand
// the value up), returned (resume with the value) or raised (resume with it).
PySendResult delegate_stepped(Driver& d, PromiseBase* leaf, PySendResult st, PyObject* r, PyObject** result) noexcept {
  // No C++ frame runs in this case: the delegate's value goes straight up and the leaf keeps
  // waiting on the same delegate.
  if (st == PYGEN_NEXT) {
    d.state = State::suspended;
    *result = r;
    return PYGEN_NEXT;
  }
  // Dropped before the leaf resumes; otherwise the next send would go to a finished iterator.
  Py_CLEAR(leaf->delegate);
  if (st == PYGEN_RETURN)
    Py_XSETREF(leaf->value, r);
  else
    leaf->store_error();
  return resume_leaf(d, result);
}

// True means refused, with the Python error set and the driver unchanged.
bool refuse_state(const Driver& d) {
  if (d.state == State::running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
  }
  if (d.state == State::done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return true;
  }
  return false;
}

// Chooses between three cases: start the body, step the Python object the leaf waits on, or resume
// the leaf directly with arg.
PySendResult driver_send(Driver& d, PyObject* arg, PyObject** result) noexcept {
  *result = nullptr;
  if (refuse_state(d)) return PYGEN_ERROR;
  if (d.state == State::created) {
    // A body that has not started has no await to receive the value, so only None may start it.
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    return resume_leaf(d, result);
  }
  PromiseBase* leaf = d.leaf_promise;
  if (leaf->delegate) {
    d.state = State::running;
    PyObject* r = nullptr;
    // PyIter_Send uses the am_send slot where there is one, so a nested native coroutine returns
    // its result without raising StopIteration.
    PySendResult st = PyIter_Send(leaf->delegate, arg, &r);
    return delegate_stepped(d, leaf, st, r, result);
  }
  // arg is borrowed from the caller, and the promise needs a reference of its own until
  // take_resumption hands it out.
  Py_INCREF(arg);
  Py_XSETREF(leaf->value, arg);
  return resume_leaf(d, result);
}

// Declared ahead because it and close_iterator call each other when one bridge coroutine awaits
// another.
int driver_close(Driver& d) noexcept;

// Python's gen_close_iter: closes what a frame delegates to.
int close_iterator(PyObject* it) {
  // The bridge's own type is closed directly, without a method lookup.
  if (Py_IS_TYPE(it, &coro_type_object)) return driver_close(as_coro(it)->driver);
  PyObject* meth = PyObject_GetAttrString(it, "close");
  if (!meth) {
    // A missing close method is fine, as there is nothing to close. Other lookup errors are
    // reported as unraisable and do not stop the close.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(it);
    PyErr_Clear();
    return 0;
  }
  PyObject* r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PySendResult driver_throw(Driver& d, PyObject* exc, PyObject** result) noexcept;

// Throws `exc` (stolen) into what the leaf delegates to; yield-from rules.
PySendResult throw_into_delegate(Driver& d, PromiseBase* leaf, PyObject* exc, PyObject** result) noexcept {
  d.state = State::running;
  // GeneratorExit is not thrown into the delegate: the delegate is closed, and the exception is
  // then raised in the leaf. If closing fails, that error takes its place.
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    int rc = close_iterator(leaf->delegate);
    Py_CLEAR(leaf->delegate);
    if (rc < 0) {
      Py_DECREF(exc);
      leaf->store_error();
    } else {
      Py_XSETREF(leaf->error, exc);
    }
    return resume_leaf(d, result);
  }
  PyObject* r = nullptr;
  if (Py_IS_TYPE(leaf->delegate, &coro_type_object)) {
    // driver_throw takes over the reference to exc, so it is not released here, unlike after the
    // method call below.
    PySendResult st = driver_throw(as_coro(leaf->delegate)->driver, exc, &r);
    return delegate_stepped(d, leaf, st, r, result);
  }
  PyObject* meth = PyObject_GetAttrString(leaf->delegate, "throw");
  if (!meth) {
    Py_CLEAR(leaf->delegate);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();  // nothing to pass it to: raise it in the frame
      Py_XSETREF(leaf->error, exc);
    } else {
      Py_DECREF(exc);
      leaf->store_error();
    }
    return resume_leaf(d, result);
  }
  r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  Py_DECREF(exc);
  // A returned object means the delegate yielded. A StopIteration means it finished, and its value
  // goes into r; any other exception is passed on as an error.
  PySendResult st = r ? PYGEN_NEXT : _PyGen_FetchStopIterationValue(&r) == 0 ? PYGEN_RETURN : PYGEN_ERROR;
  return delegate_stepped(d, leaf, st, r, result);
}

PySendResult driver_throw(Driver& d, PyObject* exc, PyObject** result) noexcept {
  *result = nullptr;
  if (refuse_state(d)) {
    // exc is owned by this function, so the early exit has to release it.
    Py_DECREF(exc);
    return PYGEN_ERROR;
  }
  if (d.state == State::created) {
    // Raised before the first statement: the body never runs.
    d.state = State::running;
    destroy_frames(d);
    d.state = State::done;
    // Raised after the frames are gone, so the exception reaches the caller and never enters the
    // body.
    raise_instance_stolen(exc);
    return PYGEN_ERROR;
  }
  PromiseBase* leaf = d.leaf_promise;
  if (leaf->delegate) return throw_into_delegate(d, leaf, exc, result);
  // Kept in the promise until the leaf resumes, when take_resumption raises it at the point of the
  // co_await.
  Py_XSETREF(leaf->error, exc);
  return resume_leaf(d, result);
}

// Closes the Python delegate first, then destroys the frames. The C++ body is not resumed: its
// cleanup is the destructors of its locals. Returns -1 with the delegate's error set if its close
// failed, but the frames are destroyed even then.
int driver_close(Driver& d) noexcept {
  if (d.state == State::running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return -1;
  }
  // Closing a finished coroutine again does nothing.
  if (d.state == State::done) return 0;
  int rc = 0;
  d.state = State::running;
  if (d.leaf_promise && d.leaf_promise->delegate) {
    rc = close_iterator(d.leaf_promise->delegate);
    Py_CLEAR(d.leaf_promise->delegate);
  }
  destroy_frames(d);
  d.state = State::done;
  return rc;
}

// The coroutine's error-free name from its C++ signature:
// "qorvex::native::Task<int> ns::Engine::run(int)" gives "run".
std::string name_from_signature(std::string_view sig) {
  // A lambda's signature has no usable name, so it gets the one Python gives its own lambdas.
  if (sig.find("<lambda") != std::string_view::npos) return "<lambda>";
  std::string_view head = sig.substr(0, sig.find('('));
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  // Must come before the search for the last space, since arguments may contain spaces. For
  // "ns::load<std::pair<int, int>>", walking back takes depth to 2 and returns it to 0 at the "<"
  // after load, which leaves "ns::load".
  if (!head.empty() && head.back() == '>') {  // template arguments of the function
    int depth = 0;
    for (size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++depth;
      if (head[i] == '<' && --depth == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  if (auto sp = head.rfind(' '); sp != std::string_view::npos) head = head.substr(sp + 1);
  if (auto c = head.rfind("::"); c != std::string_view::npos) head = head.substr(c + 2);
  if (head.empty()) return "<native coroutine>";
  return std::string(head);
}

// Returns a borrowed reference held by the object, or null with an error set; a failed creation is
// tried again on the next call.
PyObject* ensure_qualname(CoroObject* c) {
  if (!c->qualname) {
    std::string q = c->given_qualname ? std::string(c->given_qualname) : name_from_signature(c->function);
    c->qualname = PyUnicode_FromStringAndSize(q.data(), static_cast<Py_ssize_t>(q.size()));
  }
  return c->qualname;
}

PyObject* ensure_name(CoroObject* c) {
  if (!c->name) {
    std::string n = c->given_qualname ? std::string(c->given_qualname) : name_from_signature(c->function);
    // Only the part after the last dot is the name: "Engine.run" gives "run".
    if (auto dot = n.rfind('.'); dot != std::string::npos) n = n.substr(dot + 1);
    c->name = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
  }
  return c->name;
}

// "coroutine '...' was never awaited", through the host's own warning code.
void warn_never_awaited(PyObject* self) {
  bool warned = false;
  PyObject* modname = PyUnicode_FromString("warnings");
  // Fetches the module only if it is already imported, since this can run during shutdown, when a
  // new import could fail.
  PyObject* warnings = modname ? PyImport_GetModule(modname) : nullptr;
  Py_XDECREF(modname);
  PyObject* fn = warnings ? PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine") : nullptr;
  Py_XDECREF(warnings);
  if (fn) {
    PyObject* r = PyObject_CallOneArg(fn, self);
    Py_DECREF(fn);
    // A RuntimeWarning raised as an exception, as under an "error" filter, still counts as warned;
    // it is written out below because a finalizer cannot raise.
    if (r || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
    Py_XDECREF(r);
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  // Fallback for when the warnings module or its helper cannot be used.
  if (!warned) {
    PyObject* q = ensure_qualname(as_coro(self));
    if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", q) < 0)
      PyErr_WriteUnraisable(self);
  }
}

// ---- type slots -------------------------------------------------------------

PyObject* coro_am_await(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return driver_send(as_coro(self)->driver, arg, result);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult st = driver_send(as_coro(self)->driver, Py_None, &r);
  if (st == PYGEN_NEXT) return r;
  if (st == PYGEN_RETURN) {
    // A null return from tp_iternext without an error already means StopIteration with None, so
    // only other values need the exception.
    if (r != Py_None) set_stop_iteration(r);
    Py_DECREF(r);
  }
  return nullptr;
}

// Unlike tp_iternext, a method must not return null without an error, so a None result sets
// StopIteration too.
PyObject* send_result_to_call(PySendResult st, PyObject* r) {
  if (st == PYGEN_NEXT) return r;
  if (st == PYGEN_RETURN) {
    set_stop_iteration(r);
    Py_DECREF(r);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult st = driver_send(as_coro(self)->driver, arg, &r);
  return send_result_to_call(st, r);
}

// throw(value), throw(type[, value[, traceback]]): the generator rules.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  PyObject* tb = nargs > 2 ? args[2] : nullptr;
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  // The arguments are borrowed, while PyErr_NormalizeException replaces references it expects to
  // own; from here each exit must release all three.
  Py_INCREF(typ);
  Py_XINCREF(val);
  Py_XINCREF(tb);
  if (PyExceptionClass_Check(typ)) {
    // Turns a class and its optional value into an instance: throw(ValueError, "x") leaves
    // ValueError("x") in val.
    PyErr_NormalizeException(&typ, &val, &tb);
  } else if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      Py_DECREF(typ);
      Py_XDECREF(val);
      Py_XDECREF(tb);
      return nullptr;
    }
    Py_XDECREF(val);
    // The reference held in typ moves to val, and typ then gets a new one to the class, so that
    // both branches end in the same shape.
    val = typ;
    typ = reinterpret_cast<PyObject*>(Py_TYPE(val));
    Py_INCREF(typ);
    // Without an explicit traceback the instance keeps the one it already has.
    if (!tb) tb = PyException_GetTraceback(val);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    Py_DECREF(typ);
    Py_XDECREF(val);
    Py_XDECREF(tb);
    return nullptr;
  }
  if (tb) PyException_SetTraceback(val, tb);
  Py_DECREF(typ);
  Py_XDECREF(tb);
  PyObject* r = nullptr;
  // driver_throw takes over val, which is why only typ and tb are released above.
  PySendResult st = driver_throw(as_coro(self)->driver, val, &r);
  return send_result_to_call(st, r);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  if (driver_close(as_coro(self)->driver) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Reports the references held by each promise from the leaf up to the top. After destroy_frames
// the leaf is null and the loop does not run.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  Py_VISIT(c->driver.yielded);
  for (PromiseBase* p = c->driver.leaf_promise; p; p = p->parent) {
    Py_VISIT(p->delegate);
    Py_VISIT(p->value);
    Py_VISIT(p->error);
    Py_VISIT(p->owner);
  }
  return 0;
}

// Breaks reference cycles found by the collector. A coroutine cleared this way ends as done, so a
// later send is refused.
int coro_clear(PyObject* self) {
  CoroObject* c = as_coro(self);
  Driver& d = c->driver;
  for (PromiseBase* p = d.leaf_promise; p; p = p->parent) {
    Py_CLEAR(p->delegate);
    Py_CLEAR(p->value);
    Py_CLEAR(p->error);
  }
  // Owners go with their frames, after the frames' destructors have run.
  if (d.state != State::running) {
    // Marked running so that destructors calling back into this coroutine get an error and do not
    // enter frames being destroyed.
    d.state = State::running;
    destroy_frames(d);
    d.state = State::done;
  }
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  return 0;
}

// Warns about a coroutine that never started and closes one left suspended. The pending error is
// saved around this because an object can die while an exception is propagating.
void coro_finalize(PyObject* self) {
  Driver& d = as_coro(self)->driver;
  if (d.state == State::done || !d.top) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (d.state == State::created) {
    warn_never_awaited(self);
  } else if (d.state == State::suspended) {
    if (driver_close(d) < 0) PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(t, v, tb);
}

void coro_dealloc(PyObject* self) {
  CoroObject* c = as_coro(self);
  PyObject_GC_UnTrack(self);
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  // Tracked again because the finalizer may resurrect the object, which must then still be known
  // to the collector; the second untrack follows only if it did not.
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self)) return;  // resurrected
  PyObject_GC_UnTrack(self);
  Driver& d = c->driver;
  d.state = State::running;
  destroy_frames(d);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  // The driver was built with placement new in wrap_frame, and PyObject_GC_Del only frees memory,
  // so its destructor has to be called by hand.
  d.~Driver();
  PyObject_GC_Del(self);
}

PyObject* coro_repr(PyObject* self) {
  PyObject* q = ensure_qualname(as_coro(self));
  if (!q) return nullptr;
  return PyUnicode_FromFormat("<coroutine object %S at %p>", q, self);
}

PyObject* get_name(PyObject* self, void*) {
  PyObject* n = ensure_name(as_coro(self));
  // ensure_name lends its reference, and a getter must return a new one; null passes through with
  // the error set.
  Py_XINCREF(n);
  return n;
}

PyObject* get_qualname(PyObject* self, void*) {
  PyObject* q = ensure_qualname(as_coro(self));
  Py_XINCREF(q);
  return q;
}

int set_string_attr(PyObject** slot, PyObject* value, const char* attr) {
  // A null value is how Python asks for deletion, which is refused like a non-string.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(*slot, value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) { return set_string_attr(&as_coro(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_string_attr(&as_coro(self)->qualname, value, "__qualname__");
}

PyObject* get_await(PyObject* self, void*) {
  // Looks at the leaf, so through nested C++ frames it shows the Python object at the very end of
  // the chain.
  const Driver& d = as_coro(self)->driver;
  PyObject* it = d.leaf_promise ? d.leaf_promise->delegate : nullptr;
  if (!it) it = Py_None;
  Py_INCREF(it);
  return it;
}

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->driver.state == State::running); }
PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->driver.state == State::suspended);
}
// There is no Python frame or code object behind the coroutine, but tools that inspect coroutines
// still find the attributes.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// The throw entry is cast through a plain function pointer because a METH_FASTCALL function has a
// different signature from PyCFunction; the flag tells Python how to call it.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into the coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next yielded value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

// Entries without a setter are read-only.
PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void ready_type() {
  if (coro_type_ready) return;
  PyTypeObject& t = coro_type_object;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  coro_async_methods.am_await = coro_am_await;
  coro_async_methods.am_send = coro_am_send;
  t.tp_name = "qorvex._native.Coroutine";
  t.tp_doc = "A C++ coroutine of qorvex, run by asyncio like a coroutine written in Python.";
  t.tp_basicsize = sizeof(CoroObject);
  // Without the BASETYPE flag Python cannot subclass the type, so comparing the exact type is
  // enough to recognise its objects.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_as_async = &coro_async_methods;
  t.tp_iternext = coro_iternext;
  t.tp_dealloc = coro_dealloc;
  t.tp_traverse = coro_traverse;
  t.tp_clear = coro_clear;
  t.tp_finalize = coro_finalize;
  t.tp_repr = coro_repr;
  t.tp_methods = coro_methods;
  t.tp_getset = coro_getset;
  t.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
  if (PyType_Ready(&t) < 0) throw py::error_already_set();
  coro_type_ready = true;
  // asyncio asks collections.abc.Coroutine; the methods alone satisfy it,
  // the registration states it.
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(&t)));
}

}  // namespace

namespace coro_detail {

namespace {
// Relaxed ordering is enough: the number must be exact, but no other data is published through it.
std::atomic<long> frames_alive{0};
}

void* allocate_frame(std::size_t size) {
  void* frame = ::operator new(size);
  // Counted after the allocation, so one that throws leaves the count unchanged.
  frames_alive.fetch_add(1, std::memory_order_relaxed);
  return frame;
}

void free_frame(void* frame, std::size_t size) noexcept {
  frames_alive.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete(frame, size);
}

bool PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
  PromiseBase* p = promise_;
  // Runs the first step of the awaitable at once. Only if it yields does the coroutine suspend;
  // returning false lets the body go on without a trip to the event loop.
  PyObject* it = awaitable_iterator(awaitable_.ptr());
  awaitable_ = py::object();
  if (!it) {
    p->store_error();
    return false;
  }
  // Stored before the first step, so the iterator is owned by the promise and visible to cr_await
  // while it runs.
  Py_XSETREF(p->delegate, it);
  PyObject* r = nullptr;
  PySendResult st = PyIter_Send(it, Py_None, &r);
  if (st == PYGEN_NEXT) {
    // finish_step picks this up once the resumption returns and hands it to the caller.
    Py_XSETREF(p->driver->yielded, r);
    return true;
  }
  Py_CLEAR(p->delegate);
  if (st == PYGEN_RETURN)
    Py_XSETREF(p->value, r);
  else
    p->store_error();
  return false;
}

py::object PyAwaiter::await_resume() { return promise_->take_resumption(); }

// The error takes precedence over a value. Each is moved out, so it is delivered once and cannot
// leak into the next await; with neither, the await gives None.
py::object PromiseBase::take_resumption() {
  if (error) {
    raise_instance_stolen(std::exchange(error, nullptr));
    throw py::error_already_set();
  }
  if (value) return py::reinterpret_steal<py::object>(std::exchange(value, nullptr));
  return py::none();
}

void PromiseBase::store_error() noexcept {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // A callee that failed without setting an error would otherwise leave nothing to raise.
  if (!t) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyErr_Fetch(&t, &v, &tb);
  }
  PyErr_NormalizeException(&t, &v, &tb);
  // Only the instance is kept, so the traceback has to be attached to it before the other
  // references are dropped.
  if (tb) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  Py_XSETREF(error, v);
}

// Takes ownership of the frame: every failure path destroys it before throwing. The body does not
// run here; it starts with the first send.
py::object wrap_frame(std::coroutine_handle<> frame, PromiseBase& promise, PyObject* (*result_to_python)(PromiseBase&)) {
  try {
    ready_type();
  } catch (...) {
    frame.destroy();
    throw;
  }
  CoroObject* c = PyObject_GC_New(CoroObject, &coro_type_object);
  if (!c) {
    frame.destroy();
    throw py::error_already_set();
  }
  // PyObject_GC_New leaves the fields uninitialised, so each one is set before the object is
  // tracked; the collector may traverse it from then on.
  Driver* d = new (&c->driver) Driver{};
  d->top = frame;
  d->top_promise = &promise;
  d->leaf = frame;
  d->leaf_promise = &promise;
  d->result_to_python = result_to_python;
  // The promise points into the Python object, which works because CPython does not move objects.
  promise.driver = d;
  c->name = nullptr;
  c->qualname = nullptr;
  c->weakrefs = nullptr;
  c->function = promise.function;
  c->given_qualname = promise.qualname;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

}  // namespace coro_detail

long live_coroutine_frames() noexcept { return coro_detail::frames_alive.load(std::memory_order_relaxed); }

PyTypeObject* coroutine_type() {
  // Makes the type ready on demand, so it can be asked for before any coroutine exists.
  ready_type();
  return &coro_type_object;
}

// Only compares the type's address, so it also works before the type is ready; a null handle gives
// false.
bool is_bridge_coroutine(py::handle obj) noexcept { return obj && Py_IS_TYPE(obj.ptr(), &coro_type_object); }

void register_coroutine_bridge(py::module_& m) {
  m.add_object("Coroutine", py::handle(reinterpret_cast<PyObject*>(coroutine_type())));
}

}  // namespace qorvex::native
