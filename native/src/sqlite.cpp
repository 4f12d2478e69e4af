/*
 * Wraps the SQLite C API in owning C++ objects and converts values and errors between SQLite and
 * Python. Connection owns the handle; its execute and query calls prepare a temporary Statement,
 * bind all parameters, step it and copy any rows out as Value objects, so results outlive both.
 * SQLite failures leave as SqliteError, which a translator registered with pybind11 turns into the
 * matching Python exception. Statement and Transaction refer to their Connection, which must
 * therefore stay in place and outlive them.
 */
#include "qorvex/native/sqlite.hpp"

#include <sqlite3.h>

#include <cstdio>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/gil.hpp"

namespace qorvex::native::sqlite {

namespace {

// The host sqlite3 module's rule: skip whitespace and comments; anything else
// left after the first statement is a second statement.
bool has_more_sql(const char* pos) {
  // For "SELECT 1; -- done" the tail is " -- done" and the answer is false; "SELECT 1;;" leaves
  // ";", which counts as more SQL.
  for (; *pos; ++pos) {
    switch (*pos) {
      case ' ': case '\t': case '\f': case '\n': case '\r':
        break;
      case '-':
        if (pos[1] != '-') return true;
        pos += 2;
        while (*pos && *pos != '\n') ++pos;
        // Returning here matters: the loop's own ++pos would otherwise step over the NUL and read
        // past the text.
        if (*pos == '\0') return false;
        break;
      case '/':
        if (pos[1] != '*') return true;
        pos += 2;
        while (*pos && (pos[0] != '*' || pos[1] != '/')) ++pos;
        if (*pos == '\0') return false;
        // pos is on the closing '*'; this moves to the '/', and the loop's ++pos then goes past
        // it.
        ++pos;
        break;
      default:
        return true;
    }
  }
  return false;
}

void set_python_error(const SqliteError& e) {
  if (e.error_class() == ErrorClass::memory_error) {
    PyErr_NoMemory();
    return;
  }
  py::object cls = host_error_class(e.error_class());
  py::object instance = cls(py::str(e.what()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

bool translator_registered = false;  // guarded by the GIL

void ensure_translator() {
  // Without the GIL nothing is registered and the flag stays false, so a later Connection opened
  // with the GIL can still register.
  if (!translator_registered && holds_gil()) register_error_translator();
}

}  // namespace

// --- errors -------------------------------------------------------------------

ErrorClass error_class_for_code(int result_code) {
  // Extended codes keep the primary code in the low byte: 2067 (a unique constraint) & 0xff is 19,
  // SQLITE_CONSTRAINT, which gives integrity_error.
  switch (result_code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      return ErrorClass::internal_error;
    case SQLITE_NOMEM:
      return ErrorClass::memory_error;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return ErrorClass::operational_error;
    case SQLITE_CORRUPT:
      return ErrorClass::database_error;
    case SQLITE_TOOBIG:
      return ErrorClass::data_error;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return ErrorClass::integrity_error;
    case SQLITE_MISUSE:
      return ErrorClass::programming_error;
    default:
      return ErrorClass::database_error;
  }
}

const char* error_class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::warning: return "Warning";
    case ErrorClass::error: return "Error";
    case ErrorClass::interface_error: return "InterfaceError";
    case ErrorClass::database_error: return "DatabaseError";
    case ErrorClass::data_error: return "DataError";
    case ErrorClass::operational_error: return "OperationalError";
    case ErrorClass::integrity_error: return "IntegrityError";
    case ErrorClass::internal_error: return "InternalError";
    case ErrorClass::programming_error: return "ProgrammingError";
    case ErrorClass::not_supported_error: return "NotSupportedError";
    case ErrorClass::memory_error: return "MemoryError";
  }
  return "DatabaseError";
}

SqliteError::SqliteError(ErrorClass error_class, int result_code, std::string message)
    : std::runtime_error(std::move(message)), class_(error_class), code_(result_code) {}

bool SqliteError::is_busy() const noexcept {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

py::object host_error_class(ErrorClass c) {
  if (c == ErrorClass::memory_error) return py::reinterpret_borrow<py::object>(PyExc_MemoryError);
  return host_class("sqlite3", error_class_name(c));
}

void raise_sqlite_error(const SqliteError& e) {
  // error_already_set takes over the pending Python error, so that error must be set first; the
  // caller must hold the GIL.
  set_python_error(e);
  throw py::error_already_set();
}

void register_error_translator() {
  if (translator_registered) return;
  translator_registered = true;
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const SqliteError& e) {
      set_python_error(e);
    }
  });
}

