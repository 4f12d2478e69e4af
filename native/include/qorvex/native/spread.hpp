#pragma once
// The synthetic spread of paper trading: a bid 0.05 % below and an ask
// 0.05 % above the last price, each rounded to whole paisa (2 decimals, half
// to even on the exact double). The one place the spread is defined; every
// paper fill and valuation takes its prices from here.
#include "qorvex/native/export.hpp"

namespace qorvex::native {

struct BidAsk {
  double bid = 0.0;
  double ask = 0.0;
};

// (last x 0.9995, last x 1.0005) rounded to 2 decimals; (0.0, 0.0) for a
// price at most 0 or NaN; (inf, inf) for +inf.
QORVEX_NATIVE_API BidAsk synthetic_bid_ask(double last);

// The three figures of a quote as read (an empty value read as 0.0).
struct QuoteFigures {
  double price = 0.0;
  double bid = 0.0;
  double ask = 0.0;
};

// A quote with a price that is not at most 0 whose bid or ask is at most 0
// gets both sides from the synthetic pair (a NaN side counts as present).
inline bool quote_needs_sides(const QuoteFigures& q) {
  return !(q.price <= 0) && (q.bid <= 0 || q.ask <= 0);
}

// Completes the figures as the quote map is completed; true when changed.
inline bool complete_quote(QuoteFigures& q) {
  if (!quote_needs_sides(q)) return false;
  BidAsk s = synthetic_bid_ask(q.price);
  q.bid = s.bid;
  q.ask = s.ask;
  return true;
}

// The executable price of a completed quote: the ask for a buy, the bid
// otherwise; a side that is not positive falls back to the synthetic side of
// a positive price, else 0.0.
inline double pick_side(const QuoteFigures& q, bool ask_side) {
  double side = ask_side ? q.ask : q.bid;
  if (side > 0) return side;
  if (q.price > 0) {
    BidAsk s = synthetic_bid_ask(q.price);
    return ask_side ? s.ask : s.bid;
  }
  return 0.0;
}

}  // namespace qorvex::native
