// The indicator kernels against the host's pandas as the oracle: every result
// must equal pandas' bit for bit (missing values compare equal to each other).
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qorvex/native/kernels.hpp"

namespace py = pybind11;
namespace k = qorvex::native::kernels;

namespace {

// Random walks of several shapes with constant runs, NaN runs, infinities and
// signed zeros; a third of them are read as a strided column of a 2-D array.
const char* kMakeCases = R"(
import numpy as np
def make_cases(seed, count):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        n = int(rng.integers(0, 260))
        x = np.cumsum(rng.standard_normal(n))
        kind = rng.integers(0, 6)
        if kind == 0: x = x * 10.0 ** rng.integers(-8, 12)
        elif kind == 1: x = np.round(x * 4) / 4 + 100
        elif kind == 2: x = rng.integers(-5, 5, n).astype(float)
        elif kind == 3: x = x + 1e9
        elif kind == 4: x = np.abs(x) * 1e-7
        for _ in range(rng.integers(0, 4)):
            if n:
                a = rng.integers(0, n); x[a:a + rng.integers(1, 40)] = x[a]
        for _ in range(rng.integers(0, 4)):
            if n:
                a = rng.integers(0, n); x[a:a + rng.integers(1, 30)] = np.nan
        if n and rng.random() < 0.2: x[rng.integers(0, n, 3)] = np.inf
        if n and rng.random() < 0.1: x[rng.integers(0, n, 3)] = -0.0
        if rng.random() < 0.33:
            m = np.zeros((n, 3)); m[:, 1] = x; x = m[:, 1]
        w = int(rng.integers(0, 40))
        mp = None if rng.random() < 0.6 else int(rng.integers(0, w + 1))
        out.append((x, w, mp))
    return out
)";

// Built on the first call and then shared, so pandas is imported and the script run once. The dict
// is never deleted, so no Python reference is dropped by a static destructor after the interpreter
// has ended. Each caller gets the same dict, and names one test adds, such as mad or ref, stay
// there for the others.
py::object host_namespace() {
  static py::dict* ns = nullptr;
  if (ns == nullptr) {
    ns = new py::dict();
    (*ns)["__builtins__"] = py::module_::import("builtins");
    py::exec(kMakeCases, *ns);
    (*ns)["pd"] = py::module_::import("pandas");
  }
  return *ns;
}

// Describes the array without copying it, so the array must outlive the view. Strides are in
// bytes: a contiguous array of doubles has 8, a column of a three-column array 24, and the same
// column reversed -24. The elements are not converted, so the array must already hold doubles. An
// array without dimensions gives an empty view.
k::Strided view_of(const py::array& a) {
  k::Strided s;
  s.base = static_cast<const char*>(a.data());
  s.byte_stride = a.ndim() ? a.strides(0) : 8;
  s.size = a.ndim() ? static_cast<std::size_t>(a.shape(0)) : 0;
  return s;
}

// Index of the first row where the two differ in bits (NaNs are all equal), or -1.
long first_difference(const std::vector<double>& ours, const py::object& reference) {
  // asarray lets the reference be a Series or an array.
  py::array_t<double> ref = py::module_::import("numpy").attr("asarray")(reference, "float64");
  // A wrong length is reported as a difference at row 0, so it cannot pass for the -1 of equal
  // results.
  if (static_cast<std::size_t>(ref.size()) != ours.size()) return 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double a = ours[i], b = ref.at(static_cast<py::ssize_t>(i));
    if (std::isnan(a) && std::isnan(b)) continue;
    // Comparing bits tells -0.0 from 0.0, which == would take as equal.
    if (std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b)) return static_cast<long>(i);
  }
  return -1;
}

// One generated case: the values, the window and the min_periods (None or int).
struct Case {
  py::array x;
  std::int64_t window;
  py::object min_periods;
  // None becomes an empty optional, which leaves the default to rolling_window, just as None
  // leaves it to pandas.
  std::optional<std::int64_t> minp() const {
    if (min_periods.is_none()) return std::nullopt;
    return min_periods.cast<std::int64_t>();
  }
};

// make_cases starts a new generator from the seed, so a seed stands for the same cases on each
// run. Each Case holds a reference to its array, which keeps the views made from it valid.
std::vector<Case> cases_of(int seed, int count) {
  std::vector<Case> out;
  for (py::handle item : host_namespace()["make_cases"](seed, count)) {
    py::tuple t = item.cast<py::tuple>();
    out.push_back(Case{t[0], t[1].cast<std::int64_t>(), t[2]});
  }
  return out;
}

