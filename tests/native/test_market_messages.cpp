// The market stream's address rules and message reading, with the host's json,
// str(), float(), int() and datetime.fromtimestamp as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qorvex/native/local_time.hpp"
#include "qorvex/native/market_json.hpp"
#include "qorvex/native/market_stream.hpp"

namespace py = pybind11;
namespace mk = qorvex::native::market;

// Checks what a market stream client does with text: it builds the address with credentials, masks
// them in anything shown, and reads JSON messages and timestamps as Python would. The address
// tests compare with fixed strings, while most JSON and time tests run the same input through the
// embedded interpreter and compare results, so that interpreter must be running. A parser is
// reused within a test, and each parsed value is used up before the next text is read.
TEST(MarketStream, CredentialsInTheQuery) {
  struct Case {
    mk::StreamCredentials c;
    std::string address, expected;
  } cases[] = {
      {{"k", "s", "t"}, "ws://h/ws/market", "ws://h/ws/market?api_key=k&secret_key=s"},
      {{"k", "", "t"}, "ws://h/ws/market", "ws://h/ws/market?token=t"},
      {{"", "s", ""}, "ws://h/ws/market", "ws://h/ws/market"},
      {{"", "", "t"}, "ws://h/ws/market?x=1", "ws://h/ws/market?x=1&token=t"},
      {{"a b&c", "=/+", ""}, "ws://h/?", "ws://h/?&api_key=a%20b%26c&secret_key=%3D%2F%2B"},
      {{"", "", "é~_.-"}, "ws://h", "ws://h?token=%C3%A9~_.-"},
  };
  // Key and secret only count as a pair and then win over the token: k, s, t sends no token, k
  // without a secret falls back to the token, and a lone secret adds nothing.
  for (const auto& k : cases) {
    EXPECT_EQ(mk::append_query(k.address, mk::credential_query(k.c)), k.expected) << k.expected;
  }
  EXPECT_EQ(mk::token_query(""), "");
}

TEST(MarketStream, AddressesShownWithoutCredentials) {
  EXPECT_EQ(mk::display_address("ws://h/ws/market"), "ws://h/ws/market");
  EXPECT_EQ(mk::display_address("ws://h/ws/market?token=abc&x=1"), "ws://h/ws/market?token=***&x=1");
  EXPECT_EQ(mk::display_address("ws://h/?api_key=a&secret_key=b#f"), "ws://h/?api_key=***&secret_key=***#f");
  // Parameter names must match in full, so tokens keeps its value, and a bare token without an
  // equals sign has nothing to mask.
  EXPECT_EQ(mk::display_address("ws://h/?tokens=a&token"), "ws://h/?tokens=a&token");

  mk::StreamCredentials c{"", "", "s3 cret"};
  std::string address = mk::append_query("ws://h/ws/market", mk::credential_query(c));
  // The full address is replaced by the shown one as a whole, so the query vanishes here instead
  // of turning into ***.
  EXPECT_EQ(mk::redact("ws://h/ws/market?token=s3%20cret isn't a valid URI", address, "ws://h/ws/market", c),
            "ws://h/ws/market isn't a valid URI");
  // Both spellings of the secret are masked, since a message may quote it raw or percent-encoded.
  EXPECT_EQ(mk::redact("got s3 cret and s3%20cret", address, "ws://h/ws/market", c), "got *** and ***");
}

TEST(MarketStream, AUserAndPasswordInTheAddressAreNeverShown) {
  EXPECT_EQ(mk::display_address("ws://bot:pw@h:8765/ws/market?token=t"), "ws://***@h:8765/ws/market?token=***");
  // The last @ of the authority ends the user information; cutting at the first would leave "b:p"
  // readable.
  EXPECT_EQ(mk::display_address("wss://a@b:p@h/x"), "wss://***@h/x");
  EXPECT_EQ(mk::display_address("ws://h/ws/market?who=a@b"), "ws://h/ws/market?who=a@b");  // not in the authority

  mk::StreamCredentials none;
  const std::string address = "ws://bot:pw@h/ws/market";
  const std::string shown = mk::display_address(address);
  // The connection library's own texts: the address in an error, the Basic
  // authorization it sends for the user information in a debug line.
  py::object basic = py::module_::import("websockets.headers").attr("build_authorization_basic")("bot", "pw");
  const std::string header = "> Authorization: " + basic.cast<std::string>();
  // The credentials passed here are empty, so what gets masked must be found in the address
  // itself.
  EXPECT_EQ(mk::redact(address + " isn't a valid URI", address, shown, none), "ws://***@h/ws/market isn't a valid URI");
  // Basic authorization carries the user information in base64, so a search for the plain "bot:pw"
  // would miss it.
  EXPECT_EQ(mk::redact(header, address, shown, none), "> Authorization: Basic ***");
  EXPECT_EQ(mk::redact("as bot:pw", address, shown, none), "as ***");
}

