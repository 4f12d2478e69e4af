#pragma once
// What the local SQLite stores share at the Python boundary.
//
//   sqlite::Connection db = open_store(db_path_of(self));   // busy time-out 5 s
//   std::string text = iso_text(created_at);      // dt.isoformat(), as given
//   std::string now = utc_now_text();             // "...+00:00", pinned clock
//
// All functions need the GIL.
#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

#include "qorvex/native/export.hpp"
#include "qorvex/native/sqlite.hpp"

namespace qorvex::native {

namespace py = pybind11;

// The busy time-out of every store connection.
inline constexpr std::chrono::milliseconds kStoreBusyTimeout{5000};

// A new connection to a store file (created when missing), GIL released
// while SQLite blocks.
QORVEX_NATIVE_API sqlite::Connection open_store(const std::string& path);

// The file of a store object: os.fspath(owner.db_path), read at each call.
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
