// The cycle form's revaluation between cycles (_continuous_revaluation_loop):
// the held positions marked to market and every revaluation published to the
// dashboard's callback sinks, from live prices where it can and by polling
// the data service where it cannot.
//
// A run opens its own stream client. While that client is connected, the
// revaluations come from its tick callback `on_price_update`, at most one a
// second, at the cached prices of the client; the loop itself only wakes
// every 5 seconds to hand positions opened since to the client. While it is
// not connected, and for the rest of a run whose client could not be set up,
// each pass asks the data service for a quote of every held symbol and values
// a long (or flat) position at the bid and a short one at the ask.
//
// Everything runs on the loop thread: the client calls the tick callback from
// its receive task, between the loop's own suspension points, so the run's
// state, `_last_seen_price` and the portfolio are shared without locks.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine.hpp"
#include "revaluation.hpp"

#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// The stream client's class and the quote rules, read from their modules.
const nv::PatchPoint stream_client_class("qorvex.data.stream_client", "PSXStreamClient");
const nv::PatchPoint mark_to_market_price("qorvex.data.quote_spread", "mark_to_market_price");
const nv::PatchPoint synthetic_bid_ask_from_last("qorvex.data.quote_spread", "synthetic_bid_ask_from_last");

// At most one revaluation from ticks per second.
constexpr double kTickThrottleSeconds = 1.0;
// The pause of a pass while the stream delivers the prices.
constexpr double kStreamPassSeconds = 5.0;
// While the market is closed a pass pauses four intervals, at most this long.
constexpr double kClosedMarketMaxSeconds = 300.0;

constexpr const char* kLiveModeRefused =
    "ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket LIVE mode. Use "
    "_websocket_revaluation_loop() instead.";
constexpr const char* kLivePolling =
    "❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode! This should never happen. WebSocket should be "
    "the only data source. Stopping revaluation loop.";

// The state of one run, shared by the loop and its tick callback: the
// callback sees the loop's current values.
struct RunState {
  py::object ws_client = py::none();  // the run's stream client, or None
  bool use_websocket = true;          // false once the client could not be set up
  double last_revaluation = 0.0;      // wall-clock seconds of the callback's last revaluation
  // The quote rules, looked up when the run begins.
  py::object mark_to_market = py::none();
  py::object synthetic_pair = py::none();
};

// The client is let go however the run ends (a coroutine closed before its
// end included): the client's callback holds the state, so a state still
// holding the client would keep both alive.
struct ReleaseClient {
  std::shared_ptr<RunState> state;
  ~ReleaseClient() { state->ws_client = py::none(); }
};

double wall_seconds() { return static_cast<double>(nv::now_us()) / 1e6; }

PyObject* symbol_key() { return interned("symbol"); }

bool contains(py::handle container, py::handle item) {
  const int in = PySequence_Contains(container.ptr(), item.ptr());
  if (in < 0) throw py::error_already_set();
  return in == 1;
}

bool live_mode(py::handle self) {
  return self.attr("_trading_mode").equal(names().trading_mode.get().attr("LIVE"));
}

// The positions of the portfolio's summary; None when it has none.
py::object held_positions(py::handle self) {
  py::object summary = self.attr("portfolio").attr("get_summary")();
  return nv::attr_or(summary, "positions", py::none());
}

// The symbol's price in `prices` when it is a finite number above 0.
std::optional<double> usable_price_in(py::handle prices, py::handle symbol) {
  std::optional<py::object> value = find_key(prices, symbol.ptr());
  if (!value || value->is_none()) return std::nullopt;
  const double price = nv::to_float(*value);
  if (!usable_price(price)) return std::nullopt;
  return price;
}

// The portfolio revalued at `prices`, the prices kept as the last seen ones
// and the revaluation published, all at one moment.
void revalue_and_publish(py::handle self, const py::dict& prices) {
  py::object now = names().now_tz();
  self.attr("portfolio").attr("revalue_and_snapshot")(now, prices);
  self.attr("_last_seen_price").attr("update")(prices);
  self.attr("_publish_revaluation_update")(now, prices);
}

py::object interval_of(py::handle self) { return self.attr("config").attr("revaluation_interval"); }

