// Order entry: one order filled on the spot, outside the cycle's decisions
// (execute_order), and the same from strategy code at the current time
// (execute_immediate). Business failures come back in the order result; they
// are not raised.
#include "engine.hpp"
#include "fill_rules.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// The members are raw pointers from interned(), whose reference is kept for the process, so they
// need no counting. Interning also yields one object per text, which lets order_result compare
// keys by pointer.
struct Keys : FillKeys {
  PyObject* success = interned("success");
  PyObject* error = interned("error");
  PyObject* source = interned("source");
  PyObject* current = interned("current");
  PyObject* ldcp = interned("ldcp");
  PyObject* current_price = interned("current_price");
  PyObject* strategy_immediate = interned("strategy_immediate");
};

// Built on the first call and not at library load, since interned() needs a running interpreter.
// If it throws, the static stays unset and the next call tries again.
const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// qorvex.data.quote_spread.mark_execution_price, read at each use.
const nv::PatchPoint& mark_execution_price() {
  // First reached inside executable_price's try block, so an ordinary error in finding or calling
  // the function leaves the order at its plain price and does not end it.
  static const nv::PatchPoint* point = new nv::PatchPoint("qorvex.data.quote_spread", "mark_execution_price");
  return *point;
}

// ---------------------------------------------------------------------------
// Order results

py::dict order_result(PyObject* outcome_key, py::handle outcome, py::handle execution_price, py::handle quantity,
                      py::handle commission, py::handle slippage_bps) {
  // outcome_key serves as both the key and the verdict: success is true only when it is the very
  // object k.trade, compared by pointer. Callers must pass k.trade or k.error from keys(), and a
  // result so holds a trade or an error, not both.
  const Keys& k = keys();
  py::dict result;
  set_item(result, k.success, py::bool_(outcome_key == k.trade));
  set_item(result, outcome_key, outcome);
  set_item(result, k.execution_price, execution_price);
  set_item(result, k.quantity, quantity);
  set_item(result, k.commission, commission);
  set_item(result, k.slippage_bps, slippage_bps);
  return result;
}

py::object message(LineText& line) { return nv::str_from_utf8_pass(line.text()); }

// A failure before any price was settled: every figure zero.
py::dict early_failure(LineText& line) {
  const Keys& k = keys();
  // The quantity is an integer zero and the other figures are float zeros.
  return order_result(k.error, message(line), k.zero_float, k.zero_int, k.zero_float, k.zero_float);
}

// One message for three cases in execute_order: no source had a price above 0, the price was not
// tradable before slippage, or it was not tradable after it.
py::dict no_price(py::handle symbol) {
  LineText line;
  line << "Unable to determine execution price for " << symbol;
  return early_failure(line);
}

// ---------------------------------------------------------------------------
// Prices

