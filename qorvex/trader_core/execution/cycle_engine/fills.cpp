// The paper fill of a pending decision (_execute_signal) and the trade record
// every fill leaves (_serialize_trade).
#include "engine.hpp"
#include "fill_rules.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// Turns a buy or sell decision into a paper trade and a flat record of it. The decision's price is
// slipped, its quantity is cut to what the cash box or the held position allows, and the portfolio
// then records the trade. Only after that do the shared cash box and positions map change, so a
// later fill given the same two dicts sees what this one spent or sold. The batch summary is
// filled in place on both outcomes: with the execution figures after a trade, with a note after a
// decline. The interned strings below serve as dict keys, attribute names and fixed values
// throughout.
struct Keys : FillKeys {
  // trade record
  PyObject* id = interned("id");
  PyObject* source = interned("source");
  PyObject* strategy_name = interned("strategy_name");
  PyObject* execution_type = interned("execution_type");
  PyObject* bias = interned("bias");
  PyObject* strategy_signal = interned("strategy_signal");
  PyObject* vwap = interned("vwap");
  PyObject* volume = interned("volume");
  PyObject* window_end = interned("window_end");
  PyObject* price_executed = interned("price_executed");
  // batch summary
  PyObject* execution_side = interned("execution_side");
  PyObject* note = interned("note");
  PyObject* requested_qty = interned("requested_qty");
  PyObject* executed_qty = interned("executed_qty");
  PyObject* execution_price_raw = interned("execution_price_raw");
  PyObject* total_volume = interned("total_volume");
  // result, cash box
  PyObject* summary = interned("summary");
  PyObject* value = interned("value");
  // values
  PyObject* hold = interned("HOLD");
  PyObject* no_signal = interned("no_signal");
  PyObject* insufficient_cash = interned("insufficient_cash");
  PyObject* no_position_to_sell = interned("no_position_to_sell");
  PyObject* average_cost = interned("average_cost");
  PyObject* order_rejected = interned("order_rejected");
  PyObject* warning = interned("warning");
  PyObject* blank = interned(" ");
  PyObject* underscore = interned("_");
};

// Built on the first call and not freed, so the string pointers stay usable for the rest of the
// process.
const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// ---------------------------------------------------------------------------
// _serialize_trade

// The trade's `ts` as ISO text when it is a date-time, else None.
py::object iso_text(py::handle ts) {
  if (!nv::is_datetime(ts)) return py::none();
  return nv::output_text(nv::isoformat_py(ts));
}

// Reads the trade by attribute. `fees` and `slippage_bps` may be absent and then count as 0.0,
// while the other attributes are required and raise when missing. The trade's `fees` is filed
// under the commission key.
py::dict serialize_trade(py::handle self, py::handle trade) {
  const Keys& k = keys();
  py::dict record;
  set_item(record, k.id, trade.attr(k.id));
  set_item(record, k.timestamp, iso_text(trade.attr("ts")));
  set_item(record, k.symbol, trade.attr(k.symbol));
  set_item(record, k.side, trade.attr(k.side));
  set_item(record, k.quantity, trade.attr(k.quantity));
  set_item(record, k.price, as_float(trade.attr(k.price)));
  set_item(record, k.cost, as_float(trade.attr(k.cost)));
  set_item(record, k.pnl_realized, as_float(trade.attr(k.pnl_realized)));
  set_item(record, k.commission, as_float(nv::attr_or(trade, "fees", k.zero_float)));
  set_item(record, k.slippage_bps, as_float(nv::attr_or(trade, k.slippage_bps, k.zero_float)));
  set_item(record, k.source, self.attr("bot_id"));
  set_item(record, k.strategy_name, self.attr("_strategy_name"));
  set_item(record, k.execution_type, k.average_cost);
  return record;
}

// ---------------------------------------------------------------------------
// _execute_signal

py::dict fill_result(py::handle summary, py::handle trade, py::handle commission, py::handle slippage_bps) {
  const Keys& k = keys();
  py::dict result;
  set_item(result, k.summary, summary);
  set_item(result, k.trade, trade);
  set_item(result, k.commission, commission);
  set_item(result, k.slippage_bps, slippage_bps);
  return result;
}

// The result of a fill that did not happen: the summary carries the note.
py::dict declined(py::handle summary, py::handle note) {
  // Writes the note into the caller's own summary. The None trade is what callers test to tell a
  // decline from a fill, and commission and slippage are reported as zero even if slippage had
  // already been worked out.
  const Keys& k = keys();
  store(summary, k.note, note);
  return fill_result(summary, py::none(), k.zero_float, k.zero_float);
}

// A rejection's note: the error's text lower-cased, blanks as "_".
py::object rejection_note(py::handle text) {
  // "Not enough cash" becomes "not_enough_cash". Each blank is replaced singly, so two in a row
  // give two underscores, and punctuation stays.
  const Keys& k = keys();
  py::object lower = text.attr("lower")();
  return lower.attr("replace")(py::handle(k.blank), py::handle(k.underscore));
}

