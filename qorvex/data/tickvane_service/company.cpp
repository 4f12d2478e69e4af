// Company data: the company snapshot (tick joined with the company figures),
// the fundamentals, the company information, the dividends and the lookups
// built on the snapshot (business description, market watch, metadata).
#include "lookups.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane_service {

namespace {

// A statistics figure: the "numeric" of the member when it is a map, else None.
py::object figure(const Member& stats_member) {
  if (!stats_member || !stats_member->is_object()) return py::none();
  return to_py(member(*stats_member, "numeric"));
}

py::object fetch_snapshot(py::handle self, py::handle symbol) {
  const char* segment = ticks_market(symbol);
  PathPart sym = path_part(upper(symbol));
  std::string tick_endpoint = std::string("/ticks/") + segment + "/";
  Payload tick_reply = request_payload(self, tick_endpoint + sym.text, tick_endpoint + sym.encoded);
  Json tick = tick_reply.data();
  if (!truthy(tick)) raise_symbol_not_found("Symbol " + text(symbol) + " not found");
  require_object(tick);

  std::optional<Payload> company_reply;
  if (std::string_view(segment) != "BNB") {
    try {
      company_reply = request_payload(self, "/companies/" + sym.text, "/companies/" + sym.encoded);
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;  // any failure of the company data leaves it empty
    }
  }
  // The company data: an empty map when there is none.
  std::optional<Json> company;
  if (company_reply) {
    company = company_reply->data();
    require_object(*company);
  }
  auto company_member = [&](std::string_view name) -> Member {
    return company ? member(*company, name) : std::nullopt;
  };
  Member stats_member = company_member("financialStats");
  std::optional<Json> stats;
  if (stats_member) {
    require_object(*stats_member);
    stats = *stats_member;
  }
  auto stat = [&](std::string_view name) { return stats ? figure(member(*stats, name)) : py::object(py::none()); };
  Member people = company_member("keyPeople");

  return record({{"symbol", get(tick, "symbol")},
                 {"current", get(tick, "price")},
                 {"change", get(tick, "change")},
                 {"change_pct", scaled_percent(member(tick, "changePercent"))},
                 {"volume", get(tick, "volume")},
                 {"value", get(tick, "value")},
                 {"high", get(tick, "high")},
                 {"low", get(tick, "low")},
                 {"bid_price", get(tick, "bid")},
                 {"bid_volume", get(tick, "bidVol")},
                 {"ask_price", get(tick, "ask")},
                 {"ask_volume", get(tick, "askVol")},
                 {"market_cap", stat("marketCap")},
                 {"shares", stat("shares")},
                 {"free_float", stat("freeFloat")},
                 {"free_float_pct", stat("freeFloatPercent")},
                 {"business_description", to_py(company_member("businessDescription"))},
                 {"key_people", people ? to_py(*people) : py::object(py::list())}});
}

// The payload itself when it is usable, else an empty map.
py::object usable_or_empty_map(Json data) { return truthy(data) ? to_py(data) : py::object(py::dict()); }

py::object fetch_fundamentals(py::handle self, py::handle symbol) {
  PathPart sym = path_part(upper(symbol));
  Payload reply = request_payload(self, "/fundamentals/" + sym.text, "/fundamentals/" + sym.encoded);
  return usable_or_empty_map(reply.data());
}

py::object get_company_information(py::handle self, py::handle symbol) {
  py::object value = nv::is_truthy(symbol) ? py::reinterpret_borrow<py::object>(symbol) : py::str("");
  py::object normalized = upper(steal(PyObject_CallMethod(steal(PyObject_Str(value.ptr())).ptr(), "strip", nullptr)));
  if (PyUnicode_GetLength(normalized.ptr()) == 0 || is_bnb(normalized)) return py::dict();
  py::object cache_key = build_cache_key(py::str("company_info"), py::make_tuple(normalized));
  // A failed request answers an empty map without storing it, so the next
  // call asks again.
  bool failed = false;
  py::object result = cached_call(self, cache_key, lookup_names().metadata_ttl.get(), "fetch_info", [&]() -> py::object {
    PathPart sym = path_part(normalized);
    try {
      Payload reply = request_payload(self, "/companies/" + sym.text, "/companies/" + sym.encoded);
      if (!reply.data().is_object()) return py::dict();
      return to_py(reply.data());
    } catch (py::error_already_set& e) {
      if (!e.matches(names().data_provider_error.get())) throw;
      log_warning("get_company_information failed for " + sym.text + ": " + nv::error_text(e));
      failed = true;
      return py::none();
    }
  });
  if (failed) return py::dict();
  return result;
}

py::object fetch_dividends(py::handle self, py::handle symbol) {
  PathPart sym = path_part(upper(symbol));
  Payload reply = request_payload(self, "/dividends/" + sym.text, "/dividends/" + sym.encoded);
  Json data = reply.data();
  if (data.is_array()) return to_py(data);
  if (data.is_object()) {
    Member inner = member(data, "data");
    if (inner) return to_py(*inner);
  }
  return py::list();
}

py::object get_dividends(py::handle self, py::handle symbol) {
  py::object cache_key = build_cache_key(py::str("dividends"), py::make_tuple(symbol));
  return cached_call(self, cache_key, lookup_names().price_ttl.get(), "fetch_dividends",
                     [&] { return fetch_dividends(self, symbol); });
}

py::object get_metadata(py::handle self, py::handle symbol) {
  try {
    py::object snapshot = get_company_snapshot(self, symbol);
    py::object fundamentals = get_company_fundamentals(self, symbol);
    if (PyDict_Check(snapshot.ptr()) && PyDict_Check(fundamentals.ptr())) {
      py::object merged = steal(PyDict_Copy(snapshot.ptr()));
      if (PyDict_Update(merged.ptr(), fundamentals.ptr()) < 0) throw py::error_already_set();
      return merged;
    }
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  }
  return record({{"symbol", py::reinterpret_borrow<py::object>(symbol)}});
}

}  // namespace