// Awaits `task`; an ordinary error leaving it is handed back rather than
// raised (a C++ exception as the host error it stands for). Cancellation and
// interpreter exits pass.
nv::Task<std::optional<py::error_already_set>> ordinary_error_of(nv::Task<void> task) {
  std::optional<py::error_already_set> failure;
  try {
    co_await std::move(task);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    failure.emplace(std::move(e));
  } catch (const std::exception&) {
    nv::set_error_from_current_exception();
    failure.emplace();
  }
  co_return failure;
}

// ---------------------------------------------------------------------------
// The tick callback

// Every held position at the client's cached price, else at its last seen
// price; a position with neither is left out rather than valued at 0.
void on_price_update(py::handle self, RunState& state) {
  const double now_time = wall_seconds();
  if (now_time - state.last_revaluation < kTickThrottleSeconds) return;
  py::object positions = held_positions(self);
  if (!nv::is_truthy(positions)) return;
  py::object cached = state.ws_client.attr("get_cached_prices")();
  if (!nv::is_truthy(cached)) return;

  py::object last_seen = self.attr("_last_seen_price");
  py::dict position_prices;
  for (py::handle position : positions) {
    py::object symbol = item(position, symbol_key());
    std::optional<double> price = usable_price_in(cached, symbol);
    if (!price) price = usable_price_in(last_seen, symbol);
    if (price) position_prices[symbol] = py::float_(*price);
  }
  if (!position_prices.empty()) revalue_and_publish(self, position_prices);
  state.last_revaluation = now_time;
}

py::object tick_callback(py::handle self, std::shared_ptr<RunState> state) {
  auto on_tick = [engine = py::reinterpret_borrow<py::object>(self), state = std::move(state)](py::handle /*tick*/) {
    on_ordinary_error([&] { on_price_update(engine, *state); },
                      [](const py::error_already_set& e) {
                        log_lazy(nv::LogLevel::debug,
                                 [&] { return "Error in WebSocket callback: " + nv::error_text(e); });
                      });
  };
  return nv::function("TradingEngine._continuous_revaluation_loop.<locals>.on_price_update", "(tick)",
                      std::move(on_tick), "Revalues the held positions at the stream's cached prices.", kModule);
}

// ---------------------------------------------------------------------------
// The stream client

// The engine's symbols, then the held symbols they lack, in the order of the
// positions.
py::list symbols_to_track(py::handle self) {
  auto symbols = py::reinterpret_steal<py::list>(PySequence_List(py::object(self.attr("symbols")).ptr()));
  if (!symbols) throw py::error_already_set();
  py::object positions = held_positions(self);
  if (!nv::is_truthy(positions)) return symbols;
  for (py::handle position : positions) {
    py::object symbol = item(position, symbol_key());
    if (!contains(symbols, symbol)) symbols.append(symbol);
  }
  return symbols;
}

