// The backend's account-update stream (_account_update_listener_loop): a
// WebSocket connection to "/ws/account_updates/me" kept open for the whole
// session. Every cash update the backend pushes overwrites the portfolio's
// cash and saves the paper wallet at once. A connection or message failure
// is reported in one line and followed by a reconnection after a pause that
// doubles up to 30 seconds; the listener ends only when the engine's stop
// event is set or its task is cancelled.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/market_json.hpp"
#include "qorvex/native/market_stream.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/stream_frame.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

namespace mk = nv::market;
using namespace pybind11::literals;

constexpr double kPingInterval = 30.0;
constexpr double kReceiveTimeout = 60.0;
constexpr double kFirstPause = 1.0;
constexpr double kLongestPause = 30.0;

constexpr std::string_view kStreamPath = "/ws/account_updates/me";
constexpr std::string_view kUpdateEvent = "ACCOUNT_UPDATE";

py::module_ asyncio() { return py::module_::import("asyncio"); }

// str(value) as UTF-8.
std::string text_of(py::handle value) { return nv::utf8_pass(nv::steal(PyObject_Str(value.ptr()))); }

bool is_set(py::handle event) { return nv::is_truthy(event.attr("is_set")()); }

bool is_cancellation(const py::error_already_set& e) { return e.matches(asyncio().attr("CancelledError")); }

// --- the stream address -------------------------------------------------------

// The stream's base of a backend address: without its trailing "/", and an
// "https://" or "http://" scheme (exactly as written) turned into "wss://" or
// "ws://"; any other address is taken as it is.
std::string stream_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://")) return "wss://" + base.substr(8);
  if (base.starts_with("http://")) return "ws://" + base.substr(7);
  return base;
}

// The stream of one listener, fixed when it starts.
struct Stream {
  std::string address;  // with the token and the account in its query
  std::string shown;    // the address without its query, for texts that quote it
  mk::StreamCredentials credentials;  // the token: kept out of every text
  std::string account;  // str(config.account_id): the account the updates must be for
};

// The values go into the query percent-encoded, so that a "&", "#" or space
// in them reaches the backend as part of the value.
Stream stream_of(py::handle config) {
  Stream s;
  py::object backend_url = config.attr("backend_url");
  const std::string base = stream_base(nv::is_truthy(backend_url) ? text_of(backend_url) : std::string());
  s.credentials.token = text_of(config.attr("api_token"));
  s.account = text_of(config.attr("account_id"));
  s.shown = base + std::string(kStreamPath);
  s.address = s.shown + "?token=" + mk::percent_encode(s.credentials.token) +
              "&account_id=" + mk::percent_encode(s.account);
  return s;
}

// A failure's description as the error line shows it: the address without
// its query, the token nowhere.
std::string shown_failure(std::string_view text, const Stream& s) {
  return mk::redact(text, s.address, s.shown, s.credentials);
}

// --- one update -----------------------------------------------------------------

// No figure to apply: absent, null, a boolean or an empty text.
bool carries_no_cash(const mk::JsonValue& v) {
  return v.absent() || v.is_null() || v.type() == mk::JsonType::boolean || (v.is_string() && v.as_string().empty());
}

// The new cash of an update: float() of the value; a value that is no number
// or not a finite one is refused, with the host's text where the host
// refuses it.
double new_cash_of(const mk::JsonValue& v) {
  const double cash = mk::to_float(v);
  if (!std::isfinite(cash)) throw std::invalid_argument("new_cash is not a finite number: " + nv::float_repr(cash));
  return cash;
}

