#pragma once
// C++20 coroutines that the host's asyncio runs as its own coroutines.
//
// A function returning `Task<T>` is a coroutine. Handed to Python (returned
// from a pybind11 binding, or through `to_python`), it becomes an object of
// type `qorvex._native.Coroutine` that implements the coroutine protocol
// (`__await__`, `send`, `throw`, `close`), so `await`, `asyncio.create_task`,
// `asyncio.run`, `wait_for`, `gather` and `run_coroutine_threadsafe` take it
// as they take a coroutine written in Python. The body runs only when the
// object is first sent to, like an `async def`.
//
// Inside a body:
//   py::object r = co_await some_python_awaitable;   // like `r = await x`
//   T v = co_await other_task(...);                   // another Task, directly
//   co_await yield_now();                             // like `await asyncio.sleep(0)`
//   co_return value;
//
// `co_await` of a Python object delegates to its `__await__()` iterator exactly
// as `yield from` does: what it yields goes up to the asyncio Task untouched,
// the value of its StopIteration is the result, an exception thrown into the
// coroutine (cancellation) is passed down to it, and an exception coming out of
// it is thrown in C++ as `py::error_already_set`.
//
// Rules for bodies:
// - A body runs on the loop thread with the GIL held; never block there.
// - `co_await` is not allowed inside a `catch` block. To clean up with an
//   await, keep the exception, leave the handler, await, then rethrow:
//       std::exception_ptr pending;
//       try { co_await work; } catch (py::error_already_set&) { pending = std::current_exception(); }
//       if (pending) { co_await cleanup(); std::rethrow_exception(pending); }
// - `close()` (and dropping a suspended coroutine) destroys the frame: it runs
//   destructors, not `catch` blocks. Clean-up that must always happen belongs
//   in an RAII guard; destructors must not throw.
// - A Python object awaited as a temporary (`co_await loop.attr("f")()`) is
//   moved into the frame's delegate slot, which the cyclic GC sees. A Python
//   object kept in a local variable of a frame is invisible to the GC; do not
//   keep objects there that refer back to the coroutine.
// - Task objects, and frames, are destroyed with the GIL held.
// - Errors escaping a body reach Python through pybind11's exception
//   translators (a std::invalid_argument is a ValueError, ...). Between two
//   Tasks awaiting each other directly, C++ exceptions pass as themselves.
// - Never `co_await` in the condition of an `if` or `while` (`if (co_await
//   connect())`): g++ 12 destroys the awaited operand twice there, which
//   frees a frame or drops a reference it does not own. Bind the result to a
//   local first (`bool ok = co_await connect(); if (ok) ...`).
// - A method coroutine of a bound class: `.owned_by(self)` (see Task).
// - A coroutine function awaited per item can be bound through def_fast
//   (fastcall.hpp) returning `to_python(task)`: pybind11's dispatch would
//   cost about as much as the await itself.
// - The Python type is made ready on first use; qorvex._native exposes it.
#include <pybind11/pybind11.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/export.hpp"

namespace qorvex::native {

template <class T = pybind11::object>
class Task;

namespace coro_detail {

struct PromiseBase;

// What drives one chain of frames (a top frame and the frames it awaits
// directly) from Python. Lives inside the Python coroutine object.
struct Driver {
  enum class State : unsigned char { created, suspended, running, done };
  std::coroutine_handle<> top{};
  PromiseBase* top_promise = nullptr;
  std::coroutine_handle<> leaf{};  // the innermost frame, where execution is
  PromiseBase* leaf_promise = nullptr;
  PyObject* yielded = nullptr;  // handed up by the leaf when it suspends (strong)
  PyObject* (*result_to_python)(PromiseBase&) = nullptr;
  State state = State::created;
};

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept;
  void await_resume() const noexcept {}
};

// Awaits a Python awaitable by delegation to its __await__() iterator.
class QORVEX_NATIVE_API PyAwaiter {
 public:
  PyAwaiter(PromiseBase* promise, pybind11::object awaitable) noexcept
      : promise_(promise), awaitable_(std::move(awaitable)) {}
  bool await_ready() const noexcept { return false; }
  // Takes the iterator, sends it the first None; suspends only when it yields.
  bool await_suspend(std::coroutine_handle<>) noexcept;
  pybind11::object await_resume();

