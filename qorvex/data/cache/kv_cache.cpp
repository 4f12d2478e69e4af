// qorvex.data.cache.kv_cache: KvCache, an SQLite key/value cache whose entries
// carry their own expiry instant, its result record CacheResult, and the
// default cache path.
//
// Every operation opens its own connection (busy time-out 10 seconds) under
// the object's lock, a threading.Lock, so that operations of one object run
// one after another from any number of threads while other objects and
// processes rely on SQLite's file locking. Values are JSON text written and
// read with the host's json module.
#include <pybind11/pybind11.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/sqlite.hpp"
#include "qorvex/native/store_support.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace sq = qorvex::native::sqlite;

namespace {

// --- the store --------------------------------------------------------------------

constexpr auto kBusyTimeout = std::chrono::seconds(10);

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS cache_entries (\n"
    "    cache_key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    expires_at INTEGER NOT NULL\n"
    ")";
const char* const kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_cache_expires ON cache_entries (expires_at)";
const char* const kUpsert =
    "INSERT INTO cache_entries (cache_key, value, expires_at) VALUES (?, ?, ?) "
    "ON CONFLICT(cache_key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
const char* const kSelect = "SELECT value, expires_at FROM cache_entries WHERE cache_key = ?";

sq::Connection open(const std::string& path) { return sq::Connection(path, kBusyTimeout); }

void create_schema(const std::string& path) {
  sq::Connection db = open(path);
  db.execute(kCreateTable);
  db.execute(kCreateIndex);
}

// One statement is its own transaction: the row is written whole or not at all.
void upsert(const std::string& path, const sq::Value& key, std::string json, std::int64_t expires_at) {
  sq::Connection db = open(path);
  db.execute(kUpsert, {key, sq::Value(std::move(json)), sq::Value(expires_at)});
}

std::optional<sq::Row> select(const std::string& path, const sq::Value& key) {
  sq::Connection db = open(path);
  return db.query_one(kSelect, {key});
}

// The count and the delete run in one write transaction, so the count is the
// number of rows the delete removes even with other writers on the file.
std::int64_t invalidate(const std::string& path, const std::optional<std::string>& pattern) {
  sq::Connection db = open(path);
  sq::Transaction tx(db);
  std::int64_t count;
  if (pattern) {
    count = db.query_one("SELECT COUNT(*) FROM cache_entries WHERE cache_key LIKE ?", {*pattern})->at(0).integer();
    db.execute("DELETE FROM cache_entries WHERE cache_key LIKE ?", {*pattern});
  } else {
    count = db.query_one("SELECT COUNT(*) FROM cache_entries")->at(0).integer();
    db.execute("DELETE FROM cache_entries");
  }
  tx.commit();
  return count;
}

int prune(const std::string& path, std::int64_t now_seconds) {
  sq::Connection db = open(path);
  return db.execute("DELETE FROM cache_entries WHERE expires_at <= ?", {now_seconds});
}

// Whole epoch seconds of an instant in µs, the fraction dropped toward zero
// (as int(datetime.timestamp()) does).
std::int64_t whole_seconds(std::int64_t epoch_us) { return epoch_us / 1000000; }

// --- the Python face ------------------------------------------------------------------

// expires_at as a UTC datetime: datetime.fromtimestamp(seconds, timezone.utc).
py::object expiry_datetime(const sq::Value& at) {
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  if (at.storage() == sq::StorageClass::integer && at.integer() >= 0 && at.integer() <= kLastSecond) {
    return nv::datetime_to_py(at.integer() * 1000000, "UTC");
  }
  py::object datetime = py::module_::import("datetime");
  return datetime.attr("datetime").attr("fromtimestamp")(sq::to_python(at, "expires_at"),
                                                          datetime.attr("timezone").attr("utc"));
}

// json.dumps(value, default=str): a member without a JSON form is stored as its text.
std::string encode_value(py::handle value) {
  py::object dumps = py::module_::import("json").attr("dumps");
  py::object text = dumps(value, py::arg("default") = py::module_::import("builtins").attr("str"));
  return text.cast<std::string>();
}

// Expiry instant in epoch µs: now + timedelta(seconds=ttl_seconds).
std::int64_t expiry_us(py::handle ttl_seconds) {
  std::int64_t now = nv::now_us();
  if (PyLong_Check(ttl_seconds.ptr())) {
    int overflow = 0;
    long long ttl = PyLong_AsLongLongAndOverflow(ttl_seconds.ptr(), &overflow);
    if (overflow == 0 && ttl > -10'000'000'000LL && ttl < 10'000'000'000LL) return now + ttl * 1000000;
  }
  // Fractions, huge values and other types: the host's timedelta rules
  // (rounding to µs, its TypeError and OverflowError texts).
  py::object datetime = py::module_::import("datetime");
  py::object delta = datetime.attr("timedelta")(py::arg("seconds") = ttl_seconds);
  py::object start = nv::datetime_to_py(now, "UTC");
  py::object expires = nv::steal(PyNumber_Add(start.ptr(), delta.ptr()));
  return nv::epoch_us_from_py(expires);
}

py::object make_cache_result(py::module_& m) {
  py::object any = py::module_::import("typing").attr("Any");
  py::object datetime_type = py::module_::import("datetime").attr("datetime");
  return nv::DataclassBuilder(m, "CacheResult")
      .doc("A cache entry: its decoded value and its expiry instant (UTC, whole seconds).")
      .field("value", any)
      .field("expires_at", datetime_type)
      .property("expired",
                [](py::handle self) -> py::object {
                  // now >= expires_at, compared by the host's datetime rules.
                  py::object now = nv::now_py("UTC");
                  py::object expires_at = py::getattr(self, "expires_at");
                  return nv::steal(PyObject_RichCompare(now.ptr(), expires_at.ptr(), Py_GE));
                },
                "True when the current UTC time is at or after expires_at.")
      .build();
}

// The scoped connection of the host's sqlite3 module (`with cache._get_connection() as conn:`):
// the object's lock, a connection (busy time-out 10 s, usable from any
// thread), a commit when the body succeeds, the close in every case.
class ScopedConnection {
 public:
  explicit ScopedConnection(py::object cache) : cache_(std::move(cache)) {}

  py::object enter() {
    lock_ = cache_.attr("_connection_lock");
    lock_.attr("acquire")();
    try {
      conn_ = py::module_::import("sqlite3").attr("connect")(cache_.attr("db_path"), py::arg("timeout") = 10,
                                                             py::arg("check_same_thread") = false);
    } catch (...) {
      lock_.attr("release")();
      throw;
    }
    return conn_;
  }

  bool exit(py::handle exc_type) {
    struct Release {
      py::object& lock;
      py::object& conn;
      ~Release() {
        try {
          conn.attr("close")();
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("KvCache connection close");
        }
        try {
          lock.attr("release")();
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("KvCache lock release");
        }
      }
    } release{lock_, conn_};
    if (exc_type.is_none()) conn_.attr("commit")();
    return false;
  }

 private:
  py::object cache_, lock_, conn_;
};

// --- the default path -------------------------------------------------------------------

// Makes `dir`, the cache folder in the temporary directory, when missing (mode
// 0700), and refuses it when it is a symbolic link, not a folder, or another
// user's (who could read or swap the cache file).
void ensure_private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) nv::raise_os_error(errno, dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) nv::raise_os_error(errno, dir);
  std::string advice = "; set VELQUIN_CACHE_DB to a cache file of your own";
  if (S_ISLNK(st.st_mode)) {
    nv::raise_error(PyExc_PermissionError, "Refusing the cache folder " + dir + ": it is a symbolic link" + advice);
  }
  if (!S_ISDIR(st.st_mode)) {
    nv::raise_error(PyExc_PermissionError, "Refusing the cache folder " + dir + ": it is not a folder" + advice);
  }
  if (st.st_uid != ::geteuid()) {
    nv::raise_error(PyExc_PermissionError, "Refusing the cache folder " + dir + ": it belongs to another user (uid " +
                                               std::to_string(st.st_uid) + ")" + advice);
  }
}

