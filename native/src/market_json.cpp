/*
 * Parses JSON messages and gives their values Python's behaviour in text, numbers, type names and
 * objects. The parser tries the text as it stands and falls back to a rewritten copy that
 * tolerates NaN and the infinities. Recursive writers then walk a parsed value to produce str,
 * repr or JSON text, while a separate walk builds real Python objects. Object members pass through
 * one duplicate-key rule in both writers, so their output agrees with the dict that the object
 * walk builds. Message classification and the pong reply sit on top of these values.
 */
#include "qorvex/native/market_json.hpp"

#include <pybind11/pybind11.h>

#include <type_traits>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/json_text.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native::market {

namespace dom = simdjson::dom;
namespace py = pybind11;

// ---- parsing ----------------------------------------------------------------

MessageParser::MessageParser() = default;
MessageParser::~MessageParser() = default;

namespace {

// The text with the bare constants of json.loads (NaN, Infinity, -Infinity)
// outside strings written as strings; false when there is none.
bool quote_constants(std::string_view text, std::string& out) {
  out.clear();
  bool in_string = false, escaped = false, changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      // A backslash shields exactly one following character, so an escaped quote does not end the
      // string and a NaN after it stays untouched.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      continue;
    }
    std::string_view rest = text.substr(i);
    std::string_view token;
    if (rest.starts_with("NaN")) {
      token = "NaN";
    } else if (rest.starts_with("Infinity")) {
      token = "Infinity";
    } else if (rest.starts_with("-Infinity")) {
      token = "-Infinity";
    }
    if (!token.empty()) {
      out.push_back('"');
      out.append(token);
      out.push_back('"');
      // The loop's own increment supplies the last step: NaN found at index 5 sets i to 7, and
      // scanning resumes at 8.
      i += token.size() - 1;
      changed = true;
      continue;
    }
    out.push_back(c);
  }
  return changed;
}

}  // namespace

bool MessageParser::parse(std::string_view text, JsonValue& root, std::string* error) {
  dom::element e;
  // The true argument lets simdjson copy the text into a padded buffer, so callers need not supply
  // padding. The resulting elements refer to the parser's own document, which the next parse
  // overwrites, so finish with root before parsing again.
  simdjson::error_code code = parser_.parse(text.data(), text.size(), true).get(e);
  // The rewrite runs after a failure, so ordinary messages pay nothing for it. If no constant is
  // found, the first error code stands. After a successful retry the constants appear as strings,
  // not as reals.
  if (code != simdjson::SUCCESS && quote_constants(text, rewritten_)) {
    code = parser_.parse(rewritten_.data(), rewritten_.size(), true).get(e);
  }
  if (code != simdjson::SUCCESS) {
    if (error) *error = simdjson::error_message(code);
    // Resetting root keeps a caller from reading a value left over from an earlier message.
    root = JsonValue();
    return false;
  }
  root = JsonValue(e);
  return true;
}

// ---- conversions ------------------------------------------------------------

const char* python_type_name(const JsonValue& v) noexcept {
  switch (v.type()) {
    case JsonType::absent:
    case JsonType::null: return "NoneType";
    case JsonType::boolean: return "bool";
    case JsonType::integer:
    case JsonType::unsigned_integer: return "int";
    case JsonType::real: return "float";
    case JsonType::string: return "str";
    case JsonType::array: return "list";
    case JsonType::object: return "dict";
  }
  return "NoneType";
}

namespace detail {

double text_to_float(std::string_view text) { return parse_float(text); }
std::int64_t text_to_int(std::string_view text) { return parse_int(text); }

void float_type_error(const JsonValue& v) {
  throw py::type_error(std::string("float() argument must be a string or a real number, not '") +
                       python_type_name(v) + "'");
}

void int_type_error(const JsonValue& v) {
  throw py::type_error(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                       python_type_name(v) + "'");
}

void int_too_large() { throw std::overflow_error("Python int too large to convert to C long"); }

std::int64_t real_to_int(double d) {
  // NaN and infinity are handled first because each has its own message and exception type. The
  // rest truncates toward zero, so -2.7 gives -2.
  if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
  double t = std::trunc(d);
  // [-2^63, 2^63): the doubles that fit an int64.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) int_too_large();
  return static_cast<std::int64_t>(t);
}

}  // namespace detail