// Pairs a kernel with the pandas call it must equal. The variance and deviation kernels are
// wrapped in lambdas because a default ddof is lost when a function is passed by pointer; the
// wrapped call without ddof is then compared with pandas' default of 1.
struct RollingCase {
  const char* name;
  std::function<void(k::Strided, k::Window, double*)> ours;
  std::function<py::object(py::object)> pandas;  // on series.rolling(...)
};

TEST(Kernels, RollingStatisticsEqualPandasBitForBit) {
  py::object ns = host_namespace();
  const std::vector<RollingCase> cases = {
      {"sum", k::rolling_sum, [](py::object r) { return r.attr("sum")(); }},
      {"mean", k::rolling_mean, [](py::object r) { return r.attr("mean")(); }},
      {"var", [](k::Strided x, k::Window w, double* o) { k::rolling_var(x, w, o); },
       [](py::object r) { return r.attr("var")(); }},
      {"var ddof 0", [](k::Strided x, k::Window w, double* o) { k::rolling_var(x, w, o, 0); },
       [](py::object r) { return r.attr("var")(py::arg("ddof") = 0); }},
      {"std", [](k::Strided x, k::Window w, double* o) { k::rolling_std(x, w, o); },
       [](py::object r) { return r.attr("std")(); }},
      {"max", k::rolling_max, [](py::object r) { return r.attr("max")(); }},
      {"min", k::rolling_min, [](py::object r) { return r.attr("min")(); }},
  };
  py::object Series = ns["pd"].attr("Series");
  // Lengths run from 0 to 259 and windows from 0 to 39, so empty series, empty windows and windows
  // longer than the series can occur.
  for (const Case& t : cases_of(7, 300)) {
    const k::Window w = k::rolling_window(t.window, t.minp());
    py::object rolling = Series(t.x).attr("rolling")(t.window, py::arg("min_periods") = t.min_periods);
    for (const RollingCase& c : cases) {
      // The kernels write through a bare pointer, so the buffer needs one slot per row beforehand.
      std::vector<double> out(static_cast<std::size_t>(t.x.shape(0)));
      c.ours(view_of(t.x), w, out.data());
      EXPECT_EQ(first_difference(out, c.pandas(rolling)), -1)
          << c.name << " n=" << t.x.shape(0) << " window=" << t.window
          << " min_periods=" << py::str(t.min_periods).cast<std::string>();
    }
  }
}

TEST(Kernels, FusedMeanAndDeviationEqualTheirOwnKernels) {
  for (const Case& t : cases_of(13, 200)) {
    const k::Window w = k::rolling_window(t.window, t.minp());
    const std::size_t n = static_cast<std::size_t>(t.x.shape(0));
    for (int ddof : {0, 1}) {
      for (bool take_sqrt : {true, false}) {
        std::vector<double> mean(n), dev(n), own_mean(n), own_dev(n);
        // take_sqrt chooses between the standard deviation and the variance in dev, so the
        // comparison below switches between rolling_std and rolling_var with it.
        k::rolling_mean_std(view_of(t.x), w, mean.data(), dev.data(), ddof, take_sqrt);
        k::rolling_mean(view_of(t.x), w, own_mean.data());
        if (take_sqrt) {
          k::rolling_std(view_of(t.x), w, own_dev.data(), ddof);
        } else {
          k::rolling_var(view_of(t.x), w, own_dev.data(), ddof);
        }
        // The reference here is the separate kernels, not pandas. Their results are copied into
        // NumPy arrays because first_difference takes a Python object as its second argument.
        py::array_t<double> m(static_cast<py::ssize_t>(n), own_mean.data()), d(static_cast<py::ssize_t>(n), own_dev.data());
        EXPECT_EQ(first_difference(mean, m), -1) << "mean n=" << n << " window=" << t.window;
        EXPECT_EQ(first_difference(dev, d), -1) << "ddof=" << ddof << " sqrt=" << take_sqrt << " n=" << n;
      }
    }
  }
}

