#pragma once
// What the system's coroutines do on the host's event loop: named tasks held
// strongly, cancelling and awaiting a task, waiting for an asyncio.Event with
// a time-out, blocking C++ calls on the loop's executor, and results handed
// back from worker threads.
//
// Everything here runs on the loop thread with the GIL held, except
// Handoff::Sender, which any thread may use.
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/export.hpp"

namespace qorvex::native {

// asyncio.get_running_loop(): RuntimeError "no running event loop" outside a loop.
QORVEX_NATIVE_API pybind11::object running_loop();

// Starts `coro` as an asyncio.Task on the running loop, named `name` (the
// loop's "Task-N" when empty), and holds the task strongly until it ends:
// the loop itself only keeps a weak reference to its tasks.
QORVEX_NATIVE_API pybind11::object spawn_task(pybind11::object coro, std::string_view name = {});

// Cancels `task` (an asyncio.Task or Future) and waits until it has ended.
// The task's own cancellation is absorbed; a cancellation of the caller while
// it waits passes through. Returns the exception the task ended with when that
// was not a cancellation (so that asyncio does not report it as never
// retrieved), else None.
QORVEX_NATIVE_API Task<pybind11::object> cancel_and_wait(pybind11::object task);

// Waits until `event` (an asyncio.Event) is set: true when it is, false when
// `timeout` seconds passed first. No time-out waits for ever.
QORVEX_NATIVE_API Task<bool> wait_event(pybind11::object event, std::optional<double> timeout);

namespace coro_detail {
// A Python callable that runs `job` with the GIL released.
QORVEX_NATIVE_API pybind11::object blocking_job(std::function<void()> job);
}  // namespace coro_detail

// Runs `fn()` on the running loop's default executor with the GIL released,
// and resumes with its result (or its exception). `fn` and its result are
// plain C++: they must hold no Python object. When the awaiting coroutine is
// cancelled, `fn` still runs to its end and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_in_executor(F fn) {
  struct Outcome {
    explicit Outcome(F&& f) : fn(std::move(f)) {}
    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>(std::move(fn));
  pybind11::object job = coro_detail::blocking_job([outcome] {
    try {
      if constexpr (std::is_void_v<R>) {
        outcome->fn();
      } else {
        outcome->value.emplace(outcome->fn());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  });
  co_await running_loop().attr("run_in_executor")(pybind11::none(), std::move(job));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

namespace coro_detail {
// The loop side of a hand-off: a future of the loop, resolved through
// loop.call_soon_threadsafe.
class QORVEX_NATIVE_API HandoffCore {
 public:
  HandoffCore();  // on the loop thread
  ~HandoffCore();  // on any thread; takes the GIL itself
  HandoffCore(const HandoffCore&) = delete;
  HandoffCore& operator=(const HandoffCore&) = delete;
  // From any thread, without the GIL: wakes the waiting coroutine. Does
  // nothing once the loop is closed or the wait was given up.
  void post() noexcept;
  pybind11::object future() const;

 private:
  PyObject* loop_;
  PyObject* future_;
  PyObject* wake_;  // sets the future's result unless it is already done
};
}  // namespace coro_detail

// One result of type T (plain C++) handed from a worker thread back to the
// coroutine that waits for it on the loop:
//   Handoff<long> h;
//   start_worker([s = h.sender()]() mutable { s.set_value(compute()); });
//   long v = co_await h.wait();
// A Sender that is dropped without a result hands back an error instead, so
// the wait never hangs.
template <class T>
class Handoff {
  static_assert(!std::is_void_v<T>, "hand back a value");
  struct State : coro_detail::HandoffCore {
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> sender_taken{false};
  };

 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (s_) set_exception(std::make_exception_ptr(std::runtime_error("the worker ended without a result")));
    }
    void set_value(T v) {
      if (!s_) return;
      s_->value.emplace(std::move(v));
      post();
    }
    void set_exception(std::exception_ptr e) {
      if (!s_) return;
      s_->error = std::move(e);
      post();
    }

   private:
    friend class Handoff;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void post() {
      auto s = std::move(s_);
      s->post();
    }
    std::shared_ptr<State> s_;
  };

  Handoff() : s_(std::make_shared<State>()) {}

  // The one sender of this hand-off.
  Sender sender() {
    if (s_->sender_taken.exchange(true)) throw std::logic_error("Handoff::sender() called twice");
    return Sender(s_);
  }

  // Resumes with the worker's value, or throws its exception.
  Task<T> wait() { return wait_on(s_); }

 private:
  static Task<T> wait_on(std::shared_ptr<State> s) {
    co_await s->future();
    if (s->error) std::rethrow_exception(s->error);
    co_return std::move(*s->value);
  }
  std::shared_ptr<State> s_;
};

}  // namespace qorvex::native
