// The SQLite layer against the host's sqlite3 module: the same SQL failure
// raises the same class with the same message, and values come back the same.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/sqlite.hpp"

namespace py = pybind11;
namespace qs = qorvex::native::sqlite;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fresh directory for one test, removed with its contents at the end of the scope. Tests declare
// it before their connections, so that it is destroyed after they have closed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qorvex-sqlite-XXXXXX").string();
    // mkdtemp creates the directory and writes the chosen name over the X's, so it needs a
    // writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

struct Outcome {
  std::string type;  // "" when nothing was raised
  std::string message;
};

// The Python error a C++ failure becomes at the boundary.
Outcome python_outcome(const std::function<void()>& f) {
  // Two levels are needed because a handler does not catch what a sibling handler throws: the
  // inner one turns SqliteError into a Python error and the outer one reads it. Python errors
  // raised directly by f, such as those of from_python, reach the outer one as well.
  try {
    try {
      f();
    } catch (const qs::SqliteError& e) {
      qs::raise_sqlite_error(e);
    }
  } catch (py::error_already_set& e) {
    // The qualified name leaves out the module, as run() in host() does, so both sides say
    // "OperationalError".
    return {e.type().attr("__qualname__").cast<std::string>(), py::str(e.value()).cast<std::string>()};
  }
  return {};
}

py::dict host() {
  py::dict scope;
  // isolation_level=None keeps the module from opening transactions of its own, and 0.02 seconds
  // equals the 20ms used on the C++ side. The connection is closed even after a failure, so it
  // holds no lock when the C++ side opens the same file.
  py::exec(R"PY(
import sqlite3
def run(path, setup, sql, params, uri=False):
    db = None
    try:
        db = sqlite3.connect(path, timeout=0.02, isolation_level=None, uri=uri)
        for s in setup:
            db.execute(s)
        db.execute(sql, params)
        return ("", "")
    except Exception as e:
        return (type(e).__qualname__, str(e))
    finally:
        if db is not None:
            db.close()
)PY", scope);
  return scope;
}

// Runs on the host's and on our connection for each case, always on the same file, hence IF NOT
// EXISTS and OR IGNORE. The foreign_keys setting belongs to a connection and not to the file, so
// it must be sent each time.
const std::vector<std::string> kSchema = {
    "PRAGMA foreign_keys = ON",
    "CREATE TABLE IF NOT EXISTS parent(id INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b TEXT NOT NULL UNIQUE, c REAL CHECK (c >= 0),"
    " p INTEGER REFERENCES parent(id))",
    "CREATE TRIGGER IF NOT EXISTS guard BEFORE DELETE ON t WHEN old.b = 'kept'"
    " BEGIN SELECT RAISE(ABORT, 'row is kept'); END",
    "INSERT OR IGNORE INTO t(a, b, c) VALUES (1, 'kept', 1.0)",
};

}  // namespace

TEST(Sqlite, FailuresMatchTheHost) {
  TempDir dir;
  struct Case {
    std::string sql;
    std::vector<qs::Value> params;
    py::tuple host_params;
  };
  // The inserts break, in turn, UNIQUE, the primary key, NOT NULL, CHECK, the integer key's type
  // and the foreign key; the DELETE meets the trigger. abs() of the smallest integer overflows.
  // Two cases have the wrong number of parameters. The last two succeed and show that a trailing
  // comment is not a second statement. As no case changes the table, they do not affect one
  // another.
  std::vector<Case> cases = {
      {"INSERT INTO t(a, b, c) VALUES (?, ?, ?)", {2, "kept", 1.0}, py::make_tuple(2, "kept", 1.0)},
      {"INSERT INTO t(a, b, c) VALUES (?, ?, ?)", {1, "other", 1.0}, py::make_tuple(1, "other", 1.0)},
      {"INSERT INTO t(a, b, c) VALUES (?, ?, ?)", {3, nullptr, 1.0}, py::make_tuple(3, py::none(), 1.0)},
      {"INSERT INTO t(a, b, c) VALUES (?, ?, ?)", {4, "neg", -1.0}, py::make_tuple(4, "neg", -1.0)},
      {"INSERT INTO t(a, b, c) VALUES (?, ?, ?)", {"abc", "mismatch", 1.0},
       py::make_tuple("abc", "mismatch", 1.0)},
      {"INSERT INTO t(a, b, c, p) VALUES (?, ?, ?, ?)", {5, "orphan", 1.0, 99},
       py::make_tuple(5, "orphan", 1.0, 99)},
      {"DELETE FROM t WHERE b = ?", {"kept"}, py::make_tuple("kept")},
      {"SELECT * FROM missing", {}, py::make_tuple()},
      {"SELEC 1", {}, py::make_tuple()},
      {"SELECT abs(-9223372036854775807 - 1)", {}, py::make_tuple()},
      {"SELECT no_such_function(1)", {}, py::make_tuple()},
      {"INSERT INTO t(a, b, c) VALUES (?, ?, ?)", {7, "short"}, py::make_tuple(7, "short")},
      {"SELECT ?", {1, 2}, py::make_tuple(1, 2)},
      {"SELECT 1 -- a comment", {}, py::make_tuple()},
      {"SELECT 1; /* c */ ", {}, py::make_tuple()},
  };
  std::string path = dir.file("errors.db");
  py::dict h = host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    py::tuple expected = h["run"](path, py::cast(kSchema), c.sql, c.host_params);
    // The connection lives inside the lambda, so it is closed before the next case lets the host
    // open the file.
    Outcome ours = python_outcome([&] {
      qs::Connection db(path, 20ms);
      for (const auto& s : kSchema) db.execute(s);
      db.execute(c.sql, c.params);
    });
    EXPECT_EQ(ours.type, expected[0].cast<std::string>());
    EXPECT_EQ(ours.message, expected[1].cast<std::string>());
  }
}

