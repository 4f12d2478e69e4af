#include "qorvex/native/io_registration.hpp"

#include <pybind11/stl.h>
#include <sqlite3.h>

#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/http_py.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/sqlite.hpp"

namespace qorvex::native {

namespace py = pybind11;

namespace {

std::vector<sqlite::Value> sql_params(const py::sequence& params) {
  std::vector<sqlite::Value> out;
  int i = 0;
  for (auto p : params) out.push_back(sqlite::from_python(p, i++));
  return out;
}

// A raw connection for the benchmark floors (the C API alone).
sqlite3* open_raw(const std::string& path, int busy_ms) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("open failed");
  }
  sqlite3_busy_timeout(db, busy_ms);
  return db;
}

}  // namespace

void register_io(py::module_& m) {
  sqlite::register_error_translator();
  http::register_http_types(m);

  m.def("_raise_host_error", [](const std::string& module, const std::string& name,
                                const std::string& message) { raise_host_error(module, name, message); });
  m.def("_raise_key_error", [](py::object key) { raise_key_error(key); });
  m.def("_raise_os_error", [](int error_number, std::optional<std::string> filename) {
    raise_os_error(error_number, std::move(filename));
  }, py::arg("errno"), py::arg("filename") = py::none());
  // Calls fn(); an ordinary error is caught and its type name returned, any
  // other error (cancellation, KeyboardInterrupt, SystemExit) passes.
  m.def("_catch_any", [](py::object fn) -> py::object {
    try {
      return fn();
    } catch (py::error_already_set& e) {
      if (!is_ordinary_error(e)) throw;
      return py::str("caught " + error_type_name(e) + ": " + error_text(e));
    }
  });

  m.def("_print_line", [](const std::string& text, bool flush) { print_line(text, flush); },
        py::arg("text"), py::arg("flush") = false);
  // Logs `message` at `level` on logger `name`; with fail=True, logs it as
  // logger.exception of a ValueError raised by fn().
  m.def("_log", [](const std::string& name, int level, const std::string& message) {
    Logger(name).log(static_cast<LogLevel>(level), message);
  });
  m.def("_log_exception", [](const std::string& name, const std::string& message, py::object fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      Logger(name).exception(message, e);
    }
  });

  // Runs one statement on a fresh connection (inside BEGIN IMMEDIATE ...
  // COMMIT when transaction=True) and returns its rows as tuples.
  m.def("_sqlite_execute", [](const std::string& path, const std::string& sql, py::sequence params,
                              double timeout, bool transaction) {
    auto values = sql_params(params);
    sqlite::Connection db(path, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
    std::optional<sqlite::Transaction> tx;
    if (transaction) tx.emplace(db);
    auto rows = db.query(sql, values);
    if (tx) tx->commit();
    py::list out;
    for (const auto& r : rows) out.append(sqlite::to_python(r));
    return out;
  }, py::arg("path"), py::arg("sql"), py::arg("params") = py::tuple(), py::arg("timeout") = 5.0,
     py::arg("transaction") = false);

  // One request on a new session; returns (status, reason, headers, body,
  // redirects). Errors leave through the translator.
  m.def("_http_request", [](const std::string& method, const std::string& url, http::Query query,
                            http::Headers headers, std::optional<std::string> body, double timeout,
                            const std::string& redirects, http::Headers session_headers) {
    http::Request r;
    r.method = method;
    r.url = url;
    r.query = std::move(query);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    r.redirects = redirects == "never"         ? http::Redirects::never
                  : redirects == "same_origin" ? http::Redirects::same_origin
                  : redirects == "always"      ? http::Redirects::always
                                               : http::Redirects::automatic;
    http::Session session(std::move(session_headers));
    http::Response resp = session.request(r);
    return py::make_tuple(resp.status, resp.reason, resp.headers, py::bytes(resp.body), resp.redirects);
  }, py::arg("method"), py::arg("url"), py::arg("query") = http::Query{}, py::arg("headers") = http::Headers{},
     py::arg("body") = py::none(), py::arg("timeout") = 5.0, py::arg("redirects") = "automatic",
     py::arg("session_headers") = http::Headers{});
  // The floor of a cache operation for the benchmarks: `rounds` times open,
  // one statement of the cache ("set": the upsert, "get": the select by
  // key), close, straight through SQLite's C API.
  m.def("_sqlite_raw_rounds", [](const std::string& path, const std::string& op, int rounds) {
    const char* sql = op == "set"
                          ? "INSERT INTO cache_entries (cache_key, value, expires_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(cache_key) DO UPDATE SET value = excluded.value, "
                            "expires_at = excluded.expires_at"
                          : "SELECT value, expires_at FROM cache_entries WHERE cache_key = ?";
    const std::string value = "{\"symbol\": \"OGDC\", \"price\": 101.25, \"volume\": 125000}";
    py::gil_scoped_release unlocked;
    for (int i = 0; i < rounds; ++i) {
      std::string key = "price::s" + std::to_string(i % 50);
      sqlite3* db = open_raw(path, 10000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      if (op == "set") {
        sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, 1700000000 + i);
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
      sqlite3_close_v2(db);
    }
  });
  // The floor of a store operation for the benchmarks: per round, open the
  // file (busy time-out 5 s), run the round's statements (each prepared,
  // bound, stepped to the end, finalized), close; straight through SQLite's C
  // API. `rounds[i]` holds one parameter sequence per statement. Returns the
  // seconds of the loop alone (the parameters are converted before it).
  m.def("_sqlite_raw_statement_rounds", [](const std::string& path, const std::vector<std::string>& statements,
                                           const py::sequence& rounds) {
    std::vector<std::vector<std::vector<sqlite::Value>>> params;
    for (auto round : rounds) {
      auto& per = params.emplace_back();
      for (auto p : round.cast<py::sequence>()) per.push_back(sql_params(p.cast<py::sequence>()));
      if (per.size() != statements.size()) throw std::invalid_argument("one parameter sequence per statement");
    }
    std::size_t sink = 0;
    py::gil_scoped_release unlocked;
    auto start = std::chrono::steady_clock::now();
    for (const auto& round : params) {
      sqlite3* db = open_raw(path, 5000);
      for (size_t k = 0; k < statements.size(); ++k) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, statements[k].c_str(), -1, &st, nullptr) != SQLITE_OK) {
          std::string message = sqlite3_errmsg(db);
          sqlite3_close_v2(db);
          throw std::runtime_error(message);
        }
        const auto& values = round[k];
        for (size_t j = 0; j < values.size(); ++j) {
          const sqlite::Value& v = values[j];
          int index = static_cast<int>(j) + 1;
          switch (v.storage()) {
            case sqlite::StorageClass::null: sqlite3_bind_null(st, index); break;
            case sqlite::StorageClass::integer: sqlite3_bind_int64(st, index, v.integer()); break;
            case sqlite::StorageClass::real: sqlite3_bind_double(st, index, v.real()); break;
            case sqlite::StorageClass::text:
              sqlite3_bind_text(st, index, v.text().data(), static_cast<int>(v.text().size()), SQLITE_TRANSIENT);
              break;
            case sqlite::StorageClass::blob:
              sqlite3_bind_blob(st, index, v.blob().bytes.data(), static_cast<int>(v.blob().bytes.size()),
                                SQLITE_TRANSIENT);
              break;
          }
        }
        // Rows are read column by column, as a caller of the statement would.
        while (sqlite3_step(st) == SQLITE_ROW) {
          for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
            switch (sqlite3_column_type(st, c)) {
              case SQLITE_INTEGER: sink += static_cast<std::size_t>(sqlite3_column_int64(st, c)); break;
              case SQLITE_FLOAT: sink += static_cast<std::size_t>(sqlite3_column_double(st, c)); break;
              case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                sink += std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c))).size();
                break;
              }
              case SQLITE_BLOB: {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, c));
                sink += std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c))).size();
                break;
              }
              default: break;
            }
          }
        }
        sqlite3_finalize(st);
      }
      sqlite3_close_v2(db);
    }
    [[maybe_unused]] static volatile std::size_t kept;
    kept = sink;  // the reads stay
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  m.def("_encode_path_segment", &http::encode_path_segment);
  m.def("_redact_url", &http::redact_url);
}

}  // namespace qorvex::native