 private:
  PromiseBase* promise_;
  pybind11::object awaitable_;
};

template <class U>
class TaskAwaiter;

template <class A>
concept NativeAwaiter = requires(A& a) {
  { a.await_ready() } -> std::convertible_to<bool>;
};

// Frames come from here, which keeps count of the live ones.
QORVEX_NATIVE_API void* allocate_frame(std::size_t size);
QORVEX_NATIVE_API void free_frame(void* frame, std::size_t size) noexcept;

struct PromiseBase {
  static void* operator new(std::size_t size) { return allocate_frame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

  Driver* driver = nullptr;
  PromiseBase* parent = nullptr;  // the frame that awaits this one directly
  std::coroutine_handle<> continuation{};
  PyObject* delegate = nullptr;  // the iterator this frame delegates to (strong)
  PyObject* value = nullptr;     // value to resume with (strong)
  PyObject* error = nullptr;     // exception to raise on resumption (strong)
  PyObject* owner = nullptr;     // kept alive while the frame lives (strong)
  std::exception_ptr exception;  // how the body ended, when it threw
  const char* function;          // the C++ signature, for __name__
  const char* qualname = nullptr;

  explicit PromiseBase(const char* fn) noexcept : function(fn) {}
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  ~PromiseBase() {
    Py_XDECREF(delegate);
    Py_XDECREF(value);
    Py_XDECREF(error);
    Py_XDECREF(owner);
  }

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }

  // Any Python object: delegation. An rvalue is moved, not copied.
  PyAwaiter await_transform(pybind11::object awaitable) noexcept { return {this, std::move(awaitable)}; }
  // Another Task: run directly, without a Python object in between.
  template <class U>
  TaskAwaiter<U> await_transform(Task<U>&& task);
  // Awaiters of the bridge itself (yield_now, ...).
  template <NativeAwaiter A>
  A&& await_transform(A&& awaiter) noexcept {
    return std::forward<A>(awaiter);
  }

  // The value or the error handed in at resumption (PyAwaiter, yield_now).
  QORVEX_NATIVE_API pybind11::object take_resumption();
  // Moves the Python error indicator into `error`.
  QORVEX_NATIVE_API void store_error() noexcept;
};

template <class T>
struct Promise final : PromiseBase {
  // A default constructor: the promise is never built from the coroutine's
  // arguments. The source location names the coroutine for Python.
  explicit Promise(std::source_location where = std::source_location::current()) noexcept
      : PromiseBase(where.function_name()) {}
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& v) {
    result.emplace(std::forward<U>(v));
  }
  T take_result() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*result);
  }
  std::optional<T> result;
};

template <>
struct Promise<void> final : PromiseBase {
  explicit Promise(std::source_location where = std::source_location::current()) noexcept
      : PromiseBase(where.function_name()) {}
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take_result() {
    if (exception) std::rethrow_exception(exception);
  }
};

template <class P>
std::coroutine_handle<> FinalAwaiter::await_suspend(std::coroutine_handle<P> h) noexcept {
  PromiseBase& p = h.promise();
  if (p.continuation) {
    p.driver->leaf = p.continuation;
    p.driver->leaf_promise = p.parent;
    return p.continuation;
  }
  return std::noop_coroutine();
}

// Wraps a frame that has not started into a new Python coroutine object.
QORVEX_NATIVE_API pybind11::object wrap_frame(std::coroutine_handle<> frame, PromiseBase& promise,
                                              PyObject* (*result_to_python)(PromiseBase&));

template <class T>
PyObject* result_to_python(PromiseBase& base) {
  auto& p = static_cast<Promise<T>&>(base);
  try {
    if constexpr (std::is_void_v<T>) {
      p.take_result();
      return pybind11::none().release().ptr();
    } else if constexpr (std::is_base_of_v<pybind11::handle, T>) {
      T r = p.take_result();
      if (!r) return pybind11::none().release().ptr();
      return r.release().ptr();
    } else {
      return pybind11::cast(p.take_result()).release().ptr();
    }
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The frame whose leaf is suspended at a bare yield.
struct YieldNow {
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) noexcept {
    promise_ = &static_cast<PromiseBase&>(h.promise());
    Py_INCREF(Py_None);
    promise_->driver->yielded = Py_None;
  }
  pybind11::object await_resume() { return promise_->take_resumption(); }
  PromiseBase* promise_ = nullptr;
};

}  // namespace coro_detail

