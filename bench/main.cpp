// The Google Benchmark binary: one embedded interpreter for benchmarks that
// need the host.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pybind11::scoped_interpreter guard{};
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
