// The stores' helpers: the schema made in one transaction, statements and
// queries on a connection of their own (on real files), and at the boundary,
// against the host: the Python lock held for a scope, enumeration values, ISO
// texts of date-times, the UTC clock text.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/store_support.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// Each call runs the class definitions again in a new scope, so Side from one call and Side from
// another are different classes with equal values.
py::object eval(const char* expr) {
  py::dict scope;
  py::exec("import datetime, enum, threading\n"
           "class Side(str, enum.Enum):\n    BUY = 'buy'\n"
           "class Level(enum.Enum):\n    HIGH = 3\n",
           scope);
  return py::eval(expr, scope);
}

// Gives the class name of the Python error f raises, or the empty text when f returns; a C++
// exception of another kind passes through to the test.
std::string python_error(const std::function<void()>& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    return e.type().attr("__name__").cast<std::string>();
  }
  return "";
}

TEST(StoreSupport, HeldLockReleasesOnEveryPath) {
  py::object lock = py::module_::import("threading").attr("Lock")();
  {
    nv::HeldLock held(lock);
    EXPECT_TRUE(lock.attr("locked")().cast<bool>());
  }
  EXPECT_FALSE(lock.attr("locked")().cast<bool>());
  try {
    nv::HeldLock held(lock);
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  // Unwinding has run the destructor before the handler above was entered, so the lock is already
  // free here.
  EXPECT_FALSE(lock.attr("locked")().cast<bool>());
  // A Python error raised inside the scope survives the release.
  EXPECT_EQ(python_error([&] {
              nv::HeldLock held(lock);
              py::eval("1 / 0");
            }),
            "ZeroDivisionError");
  EXPECT_FALSE(lock.attr("locked")().cast<bool>());
  // An int is no lock: the failed attribute lookup comes out of the constructor, so nothing was
  // acquired.
  EXPECT_EQ(python_error([] { nv::HeldLock held(py::int_(1)); }), "AttributeError");
}

TEST(StoreSupport, EnumValue) {
  EXPECT_EQ(nv::enum_value(eval("Side.BUY")).cast<std::string>(), "buy");
  EXPECT_TRUE(py::isinstance<py::str>(nv::enum_value(eval("Side.BUY"))));
  // A plain str comes back as its own text although it has no value attribute; the int 5 below has
  // none either and is an error.
  EXPECT_EQ(nv::enum_value(py::str("sell")).cast<std::string>(), "sell");
  EXPECT_EQ(nv::enum_value(eval("Level.HIGH")).cast<int>(), 3);
  EXPECT_EQ(python_error([] { nv::enum_value(py::int_(5)); }), "AttributeError");
}

TEST(StoreSupport, IsoTextIsTheHostsIsoformat) {
  // The cases cover what varies in isoformat: the fraction shows only when it is not zero (4
  // microseconds give .000004), the offset is absent, +00:00, +05:00 or -03:30, and a plain date
  // has no time part.
  for (const char* expr :
       {"datetime.datetime(2024, 3, 5, 10, 15)", "datetime.datetime(2024, 3, 5, 10, 15, 0, 250000, datetime.timezone.utc)",
        "datetime.datetime(2024, 3, 5, 15, 15, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))",
        "datetime.datetime(2024, 3, 5, 1, 2, 3, 4, datetime.timezone(-datetime.timedelta(hours=3, minutes=30)))",
        "datetime.date(2024, 3, 5)"}) {
    py::object dt = eval(expr);
    EXPECT_EQ(nv::iso_text(dt), dt.attr("isoformat")().cast<std::string>()) << expr;
  }
  EXPECT_EQ(python_error([] { nv::iso_text(py::str("2024-03-05")); }), "AttributeError");
  EXPECT_EQ(python_error([] { nv::iso_text(py::none()); }), "AttributeError");
}

TEST(StoreSupport, UtcNowTextFollowsThePinnedClock) {
  nv::pin_clock(1'709'633'700'250'000);  // 2024-03-05T10:15:00.25 UTC
  EXPECT_EQ(nv::utc_now_text(), "2024-03-05T10:15:00.250000+00:00");
  // Without a fraction the decimals are dropped altogether, so these texts differ in length and
  // the offset has no fixed column.
  nv::pin_clock(1'709'633'700'000'000);
  EXPECT_EQ(nv::utc_now_text(), "2024-03-05T10:15:00+00:00");
  // The pin outlives the call that set it, so it is lifted before other tests ask the time; EXPECT
  // lets a mismatch above still reach this line.
  nv::pin_clock(std::nullopt);
}

struct StoreFile {
  std::string dir, path;
  StoreFile() {
    // mkdtemp writes the final name over the six X's, so it needs a buffer it may change; dir
    // copies the result before tmpl is gone.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qorvex-store-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/s.db";
  }
  ~StoreFile() { std::filesystem::remove_all(dir); }
};

TEST(StoreSupport, SchemaStatementsAndQueriesEachOnTheirOwnConnection) {
  StoreFile f;
  const char* const schema[] = {"CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v INTEGER)",
                                "CREATE INDEX IF NOT EXISTS idx_v ON t (v)"};
  // Each helper gets a path instead of a connection, so one call sees what another wrote only
  // through the file; a database in memory would not last from call to call.
  nv::create_tables(f.path, schema);
  nv::create_tables(f.path, schema);  // again: nothing changes
  EXPECT_EQ(nv::execute_once(f.path, "INSERT INTO t VALUES (?, ?)", {nv::sqlite::Value("a"), nv::sqlite::Value(1)}), 1);
  const nv::sqlite::Value row[] = {nv::sqlite::Value("b"), nv::sqlite::Value(2)};
  // Both inserts give 1, the count of rows changed; a row id would be 2 by now.
  EXPECT_EQ(nv::execute_once(f.path, "INSERT INTO t VALUES (?, ?)", row), 1);
  EXPECT_EQ(nv::query_once(f.path, "SELECT k FROM t ORDER BY v").size(), 2u);
  EXPECT_EQ(nv::query_one_once(f.path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_v'")->at(0).integer(), 1);
  // No row has v = 9, so the result is empty, while the COUNT above has a row whatever it finds
  // and can be dereferenced.
  EXPECT_FALSE(nv::query_one_once(f.path, "SELECT k FROM t WHERE v = ?", {nv::sqlite::Value(9)}));
  // A schema that fails part way leaves no part of it behind.
  EXPECT_THROW(nv::create_tables(f.path, {"CREATE TABLE u (x)", "CREATE TABLE t (y)"}), nv::sqlite::SqliteError);
  // u was already created when the second statement failed on the existing t; SQLite rolls back
  // schema changes too, so u is gone.
  EXPECT_FALSE(nv::query_one_once(f.path, "SELECT name FROM sqlite_master WHERE name = 'u'"));
}

}  // namespace