TEST(Sqlite, FileFailuresMatchTheHost) {
  TempDir dir;
  py::dict h = host();
  {
    // The inner scope closes the stream and so writes the bytes out before the file is opened as a
    // database. 4096 x's do not form a valid SQLite header.
    std::ofstream junk(dir.file("junk.db"));
    junk << std::string(4096, 'x');
  }
  {
    // The file must exist with its table first, since the mode=ro case can neither create it nor
    // write to it.
    qs::Connection db(dir.file("ro.db"), 20ms);
    db.execute("CREATE TABLE k(v)");
  }
  struct Case {
    std::string path;
    bool uri;
    std::string sql;
  };
  std::vector<Case> cases = {
      {dir.file("no/such/dir/x.db"), false, "SELECT 1"},
      {dir.file("junk.db"), false, "SELECT * FROM sqlite_master"},
      {"file:" + dir.file("ro.db") + "?mode=ro", true, "INSERT INTO k VALUES (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    py::tuple expected = h["run"](c.path, py::list(), c.sql, py::tuple(), c.uri);
    qs::OpenOptions options;
    // Without this flag the "file:...?mode=ro" text would be taken as an ordinary file name.
    options.uri = c.uri;
    Outcome ours = python_outcome([&] {
      qs::Connection db(c.path, 20ms, options);
      db.execute(c.sql);
    });
    EXPECT_EQ(ours.type, expected[0].cast<std::string>());
    EXPECT_EQ(ours.message, expected[1].cast<std::string>());
  }
}

TEST(Sqlite, LockedBeyondTheBusyTimeout) {
  TempDir dir;
  std::string path = dir.file("busy.db");
  qs::Connection holder(path, 20ms);
  holder.execute("CREATE TABLE k(v)");
  qs::Transaction held(holder);
  // The uncommitted insert makes sure the write lock is held while the second connection tries to
  // start.
  holder.execute("INSERT INTO k VALUES (1)");
  try {
    qs::Connection other(path, 10ms);
    qs::Transaction tx(other);
    // Reached only if both constructors succeed; the busy error is expected before this line.
    FAIL() << "the lock was not seen";
  } catch (const qs::SqliteError& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_STREQ(e.what(), "database is locked");
    EXPECT_EQ(e.error_class(), qs::ErrorClass::operational_error);
  }
  // Frees the lock while held is still in scope; its destructor then runs on a transaction that
  // has already ended.
  held.rollback();
  qs::Connection other(path, 10ms);
  qs::Transaction tx(other);  // free again
  tx.commit();
}

TEST(Sqlite, TransactionRollsBackOnFailureAndReleasesTheLock) {
  TempDir dir;
  std::string path = dir.file("tx.db");
  qs::Connection db(path, 20ms);
  db.execute("CREATE TABLE k(key TEXT PRIMARY KEY, v INTEGER)");
  db.execute("INSERT INTO k VALUES ('a', 1)");
  try {
    qs::Transaction tx(db);
    db.execute("UPDATE k SET v = 2 WHERE key = 'a'");
    // The exception skips commit(), and leaving the scope destroys tx, which rolls back. The
    // UPDATE before it is undone too, so the later query finds 1 and not 2.
    db.execute("INSERT INTO k VALUES ('a', 3)");  // fails: duplicate key
    tx.commit();
    FAIL();
  } catch (const qs::SqliteError& e) {
    EXPECT_EQ(e.error_class(), qs::ErrorClass::integrity_error);
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.query_one("SELECT v FROM k WHERE key = ?", {"a"})->at(0).integer(), 1);
  // Another connection can take the write lock at once.
  qs::Connection other(path, 1ms);
  // With a wait of only 1ms this works only if the failed transaction left no lock behind.
  qs::Transaction tx(other);
  other.execute("INSERT INTO k VALUES (?, ?)", {"b", 5});
  tx.commit();
  EXPECT_EQ(db.query("SELECT key FROM k ORDER BY key").size(), 2u);
}

TEST(Sqlite, ValuesByStorageClass) {
  qs::Connection db(":memory:", 10ms);
  // A column without a declared type applies no conversion, so typeof() reports the class each
  // value was bound with.
  db.execute("CREATE TABLE v(x)");
  // An empty optional becomes NULL and a filled one its value. The explicit lengths keep the NUL
  // bytes inside the text and the blob.
  std::vector<qs::Value> values = {nullptr, INT64_MIN, INT64_MAX, true, 2.5, -0.0, "ünï\0code",
                                   std::string("nul\0inside", 10), qs::Blob{std::string("\0\1\xff", 3)},
                                   std::optional<int>(), std::optional<double>(1.25)};
  for (const auto& v : values) db.execute("INSERT INTO v VALUES (?)", {v});
  auto rows = db.query("SELECT x, typeof(x) FROM v ORDER BY rowid");
  ASSERT_EQ(rows.size(), values.size());
  std::vector<std::string> types = {"null", "integer", "integer", "integer", "real", "real", "text",
                                    "text", "blob", "null", "real"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i][1].text(), types[i]);
    // Row 3 was bound from true, which SQLite keeps as the integer 1, so it is compared with
    // Value(1); the other rows are compared with the value that was bound.
    EXPECT_EQ(rows[i][0], values[i].storage() == qs::StorageClass::integer && i == 3 ? qs::Value(1) : values[i]);
  }
  EXPECT_EQ(rows[0][0].storage(), qs::StorageClass::null);
  // One above INT64_MAX has to be refused, since as a signed integer it would wrap to INT64_MIN.
  EXPECT_THROW(qs::Value(static_cast<std::uint64_t>(INT64_MAX) + 1), std::overflow_error);
}

