// Text of floats and ints, and round(x, n): the digit engine is std::to_chars
// (correctly rounded, shortest or to a precision); the layout follows the
// host's float formatting rule for rule.
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "pynum_internal.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::native {
namespace pynum_detail {
namespace {

// The exact decimal expansion of a double has at most 767 significant digits
// and at most 1074 digits after the point, so precisions beyond these only
// add zeros, which the layout writes itself.
constexpr std::int64_t kMaxSignificant = 800;
constexpr std::int64_t kMaxDecimals = 1100;

void strip_trailing_zeros(Digits& out) {
  while (out.len > 0 && out.d[out.len - 1] == '0') --out.len;
  if (out.len == 0) {
    out.d[0] = '0';
    out.len = 1;
    out.decpt = 1;
  }
}

// Reads "d[.ddd]e[+-]XX" (after an optional '-') into digits and decpt.
void read_scientific(const char* p, const char* end, Digits& out) {
  out.negative = (*p == '-');
  if (out.negative) ++p;
  out.len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.len++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {  // 'e'
    ++p;
    bool neg = (*p == '-');
    ++p;
    while (p < end) exp = exp * 10 + (*p++ - '0');
    if (neg) exp = -exp;
  }
  out.decpt = exp + 1;
  strip_trailing_zeros(out);
}

// Powers of ten that are exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

bool round_scaled(double x, std::int64_t ndigits, double& rounded) {
  // The exact product x * 10^n is p + e (fma gives the error exactly); with
  // |p| < 2^52 every integer and every half near p is a multiple of p's
  // unit, so the rounding of p itself is the rounding of the exact value
  // except when p lies on a half and e pushes the exact value past it.
  if (ndigits < 0 || ndigits > 22) return false;
  const double s = kPow10[ndigits];
  const double p = x * s;
  const double ap = std::fabs(p);
  if (!(ap < 4503599627370496.0)) return false;  // 2^52; also NaN
  if (ap < 0.25) {
    rounded = 0.0 * x;
    return true;
  }
  const double e = std::fma(x, s, -p);
  double r = std::round(p);
  double g = p - r;
  if (std::fabs(g) == 0.5) {
    r = 2.0 * std::round(p / 2.0);  // ties to even
    g = p - r;
    if (e != 0.0 && ((e > 0) == (g > 0))) r += g > 0 ? 1.0 : -1.0;
  }
  rounded = r == 0.0 ? 0.0 * x : r;
  return true;
}

void get_digits(double x, int mode, std::int64_t ndigits, Digits& out) {
  char buf[Digits::kCapacity + 16];
  if (mode == 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    read_scientific(buf, r.ptr, out);
    return;
  }
  if (mode == 2) {
    std::int64_t n = ndigits < 1 ? 1 : (ndigits > kMaxSignificant ? kMaxSignificant : ndigits);
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, static_cast<int>(n - 1));
    read_scientific(buf, r.ptr, out);
    return;
  }
  // mode 3: fixed; leading zeros are dropped from the digit string.
  double scaled;
  if (round_scaled(x, ndigits, scaled)) {
    out.negative = std::signbit(x);
    auto r = std::to_chars(out.d, out.d + 24, static_cast<std::uint64_t>(std::fabs(scaled)));
    out.len = static_cast<int>(r.ptr - out.d);
    out.decpt = out.len - static_cast<int>(ndigits);
    if (out.len == 1 && out.d[0] == '0') out.decpt = 1;
    strip_trailing_zeros(out);
    return;
  }
  std::int64_t n = ndigits > kMaxDecimals ? kMaxDecimals : ndigits;
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(n));
  const char* p = buf;
  out.negative = (*p == '-');
  if (out.negative) ++p;
  out.len = 0;
  out.decpt = 0;
  bool seen_point = false;
  bool leading = true;
  for (; p < r.ptr; ++p) {
    if (*p == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++out.decpt;
    if (leading && *p == '0') {
      --out.decpt;
      continue;
    }
    leading = false;
    out.d[out.len++] = *p;
  }
  strip_trailing_zeros(out);
}

void layout_float(std::string& out, double x, char code, std::int64_t precision, bool add_dot_0,
                  bool alternate, bool upper, bool no_neg_0) {
  if (std::isnan(x)) {  // never a sign: the caller adds one when asked
    out.append(upper ? "NAN" : "nan");
    return;
  }
  if (std::isinf(x)) {
    if (x < 0) out.push_back('-');
    out.append(upper ? "INF" : "inf");
    return;
  }
  int mode = 0;
  switch (code) {
    case 'e':
      mode = 2;
      ++precision;
      break;
    case 'f':
      mode = 3;
      break;
    case 'g':
      mode = 2;
      if (precision == 0) precision = 1;
      break;
    default:  // 'r'
      mode = 0;
      break;
  }
  Digits dg;
  get_digits(x, mode, precision, dg);
  bool negative = dg.negative;
  if (no_neg_0 && negative && dg.len == 1 && dg.d[0] == '0') negative = false;

  const std::int64_t digits_len = dg.len;
  std::int64_t decpt = dg.decpt;
  std::int64_t vdigits_end = digits_len;
  bool use_exp = false;
  switch (code) {
    case 'e':
      use_exp = true;
      vdigits_end = precision;
      break;
    case 'f':
      vdigits_end = decpt + precision;
      break;
    case 'g':
      if (decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision)) use_exp = true;
      if (alternate) vdigits_end = precision;
      break;
    default:
      if (decpt <= -4 || decpt > 16) use_exp = true;
      break;
  }
  std::int64_t exp = 0;
  if (use_exp) {
    exp = decpt - 1;
    decpt = 1;
  }
  const std::int64_t vdigits_start = decpt <= 0 ? decpt - 1 : 0;
  if (!use_exp && add_dot_0)
    vdigits_end = vdigits_end > decpt ? vdigits_end : decpt + 1;
  else
    vdigits_end = vdigits_end > decpt ? vdigits_end : decpt;