// The price of an order given none, from the first source that has one: the
// stream's latest price (on the stream source), the engine's last-seen price,
// the company snapshot. None when no source has one.
py::object discover_price(py::handle self, py::handle symbol) {
  // A source has answered when it returns anything but None. A 0 from the stream thus ends the
  // search, and execute_order then reports that no price was found. Errors raised by the stream or
  // the last-seen map go to the caller; only the snapshot step is guarded.
  const Keys& k = keys();
  py::object service = self.attr("service");
  if (nv::is_truthy(self.attr("_using_websocket"))) {
    if (auto latest = nv::find_attr(service, "get_latest_price")) {
      py::object answer = (*latest)(symbol);
      if (!answer.is_none()) return answer;
    }
  }
  py::object seen = get_or(self.attr("_last_seen_price"), symbol.ptr(), Py_None);
  if (!seen.is_none()) return seen;

  // The snapshot: any error here counts as no price.
  try {
    py::object snapshot = self.attr("service").attr("get_company_snapshot")(symbol);
    if (PyDict_Check(snapshot.ptr())) {
      // In a dict, zero and empty values are passed over: {current: 0, ldcp: 101.5} gives 101.5.
      // If neither key has a truthy value, current_price is returned as it stands, or None when it
      // is missing.
      for (PyObject* key : {k.current, k.ldcp}) {
        py::object value = get_or(snapshot, key, Py_None);
        if (nv::is_truthy(value)) return value;
      }
      return get_or(snapshot, k.current_price, Py_None);
    }
    // For a snapshot that is not a dict, the first attribute found is taken without a truth test,
    // unlike the dict branch above.
    for (PyObject* name : {k.current, k.ldcp})
      if (auto value = nv::find_attr(snapshot, name)) return std::move(*value);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
  return py::none();
}

// The price on the order's side of the quote: the data service's quote when
// it gives one (else a quote of the price alone), its ask for a purchase and
// its bid for a sale, the synthetic spread's side where the quote lacks it.
// The price itself when that is not above 0 or any step fails.
py::object executable_price(py::handle self, py::handle symbol, py::handle side, py::handle price) {
  const Keys& k = keys();
  try {
    // Built first so that there is a quote to mark even when the service has no get_price or
    // answers with something other than a dict.
    py::dict own;
    set_item(own, k.price, as_float(price));
    py::object quote = own;
    if (auto get_price = nv::find_attr(self.attr("service"), "get_price")) {
      py::object answer = (*get_price)(symbol);
      if (PyDict_Check(answer.ptr())) quote = answer;
    }
    py::object edge = mark_execution_price()(quote, side);
    // A NaN edge fails this comparison too and falls back to the price. An infinite one passes
    // here and is left to the tradable check in execute_order.
    if (nv::host_compare(edge.ptr(), nv::HostOrder::gt, k.zero_int)) return edge;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
  return py::reinterpret_borrow<py::object>(price);
}

bool tradable(py::handle price) { return usable_price(nv::to_float(price)); }

// ---------------------------------------------------------------------------
// execute_order

py::dict execute_order(py::handle self, py::handle symbol_given, py::handle side_given, py::handle quantity_given,
                       py::handle execution_timestamp, py::handle price_given, py::handle source) {
  // The order is checked, priced, moved by slippage and sized before record_trade books it. A
  // return before that call leaves the last-seen price and the paper log as they were; both are
  // written only after the booking succeeds.
  const Keys& k = keys();
  py::object symbol = symbol_given.attr("upper")();
  py::object side = side_given.attr("upper")();
  // Since the side was upper-cased, "buy" and "Buy" both match. Past the check below, a false buy
  // can only mean SELL, so later code tests this flag alone.
  const bool buy = equals_text(side, k.buy);
  if (!buy && !equals_text(side, k.sell)) {
    LineText line;
    line << "Invalid side: " << side << ". Must be 'BUY' or 'SELL'";
    return early_failure(line);
  }
  // Written as "not above 0" and not as "0 or less", so that a NaN quantity is refused as well.
  if (!nv::host_compare(quantity_given.ptr(), nv::HostOrder::gt, k.zero_int)) {
    LineText line;
    line << "Invalid quantity: ";
    append_plain(line, quantity_given) << ". Must be > 0";
    return early_failure(line);
  }

  py::object portfolio = self.attr("portfolio");
  // Must be read before the fill: sizing takes the cash and the holding from it, and the paper log
  // sets it against the summary after the fill.
  py::object before = portfolio.attr("get_summary")();
  py::object when = execution_timestamp.is_none() ? names().now_tz() : py::reinterpret_borrow<py::object>(execution_timestamp);

  // Three cases follow. A given 250.0 is used as it is. None is looked up by discover_price and
  // then taken to the order's side of the quote. A given 0, negative or NaN price skips the lookup
  // but still goes to the quote; if no usable price comes of that, the order is refused.
  const bool price_passed = !price_given.is_none() && nv::to_float(price_given) > 0.0;
  py::object price = py::reinterpret_borrow<py::object>(price_given);
  if (price.is_none()) {
    price = discover_price(self, symbol);
    // None is tested first because comparing it with a number would raise.
    if (price.is_none() || !nv::host_compare(price.ptr(), nv::HostOrder::gt, k.zero_int)) return no_price(symbol);
  }
  // Skipped for a price the caller passed, which is moved by slippage alone and not by the spread
  // as well.
  if (!price_passed) price = executable_price(self, symbol, side, price);
  // No fill is recorded at a price that cannot be traded (0, negative, NaN
  // or infinite), whatever the service would say of it.
  if (!tradable(price)) return no_price(symbol);

  py::object config = self.attr("config");
  const Slippage slipped = apply_slippage(price, configured_rate(config, "slippage_bps"), buy);
  // Slippage makes a new number, so passing the check before it proves nothing about the price
  // after it.
  if (!tradable(slipped.execution_price)) return no_price(symbol);
  py::float_ applied(slipped.applied);
  const double per_share = configured_rate(config, "commission_per_share");
  const double pct_notional = configured_rate(config, "commission_pct_notional");

  py::object quantity = py::reinterpret_borrow<py::object>(quantity_given);
  if (!buy) {
    py::object held = held_quantity(before, symbol);
    // With 30 held and 50 to sell, the order is refused when short selling is off; when it is on,
    // the sale is cut to 30 and so closes the holding without going short. With nothing held and
    // short selling on, the full 50 goes through as a short sale.
    if (nv::host_compare(held.ptr(), nv::HostOrder::lt, quantity.ptr())) {
      if (!nv::is_truthy(config.attr("allow_short"))) {
        LineText line;
        line << "Insufficient position: have ";
        append_plain(line, held) << ", need ";
        append_plain(line, quantity);
        // Unlike early_failure, this result carries the settled price and the slippage applied,
        // because pricing was already done; quantity and commission stay zero.
        return order_result(k.error, message(line), slipped.execution_price, k.zero_int, k.zero_float, applied);
      }
      if (nv::host_compare(held.ptr(), nv::HostOrder::gt, k.zero_int)) quantity = held;
    }
  } else {
    py::float_ available(nv::to_float(before.attr("cash")));
    const Charge asked = charge_for(quantity, slipped.execution_price, per_share, pct_notional);
    py::object total = nv::host_arith(asked.notional.ptr(), nv::HostOp::add, asked.commission.ptr());
    // The test is strict, so an order that uses up the cash exactly is filled whole: a notional of
    // 1000 with a commission of 5 passes with 1005 in cash and goes on to be cut with 1004.
    if (nv::host_compare(total.ptr(), nv::HostOrder::gt, available.ptr())) {
      py::object affordable = portfolio.attr("calculate_affordable_quantity")(
          "price"_a = slipped.execution_price, "fees_per_share"_a = per_share, "fees_pct_notional"_a = pct_notional,
          "slippage_bps"_a = applied, "available_cash"_a = available);
      if (nv::host_compare(affordable.ptr(), nv::HostOrder::le, k.zero_int)) {
        LineText line;
        line << "Insufficient cash: need " << nv::format_float(nv::to_float(total), ".2f") << ", have "
             << nv::format_float(available, ".2f");
        return order_result(k.error, message(line), slipped.execution_price, k.zero_int, k.zero_float, applied);
      }
      // Taking the smaller of the two keeps the order from growing beyond what was asked. The
      // min_lot setting is applied only here: a purchase the cash covers in full, or a sale, keeps
      // its quantity with no lot adjustment.
      quantity = whole_lots(smaller(quantity, affordable), lot_of(config.attr("min_lot")));
    }
  }

  // Worked out again because the quantity may have been cut since asked was computed; the earlier
  // commission would belong to the larger order.
  const Charge charge = charge_for(quantity, slipped.execution_price, per_share, pct_notional);
  py::object trade;
  try {
    trade = portfolio.attr("record_trade")("ts"_a = when, "symbol"_a = symbol, "side"_a = side,
                                           "quantity"_a = quantity, "price"_a = slipped.execution_price,
                                           "fees"_a = charge.commission, "slippage_bps"_a = applied);
  } catch (py::error_already_set& e) {
    // Only a ValueError becomes a failed result, with its text as the error; other exceptions
    // reach the caller. The quantity and commission returned are those of the refused order, not
    // of a fill.
    if (!e.matches(PyExc_ValueError)) throw;
    return order_result(k.error, py::str(e.value()), slipped.execution_price, quantity, charge.commission, applied);
  }

  // discover_price reads this map, so a later order without a price, when the stream gives none,
  // starts from this fill's price after slippage.
  store(self.attr("_last_seen_price"), symbol, as_float(slipped.execution_price));

  py::object paper_logger = nv::attr_or(self, "_paper_logger", py::none());
  // The portfolio is valued again only when there is a paper logger; a missing attribute counts as
  // None and skips the whole block.
  if (nv::is_truthy(paper_logger)) {
    const AfterFill after = value_after_fill(self, portfolio, symbol, slipped.execution_price);
    py::float_ cash_after(nv::to_float(after.summary.attr("cash")));
    TradeLine line;
    line.timestamp = when;
    line.symbol = symbol;
    line.side = side;
    line.quantity = quantity;
    line.price = slipped.execution_price;
    // The cost leaves out the commission, which has its own field.
    line.cost = charge.notional;
    line.commission = charge.commission;
    line.cash_before = py::float_(nv::to_float(before.attr("cash")));
    line.cash_after = cash_after;
    // The holdings the fill moved, as the summaries before and after it give them.
    line.position_before = held_quantity(before, symbol);
    line.position_after = held_quantity(after.summary, symbol);
    line.realized_pnl = as_float(trade.attr(k.pnl_realized));
    // Equity is the cash after the fill plus the value of the positions then: 8995 in cash and
    // 1000 in positions give 9995.
    line.equity_after = as_float(nv::host_arith(cash_after.ptr(), nv::HostOp::add, after.positions_value.ptr()));
    line.unrealized_after = as_float(after.unrealized);
    line.slippage_value = slipped.value;
    log_trade(paper_logger, line);
  }

  LineText console;
  // Shows the quantity filled, which can be less than the quantity asked for.
  console << "✅ [" << source << "] " << side << " ";
  append_plain(console, quantity) << " " << symbol << " @ "
                                  << nv::format_float(nv::to_float(slipped.execution_price), ".2f")
                                  << " | Commission: " << nv::format_float(nv::to_float(charge.commission), ".2f")
                                  << " | Slippage: " << nv::format_float(slipped.applied, ".1f") << " bps";
  console.print();

  // Called through self, so an override in a subclass takes effect.
  py::object record = self.attr("_serialize_trade")(trade);
  // These entries replace any of the same name in the serialized trade. price_raw is the price
  // before slippage but after the move to the quote's side, so it can differ from the price the
  // caller gave.
  const std::pair<PyObject*, py::handle> merged[] = {
      {k.source, source},
      {k.execution_price, slipped.execution_price},
      {k.price_raw, price},
      {k.slippage_bps, applied},
      {k.slippage_value, slipped.value},
      {k.commission, charge.commission},
  };
  for (const auto& [key, value] : merged) store(record, key, value);

  return order_result(k.trade, record, slipped.execution_price, quantity, charge.commission, applied);
}

// ---------------------------------------------------------------------------
// execute_immediate

py::object execute_immediate(py::handle self, py::handle symbol, py::handle side, py::handle quantity,
                             py::handle price) {
  py::object now = names().now_tz();
  // Goes through the engine's attribute and not the C++ function, so a replaced or overridden
  // execute_order is honoured. The arguments pass by keyword and must keep matching its parameter
  // names.
  return self.attr("execute_order")("symbol"_a = symbol, "side"_a = side, "quantity"_a = quantity, "price"_a = price,
                                    "execution_timestamp"_a = now,
                                    "source"_a = py::handle(keys().strategy_immediate));
}

// A change to execute_order's parameters or result keys has to be carried into this help text as
// well.
const Member execute_order_member(
    "execute_order", execute_order,
    "Fills one order on the spot: the given price (else the stream's latest, the last seen or the company\n"
    "snapshot's price, taken on the order's side of the quote), moved by the configured slippage, with the\n"
    "commission; a sale up to the holding (beyond it only when short selling is allowed), a purchase cut to\n"
    "what the cash pays for. Returns the order result {success, trade or error, execution_price, quantity,\n"
    "commission, slippage_bps}; failures are reported in it, not raised.\n\n"
    "symbol: the ticker.\n"
    "side: \"BUY\" or \"SELL\".\n"
    "quantity: the shares to trade.\n"
    "execution_timestamp: the fill's time (an aware datetime); None for now in the exchange zone.\n"
    "price: the fill price before slippage, PKR; None takes it from the quote as above.\n"
    "source: what placed the order, recorded with the trade (\"manual\", \"strategy_immediate\", ...).");
// The help lists no timestamp or source because execute_immediate sets both itself.
const Member execute_immediate_member(
    "execute_immediate", execute_immediate,
    "execute_order at the current time with the source \"strategy_immediate\": how strategy code holding the\n"
    "engine fills an order at once.\n\n"
    "symbol: the ticker.\n"
    "side: \"BUY\" or \"SELL\".\n"
    "quantity: the shares to trade.\n"
    "price: the fill price before slippage, PKR; None takes it from the quote as execute_order does.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
