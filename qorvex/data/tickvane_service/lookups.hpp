#pragma once
// Shared by the lookup units of qorvex.data.tickvane_service (quotes, klines,
// company data, market-wide lookups): the payload of one API reply parsed
// once with simdjson, the reading of its members by Python's rules (a value
// is what json.loads would have given), and the module names the lookups
// read at each call.
#include <simdjson.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service.hpp"

namespace qorvex::data::tickvane_service {

using Json = simdjson::dom::element;
using Member = std::optional<Json>;  // nullopt: the member is absent

// ---- payloads ----------------------------------------------------------------

// The `data` member of a reply envelope, parsed once. The parser owns the
// document: every Json taken from `data()` lives as long as the Payload.
class Payload {
 public:
  Payload() = default;
  Payload(Payload&&) noexcept = default;
  Payload& operator=(Payload&&) noexcept = default;
  Json data() const { return data_; }

  // Reads an envelope body ({"success": ..., "data": ...}); a body that is
  // not JSON or not an object raises DataProviderError naming `endpoint`.
  static Payload from_envelope(std::string body, const std::string& endpoint);
  // Reads any JSON text as the payload itself (ValueError when not JSON).
  static Payload from_json(std::string body);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  Json data_;
};

// GET `endpoint` through the request layer and parse its envelope. The
// endpoint is written in messages as given; `path` is the endpoint with the
// caller's segments percent-encoded (see `segment`).
Payload request_payload(py::handle self, const std::string& endpoint, const std::string& path,
                        const nv::http::Query& query = {});

// A caller's text as it goes into a message (`text`) and into an address
// (percent-encoded as one path segment, so "/", "?", "#" or ".." stay inside it).
struct PathPart {
  std::string text;
  std::string encoded;
};
PathPart path_part(py::handle str_obj);

// ---- members -------------------------------------------------------------------

// The member `key` of an object, the last one when a key repeats (as
// json.loads keeps it); nullopt for a missing key or a value that is no object.
Member member(Json obj, std::string_view key);
bool is_object(Json v);
bool is_array(Json v);
// bool(x) of the value: false for null, false, 0, 0.0, "", [] and {}; an
// absent member is false.
bool truthy(Json v);
bool truthy(const Member& v);
// type(x).__name__ of the value json.loads would give.
const char* type_name(Json v);

// The value json.loads would give; an absent member gives None.
py::object to_py(Json v);
py::object to_py(const Member& v);
// `obj.get(key)` of a decoded value: None for an absent key; a value that is
// no object fails as `.get` fails on it in Python (AttributeError).
py::object get(Json obj, std::string_view key);
// Requires an object, failing as `.get` would.
void require_object(Json v);
[[noreturn]] void raise_no_get(const char* type_name);

// `x * 100` of a change fraction: an int stays an int, a float stays a float,
// a numeric text is read as float() reads it; None and other kinds raise
// TypeError as the multiplication would. An absent member is the int 0.
py::object scaled_percent(py::handle value);
py::object scaled_percent(const Member& value);

// `value.get(key)` for a decoded Python value (a dict); AttributeError otherwise.
py::object py_get(py::handle obj, const char* key);

// ---- Python values --------------------------------------------------------------

// A new reference taken over; a null one raises the error set.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}
// An interned text for a constant name, kept for the process.
PyObject* interned(const char* text);

// symbol.upper(), as Python calls it (AttributeError for a value without it).
py::object upper(py::handle obj);
// The module's SymbolNotFoundError and the lifetimes, read at each use.
struct LookupNames {
  nv::PatchPoint symbol_not_found, price_ttl, intraday_ttl, historical_ttl, metadata_ttl;
};
LookupNames& lookup_names();
[[noreturn]] void raise_symbol_not_found(const std::string& message);
// The current wall-clock time in seconds (the pinnable clock).
double now_seconds();
// A new dict from (key, value) pairs in order.
py::dict record(std::initializer_list<std::pair<const char*, py::object>> items);

// The market segment rule: true for a bills-and-bonds symbol ("BNB").
bool is_bnb(py::handle symbol);
const char* ticks_market(py::handle symbol);

// The lookups other units call.
py::object get_price(py::handle self, py::handle symbol, bool use_cache);
py::object get_company_snapshot(py::handle self, py::handle symbol);
py::object get_company_fundamentals(py::handle self, py::handle symbol);
py::object get_indices(py::handle self);
py::object get_index_overview(py::handle self, py::handle symbol);

// Registration, unit by unit, in the class's order.
void add_quote_lookups(nv::ClassBuilder& cls);    // get_price, get_latest_prices, get_market_watch_bulk
void add_symbol_list(nv::ClassBuilder& cls);      // get_symbols
void add_bar_lookups(nv::ClassBuilder& cls);      // get_intraday, get_historical
void add_company_snapshot(nv::ClassBuilder& cls); // get_company_snapshot
void add_company_lookups(nv::ClassBuilder& cls);  // get_company_fundamentals, get_company_information
void add_market_lookups(nv::ClassBuilder& cls);   // get_market_stats ... get_all_prices
void add_company_aliases(nv::ClassBuilder& cls);  // get_business_description ... get_dividends
void add_kline_helpers(py::module_& m);
void add_bar_hooks(py::module_& m);               // private hooks of the bar conversion

}  // namespace qorvex::data::tickvane_service