TEST(Sqlite, PythonValuesAdaptAsTheHost) {
  TempDir dir;
  std::string path = dir.file("adapt.db");
  py::dict scope;
  // The host writes its rows to table h and the C++ side writes to table o of the same file. The
  // warning filter covers hosts where the default date and datetime adapters are deprecated.
  py::exec(R"PY(
import sqlite3, datetime, enum
class Level(enum.IntEnum):
    HIGH = 3
class Side(str, enum.Enum):
    BUY = "BUY"
values = [None, 0, -2**63, 2**63 - 1, True, 1.5, float("inf"), "ünï", b"\x00\x01", bytearray(b"ab"),
          memoryview(b"mv"), Level.HIGH, Side.BUY,
          datetime.datetime(2024, 1, 2, 9, 30, 0, 5, tzinfo=datetime.timezone.utc), datetime.date(2024, 1, 2)]
def host_rows(path):
    import warnings
    db = sqlite3.connect(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        db.execute("CREATE TABLE h(x)")
        for v in values:
            db.execute("INSERT INTO h VALUES (?)", (v,))
    rows = db.execute("SELECT x, typeof(x) FROM h ORDER BY rowid").fetchall()
    db.close()
    return rows
)PY", scope);
  py::list host_rows = scope["host_rows"](path);
  qs::Connection db(path, 10ms);
  db.execute("CREATE TABLE o(x)");
  for (auto v : py::list(scope["values"])) db.execute("INSERT INTO o VALUES (?)", {qs::from_python(v)});
  auto rows = db.query("SELECT x, typeof(x) FROM o ORDER BY rowid");
  ASSERT_EQ(rows.size(), py::len(host_rows));
  for (size_t i = 0; i < rows.size(); ++i) {
    py::tuple ours = qs::to_python(rows[i]);
    // Python treats 1, 1.0 and True as equal, so the typeof() text in each row is what tells an
    // integer from a real.
    EXPECT_TRUE(ours.equal(host_rows[i])) << py::repr(ours).cast<std::string>() << " vs "
                                          << py::repr(host_rows[i]).cast<std::string>();
  }
  auto overflow = python_outcome([&] { qs::from_python(py::eval("2**63")); });
  EXPECT_EQ(overflow.type, "OverflowError");
  EXPECT_EQ(overflow.message, "Python int too large to convert to SQLite INTEGER");
  // The 3.10 host's wording and class for an unsupported type.
  auto unsupported = python_outcome([&] { qs::from_python(py::list(), 2); });
  EXPECT_EQ(unsupported.type, "InterfaceError");
  EXPECT_EQ(unsupported.message, "Error binding parameter 2 - probably unsupported type.");
}

TEST(Sqlite, TextThatIsNotUtf8RaisesAsTheHost) {
  qs::Connection db(":memory:", 10ms);
  // 0xff cannot occur in UTF-8, and the CAST keeps the bytes as they are. The query itself
  // succeeds; the error is expected only when the value is converted for Python.
  auto row = db.query_one("SELECT CAST(x'ff61' AS TEXT) AS t");
  auto outcome = python_outcome([&] { qs::to_python(row->at(0), "t"); });
  EXPECT_EQ(outcome.type, "OperationalError");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves out the undecodable text after it.
  EXPECT_EQ(outcome.message.rfind("Could not decode to UTF-8 column 't' with text '", 0), 0u);
}

TEST(Sqlite, OneStatementAtATime) {
  qs::Connection db(":memory:", 10ms);
  auto outcome = python_outcome([&] { db.execute("SELECT 1; SELECT 2"); });
  // sqlite3.Warning as the 3.10 host raises it.
  EXPECT_EQ(outcome.type, "Warning");
  EXPECT_EQ(outcome.message, "You can only execute one statement at a time.");
  db.execute_script("CREATE TABLE a(x); CREATE TABLE b(y); INSERT INTO a VALUES (1);");
  EXPECT_EQ(db.query("SELECT x FROM a").size(), 1u);
  // Text holding only a comment has no statement to run and is not an error; execute() returns 0.
  EXPECT_EQ(db.execute("  -- nothing to run\n"), 0);
}

TEST(Sqlite, NamedParametersAndStatements) {
  qs::Connection db(":memory:", 10ms);
  qs::Statement st(db, "SELECT :a + :b, :a");
  // One binding serves both uses of :a, since a repeated name is a single parameter. The sum is 2
  // + 3.5 = 5.5, while the second column stays an integer.
  st.bind(":a", 2);
  st.bind(":b", 3.5);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column(0).real(), 5.5);
  EXPECT_EQ(st.column_storage(1), qs::StorageClass::integer);
  // The SELECT yields one row, so the second step reports the end.
  EXPECT_FALSE(st.step());
  auto outcome = python_outcome([&] { st.bind(":missing", 1); });
  EXPECT_EQ(outcome.type, "ProgrammingError");
}

