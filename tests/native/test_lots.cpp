// First-in-first-out lot matching with the host's number kinds.
#include <gtest/gtest.h>

#include "../../qorvex/trader_core/portfolio/lots.hpp"

using qorvex::trader_core::portfolio::lots::LotFigures;
using qorvex::trader_core::portfolio::lots::Num;

namespace {
// Checks how a sell is spread over open lots in list order, and how the mixed int and float
// numbers behind it compare and add. Small helpers build numbers and lots, plan_sell answers with
// matches plus a keep flag and a remainder per lot, and expect_num compares results exactly, kind
// included. Expected values are therefore written as the very doubles the arithmetic gives.
Num F(double d) { return Num::of_float(d); }
Num I(std::int64_t i) { return Num::of_int(i); }
LotFigures lot(Num remaining, Num cost, Num fee = Num::of_float(0.0)) { return {remaining, cost, fee}; }
// The kind is checked as well as the value, so an int 5 where the float 5.0 is wanted fails
// although the two are numerically equal.
void expect_num(Num got, Num want) {
  EXPECT_EQ(got.is_int, want.is_int);
  if (want.is_int) EXPECT_EQ(got.i, want.i);
  else EXPECT_EQ(got.d, want.d);
}
}  // namespace

TEST(LotsNum, ExactMixedComparison) {
  // 2**53 + 1 is not equal to the double 2**53, which the host keeps apart.
  EXPECT_TRUE(I((1LL << 53) + 1) > F(9007199254740992.0));
  EXPECT_TRUE(F(0.5) > I(0));
  EXPECT_TRUE(F(-0.5) < I(0));
  // NaN is unordered: both <= and < against an int are false, so <= cannot be computed as the
  // negation of >.
  EXPECT_FALSE(F(std::nan("")) <= I(0));
  EXPECT_FALSE(F(std::nan("")) < I(0));
  EXPECT_TRUE(I(0) <= F(0.0));
  expect_num(I(2) + I(3), I(5));
  expect_num(I(2) + F(0.5), F(2.5));
  EXPECT_THROW(I(INT64_MAX) * I(2), qorvex::trader_core::portfolio::lots::NumOverflow);
}

TEST(Lots, TwoLotsPartlySold) {
  std::vector<LotFigures> lots = {lot(I(100), F(10.0)), lot(I(100), F(12.0))};
  // Lot 0 gives 100 * (15 - 10) = 500 and closes; lot 1 gives 50 * (15 - 12) = 150 and keeps 50.
  auto plan = qorvex::trader_core::portfolio::lots::plan_sell(lots, I(150), F(15.0));
  ASSERT_EQ(plan.matches.size(), 2u);
  expect_num(plan.matches[0].quantity, I(100));
  expect_num(plan.matches[0].realized_pnl, F(500.0));
  expect_num(plan.matches[1].quantity, I(50));
  expect_num(plan.matches[1].realized_pnl, F(150.0));
  EXPECT_FALSE(plan.keep[0]);
  EXPECT_TRUE(plan.keep[1]);
  expect_num(plan.remaining[1], I(50));
}

TEST(Lots, ResidueBelowToleranceIsDropped) {
  std::vector<LotFigures> lots = {lot(F(0.1), F(1.0)), lot(F(0.2), F(1.0))};
  // 0.3 - 0.1 leaves 0.19999999999999998 to take from the second lot, and its remainder of about
  // 2.8e-17 must not stay behind as an open lot.
  auto plan = qorvex::trader_core::portfolio::lots::plan_sell(lots, F(0.3), F(2.0));
  ASSERT_EQ(plan.matches.size(), 2u);
  expect_num(plan.matches[0].quantity, F(0.1));
  expect_num(plan.matches[1].quantity, F(0.19999999999999998));
  EXPECT_FALSE(plan.keep[0]);
  EXPECT_FALSE(plan.keep[1]);
}

