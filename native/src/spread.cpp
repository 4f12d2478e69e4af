/*
 * Derives a bid and an ask 0.05% below and above a last price: 100.0 gives 99.95 and 100.05.
 */
#include "qorvex/native/spread.hpp"

#include <cmath>

#include "qorvex/native/pynum.hpp"

namespace qorvex::native {

namespace {
constexpr double kBidFactor = 0.9995;
constexpr double kAskFactor = 1.0005;
constexpr int kDecimals = 2;
}  // namespace

BidAsk synthetic_bid_ask(double last) {
  // NaN <= 0 is false, so NaN needs its own test.
  if (last <= 0 || std::isnan(last)) return {0.0, 0.0};
  return {round_float(last * kBidFactor, kDecimals), round_float(last * kAskFactor, kDecimals)};
}

}  // namespace qorvex::native