// --- values -------------------------------------------------------------------

StorageClass Value::storage() const {
  // The cases follow the order of the variant's alternatives, so reordering those would silently
  // change the reported class.
  switch (v_.index()) {
    case 0: return StorageClass::null;
    case 1: return StorageClass::integer;
    case 2: return StorageClass::real;
    case 3: return StorageClass::text;
    default: return StorageClass::blob;
  }
}

double Value::number() const {
  // Integers beyond 2^53 may lose precision here. Null, text and blob make the std::get below
  // throw std::bad_variant_access.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::get<double>(v_);
}

py::object to_python(const Value& v, std::string_view column_name) {
  switch (v.storage()) {
    case StorageClass::null: return py::none();
    case StorageClass::integer: return py::int_(v.integer());
    case StorageClass::real: return py::float_(v.real());
    case StorageClass::blob: return py::bytes(v.blob().bytes);
    case StorageClass::text: {
      const std::string& t = v.text();
      PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), nullptr);
      if (s == nullptr) {
        PyErr_Clear();
        raise_host_error("sqlite3", "OperationalError",
                         "Could not decode to UTF-8 column '" + std::string(column_name) +
                             "' with text '" + t + "'");
      }
      return py::reinterpret_steal<py::object>(s);
    }
  }
  return py::none();
}

py::tuple to_python(const Row& row) {
  py::tuple out(row.size());
  for (size_t i = 0; i < row.size(); ++i) out[i] = to_python(row[i]);
  return out;
}

Value from_python(py::handle obj, int index) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Value();
  // The host's default adapters (3.10): datetime as isoformat(" "), date as
  // isoformat().
  if (!PyLong_CheckExact(o) && !PyFloat_CheckExact(o) && !PyUnicode_CheckExact(o)) {
    py::object datetime = py::module_::import("datetime");
    // datetime is a subclass of date, so it is tested first; otherwise its text would get a 'T'
    // between day and time instead of a space.
    if (py::isinstance(obj, datetime.attr("datetime"))) {
      return Value(obj.attr("isoformat")(" ").cast<std::string>());
    }
    if (py::isinstance(obj, datetime.attr("date"))) {
      return Value(obj.attr("isoformat")().cast<std::string>());
    }
  }
  // Subclasses pass too, so True is stored as 1.
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
      raise_error(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    }
    // -1 is both a valid value and the error return, so only a pending Python error tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) throw py::error_already_set();
    return Value(std::string(data, static_cast<size_t>(size)));
  }
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    Blob b{std::string(static_cast<const char*>(view.buf), static_cast<size_t>(view.len))};
    PyBuffer_Release(&view);
    return Value(std::move(b));
  }
  raise_host_error("sqlite3", "InterfaceError",
                   "Error binding parameter " + std::to_string(index) + " - probably unsupported type.");
}

// --- connection -----------------------------------------------------------------

