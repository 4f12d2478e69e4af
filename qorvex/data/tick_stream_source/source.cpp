// TickStreamSource: construction, start and stop, callbacks, queries and
// history seeding. Its state lives in real instance attributes (the engine
// reads `_latest_prices` and `mode` directly); the tick intake writes them.
#include <Python.h>

#include <exception>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "source.hpp"

namespace qorvex::data::tick_stream_source {

const nv::Logger& log() {
  static const nv::Logger* l = new nv::Logger(nv::Logger::module_attribute(kModule));
  return *l;
}

// One instance for the whole module, never freed. Module init, init_shard and init_source fill it
// during the import; own_intake_source later compares handlers with the class and function kept
// here.
Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

namespace {

constexpr long kMaxSubsPerShard = 20;
constexpr long kMaxShards = 5;

// init_source binds these, so it must have run before the first source is built. The constructor,
// source_start and seed_historical_bars ask get() on every call rather than keep its result.
nv::PatchPoint settings_point, bar_builder_point, shard_point, trading_mode_point, aggregated_bar_point;

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

// Names that differ only in case collapse into one entry: "abc" and "ABC" give a set of one. None
// gives an empty set.
py::object upper_set(py::handle symbols) {
  py::set out;
  if (!symbols.is_none())
    for (py::handle s : symbols) out.add(s.attr("upper")());
  return out;
}

// The mode is checked before any attribute is set, so a refused mode leaves no half-filled source.
// The attributes set here are the state shared by start, stop, the queries and the tick intake.
void init_source_object(py::handle self, py::handle symbols, py::handle interval, py::handle max_history,
                        py::handle url, py::handle token, py::handle mode) {
  py::object modes = trading_mode_point.get();
  bool accepted = false;
  for (const char* name : {"LIVE", "WARM_START"}) {
    // Python's == may raise; the result is then -1 and must be thrown on, or the pending Python
    // error would surface at some later call.
    int r = PyObject_RichCompareBool(mode.ptr(), modes.attr(name).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    accepted = accepted || r == 1;
  }
  if (!accepted) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(mode.ptr(), nullptr));
    if (!text) throw py::error_already_set();
    nv::raise_value_error("TickStreamSource only supports LIVE and WARM_START modes, got " + text.cast<std::string>());
  }
  py::object user_symbols = upper_set(nv::is_truthy(symbols) ? symbols : py::handle(Py_None));
  set(self, "user_symbols", user_symbols);
  set(self, "interval_minutes", interval);
  set(self, "token", token);
  py::object address;
  if (nv::is_truthy(url)) {
    address = py::reinterpret_borrow<py::object>(url);
  } else {
    py::object base = settings_point.get().attr("resolve_backend_ws_base")(py::arg("paper") = true);
    address = py::str(py::str(base).cast<std::string>() + "/ws/market");
  }
  set(self, "websocket_url", address);
  set(self, "mode", mode);
  // Read once per construction, so a later change of the variable does not reach this source.
  // Unset counts as "1" and turns virtual ticks on; " Yes " is trimmed and lowered to "yes" and
  // does too, while "off" does not.
  py::object env = py::module_::import("os").attr("environ").attr("get")("VELQUIN_VIRTUAL_TICKS", "1");
  py::object flag = py::str(env).attr("strip")().attr("lower")();
  bool on = false;
  for (const char* v : {"1", "true", "yes", "on"}) on = on || py::str(v).equal(flag);
  set(self, "enable_virtual_ticks", py::bool_(on));
  set(self, "_shards", py::list());
  set(self, "_running", py::bool_(false));
  set(self, "_aggregator", bar_builder_point.get()(py::arg("interval_minutes") = interval,
                                                   py::arg("max_history") = max_history));
  set(self, "_bar_close_callbacks", py::list());
  set(self, "_error_callbacks", py::list());
  set(self, "_latest_prices", py::dict());
  set(self, "_mtm_marks", py::dict());
  set(self, "_raw_tick_callbacks", py::list());
  const long count = static_cast<long>(py::len(user_symbols));
  // 5 * 20 = 100, so 100 symbols pass silently and 101 log the warning. Nothing is cut:
  // user_symbols keeps them all and source_start passes them all to its one shard.
  if (count > kMaxShards * kMaxSubsPerShard) {
    log().warning("Symbol count (" + std::to_string(count) + ") exceeds max capacity (" +
                  std::to_string(kMaxShards * kMaxSubsPerShard) + "). Some symbols may not be subscribed.");
  }
  py::object mode_text = py::reinterpret_steal<py::object>(PyObject_Format(mode.ptr(), nullptr));
  if (!mode_text) throw py::error_already_set();
  log().info("TickStreamSource initialized: mode=" + mode_text.cast<std::string>() +
             ", symbols=" + std::to_string(count));
}

// stop(): the source is stopped and holds no shard afterwards, even when a
// shard's stop fails (that error still reaches the caller).
nv::Task<void> source_stop(py::object self) {
  set(self, "_running", py::bool_(false));
  // A py::list made from a list is that same list, not a copy, so the clear() below empties this
  // one as well.
  py::list shards(self.attr("_shards"));
  std::exception_ptr failure;
  try {
    if (py::len(shards) > 0) {
      py::list stops;
      for (py::handle s : shards) stops.append(s.attr("stop")());
      co_await py::module_::import("asyncio").attr("gather")(*stops);
    }
  } catch (...) {
    // A cancellation arrives here too. It is held back until the list is cleared, then thrown on,
    // and the closing log line is not reached.
    failure = std::current_exception();
  }
  self.attr("_shards").attr("clear")();
  if (failure) std::rethrow_exception(failure);
  log().info("All WebSocket shards stopped");
}

nv::Task<void> source_start(py::object self) {
  // _running is set before the first await, so a second start made while the first is still
  // connecting returns here and opens no second shard.
  if (nv::is_truthy(self.attr("_running"))) co_return;
  set(self, "_running", py::bool_(true));
  // user_symbols is a set, so this makes a new list: symbols added later by add_symbols do not
  // appear in the one the shard holds.
  py::list symbols(self.attr("user_symbols"));
  log().info("Starting backend market WebSocket for " + std::to_string(py::len(symbols)) + " symbols");
  // C++ forbids co_await inside a catch handler. The handler below therefore only records what
  // happened, and the cleanup that has to await runs after it.
  std::optional<py::error_already_set> failure;
  std::exception_ptr cancelled;
  try {
    py::object shard = shard_point.get()(
        py::arg("shard_id") = 0, py::arg("symbols") = symbols, py::arg("websocket_url") = self.attr("websocket_url"),
        py::arg("message_handler") = self.attr("_handle_shard_message"), py::arg("token") = self.attr("token"),
        py::arg("enable_virtual_ticks") = self.attr("enable_virtual_ticks"));
    // Appended before its start is awaited, so that source_stop finds the shard when the start
    // fails or is cancelled halfway.
    self.attr("_shards").attr("append")(shard);
    co_await shard.attr("start")();
    // The shard's receive task can run during this tenth of a second. A cancellation here, with
    // the connection already open, still takes the cleanup path below.
    co_await py::module_::import("asyncio").attr("sleep")(0.1);
  } catch (py::error_already_set& e) {
    if (nv::is_ordinary_error(e)) {
      failure.emplace(std::move(e));
    } else {
      cancelled = std::current_exception();
    }
  }
  if (cancelled) {
    // A cancelled start leaves nothing open behind: the shard it opened is
    // stopped and a later start begins afresh.
    std::exception_ptr during_stop;
    try {
      co_await source_stop(self);
    } catch (...) {
      // An error of the cleanup is dropped, because it would otherwise replace the cancellation
      // and the awaiting task would not end as cancelled.
      during_stop = std::current_exception();
    }
    std::rethrow_exception(cancelled);
  }
  if (failure) {
    // Stopping first sets _running back to false, so start can be tried again after the error. The
    // ConnectionError carries the shard's own error as its cause.
    co_await source_stop(self);
    nv::raise_from(*failure, PyExc_ConnectionError, "Failed to start WebSocket shards: " + nv::error_text(*failure));
  }
}

bool connected(py::handle self) {
  // Both flags count. A shard clears its running flag when the stream closes or fails, while the
  // source's _running stays true; is_connected is then false, yet start returns at once until stop
  // has been called.
  if (!nv::is_truthy(self.attr("_running"))) return false;
  for (py::handle s : self.attr("_shards"))
    if (nv::is_truthy(s.attr("running"))) return true;
  return false;
}

void add_symbols(py::handle self, py::handle symbols) {
  py::object user = self.attr("user_symbols");
  py::object fresh = upper_set(symbols);
  // With "ABC" held, adding "abc" and "xyz" leaves only "XYZ" as fresh. The subtraction returns a
  // new reference, hence the steal, or null with the Python error set.
  fresh = py::reinterpret_steal<py::object>(PyNumber_Subtract(fresh.ptr(), user.ptr()));
  if (!fresh) throw py::error_already_set();
  if (py::len(fresh) == 0) return;
  log().warning("Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended.");
  user.attr("update")(fresh);
}

// A new dict with the map's items (py::dict(x) of a dict would be x itself).
py::object copy_map(py::handle map) {
  if (PyDict_Check(map.ptr())) return nv::steal(PyDict_Copy(map.ptr()));
  return py::module_::import("builtins").attr("dict")(map);
}

py::object latest_prices(py::handle self, py::handle symbols) {
  py::object latest = self.attr("_latest_prices");
  if (!nv::is_truthy(symbols)) return copy_map(latest);
  py::dict out;
  // With ABC at 101.5 in the map, asking for "abc" and "xyz" gives {"abc": 101.5}: the unknown
  // ticker is left out without an error.
  for (py::handle s : symbols) {
    py::object key = s.attr("upper")();
    int has = PySequence_Contains(latest.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) out[s] = latest[key];
  }
  return out;
}

py::object latest_price(py::handle self, py::handle symbol) {
  return self.attr("_latest_prices").attr("get")(symbol.attr("upper")());
}

// A value of a record: the first of the keys whose value is there and
// truthy, else the value of the last key as it is (seeded timestamps) or None.
py::object first_value(py::handle record, std::initializer_list<const char*> keys, bool last_as_is) {
  py::object get = record.attr("get");
  py::object v;
  for (const char* k : keys) {
    v = get(k);
    // A false value falls through to the next key: {"open": 0, "Open": 12.5} gives 12.5, while
    // {"open": 0} alone gives None.
    if (nv::is_truthy(v)) return v;
  }
  return last_as_is ? v : py::object(py::none());
}

// Bars keep the order of the records; nothing is sorted here. The list is handed over in one call
// at the end, so an error in one record, such as unreadable time text, leaves the history
// untouched.
void seed_historical_bars(py::handle self, py::handle symbol, py::handle records) {
  py::object upper = symbol.attr("upper")();
  py::object make_bar = aggregated_bar_point.get();
  py::object parse = py::module_::import("dateutil.parser").attr("parse");
  py::list bars;
  for (py::handle record : records) {
    py::object ts = first_value(record, {"timestamp", "Date", "ts"}, true);
    if (ts && PyUnicode_Check(ts.ptr())) ts = parse(ts);
    py::object open = first_value(record, {"open", "Open"}, false);
    py::object high = first_value(record, {"high", "High"}, false);
    py::object low = first_value(record, {"low", "Low"}, false);
    py::object close = first_value(record, {"close", "Close", "price"}, false);
    py::object volume = first_value(record, {"volume", "Volume"}, false);
    // first_value gives None both for a missing volume and for a volume of 0, so either ends as 0
    // here and does not cause the record to be skipped.
    if (!volume || volume.is_none()) volume = py::int_(0);
    bool complete = true;
    // A price of 0 counts as missing: a record with a low of 0 is skipped even if its other values
    // are there. The null test comes first, so is_truthy only sees real objects.
    for (const py::object* v : {&ts, &open, &high, &low, &close}) complete = complete && *v && nv::is_truthy(*v);
    if (!complete) continue;
    // Text was parsed above, so this handles other types, such as a date, whose ISO text is read
    // back as midnight of that day.
    if (!nv::is_datetime(ts)) ts = nv::fromisoformat_310_py(py::str(ts));
    bars.append(make_bar(py::arg("symbol") = upper, py::arg("timestamp") = ts,
                         py::arg("open") = nv::to_float(open), py::arg("high") = nv::to_float(high),
                         py::arg("low") = nv::to_float(low), py::arg("close") = nv::to_float(close),
                         py::arg("volume") = nv::to_int64(volume), py::arg("trades") = 0));
  }
  self.attr("_aggregator").attr("seed_history")(upper, bars);
  log().info("✅ Seeded " + std::to_string(py::len(bars)) + " historical bars for " + py::str(symbol).cast<std::string>() +
             " from qorvex_toolkit library (separate installation). Strategy can now evaluate immediately.");
}

// The intake's steps as coroutines (none of them waits).
nv::Task<void> intake_step(void (*step)(py::handle, py::handle), py::object self, py::object arg) {
  // self and arg are taken by value, so the coroutine frame holds a reference to both; with
  // handles the objects could be gone by the time the step runs.
  step(self, arg);
  co_return;
}

}  // namespace

