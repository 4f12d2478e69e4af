// The Python 3.10 fromisoformat grammar. The host is 3.11, which accepts
// more; where both accept a text the results must be equal, and the texts
// only 3.11 accepts must be rejected here with 3.10's message.
#include <gtest/gtest.h>

#include "datetime_oracle.hpp"
#include "qorvex/native/datetime.hpp"

namespace qn = qorvex::native;
namespace py = pybind11;
using datetime_oracle::rng;

namespace {

// Holds the native readers of ISO date, time and datetime text to two standards: the results of
// the interpreter the tests run in, and fixed error texts where the grammars part. A text can go
// in through the C++ parse, which gives an optional set of fields and checks shape only, or
// through the Python-facing call, which gives an object or raises. error_of turns the outcome of a
// Python call into a string, so both sides compare as text. Tables of known cases come first for
// datetimes, then random texts judged by a regular expression and a round trip of isoformat
// output, then the time-only reader.
py::object host_fromisoformat() { return py::module_::import("datetime").attr("datetime").attr("fromisoformat"); }

// The error text of a Python call, or "" when it returns.
std::string error_of(const std::function<py::object()>& call, py::object* result = nullptr) {
  // Only Python errors are caught here. Any other C++ exception leaves the helper and fails the
  // test that called it.
  try {
    py::object r = call();
    // Written only when the call returns. After a raise the caller's object is still null, so
    // callers assert an empty error text before they use it.
    if (result) *result = r;
    return "";
  } catch (py::error_already_set& e) {
    // The type name is part of the text, so a TypeError with the right words does not pass for a
    // ValueError, as in "ValueError: Invalid isoformat string: '2024'".
    return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
  }
}

// Gives the Python quoting of a text, which is how the error messages show it. The length is
// passed on, so an embedded NUL survives, and the steal takes over the new reference that the
// decoder returns. The bytes must be valid UTF-8.
std::string repr(const std::string& s) {
  return py::repr(py::reinterpret_steal<py::str>(
                      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict")))
      .cast<std::string>();
}

}  // namespace

// Texts 3.11 reads and 3.10 refuses.
TEST(FromIsoformat310, RejectsWhatOnlyNewerPythonsAccept) {
  // Shapes that divide the two grammars: basic dates and times without separators, week dates, Z,
  // a comma before the fraction, fractions of other than three or six digits, offsets without a
  // colon or minutes, and an offset fraction of three digits.
  const char* texts[] = {
      "2024-01-01T10:00:00Z",     "20240101",                  "2024-01-01T10:00:00.1",
      "2024-W01-1",               "2024-W01",                  "2024W011", "2024-W01-1T10:00", "2024-01-01T10:00:00-0330", "2024-01-01T10:00:00.5+05:00",
      "2024-01-01T10:00:00,123",  "2024-01-01T10:00:00.1234",  "2024-01-01T10:00:00.1234567",
      "2024-01-01T1000",          "2024-01-01T100000",         "2024-01-01T10:00:00+0500",
      "2024-01-01T10:00:00+05",      "20240101T100000",
      "2024-01-01T10:00:00.12",   "2024-01-01T10:00:00+05:00:00.123",
      "2024-01-01T10:00Z",        "2024-01-01T10:00:00.000Z",
  };
  for (const char* t : texts) {
    // Proves that the entry belongs in this table. If the host refused it too, the text would say
    // nothing about the difference between versions.
    ASSERT_EQ(error_of([&] { return host_fromisoformat()(t); }), "") << "3.11 should accept " << t;
    EXPECT_FALSE(qn::parse_isoformat_310(t)) << t;
    // The host has no error to compare with here, since it accepts the text, so the expected
    // message is spelled out.
    EXPECT_EQ(error_of([&] { return qn::fromisoformat_310_py(py::str(t)); }),
              "ValueError: Invalid isoformat string: " + repr(t));
  }
}

TEST(FromIsoformat310, RejectsMalformedTexts) {
  const std::string texts[] = {
      "", "2024", "2024-01", "2024-1-01", "2024-01-1", "2024/01/01", "2024-01-01T", "2024-01-01T1",
      "2024-01-01T10:", "2024-01-01T10:0", "2024-01-01T10:00:", "2024-01-01T10:00:0",
      "2024-01-01T10:00:00.", "2024-01-01T10:00:00.12345", "2024-01-01T10x", "2024-01-01T10:00x",
      "2024-01-01T10:00:00+5:00", "2024-01-01T10:00:00+05:0", "2024-01-01T10:00:00+05:00:",
      "2024-01-01T10:00:00+05:00+01", "2024-01-01T10:00:00-", "2024-01-01T+05:00", "2024-01-01T10\u00e9+05:00",
      "2024-01-01T10:00:00 ", " 2024-01-01", "2024-01-01 ", "\uff12024-01-01", "2024-01-01T10:00:00.123456789",
      "2024-01-01T10.12", "2024-01-01T10:00:00.12a", "2024-001", "2024-01-01T10:00:00z", std::string("2024-01-01T1\0", 13),
  };
  for (const auto& t : texts) {
    EXPECT_FALSE(qn::parse_isoformat_310(t)) << repr(t);
    EXPECT_EQ(error_of([&] { return qn::fromisoformat_310_py(py::str(t)); }),
              "ValueError: Invalid isoformat string: " + repr(t));
  }
}

// Texts 3.10 reads, compared with what the host makes of them (the host's
// reader descends from the same one and keeps its quirks).
TEST(FromIsoformat310, AcceptedTextsEqualTheHost) {
  // Any character may stand between date and time, even '+': in "2024-01-01+10:30" the sign is the
  // separator and 10:30 is the time, not an offset. The entry of length 14 ends in a NUL, which is
  // accepted as a stray character after the hour.
  const std::string texts[] = {
      "2024-01-01", "2024-01-01T10", "2024-01-01T10:30", "2024-01-01T10:30:45", "2024-01-01T10:30:45.123",
      "2024-01-01T10:30:45.123456", "2024-01-01 10:30:45+05:00", "2024-01-01T10:30:45-03:30",
      "2024-01-01T10:30:45+05:00:30", "2024-01-01T10:30:45+05:00:30.123456", "2024-01-01\u00e910:30",
      "2024-01-01\u200310:30", "2024-01-01\U0001F600" "10:30", "2024-01-01X10:30", "2024-01-01+10:30",
      "2024-01-01T10+05:00", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00-00:00", "9999-12-31T23:59:59.999999",
      "0001-01-01T00:00", "2024-02-29T12:00",
      // the quirks of 3.10's reader: one stray character before an offset,
      // a fraction after any component, ':' before the fraction after
      // seconds, ':' before the offset's microseconds, a zero offset with a
      // fraction read as UTC, minutes of an offset not range checked
      "2024-01-01T10:+05:00", "2024-01-01T10x+05:00", "2024-01-01T10:00:00 +05:00", "2024-01-01T10:00.+05:00",
      "2024-01-01T10.123", "2024-01-01T10:30.123456", "2024-01-01T10:00:00:123", "2024-01-01T10:00:00:123456",
      "2024-01-01T10:00:00+05:00:00:123456", "2024-01-01T00:00:00+00:00:00.500000", "2024-01-01T00:00+05:99",
      std::string("2024-01-01T10\0", 14), "2024-01-01T10:00:00+23:59:59.999999",
  };
  for (const auto& t : texts) {
    // Decoded once with its length, so that a NUL is kept and both readers get the same object.
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(t.data(), t.size(), "strict"));
    py::object want, got;
    ASSERT_EQ(error_of([&] { return host_fromisoformat()(text); }, &want), "") << repr(t);
    ASSERT_EQ(error_of([&] { return qn::fromisoformat_310_py(text); }, &got), "") << repr(t);
    EXPECT_TRUE(got.equal(want)) << repr(t);
    // Equality of aware datetimes compares instants, so 10:00+05:00 equals 05:00+00:00. The repr
    // also holds the wall fields and the tzinfo to the host's.
    EXPECT_EQ(py::repr(got).cast<std::string>(), py::repr(want).cast<std::string>()) << repr(t);
    EXPECT_TRUE(qn::parse_isoformat_310(t)) << repr(t);
  }
  // A zero offset is the timezone.utc singleton, as 3.10 gives it.
  py::object utc = py::module_::import("datetime").attr("timezone").attr("utc");
  EXPECT_TRUE(py::object(qn::fromisoformat_310_py(py::str("2024-01-01T00:00+00:00")).attr("tzinfo")).is(utc));
}

TEST(FromIsoformat310, OutOfRangeFieldsRaiseTheConstructorsErrors) {
  // Each text has a good shape but a field out of range. The last one has two, month 13 and an
  // offset of 24 hours, and so fixes which of them is reported.
  const char* texts[] = {"0000-01-01",          "2024-13-01",           "2024-00-10",
                         "2024-02-30",          "2023-02-29",           "2024-01-01T24:00",
                         "2024-01-01T10:60",    "2024-01-01T10:00:60",  "2024-01-01T00:00+24:00",
                         "2024-01-01T00:00-24:00", "2024-01-01T00:00+99:99", "2024-13-01T00:00+24:00"};
  for (const char* t : texts) {
    // The expected words come from the host, so the native text has to follow the constructors of
    // the interpreter in use.
    const std::string want = error_of([&] { return host_fromisoformat()(t); });
    ASSERT_NE(want, "") << t;
    EXPECT_EQ(error_of([&] { return qn::fromisoformat_310_py(py::str(t)); }), want) << t;
    // The parse must succeed even for month 13. Shape and range are separate steps, and a caller
    // of the parse alone has to ask iso_range_error before it trusts the fields.
    const auto parsed = qn::parse_isoformat_310(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_EQ("ValueError: " + qn::iso_range_error(*parsed), want) << t;
  }
  // An empty string means that the fields are in range. 29 February passes in 2024, while the
  // table above has it refused for 2023.
  EXPECT_EQ(qn::iso_range_error(*qn::parse_isoformat_310("2024-02-29T23:59:59.999999+05:00")), "");
}

TEST(FromIsoformat310, ArgumentsThatAreNotText) {
  EXPECT_EQ(error_of([] { return qn::fromisoformat_310_py(py::int_(20240101)); }),
            "TypeError: fromisoformat: argument must be str");
  // The bytes spell a valid date and are still refused: the type decides, not the content.
  EXPECT_EQ(error_of([] { return qn::date_fromisoformat_310_py(py::bytes("2024-01-01")); }),
            "TypeError: fromisoformat: argument must be str");
  // A lone surrogate has no UTF-8: an invalid string, not an encoding error.
  py::object s = py::eval("'2024-01-01T10:00\\udc80'");
  EXPECT_EQ(error_of([&] { return qn::fromisoformat_310_py(s); }),
            "ValueError: Invalid isoformat string: '2024-01-01T10:00\\udc80'");
  py::object sep = py::eval("'2024-01-01\\udc8010:00'");
  EXPECT_EQ(error_of([&] { return qn::fromisoformat_310_py(sep); }),
            "ValueError: Invalid isoformat string: '2024-01-01\\udc8010:00'");
}

TEST(DateFromIsoformat310, ExactlyTenCharacters) {
  py::object host = py::module_::import("datetime").attr("date").attr("fromisoformat");
  for (const char* t : {"2024-01-01", "0001-01-01", "9999-12-31", "2024-02-29"}) {
    EXPECT_TRUE(qn::date_fromisoformat_310_py(py::str(t)).equal(host(t))) << t;
  }
  // "2024-W01-1" is also ten characters long, so the length alone cannot be the test; the digits
  // and dashes must be in their places. A full datetime text is refused as well, not cut down to
  // its date.
  for (const char* t : {"20240101", "2024-W01-1", "2024-001", "2024-01-01T00:00", "2024-01-01 ", "2024-1-1"}) {
    EXPECT_EQ(error_of([&] { return qn::date_fromisoformat_310_py(py::str(t)); }),
              "ValueError: Invalid isoformat string: " + repr(t))
        << t;
  }
  EXPECT_EQ(error_of([&] { return qn::date_fromisoformat_310_py(py::str("2024-02-30")); }),
            error_of([&] { return host(py::str("2024-02-30")); }));
}

// Random texts from pieces of every shape, judged by an independent
// statement of 3.10's language (a regular expression); where the text is
// accepted and the host reads it too, the results must be equal.
TEST(FromIsoformat310, RandomTextsFollowTheLanguage) {
  py::dict g;
  // A_END is a time that ends the text, A_OFF one that an offset must follow, and only A_OFF
  // allows a stray character. So "2024-03-15T10x+05:00" matches as date, T, "10x" and offset,
  // while "2024-03-15T10x" does not match. re.S lets a newline be the separator. The dict serves
  // as the globals of accepted, which looks up LANG there at each call.
  py::exec(R"PY(
import re
F = r'(?:[0-9]{3}|[0-9]{6})'
STRAY = r'[\x01-\x2a\x2c\x2e-\x7f]'          # one ASCII character, not '+' or '-'
A_END = r'[0-9]{2}(?::[0-9]{2}(?::[0-9]{2}(?:[:.]' + F + r')?|\.' + F + r')?|\.' + F + r')?'
A_OFF = (r'[0-9]{2}(?:' + STRAY + r'|:[0-9]{2}(?:' + STRAY + r'|:[0-9]{2}(?:' + STRAY + r'|[:.]' + F +
         r')?|\.' + F + r')?|\.' + F + r')?')
OFF = r'[+-][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:[:.][0-9]{6})?)?'
LANG = re.compile(r'[0-9]{4}-[0-9]{2}-[0-9]{2}(?:.(?:' + A_END + r'|' + A_OFF + OFF + r'))?', re.S)
def accepted(s):
    return LANG.fullmatch(s) is not None
)PY",
           g);
  py::object accepted = g["accepted"];
  // Only the first two have the shape of the grammar. The others must be refused whatever follows
  // them.
  const std::vector<std::string> dates = {"2024-03-15", "1999-12-31", "2024-3-15", "20240315", "2024-W11-5"};
  // With the empty separator the first character of the next piece takes that place, or, with no
  // pieces, the bare date is left and must be accepted.
  const std::vector<std::string> seps = {"T", " ", "x", "\u00e9", "+", ":", ""};
  const std::vector<std::string> pieces = {"10", "07", "1", ":", ":30", ":3", ".", ".1", ".12", ".123", ".1234",
                                           ".123456", ".1234567", ",123", "Z", "z", "+05:00", "-03:30", "+0500",
                                           "+05", "+05:00:30", "+05:00:30.123456", "+05:00:30.123", ":45", " ",
                                           "x", "+", "-", "00", "59"};
  // Both ends of these distributions are included, hence the size less one.
  std::uniform_int_distribution<size_t> pd(0, dates.size() - 1), ps(0, seps.size() - 1), pp(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 6);
  int agreed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = dates[pd(rng())] + seps[ps(rng())];
    for (int n = count(rng()); n > 0; --n) t += pieces[pp(rng())];
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(t.data(), t.size(), "strict"));
    const bool want = accepted(text).cast<bool>();
    const auto parsed = qn::parse_isoformat_310(t);
    ASSERT_EQ(parsed.has_value(), want) << repr(t);
    // The expression knows shapes, not ranges: hour 59 matches it. Such texts have been checked
    // for acceptance by now and have no value to compare.
    if (!parsed || !qn::iso_range_error(*parsed).empty()) continue;
    py::object host;
    if (!error_of([&] { return host_fromisoformat()(text); }, &host).empty()) continue;
    ASSERT_TRUE(qn::fromisoformat_310_py(text).equal(host)) << repr(t);
    ++agreed;
  }
  // Guards against a loop that passes because the two skips above left almost nothing to compare.
  EXPECT_GT(agreed, 200);
}

