// The indicator kernels on a million-row random walk with gaps.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qorvex/native/kernels.hpp"

namespace k = qorvex::native::kernels;

namespace {

const std::vector<double>& walk() {
  // Built on the first call and shared by every benchmark here; run() makes that call before its
  // timed loop, so the build is not measured.
  static const std::vector<double> data = [] {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> step(0.0, 0.2);
    std::vector<double> x(1'000'000);
    double v = 100.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      v += step(gen);
      // The walk itself keeps moving under a gap, so the row after a NaN continues from the hidden
      // value. Gaps fall on rows 0, 997, 1994 and so on, 1004 in a million rows.
      x[i] = (i % 997 == 0) ? k::kNaN : v;
    }
    return x;
  }();
  return data;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  const std::vector<double>& x = walk();
  // One output buffer serves all iterations, which keeps its allocation out of the timing; each
  // pass writes over the last one's results.
  std::vector<double> out(x.size());
  for (auto _ : state) {
    fn(k::Strided(x.data(), x.size()), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
}

const k::Window kWindow = k::rolling_window(20);

void BM_RollingMean(benchmark::State& s) { run(s, [](k::Strided x, double* o) { k::rolling_mean(x, kWindow, o); }); }
void BM_RollingSum(benchmark::State& s) { run(s, [](k::Strided x, double* o) { k::rolling_sum(x, kWindow, o); }); }
void BM_RollingStd(benchmark::State& s) { run(s, [](k::Strided x, double* o) { k::rolling_std(x, kWindow, o); }); }
void BM_RollingMax(benchmark::State& s) { run(s, [](k::Strided x, double* o) { k::rolling_max(x, kWindow, o); }); }
void BM_RollingMeanAbsDev(benchmark::State& s) {
  run(s, [](k::Strided x, double* o) { k::rolling_apply(x, kWindow, k::mean_abs_deviation, o); });
}
void BM_EwmMean(benchmark::State& s) {
  const k::Ewm spec{k::ewm_com(std::nullopt, 12.0, std::nullopt), false, false, 0};
  // The spec is a local, so it is captured by reference; run() finishes calling the lambda before
  // it returns, while the spec still exists.
  run(s, [&](k::Strided x, double* o) { k::ewm_mean(x, spec, o); });
}
void BM_Cumsum(benchmark::State& s) { run(s, [](k::Strided x, double* o) { k::cumsum_skipna(x, o); }); }

}  // namespace

BENCHMARK(BM_RollingMean);
BENCHMARK(BM_RollingSum);
BENCHMARK(BM_RollingStd);
BENCHMARK(BM_RollingMax);
BENCHMARK(BM_RollingMeanAbsDev);
BENCHMARK(BM_EwmMean);
BENCHMARK(BM_Cumsum);
