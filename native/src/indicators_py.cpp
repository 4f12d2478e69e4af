/*
 * Exposes the indicators to Python as functions from NumPy columns to new float64 arrays. Each
 * binding turns its inputs into Strided values and hands run() a lambda that calls the indicator.
 * run() checks the lengths and allocates the results under the GIL, then computes without it. A
 * bad period comes back as ValueError.
 */
#include "qorvex/native/indicators_py.hpp"

#include <pybind11/numpy.h>

#include <vector>

#include "qorvex/native/frames.hpp"
#include "qorvex/native/indicators.hpp"

namespace qorvex::native {
namespace {
namespace py = pybind11;
namespace ta = indicators;
using kernels::Strided;

// `count` new float64 arrays of the inputs' length; the inputs must agree.
struct Outputs {
  // Owns the results; rows[i] points into the data of arrays[i] and is valid only as long as that
  // array lives.
  std::vector<py::array_t<double>> arrays;
  std::vector<double*> rows;
};

// Needs at least one input, as the first sets the length. The check matters because the indicators
// index every column by the size of close.
Outputs outputs(std::size_t count, const std::vector<Strided>& inputs) {
  for (const Strided& s : inputs) {
    if (s.size != inputs.front().size) throw py::value_error("columns differ in length");
  }
  Outputs o;
  for (std::size_t i = 0; i < count; ++i) {
    o.arrays.emplace_back(static_cast<py::ssize_t>(inputs.front().size));
    o.rows.push_back(o.arrays.back().mutable_data());
  }
  return o;
}

// Returns the array itself for a count of 1, otherwise a tuple of arrays. fn runs before run()
// returns, so the lambdas may capture locals by reference.
template <class Fn>
py::object run(std::size_t count, const std::vector<Strided>& inputs, Fn&& fn) {
  Outputs o = outputs(count, inputs);
  try {
    // fn must not touch Python objects, which is why it gets raw pointers. Unwinding ends this
    // scope before the handler runs, so the GIL is held again when the ValueError is made.
    py::gil_scoped_release nogil;
    fn(o.rows);
  } catch (const kernels::ParameterError& e) {
    throw py::value_error(e.what());
  }
  if (count == 1) return o.arrays.front();
  py::tuple t(count);
  for (std::size_t i = 0; i < count; ++i) t[i] = o.arrays[i];
  return t;
}

Strided in(const py::array& a) { return frames::strided(a); }

}  // namespace

// These functions share one pattern, and a new one should list each of its columns in the call to
// run(), since only listed columns have their lengths compared.
void register_indicator_bindings(py::module_& m) {
  m.def(
      "_ta_sma",
      [](const py::array& close, std::int64_t n) {
        const Strided c = in(close);
        return run(1, {c}, [&](const std::vector<double*>& o) { ta::sma(c, n, o[0]); });
      },
      py::arg("close"), py::arg("n"));
  m.def(
      "_ta_rsi",
      [](const py::array& close, std::int64_t n) {
        const Strided c = in(close);
        return run(1, {c}, [&](const std::vector<double*>& o) { ta::rsi(c, n, o[0]); });
      },
      py::arg("close"), py::arg("n"));
  m.def(
      "_ta_stoch_k",
      [](const py::array& high, const py::array& low, const py::array& close, std::int64_t n) {
        const Strided h = in(high), l = in(low), c = in(close);
        return run(1, {c, h, l}, [&](const std::vector<double*>& o) { ta::stoch_k(h, l, c, n, o[0]); });
      },
      py::arg("high"), py::arg("low"), py::arg("close"), py::arg("n"));
  m.def(
      "_ta_macd",
      [](const py::array& close, std::int64_t fast, std::int64_t slow, std::int64_t signal) {
        const Strided c = in(close);
        // The returned tuple follows the field order of MacdColumns, so reordering that struct
        // would change what Python receives.
        return run(3, {c}, [&](const std::vector<double*>& o) {
          ta::macd(c, fast, slow, signal, ta::MacdColumns{o[0], o[1], o[2]});
        });
      },
      py::arg("close"), py::arg("fast"), py::arg("slow"), py::arg("signal"));
  m.def(
      "_ta_bollinger",
      [](const py::array& close, std::int64_t n, double k) {
        const Strided c = in(close);
        // All three bands are requested here, so the lower one is always written.
        return run(3, {c}, [&](const std::vector<double*>& o) {
          ta::bollinger(c, n, k, ta::BandColumns{o[0], o[1], o[2]});
        });
      },
      py::arg("close"), py::arg("n"), py::arg("k"));
  m.def(
      "_ta_atr",
      [](const py::array& high, const py::array& low, const py::array& close, std::int64_t n) {
        const Strided h = in(high), l = in(low), c = in(close);
        return run(1, {c, h, l}, [&](const std::vector<double*>& o) { ta::atr(h, l, c, n, o[0]); });
      },
      py::arg("high"), py::arg("low"), py::arg("close"), py::arg("n"));
  m.def(
      "_ta_obv",
      [](const py::array& close, const py::array& volume) {
        // Both columns are listed below, so a volume column of another length is refused before
        // obv reads it.
        const Strided c = in(close), v = in(volume);
        return run(1, {c, v}, [&](const std::vector<double*>& o) { ta::obv(c, v, o[0]); });
      },
      py::arg("close"), py::arg("volume"));
}

}  // namespace qorvex::native
