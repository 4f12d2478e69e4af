// The exact mean and deviation: the adds of a long series, and the read-out
// of the results after a short one.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qorvex/native/exact_stats.hpp"

namespace exact = qorvex::native::exact;

namespace {

// The fixed seed and the fresh generator on each call make the series repeatable: the 250 values
// of the short run are the first 250 of the 100'000-value run.
std::vector<double> daily_returns(std::size_t n) {
  std::mt19937_64 gen(46);
  std::normal_distribution<double> r(0.0005, 0.012);
  std::vector<double> x(n);
  for (auto& v : x) v = r(gen);
  return x;
}

void ExactMomentsAdd(benchmark::State& state) {
  const std::vector<double> x = daily_returns(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new accumulator per iteration, since a reused one would carry the earlier passes' values
    // into its results.
    exact::Moments m;
    m.add_all(x);
    benchmark::DoNotOptimize(m.sample_stdev());
    benchmark::DoNotOptimize(m.mean());
  }
  // Counts values rather than passes: 4 iterations at 250 report 1000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ExactMomentsAdd)->Arg(250)->Arg(100'000);

void ExactMeanAdd(benchmark::State& state) {
  const std::vector<double> x = daily_returns(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    exact::Mean m;
    m.add_all(x);
    benchmark::DoNotOptimize(m.mean());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ExactMeanAdd)->Arg(250)->Arg(100'000);

}  // namespace
