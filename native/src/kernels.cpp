#include "qorvex/native/kernels.hpp"

#include <memory>


namespace qorvex::native::kernels {
namespace {

// The host replaces +-inf by NaN before any rolling or exponential kernel runs.
inline double present_or_nan(double v) { return std::isinf(v) ? kNaN : v; }

// The bounds of the trailing window of row i: [start, end).
struct Bounds {
  std::int64_t start, end;
};
inline Bounds bounds(std::int64_t i, std::int64_t window, std::int64_t n) {
  const std::int64_t end = std::min(i + 1, n);
  return {std::clamp(end - window, std::int64_t{0}, n), end};
}

// ---- compensated sum and mean ----------------------------------------------

struct SumState {
  std::int64_t nobs = 0;
  std::int64_t neg_ct = 0;
  double sum = 0.0;
  double comp_add = 0.0;
  double comp_remove = 0.0;
  std::int64_t same_run = 0;  // length of the run of equal values just added
  double prev_value = kNaN;

  void reset(double first) {
    nobs = neg_ct = 0;
    sum = comp_add = comp_remove = 0.0;
    same_run = 0;
    prev_value = first;
  }
  void add(double val) {
    if (val != val) return;
    ++nobs;
    const double y = val - comp_add;
    const double t = sum + y;
    comp_add = t - sum - y;
    sum = t;
    if (std::signbit(val)) ++neg_ct;
    if (val == prev_value) {
      ++same_run;
    } else {
      same_run = 1;
    }
    prev_value = val;
  }
  void remove(double val) {
    if (val != val) return;
    --nobs;
    const double y = -val - comp_remove;
    const double t = sum + y;
    comp_remove = t - sum - y;
    sum = t;
    if (std::signbit(val)) --neg_ct;
  }
};

// The host's add-and-remove loop, one row at a time: row i's window is
// reached from row i-1's by removing the rows that left it and adding the
// rows that entered it, or rebuilt when the two do not overlap (a window of
// 0 or 1 rows). For a longer window that is: row 0 starts the state with its
// value, and row i removes row i - window (once there is one) and adds row i.
template <class State>
struct Slider {
  Window w;
  State st{};
  Bounds prev{0, 0};

  template <class V>
  const State& step(std::int64_t i, std::int64_t n, V&& v) {
    if (w.size >= 2) {
      if (i == 0) {
        st.reset(v(0));
      } else if (i >= w.size) {
        st.remove(v(i - w.size));
      }
      st.add(v(i));
      return st;
    }
    const Bounds b = bounds(i, w.size, n);
    if (i == 0 || b.start >= prev.end) {
      st.reset(b.start < n ? v(b.start) : kNaN);
      for (std::int64_t j = b.start; j < b.end; ++j) st.add(v(j));
    } else {
      for (std::int64_t j = prev.start; j < b.start; ++j) st.remove(v(j));
      for (std::int64_t j = prev.end; j < b.end; ++j) st.add(v(j));
    }
    prev = b;
    return st;
  }
};

// Runs the loop over every row and hands the state to `emit` for row i.
template <class State, class Emit>
void sliding(Strided x, Window w, Emit&& emit) {
  const std::int64_t n = static_cast<std::int64_t>(x.size);
  auto v = [&](std::int64_t j) { return present_or_nan(x[static_cast<std::size_t>(j)]); };
  Slider<State> slider{w};
  for (std::int64_t i = 0; i < n; ++i) emit(static_cast<std::size_t>(i), slider.step(i, n, v));
}

// ---- Welford variance ---------------------------------------------------------

struct VarState {
  double nobs = 0.0;
  double mean = 0.0;
  double ssqdm = 0.0;
  double comp_add = 0.0;
  double comp_remove = 0.0;
  std::int64_t same_run = 0;
  double prev_value = kNaN;