// The patch points are bound first, as the default mode is fetched through one of them. The refs
// are filled last, since they need the finished class.
void init_source(py::module_& m) {
  settings_point = nv::PatchPoint::bind(m, "settings", "qorvex.config");
  bar_builder_point = nv::PatchPoint::bind(m, "BarBuilder", "qorvex.data.bar_builder");
  aggregated_bar_point = nv::PatchPoint::bind(m, "AggregatedBar", "qorvex.data.bar_builder");
  trading_mode_point = nv::PatchPoint::bind(m, "TradingMode", "qorvex.data.feed_mode");
  shard_point = nv::PatchPoint(m, "_WebSocketShard");
  m.attr("TickData") = py::module_::import("qorvex.data.bar_builder").attr("TickData");

  py::dict defaults;
  defaults["TradingMode"] = trading_mode_point.get();

  // Wraps a plain intake function as a method that returns an awaitable. Only the pointer to the
  // name is captured, so it has to be a string literal or live as long as the class.
  auto step = [](void (*fn)(py::handle, py::handle), const char* name) {
    return [fn, name](py::object self, py::object arg) {
      return nv::method_coroutine(intake_step(fn, self, std::move(arg)), name, self);
    };
  };

  py::object cls =
      nv::ClassBuilder(m, "TickStreamSource")
          .doc("Live market data of LIVE and WARM_START sessions: ticks from the backend stream, latest and "
               "mark-to-market prices, and interval-aligned bars with bar-close callbacks.")
          .attr("MAX_SUBS_PER_SHARD", kMaxSubsPerShard)
          .attr("MAX_SHARDS", kMaxShards)
          .init("(self, symbols=None, interval_minutes=15, max_bar_history=500, websocket_url=None, token=None, "
                "mode=TradingMode.LIVE)",
                init_source_object, {}, defaults)
          .method("start", "(self)",
                  [](py::object self) {
                    return nv::method_coroutine(source_start(self), "TickStreamSource.start", self);
                  },
                  "Opens the stream shards and starts receiving; await it. Raises ConnectionError when no shard "
                  "starts.")
          .method("stop", "(self)",
                  [](py::object self) {
                    return nv::method_coroutine(source_stop(self), "TickStreamSource.stop", self);
                  },
                  "Stops the shards and closes their connections; await it.")
          .property("is_connected", connected)
          .method("add_symbols", "(self, symbols)", add_symbols,
                  "Adds tickers to the symbols of the source (upper-cased); the running shards do not yet "
                  "subscribe to them, a restart does.\n\n"
                  "symbols: an iterable of tickers.")
          .method("on_bar_close", "(self, callback)",
                  [](py::handle self, py::handle callback) {
                    self.attr("_bar_close_callbacks").attr("append")(callback);
                  },
                  "Registers a function called with each bar as it closes.\n\n"
                  "callback: a callable taking one AggregatedBar; an error it raises is logged.")
          .method("on_raw_tick", "(self, callback)",
                  [](py::handle self, py::handle callback) {
                    self.attr("_raw_tick_callbacks").attr("append")(callback);
                  },
                  "Registers a function called with every tick received.\n\n"
                  "callback: a callable taking one TickData; an error it raises is logged.")
          .method("on_error", "(self, callback)",
                  [](py::handle self, py::handle callback) { self.attr("_error_callbacks").attr("append")(callback); },
                  "Registers a function for stream errors. It is kept for callers; the source reports its errors "
                  "in the log.\n\n"
                  "callback: a callable taking one exception.")
          .method("get_mtm_prices", "(self)", [](py::handle self) { return copy_map(self.attr("_mtm_marks")); },
                  "A new map from ticker to its mark-to-market price (PKR) from the stream's bid and ask.")
          .method("get_latest_prices", "(self, symbols=None)", latest_prices,
                  "A new map of the latest traded prices (PKR).\n\n"
                  "symbols: the tickers wanted (keys as given, looked up upper-cased; those without a price left "
                  "out); None or empty gives every ticker.")
          .method("get_latest_price", "(self, symbol)", latest_price,
                  "The latest traded price of a ticker (PKR), or None.\n\n"
                  "symbol: the ticker, any case.")
          .method("get_bar_history", "(self, symbol, bars=None)",
                  [](py::handle self, py::handle symbol, py::handle bars) {
                    return self.attr("_aggregator").attr("get_history")(symbol, bars);
                  },
                  "The closed bars of a ticker, oldest first, as AggregatedBar records.\n\n"
                  "symbol: the ticker.\n"
                  "bars: the number of most recent bars; None gives every bar kept.")
          .method("seed_historical_bars", "(self, symbol, historical_data, interval_minutes=None)",
                  [](py::handle self, py::handle symbol, py::handle historical_data, py::handle interval_minutes) {
                    seed_historical_bars(self, symbol, historical_data);
                  },
                  "Seeds a ticker's bar history from earlier bars, so a strategy can evaluate at once.\n\n"
                  "symbol: the ticker (upper-cased).\n"
                  "historical_data: records (dicts) with a time under 'timestamp', 'Date' or 'ts' (datetime or "
                  "ISO text) and 'open', 'high', 'low', 'close' ('price') and 'volume' (or the capitalised keys); "
                  "incomplete records are skipped.\n"
                  "interval_minutes: the bars' length in minutes; not used (the source's own interval applies).")
          .method("_handle_shard_message", "(self, data)", step(intake_message, "TickStreamSource._handle_shard_message"))
          .method("_handle_backend_ticks", "(self, data)", step(intake_ticks, "TickStreamSource._handle_backend_ticks"))
          .method("_handle_backend_prices", "(self, data)",
                  step(intake_prices, "TickStreamSource._handle_backend_prices"))
          .method("_push_tick", "(self, tick)", step(push_tick_object, "TickStreamSource._push_tick"))
          .build();
  m.attr("TickStreamSource") = cls;
  refs().source_class = cls;
  // Taken from the class's __dict__ to get the plain function, because own_intake_source compares
  // it by identity with the function inside a bound method. A subclass that overrides the method
  // does not match, and its frames are decoded to Python objects instead.
  refs().handle_shard_message = cls.attr("__dict__")["_handle_shard_message"];
}

}  // namespace qorvex::data::tick_stream_source