TEST(Lots, ToleranceOfTheOverSellTest) {
  std::vector<LotFigures> lots = {lot(F(60.0), F(1.0)), lot(F(40.0), F(1.0))};
  // Asking for 1e-10 too much is accepted and matches just the 100 held, while 1e-8 too much
  // throws.
  auto ok = qorvex::trader_core::portfolio::lots::plan_sell(lots, F(100.0 + 1e-10), F(1.0));
  Num matched = I(0);
  for (const auto& m : ok.matches) matched = matched + m.quantity;
  expect_num(matched, F(100.0));
  try {
    qorvex::trader_core::portfolio::lots::plan_sell(lots, F(100.0 + 1e-8), F(1.0));
    FAIL() << "expected InsufficientQuantity";
  } catch (const qorvex::trader_core::portfolio::lots::InsufficientQuantity& e) {
    expect_num(e.requested, F(100.0 + 1e-8));
    expect_num(e.available, F(100.0));
  }
  // An empty list holds the int 0.
  try {
    qorvex::trader_core::portfolio::lots::plan_sell({}, F(1.0), F(1.0));
    FAIL();
  } catch (const qorvex::trader_core::portfolio::lots::InsufficientQuantity& e) {
    expect_num(e.available, I(0));
  }
}

TEST(Lots, NonPositiveAndTinyLots) {
  std::vector<LotFigures> lots = {lot(F(0.0), F(5.0)), lot(F(-1.0), F(5.0)), lot(F(5e-10), F(5.0)),
                                  lot(F(10.0), F(5.0), F(0.25))};
  // The zero and negative lots are skipped, the 5e-10 lot is still matched, and the last lot
  // supplies 4.0 - 5e-10. The fee is per unit, so the match carries 0.25 times its own quantity.
  auto plan = qorvex::trader_core::portfolio::lots::plan_sell(lots, F(4.0), F(6.0));
  ASSERT_EQ(plan.matches.size(), 2u);
  EXPECT_EQ(plan.matches[0].lot_index, 2u);
  expect_num(plan.matches[0].quantity, F(5e-10));
  EXPECT_EQ(plan.matches[1].lot_index, 3u);
  expect_num(plan.matches[1].entry_fee_paid, F(0.25 * (4.0 - 5e-10)));
  EXPECT_EQ(plan.keep, (std::vector<bool>{false, false, false, true}));

  // Selling nothing matches nothing, yet the keep flags still drop the empty, negative and tiny
  // lots.
  auto none = qorvex::trader_core::portfolio::lots::plan_sell(lots, I(0), F(6.0));
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.keep, (std::vector<bool>{false, false, false, true}));
}

TEST(Lots, AverageCostAndOpenQuantity) {
  EXPECT_EQ(qorvex::trader_core::portfolio::lots::weighted_avg_cost({}), 0.0);
  EXPECT_EQ(qorvex::trader_core::portfolio::lots::weighted_avg_cost({lot(I(100), F(10.0)), lot(I(50), F(13.0))}), 11.0);
  // A total of 1e-9 counts as no holding, so the result is 0.0 and not the 11.5 a plain division
  // would give.
  EXPECT_EQ(qorvex::trader_core::portfolio::lots::weighted_avg_cost({lot(F(5e-10), F(10.0)), lot(F(5e-10), F(13.0))}), 0.0);
  expect_num(qorvex::trader_core::portfolio::lots::open_quantity({}), I(0));
  expect_num(qorvex::trader_core::portfolio::lots::open_quantity({lot(F(5e-10), F(1.0)), lot(I(0), F(1.0))}), F(5e-10));
  EXPECT_FALSE(qorvex::trader_core::portfolio::lots::valid_buy_quantity(F(0.0)));
  EXPECT_FALSE(qorvex::trader_core::portfolio::lots::valid_buy_quantity(I(-5)));
  // NaN passes; rewriting the check as quantity > 0 would refuse it and fail here.
  EXPECT_TRUE(qorvex::trader_core::portfolio::lots::valid_buy_quantity(F(std::nan(""))));
}