  void reset(double first) {
    nobs = mean = ssqdm = comp_add = comp_remove = 0.0;
    same_run = 0;
    prev_value = first;
  }
  void add(double val) {
    if (std::isnan(val)) return;
    nobs += 1.0;
    if (val == prev_value) {
      ++same_run;
    } else {
      same_run = 1;
    }
    prev_value = val;
    const double prev_mean = mean - comp_add;
    const double y = val - comp_add;
    const double t = y - mean;
    comp_add = t + mean - y;
    const double delta = t;
    if (nobs != 0.0) {
      mean = mean + delta / nobs;
    } else {
      mean = 0.0;
    }
    ssqdm = host_mul_add(val - prev_mean, val - mean, ssqdm);
  }
  void remove(double val) {
    if (std::isnan(val)) return;
    nobs -= 1.0;
    if (nobs != 0.0) {
      const double prev_mean = mean - comp_remove;
      const double y = val - comp_remove;
      const double t = y - mean;
      comp_remove = t + mean - y;
      const double delta = t;
      mean = mean - delta / nobs;
      ssqdm = host_mul_add(-(val - prev_mean), val - mean, ssqdm);
    } else {
      mean = 0.0;
      ssqdm = 0.0;
    }
  }
};

double var_of(const VarState& st, std::int64_t minp, int ddof) {
  if (st.nobs >= static_cast<double>(minp) && st.nobs > static_cast<double>(ddof)) {
    if (static_cast<double>(st.same_run) >= st.nobs) return 0.0;
    return st.ssqdm / (st.nobs - static_cast<double>(ddof));
  }
  return kNaN;
}

// ---- deque max/min ------------------------------------------------------------

template <bool IsMax>
void rolling_extreme(Strided x, Window w, double* out) {
  // The host keeps a monotonic deque of candidates in which a value at least
  // as large as the one before it replaces it: its result is the extreme of
  // the present values of the window, the latest one among equals (which
  // tells 0.0 from -0.0), or NaN when fewer than min_periods are present.
  // The same value comes from blocks of the window's length: the extreme of a
  // window is that of a suffix of one block and a prefix of the next. A
  // missing value enters as -inf (max) or +inf (min); present values are
  // never infinite, since infinities count as missing.
  const std::int64_t n = static_cast<std::int64_t>(x.size);
  if (n == 0) return;
  if (w.size == 0) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = kNaN;
    return;
  }
  constexpr double kNone = IsMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  auto c = [&](std::int64_t j) {
    const double v = present_or_nan(x[static_cast<std::size_t>(j)]);
    return v == v ? v : kNone;
  };
  // `later` wins unless `earlier` is strictly better.
  auto pick = [](double earlier, double later) {
    if constexpr (IsMax) {
      return earlier > later ? earlier : later;
    } else {
      return earlier < later ? earlier : later;
    }
  };
  const std::int64_t len = w.size;
  std::unique_ptr<double[]> suffix(new double[static_cast<std::size_t>(n)]);
  for (std::int64_t b0 = 0; b0 < n; b0 += len) {
    const std::int64_t b1 = std::min(n, b0 + len);
    suffix[static_cast<std::size_t>(b1 - 1)] = c(b1 - 1);
    for (std::int64_t j = b1 - 2; j >= b0; --j) {
      suffix[static_cast<std::size_t>(j)] = pick(c(j), suffix[static_cast<std::size_t>(j + 1)]);
    }
  }
  double prefix = kNone;
  std::int64_t nobs = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double ci = c(i);
    nobs += ci != kNone;
    const std::int64_t start = i + 1 - len;
    if (start > 0) nobs -= c(start - 1) != kNone;
    prefix = i % len == 0 ? ci : pick(prefix, ci);
    const std::int64_t block_start = i - i % len;
    const double m = start <= 0 || start == block_start ? prefix : pick(suffix[static_cast<std::size_t>(start)], prefix);
    out[i] = (nobs >= w.min_periods && m != kNone) ? m : kNaN;
  }
}

