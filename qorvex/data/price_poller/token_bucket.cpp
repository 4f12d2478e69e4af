// TokenBucket: state, refill and consumption in C++, the lock a real
// threading.Lock, the wait a bridge coroutine on the host's asyncio.sleep.
#include "token_bucket.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/signature.hpp"

namespace qorvex::data::price_poller {

HostNumber host_number(PyObject* o, const char* what) {
  if (PyFloat_Check(o)) return {false, 0, PyFloat_AS_DOUBLE(o)};
  py::object index;
  if (!PyLong_Check(o) && PyIndex_Check(o)) {
    index = nv::steal(PyNumber_Index(o));
    o = index.ptr();
  }
  if (PyLong_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return {true, v, 0.0};
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (nb && nb->nb_float) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return {false, 0, d};
  }
  nv::raise_type_error(std::string(what) + " must be a real number, not " + Py_TYPE(o)->tp_name);
}

namespace {

py::object new_lock() {
  static PyObject* lock_class = nullptr;  // threading.Lock, kept for the process
  if (!lock_class) lock_class = py::object(py::module_::import("threading").attr("Lock")).release().ptr();
  return nv::steal(PyObject_CallNoArgs(lock_class));
}

}  // namespace

TokenBucket::TokenBucket(py::object capacity, py::object refill_rate)
    : capacity_obj_(std::move(capacity)), rate_obj_(std::move(refill_rate)) {
  capacity_ = host_number(capacity_obj_.ptr(), "capacity");
  const HostNumber rate = host_number(rate_obj_.ptr(), "refill_rate");
  if (!(capacity_.real() >= 0)) nv::raise_value_error("capacity must be >= 0");
  rate_ = rate.real();
  if (!(rate_ > 0) || !std::isfinite(rate_)) nv::raise_value_error("refill_rate must be > 0");
  level_ = capacity_;
  level_is_capacity_ = true;
  last_us_ = nv::now_us();
  lock_ = new_lock();
}

void TokenBucket::refill() {
  const std::int64_t now = nv::now_us();
  // A clock set back counts as no time at all: the level never drops.
  const std::int64_t elapsed_us = now > last_us_ ? now - last_us_ : 0;
  const double elapsed = static_cast<double>(elapsed_us) / 1e6;
  const double level = level_.real() + elapsed / 60.0 * rate_;
  if (level < capacity_.real()) {
    level_ = {false, 0, level};
    level_is_capacity_ = false;
  } else {
    level_ = capacity_;
    level_is_capacity_ = true;
  }
  last_us_ = now;
}

bool TokenBucket::has(const HostNumber& tokens) const {
  if (level_.is_int && tokens.is_int) return level_.i >= tokens.i;
  return level_.real() >= tokens.real();
}

bool TokenBucket::take(const HostNumber& tokens) {
  if (!has(tokens)) return false;
  if (level_.is_int && tokens.is_int) {
    std::int64_t left;
    if (__builtin_sub_overflow(level_.i, tokens.i, &left)) {
      throw std::overflow_error("Python int too large to convert to C long");
    }
    level_.i = left;
  } else {
    level_ = {false, 0, level_.real() - tokens.real()};
  }
  level_is_capacity_ = false;
  return true;
}

double TokenBucket::sleep_for_shortfall(const HostNumber& tokens) const {
  const double needed = tokens.is_int && level_.is_int ? static_cast<double>(tokens.i - level_.i)
                                                        : tokens.real() - level_.real();
  const double seconds = needed / rate_ * 60.0;
  return 1.0 < seconds ? 1.0 : seconds;
}

bool TokenBucket::consume(const HostNumber& tokens) {
  return with_lock(lock_, [&] {
    refill();
    return take(tokens);
  });
}

py::object TokenBucket::available_tokens() {
  // A new int or float runs no Python code (neither is tracked by the GC).
  return with_lock(lock_, [this] {
    refill();
    return level();
  });
}

py::object TokenBucket::level() const {
  if (level_is_capacity_) return capacity_obj_;
  if (level_.is_int) return nv::steal(PyLong_FromLongLong(level_.i));
  return nv::steal(PyFloat_FromDouble(level_.d));
}

// The time-out is tested before each attempt only: the last sleep may end
// up to a second after it, and the wait then gives up without a further try.
// The clock is first read after the first attempt: until then the wait has
// lasted no measurable time (so a time-out of 0 or less takes nothing).
nv::Task<bool> wait_for_token(TokenBucket* bucket, HostNumber tokens, double timeout) {
  if (!(0.0 < timeout)) co_return false;
  if (bucket->consume(tokens)) co_return true;
  const double start = monotonic_seconds();
  for (;;) {
    // Time may have added enough since the failed attempt: then no pause,
    // the next attempt comes at once.
    const std::optional<double> pause = with_lock(bucket->lock(), [bucket, &tokens]() -> std::optional<double> {
      bucket->refill();
      if (bucket->has(tokens)) return std::nullopt;
      return bucket->sleep_for_shortfall(tokens);
    });
    if (pause) {
      py::object sleeping = sleep_for(*pause);
      co_await std::move(sleeping);
    }
    const double waited = monotonic_seconds() - start;
    if (!(waited < timeout)) break;
    if (bucket->consume(tokens)) co_return true;
  }
  co_return false;
}

namespace {

PyTypeObject* g_bucket_type = nullptr;  // the module's TokenBucket (kept for the process)

}  // namespace

TokenBucket* bucket_of(py::handle obj) {
  if (Py_TYPE(obj.ptr()) == g_bucket_type) {
    // The class itself: its one C++ value, without a registry lookup.
    auto vh = reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder();
    return vh.holder_constructed() ? vh.value_ptr<TokenBucket>() : nullptr;
  }
  py::detail::make_caster<TokenBucket> caster;
  if (!caster.load(obj, false)) return nullptr;
  return static_cast<TokenBucket*>(caster.value);
}

namespace {

// The receiver of a method, with the TypeError of a method descriptor.
TokenBucket& bucket_arg(py::handle self, const char* method) {
  if (TokenBucket* b = bucket_of(self)) return *b;
  nv::raise_type_error(std::string("descriptor '") + method + "' for 'TokenBucket' objects doesn't apply to a '" +
                       Py_TYPE(self.ptr())->tp_name + "' object");
}

const nv::Signature& init_signature() {
  static const nv::Signature* sig =
      new nv::Signature(nv::Signature::parse("TokenBucket.__init__", "(self, capacity=100, refill_rate=100.0)"));
  return *sig;
}

}  // namespace

void add_token_bucket(py::module_& m) {
  py::class_<TokenBucket> cls(m, "TokenBucket", py::dynamic_attr(),
                              "Request limiter: `capacity` tokens at most, refilled continuously at\n"
                              "`refill_rate` tokens a minute; each request takes one.");
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    // The host's binding rules and texts (the receiver stands in as None).
    nv::Args a = init_signature().bind_method(py::none(), args, kwargs);
    auto bucket = std::make_unique<TokenBucket>(py::reinterpret_borrow<py::object>(a["capacity"]),
                                                py::reinterpret_borrow<py::object>(a["refill_rate"]));
    log_lazy(nv::LogLevel::info, [&] {
      return "TokenBucket initialized: " + host_text(bucket->capacity()) + " capacity, " +
             host_text(bucket->refill_rate()) + " tokens/min";
    });
    return bucket;
  }));
  nv::set_signature(cls, init_signature(), /*drop_first=*/true);
  g_bucket_type = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());
  cls.def_property_readonly("capacity", [](const TokenBucket& b) { return b.capacity(); },
                            "The most tokens the bucket holds.");
  cls.def_property_readonly("refill_rate", [](const TokenBucket& b) { return b.refill_rate(); },
                            "Tokens added per minute.");
  cls.def_property_readonly("tokens", [](const TokenBucket& b) { return b.level(); },
                            "The level as of the last refill (no refill on reading).");
  cls.def_property_readonly("last_refill", [](const TokenBucket& b) { return b.last_refill(); },
                            "Epoch seconds of the last refill, by the system clock.");
  cls.def_property_readonly("_lock", [](const TokenBucket& b) { return b.lock(); },
                            "The threading.Lock guarding the level and the refill time.");

  // Called per request: the fast call entry.
  nv::def_fast_method(
      cls, "consume", "(self, tokens=1)",
      [](py::handle self, py::handle tokens) {
        return bucket_arg(self, "consume").consume(host_number(tokens.ptr(), "tokens"));
      },
      "Takes `tokens` when the bucket holds them (true); never waits.");
  nv::def_fast_method(
      cls, "available_tokens", "(self)",
      [](py::handle self) { return bucket_arg(self, "available_tokens").available_tokens(); },
      "The level after a refill: a float, or the capacity itself when full.");
  nv::def_fast_method(
      cls, "_refill", "(self)", [](py::handle self) { bucket_arg(self, "_refill").refill(); },
      "Brings the level up to date; the caller holds `_lock`.");
  nv::def_fast_method(
      cls, "wait_for_token", "(self, tokens=1, timeout=30.0)",
      [](py::handle self, py::handle tokens, double timeout) {
        TokenBucket& bucket = bucket_arg(self, "wait_for_token");
        return nv::to_python(wait_for_token(&bucket, host_number(tokens.ptr(), "tokens"), timeout)
                                 .named("TokenBucket.wait_for_token")
                                 .owned_by(py::reinterpret_borrow<py::object>(self)));
      },
      "Awaitable: true once `tokens` were taken, false when `timeout` seconds passed first.");
}

}  // namespace qorvex::data::price_poller