TEST(Kernels, RowMinimumSkipsMissingValuesAsTheHostDoes) {
  // Pairs with missing values, ties and signed zeros against min(axis=1).
  py::object ns = host_namespace();
  // Seven values give 49 ordered pairs, so each mix is tried both ways round. For -0.0 with 0.0
  // the order may decide which zero is kept, and the comparison of bits would show it. A pair of
  // two NaNs has no value to return but NaN.
  py::exec(R"(
vals = [np.nan, -0.0, 0.0, 1.5, -2.0, np.inf, -np.inf]
pairs = [(a, b) for a in vals for b in vals]
xs = np.array([p[0] for p in pairs]); ys = np.array([p[1] for p in pairs])
ref = pd.concat([pd.Series(xs), pd.Series(ys)], axis=1).min(axis=1).to_numpy()
refmax = pd.concat([pd.Series(xs), pd.Series(ys)], axis=1).max(axis=1).to_numpy()
)", ns);
  py::array_t<double> xs = py::object(ns["xs"]), ys = py::object(ns["ys"]);
  std::vector<double> mins, maxs;
  for (py::ssize_t i = 0; i < xs.size(); ++i) {
    const double pair[] = {xs.at(i), ys.at(i)};
    mins.push_back(k::min_skipna(pair, 2));
    maxs.push_back(k::max_skipna(pair, 2));
  }
  EXPECT_EQ(first_difference(mins, ns["ref"]), -1);
  EXPECT_EQ(first_difference(maxs, ns["refmax"]), -1);
}

TEST(Kernels, WindowFunctionAndMeanDeviationEqualPandasApply) {
  py::object ns = host_namespace();
  py::exec("mad = lambda v: np.mean(np.abs(v - v.mean()))", ns);
  py::object Series = ns["pd"].attr("Series");
  for (const Case& t : cases_of(11, 120)) {
    // The window is drawn from 0 to 39. A window of 0 holds nothing to take a mean of, so those
    // cases are not compared here.
    if (t.window == 0) continue;
    std::vector<double> out(static_cast<std::size_t>(t.x.shape(0)));
    k::rolling_apply(view_of(t.x), k::rolling_window(t.window, t.minp()), k::mean_abs_deviation, out.data());
    // raw=True hands mad plain NumPy arrays instead of Series. The means are then NumPy's, with
    // its order of summation and with NaN carried through, and mean_abs_deviation has to match
    // that bit for bit.
    py::object ref = Series(t.x).attr("rolling")(t.window, py::arg("min_periods") = t.min_periods)
                         .attr("apply")(ns["mad"], py::arg("raw") = true);
    EXPECT_EQ(first_difference(out, ref), -1) << "n=" << t.x.shape(0) << " window=" << t.window;
  }
}

TEST(Kernels, SumsAndMeansEqualNumPyBeyondOneBlockOfItsReduction) {
  // np.add.reduce sums blocks of 8192 elements pairwise and adds the block
  // sums in turn to 0.0: a 20,000-element array is not one pairwise sum, and
  // an array of -0.0 sums to +0.0. Contiguous, strided and reversed arrays.
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  // The lengths lie on both sides of 8, 128 and 8192, where NumPy's summation changes its way of
  // adding. The factors spread the values over many orders of magnitude, so adding them in another
  // order would very likely change the last bits. Each length is tried with strides of 8, 24 and
  // -24 bytes. For empty arrays the means in expected are placeholders of 0.0.
  py::exec(R"(
import numpy as np
rng = np.random.default_rng(3)
arrays = []
for n in [1, 7, 8, 127, 128, 129, 8191, 8192, 8193, 16385, 20000, 100001]:
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-6, 9, n)
    m = np.zeros((n, 3)); m[:, 1] = x
    arrays += [x, m[:, 1], m[::-1, 1]]
arrays.append(np.random.default_rng(3).standard_normal(20000))
arrays += [np.full(n, -0.0) for n in [0, 1, 8, 9000]]
expected = [(float(np.sum(x)), float(np.mean(x)) if len(x) else 0.0,
             float(np.mean(np.abs(x - x.mean()))) if len(x) else 0.0) for x in arrays]
)",
           ns);
  const py::list arrays = ns["arrays"];
  const py::list expected = ns["expected"];
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const py::array x = arrays[i].cast<py::array>();
    const py::tuple want = expected[i].cast<py::tuple>();
    const k::Strided s = view_of(x);
    const std::string shown = "n=" + std::to_string(s.size) + " stride=" + std::to_string(s.byte_stride);
    // The bits are compared because == would accept -0.0 where the arrays of negative zeros must
    // sum to +0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(k::numpy_sum(s)), std::bit_cast<std::uint64_t>(want[0].cast<double>()))
        << "sum " << shown;
    // An empty array has a sum but no mean, so the placeholders are not compared.
    if (s.size == 0) continue;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(k::numpy_mean(s)), std::bit_cast<std::uint64_t>(want[1].cast<double>()))
        << "mean " << shown;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(k::mean_abs_deviation(s)),
              std::bit_cast<std::uint64_t>(want[2].cast<double>()))
        << "mean absolute deviation " << shown;
  }
}