// Every text isoformat writes is read back to the same datetime.
TEST(FromIsoformat310, ReadsEveryIsoformatOutput) {
  py::dict g;
  // Adds whole microseconds to the epoch, so no float rounding enters, then moves to the offset. A
  // naive result keeps the wall fields and drops the tzinfo.
  py::exec(R"PY(
from datetime import datetime, timedelta, timezone
def make(e, off_us, naive):
    tz = timezone(timedelta(microseconds=off_us))
    d = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=e)
    d = d.astimezone(tz)
    return d.replace(tzinfo=None) if naive else d
)PY",
           g);
  py::object make = g["make"];
  // One day is kept free at each end. An offset is shorter than 24 hours, so the local time stays
  // within the years 1 to 9999.
  std::uniform_int_distribution<int64_t> epochs(qn::civil_to_us({1, 1, 2}), qn::civil_to_us({9999, 12, 30}));
  // The limit is one microsecond short of 24 hours, the largest offset timezone accepts.
  std::uniform_int_distribution<int64_t> offsets(-86399999999, 86399999999);
  const char* specs[] = {"auto", "hours", "minutes", "seconds", "milliseconds", "microseconds"};
  const char* seps[] = {"T", " ", "\u00e9", "\U0001F600"};
  for (int i = 0; i < 4000; ++i) {
    int64_t off = offsets(rng());
    // Whole minutes toward zero: rounding down could reach -24 hours, which no offset is.
    if (i % 3 == 0) off -= off % (60 * qn::kMicrosPerSecond);
    py::object dt = make(epochs(rng()), off, i % 4 == 0);
    // A coarse timespec cuts fields off: 10:30:45 under "hours" is written as 10 and reads back as
    // 10:00. For this reason the result is compared with the host's reading of the text and not
    // with dt.
    const std::string text = dt.attr("isoformat")(seps[i % 4], specs[i % 6]).cast<std::string>();
    py::object back = qn::fromisoformat_310_py(py::str(text));
    py::object host = host_fromisoformat()(text);
    ASSERT_TRUE(back.equal(host)) << text;
    ASSERT_EQ(py::repr(back).cast<std::string>(), py::repr(host).cast<std::string>()) << text;
  }
}