namespace {

// The members a dict made of them keeps, in its order: a repeated key keeps
// its first place and its last value.
std::vector<JsonMember> dict_members(const JsonValue& v) {
  std::vector<JsonMember> out;
  for (JsonMember m : v.object_members()) {
    bool seen = false;
    // For the keys a=1, b=2, a=3 the result is a=3, b=2. The linear scan makes the cost quadratic
    // in the number of members.
    for (JsonMember& kept : out) {
      if (kept.key == m.key) {
        kept.value = m.value;
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(m);
  }
  return out;
}

void append_scalar_text(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonType::absent:
    case JsonType::null: out += "None"; break;
    case JsonType::boolean: out += v.as_bool() ? "True" : "False"; break;
    case JsonType::integer: append_int_repr(out, v.as_int64()); break;
    case JsonType::unsigned_integer: out += std::to_string(v.as_uint64()); break;
    case JsonType::real: append_float_repr(out, v.as_double()); break;
    // Strings and containers add nothing here, since append_repr handles them before it delegates.
    default: break;
  }
}

// str(x) at the top (`top`), repr(x) inside a container.
void append_repr(std::string& out, const JsonValue& v, bool top) {
  switch (v.type()) {
    case JsonType::string:
      // The string abc is written bare at the top but as 'abc' inside a list, which is why the
      // recursive calls below pass false.
      if (top) {
        out.append(v.as_string());
      } else {
        out += str_repr(v.as_string());
      }
      break;
    case JsonType::array: {
      out.push_back('[');
      bool first = true;
      for (dom::element e : v.array_elements()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, JsonValue(e), false);
      }
      out.push_back(']');
      break;
    }
    case JsonType::object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : dict_members(v)) {
        if (!first) out += ", ";
        first = false;
        out += str_repr(m.key);
        out += ": ";
        append_repr(out, m.value, false);
      }
      out.push_back('}');
      break;
    }
    default: append_scalar_text(out, v); break;
  }
}

// Uses the spacing of json.dumps defaults, a comma and a colon each followed by a space. Numbers
// share the repr helpers with append_scalar_text, while null, booleans and strings take their JSON
// spelling.
void append_json(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonType::absent:
    case JsonType::null: out += "null"; break;
    case JsonType::boolean: out += v.as_bool() ? "true" : "false"; break;
    case JsonType::integer: append_int_repr(out, v.as_int64()); break;
    case JsonType::unsigned_integer: out += std::to_string(v.as_uint64()); break;
    case JsonType::real: append_float_repr(out, v.as_double()); break;
    case JsonType::string: json::append_string(out, v.as_string()); break;
    case JsonType::array: {
      out.push_back('[');
      bool first = true;
      for (dom::element e : v.array_elements()) {
        if (!first) out += ", ";
        first = false;
        append_json(out, JsonValue(e));
      }
      out.push_back(']');
      break;
    }
    case JsonType::object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : dict_members(v)) {
        if (!first) out += ", ";
        first = false;
        json::append_string(out, m.key);
        out += ": ";
        append_json(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

py::object decoded_text(std::string_view s) {
  // With surrogatepass, a lone surrogate encoded in the bytes decodes instead of raising. Needs
  // the GIL.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

}  // namespace

std::string python_str(const JsonValue& v) {
  std::string out;
  append_repr(out, v, true);
  return out;
}

std::string json_dumps(const JsonValue& v) {
  std::string out;
  append_json(out, v);
  return out;
}

py::object to_python(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::absent:
    case JsonType::null: return py::none();
    case JsonType::boolean: return py::bool_(v.as_bool());
    case JsonType::integer: return py::int_(v.as_int64());
    case JsonType::unsigned_integer:
      // The unsigned type has its own path because its values can exceed the int64 range.
      return steal(PyLong_FromUnsignedLongLong(v.as_uint64()));
    case JsonType::real: return py::float_(v.as_double());
    case JsonType::string: return decoded_text(v.as_string());
    case JsonType::array: {
      py::list out;
      for (dom::element e : v.array_elements()) out.append(to_python(JsonValue(e)));
      return out;
    }
    case JsonType::object: {
      py::dict out;
      // Assigning in order already gives a repeated key its first place and last value, so
      // dict_members is not needed here.
      for (JsonMember m : v.object_members()) out[decoded_text(m.key)] = to_python(m.value);
      return out;
    }
  }
  return py::none();
}

void upper_in_place(std::string& text) {
  // ASCII text is changed in place without Python. Other text goes through str.upper, which needs
  // the GIL and can change the length, as when ß becomes SS.
  if (is_ascii(text)) {
    ascii_upper_in_place(text);
    return;
  }
  py::object up = decoded_text(text).attr("upper")();
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(up.ptr(), &n);
  if (!utf8) throw py::error_already_set();
  // The bytes belong to up, so they are copied before it is released.
  text.assign(utf8, static_cast<std::size_t>(n));
}

// ---- messages ---------------------------------------------------------------

MessageKind message_kind(const JsonValue& type) noexcept {
  // A missing or non-string type counts as other, the same as an unknown name, so classification
  // does not fail.
  if (!type.is_string()) return MessageKind::other;
  std::string_view t = type.as_string();
  if (t == "market_ticks") return MessageKind::market_ticks;
  if (t == "market_prices") return MessageKind::market_prices;
  if (t == "hb") return MessageKind::hb;
  if (t == "ping") return MessageKind::ping;
  if (t == "kline") return MessageKind::kline;
  if (t == "subscribeResponse") return MessageKind::subscribe_response;
  if (t == "error") return MessageKind::error;
  return MessageKind::other;
}

std::string pong_text(const JsonValue& timestamp) {
  std::string out = "{\"type\": \"pong\", \"timestamp\": ";
  // The timestamp is echoed as JSON whatever its type, and an absent one is written as null.
  append_json(out, timestamp);
  out.push_back('}');
  return out;
}

}  // namespace qorvex::native::market
