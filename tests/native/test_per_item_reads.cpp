// The helpers of per-item reads against the host: the freshness check on the
// coarse and precise clocks, the free-lock test and plain attributes of the
// lock-free read, the Python lock calls, and the checks of a fast method's
// parameter list.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pylock.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

double host_time() { return py::module_::import("time").attr("time")().cast<double>(); }

TEST(PerItemReads, FreshnessOnTheRealClockAgreesWithThePreciseClock) {
  ASSERT_FALSE(nv::pinned_clock());
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double age, span;
    bool below;
  };
  // Ages well inside (decided by the coarse clock), near the end of the span
  // (by the precise clock), past it, and the values no clock reaches.
  for (const Case& c : {Case{0.0, 1.0, true}, Case{0.5, 1.0, true}, Case{-3.0, 1.0, true}, Case{0.97, 1.0, true},
                        Case{1.01, 1.0, false}, Case{5.0, 1.0, false}, Case{0.2, 0.25, true}, Case{0.3, 0.25, false},
                        Case{-inf, 1.0, true}, Case{inf, 1.0, false}}) {
    EXPECT_EQ(nv::seconds_since_below(host_time() - c.age, c.span), c.below) << c.age << " " << c.span;
  }
  EXPECT_FALSE(nv::seconds_since_below(std::nan(""), 1.0));
  EXPECT_FALSE(nv::seconds_since_below(0.0, inf - inf));
}

TEST(PerItemReads, FreshnessOnAPinnedClockIsExact) {
  const std::int64_t at = 1'705'312'800'000'000;
  nv::pin_clock(at);
  const double now = static_cast<double>(at) / 1e6;
  EXPECT_TRUE(nv::seconds_since_below(now - 0.999999, 1.0));
  EXPECT_FALSE(nv::seconds_since_below(now - 1.0, 1.0));
  EXPECT_TRUE(nv::seconds_since_below(now + 100, 1.0));
  // A pinned clock ahead of the real one: the real (coarse) clock, by which
  // the entry is half a second old, does not decide.
  const double real = host_time();
  nv::pin_clock(static_cast<std::int64_t>((real + 60) * 1e6));
  EXPECT_FALSE(nv::seconds_since_below(real - 0.5, 1.0));
  nv::pin_clock(std::nullopt);
  EXPECT_TRUE(nv::seconds_since_below(real - 0.5, 1.0));
}

TEST(PerItemReads, OnlyAFreeThreadingLockIsFree) {
  py::module_ threading = py::module_::import("threading");
  py::object lock = threading.attr("Lock")();
  EXPECT_TRUE(nv::lock_is_free(lock.ptr()));
  {
    nv::HeldLock held(lock);
    EXPECT_FALSE(nv::lock_is_free(lock.ptr()));
  }
  EXPECT_TRUE(nv::lock_is_free(lock.ptr()));
  // Locks of other kinds always take the general path.
  EXPECT_FALSE(nv::lock_is_free(threading.attr("RLock")().ptr()));
  EXPECT_FALSE(nv::lock_is_free(py::int_(1).ptr()));
}

TEST(PerItemReads, LockCallsKeepAPendingError) {
  py::object lock = py::module_::import("threading").attr("Lock")();
  {
    nv::HeldLock held(lock);
    PyErr_SetString(PyExc_KeyError, "pending");  // the scope ends with an error set
  }
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
  EXPECT_TRUE(nv::lock_is_free(lock.ptr()));
  nv::lock_acquire(lock.ptr());
  ASSERT_TRUE(nv::lock_release(lock.ptr()));
  EXPECT_FALSE(nv::lock_release(lock.ptr()));  // release of an unlocked lock: RuntimeError
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
  PyErr_Clear();
}

TEST(PerItemReads, PlainAttributesComeFromTheInstanceDict) {
  py::dict scope;
  py::exec(R"(
class Plain:
    pass
class WithProperty:
    @property
    def state(self):
        return 1
class WithClassValue:
    state = 2
class WithGetattr:
    def __getattr__(self, name):
        return 3
)",
           scope);
  py::str name("state");
  EXPECT_TRUE(nv::is_plain_attribute(scope["Plain"]().ptr(), name.ptr()));
  for (const char* cls : {"WithProperty", "WithClassValue", "WithGetattr"})
    EXPECT_FALSE(nv::is_plain_attribute(scope[cls]().ptr(), name.ptr())) << cls;
}

TEST(PerItemReads, AFastMethodNeedsItsReceiver) {
  auto fn = [](py::handle, py::handle) { return 1.0; };
  EXPECT_THROW(nv::make_fast_method("C.m", "(*, a, b)", fn), std::invalid_argument);
  EXPECT_THROW(nv::make_fast_method("C.m", "(self)", fn), std::invalid_argument);  // arity
  py::object m = nv::make_fast_method("C.m", "(self, x, /)", fn, {}, "mod");
  EXPECT_TRUE(nv::is_fast_method(m) && !nv::is_fast_function(m));
  EXPECT_EQ(m.attr("__name__").cast<std::string>(), "m");
  EXPECT_EQ(m.attr("__qualname__").cast<std::string>(), "C.m");
}

}  // namespace