nv::PatchPoint g_module_file;   // the module's __file__
nv::PatchPoint g_default_path;  // the module's _default_cache_db_path
nv::PatchPoint g_cache_result;  // the module's CacheResult

// VELQUIN_CACHE_DB (trimmed) when set, else velquin_cache.db in the module's
// own folder when it is writable, else in a private folder of the temporary
// directory.
py::object default_cache_db_path() {
  py::object os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object env = os.attr("environ").attr("get")("VELQUIN_CACHE_DB", "");
  py::object trimmed = env.attr("strip")();
  if (py::len(trimmed) > 0) return trimmed;
  py::object here = path.attr("dirname")(path.attr("abspath")(g_module_file.get()));
  bool writable = false;
  try {
    writable = os.attr("access")(here, os.attr("W_OK")).cast<bool>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  if (writable) return path.attr("join")(here, "velquin_cache.db");
  py::object folder = path.attr("join")(py::module_::import("tempfile").attr("gettempdir")(), "velquin-qorvex-cache");
  ensure_private_folder(nv::os_path(folder));
  return path.attr("join")(folder, "velquin_cache.db");
}

// KvCache(db_path=None): the default path for a false db_path, its folder
// made when missing, the object's lock, and the table.
void init_cache(py::handle self, py::handle db_path) {
  py::object path = py::reinterpret_borrow<py::object>(db_path);
  if (!nv::is_truthy(path)) path = g_default_path();
  py::setattr(self, "db_path", path);
  nv::os_path(path);  // a name the system calls would cut short is refused before any folder is made
  py::object os = py::module_::import("os");
  py::object dir = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
  if (nv::is_truthy(dir)) os.attr("makedirs")(dir, py::arg("exist_ok") = true);
  py::setattr(self, "_connection_lock", py::module_::import("threading").attr("Lock")());
  nv::HeldLock held(self.attr("_connection_lock"));
  create_schema(nv::db_path_of(self));
}

}  // namespace

