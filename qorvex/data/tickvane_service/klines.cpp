// Klines: the query helpers of the kline path (timeframe tokens, start and
// end as epoch-millisecond texts, default starts), the intraday records and
// the historical bars, with the conversion of kline rows into bars.
#include <cmath>
#include <cstdint>
#include <limits>

#include "lookups.hpp"

#include "qorvex/native/fastcall.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane_service {

namespace {

namespace dom = simdjson::dom;

py::object call_method(py::handle obj, const char* name) { return steal(PyObject_CallMethod(obj.ptr(), name, nullptr)); }

constexpr std::int64_t kSecondsThreshold = 1'000'000'000'000;  // below: a count of seconds

struct Timeframe {
  const char* token;
  std::int64_t lookback_seconds;
  bool latest_only;
};
constexpr Timeframe kTimeframes[] = {
    {"1m", 432'000, false},   {"5m", 1'728'000, false}, {"15m", 5'184'000, false},
    {"1h", 12'960'000, true}, {"4h", 46'656'000, true}, {"1d", 8'640'000, true},
};

const Timeframe& timeframe_of(const std::string& token) {
  for (const Timeframe& t : kTimeframes) {
    if (token == t.token) return t;
  }
  return kTimeframes[5];
}

bool is_token(const std::string& text) {
  for (const Timeframe& t : kTimeframes) {
    if (text == t.token) return true;
  }
  return false;
}

// int(dt.timestamp() * 1000) for an instant in epoch µs: the seconds as the
// float the host computes (µs / 10**6, correctly rounded), then the product.
std::int64_t millis_of_us(std::int64_t us) {
  double seconds;
  if (std::llabs(us) < (1LL << 53)) {
    seconds = static_cast<double>(us) / 1e6;
  } else {
    py::object s = steal(PyNumber_TrueDivide(py::int_(us).ptr(), py::int_(1'000'000).ptr()));
    seconds = PyFloat_AsDouble(s.ptr());
  }
  return static_cast<std::int64_t>(std::trunc(seconds * 1000.0));
}

std::string millis_text_of_us(std::int64_t us) { return std::to_string(millis_of_us(us)); }

// An ISO text of the accepted forms as epoch µs (naive taken as UTC); nullopt
// when it does not read or its instant lies outside the years datetime holds.
std::optional<std::int64_t> iso_us(std::string_view utf8) {
  std::string s(utf8);
  for (std::size_t at = s.find('Z'); at != std::string::npos; at = s.find('Z', at + 6)) s.replace(at, 1, "+00:00");
  std::optional<nv::IsoDateTime> parsed = nv::parse_isoformat_310(s);
  if (!parsed || !nv::iso_range_error(*parsed).empty()) return std::nullopt;
  std::int64_t us = nv::civil_to_us(parsed->local) - parsed->utcoffset_us.value_or(0);
  if (us < nv::kMinDatetimeUs || us > nv::kMaxDatetimeUs) return std::nullopt;
  return us;
}

}  // namespace

// ---- the query helpers -----------------------------------------------------------------

std::string normalize_interval(py::handle interval) {
  py::object value = nv::is_truthy(interval) ? py::reinterpret_borrow<py::object>(interval) : py::str("1d");
  py::object t = call_method(call_method(steal(PyObject_Str(value.ptr())), "strip"), "lower");
  std::string token = text(t);
  return is_token(token) ? token : "1d";
}

bool latest_only(const std::string& token) { return timeframe_of(token).latest_only; }

std::string default_start_ms(const std::string& token) {
  double now = now_seconds();
  double ms = (now - static_cast<double>(timeframe_of(token).lookback_seconds)) * 1000.0;
  return std::to_string(static_cast<std::int64_t>(std::trunc(ms)));
}

std::optional<std::string> query_ts(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None) return std::nullopt;
  if (nv::is_datetime(value)) {
    nv::WallTime wall = nv::wall_from_py(value);
    return millis_text_of_us(nv::civil_to_us(wall.fields) - wall.utcoffset_us.value_or(0));
  }
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    py::object n = steal(PyNumber_Long(v));  // a fraction is dropped; NaN and infinities raise
    py::int_ zero(0), threshold(kSecondsThreshold);
    if (PyObject_RichCompareBool(n.ptr(), zero.ptr(), Py_LE) == 1) return std::nullopt;
    if (PyObject_RichCompareBool(n.ptr(), threshold.ptr(), Py_LT) == 1) n = steal(PyNumber_Multiply(n.ptr(), py::int_(1000).ptr()));
    return text(n);
  }
  if (PyUnicode_Check(v)) {
    py::object s = call_method(value, "strip");
    if (PyUnicode_GetLength(s.ptr()) == 0) return std::nullopt;
    if (is_token(text(call_method(s, "lower")))) return std::nullopt;
    if (nv::is_truthy(call_method(s, "isdecimal"))) {
      py::object n = steal(PyNumber_Long(s.ptr()));
      if (PyObject_RichCompareBool(n.ptr(), py::int_(kSecondsThreshold).ptr(), Py_LT) == 1)
        n = steal(PyNumber_Multiply(n.ptr(), py::int_(1000).ptr()));
      return text(n);
    }
    std::optional<std::int64_t> us = iso_us(text(s));
    if (!us) return std::nullopt;
    return millis_text_of_us(*us);
  }
  return std::nullopt;
}

