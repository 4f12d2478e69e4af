// Console colours (_check_color_support, _colorize) and the conventions the
// engine's console reports share: figures, coloured figures, aligned fields
// and the two ways a line is written.
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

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

namespace {

struct Specs {
  nv::FormatSpec whole = nv::parse_format_spec(",.0f", "float");
  nv::FormatSpec profit = nv::parse_format_spec("+,.0f", "float");
  nv::FormatSpec fixed2 = nv::parse_format_spec(".2f", "float");
};

const Specs& specs() {
  static const Specs* s = new Specs();
  return *s;
}

}  // namespace

void append_whole(std::string& out, double amount) { nv::append_format_float(out, amount, specs().whole); }

void append_money_text(std::string& out, double amount) {
  append_whole(out, amount);
  out += " PKR";
}

std::string money_text(double amount) {
  std::string out;
  append_money_text(out, amount);
  return out;
}

void append_profit(std::string& out, double amount) { nv::append_format_float(out, amount, specs().profit); }

void append_fixed2(std::string& out, double value) { nv::append_format_float(out, value, specs().fixed2); }

void append_percent(std::string& out, double pct) {
  append_fixed2(out, pct);
  out += '%';
}

void append_ratio(std::string& out, double value, bool available, bool percent) {
  if (!available) {
    out += '-';
    return;
  }
  if (percent) {
    append_percent(out, value);
  } else {
    append_fixed2(out, value);
  }
}

const char* sign_colour(double value) { return value >= 0.0 ? "green" : "red"; }

py::object colorize_text(py::handle self, std::string_view text, const char* colour) {
  return self.attr("_colorize")(nv::str_from_utf8_pass(text), colour);
}

FieldFormat::FieldFormat(const char* spec)
    : spec_(nv::parse_format_spec(spec, "object")), spec_object_(py::str(spec)) {}

void FieldFormat::append(std::string& out, py::handle value) const {
  PyObject* v = value.ptr();
  if (PyFloat_CheckExact(v)) {
    nv::append_format_float(out, PyFloat_AS_DOUBLE(v), spec_);
    return;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
      nv::append_format_int(out, n, spec_);
      return;
    }
    PyErr_Clear();
  }
  if (PyUnicode_CheckExact(v)) {
    nv::append_format_str(out, nv::utf8_pass(value), spec_);
    return;
  }
  py::object shown = nv::steal(PyObject_Format(v, spec_object_.ptr()));
  out += nv::utf8_pass(shown);
}

void FieldFormat::append(std::string& out, double value) const { nv::append_format_float(out, value, spec_); }

void FieldFormat::append_text(std::string& out, std::string_view text) const {
  nv::append_format_str(out, text, spec_);
}

void append_shown(std::string& out, py::handle value) {
  PyObject* v = value.ptr();
  if (PyUnicode_CheckExact(v)) {
    out += nv::utf8_pass(value);
    return;
  }
  py::object shown = nv::steal(PyObject_Format(v, nullptr));  // f"{value}"
  out += nv::utf8_pass(shown);
}

void print_text(std::string_view text) { nv::print_object(nv::str_from_utf8_pass(text)); }

void log_text(std::string_view text) { log_line(nv::str_from_utf8_pass(text)); }

}  // namespace qorvex::trader_core::execution::cycle_engine
