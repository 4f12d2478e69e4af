#include "qorvex/native/coro_loop.hpp"

#include <string>

namespace qorvex::native {

namespace py = pybind11;

namespace {

py::module_ asyncio() { return py::module_::import("asyncio"); }

// Tasks started by spawn_task, held until they end. One set for the whole
// process, so it lives here and not in a header.
py::set& held_tasks() {
  static py::set* tasks = new py::set();  // never destroyed: outlives the interpreter's last task
  return *tasks;
}

}  // namespace

py::object running_loop() {
  PyObject* loop = PyObject_CallNoArgs(asyncio().attr("get_running_loop").ptr());
  if (!loop) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(loop);
}

py::object spawn_task(py::object coro, std::string_view name) {
  py::object loop = running_loop();
  py::object task = name.empty() ? loop.attr("create_task")(std::move(coro))
                                 : loop.attr("create_task")(std::move(coro), py::arg("name") = py::str(std::string(name)));
  py::set& held = held_tasks();
  held.add(task);
  task.attr("add_done_callback")(held.attr("discard"));
  return task;
}

Task<py::object> cancel_and_wait(py::object task) {
  if (!task.attr("done")().cast<bool>()) {
    task.attr("cancel")();
    // asyncio.wait never raises what the task raised; it raises only when
    // this coroutine itself is cancelled.
    co_await asyncio().attr("wait")(py::make_tuple(task));
  }
  if (task.attr("cancelled")().cast<bool>()) co_return py::none();
  co_return task.attr("exception")();
}

Task<bool> wait_event(py::object event, std::optional<double> timeout) {
  if (event.attr("is_set")().cast<bool>()) co_return true;
  if (!timeout) {
    co_await event.attr("wait")();
    co_return true;
  }
  py::module_ aio = asyncio();
  bool timed_out = false;
  try {
    co_await aio.attr("wait_for")(event.attr("wait")(), *timeout);
  } catch (py::error_already_set& e) {
    if (!e.matches(aio.attr("TimeoutError"))) throw;
    timed_out = true;
  }
  co_return !timed_out;
}

namespace coro_detail {

py::object blocking_job(std::function<void()> job) {
  return py::cpp_function([job = std::move(job)] {
    py::gil_scoped_release unlocked;
    job();
  });
}

HandoffCore::HandoffCore() {
  py::object loop = running_loop();
  py::object future = loop.attr("create_future")();
  py::object wake = py::cpp_function([future] {
    if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
  });
  loop_ = loop.release().ptr();
  future_ = future.release().ptr();
  wake_ = wake.release().ptr();
}

HandoffCore::~HandoffCore() {
  // The last owner may be a worker thread; an interpreter on its way out is
  // left alone (the few objects are not worth a crash).
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  PyGILState_STATE g = PyGILState_Ensure();
  Py_XDECREF(wake_);
  Py_XDECREF(future_);
  Py_XDECREF(loop_);
  PyGILState_Release(g);
}

void HandoffCore::post() noexcept {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  PyGILState_STATE g = PyGILState_Ensure();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethod(loop_, "call_soon_threadsafe", "O", wake_);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();  // the loop is closed: nobody waits any more
  }
  PyErr_Restore(t, v, tb);
  PyGILState_Release(g);
}

py::object HandoffCore::future() const { return py::reinterpret_borrow<py::object>(future_); }

}  // namespace coro_detail

}  // namespace qorvex::native
