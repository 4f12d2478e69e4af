#pragma once
// Exchange fee and capital-gains-tax formulas of the PSX, in PKR. Plain
// numbers in, plain numbers out, so that the settlement path and the
// backtester compute identical charges. Rates are fractions of the amount.
#include <utility>

namespace qorvex::native::fees {

inline constexpr double CDC_TRANSACTION_FEE_RATE = 3.6e-05;
inline constexpr double CDC_TRANSACTION_FEE_FLOOR = 5.0;
inline constexpr double CDC_CUSTODY_ANNUAL_RATE = 5.625e-05;
// Derived once by floating-point division, as the published rate is annual.
inline constexpr double CDC_CUSTODY_DAILY_RATE = CDC_CUSTODY_ANNUAL_RATE / 365;
inline constexpr double CGT_FILER_RATE = 0.15;
inline constexpr double CGT_NON_FILER_RATE = 0.15;
// A percentage (0.15 %), published for callers; divide by 100 before use.
inline constexpr double COMMISSION_RATE_DEFAULT_PCT = 0.15;

// Each formula takes its rates as parameters defaulting to the published
// constants, so a caller holding other values (a module whose constants were
// replaced) computes with the same code.

// Broker commission: trade value times a fractional rate, unrounded.
inline double calc_commission(double trade_value, double rate) { return trade_value * rate; }

// CDC transaction fee of one fill. The floor is charged at most once per
// order: the returned flag is always true and is passed to later fills.
inline std::pair<double, bool> calc_cdc_transaction_fee(double trade_value, bool floor_already_applied,
                                                        double rate = CDC_TRANSACTION_FEE_RATE,
                                                        double floor = CDC_TRANSACTION_FEE_FLOOR) {
  double raw_fee = trade_value * rate;
  if (floor_already_applied) return {raw_fee, true};
  // The floor replaces the raw fee only when strictly greater (a NaN stays).
  return {floor > raw_fee ? floor : raw_fee, true};
}

// Capital-gains tax of one profitable realised sale; losses carry none.
inline double calc_cgt(double profit, bool is_filer, double filer_rate = CGT_FILER_RATE,
                       double non_filer_rate = CGT_NON_FILER_RATE) {
  if (profit <= 0) return 0.0;
  return is_filer ? profit * filer_rate : profit * non_filer_rate;
}

// One day's CDC custody fee on an invested value.
inline double calc_daily_custody_fee(double invested_value, double daily_rate = CDC_CUSTODY_DAILY_RATE) {
  return invested_value * daily_rate;
}

}  // namespace qorvex::native::fees
