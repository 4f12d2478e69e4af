// Exact mean, variance and deviation against the host's rational arithmetic
// (fractions.Fraction and the integer square root) as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qorvex/native/exact_stats.hpp"

namespace py = pybind11;
namespace exact = qorvex::native::exact;

namespace {

// The oracle: the host's rational arithmetic for the mean and the variance,
// each converted once, and the host's statistics.stdev (the correctly
// rounded root of the exact variance) for the deviation.
py::dict oracle_namespace() {
  static py::dict ns = [] {
    py::dict ns;
    py::exec(R"(
from fractions import Fraction
import statistics

def to_float(v):
    # float(v), or an infinity beyond the double range.
    try:
        return float(v)
    except OverflowError:
        return float("inf") if v > 0 else float("-inf")

def stdev(xs):
    try:
        return statistics.stdev(xs)
    except OverflowError:
        return float("inf")

def stats(xs):
    vals = [Fraction(x) for x in xs]
    n = len(vals)
    mean = sum(vals, Fraction(0)) / n
    if n < 2:
        return float(mean), None, None
    var = sum((x - mean)**2 for x in vals) / (n - 1)
    return float(mean), to_float(var), stdev(xs)
)", ns);
    return ns;
  }();
  return ns;
}

py::object oracle() { return oracle_namespace()["stats"]; }

struct Expected {
  double mean, variance, stdev;
};

Expected expected(const std::vector<double>& xs) {
  py::list items;
  for (double x : xs) items.append(x);
  py::tuple t = oracle()(items);
  Expected e{t[0].cast<double>(), std::nan(""), std::nan("")};
  if (!t[1].is_none()) {
    e.variance = t[1].cast<double>();
    e.stdev = t[2].cast<double>();
  }
  return e;
}

void expect_same_bits(double got, double want, const char* what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  EXPECT_EQ(got, want) << what;
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << what << " sign";
}

void check_series(const std::vector<double>& xs) {
  exact::Moments m;
  m.add_all(xs);
  exact::Mean mean_only;
  mean_only.add_all(xs);
  Expected e = expected(xs);
  expect_same_bits(m.mean(), e.mean, "mean");
  expect_same_bits(mean_only.mean(), e.mean, "mean alone");
  if (xs.size() >= 2) {
    expect_same_bits(m.sample_variance(), e.variance, "variance");
    expect_same_bits(m.sample_stdev(), e.stdev, "deviation");
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

}  // namespace

TEST(ExactStats, SumsThatCancelToZero) {
  for (const auto& xs : std::vector<std::vector<double>>{
           {1e308, -1e308, 1e-300, -1e-300},
           {0.1, 0.2, -0.1, -0.2},  // a float sum leaves 2.8e-17
           {kMax, -kMax, kTiny, -kTiny},
           {1.0, 1e100, 1.0, -1e100, -2.0},
       }) {
    exact::Moments m;
    m.add_all(xs);
    EXPECT_EQ(m.mean(), 0.0);
    EXPECT_FALSE(std::signbit(m.mean()));
    check_series(xs);
  }
}

TEST(ExactStats, EqualValuesHaveNoDeviation) {
  for (double c : {0.1, -0.7, 1e-300, 1e300, kTiny, kMax, 3.0, 0.01}) {
    for (int n : {2, 3, 7, 1000}) {
      exact::Moments m;
      for (int i = 0; i < n; ++i) m.add(c);
      EXPECT_EQ(m.mean(), c) << c << " x" << n;
      EXPECT_EQ(m.sample_variance(), 0.0) << c << " x" << n;
      EXPECT_EQ(m.sample_stdev(), 0.0) << c << " x" << n;
    }
  }
}

TEST(ExactStats, SmallestSubnormalsBesideTheLargestValues) {
  // A float sum loses the subnormals entirely; the exact mean keeps them.
  std::vector<double> xs = {kTiny, kTiny, kTiny, 1e308, -1e308};
  exact::Mean m;
  m.add_all(xs);
  EXPECT_EQ(m.mean(), kTiny);  // 3/5 of the smallest subnormal rounds up to it
  check_series(xs);
  check_series({kTiny, 1e308, -1e308});                  // 1/3: rounds to 0
  check_series({-kTiny, 0.0, 0.0});                      // rounds to -0.0
  check_series({kTiny, 3 * kTiny});                      // deviation of subnormals
  check_series({kTiny, 0.0});                            // sqrt(1/2) of the last place
  check_series({1e308, kTiny, -1e308, 2.5e-308, 1e-320});
  check_series({kMax, kMax, kMax});
  check_series({kMax, 0.0, kMax * 0.5});
}

TEST(ExactStats, DeviationBeyondTheDoubleRangeIsInfinite) {
  exact::Moments m;
  m.add(-kMax);
  m.add(kMax);
  EXPECT_EQ(m.mean(), 0.0);
  EXPECT_EQ(m.sample_stdev(), kInf);
  EXPECT_EQ(m.sample_variance(), kInf);
}

TEST(ExactStats, SquareRootTiesGoToEven) {
  // Nine values {a, -a, b, -b, c, -c, 0, 0, 0} with a^2 + b^2 + c^2 = W^2
  // and W odd of 54 bits: the variance is W^2 / 4 exactly and the deviation
  // W / 2 lies halfway between two doubles. The triples come from
  // (p^2+q^2+r^2+s^2)^2 = (p^2+q^2-r^2-s^2)^2 + (2(pr+qs))^2 + (2(ps-qr))^2.
  using u128 = unsigned __int128;
  std::mt19937_64 rng(46);
  const std::uint64_t lo = std::uint64_t{1} << 53;
  bool seen[2] = {false, false};
  int found = 0;
  for (int attempt = 0; attempt < 200000 && found < 40; ++attempt) {
    std::uniform_int_distribution<std::int64_t> d(40000000, 67000000);
    const std::int64_t p = d(rng), q = d(rng), r = d(rng), s = d(rng);
    const std::int64_t a = p * p + q * q - r * r - s * s;
    const std::int64_t b = 2 * (p * r + q * s);
    const std::int64_t c = 2 * (p * s - q * r);
    const std::uint64_t w = static_cast<std::uint64_t>(p * p + q * q + r * r + s * s);
    if (w < lo || w >= 2 * lo || (w & 1) == 0) continue;
    if (std::llabs(a) >= static_cast<std::int64_t>(lo) || std::llabs(b) >= static_cast<std::int64_t>(lo) ||
        std::llabs(c) >= static_cast<std::int64_t>(lo))
      continue;
    ASSERT_EQ(static_cast<u128>(static_cast<__int128>(a) * a) + static_cast<u128>(static_cast<__int128>(b) * b) +
                  static_cast<u128>(static_cast<__int128>(c) * c),
              static_cast<u128>(w) * w);
    const double da = static_cast<double>(a), db = static_cast<double>(b), dc = static_cast<double>(c);
    std::vector<double> xs = {da, -da, db, -db, dc, -dc, 0.0, 0.0, 0.0};
    exact::Moments m;
    m.add_all(xs);
    const std::uint64_t k = w / 2;  // W / 2 = k + 1/2
    const double tie_even = static_cast<double>(k % 2 == 0 ? k : k + 1);
    EXPECT_EQ(m.sample_stdev(), tie_even) << w;
    seen[k % 2] = true;
    // Just above the tie: a last value of 2^-1000 instead of 0 raises the
    // variance by a sliver, and the deviation goes up whatever the parity.
    xs.back() = std::ldexp(1.0, -1000);
    exact::Moments above;
    above.add_all(xs);
    EXPECT_EQ(above.sample_stdev(), static_cast<double>(k + 1)) << w;
    // Just below it: -a one less in magnitude lowers it (by far less than a
    // half step).
    xs.back() = 0.0;
    xs[1] = -(std::fabs(da) - 1.0) * (da < 0 ? -1.0 : 1.0);
    check_series(xs);
    ++found;
  }
  EXPECT_GE(found, 10);
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(ExactStats, RandomSeriesOverTheWholeRange) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-1000, 1000);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(rng() % 40);
    std::vector<double> xs;
    const int mode = round % 4;
    for (int i = 0; i < n; ++i) {
      switch (mode) {
        case 0: xs.push_back(unit(rng) * 0.02); break;                          // returns
        case 1: xs.push_back(std::ldexp(unit(rng), exponent(rng))); break;      // all magnitudes
        case 2: xs.push_back(1e15 + std::floor(unit(rng) * 8)); break;          // large, close together
        default: xs.push_back(i % 2 ? std::ldexp(unit(rng), -1060) : 1e300 * (i % 4 ? 1 : -1)); break;
      }
    }
    check_series(xs);
  }
}