// Stops a client; its own failure is ignored.
nv::Task<void> stop_client(py::object client) {
  if (client.is_none()) co_return;
  try {
    py::object stopping = client.attr("stop")();
    co_await std::move(stopping);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
}

// Creates, registers and starts the run's client.
nv::Task<void> start_client(py::handle self, std::shared_ptr<RunState> state) {
  py::object client = stream_client_class();
  state->ws_client = client;
  client.attr("register_tick_callback")(tick_callback(self, state));
  py::list symbols = symbols_to_track(self);
  log_lazy(nv::LogLevel::info,
           [&] { return "🔌 Starting WebSocket for " + std::to_string(py::len(symbols)) + " symbols..."; });
  py::object starting = client.attr("start")("symbols"_a = symbols);
  py::object connected = co_await std::move(starting);
  if (nv::is_truthy(connected)) log_at(nv::LogLevel::info, "✅ WebSocket connected - real-time streaming active");
}

// A start that reports no connection keeps the client (the passes poll while
// it is not connected); a set-up that fails leaves the run polling, its
// client stopped and dropped.
nv::Task<void> set_up_client(py::handle self, std::shared_ptr<RunState> state) {
  nv::Task<std::optional<py::error_already_set>> setting_up = ordinary_error_of(start_client(self, state));
  std::optional<py::error_already_set> failure = co_await std::move(setting_up);
  if (!failure) co_return;

  log_lazy(nv::LogLevel::warning, [&] {
    return "WebSocket failed: " + nv::error_text(*failure) + ". Using REST fallback (traditional mode only).";
  });
  failure.reset();
  state->use_websocket = false;
  nv::Task<void> stopping = stop_client(state->ws_client);
  co_await std::move(stopping);
  state->ws_client = py::none();
}

// ---------------------------------------------------------------------------
// The passes

enum class PassEnd {
  next,  // the pass slept: the next pass at once
  wait,  // the stop-event wait, then the next pass
  stop,  // the loop ends
};

// How the pass ends, in `end`, and whether it has slept, in `slept` (a pass
// that fails after its sleep goes on at once all the same).
struct PassOutcome {
  PassEnd end = PassEnd::wait;
  bool slept = false;
};

// The pass's sleep: the next pass follows at once.
nv::Task<void> sleep_for(py::object seconds, PassOutcome& outcome) {
  py::object pause = names().sleep(std::move(seconds));
  co_await std::move(pause);
  outcome.slept = true;
  outcome.end = PassEnd::next;
}

// A quote of every held symbol valued for its side; a symbol whose quote
// cannot be had is valued at the synthetic side of its last seen price.
// Symbols without a usable price are left out.
py::dict polled_prices(py::handle self, py::handle positions, const RunState& state) {
  py::object service = self.attr("service");
  py::object last_seen = self.attr("_last_seen_price");
  PyObject* qty_key = interned("qty");
  py::str price_key("price");
  py::dict prices;
  for (py::handle position : positions) {
    py::object symbol = item(position, symbol_key());
    py::object qty_value = get_or(position, qty_key, py::none());
    const double qty = nv::is_truthy(qty_value) ? nv::to_float(qty_value) : 0.0;

    bool failed = false;
    on_ordinary_error(
        [&] {
          py::object quote = service.attr("get_price")(symbol);
          if (!nv::is_truthy(quote) || !contains(quote, price_key)) return;
          const double price = nv::to_float(state.mark_to_market(quote, "qty"_a = qty));
          if (usable_price(price)) prices[symbol] = py::float_(price);
        },
        [&](const py::error_already_set& e) {
          failed = true;
          log_lazy(nv::LogLevel::debug, [&] {
            return "Could not fetch " + nv::utf8_pass(py::str(symbol)) + ": " + nv::error_text(e);
          });
        });
    if (!failed) continue;

    std::optional<double> last = usable_price_in(last_seen, symbol);
    if (!last) continue;
    auto [bid, ask] = nv::unpack<2>(state.synthetic_pair(py::float_(*last)));
    const double side = nv::to_float(qty >= 0 ? bid : ask);
    if (usable_price(side)) prices[symbol] = py::float_(side);
  }
  return prices;
}

nv::Task<void> polling_pass(py::handle self, const RunState& state, PassOutcome& outcome) {
  if (live_mode(self)) {
    log_at(nv::LogLevel::error, kLivePolling);
    outcome.end = PassEnd::stop;
    co_return;
  }
  py::object positions = held_positions(self);
  if (!nv::is_truthy(positions)) {
    nv::Task<void> pause = sleep_for(interval_of(self), outcome);
    co_await std::move(pause);
    co_return;
  }
  py::object status = self.attr("_exchange_hours_service").attr("get_status")();
  if (!nv::is_truthy(status.attr("is_open"))) {
    const double seconds = std::min(nv::to_float(interval_of(self)) * 4, kClosedMarketMaxSeconds);
    nv::Task<void> pause = sleep_for(py::float_(seconds), outcome);
    co_await std::move(pause);
    co_return;
  }
  py::dict prices = polled_prices(self, positions, state);
  if (!prices.empty()) revalue_and_publish(self, prices);
}

// The pause of a pass while the client streams, then every held symbol the
// client does not list handed to it.
nv::Task<void> stream_pass(py::handle self, const RunState& state, PassOutcome& outcome) {
  nv::Task<void> pause = sleep_for(py::float_(kStreamPassSeconds), outcome);
  co_await std::move(pause);
  py::object positions = held_positions(self);
  if (nv::is_truthy(positions)) {
    for (py::handle position : positions) {
      py::object symbol = item(position, symbol_key());
      if (!contains(state.ws_client.attr("subscribed_symbols"), symbol)) state.ws_client.attr("add_symbol")(symbol);
    }
  }
}

bool streaming(const RunState& state) {
  return state.use_websocket && !state.ws_client.is_none() && nv::is_truthy(state.ws_client.attr("is_connected"));
}

nv::Task<void> one_pass(py::handle self, const RunState& state, PassOutcome& outcome) {
  const bool stream_kind = streaming(state);
  nv::Task<void> pass = stream_kind ? stream_pass(self, state, outcome) : polling_pass(self, state, outcome);
  co_await std::move(pass);
}

// Passes until the stop event is set, a polling pass finds LIVE mode, or a
// failure outside the passes (which leaves here).
nv::Task<void> run_passes(py::handle self, std::shared_ptr<RunState> state) {
  for (;;) {
    const bool stopped = nv::is_truthy(self.attr("_revaluation_stop_event").attr("is_set")());
    if (stopped) co_return;

    PassOutcome outcome;
    nv::Task<std::optional<py::error_already_set>> passing = ordinary_error_of(one_pass(self, *state, outcome));
    std::optional<py::error_already_set> failure = co_await std::move(passing);
    if (failure) {
      log_lazy(nv::LogLevel::debug, [&] { return "Error in revaluation loop: " + nv::error_text(*failure); });
      failure.reset();
      outcome.end = outcome.slept ? PassEnd::next : PassEnd::wait;
    }
    if (outcome.end == PassEnd::stop) co_return;
    if (outcome.end == PassEnd::next) continue;

    py::object event = self.attr("_revaluation_stop_event");
    const double timeout = nv::to_float(interval_of(self));
    nv::Task<bool> waiting = nv::wait_event(std::move(event), timeout);
    const bool set = co_await std::move(waiting);
    if (set) co_return;
  }
}

nv::Task<void> run(py::handle self, std::shared_ptr<RunState> state) {
  state->mark_to_market = mark_to_market_price.get();
  state->synthetic_pair = synthetic_bid_ask_from_last.get();
  nv::Task<void> setting_up = set_up_client(self, state);
  co_await std::move(setting_up);
  nv::Task<void> passes = run_passes(self, state);
  co_await std::move(passes);
}

// What of the end of a run is passed on after the clean-up: an exit of the
// interpreter. A cancellation is not; a failure outside the passes is the
// fatal line.
std::exception_ptr passed_on(std::exception_ptr ended) {
  try {
    std::rethrow_exception(ended);
  } catch (py::error_already_set& e) {
    if (is_cancellation(e)) return nullptr;
    if (!nv::is_ordinary_error(e)) return std::current_exception();
    (LineText() << "Fatal error in revaluation loop: " << e.value()).print();
  } catch (const std::exception&) {
    nv::set_error_from_current_exception();
    py::error_already_set e;
    (LineText() << "Fatal error in revaluation loop: " << e.value()).print();
  }
  return nullptr;
}

nv::Task<void> continuous_revaluation_loop(py::handle self) {
  const bool on_stream_source = nv::is_truthy(self.attr("_using_websocket"));
  if (on_stream_source && live_mode(self)) nv::raise_runtime_error(kLiveModeRefused);
  if (on_stream_source) {
    py::object stream_form = self.attr("_websocket_revaluation_loop")();
    co_await std::move(stream_form);
    co_return;
  }

  auto state = std::make_shared<RunState>();
  state->last_revaluation = wall_seconds();
  ReleaseClient release{state};

  std::exception_ptr ended;
  try {
    nv::Task<void> running = run(self, state);
    co_await std::move(running);
  } catch (...) {
    ended = std::current_exception();
  }
  std::exception_ptr pending;
  if (ended) {
    try {
      pending = passed_on(ended);
    } catch (...) {
      pending = std::current_exception();  // the fatal line failed
    }
  }
  nv::Task<void> stopping = stop_client(state->ws_client);
  co_await std::move(stopping);
  state->ws_client = py::none();
  if (pending) std::rethrow_exception(pending);
}

const Member continuous_revaluation_loop_member(
    "_continuous_revaluation_loop", continuous_revaluation_loop,
    "Keeps the portfolio marked to market between cycles and publishes each revaluation: from the ticks of its\n"
    "own stream client (at most one a second) while it is connected, else by a quote of every held symbol\n"
    "every `revaluation_interval` seconds. Runs until the stop event is set or the task is cancelled.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
