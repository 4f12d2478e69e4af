#pragma once
// SQLite through its C API, for every store and cache.
//
//   Connection db(path, std::chrono::seconds(10));       // one per operation
//   Transaction tx(db);                                 // BEGIN IMMEDIATE
//   db.execute("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", {key, value});
//   tx.commit();                                        // else ROLLBACK on scope exit
//
// Values reach SQL as bound parameters only. Values are read back by storage
// class (NULL, INTEGER, REAL, TEXT, BLOB).
//
// Failures are thrown as SqliteError, a C++ exception that carries SQLite's
// result code and message and needs no GIL (a worker thread may run SQL).
// When it leaves a pybind11-bound function it becomes the host's sqlite3
// exception of that code (sqlite3.OperationalError, IntegrityError, ...,
// chosen as the host's sqlite3 module chooses), with SQLite's message: the
// translator is registered when the first Connection is opened with the GIL
// held, and by qorvex._native. raise_sqlite_error() converts one explicitly
// (for C-API entry points, or to hand a Python error to Python code).
//
// Threads: a Connection, its Statements and Transactions belong to one thread
// at a time. With release_gil set (the default), blocking SQLite calls run
// with the GIL released when the calling thread holds it, so other Python
// threads and the event loop's executor keep going during a busy wait.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qorvex/native/export.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qorvex::native::sqlite {

namespace py = pybind11;

// The host's sqlite3 exception class names.
enum class ErrorClass {
  warning,
  error,
  interface_error,
  database_error,
  data_error,
  operational_error,
  integrity_error,
  internal_error,
  programming_error,
  not_supported_error,
  memory_error,  // SQLITE_NOMEM: the host raises MemoryError
};

// The class the host's sqlite3 module raises for a (primary or extended)
// result code. Where 3.10 and 3.11 differ (SQLITE_MISUSE, SQLITE_RANGE), the
// 3.10 host's choice.
QORVEX_NATIVE_API ErrorClass error_class_for_code(int result_code);
// "OperationalError", ...; "MemoryError" for memory_error.
QORVEX_NATIVE_API const char* error_class_name(ErrorClass c);

class QORVEX_NATIVE_API SqliteError : public std::runtime_error {
 public:
  // result_code: SQLite's extended result code (0 for errors raised by this
  // layer itself, such as a wrong number of bindings).
  SqliteError(ErrorClass error_class, int result_code, std::string message);
  ErrorClass error_class() const noexcept { return class_; }
  int result_code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }
  // True for SQLITE_BUSY and SQLITE_LOCKED ("database is locked").
  bool is_busy() const noexcept;

 private:
  ErrorClass class_;
  int code_;
};

// The host's class for `e` (sqlite3.<Name>, or MemoryError).
QORVEX_NATIVE_API py::object host_error_class(ErrorClass c);
// Raises `e` as the host's sqlite3 exception (GIL needed).
[[noreturn]] QORVEX_NATIVE_API void raise_sqlite_error(const SqliteError& e);
// Registers the pybind11 translator for SqliteError (idempotent; GIL needed).
QORVEX_NATIVE_API void register_error_translator();

// --- values ------------------------------------------------------------------

enum class StorageClass { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

class QORVEX_NATIVE_API Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  // Integers (bool as 0/1). An unsigned value beyond INT64_MAX throws
  // std::overflow_error (OverflowError in Python).
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Value(T v) : v_(checked(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  StorageClass storage() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  // Each accessor requires its storage class (std::bad_variant_access else).
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const Blob& blob() const { return std::get<Blob>(v_); }
  // REAL or INTEGER as a double (a NUMERIC column may hold either).
  double number() const;

  bool operator==(const Value&) const = default;

 private:
  template <class T>
  static std::int64_t checked(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) throw std::overflow_error("Python int too large to convert to SQLite INTEGER");
    }
    return static_cast<std::int64_t>(v);
  }
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

using Row = std::vector<Value>;

// None, int, float, str or bytes, as the host's sqlite3 returns them. TEXT
// that is not valid UTF-8 raises sqlite3.OperationalError as the host does.
QORVEX_NATIVE_API py::object to_python(const Value& v, std::string_view column_name = "");
QORVEX_NATIVE_API py::tuple to_python(const Row& row);
// The host sqlite3 module's adaptation of a parameter: None, int (bool is an
// int), float, str, and buffers (bytes, bytearray, memoryview) as BLOB. A
// too-large int raises OverflowError, another type sqlite3.InterfaceError
// (index is 0-based as in the host's message).
QORVEX_NATIVE_API Value from_python(py::handle obj, int index = 0);

// --- connections ----------------------------------------------------------------

struct OpenOptions {
  bool read_only = false;  // SQLITE_OPEN_READONLY instead of READWRITE|CREATE
  bool create = true;      // create the file when missing (with read_only false)
  bool uri = false;        // path is a "file:" URI
  bool release_gil = true; // release the GIL around blocking SQLite calls
};

class Statement;

class QORVEX_NATIVE_API Connection {
 public:
  // Opens `path` (":memory:" for a private memory database). The busy
  // time-out is required: how long a statement waits for another
  // connection's lock before failing with "database is locked".
  Connection(const std::string& path, std::chrono::milliseconds busy_timeout, OpenOptions options = {});
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  bool releases_gil() const { return release_gil_; }

  // One statement, run to completion; returns the rows it inserted, updated
  // or deleted (0 for other statements).
  int execute(std::string_view sql, std::initializer_list<Value> params = {});
  int execute(std::string_view sql, std::span<const Value> params);
  // All rows of one statement.
  std::vector<Row> query(std::string_view sql, std::initializer_list<Value> params = {});
  std::vector<Row> query(std::string_view sql, std::span<const Value> params);
  // The first row, or nullopt.
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {});
  std::optional<Row> query_one(std::string_view sql, std::span<const Value> params);
  // Several statements without parameters (schema scripts), as sqlite3_exec.
  void execute_script(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;

  // Closes now (also done by the destructor); further use is an error.
  void close() noexcept;

 private:
  friend class Statement;
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_ = nullptr;
  bool release_gil_ = true;
};

class QORVEX_NATIVE_API Statement {
 public:
  // Prepares one statement; trailing text other than whitespace and comments
  // raises "You can only execute one statement at a time." as sqlite3.Warning,
  // the class of the 3.10 host (3.11 made it ProgrammingError).
  Statement(Connection& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  int parameter_count() const;
  // 1-based, as SQLite.
  void bind(int index, const Value& v);
  void bind(std::string_view name, const Value& v);  // ":name", "@name", "$name"
  // Binds all positional parameters; the count must match (the host's
  // "Incorrect number of bindings supplied. ..." ProgrammingError).
  void bind_all(std::span<const Value> values);

  // Runs one step: true when a row is ready, false when the statement is done.
  bool step();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  StorageClass column_storage(int i) const;
  Value column(int i) const;
  Row row() const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Connection* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionMode { deferred, immediate, exclusive };

// BEGIN on construction; ROLLBACK on destruction unless committed. A failure
// inside the scope therefore discards the transaction's writes and releases
// the lock, and the connection stays usable.
class QORVEX_NATIVE_API Transaction {
 public:
  explicit Transaction(Connection& db, TransactionMode mode = TransactionMode::immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  Connection& db_;
  bool open_ = false;
};

}  // namespace qorvex::native::sqlite