TEST(Kernels, ExponentialMeanEqualsPandasForEveryParametrisation) {
  py::object ns = host_namespace();
  py::object Series = ns["pd"].attr("Series");
  // Counts the combinations of case and flags, so the parameters below vary from one to the next
  // but are the same on each run.
  int row = 0;
  for (const Case& t : cases_of(5, 150)) {
    const py::array& x = t.x;
    py::object s = Series(x);
    for (bool adjust : {false, true}) {
      for (bool ignore_na : {false, true}) {
        // Span runs over whole numbers from 1 to 29, alpha over 1/1 to 1/23 and com from 0 to 6 in
        // steps of 0.75. Row 3 gives span 22, alpha 1/16, com 2.25 and a minp of 3.
        const double span = 1 + (row * 7) % 29;
        const double alpha = 1.0 / (1 + (row * 5) % 23);
        const double com = (row % 9) * 0.75;
        const std::int64_t minp = row % 4;
        ++row;
        // The kernel takes its decay as com alone, so ewm_com first converts the other forms. In
        // row 3 span 22 becomes (22 - 1) / 2 = 10.5 and alpha 1/16 becomes 15. The results must
        // agree in each bit, so the conversion has to round as pandas does.
        struct Variant {
          const char* what;
          double com;
          py::object ref;
        } variants[] = {
            {"span", k::ewm_com(std::nullopt, span, std::nullopt),
             s.attr("ewm")(py::arg("span") = span, py::arg("adjust") = adjust, py::arg("ignore_na") = ignore_na,
                           py::arg("min_periods") = minp).attr("mean")()},
            {"alpha", k::ewm_com(std::nullopt, std::nullopt, alpha),
             s.attr("ewm")(py::arg("alpha") = alpha, py::arg("adjust") = adjust, py::arg("ignore_na") = ignore_na,
                           py::arg("min_periods") = minp).attr("mean")()},
            {"com", k::ewm_com(com, std::nullopt, std::nullopt),
             s.attr("ewm")(py::arg("com") = com, py::arg("adjust") = adjust, py::arg("ignore_na") = ignore_na,
                           py::arg("min_periods") = minp).attr("mean")()},
        };
        for (const Variant& v : variants) {
          std::vector<double> out(static_cast<std::size_t>(x.shape(0)));
          k::ewm_mean(view_of(x), k::Ewm{v.com, adjust, ignore_na, minp}, out.data());
          EXPECT_EQ(first_difference(out, v.ref), -1)
              << v.what << " adjust=" << adjust << " ignore_na=" << ignore_na << " n=" << x.shape(0);
        }
      }
    }
  }
}

TEST(Kernels, RunningTotalDifferencesAndShiftsEqualPandas) {
  py::object ns = host_namespace();
  py::object Series = ns["pd"].attr("Series");
  for (const Case& t : cases_of(3, 120)) {
    const py::array& x = t.x;
    py::object s = Series(x);
    const std::size_t n = static_cast<std::size_t>(x.shape(0));
    std::vector<double> out(n);
    // As in pandas, a missing value stays missing in its own row while the total goes on after it.
    k::cumsum_skipna(view_of(x), out.data());
    EXPECT_EQ(first_difference(out, s.attr("cumsum")()), -1) << "cumsum n=" << n;
    // A negative period looks ahead, and a period of 0 compares a row with itself, so diff gives 0
    // for finite values and NaN for infinities. The buffer is reused, so a row that a kernel
    // failed to write would still hold the previous result.
    for (std::int64_t p : {1, 3, -2, 0}) {
      k::diff(view_of(x), p, out.data());
      EXPECT_EQ(first_difference(out, s.attr("diff")(p)), -1) << "diff " << p;
      k::shift(view_of(x), p, out.data());
      EXPECT_EQ(first_difference(out, s.attr("shift")(p)), -1) << "shift " << p;
    }
  }
}

