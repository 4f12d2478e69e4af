// Payloads of the market-data API: the reply envelope parsed once with
// simdjson, and its values read by the rules of the values json.loads gives.
#include "lookups.hpp"

#include <cstring>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/gil.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane_service {

namespace dom = simdjson::dom;

namespace {

// Bodies larger than this are parsed with the GIL released.
constexpr std::size_t kParseWithoutGil = 64 * 1024;

// The root points into memory owned by the parser, so the two must travel together. Holding the
// parser by pointer lets it be moved without changing its address. The root means something only
// while error is SUCCESS.
struct Parsed {
  std::unique_ptr<dom::parser> parser;
  Json root;
  simdjson::error_code error = simdjson::SUCCESS;
};

// Takes the body by reference because it may reallocate it for the padding; the text and its size
// stay the same.
Parsed parse(std::string& body) {
  Parsed p;
  p.parser = std::make_unique<dom::parser>();
  // The parser reads past the end of the text: give it the padding in place.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  // The error is stored, not thrown, and no Python object is touched, so this step can run with or
  // without the GIL.
  auto run = [&] {
    auto result = p.parser->parse(body.data(), body.size(), false);
    p.error = result.error();
    if (!p.error) p.root = result.value_unsafe();
  };
  if (body.size() > kParseWithoutGil) {
    nv::WithoutGil released;
    run();
  } else {
    run();
  }
  return p;
}

// The element of an empty object, held by `parser`.
Json empty_object(dom::parser& parser) {
  // The blanks serve as the padding the parser may read past the end; the length 2 passed below
  // keeps them out of the document. Parsing again invalidates every element this parser gave out
  // before.
  static const char text[] = "{}                                                                "
                             "                                                                ";
  return parser.parse(text, 2, false).value();
}

}  // namespace

// Checks run in order: valid JSON, an object at the root, a truthy "success". A reply without
// "data" yields an empty object, while "data": null is kept as null.
Payload Payload::from_envelope(std::string body, const std::string& endpoint) {
  Parsed p = parse(body);
  if (p.error) {
    // The host's json decides what is JSON; what it reads beyond the
    // standard (NaN, integers beyond 64 bits) is refused here as well.
    py::object cause;
    // Reached only when simdjson has refused the body. If json.loads refuses it too, its exception
    // becomes the cause; if it accepts, a ValueError with simdjson's message does. Errors other
    // than ValueError, such as MemoryError, pass on unchanged.
    try {
      py::module_::import("json").attr("loads")(py::bytes(body));
      cause = py::reinterpret_steal<py::object>(
          PyObject_CallFunction(PyExc_ValueError, "s", simdjson::error_message(p.error)));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      cause = py::reinterpret_borrow<py::object>(e.value());
    }
    raise_provider_error("Invalid JSON response from " + endpoint, cause);
  }
  if (!p.root.is_object()) raise_provider_error("Invalid API response from " + endpoint + ": not a JSON object");
  if (!truthy(member(p.root, "success"))) raise_provider_error("API returned success=false for " + endpoint);
  Payload out;
  Member data = member(p.root, "data");
  // This must come before the parser is moved out, since the empty object is parsed with it.
  out.data_ = data ? *data : empty_object(*p.parser);
  out.parser_ = std::move(p.parser);
  return out;
}

// Reads bare JSON with no envelope: any root type is accepted, and bad text raises ValueError
// instead of the provider error.
Payload Payload::from_json(std::string body) {
  Parsed p = parse(body);
  if (p.error) nv::raise_value_error(std::string("invalid JSON: ") + simdjson::error_message(p.error));
  Payload out;
  out.data_ = p.root;
  out.parser_ = std::move(p.parser);
  return out;
}

// The endpoint is the readable form used in messages, the path the encoded form that goes into the
// URL.
Payload request_payload(py::handle self, const std::string& endpoint, const std::string& path,
                        const nv::http::Query& query) {
  return Payload::from_envelope(request_body(self, endpoint, path, query), endpoint);
}

PathPart path_part(py::handle str_obj) {
  PathPart p;
  p.text = text(str_obj);
  p.encoded = nv::http::encode_path_segment(p.text);
  return p;
}

// ---- members -------------------------------------------------------------------

Member member(Json obj, std::string_view key) {
  // A value that is no object looks the same as a missing key; callers that need a failure call
  // require_object first.
  if (!obj.is_object()) return std::nullopt;
  Member found;
  for (dom::key_value_pair kv : dom::object(obj)) {
    // The loop runs on after a match so that the last duplicate wins, as in json.loads:
    // {"a":1,"a":2} gives 2.
    if (kv.key == key) found = kv.value;
  }
  return found;
}

bool is_object(Json v) { return v.is_object(); }
bool is_array(Json v) { return v.is_array(); }

// Follows Python's truth rules: 0, 0.0, "", [], {} and null are false, while "0" and [0] are true.
bool truthy(Json v) {
  switch (v.type()) {
    case dom::element_type::NULL_VALUE: return false;
    case dom::element_type::BOOL: return v.get_bool().value_unsafe();
    case dom::element_type::INT64: return v.get_int64().value_unsafe() != 0;
    case dom::element_type::UINT64: return v.get_uint64().value_unsafe() != 0;
    case dom::element_type::DOUBLE: return v.get_double().value_unsafe() != 0.0;  // NaN is true
    case dom::element_type::STRING: return !v.get_string().value_unsafe().empty();
    case dom::element_type::ARRAY: return dom::array(v).begin() != dom::array(v).end();
    case dom::element_type::OBJECT: return dom::object(v).begin() != dom::object(v).end();
  }
  return false;
}

bool truthy(const Member& v) { return v && truthy(*v); }

