// Registration of the lookups on TickvaneService, in the class's order, and
// of the module's free functions of the lookups.
#include "lookups.hpp"

namespace qorvex::data::tickvane_service {

void add_lookups(nv::ClassBuilder& cls, py::module_& m) {
  LookupNames& n = lookup_names();
  n.symbol_not_found = nv::PatchPoint(m, "SymbolNotFoundError");
  n.price_ttl = nv::PatchPoint(m, "PRICE_TTL_SECONDS");
  n.intraday_ttl = nv::PatchPoint(m, "INTRADAY_TTL_SECONDS");
  n.historical_ttl = nv::PatchPoint(m, "HISTORICAL_TTL_SECONDS");
  n.metadata_ttl = nv::PatchPoint(m, "METADATA_TTL_SECONDS");

  add_quote_lookups(cls);
  add_symbol_list(cls);
  add_bar_lookups(cls);
  add_company_snapshot(cls);
  add_company_lookups(cls);
  add_market_lookups(cls);
  add_company_aliases(cls);
}

void add_lookup_functions(py::module_& m) {
  m.attr("_psx_ticks_market") = nv::function(
      "_psx_ticks_market", "(symbol)", [](py::handle symbol) { return py::str(ticks_market(symbol)); },
      "\"BNB\" for a bills-and-bonds symbol (P and a digit), else \"REG\".", kModule);
  add_kline_helpers(m);
  add_bar_hooks(m);
}

}  // namespace qorvex::data::tickvane_service
