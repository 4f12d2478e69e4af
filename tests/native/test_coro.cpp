// The coroutine bridge from the C++ side: frames awaiting frames directly,
// C++ values and exceptions between them, names, destruction.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/coro_loop.hpp"

namespace py = pybind11;
using qorvex::native::Task;
using qorvex::native::to_python;
using qorvex::native::yield_now;

namespace {

// Sends None until the coroutine returns; counts the yields.
py::object drive(py::object coro, int* yields = nullptr) {
  for (;;) {
    PyObject* r = nullptr;
    // PyIter_Send reports a yield, a return or an error by status and gives a new reference in the
    // first two cases. On an error r stays null, so the check has to come before the steal.
    PySendResult st = PyIter_Send(coro.ptr(), Py_None, &r);
    if (st == PYGEN_ERROR) throw py::error_already_set();
    // Owning the result before looking at the status also releases each yielded value when the
    // loop goes round again.
    auto v = py::reinterpret_steal<py::object>(r);
    if (st == PYGEN_RETURN) return v;
    if (yields) ++*yields;
  }
}

// Writes its text when destroyed, which makes the order of frame destruction visible. The log must
// outlive every frame that holds a Recorder.
struct Recorder {
  std::vector<std::string>* log;
  std::string text;
  ~Recorder() { log->push_back(text); }
};

// The text is taken by value, so the frame owns it across suspensions. With zero yields the body
// finishes without suspending.
Task<std::string> leaf_text(int yields, std::string text) {
  for (int i = 0; i < yields; ++i) co_await yield_now();
  co_return text + "!";
}

// The leaves run one after the other, so the yields add up: middle(2) suspends 2 + 2 = 4 times.
Task<std::string> middle(int yields) {
  std::string a = co_await leaf_text(yields, "a");
  std::string b = co_await leaf_text(yields, "b");
  co_return a + b;
}

// Suspends first, so the exception is thrown on a later resume and not during the first send.
Task<int> throws_cpp() {
  co_await yield_now();
  throw std::out_of_range("out of range");
}

Task<std::string> catches_cpp() {
  try {
    co_await throws_cpp();
  } catch (const std::out_of_range& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not caught";
}

Task<void> guarded(std::vector<std::string>* log, int depth) {
  // Made before the next await, so a suspended chain holds one Recorder per frame. guarded(log, 2)
  // has three frames, and the innermost one suspends twice.
  Recorder r{log, "depth " + std::to_string(depth)};
  if (depth == 0) {
    co_await yield_now();
    co_await yield_now();
    co_return;
  }
  co_await guarded(log, depth - 1);
}

struct Widget {
  int base;
  // A member coroutine with arguments: the promise must not be built from them.
  Task<int> add(int x, const std::string& tag) {
    co_await yield_now();
    co_return base + x + static_cast<int>(tag.size());
  }
};

template <class T>
Task<T> templated(T v) {
  co_return v;
}

}  // namespace

TEST(Coro, FramesAwaitFramesDirectlyWithCppValues) {
  int yields = 0;
  py::object r = drive(to_python(middle(2)), &yields);
  EXPECT_EQ(r.cast<std::string>(), "a!b!");
  EXPECT_EQ(yields, 4);  // the leaves' yields go up through the chain
}

TEST(Coro, CppExceptionsPassBetweenFramesAsThemselves) {
  EXPECT_EQ(drive(to_python(catches_cpp())).cast<std::string>(), "caught out of range");
  // Leaving the top frame, they become the host's errors through pybind11.
  try {
    drive(to_python(throws_cpp()));
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_IndexError));
  }
}

TEST(Coro, PromiseIsDefaultConstructedForMemberCoroutines) {
  Widget w{10};
  py::object c = to_python(w.add(5, "abc"));
  EXPECT_EQ(c.attr("__name__").cast<std::string>(), "add");
  EXPECT_EQ(drive(c).cast<int>(), 18);
}

TEST(Coro, NamesFromTheCppSignatureOrGiven) {
  // Reads the name first and then closes the coroutine, which is not run for its result here.
  auto name = [](py::object c) {
    std::string n = c.attr("__qualname__").cast<std::string>();
    c.attr("close")();
    return n;
  };
  EXPECT_EQ(name(to_python(middle(0))), "middle");
  EXPECT_EQ(name(to_python(templated<int>(1))), "templated");
  EXPECT_EQ(name(to_python([]() -> Task<int> { co_return 1; }())), "<lambda>");
  // A given name replaces the one from the C++ signature: __qualname__ keeps all of it, __name__
  // the part after the last dot.
  py::object named = to_python(middle(0).named("Engine.run_forever"));
  EXPECT_EQ(named.attr("__name__").cast<std::string>(), "run_forever");
  EXPECT_EQ(name(named), "Engine.run_forever");
}

TEST(Coro, CloseDestroysEveryFrameInnermostFirst) {
  std::vector<std::string> log;
  // The counter covers all live frames, so the checks compare against a baseline and not against
  // zero.
  long before = qorvex::native::live_coroutine_frames();
  py::object c = to_python(guarded(&log, 2));
  PyObject* r = nullptr;
  // One send runs down to the first yield at depth 0, leaving all three frames suspended for close
  // to destroy.
  ASSERT_EQ(PyIter_Send(c.ptr(), Py_None, &r), PYGEN_NEXT);
  Py_DECREF(r);
  EXPECT_EQ(qorvex::native::live_coroutine_frames(), before + 3);
  c.attr("close")();
  EXPECT_EQ(log, (std::vector<std::string>{"depth 0", "depth 1", "depth 2"}));
  EXPECT_EQ(qorvex::native::live_coroutine_frames(), before);
}

