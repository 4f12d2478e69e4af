// The paper portfolio kept in step with the backend: the order executions the
// backend performed, replayed into the portfolio at the start of a cycle step
// (_sync_positions_with_backend), and the offered pull of the bot's state,
// whose cash the portfolio's cash is brought in line with and whose equity
// becomes the return baselines (_sync_portfolio_from_backend).
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;
namespace http = nv::http;

// Runs `body`. An ordinary failure (a host Exception, or a C++ exception) is
// shown as the line `prefix` followed by the failure's text, then the line
// `then` when there is one, and false is returned; cancellation and
// interpreter exits pass. A failure of those lines reaches the caller.
template <class Body>
bool guarded(Body&& body, std::string_view prefix, std::string_view then = {}) {
  py::object error;
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    error = e.value();
  } catch (const std::exception& e) {
    error = nv::str_from_utf8_pass(e.what());
  }
  (LineText() << prefix << error).print();
  if (!then.empty()) log_line(then);
  return false;
}

// The keys of the maps read here: an execution record and the bot's state.
struct Keys {
  PyObject* symbol = interned("symbol");
  PyObject* quantity = interned("quantity");
  PyObject* price = interned("price");
  PyObject* side = interned("side");
  PyObject* cash = interned("cash");
  PyObject* equity = interned("equity");
  PyObject* positions = interned("positions");
};

const Keys& keys() {
  static const Keys* k = new Keys();  // kept for the process
  return *k;
}

// --- the execution replay ------------------------------------------------------

constexpr int kExecutionLimit = 100;

// "execution 2 of 3", the record's place in its batch.
std::string execution_place(std::size_t index, std::size_t count) {
  return "execution " + std::to_string(index + 1) + " of " + std::to_string(count);
}

// record[key]; a record without it is refused with its place in the batch.
py::object execution_member(py::handle record, PyObject* key, const std::string& place) {
  std::optional<py::object> value = find_key(record, key);
  if (!value) nv::raise_value_error(place + " has no " + nv::utf8_pass(py::repr(key)));
  return std::move(*value);
}

// float(value), refused unless finite: a "nan" or "inf" is no quantity or price.
double execution_figure(py::handle record, PyObject* key, const std::string& place) {
  py::object value = execution_member(record, key, place);
  const double x = nv::to_float(value);
  if (!std::isfinite(x))
    nv::raise_value_error(place + ": " + nv::utf8_pass(py::handle(key)) + " " + nv::utf8_pass(py::repr(value)) +
                          " is not a finite number");
  return x;
}

// The executions applied from a batch that was not applied in full. Until the
// replay completes, it keeps asking with the same `since` and the backend
// answers with that batch again; an execution remembered here is then
// consumed instead of applied a second time. Kept on the engine as
// `_replayed_executions`, a list with one (symbol, side, quantity, price)
// tuple per application, beside `_replayed_since`, the `since` they were
// applied under: the memory of another `since` is not used.
class AppliedMemory {
 public:
  AppliedMemory(py::handle self, py::handle since) : self_(self), since_(py::reinterpret_borrow<py::object>(since)) {
    auto stored = nv::find_attr(self, "_replayed_executions");
    auto stored_since = nv::find_attr(self, "_replayed_since");
    if (stored && stored_since && PyList_Check(stored->ptr()) && stored_since->equal(since)) {
      list_ = std::move(*stored);
      consumed_.assign(static_cast<std::size_t>(PyList_GET_SIZE(list_.ptr())), false);
    }
  }

  // Consumes a remembered application of this execution that this replay has
  // not consumed yet; false when there is none.
  bool consume(py::handle symbol, const char* side, double quantity, double price) {
    for (std::size_t i = 0; i < consumed_.size(); ++i) {
      if (consumed_[i]) continue;
      PyObject* entry = PyList_GetItem(list_.ptr(), static_cast<Py_ssize_t>(i));  // IndexError if it shrank
      if (!entry) throw py::error_already_set();
      auto [s, d, q, p] = nv::unpack<4>(entry);
      if (nv::to_float(q) == quantity && nv::to_float(p) == price && d.equal(py::str(side)) && s.equal(symbol)) {
        consumed_[i] = true;
        return true;
      }
    }
    return false;
  }