// Gives the Python type names, so that require_object on a list reports "'list' object has no
// attribute 'get'".
const char* type_name(Json v) {
  switch (v.type()) {
    case dom::element_type::NULL_VALUE: return "NoneType";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::INT64:
    case dom::element_type::UINT64: return "int";
    case dom::element_type::DOUBLE: return "float";
    case dom::element_type::STRING: return "str";
    case dom::element_type::ARRAY: return "list";
    case dom::element_type::OBJECT: return "dict";
  }
  return "object";
}

namespace {

py::object str_of(std::string_view s) { return steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }

}  // namespace

// Converts recursively into new Python objects that no longer depend on the parser. Needs the GIL.
py::object to_py(Json v) {
  switch (v.type()) {
    case dom::element_type::NULL_VALUE: return py::none();
    case dom::element_type::BOOL: return py::bool_(v.get_bool().value_unsafe());
    case dom::element_type::INT64: return steal(PyLong_FromLongLong(v.get_int64().value_unsafe()));
    // simdjson uses this type only for integers above the signed range, such as
    // 9223372036854775808.
    case dom::element_type::UINT64: return steal(PyLong_FromUnsignedLongLong(v.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE: return steal(PyFloat_FromDouble(v.get_double().value_unsafe()));
    case dom::element_type::STRING: return str_of(v.get_string().value_unsafe());
    case dom::element_type::ARRAY: {
      py::list out;
      for (Json e : dom::array(v)) {
        py::object item = to_py(e);
        if (PyList_Append(out.ptr(), item.ptr()) < 0) throw py::error_already_set();
      }
      return out;
    }
    case dom::element_type::OBJECT: {
      py::dict out;
      for (dom::key_value_pair kv : dom::object(v)) {
        py::object k = str_of(kv.key);
        py::object item = to_py(kv.value);
        // A repeated key overwrites the earlier value, which agrees with member().
        if (PyDict_SetItem(out.ptr(), k.ptr(), item.ptr()) < 0) throw py::error_already_set();
      }
      return out;
    }
  }
  return py::none();
}

// Absent and null both become None here, so code that must tell them apart has to test the Member
// itself.
py::object to_py(const Member& v) { return v ? to_py(*v) : py::none(); }

void raise_no_get(const char* type_name) {
  nv::raise_attribute_error(std::string("'") + type_name + "' object has no attribute 'get'");
}

void require_object(Json v) {
  if (!v.is_object()) raise_no_get(type_name(v));
}

py::object get(Json obj, std::string_view key) {
  require_object(obj);
  return to_py(member(obj, key));
}

// Numbers keep their Python type: 2 gives 200 and 0.5 gives 50.0. Text is converted first, because
// Python's own "0.5" * 100 would repeat the string. None raises TypeError.
py::object scaled_percent(py::handle value) {
  PyObject* v = value.ptr();
  if (PyLong_Check(v) || PyFloat_Check(v)) return steal(PyNumber_Multiply(v, py::int_(100).ptr()));
  if (PyUnicode_Check(v)) return py::float_(nv::to_float(value) * 100.0);
  nv::raise_type_error(std::string("unsupported operand type(s) for *: '") + Py_TYPE(v)->tp_name + "' and 'int'");
}

// Only an absent member counts as 0; a null one becomes None and raises TypeError.
py::object scaled_percent(const Member& value) {
  if (!value) return py::int_(0);
  return scaled_percent(to_py(*value));
}

py::object py_get(py::handle obj, const char* k) {
  if (!PyDict_Check(obj.ptr())) raise_no_get(Py_TYPE(obj.ptr())->tp_name);
  PyObject* v = PyDict_GetItemString(obj.ptr(), k);
  if (v == nullptr) return py::none();
  // The dict lends its reference, so one is added for the caller.
  return py::reinterpret_borrow<py::object>(v);
}

// ---- Python values --------------------------------------------------------------

PyObject* interned(const char* text) {
  PyObject* o = PyUnicode_InternFromString(text);
  if (o == nullptr) throw py::error_already_set();
  return o;  // the reference is kept
}

// Exact ASCII str objects are handled here; others go through their own upper method, since
// upper-casing may change the length ("ß" becomes "SS").
py::object upper(py::handle obj) {
  PyObject* o = obj.ptr();
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
    // str.upper() of ASCII text maps a-z only; text without them is its own
    // upper case (an equal str, and str cannot be changed or subclassed here).
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const Py_UCS1* text = PyUnicode_1BYTE_DATA(o);
    Py_ssize_t i = 0;
    while (i < n && !(text[i] >= 'a' && text[i] <= 'z')) ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(obj);
    py::object out = steal(PyUnicode_New(n, 127));
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.ptr());
    // The new str is not shared yet, so its bytes may be written. Lower case lies 32 above upper
    // case: 'b' (98) becomes 'B' (66).
    for (Py_ssize_t j = 0; j < n; ++j) dst[j] = (text[j] >= 'a' && text[j] <= 'z') ? text[j] - ('a' - 'A') : text[j];
    return out;
  }
  static PyObject* name = interned("upper");
  return steal(PyObject_CallMethodNoArgs(o, name));
}

// One instance for the whole process, built on first use.
LookupNames& lookup_names() {
  static LookupNames n;
  return n;
}

void raise_symbol_not_found(const std::string& message) {
  nv::raise_error(lookup_names().symbol_not_found.get(), message);
}

double now_seconds() { return static_cast<double>(nv::now_us()) / 1e6; }

// Keys keep the order of the list, which callers see when they iterate over the dict. The dict
// takes its own reference to each value, so one object may appear under several keys.
py::dict record(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict out;
  for (const auto& [k, v] : items) {
    if (PyDict_SetItemString(out.ptr(), k, v.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

}  // namespace qorvex::data::tickvane_service
