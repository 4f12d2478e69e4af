/*
 * Gives short-lived access to SQLite databases by path, and pulls text out of Python objects.
 * Apart from open_store, which hands its connection to the caller, each database helper opens a
 * connection, does its work and closes it on return, so calls share no connection or transaction.
 * Rows are copied out before the close and stay valid. The Python helpers need the GIL and turn a
 * failed C API call into a C++ exception carrying the Python error.
 */
#include "qorvex/native/store_support.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native {

sqlite::Connection open_store(const std::string& path) { return sqlite::Connection(path, kStoreBusyTimeout); }

void create_tables(const std::string& path, std::span<const char* const> statements) {
  sqlite::Connection db = open_store(path);
  // Declared after db so that it is destroyed first: if a statement throws, the rollback runs
  // while the connection is still open, and none of the tables remain.
  sqlite::Transaction tx(db);
  for (const char* sql : statements) db.execute(sql);
  tx.commit();
}

void create_tables(const std::string& path, std::initializer_list<const char*> statements) {
  create_tables(path, std::span<const char* const>(statements.begin(), statements.size()));
}

int execute_once(const std::string& path, std::string_view sql, std::span<const sqlite::Value> params) {
  sqlite::Connection db = open_store(path);
  return db.execute(sql, params);
}

int execute_once(const std::string& path, std::string_view sql, std::initializer_list<sqlite::Value> params) {
  return execute_once(path, sql, std::span<const sqlite::Value>(params.begin(), params.size()));
}

std::vector<sqlite::Row> query_once(const std::string& path, std::string_view sql,
                                    std::span<const sqlite::Value> params) {
  sqlite::Connection db = open_store(path);
  return db.query(sql, params);
}

std::vector<sqlite::Row> query_once(const std::string& path, std::string_view sql,
                                    std::initializer_list<sqlite::Value> params) {
  return query_once(path, sql, std::span<const sqlite::Value>(params.begin(), params.size()));
}

std::optional<sqlite::Row> query_one_once(const std::string& path, std::string_view sql,
                                          std::initializer_list<sqlite::Value> params) {
  sqlite::Connection db = open_store(path);
  return db.query_one(sql, params);
}

PyObject* interned(const char* text) {
  // This is a new reference that the caller owns. The callers here keep it in a static, so the
  // string lives as long as the process.
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

std::string db_path_of(py::handle owner) {
  static PyObject* name = interned("db_path");
  PyObject* path = PyObject_GetAttr(owner.ptr(), name);
  if (path == nullptr) throw py::error_already_set();
  return os_path(py::reinterpret_steal<py::object>(path));
}

py::object enum_value(py::handle member) {
  // An enum member that subclasses str is not an exact str, so its value attribute is still read;
  // a plain string passes through.
  if (PyUnicode_CheckExact(member.ptr())) return py::reinterpret_borrow<py::object>(member);
  static PyObject* value = interned("value");
  PyObject* v = PyObject_GetAttr(member.ptr(), value);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

std::string iso_text(py::handle dt) {
  if (is_datetime(dt)) return isoformat_py(dt);
  static PyObject* name = interned("isoformat");
  PyObject* r = PyObject_CallMethodNoArgs(dt.ptr(), name);
  if (r == nullptr) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(r);
  return str_text(text, "isoformat()");
}

std::string utc_now_text() { return isoformat(now_us(), "UTC"); }

std::string str_text(py::handle s, const char* what) {
  // If isoformat() returned an int, the message would read "isoformat() must be str, not int".
  if (!PyUnicode_Check(s.ptr())) {
    raise_type_error(std::string(what) + " must be str, not " + Py_TYPE(s.ptr())->tp_name);
  }
  return std::string(utf8_view(s));
}

}  // namespace qorvex::native