  const std::size_t start = out.size();
  if (negative) out.push_back('-');
  if (decpt <= 0) {
    out.append(static_cast<std::size_t>(decpt - vdigits_start), '0');
    out.push_back('.');
    out.append(static_cast<std::size_t>(-decpt), '0');
  } else {
    out.append(static_cast<std::size_t>(-vdigits_start), '0');
  }
  if (0 < decpt && decpt <= digits_len) {
    out.append(dg.d, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(dg.d + decpt, static_cast<std::size_t>(digits_len - decpt));
  } else {
    out.append(dg.d, static_cast<std::size_t>(digits_len));
  }
  if (digits_len < decpt) {
    out.append(static_cast<std::size_t>(decpt - digits_len), '0');
    out.push_back('.');
    out.append(static_cast<std::size_t>(vdigits_end - decpt), '0');
  } else {
    out.append(static_cast<std::size_t>(vdigits_end - digits_len), '0');
  }
  if (out.size() > start && out.back() == '.' && !alternate) out.pop_back();
  if (use_exp) {
    out.push_back(upper ? 'E' : 'e');
    out.push_back(exp < 0 ? '-' : '+');
    std::int64_t a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    char eb[24];
    auto r = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, r.ptr);
  }
}

}  // namespace pynum_detail

using namespace pynum_detail;

void append_float_repr(std::string& out, double x) { layout_float(out, x, 'r', 0, true, false, false, false); }

std::string float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

void append_int_repr(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string int_repr(std::int64_t v) {
  std::string out;
  append_int_repr(out, v);
  return out;
}

namespace {

[[noreturn]] void rounded_too_large() { throw std::overflow_error("rounded value too large to represent"); }

// Reads a decimal text back as the nearest double; an overflow is the host's
// OverflowError, an underflow gives a signed zero.
double read_back(const char* first, const char* last, bool negative, bool magnitude_large) {
  double v = 0.0;
  const char* p = first;
  if (*p == '-') ++p;
  auto r = std::from_chars(p, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_large) rounded_too_large();
    v = 0.0;
  }
  return negative ? -v : v;
}

}  // namespace

double round_float(double x, std::int64_t ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond these every double rounds to itself, or to a zero of its sign.
  constexpr std::int64_t kNdigitsMax = 323;   // (DBL_MANT_DIG - DBL_MIN_EXP) * 0.30103
  constexpr std::int64_t kNdigitsMin = -308;  // -(DBL_MAX_EXP + 1) * 0.30103
  if (ndigits > kNdigitsMax) return x;
  if (ndigits < kNdigitsMin) return 0.0 * x;
  const bool negative = std::signbit(x);
  double scaled;
  if (round_scaled(x, ndigits, scaled)) return scaled / kPow10[ndigits];  // division is correctly rounded
  if (ndigits >= 0) {
    // The correctly rounded fixed text, read back.
    char buf[400 + kNdigitsMax];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(ndigits));
    return read_back(buf, r.ptr, negative, false);
  }
  // Rounding to 10^k with k >= 1: the integer digits of |x| are exact, and
  // whether a fraction follows them settles the ties.
  const int k = static_cast<int>(-ndigits);
  const double ax = std::fabs(x);
  const double ip = std::trunc(ax);
  const bool frac = ax != ip;
  char buf[400];
  auto r = std::to_chars(buf, buf + 330, ip, std::chars_format::fixed, 0);
  const int len = static_cast<int>(r.ptr - buf);
  if (len < k || (len == 1 && buf[0] == '0')) return 0.0 * x;  // below half a unit
  int head = len - k;  // digits kept
  bool up;
  const char first_dropped = buf[head];
  if (first_dropped > '5') {
    up = true;
  } else if (first_dropped < '5') {
    up = false;
  } else {
    bool rest = frac;
    for (int i = head + 1; i < len && !rest; ++i) rest = buf[i] != '0';
    const int last_kept = head > 0 ? buf[head - 1] - '0' : 0;
    up = rest || (last_kept % 2 == 1);
  }
  // Build "[digits]e[k]" from the kept digits, incremented when rounding up.
  char text[420];
  int n = 0;
  if (up) {
    int i = head - 1;
    while (i >= 0 && buf[i] == '9') buf[i--] = '0';
    if (i >= 0) {
      ++buf[i];
    } else {
      text[n++] = '1';
    }
  }
  std::memcpy(text + n, buf, static_cast<std::size_t>(head));
  n += head;
  if (n == 0) return 0.0 * x;
  text[n++] = 'e';
  auto er = std::to_chars(text + n, text + sizeof text, k);
  return read_back(text, er.ptr, negative, true);
}

double round_to_integral(double x) {
  if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

std::int64_t round_to_int64(double x) {
  const double r = round_to_integral(x);
  // [-2^63, 2^63) is exactly the range of int64.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    throw std::overflow_error("Python int too large to convert to C long");
  return static_cast<std::int64_t>(r);
}

}  // namespace qorvex::native