// NumPy's pairwise summation of one block (the inner loop of np.add.reduce).
double pairwise_sum(Strided a, std::size_t lo, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[lo + i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[lo + j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[lo + i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[lo + i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, lo, n2) + pairwise_sum(a, lo + n2, n - n2);
}

}  // namespace

Window rolling_window(std::int64_t window, std::optional<std::int64_t> min_periods) {
  if (window < 0) throw ParameterError("window must be an integer 0 or greater");
  Window w{window, window};
  if (min_periods) {
    if (*min_periods < 0) throw ParameterError("min_periods must be >= 0");
    if (*min_periods > window) {
      throw ParameterError("min_periods " + std::to_string(*min_periods) + " must be <= window " +
                           std::to_string(window));
    }
    w.min_periods = *min_periods;
  }
  return w;
}

void rolling_sum(Strided x, Window w, double* out) {
  sliding<SumState>(x, w, [&](std::size_t i, const SumState& s) {
    if (s.nobs == 0 && w.min_periods == 0) {
      out[i] = 0.0;
    } else if (s.nobs >= w.min_periods) {
      out[i] = s.same_run >= s.nobs ? s.prev_value * static_cast<double>(s.nobs) : s.sum;
    } else {
      out[i] = kNaN;
    }
  });
}

namespace {

double mean_of(const SumState& s, std::int64_t min_periods) {
  if (s.nobs >= min_periods && s.nobs > 0) {
    double r = s.sum / static_cast<double>(s.nobs);
    if (s.same_run >= s.nobs) {
      r = s.prev_value;
    } else if (s.neg_ct == 0 && r < 0) {
      r = 0.0;
    } else if (s.neg_ct == s.nobs && r > 0) {
      r = 0.0;
    }
    return r;
  }
  return kNaN;
}

}  // namespace

void rolling_mean(Strided x, Window w, double* out) {
  sliding<SumState>(x, w, [&](std::size_t i, const SumState& s) { out[i] = mean_of(s, w.min_periods); });
}

void rolling_var(Strided x, Window w, double* out, int ddof) {
  const std::int64_t minp = std::max<std::int64_t>(w.min_periods, 1);
  sliding<VarState>(x, w, [&](std::size_t i, const VarState& s) { out[i] = var_of(s, minp, ddof); });
}

void rolling_std(Strided x, Window w, double* out, int ddof) {
  rolling_var(x, w, out, ddof);
  for (std::size_t i = 0; i < x.size; ++i) out[i] = out[i] < 0 ? 0.0 : std::sqrt(out[i]);
}

void rolling_mean_std(Strided x, Window w, double* mean, double* std, int ddof, bool take_sqrt) {
  // Both states see the same add/remove sequence as in their own kernels.
  struct Both {
    SumState sum;
    VarState var;
    void reset(double first) {
      sum.reset(first);
      var.reset(first);
    }
    void add(double v) {
      sum.add(v);
      var.add(v);
    }
    void remove(double v) {
      sum.remove(v);
      var.remove(v);
    }
  };
  const std::int64_t var_minp = std::max<std::int64_t>(w.min_periods, 1);
  sliding<Both>(x, w, [&](std::size_t i, const Both& b) {
    mean[i] = mean_of(b.sum, w.min_periods);
    const double v = var_of(b.var, var_minp, ddof);
    std[i] = take_sqrt ? (v < 0 ? 0.0 : std::sqrt(v)) : v;
  });
}

void rolling_max(Strided x, Window w, double* out) { rolling_extreme<true>(x, w, out); }
void rolling_min(Strided x, Window w, double* out) { rolling_extreme<false>(x, w, out); }

void rolling_finite_count(Strided x, Window w, double* out) {
  // The host sums a 0/1 array of finite flags with its rolling sum; every
  // flag is present, so the count is exact and gated by the window length.
  const std::int64_t n = static_cast<std::int64_t>(x.size);
  std::int64_t count = 0;
  Bounds prev{0, 0};
  for (std::int64_t i = 0; i < n; ++i) {
    const Bounds b = bounds(i, w.size, n);
    if (i == 0 || b.start >= prev.end) {
      count = 0;
      for (std::int64_t j = b.start; j < b.end; ++j) count += std::isfinite(x[static_cast<std::size_t>(j)]);
    } else {
      for (std::int64_t j = prev.start; j < b.start; ++j) count -= std::isfinite(x[static_cast<std::size_t>(j)]);
      for (std::int64_t j = prev.end; j < b.end; ++j) count += std::isfinite(x[static_cast<std::size_t>(j)]);
    }
    const std::int64_t rows = b.end - b.start;
    if (rows == 0 && w.min_periods == 0) {
      out[i] = 0.0;
    } else {
      out[i] = rows >= w.min_periods ? static_cast<double>(count) : kNaN;
    }
    prev = b;
  }
}

double numpy_sum(Strided x) {
  double total = 0.0;
  for (std::size_t begin = 0; begin < x.size; begin += kReduceBlock)
    total += pairwise_sum(x, begin, std::min(kReduceBlock, x.size - begin));
  return total;
}

double numpy_mean(Strided x) { return numpy_sum(x) / static_cast<double>(x.size); }

double mean_abs_deviation(Strided x) {
  const double m = numpy_mean(x);
  double buf[128];
  std::vector<double> big;
  double* dev = buf;
  if (x.size > 128) {
    big.resize(x.size);
    dev = big.data();
  }
  for (std::size_t i = 0; i < x.size; ++i) dev[i] = std::fabs(x[i] - m);
  return numpy_mean(Strided(dev, x.size));
}

double ewm_com(std::optional<double> com, std::optional<double> span, std::optional<double> alpha) {
  const int given = int(com.has_value()) + int(span.has_value()) + int(alpha.has_value());
  if (given > 1) throw ParameterError("comass, span, halflife, and alpha are mutually exclusive");
  if (com) {
    if (*com < 0) throw ParameterError("comass must satisfy: comass >= 0");
    return *com;
  }
  if (span) {
    if (*span < 1) throw ParameterError("span must satisfy: span >= 1");
    return (*span - 1) / 2;
  }
  if (alpha) {
    if (*alpha <= 0 || *alpha > 1) throw ParameterError("alpha must satisfy: 0 < alpha <= 1");
    return (1 - *alpha) / *alpha;
  }
  throw ParameterError("Must pass one of comass, span, halflife, or alpha");
}

void ewm_mean(Strided x, const Ewm& spec, double* out) {
  EwmState st(spec);
  for (std::size_t i = 0; i < x.size; ++i) out[i] = st.push(x[i]);
}

void cumsum_skipna(Strided x, double* out) {
  double acc = 0.0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    const bool missing = std::isnan(v);
    const double filled = missing ? 0.0 : v;
    acc = i == 0 ? filled : acc + filled;
    out[i] = missing ? kNaN : acc;
  }
}

void diff(Strided x, std::int64_t periods, double* out) {
  const std::int64_t n = static_cast<std::int64_t>(x.size);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t j = i - periods;
    out[i] = (j >= 0 && j < n) ? x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(j)] : kNaN;
  }
}

void shift(Strided x, std::int64_t periods, double* out) {
  const std::int64_t n = static_cast<std::int64_t>(x.size);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t j = i - periods;
    out[i] = (j >= 0 && j < n) ? x[static_cast<std::size_t>(j)] : kNaN;
  }
}

void rowwise_max_skipna(const std::vector<Strided>& columns, double* out) {
  if (columns.empty()) return;
  std::vector<double> row(columns.size());
  for (std::size_t i = 0; i < columns.front().size; ++i) {
    for (std::size_t c = 0; c < columns.size(); ++c) row[c] = columns[c][i];
    out[i] = max_skipna(row.data(), row.size());
  }
}

}  // namespace qorvex::native::kernels
