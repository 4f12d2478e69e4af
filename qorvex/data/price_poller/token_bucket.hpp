#pragma once
// TokenBucket: the request limiter. A bucket of tokens that refills
// continuously at `refill_rate` tokens a minute up to `capacity`; every
// request takes one. No timer runs: the level is brought up to date from the
// elapsed time whenever it is read.
//
// The level keeps the host's number kinds, as the same arithmetic on Python
// numbers would: a capped level is the capacity object itself (a full default
// bucket reports 100, not 100.0), an int minus an int stays an int, anything
// with a float in it is a float.
//
// `_lock` is a threading.Lock guarding the level and the refill time; C++
// holds it as `with bucket._lock:` would (pylock.hpp). Everything here runs
// with the GIL held.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "poller.hpp"
#include "qorvex/native/coro.hpp"

namespace qorvex::data::price_poller {

// An int or a float as the host holds it.
struct HostNumber {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0.0;
  double real() const { return is_int ? static_cast<double>(i) : d; }
};

// An argument as a number: an int (or an object with __index__) or a float
// (or an object with __float__); TypeError "<what> must be a real number, not
// <type>" otherwise. An int beyond 64 bits raises OverflowError.
HostNumber host_number(PyObject* o, const char* what);

class TokenBucket {
 public:
  // Refuses a capacity below 0 and a rate that is not a finite number above 0
  // (ValueError). Starts full, with the refill time now.
  TokenBucket(py::object capacity, py::object refill_rate);

  // Adds what the time since the last refill brought, up to the capacity.
  // The caller holds the lock. A clock that reads earlier than the last
  // refill (set back) adds nothing and only moves the refill time.
  void refill();
  // Takes `tokens` when the level has them; the caller holds the lock.
  bool take(const HostNumber& tokens);
  // level >= tokens.
  bool has(const HostNumber& tokens) const;
  // What a waiter for `tokens` sleeps: the time the shortfall takes to
  // accrue, at most one second. The caller holds the lock.
  double sleep_for_shortfall(const HostNumber& tokens) const;

  // Under the lock: refill, then take.
  bool consume(const HostNumber& tokens);
  // Under the lock: refill, then the level.
  py::object available_tokens();

  py::object level() const;
  const py::object& capacity() const { return capacity_obj_; }
  const py::object& refill_rate() const { return rate_obj_; }
  double last_refill() const { return static_cast<double>(last_us_) / 1e6; }
  const py::object& lock() const { return lock_; }

 private:
  py::object capacity_obj_, rate_obj_, lock_;
  HostNumber capacity_;
  double rate_;
  HostNumber level_;
  bool level_is_capacity_ = true;
  std::int64_t last_us_;
};

// wait_for_token: true once `tokens` were taken, false when `timeout`
// seconds (monotonic clock) passed first; sleeps on the host's asyncio.sleep
// between attempts, at most a second at a time. `bucket` lives as long as
// the coroutine's owner.
nv::Task<bool> wait_for_token(TokenBucket* bucket, HostNumber tokens, double timeout);

// The bucket of a TokenBucket object (the module's class or a subclass of it),
// or nullptr for any other object.
TokenBucket* bucket_of(py::handle obj);

}  // namespace qorvex::data::price_poller