TEST(ExactStats, IntegersExactly) {
  // 2^53 + 1 has no double; its square none either.
  exact::Moments m;
  m.add_int((std::int64_t{1} << 53) + 1);
  m.add_int(-((std::int64_t{1} << 53) + 3));
  m.add_int(std::numeric_limits<std::int64_t>::min());
  py::object stats = py::module_::import("statistics");
  py::list ints;
  ints.append((std::int64_t{1} << 53) + 1);
  ints.append(-((std::int64_t{1} << 53) + 3));
  ints.append(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(m.mean(), py::float_(stats.attr("mean")(ints)).cast<double>());
  EXPECT_EQ(m.sample_stdev(), stats.attr("stdev")(ints).cast<double>());

  // Beyond 64 bits: 3 * 2^900 + 1 and -(2^1000 - 7), limbs least significant first.
  exact::Moments big;
  std::vector<std::uint64_t> a(15, 0), b(16, 0);
  a[0] = 1;
  a[14] = std::uint64_t{3} << (900 - 14 * 64);
  b[0] = 0;  // 2^1000 - 7 = (2^1000 - 8) + 1 ... written out limb by limb
  for (auto& limb : b) limb = ~std::uint64_t{0};
  b[15] = (std::uint64_t{1} << (1000 - 15 * 64)) - 1;
  b[0] = ~std::uint64_t{0} - 6;
  big.add_integer(false, a);
  big.add_integer(true, b);
  big.add(0.5);
  py::object value_a = py::eval("3 * 2**900 + 1");
  py::object value_b = py::eval("-(2**1000 - 7)");
  py::list mixed;
  mixed.append(value_a);
  mixed.append(value_b);
  mixed.append(0.5);
  py::object fractions = py::module_::import("fractions");
  py::list as_fractions;
  for (auto v : mixed) as_fractions.append(fractions.attr("Fraction")(v));
  py::object sum = py::eval("sum")(as_fractions, fractions.attr("Fraction")(0));
  EXPECT_EQ(big.mean(), py::float_(sum.attr("__truediv__")(3)).cast<double>());
  EXPECT_EQ(big.sample_stdev(), stats.attr("stdev")(mixed).cast<double>());

  std::vector<std::uint64_t> too_big(17, 0);
  too_big[16] = 1;  // 2^1024
  EXPECT_THROW(big.add_integer(false, too_big), std::overflow_error);
}

TEST(ExactStats, NonFiniteValues) {
  struct Case {
    std::vector<double> xs;
    double mean;
  } cases[] = {
      {{1.0, kInf, 2.0}, kInf},
      {{1.0, -kInf, -kInf}, -kInf},
      {{kInf, -kInf, 1.0}, std::nan("")},
      {{std::nan(""), 1.0}, std::nan("")},
      {{kMax, kMax, -kInf}, -kInf},  // finite values never overflow into the sum
  };
  for (const auto& c : cases) {
    exact::Moments m;
    m.add_all(c.xs);
    EXPECT_FALSE(m.finite());
    expect_same_bits(m.mean(), c.mean, "mean");
    EXPECT_TRUE(std::isnan(m.sample_stdev()));
    EXPECT_TRUE(std::isnan(m.sample_variance()));
  }
}

TEST(ExactStats, ShortSeries) {
  exact::Moments none;
  EXPECT_TRUE(std::isnan(none.mean()));
  EXPECT_TRUE(std::isnan(none.sample_stdev()));
  exact::Moments one;
  one.add(0.25);
  EXPECT_EQ(one.mean(), 0.25);
  EXPECT_TRUE(std::isnan(one.sample_stdev()));
  EXPECT_EQ(exact::mean_of(std::vector<double>{1.0, 2.0}), 1.5);
  EXPECT_EQ(exact::sample_stdev_of(std::vector<double>{1.0, 2.0}), std::sqrt(0.5));
}

TEST(ExactStats, LongRunOfLargeAlternatingValues) {
  // Three million values alternating -1 and 2^32 - 1: mean 2^31 - 1 exactly,
  // every deviation 2^31, so the variance is n 2^62 / (n - 1).
  exact::Moments m;
  const std::int64_t n = 3'000'000;
  for (std::int64_t i = 0; i < n; ++i) m.add(i % 2 ? 4294967295.0 : -1.0);
  EXPECT_EQ(m.mean(), 2147483647.0);
  py::object fraction = py::module_::import("fractions").attr("Fraction");
  py::object variance = fraction(py::int_(n) * py::eval("2**62"), py::int_(n - 1));
  EXPECT_EQ(m.sample_variance(), py::float_(variance).cast<double>());
  // Its root is irrational: 80 significant digits settle the rounding.
  py::dict ns;
  ns["n"] = n;
  py::exec(R"(
import decimal
with decimal.localcontext() as c:
    c.prec = 80
    root = float((decimal.Decimal(n * 2**62) / (n - 1)).sqrt())
)", ns);
  EXPECT_EQ(m.sample_stdev(), ns["root"].cast<double>());
}
