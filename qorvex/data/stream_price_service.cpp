// qorvex.data.stream_price_service: StreamPriceService, the delayed-data
// service QorvexService with its prices taken from the backend's market
// stream wherever the stream has them.
//
// The service owns one PSXStreamClient, started on demand in a daemon thread
// that runs a private event loop; lookups read the client's tick cache from
// the caller's own thread. Prices the stream lacks come from the client's own
// lookup (which falls back to the market-data REST service) and then from the
// delayed service's market-watch quote.
//
// The base class's operations and the service's own are reached through the
// instance (`super()` for the base `__init__` and `get_intraday`), so that
// overrides and replaced attributes are used as in Python.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::data {

namespace {

namespace py = pybind11;
namespace nv = qorvex::native;

constexpr const char* kModule = "qorvex.data.stream_price_service";

// The price keys of a market-watch quote, in the order they are tried, each
// with its upper-case twin.
struct PriceKey {
  const char* key;
  const char* upper;
};
constexpr PriceKey kPriceKeys[] = {{"current", "CURRENT"}, {"price", "PRICE"}, {"close", "CLOSE"}, {"last", "LAST"}};

// How long stop() waits for the client's stop, in seconds (the module's
// _STOP_TIMEOUT_SECONDS, read at each stop).
constexpr int kStopTimeoutSeconds = 5;

const nv::Logger& log() {
  static const nv::Logger* logger = new nv::Logger(kModule);
  return *logger;
}

// Names read at each use, and the objects made once when the module loads
// (kept for the process).
struct Names {
  nv::PatchPoint client_class;  // PSXStreamClient
  nv::PatchPoint stop_timeout;  // _STOP_TIMEOUT_SECONDS
  PyObject* service_class = nullptr;  // StreamPriceService, for super()
  PyObject* run_ws = nullptr;         // the stream thread's body
  PyObject* end_stream = nullptr;     // the end request run on a stream loop
};
Names& names() {
  static Names n;
  return n;
}

py::module_ asyncio() { return py::module_::import("asyncio"); }

py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// `key in container`.
bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }

