// The strategy context handed to a user strategy before each run.
#include <exception>
#include <string>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "shim.hpp"

namespace qorvex::strategy_shim {

void log_line(std::string_view text) {
  static const native::PatchPoint point("qorvex.strategy_shim", "log_line");  // the module's, as it is now
  point(native::output_text(text));
}

namespace nv = qorvex::native;

namespace {

constexpr int kTradesLimit = 100;

// `last_updated` as ISO 8601 text: a date-time's isoformat(), a text as it is,
// None when not set; anything else answers its own isoformat().
py::object last_updated_text(py::handle value) {
  if (value.is_none() || py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
  if (nv::is_datetime(value)) return py::str(nv::isoformat_py(value));
  return value.attr("isoformat")();
}

py::dict summary_map(py::handle summary) {
  // Every value is computed before the map exists, so a failure leaves none.
  py::float_ cash(nv::to_float(summary.attr("cash")));
  py::float_ equity(nv::to_float(summary.attr("equity")));
  py::float_ unrealized(nv::to_float(summary.attr("unrealized_pnl")));
  py::float_ realized(nv::to_float(summary.attr("realized_pnl")));
  py::object last = last_updated_text(nv::attr_or(summary, "last_updated", py::none()));
  py::dict out;
  out["cash"] = cash;
  out["equity"] = equity;
  out["unrealized_pnl"] = unrealized;
  out["realized_pnl"] = realized;
  out["last_updated"] = last;
  return out;
}

// One position of the summary, a string-keyed map or a record; none when it
// names no symbol.
py::object position_map(py::handle entry, py::handle prices) {
  py::object symbol, qty, avg_cost;
  if (PyDict_Check(entry.ptr())) {
    py::object get = entry.attr("get");
    symbol = get("symbol");
    qty = get("qty", 0);
    avg_cost = get("avg_cost", 0.0);
  } else {
    symbol = nv::attr_or(entry, "symbol", py::none());
    qty = nv::attr_or(entry, "qty", py::int_(0));
    avg_cost = nv::attr_or(entry, "avg_cost", py::float_(0.0));
  }
  if (nv::is_empty(symbol)) return py::none();
  py::object price = prices.attr("get")(symbol, avg_cost);
  py::object value = nv::steal(PyNumber_Multiply(price.ptr(), qty.ptr()));
  py::dict out;
  out["symbol"] = symbol;
  out["qty"] = qty;
  out["avg_cost"] = avg_cost;
  out["market_value"] = value;
  out["current_price"] = price;
  return out;
}

// The portfolio parts, each set once it is whole.
void fill_from_service(py::dict& context, py::handle service, py::handle prices) {
  py::object summary = service.attr("get_summary")();
  context["portfolio_summary"] = summary_map(summary);
  py::list positions;
  for (py::handle entry : summary.attr("positions")) {
    py::object row = position_map(entry, prices);
    if (!row.is_none()) positions.append(row);
  }
  context["positions"] = positions;
  context["trades"] = service.attr("get_trades")(py::arg("limit") = kTradesLimit);
}

}  // namespace

py::object build_context(py::handle self, py::handle prices) {
  py::object chosen = nv::is_truthy(prices) ? py::reinterpret_borrow<py::object>(prices)
                                            : py::object(self.attr("_current_prices"));
  py::dict context;
  context["current_prices"] = chosen;
  context["positions"] = py::list();
  context["portfolio_summary"] = py::dict();
  context["trades"] = py::list();
  py::object service = self.attr("portfolio_service");
  if (!nv::is_truthy(service)) return context;
  try {
    fill_from_service(context, service, chosen);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log_line("[StrategyShim] Warning: Could not build context: " + nv::error_text(e));
  } catch (const std::exception& e) {
    log_line(std::string("[StrategyShim] Warning: Could not build context: ") + e.what());
  }
  return context;
}

}  // namespace qorvex::strategy_shim
