#pragma once
// The messages of the backend's market stream, as every stream client of the
// system reads them:
//   - the JSON of one frame, read as the host's json.loads reads it (the bare
//     constants NaN, Infinity and -Infinity included), viewed through
//     JsonValue;
//   - the conversions the clients apply to decoded values, equal to the
//     host's float(), int(), str() and truthiness of the value json.loads
//     would have produced, with the host's error texts;
//   - the message kinds and the pong reply.
//
//   MessageParser parser;                       // one per reader: not thread-safe
//   JsonValue root;
//   if (!parser.parse(frame_utf8, root)) ...    // not JSON
//   switch (message_kind(root["type"])) { ... }
//   for (JsonMember m : root["ticks"].object_members()) { ... }
//
// A JsonValue views the parser's current document: it is valid until the
// same parser parses the next frame. The accessors are inline (a client
// reads every member of every tick); including this header brings in
// simdjson's. Nothing here needs the GIL, except to_python and `upper` for
// text that is not ASCII.
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace pybind11 {
class object;
}

namespace qorvex::native::market {

enum class JsonType : std::uint8_t { absent, null, boolean, integer, unsigned_integer, real, string, array, object };

struct JsonMember;
class JsonObjectRange;

// A view of one value of a parsed frame, or of nothing (absent: a member that
// is not there). Cheap to copy; a scalar's value is read from the parser's
// tape once, when the view is made.
class JsonValue {
 public:
  JsonValue() noexcept = default;
  explicit JsonValue(simdjson::dom::element e) noexcept {
    static_assert(sizeof(simdjson::dom::element) == sizeof(simdjson::internal::tape_ref));
    std::memcpy(static_cast<void*>(&ref_), static_cast<const void*>(&e), sizeof(ref_));
    using T = simdjson::internal::tape_type;
    switch (ref_.tape_ref_type()) {
      case T::DOUBLE:
        type_ = JsonType::real;
        d_ = ref_.next_tape_value<double>();
        break;
      case T::INT64:
        type_ = JsonType::integer;
        i_ = ref_.next_tape_value<std::int64_t>();
        break;
      case T::UINT64:
        type_ = JsonType::unsigned_integer;
        u_ = ref_.next_tape_value<std::uint64_t>();
        break;
      case T::STRING: type_ = JsonType::string; break;
      case T::TRUE_VALUE:
        type_ = JsonType::boolean;
        b_ = true;
        break;
      case T::FALSE_VALUE:
        type_ = JsonType::boolean;
        b_ = false;
        break;
      case T::START_OBJECT: type_ = JsonType::object; break;
      case T::START_ARRAY: type_ = JsonType::array; break;
      default: type_ = JsonType::null; break;
    }
  }

  JsonType type() const noexcept { return type_; }
  bool absent() const noexcept { return type_ == JsonType::absent; }
  bool present() const noexcept { return type_ != JsonType::absent; }
  bool is_null() const noexcept { return type_ == JsonType::null; }
  bool is_object() const noexcept { return type_ == JsonType::object; }
  bool is_array() const noexcept { return type_ == JsonType::array; }
  bool is_string() const noexcept { return type_ == JsonType::string; }
  // An integer, unsigned integer or real.
  bool is_number() const noexcept {
    return type_ == JsonType::integer || type_ == JsonType::unsigned_integer || type_ == JsonType::real;
  }

  // The value of a scalar of that type (undefined for another type).
  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int64() const noexcept { return i_; }
  std::uint64_t as_uint64() const noexcept { return u_; }
  double as_double() const noexcept { return d_; }
  std::string_view as_string() const noexcept { return ref_.get_string_view(); }

