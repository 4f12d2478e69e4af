// qorvex.utils.id_minter: unique order identifiers.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/random.hpp"
#include "qorvex/native/fastcall.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

// The current UTC time as "%Y%m%d%H%M%S", a dash and the first group of a
// fresh random UUID: identifiers that sort by creation second as text.
std::string order_id_with_timestamp() {
  qn::LocalTime t = qn::us_to_civil(qn::now_us());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return std::string(stamp) + "-" + qn::uuid4_text().substr(0, 8);
}

}  // namespace

PYBIND11_MODULE(id_minter, m) {
  m.doc() = "Unique order ID generation.";
  const std::string mod = m.attr("__name__").cast<std::string>();
  m.attr("generate_order_id") = qn::function(
      "generate_order_id", "()", qn::uuid4_text,
      "A random UUID version 4 in its canonical 36-character text form.", mod);
  m.attr("generate_order_id_with_timestamp") = qn::function(
      "generate_order_id_with_timestamp", "()", order_id_with_timestamp,
      "UTC time as %Y%m%d%H%M%S, '-', and 8 random hexadecimal digits.", mod);
}
