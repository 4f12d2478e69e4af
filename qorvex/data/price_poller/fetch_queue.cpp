// PriceFetcherQueue: a changing set of symbols polled one at a time in
// priority order from a synchronous data service, on a task of the caller's
// event loop, paced by the number of symbols and held to the token bucket's
// budget; every update cached, handed to the callbacks and counted.
//
// What callers see are real Python objects in the instance: `tickers` (a
// set), `priority_map`, `price_cache`, `cache_timestamps` and `stats` (dicts),
// `update_callbacks` (a list), the flags and the task. Two threading.Locks
// guard them, held from C++ as `with lock:` holds them, never both at once:
// `_ticker_lock` (tickers, priority_map) and `_cache_lock` (price_cache,
// cache_timestamps and the cache_hits count). Every other single step (a
// counter, the interval, a flag) is one step under the GIL.
//
// Times of the cache are the host's naive local wall time, from the native
// clock.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "poller.hpp"
#include "token_bucket.hpp"

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/local_time.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/signature.hpp"

namespace qorvex::data::price_poller {

namespace {

constexpr const char* kClass = "PriceFetcherQueue";
constexpr double kIdleInterval = 600.0;  // ms, while no symbol is polled
constexpr double kFloorInterval = 100.0;  // ms
constexpr double kEmptyPause = 1.0;  // s, a pass without symbols
constexpr double kErrorPause = 1.0;  // s, after a failed pass

// Interned names, kept for the process.
struct Names {
  PyObject* data_service;
  PyObject* token_bucket;
  PyObject* batch_size;
  PyObject* safety_buffer;
  PyObject* cache_ttl;
  PyObject* tickers;
  PyObject* priority_map;
  PyObject* ticker_lock;
  PyObject* price_cache;
  PyObject* cache_timestamps;
  PyObject* cache_lock;
  PyObject* is_running;
  PyObject* fetch_task;
  PyObject* interval;
  PyObject* update_callbacks;
  PyObject* stats;
  // methods and keys
  PyObject* upper;
  PyObject* get;
  PyObject* value;
  PyObject* name;
  PyObject* get_price;
  PyObject* get_cached_price;
  PyObject* update_fetch_interval;
  PyObject* fetch_loop;
  PyObject* available_tokens;
  PyObject* add;
  PyObject* discard;
  PyObject* pop;
  PyObject* copy;
  PyObject* append;
  PyObject* low;
  // the quote's keys, in the order of the update's fields
  PyObject* quote_keys[6];
  // the counters, in their order
  PyObject* counters[5];
  PyObject* total_requests;
  PyObject* cache_hits;
  PyObject* cache_misses;
  PyObject* rate_limit_hits;
  PyObject* errors;
  PyObject* active_tickers;
  PyObject* cached_prices;
  PyObject* current_interval_ms;
  PyObject* available;
};

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

const Names& n() {
  static const Names names = [] {
    Names k{};
    k.data_service = intern("data_service");
    k.token_bucket = intern("token_bucket");
    k.batch_size = intern("batch_size");
    k.safety_buffer = intern("safety_buffer");
    k.cache_ttl = intern("cache_ttl");
    k.tickers = intern("tickers");
    k.priority_map = intern("priority_map");
    k.ticker_lock = intern("_ticker_lock");
    k.price_cache = intern("price_cache");
    k.cache_timestamps = intern("cache_timestamps");
    k.cache_lock = intern("_cache_lock");
    k.is_running = intern("is_running");
    k.fetch_task = intern("_fetch_task");
    k.interval = intern("_current_interval_ms");
    k.update_callbacks = intern("update_callbacks");
    k.stats = intern("stats");
    k.upper = intern("upper");
    k.get = intern("get");
    k.value = intern("value");
    k.name = intern("name");
    k.get_price = intern("get_price");
    k.get_cached_price = intern("get_cached_price");
    k.update_fetch_interval = intern("_update_fetch_interval");
    k.fetch_loop = intern("_fetch_loop");
    k.available_tokens = intern("available_tokens");
    k.add = intern("add");
    k.discard = intern("discard");
    k.pop = intern("pop");
    k.copy = intern("copy");
    k.append = intern("append");
    k.low = intern("LOW");
    const char* quote_keys[] = {"price", "change", "change_percent", "volume", "bid", "ask"};
    for (int i = 0; i < 6; ++i) k.quote_keys[i] = intern(quote_keys[i]);
    k.total_requests = intern("total_requests");
    k.cache_hits = intern("cache_hits");
    k.cache_misses = intern("cache_misses");
    k.rate_limit_hits = intern("rate_limit_hits");
    k.errors = intern("errors");
    k.counters[0] = k.total_requests;
    k.counters[1] = k.cache_hits;
    k.counters[2] = k.cache_misses;
    k.counters[3] = k.rate_limit_hits;
    k.counters[4] = k.errors;
    k.active_tickers = intern("active_tickers");
    k.cached_prices = intern("cached_prices");
    k.current_interval_ms = intern("current_interval_ms");
    k.available = intern("available_tokens");
    return k;
  }();
  return names;
}

// ---- small host steps ----------------------------------------------------------

py::object attr(py::handle obj, PyObject* name) { return nv::steal(PyObject_GetAttr(obj.ptr(), name)); }
void set_attr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}
bool truthy_attr(py::handle obj, PyObject* name) { return nv::is_truthy(attr(obj, name)); }
py::object call_method(py::handle obj, PyObject* name) { return nv::steal(PyObject_CallMethodNoArgs(obj.ptr(), name)); }
py::object call_method(py::handle obj, PyObject* name, py::handle arg) {
  return nv::steal(PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr()));
}