TEST(Coro, ATaskNeverHandedToPythonFreesItsFrame) {
  long before = qorvex::native::live_coroutine_frames();
  std::vector<std::string> log;
  {
    Task<void> t = guarded(&log, 1);
    // One frame and not two, because the call for depth 0 sits in a body that has not started.
    EXPECT_EQ(qorvex::native::live_coroutine_frames(), before + 1);
  }
  EXPECT_TRUE(log.empty());  // never started: no body ran
  EXPECT_EQ(qorvex::native::live_coroutine_frames(), before);
}

TEST(Coro, VoidTaskReturnsNone) {
  std::vector<std::string> log;
  EXPECT_TRUE(drive(to_python(guarded(&log, 0))).is_none());
  EXPECT_EQ(log, std::vector<std::string>{"depth 0"});
}

namespace {
// Takes a hand-off's sender out of its frame, so that a test can answer
// after the loop is gone.
Task<long> wait_with_sender_outside(std::optional<qorvex::native::Handoff<long>::Sender>* out) {
  qorvex::native::Handoff<long> h;
  // The sender is handed out before the wait, so the test holds it once the frame is suspended.
  // The hand-off itself lives in the frame and goes away with it.
  out->emplace(h.sender());
  co_return co_await h.wait();
}
}  // namespace

TEST(Coro, HandoffAnsweredAfterTheLoopClosedIsDropped) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("new_event_loop")();
  std::optional<qorvex::native::Handoff<long>::Sender> sender;
  py::object task = loop.attr("create_task")(to_python(wait_with_sender_outside(&sender)));
  // sleep(0) lets the loop make a pass, enough for the new task to start and reach its wait.
  loop.attr("run_until_complete")(asyncio.attr("sleep")(0));
  ASSERT_TRUE(sender.has_value());
  task.attr("cancel")();
  // cancel is just a request, so the loop must run again to deliver it. asyncio.wait returns once
  // the task is done and does not raise its CancelledError here.
  loop.attr("run_until_complete")(asyncio.attr("wait")(py::make_tuple(task)));
  loop.attr("close")();
  task = py::object();
  {
    // The GIL is released during the join, so the other thread can take it if set_value needs it;
    // holding it here could then block both threads.
    py::gil_scoped_release unlocked;
    std::thread([s = std::move(*sender)]() mutable { s.set_value(1); }).join();
  }
  sender.reset();
  // The late answer must not leave a Python error pending.
  EXPECT_FALSE(PyErr_Occurred());
}

namespace {
struct Engine {
  // The flag belongs to the test and not to the object, so it can still be read after the
  // destructor has cleared it.
  explicit Engine(bool* alive) : alive(alive) { *alive = true; }
  ~Engine() { *alive = false; }
  // The frame stores just the this pointer, which does not keep the object alive; owned_by in the
  // binding below adds the reference that does.
  Task<int> run(int yields) {
    for (int i = 0; i < yields; ++i) co_await yield_now();
    co_return *alive ? 7 : -1;  // reads `this` after suspending
  }
  bool* alive;
};
}  // namespace

TEST(Coro, AMethodCoroutineOwnedByItsObjectKeepsItAliveUntilItEnds) {
  bool alive = false;
  py::module_ scope = py::module_::import("types").attr("ModuleType")("coro_owner_test");
  // dynamic_attr gives instances a __dict__ and makes them visible to the garbage collector. The
  // cycle below needs both.
  py::class_<Engine>(scope, "Engine", py::dynamic_attr())
      .def(py::init([&alive] { return new Engine(&alive); }))
      .def("run", [](py::object self, int yields) { return self.cast<Engine&>().run(yields).owned_by(self); });
  py::object engine = scope.attr("Engine")();
  py::object coro = engine.attr("run")(2);
  // Drops the test's own reference, and the collection after it shows that the object is held by a
  // live reference and not by uncollected garbage.
  engine = py::object();
  py::module_::import("gc").attr("collect")();
  EXPECT_TRUE(alive);  // only the coroutine holds it
  EXPECT_EQ(drive(coro).cast<int>(), 7);
  EXPECT_FALSE(alive);  // released when the coroutine ended, not when it is freed

  // A cycle object -> coroutine -> owner is visible to the GC.
  engine = scope.attr("Engine")();
  coro = engine.attr("run")(2);
  // Closes the cycle: the engine's __dict__ holds the coroutine, and the coroutine holds the
  // engine as its owner.
  engine.attr("pending") = coro;
  PyObject* r = nullptr;
  ASSERT_EQ(PyIter_Send(coro.ptr(), Py_None, &r), PYGEN_NEXT);
  Py_DECREF(r);
  engine = py::object();
  coro = py::object();
  // Both outside references are gone, but the two objects still hold each other, so reference
  // counting alone cannot free them.
  EXPECT_TRUE(alive);
  py::module_::import("gc").attr("collect")();
  EXPECT_FALSE(alive);
}
