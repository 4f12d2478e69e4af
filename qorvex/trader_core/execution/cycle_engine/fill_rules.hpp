#pragma once
// The rules every paper fill of the engine follows, shared by the fill of a
// decision (fills.cpp) and order entry (orders.cpp): slippage, commission,
// the lot rule, and the trade line handed to the paper logger.
//
// Figures are computed on the host values as the engine's Python callers
// compute them, in the order written here, so that a fill's money equals a
// plain Python computation bit for bit: floats and ints in C++ with the host's
// result kinds, any other kind through the host's own operators (host_arith).
//
//   applied slippage   configured bps × (+1 buy | −1 sell)   (−0.0 for a sale at 0)
//   execution price    price × (1 + applied / 10000)
//   slippage value     |execution price − price|, per share
//   notional           execution price × quantity
//   commission         quantity × per-share fee + |notional| × notional rate
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "engine.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

// The keys and values every fill unit uses: the base of each unit's own key
// table (made once per unit, kept for the process).
struct FillKeys {
  PyObject* timestamp = interned("timestamp");
  PyObject* symbol = interned("symbol");
  PyObject* side = interned("side");
  PyObject* quantity = interned("quantity");
  PyObject* price = interned("price");
  PyObject* cost = interned("cost");
  PyObject* commission = interned("commission");
  PyObject* slippage_bps = interned("slippage_bps");
  PyObject* slippage_value = interned("slippage_value");
  PyObject* execution_price = interned("execution_price");
  PyObject* price_raw = interned("price_raw");
  PyObject* pnl_realized = interned("pnl_realized");
  PyObject* realized_pnl = interned("realized_pnl");
  PyObject* trade = interned("trade");
  PyObject* buy = interned("BUY");
  PyObject* sell = interned("SELL");
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* one = PyLong_FromLong(1);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
};

// float(config.<field> or 0.0): an unset or zero rate is 0.0.
double configured_rate(py::handle config, const char* field);

struct Slippage {
  double applied;                // signed basis points
  py::object execution_price;    // price × (1 + applied / 10000)
  py::object value;              // |execution price − price|
};
Slippage apply_slippage(py::handle price, double configured_bps, bool buy);

struct Charge {
  py::object notional;    // execution price × quantity
  py::object commission;  // quantity × per share + |notional| × rate
};
Charge charge_for(py::handle quantity, py::handle execution_price, double per_share, double pct_notional);

// The lot rule: a lot is `min_lot` when it is above 1, else 1; a quantity
// rounded down to whole lots, never below one lot (a product of at most one
// lot is exactly one lot).
py::object lot_of(py::handle min_lot);
py::object whole_lots(py::handle quantity, py::handle lot);

// The `qty` of the portfolio summary's first position whose symbol,
// upper-cased, is `symbol` (an upper-case text); 0 when it holds none.
py::object held_quantity(py::handle summary, py::handle symbol);

// The quantity a sale of `wanted` shares may sell with `held` shares held:
// nothing when the position is flat or short (held <= 0) and short selling
// is not allowed; up to the holding when something is held; else `wanted`.
std::optional<py::object> sale_quantity(py::handle wanted, py::handle held, bool allow_short);

// min(a, b): `b` only when it is below `a`.
py::object smaller(py::handle a, py::handle b);

// value == text (exact str comparison for a str; the host's == otherwise).
bool equals_text(py::handle value, PyObject* text);

// A number in the plain form a message shows it: a float as Python's str
// (float_repr), anything else as its str().
LineText& append_plain(LineText& line, py::handle number);

// What the paper logger's trade line needs of the portfolio after a fill: a
// fresh summary, and the value and unrealised profit of its positions at the
// engine's last-seen prices with the symbol at the execution price (the
// engine's own map is not changed).
struct AfterFill {
  py::object summary;
  py::object positions_value;
  py::object unrealized;
};
AfterFill value_after_fill(py::handle self, py::handle portfolio, py::handle symbol, py::handle execution_price);

// The fifteen keywords of the paper logger's `log_trade`, in its order.
struct TradeLine {
  py::object timestamp, symbol, side, quantity, price, cost, commission, cash_before, cash_after, position_before,
      position_after, realized_pnl, equity_after, unrealized_after, slippage_value;
};
void log_trade(py::handle paper_logger, const TradeLine& line);

// map[key] = value on a map a caller owns (any mapping, through its own
// item assignment).
void store(py::handle map, py::handle key, py::handle value);

// float(value) as a host float.
py::float_ as_float(py::handle value);

}  // namespace qorvex::trader_core::execution::cycle_engine