bool equals_zero(py::handle value) {
  int r = PyObject_RichCompareBool(value.ptr(), py::float_(0.0).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object upper(py::handle text) { return obj(text).attr("upper")(); }

// Runs `f` as a handler of any error does: the text of an ordinary error it
// raised (an Exception of the host, or a C++ exception), nothing when it
// raised none. Cancellation, KeyboardInterrupt and SystemExit pass through.
template <class F>
std::optional<std::string> failure_of(F&& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    return nv::error_text(e);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// super(StreamPriceService, self): the base class's operations as the
// instance's class order finds them.
py::object base_of(py::handle self) {
  return py::module_::import("builtins").attr("super")(py::handle(names().service_class), self);
}

// ---- the stream thread -----------------------------------------------------------------------

// A stream loop runs on its own thread only, so the end request (a callback
// run on that loop) and the thread's body meet in this thread's state
// without a lock.
struct StreamThreadState {
  bool running_forever = false;  // the loop runs until it is stopped
  bool end_requested = false;    // asked to end before it got there
};
thread_local StreamThreadState stream_state;

// Run on the stream loop when stop() is done with it: a loop that runs
// until stopped is stopped; a thread still starting its client ends as soon
// as the start is over.
void end_stream(py::handle loop) {
  if (stream_state.running_forever) {
    loop.attr("stop")();
  } else {
    stream_state.end_requested = true;
  }
}

void log_thread_failure(const py::error_already_set& e) {
  log().exception("Stream thread failed: " + nv::error_text(e), e);
}

// The loop's work wound down before it closes: the client stopped when it
// still runs (a start that was still connecting when the end was asked for),
// the tasks left given the stop's time-out to end on their own (a receive
// loop that finds its client stopped closes its connection), then, as
// asyncio.run does, what still runs cancelled and awaited, and the
// asynchronous generators and the default executor shut down.
void wind_down(py::handle client, py::handle loop) {
  py::module_ aio = asyncio();
  if (nv::is_truthy(client.attr("is_running"))) loop.attr("run_until_complete")(client.attr("stop")());
  py::object left = aio.attr("all_tasks")(loop);
  if (nv::is_truthy(left)) {
    loop.attr("run_until_complete")(
        aio.attr("wait")(left, py::arg("timeout") = names().stop_timeout.get()));
  }
  py::tuple running(aio.attr("all_tasks")(loop));
  if (py::len(running) > 0) {
    for (py::handle task : running) task.attr("cancel")();
    loop.attr("run_until_complete")(aio.attr("gather")(*running, py::arg("return_exceptions") = true));
  }
  loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
  loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
}

// The body of the stream thread of one start, with that start's client,
// loop and upper-cased symbols: the loop made current, the client's start
// run to its end, then the loop run until stop() ends it; then the loop is
// wound down and closed. An error of the first two steps ends the thread
// and leaves the loop as it is (a submitted stop then waits in vain).
void run_ws(py::handle client, py::handle loop, py::handle symbols) {
  py::module_ aio = asyncio();
  try {
    aio.attr("set_event_loop")(loop);
    loop.attr("run_until_complete")(client.attr("start")(py::arg("symbols") = symbols));
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log_thread_failure(e);
    return;
  }
  try {
    if (!stream_state.end_requested) {
      stream_state.running_forever = true;
      loop.attr("run_forever")();
      stream_state.running_forever = false;
    }
    wind_down(client, loop);
  } catch (py::error_already_set& e) {
    stream_state.running_forever = false;
    if (!nv::is_ordinary_error(e)) throw;
    log_thread_failure(e);
  }
  try {
    aio.attr("set_event_loop")(py::none());
    loop.attr("close")();
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log_thread_failure(e);
  }
}

// ---- start and stop ------------------------------------------------------------------------

// The fields of an idle service (after stop or a failed start); _ws_loop
// and _subscribed_symbols are kept.
void reset_stream_fields(py::handle self) {
  py::setattr(self, "ws_client", py::none());
  py::setattr(self, "_ws_started", py::bool_(false));
}

void start_failed(py::handle self, const std::string& error) {
  log().warning("Failed to start WebSocket client: " + error + ". Will use REST API fallback.");
  reset_stream_fields(self);
}

// A first start (or one after stop or after a failed start): a new client, a
// new loop and a new daemon thread running them. Everything that can fail on
// the given symbols is done before the thread starts, so that a failed start
// leaves no thread behind; a loop that no thread ran is closed.
void start_stream(py::handle self, py::handle symbols) {
  py::object client = names().client_class();
  py::setattr(self, "ws_client", client);
  py::object loop = asyncio().attr("new_event_loop")();
  py::setattr(self, "_ws_loop", loop);
  py::list upper_symbols;
  Py_ssize_t count = 0;
  try {
    for (py::handle s : obj(symbols)) upper_symbols.append(upper(s));
    count = PyObject_Length(symbols.ptr());
    if (count < 0) throw py::error_already_set();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = py::handle(names().run_ws),
                                            py::arg("args") = py::make_tuple(client, loop, upper_symbols),
                                            py::arg("daemon") = true);
    thread.attr("start")();
  } catch (...) {
    try {
      loop.attr("close")();
    } catch (py::error_already_set&) {
      // The start's own error is the one reported.
    }
    throw;
  }
  py::setattr(self, "_ws_started", py::bool_(true));
  py::setattr(self, "_subscribed_symbols", py::set(upper_symbols));
  log().info("✅ WebSocket client started for " + std::to_string(count) + " symbols");
}

// A later call: the symbols not handed to the stream yet are recorded with
// the client and in _subscribed_symbols.
void add_new_symbols(py::handle self, py::handle symbols) {
  py::set given;
  for (py::handle s : obj(symbols)) given.add(upper(s));
  py::object known = self.attr("_subscribed_symbols");
  py::object fresh = nv::steal(PyNumber_Subtract(given.ptr(), known.ptr()));
  if (!nv::is_truthy(fresh)) return;
  py::object client = self.attr("ws_client");
  for (py::handle s : fresh) {
    if (!client.is_none()) client.attr("add_symbol")(s);
  }
  self.attr("_subscribed_symbols").attr("update")(fresh);
}

void ensure_websocket(py::handle self, py::handle symbols) {
  if (nv::is_truthy(self.attr("_ws_started"))) {
    add_new_symbols(self, symbols);
    return;
  }
  if (auto error = failure_of([&] { start_stream(self, symbols); })) start_failed(self, *error);
}

// Asks the stream loop to end (when it is still open).
void end_stream_loop(py::handle loop) {
  if (loop.is_none() || nv::is_truthy(loop.attr("is_closed")())) return;
  loop.attr("call_soon_threadsafe")(py::handle(names().end_stream), loop);
}

// The client's stop, submitted to its loop and waited for (the GIL released
// by the wait), then the loop's end. A stop that is still running at the
// time-out keeps its loop.
void stop_client(py::handle self, py::handle client) {
  py::object loop = self.attr("_ws_loop");
  if (!loop.is_none() && nv::is_truthy(client.attr("is_running"))) {
    py::object stopping = asyncio().attr("run_coroutine_threadsafe")(client.attr("stop")(), loop);
    std::optional<py::error_already_set> failure;
    try {
      stopping.attr("result")(names().stop_timeout.get());
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      failure = std::move(e);
    }
    if (failure) {
      if (nv::is_truthy(stopping.attr("done")())) end_stream_loop(loop);
      throw *failure;
    }
  }
  log().info("WebSocket client stopped");
  end_stream_loop(loop);
}

void stop(py::handle self) {
  py::object client = self.attr("ws_client");
  if (client.is_none()) return;
  std::optional<std::string> error;
  try {
    error = failure_of([&] { stop_client(self, client); });
  } catch (...) {
    reset_stream_fields(self);
    throw;
  }
  if (error) log().warning("Error stopping WebSocket client: " + *error);
  reset_stream_fields(self);
}

// ---- prices ---------------------------------------------------------------------------------

// float() of a quote's value: a text without its "," separators, read as the
// host reads a number text; any other value through the host's float().
// Nothing when the value does not read as a number or cannot be converted.
std::optional<double> quote_number(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    std::string text = nv::utf8_pass(value);
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    try {
      return nv::parse_float(text);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }
  try {
    return nv::to_float(value);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return std::nullopt;
    throw;
  }
}

// The price of a market-watch quote: the first of its price keys whose value
// converts (the upper-case key stands in for an empty entry).
py::object quote_price(py::handle quote) {
  py::object get = obj(quote).attr("get");
  for (const PriceKey& k : kPriceKeys) {
    py::object value = get(k.key);
    if (!nv::is_truthy(value)) value = get(k.upper);
    if (value.is_none()) continue;
    if (std::optional<double> price = quote_number(value)) return py::float_(*price);
  }
  return py::none();
}

py::object get_current_price(py::handle self, py::handle symbol) {
  py::object client = self.attr("ws_client");
  if (!client.is_none()) {
    py::object price = client.attr("get_price")(upper(symbol));
    if (!price.is_none()) return price;
  }
  py::object price = py::none();
  std::optional<std::string> error = failure_of([&] {
    py::object quote = self.attr("get_market_watch_quote")(symbol);
    if (nv::is_truthy(quote)) price = quote_price(quote);
  });
  if (error) log().error("Failed to get price for " + text_of(symbol) + ": " + *error);
  return price;
}

py::dict get_latest_prices(py::handle self, py::handle symbols) {
  py::dict prices;
  self.attr("ensure_websocket")(symbols);
  py::object client = self.attr("ws_client");
  if (!client.is_none()) {
    py::object stream_prices = client.attr("get_cached_prices")();
    for (py::handle s : obj(symbols)) {
      py::object key = upper(s);
      if (contains(stream_prices, key)) prices[s] = stream_prices[key];
    }
  }
  py::list missing;
  for (py::handle s : obj(symbols)) {
    if (!prices.contains(s)) missing.append(s);
  }
  for (py::handle s : missing) {
    py::object price = self.attr("get_current_price")(s);
    if (!price.is_none() && !equals_zero(price)) prices[s] = price;
  }
  return prices;
}

// The base rows with the last one brought up to date from the stream: its
// price, and its time as an aware UTC date-time (the engine reads a time
// without a zone as UTC). `interval` and `limit` have no effect.
py::object get_intraday(py::handle self, py::handle symbol, py::handle /*interval*/, py::handle /*limit*/,
                        py::dict kwargs) {
  py::object data = base_of(self).attr("get_intraday")(symbol, **kwargs);
  py::object client = self.attr("ws_client");
  if (client.is_none() || !PyList_Check(data.ptr()) || PyList_GET_SIZE(data.ptr()) == 0) return data;
  py::object latest = client.attr("get_price")(upper(symbol));
  if (latest.is_none() || equals_zero(latest)) return data;
  py::object last = obj(PyList_GET_ITEM(data.ptr(), PyList_GET_SIZE(data.ptr()) - 1));
  const char* price_key = contains(last, "close") ? "close" : "Close";
  const char* time_key = contains(last, "ts") ? "ts" : contains(last, "time") ? "time" : "Date";
  if (contains(last, price_key)) last[py::str(price_key)] = latest;
  if (contains(last, time_key)) last[py::str(time_key)] = nv::now_py("UTC");
  log().debug([&] { return "Updated " + text_of(symbol) + " latest price with WebSocket: " + text_of(latest); });
  return data;
}

// ---- construction --------------------------------------------------------------------------

void construct(py::handle self, py::tuple args, py::dict kwargs) {
  base_of(self).attr("__init__")(*args, **kwargs);
  py::setattr(self, "ws_client", py::none());
  py::setattr(self, "_ws_loop", py::none());
  py::setattr(self, "_ws_started", py::bool_(false));
  py::setattr(self, "_subscribed_symbols", py::set());
  log().info("StreamPriceService initialized (WebSocket-first with REST fallback)");
}

py::object make_class(py::module_& m, py::handle base) {
  return nv::ClassBuilder(m, "StreamPriceService")
      .base(base)
      .doc("The delayed-data service with stream-first prices: prices come from the backend's market stream "
           "(started on demand in a daemon thread with an event loop of its own), then from the stream "
           "client's REST lookup, then from the market-watch quote. Deprecated with QorvexService.")
      .init("(self, *args, **kwargs)", construct, "Everything given goes to QorvexService; nothing is started.")
      .method("ensure_websocket", "(self, symbols)", ensure_websocket,
              "Starts the stream with the symbols the first time (a failed start is logged); later calls only "
              "record new symbols with the client.")
      .method("get_current_price", "(self, symbol)", get_current_price,
              "The stream client's price of the symbol when the stream is started, else the market-watch "
              "quote's price; None when neither has one.")
      .method("get_intraday", "(self, symbol, interval='1m', limit=None, **kwargs)", get_intraday,
              "QorvexService.get_intraday with the further keywords; the last record's close and time brought "
              "up to date from the stream.\n\n"
              "symbol: the ticker.\n"
              "interval, limit: accepted for callers of other sources; they have no effect.\n"
              "kwargs: passed on to QorvexService.get_intraday (lookback_days, use_cache).")
      .method("get_latest_prices", "(self, symbols)", get_latest_prices,
              "{symbol as given: price}: the stream's cached prices first, get_current_price for the rest; a "
              "symbol without a price is left out. Starts the stream.\n\n"
              "symbols: an iterable of tickers.")
      .method("stop", "(self)", stop,
              "Stops the stream client on its loop (waiting at most _STOP_TIMEOUT_SECONDS) and forgets it; "
              "a failure is logged.")
      .build();
}

}  // namespace

void load_module(py::module_& m) {
  py::object base = py::module_::import("qorvex.data.qorvex_service").attr("QorvexService");
  m.attr("QorvexService") = base;
  names().client_class = nv::PatchPoint::bind(m, "PSXStreamClient", "qorvex.data.stream_client");
  m.attr("logger") = log().get();
  m.attr("_STOP_TIMEOUT_SECONDS") = kStopTimeoutSeconds;
  names().stop_timeout = nv::PatchPoint(m, "_STOP_TIMEOUT_SECONDS");
  names().run_ws = nv::function("run_ws", "(client, loop, symbols)", run_ws, {}, kModule).release().ptr();
  names().end_stream = nv::function("end_stream", "(loop)", end_stream, {}, kModule).release().ptr();
  py::object cls = make_class(m, base);
  names().service_class = py::object(cls).release().ptr();
  m.attr("StreamPriceService") = cls;
  py::list all;
  all.append("StreamPriceService");
  m.attr("__all__") = all;
}

}  // namespace qorvex::data

PYBIND11_MODULE(stream_price_service, m) {
  pybind11::module_::import("qorvex._native");
  m.doc() = "StreamPriceService: the delayed-data service with prices from the backend's market stream first.";
  qorvex::data::load_module(m);
}
