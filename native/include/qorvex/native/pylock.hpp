#pragma once
// A Python lock (threading.Lock or anything with acquire/release) held for a
// C++ scope, as `with lock:` holds it. acquire() waits with the GIL released,
// so a thread blocked here never stalls the others. GIL needed.
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

// lock.acquire() and lock.release() as Python calls them. A threading.Lock
// (whose type cannot be changed or subclassed) is called through its type's
// methods directly, without looking them up each time. acquire throws
// py::error_already_set; release returns false with the Python error set.
QORVEX_NATIVE_API void lock_acquire(PyObject* lock);
QORVEX_NATIVE_API bool lock_release(PyObject* lock) noexcept;

// Reading state that `with lock:` guards, without taking the lock, for reads
// made per item (a price from a dict of quotes): when the lock is a
// threading.Lock that no thread holds, a read that keeps the GIL from start
// to end and runs no Python code is over before any other thread can take
// the lock, exactly as if it had held it; acquiring such a lock costs more
// than the read. Anything else (a lock that is held or of another kind, a
// read that may run Python code) takes the lock. The pattern:
//
//   py::object lock = steal(PyObject_GetAttr(self, names.lock));
//   if (lock_is_free(lock.ptr()) && is_plain_attribute(self, names.prices)) {
//     // exact dict, exact str key: PyDict_GetItemWithError, C reads only
//   }
//   HeldLock held(lock);  // the general path, as the Python `with` block
QORVEX_NATIVE_API bool lock_is_free(PyObject* lock);
// True when reading `obj.<name>` runs no Python code: the type's getattr is
// the generic one and no class of its MRO defines `name` (no property or
// other descriptor), so the value comes from the instance's dict.
QORVEX_NATIVE_API bool is_plain_attribute(PyObject* obj, PyObject* name);

class HeldLock {
 public:
  explicit HeldLock(pybind11::object lock) : lock_(std::move(lock)) { lock_acquire(lock_.ptr()); }
  ~HeldLock() {
    // An error the scope leaves set stays set after the release.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (!lock_release(lock_.ptr())) pybind11::error_already_set().discard_as_unraisable("lock release");
    PyErr_Restore(type, value, trace);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  pybind11::object lock_;
};

}  // namespace qorvex::native
