// The number rules' C++ cost, beside the C library's nearest equivalents.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qorvex/native/pynum.hpp"

namespace {

const std::vector<double>& prices() {
  static const std::vector<double> v = [] {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(0.5, 5000.0);
    // The size must stay a power of two matching the mask 4095 in the loops below: index 4095
    // reads the last price and 4096 wraps to 0.
    std::vector<double> out(4096);
    for (double& x : out) x = d(rng);
    return out;
  }();
  return v;
}

void BM_FloatRepr(benchmark::State& state) {
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    // The append adds to what the string holds, so without this it would grow with every
    // iteration.
    out.clear();
    qorvex::native::append_float_repr(out, prices()[i++ & 4095]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FloatRepr);

void BM_Printf17g(benchmark::State& state) {
  char buf[32];
  std::size_t i = 0;
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%.17g", prices()[i++ & 4095]);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Printf17g);

void BM_FormatMoney(benchmark::State& state) {
  // Parsed once ahead of the loop, so only the formatting is timed.
  const auto spec = qorvex::native::parse_format_spec(",.2f", "float");
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    // The scaling moves the prices to between 500 and 5,000,000, so nearly all of them need the
    // thousands separator.
    qorvex::native::append_format_float(out, prices()[i++ & 4095] * 1000.0, spec);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatMoney);

void BM_Round2(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qorvex::native::round_float(prices()[i++ & 4095] * 0.9995, 2));
}
BENCHMARK(BM_Round2);

void BM_ParseFloat(benchmark::State& state) {
  // The texts are made before timing starts, one per price, so the same mask stays within range.
  std::vector<std::string> texts;
  for (double x : prices()) texts.push_back(qorvex::native::float_repr(x));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qorvex::native::parse_float(texts[i++ & 4095]));
}
BENCHMARK(BM_ParseFloat);

}  // namespace
