// The constructor and the lookups of symbols, indices, all prices, the market
// summary, company data, metadata, the company snapshot and intraday rows.
//
// Each lookup builds its key, hands its lifetime and its fetch to the
// instance's _get_cached_or_call, and wraps what comes back. The fetch calls
// the library function bound at load (read at each call) and converts its
// result, so the cache holds the converted value.
//
// The kinds that TickvaneService uses too carry the "qorvex_" mark, so that
// neither service answers the other's differently shaped entry from a shared
// cache file.
#include "service.hpp"

namespace qorvex::data::qorvex_service {

namespace {

bool is_list(py::handle v) { return PyList_Check(v.ptr()); }

py::dict single_entry(const char* key, py::handle value) {
  py::dict out;
  out[key] = value;
  return out;
}

// ---- the constructor ------------------------------------------------------------------------

constexpr const char* kDeprecation =
    "QorvexService has 15-minute data delay. For live/paper trading, use TickvaneService instead: "
    "from qorvex.data.tickvane_service import TickvaneService";

void construct(py::handle self, py::handle cache) {
  // A C++ function adds no frame: level 1 is the code that constructs the service.
  py::module_::import("warnings").attr("warn")(kDeprecation, obj(PyExc_DeprecationWarning), 1);
  py::setattr(self, "cache", cache.is_none() ? qorvex_names().kv_cache() : obj(cache));
  if (qorvex_names().library.get().is_none()) {
    qorvex_log(nv::LogLevel::error, "Qorvex library not available. Service will fail.");
  }
}

// ---- the fetches -------------------------------------------------------------------------------

// The board's rows as records (row labels dropped); anything else unchanged.
py::object board(const char* subject) {
  return board_records(require_lib(Lib::get_market_watch, subject)());
}

// A list of texts becomes one {"symbol": text} per element; another list
// stays as it is; anything else gives an empty list.
py::object symbol_records(py::handle reply) {
  if (!is_list(reply)) return py::list();
  py::list items = obj(reply);
  if (items.empty() || !PyUnicode_Check(items[0].ptr())) return obj(reply);
  py::list out;
  for (auto item : items) out.append(single_entry("symbol", item));
  return out;
}

py::object fetch_syms() { return symbol_records(require_lib(Lib::get_symbols, "symbols")()); }

py::object fetch_indices() {
  py::object reply = require_lib(Lib::get_indices, "indices")();
  return is_table(reply) ? symbol_labelled_records(reply) : reply;
}

py::object fetch_prices() { return board("prices"); }
py::object fetch_summary() { return board("market summary"); }

py::object fetch_snapshot(py::handle symbol) {
  py::object reply = require_lib(Lib::get_snapshot, "snapshot for " + qorvex_text(symbol))(symbol);
  if (!is_table(reply)) return reply;
  py::list rows = table_records(reply);
  return rows.empty() ? py::object(py::dict()) : py::object(rows[0]);
}

py::object fetch_funds(py::handle symbol) {
  py::object reply = require_lib(Lib::get_company_fundamentals, "fundamentals for " + qorvex_text(symbol))(symbol);
  return is_table(reply) || is_series(reply) ? default_map(reply) : reply;
}

py::object fetch_business_desc(py::handle symbol) {
  return require_lib(Lib::get_business_description, "business description for " + qorvex_text(symbol))(symbol);
}

// Needs no library: the map holds the caller's symbol.
py::object fetch_metadata(py::handle symbol) { return single_entry("symbol", symbol); }

py::object fetch_intraday(py::handle symbol) {
  py::object reply = require_lib(Lib::get_intraday, "intraday data")(symbol);
  return is_table(reply) ? labelled_records(reply) : reply;
}

// The fetch functions, made when the class is built.
struct Fetches {
  PyObject *syms, *indices, *prices, *summary, *snapshot, *funds, *business_desc, *metadata, *intraday;
};
Fetches fetches{};

// ---- the lookups ------------------------------------------------------------------------------

py::object get_indices(py::handle self) {
  return cached_lookup(self, qorvex_cache_key("qorvex_indices"), qorvex_names().market_watch_ttl.get(),
                       fetches.indices);
}

py::object get_live_summary(py::handle self) {
  py::object data = cached_lookup(self, qorvex_cache_key("qorvex_live_summary"),
                                  qorvex_names().market_watch_ttl.get(), fetches.summary);
  return is_list(data) ? py::object(single_entry("summary", data)) : data;
}

py::object get_all_prices(py::handle self) {
  return single_entry("symbols", cached_lookup(self, qorvex_cache_key("qorvex_all_prices"),
                                               qorvex_names().prices_ttl.get(), fetches.prices));
}

py::object get_symbols(py::handle self) {
  return cached_lookup(self, qorvex_cache_key("qorvex_symbols"), qorvex_names().metadata_ttl.get(), fetches.syms);
}

// The lookups of one symbol: the kind and the symbol make the key, the
// symbol goes to the fetch.
py::object symbol_lookup(py::handle self, const char* kind, py::handle symbol, const nv::PatchPoint& ttl,
                         PyObject* fetch) {
  return cached_lookup(self, qorvex_cache_key(kind, py::make_tuple(symbol)), ttl.get(), fetch,
                       py::make_tuple(symbol));
}

py::object get_company_snapshot(py::handle self, py::handle symbol) {
  return symbol_lookup(self, "qorvex_snapshot", symbol, qorvex_names().prices_ttl, fetches.snapshot);
}

py::object get_company_fundamentals(py::handle self, py::handle symbol) {
  return symbol_lookup(self, "qorvex_fundamentals", symbol, qorvex_names().metadata_ttl, fetches.funds);
}

py::object get_business_description(py::handle self, py::handle symbol) {
  return symbol_lookup(self, "bus_desc", symbol, qorvex_names().metadata_ttl, fetches.business_desc);
}

py::object get_metadata(py::handle self, py::handle symbol) {
  return symbol_lookup(self, "metadata", symbol, qorvex_names().metadata_ttl, fetches.metadata);
}

// The look-back days enter neither the key nor the library call. Without
// use_cache the entry is not read; the fresh rows are still stored.
py::object get_intraday(py::handle self, py::handle symbol, py::handle /*lookback_days*/, bool use_cache) {
  if (use_cache) return symbol_lookup(self, "qorvex_intraday", symbol, qorvex_names().intraday_ttl, fetches.intraday);
  return fresh_lookup(self, qorvex_cache_key("qorvex_intraday", py::make_tuple(symbol)),
                      qorvex_names().intraday_ttl.get(), fetches.intraday, py::make_tuple(symbol));
}

}  // namespace

void add_construction(nv::ClassBuilder& cls) {
  cls.init("(self, cache=None)", construct,
           "Emits the deprecation warning; uses the given KvCache or one on the default database.");
}

void add_index_lookups(nv::ClassBuilder& cls) {
  fetches.indices = fetch_function("fetch_indices", "()", fetch_indices);
  cls.method("get_indices", "(self)", get_indices,
             "The index records of the library's index table (the index symbol under 'symbol').");
}

void add_company_lookups(nv::ClassBuilder& cls) {
  fetches.summary = fetch_function("fetch_summary", "()", fetch_summary);
  fetches.snapshot = fetch_function("fetch_snapshot", "(symbol)", fetch_snapshot);
  fetches.prices = fetch_function("fetch_prices", "()", fetch_prices);
  fetches.funds = fetch_function("fetch_funds", "(symbol)", fetch_funds);
  fetches.business_desc = fetch_function("fetch_business_desc", "(symbol)", fetch_business_desc);
  fetches.metadata = fetch_function("fetch_metadata", "(symbol)", fetch_metadata);
  fetches.syms = fetch_function("fetch_syms", "()", fetch_syms);
  cls.method("get_live_summary", "(self)", get_live_summary,
             "{'summary': records} of the library's market watch (another value unchanged).");
  cls.method("get_company_snapshot", "(self, symbol)", get_company_snapshot,
             "The first row of the library's snapshot table, or {} when it has none.\n\n"
             "symbol: the ticker (\"OGDC\").");
  cls.method("get_all_prices", "(self)", get_all_prices, "{'symbols': records} of the library's market watch.");
  cls.method("get_company_fundamentals", "(self, symbol)", get_company_fundamentals,
             "The company's figures as the table's or series' to_dict().\n\n"
             "symbol: the ticker.");
  cls.method("get_business_description", "(self, symbol)", get_business_description,
             "The library's business description of the company.\n\n"
             "symbol: the ticker.");
  cls.method("get_metadata", "(self, symbol)", get_metadata, "{'symbol': symbol}.");
  cls.method("get_symbols", "(self)", get_symbols,
             "The library's symbols as records {'symbol': ...} (a list of maps as it is).");
}

void add_intraday_lookup(nv::ClassBuilder& cls) {
  fetches.intraday = fetch_function("fetch_intraday", "(symbol)", fetch_intraday);
  cls.method("get_intraday", "(self, symbol, lookback_days=2, *, use_cache=True)", get_intraday,
             "The symbol's intraday rows as records, the row labels first.\n\n"
             "symbol: the ticker.\n"
             "lookback_days: days of history asked for; the library gives its own span, so it is not used.\n"
             "use_cache: False reads no cache entry (the fresh rows are still stored).");
}

}  // namespace qorvex::data::qorvex_service
