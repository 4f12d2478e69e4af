// Price quotes: get_price with its one-second memory and the persistent cache,
// the bills-and-bonds tick quote, the quote synthesised from fundamentals and
// the latest daily kline (two requests in parallel), and the batch forms.
#include <exception>

#include "lookups.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/spread.hpp"

namespace qorvex::data::tickvane_service {

namespace {

// datetime.fromtimestamp(seconds, tz=timezone.utc).isoformat(), with the
// host's own errors for a value it cannot read.
py::object utc_isoformat(py::handle seconds) {
  static nv::PatchPoint datetime("datetime", "datetime");
  static nv::PatchPoint timezone("datetime", "timezone");
  py::object utc = timezone.get().attr("utc");
  return datetime.get().attr("fromtimestamp")(seconds, utc).attr("isoformat")();
}

// float(x) of a member when it is usable, else 0.0.
double float_or_zero(const Member& v) { return truthy(v) ? nv::to_float(to_py(*v)) : 0.0; }

// The first usable of the members, as a Python value; `fallback` otherwise.
py::object usable_or(const Member& v, py::object fallback) { return truthy(v) ? to_py(*v) : std::move(fallback); }

// ---- the tick quote (segment BNB) ------------------------------------------------

py::object tick_quote(py::handle self, py::handle symbol, py::handle sym_upper) {
  PathPart sym = path_part(sym_upper);
  Payload reply = request_payload(self, "/ticks/BNB/" + sym.text, "/ticks/BNB/" + sym.encoded);
  Json data = reply.data();
  if (!truthy(data)) raise_symbol_not_found("Symbol " + text(symbol) + " not found");
  require_object(data);
  py::object change_percent = scaled_percent(member(data, "changePercent"));
  nv::QuoteFigures q;
  q.price = float_or_zero(member(data, "price"));
  q.bid = float_or_zero(member(data, "bid"));
  q.ask = float_or_zero(member(data, "ask"));
  if (q.price > 0 && (q.bid <= 0 || q.ask <= 0)) {
    nv::BidAsk s = nv::synthetic_bid_ask(q.price);
    q.bid = s.bid;
    q.ask = s.ask;
  }
  Member ts = member(data, "timestamp");
  py::object last_updated = utc_isoformat(ts ? to_py(*ts) : py::object(py::float_(now_seconds())));
  py::object st = get(data, "st");
  return record({{"symbol", get(data, "symbol")},
                 {"price", get(data, "price")},
                 {"change", get(data, "change")},
                 {"change_percent", change_percent},
                 {"volume", get(data, "volume")},
                 {"high", get(data, "high")},
                 {"low", get(data, "low")},
                 {"bid", py::float_(q.bid)},
                 {"ask", py::float_(q.ask)},
                 {"market_state", st},
                 {"st", st},
                 {"timestamp", to_py(ts)},
                 {"last_updated", last_updated}});
}

// ---- the synthesised quote ----------------------------------------------------------

struct Fetched {
  std::optional<Payload> payload;
  std::exception_ptr fatal;  // an error that is not an ordinary one (it passes on)
};

// One guarded request of the synthesis: a failure becomes a warning and no payload.
void safe_fetch(py::handle self, const PathPart& endpoint_sym, const std::string& prefix, const std::string& suffix,
                const nv::http::Query& query, Fetched& out) {
  std::string endpoint = prefix + endpoint_sym.text + suffix;
  try {
    out.payload = request_payload(self, endpoint, prefix + endpoint_sym.encoded + suffix, query);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log_warning("Fallback synthesis fetch failed for " + endpoint + ": " + nv::error_text(e));
  }
}

py::object synthesised_quote(py::handle self, py::handle symbol, py::handle sym_upper) {
  PathPart sym = path_part(sym_upper);
  Fetched fund_task, kline_task;
  {
    // A pool of two workers for this call: both requests run at once, the
    // GIL released while they are in flight. A signal (Ctrl+C) while waiting
    // stops both and leaves as its exception.
    auto worker = [&](Fetched& out, const char* prefix, const char* suffix, nv::http::Query query) {
      return [&self, &sym, &out, prefix, suffix, query = std::move(query)] {
        py::gil_scoped_acquire gil;
        try {
          safe_fetch(self, sym, prefix, suffix, query, out);
        } catch (...) {
          out.fatal = std::current_exception();
        }
      };
    };
    nv::http::run_stoppable({worker(fund_task, "/fundamentals/", "", {}),
                             worker(kline_task, "/klines/", "/1d", {{"limit", "1"}})});
  }
  if (fund_task.fatal) std::rethrow_exception(fund_task.fatal);
  if (kline_task.fatal) std::rethrow_exception(kline_task.fatal);

  std::optional<Json> fund;
  if (fund_task.payload && truthy(fund_task.payload->data())) fund = fund_task.payload->data();
  std::optional<Json> kline;
  if (kline_task.payload) {
    Json list = kline_task.payload->data();
    if (list.is_array() && truthy(list)) kline = *simdjson::dom::array(list).begin();
  }
  if (!fund && !truthy(kline)) {
    raise_symbol_not_found("Symbol " + text(symbol) + " not found (synthesis failed)");
  }
  // Members of an empty map are absent; a value that is no map fails as .get would.
  auto field = [](const std::optional<Json>& from, std::string_view name) -> Member {
    if (!from) return std::nullopt;
    require_object(*from);
    return member(*from, name);
  };
  py::object price = usable_or(field(fund, "price"), usable_or(field(kline, "close"), py::float_(0.0)));
  py::object change = usable_or(field(fund, "change"), py::float_(0.0));
  py::object change_percent = steal(PyObject_CallFunction(
      py::module_::import("builtins").attr("round").ptr(), "Oi",
      usable_or(field(fund, "changePercent"), py::float_(0.0)).ptr(), 2));
  py::object volume = usable_or(field(kline, "volume"), py::int_(0));
  py::object millis = usable_or(field(kline, "timestamp"), py::float_(now_seconds() * 1000));
  py::object timestamp = steal(PyNumber_TrueDivide(millis.ptr(), py::int_(1000).ptr()));
  double last = nv::is_truthy(price) ? nv::to_float(price) : 0.0;
  nv::BidAsk sides{0.0, 0.0};
  if (last > 0) sides = nv::synthetic_bid_ask(last);
  py::object whole_volume = steal(PyNumber_Long(volume.ptr()));
  py::object high = usable_or(field(kline, "high"), price);
  py::object low = usable_or(field(kline, "low"), price);
  py::object last_updated = utc_isoformat(timestamp);
  return record({{"symbol", py::reinterpret_borrow<py::object>(sym_upper)},
                 {"price", price},
                 {"change", change},
                 {"change_percent", change_percent},
                 {"volume", whole_volume},
                 {"high", high},
                 {"low", low},
                 {"bid", py::float_(sides.bid)},
                 {"ask", py::float_(sides.ask)},
                 {"market_state", py::str("UNKNOWN")},
                 {"st", py::str("UNKNOWN")},
                 {"timestamp", timestamp},
                 {"last_updated", last_updated}});
}

py::object fetch_price(py::handle self, py::handle symbol, py::handle sym_upper) {
  if (is_bnb(sym_upper)) return tick_quote(self, symbol, sym_upper);
  return synthesised_quote(self, symbol, sym_upper);
}

// Interned attribute and method names of the memory path.
struct MemoryNames {
  PyObject *lock, *memory, *get;
};
const MemoryNames& memory_names() {
  static const MemoryNames n = [] {
    auto s = interned;
    return MemoryNames{s("_mem_tick_lock"), s("_mem_tick_cache"), s("get")};
  }();
  return n;
}

// `with self._mem_tick_lock:` (the lock is held briefly and never while
// fetching).
class MemoryLock : public nv::HeldLock {
 public:
  explicit MemoryLock(py::handle self) : HeldLock(steal(PyObject_GetAttr(self.ptr(), memory_names().lock))) {}
};

void remember(py::handle self, py::handle sym_upper, const py::object& quote) {
  MemoryLock held(self);
  py::object memory = steal(PyObject_GetAttr(self.ptr(), memory_names().memory));
  py::tuple entry = py::make_tuple(py::float_(now_seconds()), quote);
  if (PyObject_SetItem(memory.ptr(), sym_upper.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

// The quote of a memory entry (stored_at, quote) stored less than a second
// ago, or nothing: `if entry and time.time() - entry[0] < 1.0: entry[1]`.
py::object fresh_quote(py::handle entry) {
  PyObject* e = entry.ptr();
  if (PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 2 && PyFloat_CheckExact(PyTuple_GET_ITEM(e, 0))) {
    if (nv::seconds_since_below(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(e, 0)), 1.0))
      return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(e, 1));
    return py::object();
  }
  if (!nv::is_truthy(entry)) return py::object();
  double stored_at = nv::to_float(steal(PySequence_GetItem(e, 0)));
  if (nv::seconds_since_below(stored_at, 1.0)) return steal(PySequence_GetItem(e, 1));
  return py::object();
}

// The quote remembered for this symbol less than a second ago, if any.
py::object remembered(py::handle self, py::handle sym_upper) {
  const MemoryNames& n = memory_names();
  py::object lock = steal(PyObject_GetAttr(self.ptr(), n.lock));
  if (PyUnicode_CheckExact(sym_upper.ptr()) && nv::lock_is_free(lock.ptr()) &&
      nv::is_plain_attribute(self.ptr(), n.memory)) {
    // The usual case, read as under the lock (pylock.hpp): a free lock, the
    // memory an exact dict, a str key and a (float, quote) entry; no Python
    // code runs from here to the return.
    py::object memory = steal(PyObject_GetAttr(self.ptr(), n.memory));
    if (PyDict_CheckExact(memory.ptr())) {
      PyObject* e = PyDict_GetItemWithError(memory.ptr(), sym_upper.ptr());
      if (e == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
      }
      if (PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 2 && PyFloat_CheckExact(PyTuple_GET_ITEM(e, 0)))
        return fresh_quote(e);
    }
  }
  nv::HeldLock held(lock);
  py::object memory = steal(PyObject_GetAttr(self.ptr(), n.memory));
  py::object entry;
  if (PyDict_CheckExact(memory.ptr())) {
    PyObject* e = PyDict_GetItemWithError(memory.ptr(), sym_upper.ptr());
    if (e == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    entry = py::reinterpret_borrow<py::object>(e);
  } else {
    entry = steal(PyObject_CallMethodOneArg(memory.ptr(), n.get, sym_upper.ptr()));
  }
  return fresh_quote(entry);
}

}  // namespace

// ---- the segment rule ---------------------------------------------------------------

bool is_bnb(py::handle symbol) {
  py::object s = nv::is_truthy(symbol) ? py::reinterpret_borrow<py::object>(symbol) : py::str("");
  py::object t = upper(steal(PyObject_CallMethod(steal(PyObject_Str(s.ptr())).ptr(), "strip", nullptr)));
  const Py_ssize_t length = PyUnicode_GetLength(t.ptr());
  if (length < 0) throw py::error_already_set();
  if (length < 2) return false;
  Py_UCS4 first = PyUnicode_ReadChar(t.ptr(), 0);
  Py_UCS4 second = PyUnicode_ReadChar(t.ptr(), 1);
  return first == 'P' && Py_UNICODE_ISDIGIT(second);
}

const char* ticks_market(py::handle symbol) { return is_bnb(symbol) ? "BNB" : "REG"; }

// ---- get_price and the batch forms -------------------------------------------------

py::object get_price(py::handle self, py::handle symbol, bool use_cache) {
  py::object sym_upper = upper(symbol);
  if (!use_cache) {
    py::object quote = fetch_price(self, symbol, sym_upper);
    remember(self, sym_upper, quote);
    return quote;
  }
  py::object quote = remembered(self, sym_upper);
  if (quote) return quote;
  py::object cache_key = build_cache_key(py::str("price"), py::make_tuple(symbol));
  py::object result = cached_call(self, cache_key, lookup_names().price_ttl.get(), "fetch_price",
                                  [&] { return fetch_price(self, symbol, sym_upper); });
  remember(self, sym_upper, result);
  return result;
}

namespace {

py::object text_upper(py::handle element) { return upper(steal(PyObject_Str(element.ptr()))); }

py::object get_latest_prices(py::handle self, py::handle symbols, bool use_cache) {
  py::dict out;
  for (py::handle element : symbols) {
    try {
      py::object sym = text_upper(element);
      py::object quote = get_price(self, sym, use_cache);
      py::object px = quote.attr("get")("price");
      if (px.is_none()) continue;
      out[sym] = py::float_(nv::to_float(px));
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
    }
  }
  return out;
}

py::object get_market_watch_bulk(py::handle self, py::handle symbols) {
  py::dict out;
  for (py::handle element : symbols) {
    try {
      py::object sym = text_upper(element);
      py::object q = get_price(self, sym, true);
      if (!nv::is_truthy(q)) continue;
      py::object get = q.attr("get");
      py::object price = get("price");
      out[sym] = record({{"symbol", sym},
                         {"current_price", price},
                         {"current", price},
                         {"change", get("change")},
                         {"change_percent", get("change_percent")},
                         {"volume", get("volume")},
                         {"bid", get("bid")},
                         {"ask", get("ask")}});
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
    }
  }
  return out;
}

}  // namespace

void add_quote_lookups(nv::ClassBuilder& cls) {
  // Called per symbol in callers' loops: the fast method entry.
  nv::def_fast_method(cls, "get_price", "(self, symbol, *, use_cache=True)",
                      [](py::handle self, py::handle symbol, bool use_cache) { return get_price(self, symbol, use_cache); },
                      "The price quote of one symbol.\n\n"
                      "symbol: the ticker, any case.\n"
                      "use_cache: False fetches afresh without reading the cache (the answer is still stored).");
  cls.method("get_latest_prices", "(self, symbols, *, use_cache=True)",
             [](py::handle self, py::handle symbols, bool use_cache) {
               return get_latest_prices(self, symbols, use_cache);
             },
             "Map from upper-cased symbol to its price (PKR); failing symbols are left out.\n\n"
             "symbols: an iterable of tickers.\n"
             "use_cache: False fetches afresh without reading the cache (the answer is still stored).");
  cls.method("get_market_watch_bulk", "(self, symbols)",
             get_market_watch_bulk,
             "Map from upper-cased symbol to its market-watch entry; failing symbols are left out.");
}

}  // namespace qorvex::data::tickvane_service