Connection::Connection(const std::string& path, std::chrono::milliseconds busy_timeout, OpenOptions options)
    : release_gil_(options.release_gil) {
  ensure_translator();
  int flags = options.read_only ? SQLITE_OPEN_READONLY
                                : (SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0));
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // A connection is used by one thread at a time: no per-call mutex.
  flags |= SQLITE_OPEN_NOMUTEX;
  int rc;
  {
    WithoutGil unlocked(release_gil_);
    rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  }
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message is copied before the
    // close frees it, and the close is needed here because no destructor runs for a constructor
    // that throws.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(error_class_for_code(rc), rc, std::move(message));
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(other.db_), release_gil_(other.release_gil_) {
  other.db_ = nullptr;
}

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  // close_v2 waits for statements still alive before it lets go of the file.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Always throws. rc picks the class, but the extended code and message come from the handle's
// latest error, so call it straight after the failing call, before any other SQLite call on the
// connection.
void Connection::fail(int rc) const {
  if (db_ == nullptr) throw SqliteError(ErrorClass::programming_error, 0, "Cannot operate on a closed database.");
  throw SqliteError(error_class_for_code(rc), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

int Connection::execute(std::string_view sql, std::initializer_list<Value> params) {
  return execute(sql, std::span<const Value>(params.begin(), params.size()));
}

int Connection::execute(std::string_view sql, std::span<const Value> params) {
  // Throws on a closed database, so the calls below never see a null handle.
  Statement st(*this, sql);
  st.bind_all(params);
  // If an insert added 5 rows and an update then matches none, the total is 5 before and after,
  // and the result is 0 though changes() still says 5.
  std::int64_t before = sqlite3_total_changes64(db_);
  while (st.step()) {
  }
  // sqlite3_changes() still holds the count of an earlier statement when this
  // one changed nothing.
  return sqlite3_total_changes64(db_) == before ? 0 : changes();
}

std::vector<Row> Connection::query(std::string_view sql, std::initializer_list<Value> params) {
  return query(sql, std::span<const Value>(params.begin(), params.size()));
}

std::vector<Row> Connection::query(std::string_view sql, std::span<const Value> params) {
  Statement st(*this, sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, std::initializer_list<Value> params) {
  return query_one(sql, std::span<const Value>(params.begin(), params.size()));
}

std::optional<Row> Connection::query_one(std::string_view sql, std::span<const Value> params) {
  Statement st(*this, sql);
  st.bind_all(params);
  // Steps once only: further rows are not fetched, and the destructor ends the statement early.
  // nullopt means no row, as opposed to a row of NULLs.
  if (!st.step()) return std::nullopt;
  return st.row();
}

void Connection::execute_script(std::string_view sql) {
  if (db_ == nullptr) fail(SQLITE_MISUSE);
  std::string text(sql);
  int rc;
  {
    WithoutGil unlocked(release_gil_);
    // Runs the statements in order and stops at the first error; what earlier ones did stays
    // unless an enclosing transaction is rolled back.
    rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) fail(rc);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// --- statement --------------------------------------------------------------------

Statement::Statement(Connection& db, std::string_view sql) : db_(&db) {
  if (db.db_ == nullptr) db.fail(SQLITE_MISUSE);
  const char* tail = nullptr;
  // SQLite reads up to the given length; the copy ends in NUL so that the
  // tail check below stays inside the text.
  std::string text(sql);
  int rc;
  {
    WithoutGil unlocked(db.release_gil_);
    rc = sqlite3_prepare_v2(db.db_, text.c_str(), static_cast<int>(text.size()) + 1, &stmt_, &tail);
  }
  if (rc != SQLITE_OK) db.fail(rc);
  // The prepared statement keeps its own copy of the SQL, but tail points into text, so it has to
  // be checked before this constructor returns.
  if (tail != nullptr && has_more_sql(tail)) {
    // No destructor runs after a throw from here, so the statement is finalized by hand.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SqliteError(ErrorClass::warning, 0, "You can only execute one statement at a time.");
  }
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

// Gives the highest parameter index, not the number of distinct markers: a lone ?5 counts as 5.
int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

// index starts at 1. A statement that has been stepped must be reset before it takes new values,
// or SQLite reports misuse.
void Statement::bind(int index, const Value& v) {
  if (stmt_ == nullptr) {
    throw SqliteError(ErrorClass::programming_error, 0, "No statement to bind parameters to.");
  }
  int rc = SQLITE_OK;
  switch (v.storage()) {
    case StorageClass::null: rc = sqlite3_bind_null(stmt_, index); break;
    case StorageClass::integer: rc = sqlite3_bind_int64(stmt_, index, v.integer()); break;
    case StorageClass::real: rc = sqlite3_bind_double(stmt_, index, v.real()); break;
    case StorageClass::text:
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be gone before the step. The
      // explicit length keeps embedded NULs.
      rc = sqlite3_bind_text64(stmt_, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case StorageClass::blob:
      // data() is not null even for an empty string, so an empty blob is bound as a zero-length
      // blob and not as NULL.
      rc = sqlite3_bind_blob64(stmt_, index, v.blob().bytes.data(), v.blob().bytes.size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) db_->fail(rc);
}

void Statement::bind(std::string_view name, const Value& v) {
  std::string n(name);
  // The name must include its prefix, as in :id. 0 means no such parameter, since real indexes
  // start at 1.
  int index = stmt_ ? sqlite3_bind_parameter_index(stmt_, n.c_str()) : 0;
  if (index == 0) {
    throw SqliteError(ErrorClass::programming_error, 0,
                      "You did not supply a value for binding parameter " + n + ".");
  }
  bind(index, v);
}

void Statement::bind_all(std::span<const Value> values) {
  int count = parameter_count();
  // Checked before the first bind, so a wrong count leaves the statement untouched. With empty SQL
  // the count is 0, and an empty list passes.
  if (static_cast<size_t>(count) != values.size()) {
    throw SqliteError(ErrorClass::programming_error, 0,
                      "Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(count) + ", and there are " + std::to_string(values.size()) +
                          " supplied.");
  }
  for (int i = 0; i < count; ++i) bind(i + 1, values[static_cast<size_t>(i)]);
}

bool Statement::step() {
  if (stmt_ == nullptr) return false;  // empty SQL (only whitespace or comments)
  int rc;
  {
    WithoutGil unlocked(db_->release_gil_);
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail(rc);
}

void Statement::reset() {
  if (stmt_ != nullptr) {
    // sqlite3_reset keeps the bindings, so they are cleared too; parameters not bound again are
    // then NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

StorageClass Statement::column_storage(int i) const {
  // The cast works only while StorageClass uses SQLite's own type codes as its values.
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, i));
}

Value Statement::column(int i) const {
  // The type is read before the value because the column accessors can convert it in place.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      // Must follow sqlite3_column_text, which settles the encoding whose byte count this returns.
      int n = sqlite3_column_bytes(stmt_, i);
      return Value(std::string(p ? p : "", static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      // SQLite returns null for a zero-length blob; "" with n = 0 then gives an empty Blob,
      // distinct from a NULL column.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return Value(Blob{std::string(p ? p : "", static_cast<size_t>(n))});
    }
    default: return Value();
  }
}

Row Statement::row() const {
  int n = column_count();
  Row r;
  r.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) r.push_back(column(i));
  return r;
}

// --- transaction --------------------------------------------------------------------

Transaction::Transaction(Connection& db, TransactionMode mode) : db_(db) {
  const char* begin = mode == TransactionMode::immediate   ? "BEGIN IMMEDIATE"
                      : mode == TransactionMode::exclusive ? "BEGIN EXCLUSIVE"
                                                           : "BEGIN";
  db_.execute(begin);
  open_ = true;
}

Transaction::~Transaction() {
  // This may run while another exception unwinds, so it calls SQLite directly and ignores the
  // result instead of throwing. in_transaction() skips the case where SQLite has already rolled
  // back by itself.
  if (open_ && db_.in_transaction()) {
    WithoutGil unlocked(db_.releases_gil());
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  if (!open_) return;
  // If COMMIT throws, for example on a busy database, open_ stays true, so the caller can try
  // again or the destructor rolls back.
  db_.execute("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared first, so a ROLLBACK that throws is not tried again by the destructor.
  open_ = false;
  if (db_.in_transaction()) db_.execute("ROLLBACK");
}

}  // namespace qorvex::native::sqlite