// The wallet saved with the portfolio as it is now. A failure of this step
// is ignored: the cash already overwritten stands.
void save_wallet(py::handle self, py::handle portfolio) {
  static PyObject* const symbol_key = interned("symbol");
  static PyObject* const qty_key = interned("qty");
  static PyObject* const avg_cost_key = interned("avg_cost");
  try {
    py::object summary = portfolio.attr("get_summary")();
    py::dict positions;
    for (py::handle row : py::iter(summary.attr("positions"))) {
      py::dict entry;
      set_item(entry, qty_key, item(row, qty_key));
      set_item(entry, avg_cost_key, item(row, avg_cost_key));
      positions[item(row, symbol_key)] = entry;
    }
    const double cash = nv::to_float(summary.attr("cash"));
    const double equity = nv::to_float(summary.attr("equity"));
    self.attr("account_manager").attr("save_account")("cash"_a = cash, "positions"_a = positions, "equity"_a = equity);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
}

// One frame of the stream. Frames that are not account updates are skipped
// without a word; an update for another account or without a figure is
// skipped with one line. A figure that is no number, or a failure of the
// cash overwrite or of a line, is thrown: it ends the connection.
void take_frame(py::handle self, const Stream& s, mk::MessageParser& parser, py::handle frame) {
  std::optional<std::string_view> text = mk::frame_utf8(frame);
  if (!text) return;
  mk::JsonValue message;
  if (!parser.parse(*text, message) || !message.is_object()) return;
  mk::JsonValue event = message["event"];
  if (!event.is_string() || event.as_string() != kUpdateEvent) return;

  mk::JsonValue sender = message["account_id"];
  if (sender.present() && !sender.is_null()) {
    const std::string sender_text = mk::python_str(sender);
    if (sender_text != s.account) {
      log_line("⚠️ ACCOUNT_UPDATE for another account ignored | account_id=" + sender_text);
      return;
    }
  }
  mk::JsonValue figure = message["new_cash"];
  if (carries_no_cash(figure)) {
    log_line("⚠️ ACCOUNT_UPDATE without new_cash ignored");
    return;
  }
  const double new_cash = new_cash_of(figure);

  py::object portfolio = self.attr("portfolio");
  portfolio.attr("overwrite_cash")(new_cash);
  save_wallet(self, portfolio);
  log_line("💰 ACCOUNT_UPDATE received | new_cash=" + nv::format_float(new_cash, ",.0f"));
}

// --- the connection -------------------------------------------------------------

// How one connection ended.
struct Ending {
  enum Kind { stopped, cancelled, failed } kind = stopped;
  std::string failure;  // for `failed`: the description the error line shows
};

// Closes the connection with the closing handshake. A failure of the close
// is ignored; true when the close was cancelled.
nv::Task<bool> close_connection(py::object ws) {
  bool cancelled = false;
  try {
    py::object closing = ws.attr("close")();
    co_await std::move(closing);
  } catch (py::error_already_set& e) {
    if (is_cancellation(e)) {
      cancelled = true;
    } else if (!nv::is_ordinary_error(e)) {
      throw;
    }
  }
  co_return cancelled;
}

// One connection: opened, then read frame by frame until the stop event is
// set, and closed on every way out. `pause` goes back to its first value
// once the connection is open.
nv::Task<Ending> run_connection(py::handle self, py::handle stop, const Stream& s, mk::MessageParser& parser,
                                double& pause) {
  py::object ws;
  Ending end;
  std::exception_ptr passing;  // an interpreter exit: it goes on after the close
  try {
    py::object opening = py::module_::import("websockets")
                             .attr("connect")(py::str(s.address), "ping_interval"_a = kPingInterval,
                                              "logger"_a = mk::redacting_logger(s.address, s.shown, s.credentials));
    py::object opened = co_await std::move(opening);
    ws = std::move(opened);
    pause = kFirstPause;
    (LineText() << "🔔 ACCOUNT_UPDATE listener connected | account_id="
                << py::object(self.attr("config").attr("account_id")))
        .print();
    while (!is_set(stop)) {
      py::module_ aio = asyncio();
      std::optional<py::object> frame;
      try {
        py::object receiving = aio.attr("wait_for")(ws.attr("recv")(), kReceiveTimeout);
        py::object received = co_await std::move(receiving);
        frame = std::move(received);
      } catch (py::error_already_set& e) {
        if (!e.matches(aio.attr("TimeoutError"))) throw;
      }
      // A quiet minute keeps the connection; the stop event is looked at again.
      if (!frame || frame->is_none()) continue;
      take_frame(self, s, parser, *frame);
    }
  } catch (py::error_already_set& e) {
    if (is_cancellation(e)) {
      end.kind = Ending::cancelled;
    } else if (nv::is_ordinary_error(e)) {
      end = {Ending::failed, shown_failure(nv::error_text(e), s)};
    } else {
      passing = std::current_exception();
    }
  } catch (const std::exception& e) {
    end = {Ending::failed, shown_failure(e.what(), s)};
  }
  if (ws) {
    bool cancelled = co_await close_connection(std::move(ws));
    if (cancelled) end.kind = Ending::cancelled;
  }
  if (passing) std::rethrow_exception(passing);
  co_return end;
}

// The stop event the engine holds, made and stored when it has none yet.
py::object stop_event_of(py::handle self) {
  py::object stop = nv::attr_or(self, "_account_update_stop_event", py::none());
  if (stop.is_none()) {
    stop = asyncio().attr("Event")();
    py::setattr(self, "_account_update_stop_event", stop);
  }
  return stop;
}

nv::Task<void> account_update_listener_loop(py::handle self) {
  py::object stop = stop_event_of(self);
  const Stream stream = stream_of(self.attr("config"));
  mk::MessageParser parser;
  double pause = kFirstPause;
  while (!is_set(stop)) {
    Ending end = co_await run_connection(self, stop, stream, parser, pause);
    if (end.kind == Ending::cancelled) co_return;
    if (end.kind == Ending::stopped || is_set(stop)) continue;  // the loop test ends it
    log_line("⚠️ ACCOUNT_UPDATE listener error: " + end.failure + ". Reconnecting in " +
             nv::format_float(pause, ".1f") + "s");
    py::object pausing = names().sleep(pause);
    co_await std::move(pausing);
    pause = std::min(pause * 2.0, kLongestPause);
  }
}

const Member account_update_listener_loop_member(
    "_account_update_listener_loop", account_update_listener_loop,
    "Keeps the backend's account-update stream open and applies each cash update to the portfolio and the wallet; "
    "ends when the stop event is set or the task is cancelled.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