// time.fromisoformat: the time part of the same grammar on its own.
TEST(TimeFromIsoformat310, AcceptedTextsEqualTheHost) {
  py::object host = py::module_::import("datetime").attr("time").attr("fromisoformat");
  // Offset minutes above 59 are simply added: +05:99 is 5 * 60 + 99 = 399 minutes, or 6:39, which
  // is still under 24 hours and so accepted.
  const std::string texts[] = {
      "14", "14:30", "14:30:15", "14:30:15.123", "14:30:15.123456", "14:30+05:00", "14:30:15-03:30",
      "00:00+00:00", "23:59:59.999999+23:59:59.999999", "14:30:15+05:00:30.123456", "14.123", "14:30.123456",
      // quirks of 3.10's reader, kept: a stray character before the offset,
      // ':' before the fraction, minutes of an offset not range checked
      "14x+05:00", "14:30:15:123", "00:00+05:99", std::string("14\0", 3),
  };
  for (const auto& t : texts) {
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(t.data(), t.size(), "strict"));
    py::object want, got;
    ASSERT_EQ(error_of([&] { return host(text); }, &want), "") << repr(t);
    qn::IsoTime parsed;
    // The optional second argument hands out the parsed fields beside the Python object, so one
    // call can be checked both ways.
    ASSERT_EQ(error_of([&] { return qn::time_fromisoformat_310_py(text, &parsed); }, &got), "") << repr(t);
    EXPECT_EQ(py::repr(got).cast<std::string>(), py::repr(want).cast<std::string>()) << repr(t);
    // The count is of the wall clock and leaves the offset out: 14:30:15.123 gives 52215123000,
    // and 14:30+05:00 gives 52200000000 and not the time in UTC.
    EXPECT_EQ(parsed.us_of_day(), ((want.attr("hour").cast<int64_t>() * 60 + want.attr("minute").cast<int64_t>()) * 60 +
                                   want.attr("second").cast<int64_t>()) * qn::kMicrosPerSecond +
                                      want.attr("microsecond").cast<int64_t>())
        << repr(t);
  }
  // A zero offset, whatever its fraction, is the timezone.utc singleton.
  py::object utc = py::module_::import("datetime").attr("timezone").attr("utc");
  for (const char* t : {"10:00+00:00", "10:00-00:00", "10:00+00:00:00.500000"}) {
    EXPECT_TRUE(py::object(qn::time_fromisoformat_310_py(py::str(t)).attr("tzinfo")).is(utc)) << t;
  }
}