namespace {

// A failed parse is recorded but does not stop the test; the caller then goes on with whatever the
// value holds.
mk::JsonValue parse(mk::MessageParser& p, const std::string& text) {
  mk::JsonValue v;
  EXPECT_TRUE(p.parse(text, v)) << text;
  return v;
}

py::object loads(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

}  // namespace

TEST(MarketJson, TextsEqualTheHostsOfTheDecodedValue) {
  const char* docs[] = {
      R"(null)", R"(true)", R"(0)", R"(-12)", R"(18446744073709551615)", R"(1.0)", R"(1e16)", R"(0.1)",
      R"(-0.0)", R"("é\n\"x\u0001")", R"("😀")", R"([1, "a", null, [true]])",
      R"({"b": 1, "a": [1.5, {"c": "d"}], "b": 2})", R"({})", R"("")",
  };
  py::object json_dumps = py::module_::import("json").attr("dumps");
  py::object str = py::module_::import("builtins").attr("str");
  mk::MessageParser p;
  // With a repeated key the host keeps the first position and the last value, so the object with
  // two b members must print b first, with the value 2.
  for (const char* d : docs) {
    mk::JsonValue v = parse(p, d);
    py::object host = loads(d);
    EXPECT_EQ(mk::python_str(v), str(host).cast<std::string>()) << d;
    EXPECT_EQ(mk::json_dumps(v), json_dumps(host).cast<std::string>()) << d;
    EXPECT_TRUE(mk::to_python(v).equal(host)) << d;
    EXPECT_EQ(mk::truthy(v), PyObject_IsTrue(host.ptr()) == 1) << d;
    EXPECT_EQ(std::string(mk::python_type_name(v)), std::string(py::str(host.get_type().attr("__name__")))) << d;
    py::dict pong;
    pong["type"] = "pong";
    pong["timestamp"] = host;
    // The reply must match the host's dump byte for byte, including key order and the spaces after
    // colons and commas.
    EXPECT_EQ(mk::pong_text(v), json_dumps(pong).cast<std::string>()) << d;
  }
  // A default-constructed value, one never filled by a parse, is written as null.
  EXPECT_EQ(mk::pong_text(mk::JsonValue()), R"({"type": "pong", "timestamp": null})");
}

TEST(MarketJson, ConversionsRaiseWhatTheHostRaises) {
  const char* docs[] = {R"(true)", R"(7)", R"(-3.7)", R"(1234.9)", R"(" 12 ")", R"("12.5")", R"("1_000")",
                        R"("abc")", R"(null)", R"([])", R"({"a": 1})", R"(1e300)", R"("inf")"};
  py::object builtins = py::module_::import("builtins");
  mk::MessageParser p;
  for (const char* d : docs) {
    mk::JsonValue v = parse(p, d);
    py::object host = loads(d);
    for (bool as_float : {true, false}) {
      // Results and failures both become text, and the "error: " prefix keeps a raised message
      // from passing as a result. For example, "12.5" converts as a float but must raise the
      // host's own message as an int.
      std::string ours, theirs;
      try {
        ours = as_float ? py::repr(py::float_(mk::to_float(v))).cast<std::string>()
                        : std::to_string(mk::to_int(v));
      } catch (const std::exception& e) {
        ours = std::string("error: ") + e.what();
      }
      try {
        py::object r = builtins.attr(as_float ? "float" : "int")(host);
        theirs = py::repr(r).cast<std::string>();
      } catch (py::error_already_set& e) {
        theirs = std::string("error: ") + py::str(e.value()).cast<std::string>();
      }
      // The host's int has no upper bound and would succeed on 1e300, so this single case is
      // compared with a fixed message instead.
      if (!as_float && std::string(d) == "1e300") {
        EXPECT_EQ(ours, "error: Python int too large to convert to C long");  // beyond int64
        continue;
      }
      EXPECT_EQ(ours, theirs) << d << (as_float ? " float" : " int");
    }
  }
}