// Counts the SQLite progress callbacks that ran with and without the GIL.
struct GilCounts {
  int with_gil = 0;
  int without_gil = 0;
  void watch(qs::Connection& db) {
    // Asks SQLite to call back after each virtual machine instruction. SQLite keeps the this
    // pointer, so the counter must outlive the connection; the test declares it first for that
    // reason. The lambda captures nothing, as it has to convert to a plain C function pointer.
    sqlite3_progress_handler(db.handle(), 1, [](void* p) -> int {
      auto* c = static_cast<GilCounts*>(p);
      ++(PyGILState_Check() ? c->with_gil : c->without_gil);
      // Any other return value would interrupt the running statement.
      return 0;
    }, this);
  }
};

TEST(Sqlite, GilIsReleasedWhileAStatementRuns) {
  const char* sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT sum(i) FROM n";
  // The counts mean something only if this thread holds the GIL before the query starts.
  ASSERT_TRUE(PyGILState_Check());
  GilCounts released;
  qs::Connection db(":memory:", 10ms);
  released.watch(db);
  db.query(sql);
  EXPECT_GT(released.without_gil, 0);
  // No callback may see the GIL held: it is given up before the first instruction and taken back
  // after the last.
  EXPECT_EQ(released.with_gil, 0);

  GilCounts kept;
  qs::OpenOptions keep;
  // With release switched off the same query must give the opposite counts, which also shows that
  // the check can detect a held GIL.
  keep.release_gil = false;
  qs::Connection held(":memory:", 10ms, keep);
  kept.watch(held);
  held.query(sql);
  EXPECT_GT(kept.with_gil, 0);
  EXPECT_EQ(kept.without_gil, 0);
  EXPECT_TRUE(PyGILState_Check());
}
