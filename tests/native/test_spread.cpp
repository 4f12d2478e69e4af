// The synthetic spread: worked values, and the host's round() as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <limits>
#include <random>

#include "qorvex/native/spread.hpp"

namespace py = pybind11;
using qorvex::native::QuoteFigures;

TEST(Spread, WorkedPairs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double last, bid, ask;
  } cases[] = {
      {100.0, 99.95, 100.05}, {250.0, 249.88, 250.12}, {45.0, 44.98, 45.02}, {12.0, 11.99, 12.01},
      {10.01, 10.0, 10.02},   {10.0, 10.0, 10.0},      {1.0, 1.0, 1.0},      {0.005, 0.0, 0.01},
      {0.004, 0.0, 0.0},      {0.0, 0.0, 0.0},         {-5.0, 0.0, 0.0},     {nan, 0.0, 0.0},
      {-0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    auto s = qorvex::native::synthetic_bid_ask(c.last);
    EXPECT_EQ(s.bid, c.bid) << c.last;
    EXPECT_EQ(s.ask, c.ask) << c.last;
    EXPECT_FALSE(std::signbit(s.bid)) << c.last;
  }
  auto inf = qorvex::native::synthetic_bid_ask(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isinf(inf.bid) && std::isinf(inf.ask));
}

TEST(Spread, MatchesHostRoundOverRandomPrices) {
  py::object round = py::module_::import("builtins").attr("round");
  std::mt19937_64 gen(20240601);
  std::uniform_real_distribution<double> wide(0.0, 5000.0);
  std::uniform_int_distribution<int> paisa(1, 500000);
  for (int k = 0; k < 20000; ++k) {
    // Half the prices in whole paisa (as quoted), half arbitrary doubles.
    double last = (k % 2) ? wide(gen) : paisa(gen) / 100.0;
    auto s = qorvex::native::synthetic_bid_ask(last);
    ASSERT_EQ(s.bid, round(last * 0.9995, 2).cast<double>()) << last;
    ASSERT_EQ(s.ask, round(last * 1.0005, 2).cast<double>()) << last;
  }
}

TEST(Spread, SidesOfAQuote) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    QuoteFigures q;
    double buy, sell;
  } cases[] = {
      {{100.0, 99.0, 101.0}, 101.0, 99.0},   // complete: left alone
      {{100.0, 0.0, 0.0}, 100.05, 99.95},    // price only
      {{100.0, 99.0, 0.0}, 100.05, 99.95},   // one side missing: both replaced
      {{0.0, 99.0, 0.0}, 0.0, 99.0},         // no usable price: not completed
      {{0.0, 0.0, 0.0}, 0.0, 0.0},           // empty quote
      {{100.0, nan, 101.0}, 101.0, 99.95},   // a NaN side is present, then not positive
      {{nan, 0.0, 0.0}, 0.0, 0.0},           // NaN price: sides become 0.0
  };
  // The price of a side as the quote helpers take it: the quote completed,
  // then the side picked (the ask for a buy or a short, the bid otherwise).
  auto priced = [](QuoteFigures q, bool ask_side) {
    qorvex::native::complete_quote(q);
    return qorvex::native::pick_side(q, ask_side);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(priced(c.q, true), c.buy) << c.q.price << " " << c.q.bid << " " << c.q.ask;
    EXPECT_EQ(priced(c.q, false), c.sell) << c.q.price << " " << c.q.bid;
  }
  QuoteFigures q{100.0, 99.0, 0.0};
  EXPECT_TRUE(qorvex::native::complete_quote(q));
  EXPECT_EQ(q.bid, 99.95);
  EXPECT_EQ(q.ask, 100.05);
  QuoteFigures nan_price{nan, 0.0, 0.0};
  EXPECT_TRUE(qorvex::native::complete_quote(nan_price));
  EXPECT_EQ(nan_price.bid, 0.0);
}