TEST(TimeFromIsoformat310, RejectsWhatOnlyNewerPythonsAcceptAndMalformedTexts) {
  py::object host = py::module_::import("datetime").attr("time").attr("fromisoformat");
  // The leading T is a form the newer time reader takes; here the text must begin with the hour.
  const char* newer[] = {"1430", "T14:30", "14:30Z", "14:30:00.1234", "143015", "14:30:00,123", "14:30+0500",
                         "14:30+05"};
  for (const char* t : newer) {
    ASSERT_EQ(error_of([&] { return host(t); }), "") << "3.11 should accept " << t;
    EXPECT_FALSE(qn::parse_time_isoformat_310(t)) << t;
  }
  // The last entry is a good datetime text: the time reader does not look past a date. "+05:00"
  // shows that an offset needs a time before it.
  const char* malformed[] = {"", "2:30", "14:3", "14:", "14:30:", "14:30:00.", "14:30:00.12345", "14:30 ",
                             " 14:30", "14:30+5:00", "14:30+05:00:", "14:30-", "+05:00", "2024-01-01T14:30"};
  for (const char* t : malformed) {
    EXPECT_FALSE(qn::parse_time_isoformat_310(t)) << t;
    EXPECT_EQ(error_of([&] { return qn::time_fromisoformat_310_py(py::str(t)); }),
              "ValueError: Invalid isoformat string: " + repr(t));
  }
  EXPECT_EQ(error_of([] { return qn::time_fromisoformat_310_py(py::int_(1430)); }),
            "TypeError: fromisoformat: argument must be str");
  py::object s = py::eval("'14:30\\udc80'");
  EXPECT_EQ(error_of([&] { return qn::time_fromisoformat_310_py(s); }),
            "ValueError: Invalid isoformat string: '14:30\\udc80'");
}

TEST(TimeFromIsoformat310, OutOfRangeFieldsRaiseTheConstructorsErrors) {
  py::object host = py::module_::import("datetime").attr("time").attr("fromisoformat");
  // An offset of exactly 24 hours is out of range on either side of zero, as is 99:99.
  for (const char* t : {"24:00", "10:60", "10:00:60", "00:00+24:00", "00:00-24:00", "00:00+99:99"}) {
    const std::string want = error_of([&] { return host(t); });
    ASSERT_NE(want, "") << t;
    EXPECT_EQ(error_of([&] { return qn::time_fromisoformat_310_py(py::str(t)); }), want) << t;
  }
}
