// JSON text: the host's json module is the oracle for the text written, the
// texts read and the messages of texts that are not JSON.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "qorvex/native/json_text.hpp"

namespace py = pybind11;
namespace jt = qorvex::native::json;
using jt::Value;

namespace {

// The import system caches the module, so repeated calls are cheap and no Python object has to be
// kept in a static variable.
py::module_ json() { return py::module_::import("json"); }

// surrogatepass lets the bytes of a lone surrogate decode to that code point, where the strict
// decoder would fail. The decoder returns a new reference, which reinterpret_steal takes over
// without adding another.
std::string host_literal(const std::string& utf8) {
  py::object s = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
  return json().attr("dumps")(s).cast<std::string>();
}

std::string literal(const std::string& utf8) {
  std::string out;
  jt::append_string(out, utf8);
  return out;
}

}  // namespace

TEST(JsonText, StringLiteralsAsTheHostEscapesThem) {
  const char* cases[] = {
      "plain", "", "quote \" and backslash \\", "tab\tnew\nline\rcr\bbs\fff", "\x01\x1f\x7f",
      "Zoë", "مقبول", "😀 beyond the plane", "/slash", "\xed\xa0\x80 lone surrogate",
  };
  for (const char* c : cases) EXPECT_EQ(literal(c), host_literal(c)) << c;
}

