// qorvex.data.feed_mode: where a session takes its market data from.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/classes.hpp"

namespace py = pybind11;

namespace {

// The modes and what each allows; the member's value is its text form.
struct ModeInfo {
  // Lookup key: info_of matches it against the enum member's name, so both must be spelled alike.
  const char* name;
  const char* value;
  bool requires_websocket;
  bool allows_historical;
  bool allows_rest_fallback;
};

// Single source for the enum's members and their properties: a row added here yields both.
// BACKTEST alone needs no websocket; LIVE alone allows neither history nor REST fallback.
constexpr ModeInfo kModes[] = {
    {"LIVE", "live", true, false, false},
    {"BACKTEST", "backtest", false, true, true},
    {"WARM_START", "warm_start", true, true, true},
};

// Finds a member's row by a linear scan on its name. For BACKTEST the second row matches, so
// requires_websocket gives False. The reference stays valid because the table has static storage.
const ModeInfo& info_of(py::handle member) {
  std::string name = member.attr("name").cast<std::string>();
  for (const auto& m : kModes)
    if (name == m.name) return m;
  // pybind11 turns this into a Python RuntimeError.
  throw std::logic_error("unknown TradingMode member " + name);
}

}  // namespace

PYBIND11_MODULE(feed_mode, m) {
  m.doc() = "Data-source mode of a trading session.";
  qorvex::native::EnumBuilder builder(m, "TradingMode");
  builder.doc("Where a session takes its market data from.");
  for (const auto& mode : kModes) builder.member(mode.name, mode.value);
  // With this __str__, str(TradingMode.LIVE) gives "live" rather than the qualified member name.
  m.attr("TradingMode") =
      builder.method("__str__", "(self)", [](py::handle self) { return py::str(self.attr("value")); })
          .property("requires_websocket", [](py::handle self) { return info_of(self).requires_websocket; })
          .property("allows_historical", [](py::handle self) { return info_of(self).allows_historical; })
          .property("allows_rest_fallback", [](py::handle self) { return info_of(self).allows_rest_fallback; })
          .build();
  py::list all;
  all.append("TradingMode");
  m.attr("__all__") = all;
}
