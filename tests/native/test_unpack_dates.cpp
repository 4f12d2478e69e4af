// Unpacking into a fixed count of names, and calendar dates, against the host.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "qorvex/native/dates.hpp"
#include "qorvex/native/unpack.hpp"

namespace qn = qorvex::native;
namespace py = pybind11;

namespace {

py::object eval(const std::string& expr) {
  py::dict g;
  // Seq has no __iter__, so Python iterates it by calling __getitem__ with 0, 1, 2 and so on until
  // the IndexError. failing() gives one value before it raises, so its KeyError must win over the
  // complaint of too few values.
  py::exec("import datetime, zoneinfo\n"
           "class Seq:\n"
           "    def __len__(self): return 6\n"
           "    def __getitem__(self, i):\n"
           "        if i >= 6: raise IndexError(i)\n"
           "        return i * 10\n"
           "def failing():\n"
           "    yield 1\n"
           "    raise KeyError('inside')\n",
           g);
  return py::eval(expr, g);
}

// What `a, b, c, d, e, f = <expr>` does in the host: the values, or the
// error's class name and text.
struct Outcome {
  std::string error;
  std::string text;
  py::list values;
};

Outcome host_unpack(const std::string& expr) {
  py::dict g;
  // The expression is evaluated outside the try, so only an error of the unpacking itself becomes
  // an outcome.
  g["value"] = eval(expr);
  py::exec(R"PY(
try:
    a, b, c, d, e, f = value
    out = ("", "", [a, b, c, d, e, f])
except Exception as exc:
    out = (type(exc).__name__, str(exc), [])
)PY",
           g);
  py::tuple t = g["out"];
  return {t[0].cast<std::string>(), t[1].cast<std::string>(), t[2].cast<py::list>()};
}

// The count 6 is fixed at compile time and has to match the six names in host_unpack.
Outcome native_unpack(const std::string& expr) {
  py::object value = eval(expr);
  try {
    auto got = qn::unpack<6>(value);
    py::list values;
    for (auto& v : got) values.append(v);
    return {"", "", values};
  } catch (py::error_already_set& e) {
    // The list is empty on an error, as on the host's side, so values gathered before the fault
    // are not compared.
    return {py::str(e.type().attr("__name__")).cast<std::string>(), py::str(e.value()).cast<std::string>(), py::list()};
  }
}

}  // namespace

TEST(Unpack, AgreesWithTheHost) {
  const char* cases[] = {
      "[1, 2.5, 'x', None, 5, 6]",  // the direct paths
      "(1, 2, 3, 4, 5, 6)",
      "[1, 2, 3, 4, 5]",  // too few, too many, none
      "(1, 2, 3, 4, 5, 6, 7)",
      "[]",
      "iter(range(6))",  // iterated
      "iter(range(9))",
      "range(3)",
      "'abcdef'",
      "'abcdefg'",
      "Seq()",  // the old sequence protocol
      "{'a': 1, 'b': 2}",
      "5",  // not iterable
      "None",
      "1.5",
      "failing()",  // the iterator's own error
  };
  // Each side evaluates the expression for itself: an iterator shared by both would reach the
  // second one already used up.
  for (const char* expr : cases) {
    Outcome want = host_unpack(expr);
    Outcome got = native_unpack(expr);
    EXPECT_EQ(got.error, want.error) << expr;
    // The wanted text comes from the running interpreter, so the test follows its wording of the
    // counts.
    EXPECT_EQ(got.text, want.text) << expr;
    EXPECT_TRUE(got.values.equal(want.values)) << expr;
  }
}

TEST(Unpack, ReadsTheIteratorOnePastTheCountOnly) {
  py::dict g;
  py::exec("import itertools\nsource = itertools.count()\n", g);
  py::object source = g["source"];
  try {
    qn::unpack<6>(source);
    FAIL();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
  }
  // The six names take 0 to 5, and reading 6 proves there are too many, so the next value is 7.
  // Reading on to count the rest would never end with this source.
  EXPECT_EQ(source.attr("__next__")().cast<int>(), 7);
}

TEST(Dates, TodayFollowsThePinnedClockInTheZone) {
  struct Case {
    int64_t epoch_us;
    const char* zone;
    const char* want;
  };
  // At -1, a microsecond before 1970, dividing toward zero would give 1970-01-01 instead of the
  // day before. The last case is the first day Python's date can hold.
  const Case cases[] = {
      {1761004799999999, "UTC", "2025-10-20"},  // the last microsecond of a UTC day
      {1761004800000000, "UTC", "2025-10-21"},
      {1760986800000000, "UTC", "2025-10-20"},  // 19:00 UTC is past midnight in Karachi
      {1760986800000000, "Asia/Karachi", "2025-10-21"},
      {-1, "UTC", "1969-12-31"},
      {-62135596800000000, "UTC", "0001-01-01"},
  };
  for (const auto& c : cases) {
    qn::pin_clock(c.epoch_us);
    std::string got = qn::date_isoformat(qn::today(c.zone));
    // The pin is lifted before the checks; date_of below takes its time as an argument and needs
    // none.
    qn::pin_clock(std::nullopt);
    EXPECT_EQ(got, c.want) << c.epoch_us << " " << c.zone;
    // Adding a timedelta keeps the microseconds whole, where fromtimestamp would take them as a
    // fraction in a float.
    py::object host = eval("datetime.datetime.fromtimestamp(0, datetime.timezone.utc)")
                          .attr("__add__")(eval("datetime.timedelta")(0, 0, c.epoch_us))
                          .attr("astimezone")(eval("zoneinfo.ZoneInfo")(c.zone))
                          .attr("date")();
    EXPECT_TRUE(qn::date_to_py(qn::date_of(c.epoch_us, c.zone)).equal(host)) << c.epoch_us;
    EXPECT_EQ(py::str(host.attr("isoformat")()).cast<std::string>(), got);
  }
}

TEST(Dates, RealDateValues) {
  py::object d = qn::date_to_py({2024, 2, 29});
  // The type itself is compared, since a datetime is also an instance of date.
  EXPECT_TRUE(py::type::of(d).is(eval("datetime.date")));
  EXPECT_TRUE(d.equal(eval("datetime.date(2024, 2, 29)")));
  try {
    // 2023 is no leap year, so the conversion fails with the ValueError of Python's date.
    qn::date_to_py({2023, 2, 29});
    FAIL();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
    EXPECT_EQ(py::str(e.value()).cast<std::string>(), "day is out of range for month");
  }
}
