// The market watch: the library's board, one symbol's entries of it, or the
// entries of a set of symbols. For a symbol the library cannot answer, one
// record is synthesised from two plain requests to the market-data API.
#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "service.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/market_api.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::qorvex_service {

namespace {

namespace http = nv::http;

// None and "" ask for the whole board.
bool names_a_symbol(py::handle symbol) {
  if (symbol.is_none()) return false;
  return !(PyUnicode_Check(symbol.ptr()) && PyUnicode_GET_LENGTH(symbol.ptr()) == 0);
}

// str(record.get("symbol", "")).upper(): the key a board record is matched by.
py::object record_key(py::handle record) { return upper(py::str(obj(record).attr("get")("symbol", ""))); }

void append(py::list& list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// ---- the synthesis fallback ------------------------------------------------------------------

// `value.get(key, fallback)` as Python calls it: a value without `get` raises
// its AttributeError.
py::object get(py::handle value, const char* key, py::handle fallback = py::none()) {
  return obj(value).attr("get")(key, fallback);
}

// TICKVANE_BASE_URL, read on every fallback, else the API's public address.
std::string base_address() {
  py::object value = py::module_::import("os").attr("environ").attr("get")("TICKVANE_BASE_URL");
  return value.is_none() ? std::string(nv::kMarketDataDefaultBaseUrl) : qorvex_text(value);
}

std::chrono::milliseconds request_timeout() {
  double seconds = nv::to_float(qorvex_names().synthesis_timeout.get());
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The decoded JSON of a reply with status 200, else nothing.
std::optional<py::object> json_of(const http::Response& reply) {
  if (reply.status != 200) return std::nullopt;
  return py::module_::import("json").attr("loads")(py::bytes(reply.body));
}

// Two GETs, fundamentals first, through one session: no retries, no spacing,
// no redirect followed; only the status 200 counts and `success` is not read.
py::object synthesise(py::handle symbol) {
  py::object sym = upper(symbol);
  std::string base = base_address();
  std::string segment = http::encode_path_segment(qorvex_text(sym));  // "/", "?", "#", ".." stay inside it
  http::Session session;
  http::Request request;
  request.timeout = request_timeout();
  request.redirects = http::Redirects::never;
  request.raise_for_status = false;

  request.url = base + "/fundamentals/" + segment;
  std::optional<py::object> reply = json_of(session.request(request));
  py::object fundamentals = reply ? get(*reply, "data", py::dict()) : py::object(py::dict());
  request.url = base + "/klines/" + segment + "/1d?limit=1";
  reply = json_of(session.request(request));
  py::object klines = reply ? get(*reply, "data", py::list()) : py::object(py::list());
  py::object kline = nv::is_truthy(klines) ? obj(klines)[py::int_(0)] : py::object(py::dict());

  py::list out;
  if (!nv::is_truthy(fundamentals) && !nv::is_truthy(kline)) return out;
  py::object price = get(fundamentals, "price");
  if (!nv::is_truthy(price)) price = get(kline, "close");
  py::dict record;
  record["symbol"] = sym;
  record["current"] = price;
  record["price"] = price;
  record["change"] = get(fundamentals, "change");
  record["change_percent"] = get(fundamentals, "changePercent");
  record["volume"] = get(kline, "volume");
  append(out, record);
  return out;
}

void warn_fallback_failed(const std::string& text) {
  qorvex_log(nv::LogLevel::warning, "Qorvex synthesis fallback failed: " + text);
}

// fetch_mw: the library's board while it has rows; for a symbol, the
// synthesised record when the library fails or has nothing.
py::object fetch_market_watch(py::handle symbol) {
  py::object library = require_lib(Lib::get_market_watch, "market watch");
  try {
    py::object reply = board_records(library());
    if (PyList_Check(reply.ptr()) && PyList_GET_SIZE(reply.ptr()) > 0) return reply;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    qorvex_log(nv::LogLevel::warning,
               "Qorvex market watch failed: " + nv::error_text(e) + ". Attempting synthesis fallback...");
  }
  if (!names_a_symbol(symbol)) return py::list();
  try {
    return synthesise(symbol);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    warn_fallback_failed(nv::error_text(e));
  } catch (const http::HttpError& e) {
    // The address as sent, its user information replaced.
    warn_fallback_failed(std::string(e.what()) + " for url: " + e.url());
  } catch (const std::exception& e) {
    warn_fallback_failed(e.what());
  }
  return py::list();
}

// ---- the lookups -----------------------------------------------------------------------------

PyObject* fetch_mw = nullptr;  // made when the class is built

py::object get_market_watch(py::handle self, py::handle symbol) {
  bool one = names_a_symbol(symbol);
  py::str key = qorvex_cache_key("market_watch", one ? py::make_tuple(symbol) : py::make_tuple("all"));
  py::object data =
      cached_lookup(self, key, qorvex_names().market_watch_ttl.get(), fetch_mw, py::make_tuple(symbol));
  if (!one || !PyList_Check(data.ptr())) return data;
  // The entries of the symbol, in board order (the cache keeps what the fetch returned).
  py::object wanted = upper(symbol);
  py::list out;
  for (auto record : py::list(data)) {
    if (equal(record_key(record), wanted)) append(out, record);
  }
  return out;
}

py::object get_market_watch_quote(py::handle self, py::handle symbol) {
  py::object records = obj(self).attr("get_market_watch")(symbol);
  if (!nv::is_truthy(records)) return py::none();
  return records[py::int_(0)];
}

// The whole-board entry only: no symbol is asked for on its own.
py::object get_market_watch_bulk(py::handle self, py::handle symbols) {
  py::object board = obj(self).attr("get_market_watch")();
  py::set targets;
  for (auto s : obj(symbols)) targets.add(upper(s));
  py::dict out;
  if (!PyList_Check(board.ptr())) return out;
  for (auto record : py::list(board)) {
    py::object key = record_key(record);
    if (targets.contains(key)) out[key] = record;
  }
  return out;
}

}  // namespace

py::object board_records(py::handle reply) { return is_table(reply) ? table_records(reply) : obj(reply); }

void add_market_watch_settings(py::module_& m) {
  m.attr("_SYNTHESIS_TIMEOUT_SECONDS") = 10;
  qorvex_names().synthesis_timeout = nv::PatchPoint(m, "_SYNTHESIS_TIMEOUT_SECONDS");
}

void add_market_watch(nv::ClassBuilder& cls) {
  fetch_mw = fetch_function("fetch_mw", "(symbol)", fetch_market_watch);
  cls.method("get_market_watch", "(self, symbol=None)", get_market_watch,
             "The library's board as records, or the entries of one symbol (any case); for a symbol the "
             "library cannot answer, a record synthesised from the market-data API.");
  cls.method("get_market_watch_bulk", "(self, symbols)", get_market_watch_bulk,
             "{SYMBOL: record} of the whole board for the given symbols (upper-cased).");
  cls.method("get_market_watch_quote", "(self, symbol)", get_market_watch_quote,
             "The first market-watch record of the symbol, or None.");
}

}  // namespace qorvex::data::qorvex_service
