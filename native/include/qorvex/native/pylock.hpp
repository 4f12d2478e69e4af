#pragma once
// A Python lock (threading.Lock or anything with acquire/release) held for a
// C++ scope, as `with lock:` holds it. acquire() waits with the GIL released,
// so a thread blocked here never stalls the others. GIL needed.
#include <pybind11/pybind11.h>

namespace qorvex::native {

class HeldLock {
 public:
  explicit HeldLock(pybind11::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~HeldLock() {
    try {
      lock_.attr("release")();
    } catch (pybind11::error_already_set& e) {
      e.discard_as_unraisable("lock release");
    }
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  pybind11::object lock_;
};

}  // namespace qorvex::native
