// Acquiring and releasing Python locks from C++.
#include "qorvex/native/pylock.hpp"

namespace py = pybind11;

namespace qorvex::native {

namespace {

// The type of threading.Lock() and its two methods, found once (kept for the
// process). The GIL serialises the first uses; a thread racing the first
// finds the same objects.
struct LockMethods {
  bool ready = false;
  PyTypeObject* type = nullptr;  // null: no shortcut
  PyObject* acquire_name = nullptr;
  PyObject* release_name = nullptr;
  PyObject* acquire = nullptr;
  PyObject* release = nullptr;
  PyObject* locked = nullptr;
};

const LockMethods& lock_methods() {
  static LockMethods m;
  if (m.ready) return m;
  LockMethods found;
  found.acquire_name = PyUnicode_InternFromString("acquire");
  found.release_name = PyUnicode_InternFromString("release");
  if (!found.acquire_name || !found.release_name) throw py::error_already_set();
  py::object lock = py::module_::import("_thread").attr("allocate_lock")();
  PyTypeObject* type = Py_TYPE(lock.ptr());
  // Its methods are taken from the type only when no one can replace them.
  if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) && !PyType_HasFeature(type, Py_TPFLAGS_BASETYPE)) {
    found.acquire = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), found.acquire_name);
    found.release = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), found.release_name);
    found.locked = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "locked");
    if (!found.acquire || !found.release || !found.locked) throw py::error_already_set();
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    found.type = type;
  }
  found.ready = true;
  if (!m.ready) m = found;
  return m;
}

}  // namespace

void lock_acquire(PyObject* lock) {
  const LockMethods& m = lock_methods();
  PyObject* r = Py_TYPE(lock) == m.type ? PyObject_Vectorcall(m.acquire, &lock, 1, nullptr)
                                        : PyObject_CallMethodNoArgs(lock, m.acquire_name);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

bool lock_release(PyObject* lock) noexcept {
  const LockMethods* m;
  try {
    m = &lock_methods();
  } catch (py::error_already_set& e) {
    e.restore();
    return false;
  }
  PyObject* r = Py_TYPE(lock) == m->type ? PyObject_Vectorcall(m->release, &lock, 1, nullptr)
                                         : PyObject_CallMethodNoArgs(lock, m->release_name);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

bool lock_is_free(PyObject* lock) {
  const LockMethods& m = lock_methods();
  if (Py_TYPE(lock) != m.type) return false;
  PyObject* r = PyObject_Vectorcall(m.locked, &lock, 1, nullptr);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
  return r == Py_False;
}

bool is_plain_attribute(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  return type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name) == nullptr;
}

}  // namespace qorvex::native