  // Members of an object, elements of an array (0 for anything else).
  std::size_t size() const noexcept {
    if (type_ == JsonType::object) return element().get_object().value_unsafe().size();
    if (type_ == JsonType::array) return element().get_array().value_unsafe().size();
    return 0;
  }
  // The member `key` of an object; when a key is repeated the last one
  // counts, as in json.loads. Absent for a missing key or a non-object.
  inline JsonValue operator[](std::string_view key) const noexcept;
  // An object's members in document order (repeated keys all listed);
  // empty for a non-object.
  inline JsonObjectRange object_members() const noexcept;
  // An array's elements: for (simdjson::dom::element e : value.array_elements()).
  simdjson::dom::array array_elements() const noexcept {
    return type_ == JsonType::array ? element().get_array().value_unsafe() : simdjson::dom::array();
  }

  simdjson::dom::element element() const noexcept {
    simdjson::dom::element e;
    std::memcpy(static_cast<void*>(&e), static_cast<const void*>(&ref_), sizeof(ref_));
    return e;
  }

 private:
  simdjson::internal::tape_ref ref_{};
  union {
    double d_ = 0.0;
    std::int64_t i_;
    std::uint64_t u_;
    bool b_;
  };
  JsonType type_ = JsonType::absent;
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

// Iterates an object's members: for (JsonMember m : value.object_members()).
class JsonObjectRange {
 public:
  class iterator {
   public:
    iterator() noexcept = default;
    explicit iterator(simdjson::dom::object::iterator it) noexcept : it_(it) {}
    JsonMember operator*() const noexcept { return {it_->key(), JsonValue(it_->value())}; }
    iterator& operator++() noexcept {
      ++*it_;
      return *this;
    }
    bool operator!=(const iterator& other) const noexcept {
      if (!it_ || !other.it_) return it_.has_value() != other.it_.has_value();
      return *it_ != *other.it_;
    }

   private:
    std::optional<simdjson::dom::object::iterator> it_;  // none: the range of a non-object
  };
  JsonObjectRange() noexcept = default;
  explicit JsonObjectRange(simdjson::dom::object o) noexcept : o_(o) {}
  iterator begin() const noexcept { return o_ ? iterator(o_->begin()) : iterator(); }
  iterator end() const noexcept { return o_ ? iterator(o_->end()) : iterator(); }

