#pragma once
// What the local SQLite stores share at the Python boundary.
//
//   sqlite::Connection db = open_store(db_path_of(self));   // busy time-out 5 s
//   create_tables(path, {kCreateTable, kCreateIndex});   // one transaction
//   int changed = execute_once(path, kMarkDone, {id});   // one statement
//   std::string text = iso_text(created_at);      // dt.isoformat(), as given
//   std::string now = utc_now_text();             // "...+00:00", pinned clock
//
// The functions on a path need no GIL (they release it while SQLite
// blocks, when the caller holds it); the others need it.
#include <pybind11/pybind11.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/export.hpp"
#include "qorvex/native/sqlite.hpp"

namespace qorvex::native {

namespace py = pybind11;

// The busy time-out of every store connection.
inline constexpr std::chrono::milliseconds kStoreBusyTimeout{5000};

// A new connection to a store file (created when missing), GIL released
// while SQLite blocks.
QORVEX_NATIVE_API sqlite::Connection open_store(const std::string& path);

// A store's schema made when missing: the CREATE ... IF NOT EXISTS statements
// in order, in one transaction on a connection of their own, so that a file
// never holds half a schema.
QORVEX_NATIVE_API void create_tables(const std::string& path, std::span<const char* const> statements);
QORVEX_NATIVE_API void create_tables(const std::string& path, std::initializer_list<const char*> statements);

// One statement on a connection of its own: its own transaction, so the rows
// it writes are written whole or not at all. The rows changed.
QORVEX_NATIVE_API int execute_once(const std::string& path, std::string_view sql,
                                   std::span<const sqlite::Value> params);
QORVEX_NATIVE_API int execute_once(const std::string& path, std::string_view sql,
                                   std::initializer_list<sqlite::Value> params = {});
// One query on a connection of its own: every row, or the first (nullopt
// when there is none).
QORVEX_NATIVE_API std::vector<sqlite::Row> query_once(const std::string& path, std::string_view sql,
                                                      std::span<const sqlite::Value> params);
QORVEX_NATIVE_API std::vector<sqlite::Row> query_once(const std::string& path, std::string_view sql,
                                                      std::initializer_list<sqlite::Value> params = {});
QORVEX_NATIVE_API std::optional<sqlite::Row> query_one_once(const std::string& path, std::string_view sql,
                                                           std::initializer_list<sqlite::Value> params = {});

// The file of a store object: os.fspath(owner.db_path), read at each call,
// through os_path (fspath.hpp): a name holding a NUL is refused with the
// host's ValueError("embedded null byte") before SQLite sees it.
QORVEX_NATIVE_API std::string db_path_of(py::handle owner);

// An interned str kept for the life of the process (attribute names, keys).
QORVEX_NATIVE_API PyObject* interned(const char* text);

// The stored value of an enumeration field: a str is taken as the value text
// itself (a record read back from a store holds texts), anything else gives
// its `.value` (AttributeError when it has none).
QORVEX_NATIVE_API py::object enum_value(py::handle member);

// dt.isoformat() of a date-time as it stands (its own offset, none when
// naive), as isoformat_py gives it; an object that is not a datetime is asked
// for its own isoformat() (AttributeError when it has none).
QORVEX_NATIVE_API std::string iso_text(py::handle dt);

// The current time (the one clock, pinnable) in UTC as ISO text, ending in
// "+00:00".
QORVEX_NATIVE_API std::string utc_now_text();

// The UTF-8 text of a str (TypeError naming `what` for anything else).
QORVEX_NATIVE_API std::string str_text(py::handle s, const char* what);

}  // namespace qorvex::native
