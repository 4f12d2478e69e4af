// The strategies' C++ cores, linked from their modules' object libraries and
// tested here without the modules: worked tables of the signal rules, and a
// strided column read as the contiguous one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../../qorvex/trader_core/strategies/band_reversal/rules.hpp"
#include "../../qorvex/trader_core/strategies/momentum/indicators.hpp"

namespace mo = qorvex::trader_core::strategies::momentum;
namespace br = qorvex::trader_core::strategies::band_reversal;
namespace kernels = qorvex::native::kernels;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(MomentumCore, StateChangesKeepOnlyTheRowsThatDiffer) {
  std::vector<std::int64_t> s = {1, 1, -1, -1, 0, 1, 1, 0};
  mo::state_changes(s.data(), s.size());
  EXPECT_EQ(s, (std::vector<std::int64_t>{0, 0, -1, 0, 0, 1, 0, 0}));
}

TEST(MomentumCore, CrossingsOutOfTheZonesAndOfTwoLines) {
  const std::vector<double> v = {20, 35, 25, 31, 75, 65, kNaN, 70, 69};
  std::vector<std::int64_t> s(v.size());
  mo::threshold_crossings(v.data(), v.size(), 30, 70, s.data());
  EXPECT_EQ(s, (std::vector<std::int64_t>{0, 1, 0, 1, 0, -1, 0, 0, -1}));
  const std::vector<double> line = {1, 2, 2, 1, 3}, other = {2, 1, 2, 2, 2};
  std::vector<std::int64_t> c(line.size());
  mo::line_crossings(line.data(), other.data(), line.size(), c.data());
  EXPECT_EQ(c, (std::vector<std::int64_t>{0, 1, 0, -1, 1}));
}

TEST(MomentumCore, SmaMomentumOnAStridedColumn) {
  // The close is every other value of a two-column block, as a frame built
  // from a 2-D array stores it.
  const double block[] = {10, 0, 11, 0, 12, 0, 11, 0, 10, 0, 10, 0};
  const kernels::Strided close(block, 6, 2 * sizeof(double));
  const kernels::Window w = kernels::rolling_window(2);
  std::vector<double> ma(6);
  std::vector<std::int64_t> signal(6);
  mo::sma_momentum(close, w, ma.data(), signal.data());
  EXPECT_TRUE(std::isnan(ma[0]));
  EXPECT_EQ(std::vector<double>(ma.begin() + 1, ma.end()), (std::vector<double>{10.5, 11.5, 11.5, 10.5, 10.0}));
  // above (1) from row 1, below (-1) from row 3, equal (0) at row 5
  EXPECT_EQ(signal, (std::vector<std::int64_t>{0, 1, 0, -1, 0, 0}));
}

TEST(BandReversalCore, VwapReversionMarksTheCloseAgainstTheAverage) {
  const double close[] = {10, 10, 10, 12, 8};
  const double volume[] = {1, 1, 1, 1, -5};  // negative volume counts as 0
  std::vector<double> vwap(5);
  std::vector<std::int64_t> signal(5);
  br::vwap_reversion(kernels::Strided(close, 5), kernels::Strided(volume, 5), kernels::rolling_window(2), 5.0,
                     vwap.data(), signal.data());
  EXPECT_TRUE(std::isnan(vwap[0]));
  EXPECT_EQ(vwap[1], 10.0);
  EXPECT_EQ(vwap[3], 11.0);
  EXPECT_EQ(signal[1], 0);
  EXPECT_EQ(signal[3], -1);  // 12 is more than 5 % above 11
  EXPECT_EQ(vwap[4], 12.0);  // the bar of negative volume weighs nothing
  EXPECT_EQ(signal[4], 1);
}