py::dict execute_signal(py::handle self, py::handle snapshot, py::handle summary, py::handle cycle_end,
                        py::handle positions_snapshot, py::handle cash_bucket) {
  const Keys& k = keys();
  py::object symbol = snapshot.attr(k.symbol);
  py::object side = snapshot.attr(k.side);
  // Stored before the first possible decline, so even a summary without a signal names a side; an
  // empty or None side reads "HOLD".
  store(summary, k.execution_side, nv::is_truthy(side) ? py::handle(side) : py::handle(k.hold));
  const bool buy = equals_text(side, k.buy);
  if (!buy && !equals_text(side, k.sell)) return declined(summary, k.no_signal);

  py::object config = self.attr("config");
  py::object portfolio = self.attr("portfolio");
  py::object price = snapshot.attr("signal_price");
  // The buy flag is passed because slippage depends on the direction of the trade. `price` itself
  // stays unslipped and is reported later as the raw price.
  const Slippage slipped = apply_slippage(price, configured_rate(config, "slippage_bps"), buy);
  py::float_ applied(slipped.applied);
  const double per_share = configured_rate(config, "commission_per_share");
  const double pct_notional = configured_rate(config, "commission_pct_notional");

  py::object target = snapshot.attr("target_qty");
  // The request is at least one: a target of 5 stays 5, while 0 or -3 becomes 1.
  py::object requested =
      py::reinterpret_borrow<py::object>(nv::host_compare(target.ptr(), nv::HostOrder::gt, k.one) ? target.ptr()
                                                                                                   : k.one);
  // Kept as asked, before the cash, lot and position limits, so comparing it with the executed
  // quantity shows how far the order was cut.
  store(summary, k.requested_qty, requested);
  py::object quantity = requested;

  if (buy) {
    // Buying power comes from the run's cash box, not from the portfolio, so several fills sharing
    // one box cannot each spend the same money. A box without a value counts as 0.0.
    py::float_ available(nv::to_float(get_or(cash_bucket, k.value, k.zero_float)));
    py::object affordable = portfolio.attr("calculate_affordable_quantity")(
        "price"_a = price, "fees_per_share"_a = per_share, "fees_pct_notional"_a = pct_notional,
        "slippage_bps"_a = applied, "available_cash"_a = available);
    if (nv::host_compare(affordable.ptr(), nv::HostOrder::le, k.zero_int)) return declined(summary, k.insufficient_cash);
    // The cap comes before the lot rounding: with 10 requested and 7 affordable, 7 is what gets
    // rounded.
    quantity = whole_lots(smaller(quantity, affordable), lot_of(config.attr("min_lot")));
  } else {
    // A symbol missing from the map counts as a holding of 0. `allow_short` enters the decision,
    // and an empty result means there is nothing to sell.
    py::object held = get_or(positions_snapshot, symbol.ptr(), k.zero_int);
    std::optional<py::object> sold = sale_quantity(quantity, held, nv::is_truthy(config.attr("allow_short")));
    if (!sold) return declined(summary, k.no_position_to_sell);
    quantity = std::move(*sold);
  }

  // Must follow the limits above, since the commission is charged on the final quantity at the
  // slipped price.
  const Charge charge = charge_for(quantity, slipped.execution_price, per_share, pct_notional);
  py::object trade;
  // Recording comes before any change to the cash box or the map, so a rejected order leaves both
  // as they were.
  try {
    trade = portfolio.attr("record_trade")("ts"_a = cycle_end, "symbol"_a = symbol, "side"_a = side,
                                           "quantity"_a = quantity, "price"_a = slipped.execution_price,
                                           "fees"_a = charge.commission, "slippage_bps"_a = applied);
  } catch (py::error_already_set& e) {
    // Only a ValueError is read as the portfolio refusing the order; other errors go on to the
    // caller.
    if (!e.matches(PyExc_ValueError)) throw;
    py::str text(e.value());
    py::dict result = declined(summary, rejection_note(text));
    // The event carries the error text as raised, whereas the summary's note holds the lower-cased
    // form.
    self.attr("_log_system_event")(py::handle(k.order_rejected), text, "level"_a = py::handle(k.warning),
                                   "symbol"_a = symbol, "side"_a = side);
    return result;
  }

  // The run's cash box and positions map.
  py::object cost = nv::host_arith(quantity.ptr(), nv::HostOp::mul, slipped.execution_price.ptr());
  // The position and cash are captured before the updates below, because the trade line at the end
  // reports both before and after.
  py::object position_before = get_or(positions_snapshot, symbol.ptr(), k.zero_int);
  py::float_ cash_before(nv::to_float(get_or(cash_bucket, k.value, k.zero_float)));
  if (buy) {
    store(positions_snapshot, symbol.ptr(), nv::host_arith(position_before.ptr(), nv::HostOp::add, quantity.ptr()));
    py::object left = nv::host_arith(cash_before.ptr(), nv::HostOp::sub, cost.ptr());
    left = nv::host_arith(left.ptr(), nv::HostOp::sub, charge.commission.ptr());
    // The box is floored at zero: 100.00 less a cost of 99.50 and a commission of 1.00 would be
    // -0.50, and 0.0 is stored.
    const bool positive = nv::host_compare(left.ptr(), nv::HostOrder::gt, k.zero_float);
    store(cash_bucket, k.value, positive ? py::handle(left) : py::handle(k.zero_float));
  } else {
    // No floor applies here, so selling 5 from a position of 0 leaves -5 in the map.
    store(positions_snapshot, symbol.ptr(), nv::host_arith(position_before.ptr(), nv::HostOp::sub, quantity.ptr()));
    // The commission reduces the proceeds: 1000.00 plus 10 sold at 5.00, less 1.00, leaves
    // 1049.00.
    py::object left = nv::host_arith(cash_before.ptr(), nv::HostOp::add, cost.ptr());
    store(cash_bucket, k.value, nv::host_arith(left.ptr(), nv::HostOp::sub, charge.commission.ptr()));
  }

  py::float_ realized = as_float(trade.attr(k.pnl_realized));
  store(summary, k.executed_qty, quantity);
  store(summary, k.execution_price, slipped.execution_price);
  store(summary, k.execution_price_raw, price);
  store(summary, k.slippage_bps, applied);
  store(summary, k.slippage_value, slipped.value);
  store(summary, k.commission, charge.commission);
  store(summary, k.realized_pnl, realized);

  py::setattr(snapshot, "executed_at", cycle_end);

  // Called through the engine object rather than directly, so a replacement set on that object is
  // honoured. The lines below add the decision's context to the record it returns.
  py::object record = self.attr("_serialize_trade")(trade);
  store(record, k.bias, snapshot.attr(k.bias));
  store(record, k.strategy_signal, snapshot.attr(k.strategy_signal));
  store(record, k.vwap, snapshot.attr(k.vwap));
  store(record, k.volume, get_or(summary, k.total_volume, k.zero_float));
  store(record, k.window_end, get_or(summary, k.window_end, Py_None));
  // Replaces the commission taken from the trade, as the next line does for slippage, so record
  // and summary carry the same figures.
  store(record, k.commission, charge.commission);
  store(record, k.slippage_bps, applied);
  store(record, k.slippage_value, slipped.value);
  store(record, k.price_raw, price);
  store(record, k.price_executed, slipped.execution_price);

  // The logger is optional; without one the portfolio is not revalued.
  py::object paper_logger = nv::attr_or(self, "_paper_logger", py::none());
  if (nv::is_truthy(paper_logger)) {
    const AfterFill after = value_after_fill(self, portfolio, symbol, slipped.execution_price);
    py::float_ portfolio_cash(nv::to_float(after.summary.attr("cash")));
    TradeLine line;
    line.timestamp = py::reinterpret_borrow<py::object>(cycle_end);
    line.symbol = symbol;
    line.side = side;
    line.quantity = quantity;
    line.price = slipped.execution_price;
    line.cost = cost;
    line.commission = charge.commission;
    line.cash_before = cash_before;
    // Read back from the box, so it includes the floor at zero applied to a buy.
    line.cash_after = py::float_(nv::to_float(get_or(cash_bucket, k.value, k.zero_float)));
    line.position_before = position_before;
    line.position_after = get_or(positions_snapshot, symbol.ptr(), k.zero_int);
    line.realized_pnl = realized;
    // Equity uses the portfolio's own cash after the trade, not the run's cash box, so it need not
    // match `cash_after` plus positions.
    line.equity_after = as_float(nv::host_arith(portfolio_cash.ptr(), nv::HostOp::add, after.positions_value.ptr()));
    line.unrealized_after = as_float(after.unrealized);
    line.slippage_value = slipped.value;
    log_trade(paper_logger, line);
  }
  return fill_result(summary, record, charge.commission, applied);
}

// The queued-signal code calls this by name with positional arguments, so the name and the
// parameter order must stay in step with that call.
const Member execute_signal_member(
    "_execute_signal", execute_signal,
    "Fills a pending decision on the paper portfolio: the signal price moved by the configured slippage, the\n"
    "commission, a buy capped by the run's cash box and rounded to lots, a sell capped by the quantity held.\n"
    "Updates the batch summary, the cash box and the positions map in place; returns {summary, trade,\n"
    "commission, slippage_bps} (trade None when the fill is declined, with the reason as the summary's note).");
const Member serialize_trade_member(
    "_serialize_trade", serialize_trade,
    "The trade record of a recorded trade: id, ISO timestamp, symbol, side, quantity, price, cost, realised\n"
    "profit, commission and slippage, then the bot as source, the strategy's name and the execution type.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
