// round(x, n) against the host, with the cases that decide between the quick
// product path and the exact text path: values next to a decimal half.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <cstring>
#include <random>

#include "qorvex/native/pynum.hpp"

namespace py = pybind11;

namespace {
// Compares round_float with Python's built-in round over edge cases and seeded random doubles, bit
// by bit, so that -0.0 and 0.0 count as different and a failure can be repeated.
void expect_host(py::handle round, double x, int n) {
  double host = round(x, n).cast<double>();
  double ours = qorvex::native::round_float(x, n);
  ASSERT_EQ(std::memcmp(&host, &ours, sizeof host), 0) << "round(" << x << ", " << n << ")";
}
}  // namespace

TEST(MoneyRounding, NextToDecimalHalvesAndOverRandomDoubles) {
  py::object round = py::module_::import("builtins").attr("round");
  std::mt19937_64 gen(42);
  std::uniform_int_distribution<long long> cents(-100000000, 100000000);
  for (int k = 0; k < 30000; ++k) {
    int n = static_cast<int>(gen() % 5);
    // With 267 drawn and n = 2 this gives 267.5 / 100 = 2.675.
    double half = (static_cast<double>(cents(gen)) + 0.5) / std::pow(10.0, n);
    double x = half;
    // Moves up to three neighbouring doubles to either side of the half, where the rounding
    // direction flips.
    for (int step = static_cast<int>(gen() % 7) - 3; step != 0; step += step > 0 ? -1 : 1)
      x = std::nextafter(x, step > 0 ? INFINITY : -INFINITY);
    expect_host(round, x, n);
  }
  for (int k = 0; k < 30000; ++k) {
    // Random bit patterns reach every exponent, which a uniform range would not; infinities and
    // NaN are skipped.
    std::uint64_t bits = gen();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    expect_host(round, x, static_cast<int>(gen() % 24));
  }
  std::uniform_real_distribution<double> money(-1e7, 1e7);
  for (int k = 0; k < 30000; ++k) expect_host(round, money(gen), 2);
  for (double x : {2.675, 1.005, 0.125, 0.375, 0.015, 0.025, 99.995, -0.004, -0.0, 5e-324, 1e15 + 0.5, 4503599627370495.5})
    expect_host(round, x, 2);
}