PYBIND11_MODULE(kv_cache, m) {
  py::module_::import("qorvex._native");
  m.doc() = "SQLite key/value cache with per-entry expiry.";

  py::class_<ScopedConnection>(m, "_ScopedConnection")
      .def("__enter__", &ScopedConnection::enter)
      .def("__exit__", [](ScopedConnection& s, py::handle t, py::handle, py::handle) { return s.exit(t); });

  m.attr("CacheResult") = make_cache_result(m);

  g_module_file = nv::PatchPoint(m, "__file__");
  m.attr("_default_cache_db_path") =
      nv::function("_default_cache_db_path", "()", default_cache_db_path, "The default cache file path.",
                   "qorvex.data.cache.kv_cache");
  g_default_path = nv::PatchPoint(m, "_default_cache_db_path");
  g_cache_result = nv::PatchPoint(m, "CacheResult");
  m.attr("KvCache") =
      nv::ClassBuilder(m, "KvCache")
          .doc("Persistent key/value cache with per-entry expiry, in one SQLite file.")
          .init("(self, db_path=None)", init_cache)
          .method("_get_connection", "(self)",
                  [](py::handle self) {
                    return py::cast(ScopedConnection(py::reinterpret_borrow<py::object>(self)));
                  })
          .method("set", "(self, key, value, ttl_seconds)",
                  [](py::handle self, py::handle key, py::handle value, py::handle ttl_seconds) {
                    std::int64_t expires = expiry_us(ttl_seconds);
                    std::string json = encode_value(value);
                    sq::Value key_value = sq::from_python(key);
                    nv::HeldLock held(self.attr("_connection_lock"));
                    upsert(nv::db_path_of(self), key_value, std::move(json), whole_seconds(expires));
                  },
                  "Stores `value` under `key`, replacing an earlier entry.\n\n"
                  "key: the entry's key (text).\n"
                  "value: any JSON-serialisable value; stored as JSON text.\n"
                  "ttl_seconds: how long the entry stays fresh, in seconds from now.")
          .method("get", "(self, key)",
                  [](py::handle self, py::handle key) -> py::object {
                    sq::Value key_value = sq::from_python(key);
                    nv::HeldLock held(self.attr("_connection_lock"));
                    std::optional<sq::Row> row = select(nv::db_path_of(self), key_value);
                    if (!row) return py::none();
                    py::object expires = expiry_datetime((*row)[1]);
                    py::object value = py::module_::import("json").attr("loads")(sq::to_python((*row)[0], "value"));
                    return g_cache_result(value, expires);
                  },
                  "The entry under `key` as a CacheResult (the value decoded from JSON, and its expiry as a "
                  "datetime), or None when there is none; expiry is the caller's to check.\n\n"
                  "key: the entry's key.")
          .method("invalidate", "(self, key_prefix=None)",
                  [](py::handle self, py::handle key_prefix) {
                    std::optional<std::string> pattern;
                    if (nv::is_truthy(key_prefix)) pattern = py::str(key_prefix).cast<std::string>() + "%";
                    nv::HeldLock held(self.attr("_connection_lock"));
                    return invalidate(nv::db_path_of(self), pattern);
                  },
                  "Deletes entries and returns how many went.\n\n"
                  "key_prefix: deletes only the keys starting with this text; None or empty deletes every entry.")
          .method("prune", "(self)",
                  [](py::handle self) {
                    std::int64_t now = whole_seconds(nv::now_us());
                    nv::HeldLock held(self.attr("_connection_lock"));
                    return prune(nv::db_path_of(self), now);
                  },
                  "Deletes the entries whose expiry has passed; returns how many went.")
          .build();
}
