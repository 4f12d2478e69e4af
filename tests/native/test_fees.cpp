// The PSX fee and tax formulas: worked values and the edge rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qorvex/native/fees.hpp"

namespace fees = qorvex::native::fees;

// Pins the fee and tax formulas to worked values, including zero, negative and NaN amounts.
// Results are mostly compared exactly, so even a last-digit change in a rate or in the order of
// operations fails.
TEST(Fees, ConstantsAsPublished) {
  EXPECT_EQ(fees::CDC_CUSTODY_DAILY_RATE, 1.5410958904109588e-07);
  EXPECT_EQ(fees::CDC_CUSTODY_DAILY_RATE, fees::CDC_CUSTODY_ANNUAL_RATE / 365);
  EXPECT_EQ(fees::CGT_NON_FILER_RATE, fees::CGT_FILER_RATE);
}

TEST(Fees, CdcTransactionFeeTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // At 3.6e-05, a value of 100000 gives 3.6, which is raised to 5.0 unless the flag is already
  // true. The returned state is true either way.
  struct Case {
    double trade_value;
    bool floor_applied;
    double fee;
  } cases[] = {
      {100000, false, 5.0},    {100000, true, 3.6},     {1000000, false, 36.0}, {1000000, true, 36.0},
      {0, false, 5.0},         {0, true, 0.0},          {-1000, false, 5.0},    {-1000, true, -1000 * 3.6e-05},
  };
  for (const auto& c : cases) {
    auto [fee, state] = fees::calc_cdc_transaction_fee(c.trade_value, c.floor_applied);
    EXPECT_EQ(fee, c.fee) << c.trade_value << " " << c.floor_applied;
    EXPECT_TRUE(state);
  }
  for (bool applied : {false, true}) {
    auto [fee, state] = fees::calc_cdc_transaction_fee(nan, applied);
    // NaN must come through, not be replaced by the minimum.
    EXPECT_TRUE(std::isnan(fee));
    EXPECT_TRUE(state);
  }
}

TEST(Fees, CgtAndCustodyAndCommission) {
  EXPECT_EQ(fees::calc_cgt(10000, false), 1500.0);
  EXPECT_EQ(fees::calc_cgt(10000, true), 1500.0);
  EXPECT_EQ(fees::calc_cgt(0, true), 0.0);
  // A loss owes no tax, whereas custody and commission below keep the sign of a negative amount.
  EXPECT_EQ(fees::calc_cgt(-250.0, false), 0.0);
  EXPECT_TRUE(std::isnan(fees::calc_cgt(std::numeric_limits<double>::quiet_NaN(), true)));
  EXPECT_EQ(fees::calc_daily_custody_fee(1000000), 0.15410958904109587);
  EXPECT_EQ(fees::calc_daily_custody_fee(0), 0.0);
  EXPECT_LT(fees::calc_daily_custody_fee(-100), 0.0);
  EXPECT_EQ(fees::calc_commission(-1000, 0.0015), -1.5);
  EXPECT_EQ(fees::calc_commission(1000, 0), 0.0);
}
