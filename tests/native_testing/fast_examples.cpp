// The fast call entry's samples: the benchmark's two-float product two
// ways, a function with every kind of parameter, and fast methods on a
// pybind11 class and on a class made by a class builder.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "examples.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/fastcall.hpp"

namespace qorvex::native_testing {

using namespace qorvex::native;

namespace {
// The sample of a pybind11 class with fast methods.
struct SampleCounter {
  double total = 0.0;
};
}  // namespace

void register_fast_examples(py::module_& m) {
  // The benchmark's two-float product three ways, and a sample with every
  // kind of parameter for the tests.
  def_fast(m, "_fast_mul", "(x, y)", [](double x, double y) { return x * y; });
  def_fast(m, "_fast_pair", "(first, second)",
           [](py::object first, py::object second) { return py::make_tuple(first, second); },
           "(first, second): a sample that takes any two objects.");
  m.def("_pybind_mul", [](double x, double y) { return x * y; }, py::arg("x"), py::arg("y"));
  def_fast(m, "_fast_sample", "(a, b=2.0, /, c=3, *, d, e='x', f=None)",
           [](double a, double b, std::int64_t c, py::handle d, std::string_view e, std::optional<double> f) {
             return py::make_tuple(a, b, c, d, e, f ? py::object(py::float_(*f)) : py::object(py::none()));
           },
           "A sample with every kind of parameter.");
  def_fast(m, "_fast_fails", "(kind)", [](std::string_view kind) -> double {
    if (kind == "value") throw std::invalid_argument("bad value");
    if (kind == "python") {
      PyErr_SetString(PyExc_KeyError, "k");
      throw py::error_already_set();
    }
    return 1.0;
  });

  // Fast methods on a pybind11 class (the receiver converted to the C++
  // type) and on a class made by a class builder (the receiver as it is).
  py::class_<SampleCounter> counter(m, "_FastCounter");
  counter.def(py::init<>()).def_readonly("total", &SampleCounter::total);
  def_fast_method(counter, "add", "(self, x, /, times=1, *, scale=1.0)",
                  [](SampleCounter& self, double x, std::int64_t times, double scale) {
                    self.total += x * static_cast<double>(times) * scale;
                    return self.total;
                  },
                  "Adds x times times, scaled; the new total.");
  def_fast_method(counter, "merged", "(self, other=None)", [](const SampleCounter& self, const SampleCounter* other) {
    return self.total + (other ? other->total : 0.0);
  });
  ClassBuilder built(m, "_FastBuilt");
  built.init("(self, prefix='')", [](py::handle self, py::handle prefix) { py::setattr(self, "prefix", prefix); });
  built.method("get", "(self, symbol, *, use_cache=True)",
               [](py::handle self, py::handle symbol, bool use_cache) {
                 return py::make_tuple(self.attr("prefix"), symbol, use_cache);
               },
               "The prefix, the symbol and the flag.");
  m.attr("_FastBuilt") = built.build();
}

}  // namespace qorvex::native_testing