  // One application more, written to the engine at once.
  void remember(py::handle symbol, const char* side, double quantity, double price) {
    if (!list_) {
      list_ = py::list();
      py::setattr(self_, "_replayed_since", since_);
      py::setattr(self_, "_replayed_executions", list_);
    }
    py::tuple entry = py::make_tuple(symbol, side, quantity, price);
    if (PyList_Append(list_.ptr(), entry.ptr()) < 0) throw py::error_already_set();
  }

  // The batch was applied in full: nothing is remembered any more.
  void clear() {
    for (const char* name : {"_replayed_executions", "_replayed_since"}) {
      if (PyObject_DelAttrString(self_.ptr(), name) == 0) continue;
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }

 private:
  py::handle self_;
  py::object since_;
  py::object list_;              // the engine's list, once there is one
  std::vector<bool> consumed_;   // per entry remembered before this replay
};

// The lower bound of the next request: the ISO text of `_last_sync_time` in
// UTC, or None before the first batch was applied.
py::object replay_since(py::handle self) {
  auto last = nv::find_attr(self, "_last_sync_time");
  if (!last || last->is_none()) return py::none();
  return py::str(nv::isoformat(nv::epoch_us_from_py(*last), "UTC"));
}

void replay_executions(py::handle self, py::handle client) {
  const Keys& k = keys();
  py::object since = replay_since(self);
  py::object executions = client.attr("get_order_executions")("since"_a = since, "limit"_a = kExecutionLimit);
  if (nv::is_empty(executions)) return;
  const std::size_t count = py::len(executions);
  (LineText() << "Syncing " << std::to_string(count) << " executions from backend...").print();

  AppliedMemory memory(self, since);
  py::object portfolio = self.attr("portfolio");
  std::size_t index = 0;
  for (py::handle record : py::iter(executions)) {
    const std::string place = execution_place(index++, count);
    py::object symbol = execution_member(record, k.symbol, place);
    const double quantity = execution_figure(record, k.quantity, place);
    const double price = execution_figure(record, k.price, place);
    const char* side = execution_member(record, k.side, place).equal(py::str("BUY")) ? "BUY" : "SELL";
    if (memory.consume(symbol, side, quantity, price)) continue;
    portfolio.attr(side[0] == 'B' ? "buy" : "sell")(symbol, py::float_(quantity), py::float_(price));
    memory.remember(symbol, side, quantity, price);
  }
  py::setattr(self, "_last_sync_time", nv::datetime_to_py(nv::now_us(), "UTC"));
  memory.clear();
  log_line("Portfolio synced with backend executions.");
}

// Applies the order executions the backend recorded since the last applied
// batch to the portfolio; every failure is one console line.
nv::Task<void> sync_positions_with_backend(py::handle self) {
  py::object client = nv::attr_or(self, "_backend_client", py::none());
  if (nv::is_truthy(client)) {
    guarded([&] { replay_executions(self, client); }, "Failed to sync with backend: ");
  }
  co_return;
}

// --- the bot-state pull ----------------------------------------------------------

constexpr const char* kTokenHeader = "X-Velquin-Token";
constexpr const char* kModeHeader = "x-trading-mode";
constexpr std::chrono::seconds kStateTimeout{30};
// A difference of this much or less between backend and portfolio cash is left alone.
constexpr double kCashTolerance = 0.01;

// The configured address without its trailing "/", then "/bots/", the bot
// identifier as one path segment and "/state".
std::string state_address(py::handle backend_url, py::handle bot_id) {
  std::string base = nv::utf8_pass(py::str(backend_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/bots/" + http::encode_path_segment(nv::utf8_pass(py::str(bot_id))) + "/state";
}

// A header value may not carry a line break or a NUL (it would end the header
// and start another); the token is not shown.
std::string token_value(py::handle api_token) {
  std::string token = nv::utf8_pass(py::str(api_token));
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    nv::raise_value_error("the API token is not a valid header value");
  return token;
}

// GET of the bot's state, read with the host's json; a reply whose status is
// not a success status (a redirect included: none is followed) is a failure.
py::object fetch_state(http::Session& session, py::handle config, py::handle bot_id) {
  http::Request request;
  request.url = state_address(config.attr("backend_url"), bot_id);
  request.headers = {{kTokenHeader, token_value(config.attr("api_token"))}, {kModeHeader, "live"}};
  request.timeout = kStateTimeout;
  request.redirects = http::Redirects::never;
  request.raise_for_status = true;  // 400 to 599
  http::Response reply = session.request(request);
  if (reply.status < 200 || reply.status > 299) {
    const std::string shown = http::redact_url(reply.url);
    const char* what = reply.status >= 300 && reply.status < 400 ? " Redirect not followed: " : " Unexpected status: ";
    throw http::HttpError(http::ErrorKind::status, std::to_string(reply.status) + what + reply.reason +
                                                       " for url: " + shown,
                          reply.status, shown);
  }
  return py::module_::import("json").attr("loads")(py::bytes(reply.body));
}

// float(value) of a backend figure: a number or numeric text, finite; a
// boolean is neither.
double backend_figure(py::handle value, const char* name) {
  const bool boolean = PyBool_Check(value.ptr());
  const double x = boolean ? 0.0 : nv::to_float(value);
  if (boolean || !std::isfinite(x))
    nv::raise_value_error(std::string(name) + " " + nv::utf8_pass(py::repr(value)) +
                          (boolean ? " is not a number" : " is not a finite number"));
  return x;
}

void apply_state(py::handle self, py::handle state) {
  if (!PyDict_Check(state.ptr())) nv::raise_type_error("the backend's state is not a JSON object");
  const Keys& k = keys();
  py::object portfolio = self.attr("portfolio");
  std::optional<py::object> cash_value = find_key(state, k.cash);
  const double cash = backend_figure(cash_value ? *cash_value : py::object(portfolio.attr("initial_cash")), "cash");
  std::optional<py::object> equity_value = find_key(state, k.equity);
  const double equity = equity_value ? backend_figure(*equity_value, "equity") : cash;
  py::object positions = get_or(state, k.positions, py::list());

  const double difference = cash - nv::to_float(portfolio.attr("get_summary")().attr("cash"));
  if (std::fabs(difference) > kCashTolerance) {
    portfolio.attr("apply_cash_adjustment")(py::float_(difference));
    LineText line;
    line << "💰 Adjusted cash by ";
    append_profit(line.text(), difference);
    (line << " to match backend").print();
  }

  LineText line;
  line << "✅ Synced from backend: Equity=Rs.";
  append_whole(line.text(), equity);
  line << ", Cash=Rs.";
  append_whole(line.text(), cash);
  (line << ", " << std::to_string(py::len(positions)) << " position(s)").print();

  py::float_ baseline(equity);
  py::setattr(self, "_initial_equity", baseline);
  py::setattr(self, "_session_start_equity", baseline);
}

void pull_state(py::handle self, py::handle config) {
  log_line("🔄 Syncing portfolio from backend state...");
  std::optional<py::object> state;
  {
    http::Session session;
    const bool fetched = guarded([&] { state = fetch_state(session, config, self.attr("bot_id")); },
                                 "⚠️ Warning: Could not fetch state from backend: ",
                                 "Continuing with local initial cash");
    if (!fetched) return;
  }  // the session is closed once the reply is read
  apply_state(self, *state);
}

// Brings the portfolio's cash in line with the backend's state of the bot and
// takes the backend's equity as the return baselines; every problem ends in
// console lines.
void sync_portfolio_from_backend(py::handle self) {
  py::object config = self.attr("config");
  if (nv::is_truthy(config.attr("local_mode"))) {
    log_line("📁 Local mode: Skipping backend sync (using local files only)");
    return;
  }
  if (!nv::is_truthy(config.attr("backend_url")) || !nv::is_truthy(config.attr("api_token"))) {
    log_line("⚠️ Warning: No backend configured, skipping portfolio sync");
    return;
  }
  guarded([&] { pull_state(self, config); }, "⚠️ Warning: Failed to sync from backend: ",
          "Continuing with local state");
}

const Member sync_positions_with_backend_member(
    "_sync_positions_with_backend", sync_positions_with_backend,
    "Applies the order executions the backend recorded since the last applied batch to the portfolio (at most\n"
    "100 a step); a failure is logged in one line.");
const Member sync_portfolio_from_backend_member(
    "_sync_portfolio_from_backend", sync_portfolio_from_backend,
    "Brings the portfolio's cash in line with the backend's state of the bot and takes its equity as the\n"
    "return baselines; a failure is reported in console lines.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