// The return type of a bridge coroutine. Move-only; owns its frame.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = coro_detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return static_cast<bool>(h_); }

  // The Python __qualname__ (and __name__, its last dotted part) of the
  // coroutine object; a string of static storage, e.g. "TradingEngine.run_forever".
  // Without it the name is the C++ function's own.
  Task&& named(const char* qualname) && noexcept {
    if (h_) h_.promise().qualname = qualname;
    return std::move(*this);
  }

  // Keeps `owner` alive as long as the frame lives, where the cyclic GC
  // sees it. A method coroutine of a bound class needs its Python object:
  //   .def("run_forever", [](py::object self) {
  //       return self.cast<Engine&>().run_forever().owned_by(self); })
  // as Python's own method coroutines hold `self` until they end.
  Task&& owned_by(pybind11::object owner) && noexcept {
    if (h_) Py_XSETREF(h_.promise().owner, owner.release().ptr());
    return std::move(*this);
  }

  handle_type release() noexcept { return std::exchange(h_, {}); }

 private:
  friend promise_type;
  explicit Task(handle_type h) noexcept : h_(h) {}
  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  handle_type h_{};
};

namespace coro_detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <class U>
class TaskAwaiter {
 public:
  explicit TaskAwaiter(typename Task<U>::handle_type h) noexcept : h_(h) {}
  TaskAwaiter(TaskAwaiter&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  TaskAwaiter(const TaskAwaiter&) = delete;
  ~TaskAwaiter() {
    if (h_) h_.destroy();
  }
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    PromiseBase& pp = parent.promise();
    PromiseBase& cp = h_.promise();
    cp.driver = pp.driver;
    cp.parent = &pp;
    cp.continuation = parent;
    pp.driver->leaf = h_;
    pp.driver->leaf_promise = &cp;
    return h_;
  }
  U await_resume() { return h_.promise().take_result(); }

 private:
  typename Task<U>::handle_type h_;
};

template <class U>
TaskAwaiter<U> PromiseBase::await_transform(Task<U>&& task) {
  auto h = task.release();
  if (!h) throw std::logic_error("co_await of an empty Task");
  return TaskAwaiter<U>(h);
}

}  // namespace coro_detail

// Lets the loop run other tasks once (a bare yield, as asyncio.sleep(0) does).
inline coro_detail::YieldNow yield_now() noexcept { return {}; }

// The Python coroutine object of a task (not yet started). The result of the
// body is converted with pybind11::cast when the coroutine returns.
template <class T>
pybind11::object to_python(Task<T>&& task) {
  auto h = task.release();
  if (!h) throw std::logic_error("to_python of an empty Task");
  return coro_detail::wrap_frame(h, h.promise(), &coro_detail::result_to_python<T>);
}

// The coroutine object of a method: `task` named `qualname` ("Cls.method"),
// holding `self` where the GC sees it while it runs (see Task::owned_by).
template <class T>
pybind11::object method_coroutine(Task<T> task, const char* qualname, pybind11::handle self) {
  return to_python(std::move(task).named(qualname).owned_by(pybind11::reinterpret_borrow<pybind11::object>(self)));
}

// Frames of bridge coroutines alive in the process (for leak checks).
QORVEX_NATIVE_API long live_coroutine_frames() noexcept;

// The bridge's coroutine type, ready (qorvex._native.Coroutine).
QORVEX_NATIVE_API PyTypeObject* coroutine_type();
// True for an object of the bridge's coroutine type.
QORVEX_NATIVE_API bool is_bridge_coroutine(pybind11::handle obj) noexcept;

// Adds the coroutine type to qorvex._native.
QORVEX_NATIVE_API void register_coroutine_bridge(pybind11::module_& m);

}  // namespace qorvex::native

// A binding that returns a Task returns the Python coroutine object.
namespace pybind11::detail {
template <class T>
struct type_caster<qorvex::native::Task<T>> {
  static constexpr auto name = const_name("collections.abc.Coroutine");
  static handle cast(qorvex::native::Task<T>&& task, return_value_policy, handle) {
    return qorvex::native::to_python(std::move(task)).release();
  }
};
}  // namespace pybind11::detail