 private:
  std::optional<simdjson::dom::object> o_;
};

inline JsonObjectRange JsonValue::object_members() const noexcept {
  return type_ == JsonType::object ? JsonObjectRange(element().get_object().value_unsafe()) : JsonObjectRange();
}

inline JsonValue JsonValue::operator[](std::string_view key) const noexcept {
  JsonValue found;
  for (JsonMember m : object_members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

// Reads frames. One parser per reader (a connection, a client); reusing it
// keeps its buffers.
class QORVEX_NATIVE_API MessageParser {
 public:
  MessageParser();
  ~MessageParser();
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // Parses one frame of UTF-8 text. False when json.loads would reject it as
  // well (with `error`, when given, set to the parser's reason); a frame
  // with the bare constants NaN, Infinity or -Infinity is read with each of
  // them standing as a text of the same letters, which every conversion
  // below reads as the number json.loads would have given. Integers beyond
  // 64 bits are refused.
  bool parse(std::string_view text, JsonValue& root, std::string* error = nullptr);

 private:
  simdjson::dom::parser parser_;
  std::string rewritten_;
};

// ---- conversions of decoded values -------------------------------------------
// Each throws what the host raises for the decoded value: std::invalid_argument
// (ValueError), std::overflow_error (OverflowError) or pybind11::type_error
// (TypeError), with the host's message. `what()` is the text a log line shows.

// bool(x): false for null, false, 0, 0.0, "", [] and {}; true otherwise (a
// NaN too). An absent value is false.
inline bool truthy(const JsonValue& v) noexcept {
  switch (v.type()) {
    case JsonType::absent:
    case JsonType::null: return false;
    case JsonType::boolean: return v.as_bool();
    case JsonType::integer: return v.as_int64() != 0;
    case JsonType::unsigned_integer: return v.as_uint64() != 0;
    case JsonType::real: return v.as_double() != 0.0;
    case JsonType::string: return !v.as_string().empty();
    case JsonType::array:
    case JsonType::object: return v.size() != 0;
  }
  return false;
}

// The first truthy value of the chain (`a or b or ...`), or absent.
inline JsonValue first_truthy(std::initializer_list<JsonValue> chain) noexcept {
  for (const JsonValue& v : chain) {
    if (truthy(v)) return v;
  }
  return JsonValue();
}

// A price that a stream client takes from a message: finite and above 0. Any
// other figure (0, a negative, NaN, an infinity such as "Infinity", "inf" or
// "1e999" read as a float) is no price: the tick that carries it as its price
// is dropped, and a bid or an ask that is none is replaced as a missing one
// is, so that nothing caches, marks at or answers it.
inline bool is_stream_price(double price) noexcept { return std::isfinite(price) && price > 0; }

// type(x).__name__: "NoneType", "bool", "int", "float", "str", "list", "dict".
QORVEX_NATIVE_API const char* python_type_name(const JsonValue& v) noexcept;

namespace detail {
QORVEX_NATIVE_API double text_to_float(std::string_view text);
QORVEX_NATIVE_API std::int64_t text_to_int(std::string_view text);
[[noreturn]] QORVEX_NATIVE_API void float_type_error(const JsonValue& v);
[[noreturn]] QORVEX_NATIVE_API void int_type_error(const JsonValue& v);
[[noreturn]] QORVEX_NATIVE_API void int_too_large();
QORVEX_NATIVE_API std::int64_t real_to_int(double d);
}  // namespace detail

// float(x).
inline double to_float(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::real: return v.as_double();
    case JsonType::integer: return static_cast<double>(v.as_int64());
    case JsonType::unsigned_integer: return static_cast<double>(v.as_uint64());
    case JsonType::boolean: return v.as_bool() ? 1.0 : 0.0;
    case JsonType::string: return detail::text_to_float(v.as_string());
    default: detail::float_type_error(v);
  }
}

// int(x) as an int64: a real truncated toward zero, a text by int()'s rules.
// An integer beyond int64 throws std::overflow_error.
inline std::int64_t to_int(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::integer: return v.as_int64();
    case JsonType::unsigned_integer: {
      std::uint64_t u = v.as_uint64();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) detail::int_too_large();
      return static_cast<std::int64_t>(u);
    }
    case JsonType::real: return detail::real_to_int(v.as_double());
    case JsonType::boolean: return v.as_bool() ? 1 : 0;
    case JsonType::string: return detail::text_to_int(v.as_string());
    default: detail::int_type_error(v);
  }
}

// str(x): a text as it is, numbers as Python writes them, True/False/None,
// and lists and dicts as their repr.
QORVEX_NATIVE_API std::string python_str(const JsonValue& v);
// json.dumps(x) with the default separators and ensure_ascii.
QORVEX_NATIVE_API std::string json_dumps(const JsonValue& v);
// json.loads's value (GIL held): dict, list, str, int, float, bool, None;
// an absent value is None.
QORVEX_NATIVE_API pybind11::object to_python(const JsonValue& v);

// str.upper() of a text: ASCII in place; any other text through the host's
// str.upper (needs the GIL then).
QORVEX_NATIVE_API void upper_in_place(std::string& text);
inline std::string upper(std::string_view text) {
  std::string out(text);
  upper_in_place(out);
  return out;
}

// ---- messages ---------------------------------------------------------------

enum class MessageKind { ping, market_ticks, market_prices, hb, kline, subscribe_response, error, other };

// The kind named by a message's `type` member (other for anything that is
// not one of the kinds' texts, null and absent included).
QORVEX_NATIVE_API MessageKind message_kind(const JsonValue& type) noexcept;

// The reply to a ping: json.dumps({"type": "pong", "timestamp": ts}), with
// JSON null for an absent `timestamp`.
QORVEX_NATIVE_API std::string pong_text(const JsonValue& timestamp);

}  // namespace qorvex::native::market