TEST(JsonText, LayoutOfTheHostsIndentedDump) {
  // The same document is built twice, here and as host objects below. Members must be added in the
  // same order on both sides, because the whole texts are compared and order shows in them. The
  // empty object and the empty array check that no line break is put between their brackets.
  Value ogdc = Value::object();
  ogdc.members.emplace_back("qty", Value::of_int(100));
  ogdc.members.emplace_back("avg_cost", Value::of_float(500.0));
  Value positions = Value::object();
  positions.members.emplace_back("OGDC", ogdc);
  Value list = Value::array();
  list.items.push_back(Value::of_bool(true));
  list.items.push_back(Value::null());
  list.items.push_back(Value::array());
  Value doc = Value::object();
  doc.members.emplace_back("cash", Value::of_float(950000.0));
  doc.members.emplace_back("positions", positions);
  doc.members.emplace_back("empty", Value::object());
  doc.members.emplace_back("list", list);
  // This integer does not fit in 64 bits, so it is handed over as its digits and has to be written
  // unchanged.
  doc.members.emplace_back("big", Value::of_int_text("123456789012345678901234567890"));
  doc.members.emplace_back("nan", Value::of_float(std::numeric_limits<double>::quiet_NaN()));
  doc.members.emplace_back("inf", Value::of_float(-std::numeric_limits<double>::infinity()));

  py::dict host_ogdc;
  host_ogdc["qty"] = 100;
  host_ogdc["avg_cost"] = 500.0;
  py::dict host_positions;
  host_positions["OGDC"] = host_ogdc;
  py::list host_list;
  host_list.append(true);
  host_list.append(py::none());
  host_list.append(py::list());
  py::dict host;
  host["cash"] = 950000.0;
  host["positions"] = host_positions;
  host["empty"] = py::dict();
  host["list"] = host_list;
  host["big"] = py::eval("123456789012345678901234567890");
  host["nan"] = std::numeric_limits<double>::quiet_NaN();
  host["inf"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(jt::dump_indented(doc), json().attr("dumps")(host, py::arg("indent") = 2).cast<std::string>());
}

TEST(JsonText, FloatTokensOverRandomDoubles) {
  // The fixed seed gives the same doubles on each run, so a failure can be repeated.
  std::mt19937_64 gen(7);
  py::object dumps = json().attr("dumps");
  for (int k = 0; k < 20000; ++k) {
    // Random bits, unlike random values, reach the whole range of exponents. About one pattern in
    // 2048 has all exponent bits set, so some ten of the 20,000 are NaN, and the printed bits
    // identify a failing one.
    std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    ASSERT_EQ(jt::float_token(d), dumps(d).cast<std::string>()) << bits;
  }
  // These lie around the switches of notation: 1e16 is written 1e+16 and 1e-05 keeps its exponent,
  // while 0.0001 and 1000000.0 are written out. -0.0 keeps its sign.
  for (double d : {0.0, -0.0, 1e16, 1e-05, 0.0001, 1000000.0, 0.1})
    EXPECT_EQ(jt::float_token(d), dumps(d).cast<std::string>());
}

TEST(JsonText, ReadsWhatTheHostReads) {
  const char* texts[] = {
      R"({"a": 1, "b": [1.5, -0.0, 1e400, -1E-400, 2e5], "c": {"d": null, "e": true, "f": false}})",
      " \t\r\n{ \"k\" : \"\\u00e9\\ud83d\\ude00\\ud800x\\/\" } \n",
      R"({"dup": 1, "x": 2, "dup": 3})",
      R"([NaN, Infinity, -Infinity, 0, -12, 123456789012345678901234567890])",
      R"("text")",
  };
  py::object loads = json().attr("loads");
  py::object dumps = json().attr("dumps");
  for (const char* t : texts) {
    Value v = jt::parse(t);
    // Written back by us and by the host from its own reading, the texts agree.
    std::string ours = jt::dump_indented(v);
    std::string host = dumps(loads(t), py::arg("indent") = 2).cast<std::string>();
    EXPECT_EQ(ours, host) << t;
  }
}

TEST(JsonText, MessagesOfTextsThatAreNotJson) {
  const char* texts[] = {
      "", "null x", "{", "{\"a\" 1}", "{\"a\": 1,}", "[1 2]", "{'a': 1}", "\"abc", "\"a\tb\"", "\"\\x\"",
      "\"\\u12g4\"", "tru", "-", "01", "{\"a\": 1}\n\n  x", "[1, 2", "\xc3\xa9 {}",
  };
  py::object loads = json().attr("loads");
  for (const char* t : texts) {
    std::string host_message;
    try {
      loads(py::str(t));
      ADD_FAILURE() << "host accepted " << t;
      // Without a host error there is no message to compare with, so the text is skipped after the
      // failure is noted.
      continue;
    } catch (py::error_already_set& e) {
      host_message = py::str(e.value()).cast<std::string>();
    }
    try {
      jt::parse(t);
      ADD_FAILURE() << "accepted " << t;
    } catch (const jt::ParseError& e) {
      EXPECT_EQ(e.message, host_message) << t;
    }
  }
}

// Host objects to the tree and back, against json.dumps and json.loads.
TEST(JsonText, PythonDataAsTheHostsJsonTakesAndMakesIt) {
  // Tuples are written as arrays and come back as lists. Keys that are not strings become text, so
  // None is written as "null". In the third dict 1 and True are equal keys: the entry keeps the
  // key 1 and takes the later value, which gives "1": "bool".
  const char* exprs[] = {
      "[1, -2, 2.5, float('nan'), 'caf\\xe9', None, True, False, 10**30]",
      "{'a': [1, (2, 3)], 'b': {}, 'c': []}",
      "{1: 'int', 2.5: 'float', True: 'bool', None: 'none', 'k\\ud800': 'lone surrogate'}",
      "'plain'",
  };
  py::object dumps = json().attr("dumps");
  py::object loads = json().attr("loads");
  for (const char* e : exprs) {
    py::object obj = py::eval(e);
    const std::string ours = jt::dump_indented(jt::from_python(obj));
    const std::string host = dumps(obj, py::arg("indent") = 2).cast<std::string>();
    EXPECT_EQ(ours, host) << e;
    py::object back = jt::to_python(jt::parse(ours));
    EXPECT_EQ(py::repr(back).cast<std::string>(), py::repr(loads(host)).cast<std::string>()) << e;
  }
  // Refused values, among them values that hold themselves and values nested
  // deeper than the host walks (its RecursionError, not the end of the C stack).
  py::dict scope;
  py::exec(R"(
deep_list = []
for _ in range(100000):
    deep_list = [deep_list]
deep_map = {}
for _ in range(100000):
    deep_map = {"k": deep_map}
own_list = [1]
own_list.append(own_list)
own_map = {"a": 1}
own_map["b"] = [own_map]
)", scope);
  const char* refused[] = {"{1, 2}", "{(1, 2): 'tuple key'}", "b'bytes'", "deep_list", "deep_map", "own_list",
                           "own_map"};
  // Gives the error's type and message as one string, or an empty string when the call succeeds.
  // The check on host below therefore shows that json.dumps really refuses the value.
  auto outcome = [](auto&& write) {
    try {
      write();
    } catch (py::error_already_set& err) {
      return py::str(err.type().attr("__name__")).cast<std::string>() + ": " + py::str(err.value()).cast<std::string>();
    }
    return std::string();
  };
  for (const char* e : refused) {
    py::object obj = py::eval(e, scope);
    const std::string host = outcome([&] { dumps(obj); });
    EXPECT_FALSE(host.empty()) << e;
    EXPECT_EQ(outcome([&] { jt::from_python(obj); }), host) << e;
  }
  // Emptying the two containers breaks their reference cycles, so reference counting alone can
  // free them.
  py::exec("own_list.clear(); own_map.clear()", scope);
}