TEST(Kernels, ConstantWindowsGiveTheirValueExactly) {
  // A naive sum of 0.1 three times divided by three is not 0.1; the host's
  // rule (and ours) gives 0.1, a variance of exactly 0 and a sum of 3 * 0.1.
  const std::vector<double> x = {0.3, 0.1, 0.1, 0.1, 0.7};
  std::vector<double> mean(5), var(5), sum(5);
  // With a window of 3, row 3 covers the three values of 0.1, just after 0.3 has left the window.
  // A running sum could still carry a rounding error from adding and removing that 0.3, which the
  // exact comparisons below would reveal.
  const k::Window w = k::rolling_window(3);
  k::rolling_mean(k::Strided(x.data(), x.size()), w, mean.data());
  k::rolling_var(k::Strided(x.data(), x.size()), w, var.data());
  k::rolling_sum(k::Strided(x.data(), x.size()), w, sum.data());
  EXPECT_EQ(mean[3], 0.1);
  EXPECT_EQ(var[3], 0.0);
  EXPECT_EQ(sum[3], 0.1 * 3);
  // Confirms the premise: the plain average really misses 0.1, so the check on mean[3] can tell
  // the two ways apart.
  EXPECT_NE((0.1 + 0.1 + 0.1) / 3, 0.1);
}

TEST(Kernels, InfinityCountsAsMissingInWindows) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x = {1.0, inf, 3.0, 4.0};
  std::vector<double> out(4);
  // With a min_periods of 1, row 1 sees 1.0 and a missing value and gives 1.0. Row 2 likewise
  // gives 3.0.
  k::rolling_max(k::Strided(x.data(), 4), k::rolling_window(2, 1), out.data());
  EXPECT_EQ(out, (std::vector<double>{1.0, 1.0, 3.0, 4.0}));
  // Without min_periods a window needs both its values. Rows 1 and 2 each contain the infinity and
  // have one value left, so they are NaN, while row 3 gives (3 + 4) / 2 = 3.5.
  k::rolling_mean(k::Strided(x.data(), 4), k::rolling_window(2), out.data());
  EXPECT_TRUE(std::isnan(out[1]) && std::isnan(out[2]));
  EXPECT_EQ(out[3], 3.5);
}

TEST(Kernels, ParametersAreCheckedWithTheHostsMessages) {
  // A local type that hides the Case above within this test. The calls are stored as functions so
  // that each one throws inside the try of the loop and not while the table is built.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { k::rolling_window(-1); }, "window must be an integer 0 or greater"},
      {[] { k::rolling_window(3, -1); }, "min_periods must be >= 0"},
      {[] { k::rolling_window(3, 4); }, "min_periods 4 must be <= window 3"},
      {[] { k::ewm_com(std::nullopt, 0.5, std::nullopt); }, "span must satisfy: span >= 1"},
      {[] { k::ewm_com(std::nullopt, std::nullopt, 0.0); }, "alpha must satisfy: 0 < alpha <= 1"},
      {[] { k::ewm_com(std::nullopt, std::nullopt, 1.5); }, "alpha must satisfy: 0 < alpha <= 1"},
      {[] { k::ewm_com(-1.0, std::nullopt, std::nullopt); }, "comass must satisfy: comass >= 0"},
      {[] { k::ewm_com(1.0, 2.0, std::nullopt); }, "comass, span, halflife, and alpha are mutually exclusive"},
      {[] { k::ewm_com(std::nullopt, std::nullopt, std::nullopt); },
       "Must pass one of comass, span, halflife, or alpha"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Notes the failure and lets the loop go on with the remaining cases.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const k::ParameterError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The same texts as the host's.
  py::object pd = py::module_::import("pandas");
  py::object s = pd.attr("Series")(py::make_tuple(1.0, 2.0));
  try {
    // pandas checks min_periods when the rolling object is made, so no statistic has to be called.
    s.attr("rolling")(3, py::arg("min_periods") = 4);
    ADD_FAILURE();
  } catch (py::error_already_set& e) {
    // The text of a Python error in C++ also names its type, so the message is searched for and
    // not compared as a whole.
    EXPECT_NE(std::string(e.what()).find("min_periods 4 must be <= window 3"), std::string::npos);
  }
}

}  // namespace
