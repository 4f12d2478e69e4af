#pragma once
// Shared pieces of the number rules' translation units (not installed).
#include <cstdint>
#include <string>
#include <string_view>

namespace qorvex::native::pynum_detail {

// A decimal digit string of a finite double: value = 0.d1d2d3... x 10^decpt,
// trailing zeros removed; zero is "0" with decpt 1.
struct Digits {
  static constexpr int kCapacity = 1500;
  char d[kCapacity];
  int len = 0;
  int decpt = 0;
  bool negative = false;
};

// mode 0: shortest round-trip digits; mode 2: `ndigits` (>= 1) significant
// digits; mode 3: rounded to `ndigits` decimals. Rounding is correct (ties to
// even on the exact binary value). x must be finite.
void get_digits(double x, int mode, std::int64_t ndigits, Digits& out);

// The integer nearest to the exact value x * 10^ndigits (ties to even), as a
// double with the sign of x; false when the fast exact method does not apply
// (ndigits outside 0..22, or a product of 2^52 or more).
bool round_scaled(double x, std::int64_t ndigits, double& rounded);

// Python's float layout (format codes 'e', 'f', 'g', 'r'; `precision` as the
// caller of the layout passes it). Appends to `out`.
void layout_float(std::string& out, double x, char code, std::int64_t precision, bool add_dot_0,
                  bool alternate, bool upper, bool no_neg_0);

}  // namespace qorvex::native::pynum_detail