// symbol.upper(). An exact ASCII str without a lower-case letter is its own
// upper case (the usual symbol): no new text, and its hash is kept.
py::object upper(py::handle symbol) {
  PyObject* s = symbol.ptr();
  if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) {
    const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(s));
    const Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    while (i < size && !(c[i] >= 'a' && c[i] <= 'z')) ++i;
    if (i == size) return py::reinterpret_borrow<py::object>(symbol);
  }
  return call_method(symbol, n().upper);
}

Py_ssize_t length(py::handle obj) {
  const Py_ssize_t size = PyObject_Length(obj.ptr());
  if (size < 0) throw py::error_already_set();
  return size;
}

// mapping.get(key, fallback): an exact dict read directly.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  PyObject* args[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
  return nv::steal(PyObject_VectorcallMethod(n().get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// mapping.pop(key, None).
void discard_key(py::handle mapping, py::handle key) {
  PyObject* args[] = {mapping.ptr(), key.ptr(), Py_None};
  nv::steal(PyObject_VectorcallMethod(n().pop, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// stats[key] += 1 where the count is an exact int in an exact dict: no
// Python code runs. False (nothing changed) otherwise.
bool bump_plain(PyObject* stats, PyObject* key) {
  if (!PyDict_CheckExact(stats)) return false;
  PyObject* v = PyDict_GetItemWithError(stats, key);
  if (!v || !PyLong_CheckExact(v)) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow || count == PY_LLONG_MAX) return false;
  py::object next = nv::steal(PyLong_FromLongLong(count + 1));
  if (PyDict_SetItem(stats, key, next.ptr()) != 0) throw py::error_already_set();
  return true;
}

// self.stats[key] += 1.
void bump(py::handle self, PyObject* key) {
  py::object stats = attr(self, n().stats);
  if (bump_plain(stats.ptr(), key)) return;
  py::object count = nv::steal(PyObject_GetItem(stats.ptr(), key));
  py::int_ one(1);
  py::object next = nv::steal(PyNumber_InPlaceAdd(count.ptr(), one.ptr()));
  if (PyObject_SetItem(stats.ptr(), key, next.ptr()) != 0) throw py::error_already_set();
}

// datetime.now(): the native clock's naive local time.
py::object local_now_py() { return nv::naive_datetime_py(nv::local_now()); }

void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

// Wall fields of a datetime without tzinfo, as microseconds (fields read as
// if UTC: the naive arithmetic of the host, fold ignored).
std::optional<std::int64_t> naive_wall_us(PyObject* o) {
  if (!PyDateTime_CheckExact(o) || PyDateTime_DATE_GET_TZINFO(o) != Py_None) return std::nullopt;
  const nv::CivilTime t{PyDateTime_GET_YEAR(o),          PyDateTime_GET_MONTH(o),
                        PyDateTime_GET_DAY(o),           PyDateTime_DATE_GET_HOUR(o),
                        PyDateTime_DATE_GET_MINUTE(o),   PyDateTime_DATE_GET_SECOND(o),
                        PyDateTime_DATE_GET_MICROSECOND(o)};
  return nv::civil_to_us(t);
}

std::optional<std::int64_t> timedelta_us(PyObject* o) {
  if (!PyDelta_CheckExact(o)) return std::nullopt;
  return (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 + PyDateTime_DELTA_GET_SECONDS(o)) *
             nv::kMicrosPerSecond +
         PyDateTime_DELTA_GET_MICROSECONDS(o);
}

// The text of a caught error (str(e)), C++ errors included.
std::string caught_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return nv::error_text(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// logger.error(message, exc_info=error) on the module's logger.
void log_error_with_trace(const std::string& message, const std::exception_ptr& error) {
  py::object logger = names().logger.get();
  if (!nv::log_enabled(logger, nv::LogLevel::error)) return;
  py::object exc_info = py::bool_(false);
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    exc_info = py::make_tuple(e.type(), e.value(), e.trace() ? e.trace() : py::none());
  } catch (...) {
  }
  logger.attr("error")(nv::output_text(message), py::arg("exc_info") = exc_info);
}

py::object cancelled_error() {
  static PyObject* cls = nv::host_class("asyncio", "CancelledError").release().ptr();  // kept for the process
  return py::reinterpret_borrow<py::object>(cls);
}

// ---- construction ------------------------------------------------------------------

void init_queue(py::handle self, py::handle data_service, py::handle max_rpm, py::handle safety_buffer,
                py::handle batch_size_arg, py::handle cache_ttl_seconds, py::handle enable_batching) {
  py::object batch_size = nv::is_truthy(enable_batching) ? py::reinterpret_borrow<py::object>(batch_size_arg)
                                                         : py::object(py::int_(1));
  py::object timedelta = py::module_::import("datetime").attr("timedelta");
  py::object lock = py::module_::import("threading").attr("Lock");
  set_attr(self, n().data_service, data_service);
  py::setattr(self, "max_rpm", max_rpm);
  set_attr(self, n().safety_buffer, safety_buffer);
  set_attr(self, n().batch_size, batch_size);
  set_attr(self, n().cache_ttl, timedelta(py::arg("seconds") = cache_ttl_seconds));
  py::setattr(self, "enable_batching", enable_batching);
  set_attr(self, n().token_bucket,
           names().token_bucket(py::arg("capacity") = max_rpm, py::arg("refill_rate") = max_rpm));
  set_attr(self, n().tickers, py::set());
  set_attr(self, n().priority_map, py::dict());
  set_attr(self, n().ticker_lock, lock());
  set_attr(self, n().price_cache, py::dict());
  set_attr(self, n().cache_timestamps, py::dict());
  set_attr(self, n().cache_lock, lock());
  set_attr(self, n().is_running, py::bool_(false));
  set_attr(self, n().fetch_task, py::none());
  set_attr(self, n().interval, py::float_(kIdleInterval));
  set_attr(self, n().update_callbacks, py::list());
  py::dict stats;
  for (PyObject* key : n().counters) stats[key] = 0;
  set_attr(self, n().stats, stats);
  log_at(nv::LogLevel::info,
         "PriceFetcherQueue initialized: max_rpm=" + host_text(max_rpm) + ", batch_size=" + host_text(batch_size));
}

// ---- the symbol set ------------------------------------------------------------------

void update_interval(py::handle self) { call_method(self, n().update_fetch_interval); }

std::string count_text(py::handle obj) { return nv::int_repr(length(obj)); }

void add_ticker(py::handle self, py::handle symbol, py::handle priority) {
  py::object key = upper(symbol);
  {
    nv::HeldLock held(attr(self, n().ticker_lock));
    call_method(attr(self, n().tickers), n().add, key);
    if (PyObject_SetItem(attr(self, n().priority_map).ptr(), key.ptr(), priority.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  update_interval(self);
  std::string line = "Added ticker " + host_text(symbol) + " (priority=" + host_text(attr(priority, n().name)) +
                     "), total=" + count_text(attr(self, n().tickers));
  log_at(nv::LogLevel::debug, line);
}

void remove_ticker(py::handle self, py::handle symbol) {
  py::object key = upper(symbol);
  {
    nv::HeldLock held(attr(self, n().ticker_lock));
    call_method(attr(self, n().tickers), n().discard, key);
    discard_key(attr(self, n().priority_map), key);
  }
  {
    nv::HeldLock held(attr(self, n().cache_lock));
    discard_key(attr(self, n().price_cache), key);
    discard_key(attr(self, n().cache_timestamps), key);
  }
  update_interval(self);
  log_at(nv::LogLevel::debug, "Removed ticker " + host_text(symbol) + ", total=" + count_text(attr(self, n().tickers)));
}

void set_tickers(py::handle self, py::handle symbols, py::handle priority) {
  // The count first: a list without a length changes nothing.
  const Py_ssize_t given = length(symbols);
  std::vector<py::object> keys;
  for (py::handle s : symbols) keys.push_back(upper(s));
  {
    nv::HeldLock held(attr(self, n().ticker_lock));
    py::set tickers;
    for (const py::object& k : keys) tickers.add(k);
    py::dict priorities;
    for (py::handle k : tickers) priorities[k] = priority;
    set_attr(self, n().tickers, tickers);
    set_attr(self, n().priority_map, priorities);
  }
  update_interval(self);
  log_at(nv::LogLevel::info, "Set " + nv::int_repr(given) + " tickers for fetching");
}

// Symbols per pause: N, or N / batch_size; at least 1. A batch size of 0
// counts as a negative one (at least 1), never as a division by zero.
void update_fetch_interval(py::handle self) {
  Py_ssize_t count;
  {
    nv::HeldLock held(attr(self, n().ticker_lock));
    count = length(attr(self, n().tickers));
  }
  if (count == 0) {
    set_attr(self, n().interval, py::float_(kIdleInterval));
    return;
  }
  const double batch = host_number(attr(self, n().batch_size).ptr(), "batch_size").real();
  const double safety = host_number(attr(self, n().safety_buffer).ptr(), "safety_buffer").real();
  double effective = static_cast<double>(count);
  if (batch != 1.0) effective = batch == 0.0 ? 1.0 : effective / batch;
  if (!(effective > 1.0)) effective = 1.0;
  double interval = 60000.0 / effective * safety;
  if (!(interval > kFloorInterval)) interval = kFloorInterval;
  set_attr(self, n().interval, py::float_(interval));
  log_lazy(nv::LogLevel::debug, [&] {
    return "Updated fetch interval: " + nv::format_float(interval, ".0f") + "ms for " + nv::int_repr(count) +
           " tickers";
  });
}

// ---- the cache ---------------------------------------------------------------------

struct CacheView {
  py::object cache, stamps, lock;
};

CacheView cache_view(py::handle self) {
  return {attr(self, n().price_cache), attr(self, n().cache_timestamps), attr(self, n().cache_lock)};
}

// The read of a fresh entry in exact containers, made while no thread holds
// the lock: nothing here runs Python code, so it is over before any other
// thread can take the lock. Nullopt when the general path must decide
// (another kind of container or time, an expired entry to remove).
std::optional<py::object> plain_cached(py::handle self, const CacheView& v, py::handle key) {
  py::object ttl = attr(self, n().cache_ttl);
  py::object stats = attr(self, n().stats);
  // The lock is looked at last: nothing after it may run Python code.
  if (!PyUnicode_CheckExact(key.ptr()) || !PyDict_CheckExact(v.cache.ptr()) || !PyDict_CheckExact(v.stamps.ptr()) ||
      !nv::lock_is_free(v.lock.ptr())) {
    return std::nullopt;
  }
  PyObject* update = PyDict_GetItemWithError(v.cache.ptr(), key.ptr());
  if (!update) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object(py::none());
  }
  PyObject* stamp = PyDict_GetItemWithError(v.stamps.ptr(), key.ptr());
  if (!stamp) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object(py::none());
  }
  ensure_datetime_api();
  const std::optional<std::int64_t> stored = naive_wall_us(stamp);
  const std::optional<std::int64_t> lifetime = timedelta_us(ttl.ptr());
  if (!stored || !lifetime) return std::nullopt;
  const std::int64_t age = nv::civil_to_us(nv::local_now().fields) - *stored;
  if (age > *lifetime) return std::nullopt;
  py::object found = py::reinterpret_borrow<py::object>(update);
  if (!bump_plain(stats.ptr(), n().cache_hits)) return std::nullopt;
  return found;
}

py::object get_cached_price(py::handle self, py::handle symbol) {
  py::object key = upper(symbol);
  const CacheView v = cache_view(self);
  if (std::optional<py::object> found = plain_cached(self, v, key)) return std::move(*found);
  nv::HeldLock held(v.lock);
  py::object update = get_or(v.cache, key, py::none());
  if (update.is_none()) return update;
  py::object stamp = get_or(v.stamps, key, py::none());
  if (stamp.is_none()) return stamp;
  py::object age = nv::steal(PyNumber_Subtract(local_now_py().ptr(), stamp.ptr()));
  py::object ttl = attr(self, n().cache_ttl);
  const int expired = PyObject_RichCompareBool(age.ptr(), ttl.ptr(), Py_GT);
  if (expired < 0) throw py::error_already_set();
  if (expired) {
    if (PyObject_DelItem(v.cache.ptr(), key.ptr()) != 0) throw py::error_already_set();
    if (PyObject_DelItem(v.stamps.ptr(), key.ptr()) != 0) throw py::error_already_set();
    return py::none();
  }
  bump(self, n().cache_hits);
  return update;
}

// ---- fetching ------------------------------------------------------------------------

PyObject* g_own_get_cached_price = nullptr;  // the class's own method object (kept for the process)

// self.get_cached_price(key): the C++ directly while the method found is the
// class's own (not replaced on a subclass or on the instance).
py::object cached_via_method(py::handle self, py::handle key) {
  PyObject* found = nullptr;
  const int unbound = _PyObject_GetMethod(self.ptr(), n().get_cached_price, &found);
  py::object method = nv::steal(found);
  if (unbound && found == g_own_get_cached_price) return get_cached_price(self, key);
  if (unbound) {
    PyObject* args[] = {self.ptr(), key.ptr()};
    return nv::steal(PyObject_Vectorcall(found, args, 2, nullptr));
  }
  return nv::steal(PyObject_CallOneArg(found, key.ptr()));
}

// Steps from the request on: the quote, the update, the store and the
// callbacks. Errors reach the caller (fetch_price handles them).
py::object request_update(py::handle self, py::handle key) {
  bump(self, n().total_requests);
  py::object quote = call_method(attr(self, n().data_service), n().get_price, key);
  if (!nv::is_truthy(quote)) return py::none();
  // Each figure as the quote holds it, or its default (0 for the volume, 0.0 for the rest).
  static PyObject* const real_zero = PyFloat_FromDouble(0.0);  // kept for the process
  static PyObject* const int_zero = PyLong_FromLong(0);
  py::object figures[6];
  for (int i = 0; i < 6; ++i) figures[i] = get_or(quote, n().quote_keys[i], i == 3 ? int_zero : real_zero);
  py::object update = names().price_update(key, figures[0], local_now_py(), figures[1], figures[2], figures[3],
                                           figures[4], figures[5]);
  {
    const CacheView v = cache_view(self);
    nv::HeldLock held(v.lock);
    if (PyObject_SetItem(v.cache.ptr(), key.ptr(), update.ptr()) != 0) throw py::error_already_set();
    py::object stored_at = local_now_py();  // read again: a moment after the update's own stamp
    if (PyObject_SetItem(v.stamps.ptr(), key.ptr(), stored_at.ptr()) != 0) throw py::error_already_set();
  }
  // The live list, as a for loop walks it: a callback added meanwhile may be called too.
  py::object callbacks = attr(self, n().update_callbacks);
  for (Py_ssize_t i = 0; i < length(callbacks); ++i) {
    py::object callback = nv::steal(PySequence_GetItem(callbacks.ptr(), i));
    try {
      nv::steal(PyObject_CallOneArg(callback.ptr(), update.ptr()));
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      log_at(nv::LogLevel::error, "Callback error: " + nv::error_text(e));
    }
  }
  return update;
}

nv::Task<py::object> fetch_price(py::handle self, py::object symbol, bool use_cache) {
  py::object key = upper(symbol);
  if (use_cache) {
    py::object cached = cached_via_method(self, key);
    if (!cached.is_none()) co_return cached;
  }
  bump(self, n().cache_misses);
  py::object bucket = attr(self, n().token_bucket);
  py::object waiting = bucket.attr("wait_for_token")(1, py::arg("timeout") = names().token_wait.get());
  py::object granted = co_await std::move(waiting);
  if (!nv::is_truthy(granted)) {
    bump(self, n().rate_limit_hits);
    log_at(nv::LogLevel::warning, "Rate limit reached, could not fetch " + host_text(key));
    co_return py::none();
  }
  try {
    co_return request_update(self, key);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (!nv::is_ordinary_error(error)) throw;
    bump(self, n().errors);
    log_at(nv::LogLevel::error, "Error fetching price for " + host_text(key) + ": " + caught_text(error));
  }
  co_return py::none();
}

// ---- the loop ------------------------------------------------------------------------

// Symbols of one pass, HIGH first: a stable sort on the priority's value
// (LOW for a symbol without one).
std::vector<py::object> pass_order(py::handle self) {
  py::object symbols, priorities;
  {
    nv::HeldLock held(attr(self, n().ticker_lock));
    symbols = nv::steal(PySequence_List(attr(self, n().tickers).ptr()));
    py::object map = attr(self, n().priority_map);
    priorities = PyDict_CheckExact(map.ptr()) ? nv::steal(PyDict_Copy(map.ptr())) : call_method(map, n().copy);
  }
  struct Entry {
    py::object symbol, rank;
  };
  std::vector<Entry> entries;
  py::object low = attr(names().fetch_priority.get(), n().low);
  for (py::handle s : symbols) {
    py::object priority = get_or(priorities, s, low);
    entries.push_back({py::reinterpret_borrow<py::object>(s), attr(priority, n().value)});
  }
  // The host's `<` on the values, as sorted() compares keys.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int lt = PyObject_RichCompareBool(a.rank.ptr(), b.rank.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return lt == 1;
  });
  std::vector<py::object> order;
  order.reserve(entries.size());
  for (Entry& e : entries) order.push_back(std::move(e.symbol));
  return order;
}

double pause_seconds(py::handle self) {
  return host_number(attr(self, n().interval).ptr(), "_current_interval_ms").real() / 1000.0;
}

// One pass: every symbol fetched once in priority order, each followed by the pause.
nv::Task<void> run_pass(py::handle self) {
  std::vector<py::object> order = pass_order(self);
  if (order.empty()) {
    py::object idle = sleep_for(kEmptyPause);
    co_await std::move(idle);
    co_return;
  }
  for (const py::object& symbol : order) {
    if (!truthy_attr(self, n().is_running)) break;
    py::object fetching = self.attr("fetch_price")(symbol, py::arg("use_cache") = false);
    co_await std::move(fetching);
    py::object pause = sleep_for(pause_seconds(self));
    co_await std::move(pause);
  }
}

// A cancellation while a pass waits ends the loop normally; the pause after
// a failed pass is outside that rule, so a cancellation there ends the task
// as cancelled.
nv::Task<void> fetch_loop(py::handle self) {
  log_at(nv::LogLevel::info, "Starting price fetch loop");
  while (truthy_attr(self, n().is_running)) {
    std::exception_ptr failure;
    bool cancelled = false;
    try {
      nv::Task<void> pass = run_pass(self);
      co_await std::move(pass);
    } catch (py::error_already_set& e) {
      if (e.matches(cancelled_error())) {
        cancelled = true;
      } else if (nv::is_ordinary_error(e)) {
        failure = std::current_exception();
      } else {
        throw;
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (cancelled) break;
    if (failure) {
      log_error_with_trace("Error in fetch loop: " + caught_text(failure), failure);
      py::object pause = sleep_for(kErrorPause);
      co_await std::move(pause);
    }
  }
  log_at(nv::LogLevel::info, "Price fetch loop stopped");
}

nv::Task<void> start(py::handle self) {
  if (truthy_attr(self, n().is_running)) {
    log_at(nv::LogLevel::warning, "Fetch queue already running");
    co_return;
  }
  set_attr(self, n().is_running, py::bool_(true));
  py::object task = nv::spawn_task(call_method(self, n().fetch_loop));
  set_attr(self, n().fetch_task, task);
  log_at(nv::LogLevel::info, "Price fetch queue started");
}

nv::Task<void> stop(py::handle self) {
  if (!truthy_attr(self, n().is_running)) co_return;
  set_attr(self, n().is_running, py::bool_(false));
  py::object task = attr(self, n().fetch_task);
  if (!task.is_none()) {
    nv::Task<py::object> ending = nv::cancel_and_wait(task);
    py::object failed = co_await std::move(ending);
    // The loop ended with an error of its own (not a cancellation): it
    // reaches the caller, as awaiting the task would raise it.
    if (!failed.is_none()) nv::raise_instance(failed);
  }
  log_at(nv::LogLevel::info, "Price fetch queue stopped");
}

// ---- statistics ----------------------------------------------------------------------

py::dict get_stats(py::handle self) {
  py::object stats = attr(self, n().stats);
  py::dict out = py::reinterpret_steal<py::dict>(nv::steal(PyDict_New()).release());
  if (PyDict_Update(out.ptr(), stats.ptr()) != 0) throw py::error_already_set();
  out[n().active_tickers] = length(attr(self, n().tickers));
  out[n().cached_prices] = length(attr(self, n().price_cache));
  out[n().current_interval_ms] = attr(self, n().interval);
  out[n().available] = call_method(attr(self, n().token_bucket), n().available_tokens);
  return out;
}

// ---- the class -----------------------------------------------------------------------

template <class T>
py::object coroutine(nv::Task<T> task, const char* qualname, py::handle self) {
  return nv::to_python(std::move(task).named(qualname).owned_by(py::reinterpret_borrow<py::object>(self)));
}

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

}  // namespace

void add_fetch_queue(py::module_& m) {
  ensure_datetime_api();
  // The defaults that name the module's own enumeration.
  py::dict scope;
  scope["FetchPriority"] = m.attr("FetchPriority");
  py::object cls =
      nv::ClassBuilder(m, kClass)
          .doc("Polls the prices of a changing set of symbols one at a time, in priority order, within\n"
               "a budget of max_rpm requests a minute; every update is cached and handed to the callbacks.")
          .init("(self, data_service, *, max_rpm=100, safety_buffer=1.1, batch_size=1, cache_ttl_seconds=30, "
                "enable_batching=False)",
                init_queue)
          .method("add_ticker", "(self, symbol, priority=FetchPriority.MEDIUM)", add_ticker,
                  "Adds a symbol, or gives it a new priority.", scope)
          .method("remove_ticker", "(self, symbol)", remove_ticker,
                  "Stops polling a symbol and drops its cached update.")
          .method("set_tickers", "(self, symbols, priority=FetchPriority.MEDIUM)", set_tickers,
                  "Replaces the symbol set; every symbol gets `priority`. The cache is kept.\n\n"
                  "symbols: the tickers to poll.\n"
                  "priority: a FetchPriority; higher priorities are fetched first.", scope)
          .method("_update_fetch_interval", "(self)", update_fetch_interval)
          .method("get_cached_price", "(self, symbol)",
                  [](py::handle self, py::handle symbol) { return get_cached_price(self, symbol); },
                  "The cached update of a symbol while it is fresh, else None.")
          .method(
              "fetch_price", "(self, symbol, use_cache=True)",
              [](py::handle self, py::handle symbol, bool use_cache) {
                return coroutine(fetch_price(self, borrow(symbol), use_cache), "PriceFetcherQueue.fetch_price", self);
              },
              "Awaitable: the symbol's update (from the cache when fresh and `use_cache`), or None.")
          .method("_fetch_loop", "(self)",
                  [](py::handle self) { return coroutine(fetch_loop(self), "PriceFetcherQueue._fetch_loop", self); })
          .method("start", "(self)",
                  [](py::handle self) { return coroutine(start(self), "PriceFetcherQueue.start", self); },
                  "Awaitable: starts the polling task on the running loop.")
          .method("stop", "(self)",
                  [](py::handle self) { return coroutine(stop(self), "PriceFetcherQueue.stop", self); },
                  "Awaitable: cancels the polling task and waits for its end.")
          .method("register_callback", "(self, callback)",
                  [](py::handle self, py::handle callback) {
                    call_method(attr(self, n().update_callbacks), n().append, callback);
                  },
                  "Calls `callback(update)` with every new update.")
          .method("get_stats", "(self)", [](py::handle self) { return get_stats(self); },
                  "The counters, then active_tickers, cached_prices, current_interval_ms, available_tokens.")
          .build();
  g_own_get_cached_price = py::object(cls.attr("get_cached_price")).release().ptr();
  m.attr(kClass) = cls;
  m.attr("_TOKEN_WAIT_SECONDS") = 10.0;
}

}  // namespace qorvex::data::price_poller