std::string resolve_start_ms(py::handle start, const std::string& token) {
  std::optional<std::string> q = query_ts(start);
  return q ? *q : default_start_ms(token);
}

namespace {

py::object optional_text(const std::optional<std::string>& s) {
  if (!s) return py::none();
  return py::str(*s);
}

// ---- bars -----------------------------------------------------------------------------

// The keys of the records, made once.
struct Keys {
  PyObject *timestamp, *price, *volume, *open, *high, *low;
  PyObject *Date, *Open, *High, *Low, *Close, *Volume;
  PyObject *symbol, *interval, *data;
};
const Keys& keys() {
  static const Keys k = [] {
    auto s = interned;
    return Keys{s("timestamp"), s("price"), s("volume"), s("open"),   s("high"),     s("low"),  s("Date"), s("Open"),
                s("High"),      s("Low"),   s("Close"),  s("Volume"), s("symbol"), s("interval"), s("data")};
  }();
  return k;
}

// The six members a kline row is read for, the last one of each name.
struct Row {
  Member timestamp, open, high, low, close, volume;
};

Row read_row(Json element) {
  require_object(element);
  Row r;
  for (dom::key_value_pair kv : dom::object(element)) {
    std::string_view k = kv.key;
    switch (k.size()) {
      case 3:
        if (k == "low") r.low = kv.value;
        break;
      case 4:
        if (k == "open") r.open = kv.value;
        else if (k == "high") r.high = kv.value;
        break;
      case 5:
        if (k == "close") r.close = kv.value;
        break;
      case 6:
        if (k == "volume") r.volume = kv.value;
        break;
      case 9:
        if (k == "timestamp") r.timestamp = kv.value;
        break;
      default:
        break;
    }
  }
  return r;
}

void set(PyObject* dict, PyObject* k, py::object value) {
  if (PyDict_SetItem(dict, k, value.ptr()) < 0) throw py::error_already_set();
}

py::object intraday_record(Json element) {
  Row r = read_row(element);
  const Keys& k = keys();
  py::object out = steal(PyDict_New());
  set(out.ptr(), k.timestamp, to_py(r.timestamp));
  set(out.ptr(), k.price, to_py(r.close));
  set(out.ptr(), k.volume, to_py(r.volume));
  set(out.ptr(), k.open, to_py(r.open));
  set(out.ptr(), k.high, to_py(r.high));
  set(out.ptr(), k.low, to_py(r.low));
  return out;
}

// The milliseconds of a bar timestamp. `numeric` is false for an ISO text
// (its instant is already exact); numeric values get the seconds threshold.
// An integer too large for int64 comes back in `big`.
struct BarMillis {
  std::int64_t ms = 0;
  bool numeric = true;
  py::object big;
};

BarMillis text_millis(Json value) {
  BarMillis out;
  try {
    py::object s = call_method(to_py(value), "strip");
    if (nv::is_truthy(call_method(s, "isdecimal"))) {
      py::object n = steal(PyNumber_Long(s.ptr()));
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
      if (overflow) out.big = n;
      else out.ms = v;
      return out;
    }
    std::string t = text(s);
    try {
      double d = nv::parse_float(t);
      if (std::isfinite(d)) {
        if (std::fabs(d) < 9.2e18) {
          out.ms = static_cast<std::int64_t>(std::trunc(d));
        } else {
          out.big = steal(PyLong_FromDouble(d));
        }
      }
      return out;
    } catch (const std::invalid_argument&) {
    }
    std::optional<std::int64_t> us = iso_us(t);
    if (us) {
      out.ms = millis_of_us(*us);
      out.numeric = false;
    }
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    out = BarMillis{};
  } catch (const std::exception&) {
    out = BarMillis{};
  }
  return out;
}

BarMillis bar_millis(const Member& raw) {
  BarMillis out;
  if (!raw) return out;
  Json v = *raw;
  switch (v.type()) {
    case dom::element_type::BOOL: out.ms = v.get_bool().value_unsafe() ? 1 : 0; break;
    case dom::element_type::INT64: out.ms = v.get_int64().value_unsafe(); break;
    case dom::element_type::UINT64: out.big = to_py(v); break;
    case dom::element_type::DOUBLE: {
      double d = v.get_double().value_unsafe();
      if (std::fabs(d) < 9.2e18) out.ms = static_cast<std::int64_t>(std::trunc(d));
      else out.big = steal(PyLong_FromDouble(d));
      break;
    }
    case dom::element_type::STRING: out = text_millis(v); break;
    default: break;  // null, arrays and objects read as 0
  }
  return out;
}

// The date text of an instant out of the range datetime holds: the host's
// own error (or, should it read the value, its text).
[[noreturn]] void raise_date_error(py::object ms) {
  static nv::PatchPoint datetime("datetime", "datetime");
  static nv::PatchPoint timezone("datetime", "timezone");
  py::object seconds = steal(PyNumber_TrueDivide(ms.ptr(), py::int_(1000).ptr()));
  datetime.get().attr("fromtimestamp")(seconds, timezone.get().attr("utc"));
  nv::raise_value_error("year is out of range");
}

// datetime.fromtimestamp(ms / 1000, tz=timezone.utc).isoformat() into `out`
// (room for nv::kIsoformatMaxBytes); the length written. Throws the host's
// error for an instant outside the years 1 to 9999.
std::size_t date_text(const BarMillis& m, char* out) {
  if (m.big || std::llabs(m.ms) >= (1LL << 53)) raise_date_error(m.big ? m.big : py::object(py::int_(m.ms)));
  const std::optional<std::int64_t> us = nv::utc_epoch_us_from_timestamp(static_cast<double>(m.ms) / 1000.0);
  if (!us) raise_date_error(py::int_(m.ms));
  return nv::write_isoformat(out, nv::us_to_civil(*us), 0);
}

py::object historical_bar(Json element) {
  Row r = read_row(element);
  const Keys& k = keys();
  BarMillis m = bar_millis(r.timestamp);
  if (m.numeric && !m.big && m.ms > 0 && m.ms < kSecondsThreshold) m.ms *= 1000;  // a count of seconds
  char date[nv::kIsoformatMaxBytes];
  std::size_t n = date_text(m, date);
  py::object out = steal(PyDict_New());
  set(out.ptr(), k.Date, steal(PyUnicode_FromStringAndSize(date, static_cast<Py_ssize_t>(n))));
  set(out.ptr(), k.Open, to_py(r.open));
  set(out.ptr(), k.High, to_py(r.high));
  set(out.ptr(), k.Low, to_py(r.low));
  set(out.ptr(), k.Close, to_py(r.close));
  set(out.ptr(), k.Volume, to_py(r.volume));
  set(out.ptr(), k.timestamp, r.timestamp ? to_py(*r.timestamp) : py::object(py::int_(0)));
  return out;
}

template <class Make>
py::list records(Json payload, Make make) {
  py::list out;
  for (Json element : dom::array(payload)) {
    py::object rec = make(element);
    if (PyList_Append(out.ptr(), rec.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

py::object historical_record(py::handle symbol, const std::string& token, Json payload) {
  const Keys& k = keys();
  py::object out = steal(PyDict_New());
  set(out.ptr(), k.symbol, py::reinterpret_borrow<py::object>(symbol));
  set(out.ptr(), k.interval, py::str(token));
  set(out.ptr(), k.data, payload.is_array() ? py::object(records(payload, historical_bar)) : py::object(py::list()));
  return out;
}

// ---- the lookups ------------------------------------------------------------------------

std::string kline_path(const std::string& sym, const std::string& token) { return "/klines/" + sym + "/" + token; }

py::object fetch_intraday(py::handle self, py::handle symbol) {
  nv::http::Query query{{"limit", "100"}, {"start", default_start_ms("1m")}};
  PathPart sym = path_part(upper(symbol));
  Payload reply = request_payload(self, kline_path(sym.text, "1m"), kline_path(sym.encoded, "1m"), query);
  if (!reply.data().is_array()) return py::list();
  return records(reply.data(), intraday_record);
}

py::object get_intraday(py::handle self, py::handle symbol, bool use_cache) {
  py::object cache_key = build_cache_key(py::str("intraday"), py::make_tuple(symbol));
  if (!use_cache) return fetch_intraday(self, symbol);
  return cached_call(self, cache_key, lookup_names().intraday_ttl.get(), "fetch_intraday",
                     [&] { return fetch_intraday(self, symbol); });
}

py::object fetch_historical(py::handle self, py::handle symbol, py::handle start_date, py::handle end_date,
                            py::handle interval) {
  std::string token = normalize_interval(interval);
  nv::http::Query query{{"limit", "100"}};
  if (!latest_only(token)) {
    std::optional<std::string> end = query_ts(end_date);
    query.emplace_back("start", resolve_start_ms(start_date, token));
    if (end) query.emplace_back("end", *end);
  }
  PathPart sym = path_part(upper(symbol));
  Payload reply = request_payload(self, kline_path(sym.text, token), kline_path(sym.encoded, token), query);
  return historical_record(symbol, token, reply.data());
}

py::object get_historical(py::handle self, py::handle symbol, py::handle start_date, py::handle end_date,
                          py::handle interval, bool use_cache) {
  std::string token = normalize_interval(interval);
  py::object cache_key =
      build_cache_key(py::str("historical"), py::make_tuple(symbol, start_date, end_date, py::str(token)));
  auto fetch = [&] { return fetch_historical(self, symbol, start_date, end_date, interval); };
  if (!use_cache) return fetch();
  return cached_call(self, cache_key, lookup_names().historical_ttl.get(), "fetch_historical", fetch);
}

}  // namespace

void add_kline_helpers(py::module_& m) {
  m.attr("_normalize_psx_kline_interval") = nv::function(
      "_normalize_psx_kline_interval", "(interval=None)",
      [](py::handle interval) { return py::str(normalize_interval(interval)); },
      "The kline timeframe token of an interval (\"1d\" for anything not recognised).", kModule);
  m.attr("_psx_kline_omit_start_use_latest_only") = nv::function(
      "_psx_kline_omit_start_use_latest_only", "(interval=None)",
      [](py::handle interval) { return py::bool_(latest_only(normalize_interval(interval))); },
      "True when a kline request of this timeframe carries no start (1h, 4h, 1d).", kModule);
  m.attr("default_psx_kline_start_ms") = nv::function(
      "default_psx_kline_start_ms", "(interval=None)",
      [](py::handle interval) { return py::str(default_start_ms(normalize_interval(interval))); },
      "The current time less the timeframe's lookback, as epoch milliseconds text.\n\n"
      "interval: the kline timeframe ('1m', '5m', '1h', '1d', ...); None or an unknown one is '1d'.", kModule);
  m.attr("_to_psx_kline_query_ts") = nv::function(
      "_to_psx_kline_query_ts", "(value=None)", [](py::handle value) { return optional_text(query_ts(value)); },
      "A start or end value as epoch milliseconds text, or None.", kModule);
  m.attr("resolve_psx_kline_start_ms") = nv::function(
      "resolve_psx_kline_start_ms", "(start=None, interval=None)",
      [](py::handle start, py::handle interval) {
        return py::str(resolve_start_ms(start, normalize_interval(interval)));
      },
      "The converted start, or else the default start of the interval.", kModule);
}

void add_bar_hooks(py::module_& m) {
  // The conversion of a kline list (JSON text) into the historical bar record,
  // for tests and benchmarks.
  m.attr("_historical_from_klines") = nv::function(
      "_historical_from_klines", "(symbol, interval, klines_json)",
      [](py::handle symbol, py::handle interval, py::handle klines_json) {
        std::string body = klines_json.cast<std::string>();
        Payload p = Payload::from_json(std::move(body));
        return historical_record(symbol, normalize_interval(interval), p.data());
      },
      "The historical bar record of a JSON list of kline rows.", kModule);
}

void add_bar_lookups(nv::ClassBuilder& cls) {
  // Cache reads callers make per symbol: the fast method entry.
  nv::def_fast_method(
      cls, "get_intraday", "(self, symbol, lookback_days=2, *, use_cache=True)",
      [](py::handle self, py::handle symbol, py::handle /*lookback_days*/, bool use_cache) {
        return get_intraday(self, symbol, use_cache);
      },
      "The latest one-minute klines as intraday records.\n\n"
      "symbol: the ticker.\n"
      "lookback_days: days asked for; the API gives its latest span, so it is not used.\n"
      "use_cache: False fetches afresh without reading the cache (the answer is still stored).");
  nv::def_fast_method(
      cls, "get_historical", "(self, symbol, start_date=None, end_date=None, interval='1d', *, use_cache=True)",
      [](py::handle self, py::handle symbol, py::handle start_date, py::handle end_date, py::handle interval,
         bool use_cache) { return get_historical(self, symbol, start_date, end_date, interval, use_cache); },
      "Klines of a timeframe as the historical bar record.\n\n"
      "symbol: the ticker.\n"
      "start_date, end_date: the range, as a datetime, epoch seconds or milliseconds, or ISO text "
      "(naive taken as UTC); None for the timeframe's default lookback and now.\n"
      "interval: the kline timeframe ('1m', '5m', '1h', '1d', ...; unknown ones are '1d').\n"
      "use_cache: False fetches afresh without reading the cache (the answer is still stored).");
}

}  // namespace qorvex::data::tickvane_service
