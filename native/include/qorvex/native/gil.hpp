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

  // True when the scope gave the GIL up.
  bool released() const { return state_ != nullptr; }
  // Runs `f` with the GIL taken back for the call, when the scope gave it up.
  template <class F>
  void with_gil(F&& f) {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    struct Again {
      PyThreadState*& state;
      ~Again() { state = PyEval_SaveThread(); }
    } again{state_};
    f();
  }

 private:
  PyThreadState* state_ = nullptr;
};

// True when the calling thread holds the GIL.
inline bool holds_gil() { return Py_IsInitialized() && PyGILState_Check(); }

}  // namespace qorvex::native
