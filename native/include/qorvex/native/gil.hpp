#pragma once
// Releasing the GIL around blocking C++ work (SQLite steps, HTTP requests).
#include <Python.h>

namespace qorvex::native {

// Releases the GIL for the scope when `wanted` and when the calling thread
// holds it; a thread without the GIL (a worker) is left as it is. Nothing in
// the scope may touch a Python object.
class WithoutGil {
 public:
  explicit WithoutGil(bool wanted = true) {
    if (wanted && Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
  }
  ~WithoutGil() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

// True when the calling thread holds the GIL.
inline bool holds_gil() { return Py_IsInitialized() && PyGILState_Check(); }

}  // namespace qorvex::native