TEST(MarketJson, MembersKindsAndTheHostsConstants) {
  mk::MessageParser p;
  mk::JsonValue v = parse(p, R"({"type": "market_ticks", "ticks": {"A": {"last": NaN}, "B": 1}, "type": "hb"})");
  EXPECT_EQ(mk::message_kind(v["type"]), mk::MessageKind::hb);  // the last of a repeated key
  // Looking up a missing key gives an absent value instead of raising.
  EXPECT_TRUE(v["missing"].absent());
  EXPECT_TRUE(v["ticks"]["B"].is_number());
  double nan = mk::to_float(v["ticks"]["A"]["last"]);
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(mk::truthy(v["ticks"]["A"]["last"]));
  std::vector<std::string> keys;
  for (mk::JsonMember m : v["ticks"].object_members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B"}));
  for (mk::JsonMember m : v["type"].object_members()) ADD_FAILURE() << m.key;  // a non-object has none
  std::vector<double> constants;
  for (simdjson::dom::element e : parse(p, R"([-Infinity, Infinity, "x"])").array_elements()) {
    mk::JsonValue c(e);
    EXPECT_TRUE(c.is_string());  // a constant stands as a text of its letters
    // The letters of a constant go through to_float like any numeric text; "x" is left out because
    // it has no float value.
    if (c.as_string() != "x") constants.push_back(mk::to_float(c));
  }
  EXPECT_EQ(constants, (std::vector<double>{-INFINITY, INFINITY}));

  mk::JsonValue bad;
  std::string error;
  EXPECT_FALSE(p.parse("", bad, &error));
  EXPECT_FALSE(error.empty());
  // A constant is accepted only as a whole word, so NaNa is an error and not NaN followed by a
  // stray letter.
  EXPECT_FALSE(p.parse("{\"a\": NaNa}", bad));
  EXPECT_FALSE(p.parse("{\"a\": 1} x", bad));
  EXPECT_EQ(mk::message_kind(parse(p, "null")), mk::MessageKind::other);
  // Upper-casing can lengthen the text: one ß becomes two letters, as in the host's str.upper.
  EXPECT_EQ(mk::upper("ogdc ß"), "OGDC SS");
}

// The rule both stream clients (the client's dispatch and the live source's
// intake) take a price by: what float() gives for the decoded value, when it
// is finite and above 0.
TEST(MarketJson, StreamPricesAreFiniteAndAboveZero) {
  struct Case {
    const char* doc;
    bool price;
  } cases[] = {
      {"100", true},      {"0.01", true},        {"\"7.5\"", true},  {"true", true},      {"1e300", true},
      {"0", false},       {"-0.0", false},       {"-3", false},      {"\"-5\"", false},   {"false", false},
      {"NaN", false},     {"Infinity", false},   {"-Infinity", false}, {"\"inf\"", false}, {"\"1e999\"", false},
      {"\"nan\"", false}, {"\"-Infinity\"", false},
  };
  mk::MessageParser p;
  for (const auto& c : cases) {
    mk::JsonValue v = parse(p, c.doc);
    // The test applies after conversion, so true counts as 1 and passes, while "1e999" overflows
    // to infinity and is refused.
    EXPECT_EQ(mk::is_stream_price(mk::to_float(v)), c.price) << c.doc;
  }
  EXPECT_FALSE(mk::is_stream_price(std::nextafter(0.0, -1.0)));
  // There is no smallest step: the tiniest positive double is still a price.
  EXPECT_TRUE(mk::is_stream_price(std::numeric_limits<double>::denorm_min()));
  EXPECT_TRUE(mk::is_stream_price(std::numeric_limits<double>::max()));
}

TEST(LocalTime, EqualsTheHostsFromtimestamp) {
  py::object fromtimestamp = py::module_::import("datetime").attr("datetime").attr("fromtimestamp");
  // The fractions probe rounding to microseconds. 1e9 + 0.9999996 rounds up to a full second and
  // must carry into the seconds, and -1.5 lies before the epoch.
  const double stamps[] = {0.0, 1.0, 1700000000.123, 1700000000.0000005, 1700000000.0000015, -1.5, 1e9 + 0.9999996,
                           1711846800.5, 253402300799.0};
  for (double t : stamps) {
    qorvex::native::LocalWall w = qorvex::native::local_from_timestamp(t);
    EXPECT_TRUE(qorvex::native::naive_datetime_py(w).equal(fromtimestamp(t))) << t;
  }
  // A zone with a fold: 01:30 happens twice on 2023-10-29 in London.
  py::object os = py::module_::import("os");
  py::object time = py::module_::import("time");
  // The zone belongs to the whole process, so the old value is kept for the restore below.
  py::object saved = os.attr("environ").attr("get")("TZ");
  os.attr("environ")["TZ"] = "Europe/London";
  time.attr("tzset")();
  // The first two stamps are 00:30 and 01:30 UTC, and both read 01:30 on the London clock, with
  // fold 0 and fold 1.
  for (double t : {1698539400.0, 1698543000.25, 1679794200.0}) {
    qorvex::native::LocalWall w = qorvex::native::local_from_timestamp(t);
    py::object host = fromtimestamp(t);
    EXPECT_TRUE(qorvex::native::naive_datetime_py(w).equal(host)) << t;
    // Naive datetimes compare equal whatever their fold, so the check above cannot notice a wrong
    // one.
    EXPECT_EQ(w.fold, host.attr("fold").cast<int>()) << t;
  }
  // None means TZ was not set at all, and then it has to be removed rather than assigned.
  if (saved.is_none()) {
    os.attr("environ").attr("pop")("TZ");
  } else {
    os.attr("environ")["TZ"] = saved;
  }
  // The C library rereads TZ only here; without this call later tests would still run on London
  // time.
  time.attr("tzset")();
  EXPECT_THROW(qorvex::native::local_from_timestamp(1e20), std::overflow_error);
  EXPECT_THROW(qorvex::native::local_from_timestamp(std::nan("")), std::invalid_argument);
}