py::object get_company_snapshot(py::handle self, py::handle symbol) {
  py::object cache_key = build_cache_key(py::str("snapshot"), py::make_tuple(symbol));
  return cached_call(self, cache_key, lookup_names().price_ttl.get(), "fetch_snapshot",
                     [&] { return fetch_snapshot(self, symbol); });
}

py::object get_company_fundamentals(py::handle self, py::handle symbol) {
  if (is_bnb(symbol)) return py::dict();
  py::object cache_key = build_cache_key(py::str("fundamentals"), py::make_tuple(symbol));
  return cached_call(self, cache_key, lookup_names().metadata_ttl.get(), "fetch_fundamentals",
                     [&] { return fetch_fundamentals(self, symbol); });
}

void add_company_snapshot(nv::ClassBuilder& cls) {
  cls.method("get_company_snapshot", "(self, symbol)",
             get_company_snapshot,
             "The symbol's current tick joined with its company figures.");
}

void add_company_lookups(nv::ClassBuilder& cls) {
  cls.method("get_company_fundamentals", "(self, symbol)",
             get_company_fundamentals,
             "The company's fundamentals (an empty map for bills and bonds).\n\n"
             "symbol: the ticker.");
  cls.method("get_company_information", "(self, symbol)",
             get_company_information,
             "The company profile (an empty map for bills and bonds and when it cannot be had).\n\n"
             "symbol: the ticker.");
}

void add_company_aliases(nv::ClassBuilder& cls) {
  cls.method("get_business_description", "(self, symbol)",
             [](py::handle self, py::handle symbol) {
               return py_get(get_company_snapshot(self, symbol), "business_description");
             },
             "The business description of the company snapshot, or None.\n\n"
             "symbol: the ticker.");
  cls.method("get_market_watch", "(self, symbol)",
             get_company_snapshot,
             "The company snapshot.\n\n"
             "symbol: the ticker.");
  cls.method("get_metadata", "(self, symbol)", get_metadata,
             "The company snapshot merged with the fundamentals (theirs win).\n\n"
             "symbol: the ticker.");
  cls.method("get_dividends", "(self, symbol)", get_dividends,
             "The dividend history.\n\n"
             "symbol: the ticker.");
}

}  // namespace qorvex::data::tickvane_service
