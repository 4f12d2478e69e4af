// Console colours (_check_color_support, _colorize) and the console money
// text shared by the engine's reports.
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

struct Colour {
  std::string_view name;
  const char* code;
};

// Names are matched exactly (lower case).
constexpr Colour kColours[] = {
    {"green", "\x1b[32m"}, {"red", "\x1b[31m"},  {"yellow", "\x1b[33m"}, {"blue", "\x1b[34m"},
    {"cyan", "\x1b[36m"},  {"reset", "\x1b[0m"}, {"bold", "\x1b[1m"},
};
constexpr const char* kReset = "\x1b[0m";

// The opening code of a colour name; empty for a name not in the table.
const char* colour_code(std::string_view name) {
  for (const Colour& c : kColours)
    if (c.name == name) return c.code;
  return "";
}

// The code for `color` as a dict of the table would find it: a str by its
// text, any other hashable value nowhere; an unhashable one raises the
// lookup's TypeError.
const char* colour_code_of(py::handle color) {
  if (PyUnicode_Check(color.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(color.ptr(), &size);
    if (!text) {  // lone surrogates: no colour has such a name
      PyErr_Clear();
      return "";
    }
    return colour_code(std::string_view(text, static_cast<std::size_t>(size)));
  }
  if (PyObject_Hash(color.ptr()) == -1) throw py::error_already_set();
  return "";
}

// Whether console output of this process may be coloured: not when NO_COLOR
// is set to a non-empty value, not when TERM is "dumb", not when standard
// output is missing or cannot be asked; otherwise whether it is a terminal.
// An error raised by that question reaches the caller.
bool check_color_support(py::handle /*self*/) {
  py::object environ = py::module_::import("os").attr("environ");
  py::object get = environ.attr("get");
  if (nv::is_truthy(get("NO_COLOR"))) return false;
  if (get("TERM").equal(py::str("dumb"))) return false;
  auto out = nv::find_attr(py::module_::import("sys"), "stdout");
  if (!out) return false;
  auto isatty = nv::find_attr(*out, "isatty");
  if (!isatty) return false;
  return nv::is_truthy((*isatty)());
}

// `text` wrapped in the colour's opening code and the reset code when the
// engine colours its output, else `text` itself.
py::object colorize(py::handle self, py::handle text, py::handle color) {
  if (!nv::is_truthy(self.attr("_supports_color"))) return py::reinterpret_borrow<py::object>(text);
  const char* code = colour_code_of(color);
  py::object shown = nv::steal(PyObject_Format(text.ptr(), nullptr));  // f"{text}"
  return nv::steal(PyUnicode_FromFormat("%s%U%s", code, shown.ptr(), kReset));
}

const Member check_color_support_member(
    "_check_color_support", check_color_support,
    "Whether console output may be coloured: NO_COLOR unset or empty, TERM not \"dumb\" and standard output a "
    "terminal.");
const Member colorize_member("_colorize", colorize,
                             "`text` in the colour `color` (green, red, yellow, blue, cyan, reset, bold) when the "
                             "engine colours its output, else `text` unchanged.");

}  // namespace

void append_money_text(std::string& out, double amount) {
  static const nv::FormatSpec spec = nv::parse_format_spec(",.0f", "float");
  nv::append_format_float(out, amount, spec);
  out += " PKR";
}

std::string money_text(double amount) {
  std::string out;
  append_money_text(out, amount);
  return out;
}

}  // namespace qorvex::trader_core::execution::cycle_engine
