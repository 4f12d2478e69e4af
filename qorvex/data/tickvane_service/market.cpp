// Market-wide lookups: the symbol list, the market statistics, the main index
// list, the sector list, the index overview, the live market summary and the
// prices of the most active symbols.
#include "lookups.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane_service {

namespace {

namespace dom = simdjson::dom;

// One request is sent per name, in this order, and the order of `get_indices` follows it. The
// names go into the request path without percent-encoding, so an added name must be plain path
// text.
constexpr const char* kMainIndices[] = {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"};

// PyList_Append takes its own reference to the item and reports failure by its return value, which
// is turned into the C++ form of the Python error here.
void append(py::list& list, const py::object& item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// Key for a lookup without arguments. The parts tuple is empty, so `kind` alone keeps these
// lookups apart and must differ between them.
py::object no_parts_key(const char* kind) { return build_cache_key(py::str(kind), py::tuple()); }

// ---- the symbol list and the statistics ----------------------------------------------

py::object fetch_symbols(py::handle self) {
  Payload reply = request_payload(self, "/symbols", "/symbols");
  py::list out;
  // Data that is no array, null included, gives an empty list and not an error.
  if (!reply.data().is_array()) return out;
  for (Json item : dom::array(reply.data())) {
    // Items that are no text are skipped, so ["A", 1, null, "B"] gives ["A", "B"].
    if (item.is_string()) append(out, to_py(item));
  }
  return out;
}

py::object get_symbols(py::handle self) {
  // The symbol list takes the metadata lifetime, while the other cached lookups here take the
  // price lifetime. It is read from the module at each call, so a replaced value applies from the
  // next call on.
  return cached_call(self, no_parts_key("symbols"), lookup_names().metadata_ttl.get(), "fetch_symbols",
                     [&] { return fetch_symbols(self); });
}

py::object get_market_stats(py::handle self, py::handle market_type) {
  // The key holds `market_type` as the caller passed it; upper-casing happens later, inside the
  // fetch.
  py::object cache_key = build_cache_key(py::str("stats"), py::make_tuple(market_type));
  return cached_call(self, cache_key, lookup_names().price_ttl.get(), "fetch_stats", [&]() -> py::object {
    PathPart market = path_part(upper(market_type));
    Payload reply = request_payload(self, "/stats/" + market.text, "/stats/" + market.encoded);
    // Falsy data (null, {}, [], 0) becomes a new empty dict. Anything else is passed on in its own
    // shape, so a non-empty array comes back as a list.
    return truthy(reply.data()) ? to_py(reply.data()) : py::object(py::dict());
  });
}

// ---- indices ------------------------------------------------------------------------------

py::object index_record(Json data) {
  // The reply has one identifier, which serves as both `symbol` and `name`. `changePercent` is a
  // fraction: 0.25 becomes 25.0, an absent one becomes the int 0, and a null raises TypeError.
  require_object(data);
  py::object symbol = get(data, "symbol");
  return record({{"symbol", symbol},
                 {"name", symbol},
                 {"value", get(data, "price")},
                 {"change", get(data, "change")},
                 {"change_pct", scaled_percent(member(data, "changePercent"))},
                 {"high", get(data, "high")},
                 {"low", get(data, "low")}});
}

py::object fetch_indices(py::handle self) {
  py::list out;
  for (const char* index : kMainIndices) {
    std::string endpoint = std::string("/ticks/IDX/") + index;
    // The try sits inside the loop so that an ordinary failure of one index, in the request or in
    // building its record, costs that index alone. The result can therefore hold fewer records
    // than there are names, or none.
    try {
      Payload reply = request_payload(self, endpoint, endpoint);
      // The record is built while `reply` is alive, since its Json values point into the document
      // the payload owns. Empty data is skipped without a log line.
      if (truthy(reply.data())) append(out, index_record(reply.data()));
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      log_warning(std::string("Failed to fetch index ") + index + ": " + nv::error_text(e));
    }
  }
  return out;
}

// ---- sectors ------------------------------------------------------------------------------

py::object sector_record(std::string_view name, Json sector) {
  // An absent `symbols` gives an empty list, but one that is present and null stays None. The
  // other fields give None in both cases.
  Member symbols = member(sector, "symbols");
  return record({{"name", steal(PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size()))},
                 {"totalVolume", get(sector, "totalVolume")},
                 {"totalValue", get(sector, "totalValue")},
                 {"totalTrades", get(sector, "totalTrades")},
                 {"gainers", get(sector, "gainers")},
                 {"losers", get(sector, "losers")},
                 {"unchanged", get(sector, "unchanged")},
                 {"avgChange", get(sector, "avgChange")},
                 {"avgChangePercent", get(sector, "avgChangePercent")},
                 {"symbols", symbols ? to_py(*symbols) : py::object(py::list())}});
}

py::object fetch_sectors(py::handle self) {
  try {
    Payload reply = request_payload(self, "/stats/sectors", "/stats/sectors");
    Json data = reply.data();
    py::list out;
    if (!truthy(data)) return out;
    // A non-empty array, a text, true or a non-zero number raises here and lands in this
    // function's own catch. Data [1], for example, is logged as an error about 'list' and the
    // caller gets an empty list.
    if (!data.is_object()) {
      nv::raise_attribute_error(std::string("'") + type_name(data) + "' object has no attribute 'items'");
    }
    // Members in reply order; a repeated name keeps its first place and its last value.
    py::dict by_name;
    for (dom::key_value_pair kv : dom::object(data)) {
      py::object name = steal(PyUnicode_FromStringAndSize(kv.key.data(), (Py_ssize_t)kv.key.size()));
      if (kv.value.is_object()) {
        by_name[name] = sector_record(kv.key, kv.value);
      } else {
        // None marks a name whose latest value is no object, so that it overrides an earlier
        // record of the same name. With A an object, B an object and then A again as 5, A ends as
        // None and the loop below returns B alone.
        by_name[name] = py::none();
      }
    }
    for (auto item : by_name) {
      if (!item.second.is_none()) append(out, py::reinterpret_borrow<py::object>(item.second));
    }
    return out;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    // Errors of the data provider are logged as warnings and other ordinary ones as errors. Both
    // end in an empty list, so a caller can't tell a failed fetch from a reply without sectors.
    if (e.matches(names().data_provider_error.get())) {
      log_warning("Sectors endpoint error: " + nv::error_text(e));
    } else {
      log_error("Error fetching sectors: " + nv::error_text(e));
    }
    return py::list();
  }
}

// ---- the index overview --------------------------------------------------------------------

py::object fetch_index(py::handle self, py::handle symbol) {
  // Stands before the try on purpose of scope: a value without `upper` raises to the caller and is
  // not answered from the index list. The upper-cased text is also what the fallback compares
  // with.
  py::object wanted = upper(symbol);
  try {
    PathPart sym = path_part(wanted);
    Payload reply = request_payload(self, "/ticks/IDX/" + sym.text, "/ticks/IDX/" + sym.encoded);
    Json data = reply.data();
    if (truthy(data)) {
      py::object out = to_py(data);
      if (data.is_object()) {
        Member fraction = member(data, "changePercent");
        // `change_pct` is added when the reply has `changePercent` and no `change_pct` of its own;
        // one that is present is kept, even if null. A null `changePercent` makes the scaling
        // raise TypeError, which the catch below handles like a failed request.
        if (fraction && !member(data, "change_pct")) {
          if (PyDict_SetItemString(out.ptr(), "change_pct", scaled_percent(fraction).ptr()) < 0)
            throw py::error_already_set();
        }
      }
      return out;
    }
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;  // dropped: the index list answers instead
  }
  // Reached after an ordinary error or on falsy data. The records found here have the shape of
  // `index_record`, with the price under `value`, while a direct answer keeps the reply's own
  // member names.
  py::object indices = get_indices(self);
  for (py::handle item : indices) {
    py::object item_symbol = py_get(item, "symbol");
    // Compared by Python equality because a record's symbol may be None or no text. A negative
    // result means that the comparison itself raised.
    int equal = PyObject_RichCompareBool(item_symbol.ptr(), wanted.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    // The dict returned is the same object the list holds, not a copy, so changing it changes the
    // list's record too.
    if (equal) return py::reinterpret_borrow<py::object>(item);
  }
  // An unknown index gives an empty dict and not an error.
  return py::dict();
}

// ---- the live summary and the active prices -------------------------------------------------

// The items of a top list as Python iterates `stats.get(name) or []`: a list
// item by item; a text or a map yields texts (which have no `.get`), a number
// cannot be iterated.
void for_each_item(Json stats, const char* name, const std::function<void(Json)>& each) {
  Member list = member(stats, name);
  // An absent list, null, [], "" or 0 counts as no items.
  if (!truthy(list)) return;
  Json v = *list;
  if (v.is_array()) {
    for (Json item : dom::array(v)) each(item);
    return;
  }
  // Iterating a non-empty text or map in Python yields str values, and the callers' first step on
  // an item is `.get`, so the error names 'str' whatever the container was.
  if (v.is_string() || v.is_object()) raise_no_get("str");
  nv::raise_type_error(std::string("'") + type_name(v) + "' object is not iterable");
}

py::list movers(Json stats, const char* name) {
  py::list out;
  for_each_item(stats, name, [&](Json item) {
    // An item that is no object raises and ends the whole lookup, whereas an object whose `symbol`
    // is missing or no text is left out quietly.
    require_object(item);
    Member symbol = member(item, "symbol");
    if (!symbol || !symbol->is_string()) return;
    py::object price = get(item, "price");
    append(out, record({{"symbol", to_py(*symbol)},
                        {"current", price},
                        {"price", price},
                        {"change", get(item, "change")},
                        {"change_percent", scaled_percent(member(item, "changePercent"))},
                        {"volume", get(item, "volume")},
                        {"value", get(item, "value")}}));
  });
  return out;
}

// `a or b`: a when it is usable, else b.
py::object either(py::object a, py::object b) { return nv::is_truthy(a) ? std::move(a) : std::move(b); }

py::object fetch_summary(py::handle self) {
  Payload reply = request_payload(self, "/stats/REG", "/stats/REG");
  Json stats = reply.data();
  std::optional<Payload> empty;
  if (!truthy(stats)) {
    empty = Payload::from_json("{}");
    stats = empty->data();
  }
  require_object(stats);
  py::object overview;
  try {
    overview = get_index_overview(self, py::str("KSE100"));
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    // The summary goes on without its index part: from an empty dict, `kse100_value` and
    // `kse100_change` become None and `kse100_change_pct` becomes 0.
    overview = py::dict();
  }
  py::list gainers = movers(stats, "topGainers");
  py::list losers = movers(stats, "topLosers");
  py::list volume = movers(stats, "topVolume");
  // The overview holds its price under `current` or `price`, or, as the
  // index record of the index list, under `value`.
  py::object value = either(py_get(overview, "current"), either(py_get(overview, "price"), py_get(overview, "value")));
  py::object change_pct = py_get(overview, "change_pct");
  // A `change_pct` of None or 0 is worked out again from the fraction: null beside a
  // `changePercent` of 0.25 gives 25.0.
  if (!nv::is_truthy(change_pct)) {
    py::object fraction = py_get(overview, "changePercent");
    // `py_get` gives None both for a missing key and for a stored None, so the key is looked up
    // again to tell them apart. Missing means 0; a stored None goes to the scaling and raises
    // TypeError. The pointer is borrowed and used just as a flag.
    PyObject* has = PyDict_GetItemString(overview.ptr(), "changePercent");
    change_pct = has ? scaled_percent(fraction) : py::object(py::int_(0));
  }
  py::object g = get(stats, "gainers");
  py::object l = get(stats, "losers");
  // Some values appear under two keys for callers using either name. `top_losers` and
  // `top_decliners` hold the same list object, so an in-place change to one shows in the other.
  return record({{"kse100_value", value},
                 {"kse100_change", py_get(overview, "change")},
                 {"kse100_change_pct", change_pct},
                 {"total_volume", get(stats, "totalVolume")},
                 {"total_value", get(stats, "totalValue")},
                 {"total_trades", get(stats, "totalTrades")},
                 {"gainers", g},
                 {"losers", l},
                 {"unchanged", get(stats, "unchanged")},
                 {"advancers", g},
                 {"decliners", l},
                 {"top_gainers", gainers},
                 {"top_losers", losers},
                 {"top_decliners", losers},
                 {"top_volume", volume}});
}

py::object fetch_all(py::handle self) {
  Payload reply = request_payload(self, "/stats/REG", "/stats/REG");
  Json stats = reply.data();
  py::list symbols;
  if (!truthy(stats)) return record({{"symbols", symbols}});
  require_object(stats);
  // Symbols already taken, across all three lists. The first occurrence wins: gainers A, B, losers
  // C and volume A, D give A, B, C, D, with A's figures from the gainers.
  py::set seen;
  for (const char* name : {"topGainers", "topLosers", "topVolume"}) {
    for_each_item(stats, name, [&](Json item) {
      require_object(item);
      Member symbol = member(item, "symbol");
      // Looser and stricter than `movers` at once: an empty text is skipped here, while a non-zero
      // number is accepted as a symbol.
      if (!truthy(symbol)) return;
      py::object sym = to_py(*symbol);
      int known = PySet_Contains(seen.ptr(), sym.ptr());
      // A symbol that decodes to a list or a dict cannot be hashed, so the membership test fails
      // with TypeError and ends the lookup.
      if (known < 0) throw py::error_already_set();
      if (known) return;
      append(symbols, record({{"symbol", sym},
                              {"price", get(item, "price")},
                              {"change", get(item, "change")},
                              {"change_pct", scaled_percent(member(item, "changePercent"))},
                              {"volume", get(item, "volume")}}));
      if (PySet_Add(seen.ptr(), sym.ptr()) < 0) throw py::error_already_set();
    });
  }
  return record({{"symbols", symbols}});
}

}  // namespace

py::object get_indices(py::handle self) {
  return cached_call(self, no_parts_key("indices"), lookup_names().price_ttl.get(), "fetch_indices",
                     [&] { return fetch_indices(self); });
}

py::object get_index_overview(py::handle self, py::handle symbol) {
  // The key uses `symbol` as passed, and `fetch_index` upper-cases it later. `fetch_summary` comes
  // through here with "KSE100", so it shares the entry of callers who pass that same text.
  py::object cache_key = build_cache_key(py::str("index"), py::make_tuple(symbol));
  return cached_call(self, cache_key, lookup_names().price_ttl.get(), "fetch_index",
                     [&] { return fetch_index(self, symbol); });
}

// Registered apart from the other market lookups because `add_lookups` places it between the quote
// and the bar lookups to keep the class's order.
void add_symbol_list(nv::ClassBuilder& cls) {
  cls.method("get_symbols", "(self)", get_symbols, "The symbols the API lists.");
}

void add_market_lookups(nv::ClassBuilder& cls) {
  cls.method("get_market_stats", "(self, market_type='REG')", get_market_stats,
             "The market statistics of one segment.\n\n"
             "market_type: the market segment ('REG' for the regular market, ...).");
  cls.method("get_indices", "(self)", get_indices,
             "The records of the main indices, in their fixed order.");
  cls.method("get_sectors", "(self)",
             [](py::handle self) {
               // The sector list has a cache kind of its own, apart from the statistics.
               return cached_call(self, no_parts_key("sectors"),
                                  lookup_names().price_ttl.get(), "fetch_sectors",
                                  [&] { return fetch_sectors(self); });
             },
             "The sector records, in the reply's order.");
  cls.method("get_index_overview", "(self, symbol)", get_index_overview, "The overview of one index.\n\n"
             "symbol: the index name ('KSE100', ...).");
  cls.method("get_live_summary", "(self)",
             [](py::handle self) {
               return cached_call(self, no_parts_key("live_summary"), lookup_names().price_ttl.get(), "fetch_summary",
                                  [&] { return fetch_summary(self); });
             },
             "The live market summary.");
  cls.method("get_all_prices", "(self)",
             [](py::handle self) {
               // This lookup and the live summary request the same endpoint but have separate
               // keys, so each makes its own request and their figures can come from different
               // moments.
               return cached_call(self, no_parts_key("all_prices"), lookup_names().price_ttl.get(), "fetch_all",
                                  [&] { return fetch_all(self); });
             },
             "The prices of the most active symbols (the union of the top lists).");
}

}  // namespace qorvex::data::tickvane_service
