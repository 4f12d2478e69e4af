// qorvex.data.order_store: OrderStore, orders placed while the exchange is
// closed, held in a SQLite file until the next opening and handed out once
// they are due while the market is open.
//
// Every operation opens its own connection (busy time-out 5 s) under the
// object's lock, a threading.Lock (not reentrant). dequeue_orders selects the
// due rows and marks them "processing" inside one immediate transaction, so
// two store objects or two processes on one file never hand out an order
// twice, and a row that cannot be decoded leaves every row as it was. The
// exchange calendar (qorvex.utils.exchange_hours) and the market-status
// service (qorvex.utils.exchange_hours_service) are looked up at call time.
// The store logs nothing; database errors reach the caller as the host's
// sqlite3 exceptions.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/sqlite.hpp"
#include "qorvex/native/store_support.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace sq = qorvex::native::sqlite;

namespace {

// --- the schema ---------------------------------------------------------------------

// The table and its indexes, made in this order.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS order_store (\n"
    "    order_id TEXT PRIMARY KEY,\n"
    "    order_data TEXT NOT NULL,\n"
    "    queued_at TEXT NOT NULL,\n"
    "    execute_at TEXT,\n"
    "    status TEXT DEFAULT 'queued',\n"
    "    bot_id TEXT,\n"
    "    FOREIGN KEY (order_id) REFERENCES orders(id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_queue_status ON order_store (status)",
    "CREATE INDEX IF NOT EXISTS idx_queue_execute_at ON order_store (execute_at)",
};

const char* const kEnqueue =
    "INSERT OR REPLACE INTO order_store (order_id, order_data, queued_at, execute_at, status, bot_id) "
    "VALUES (?, ?, ?, ?, 'queued', ?)";
// Due: the instant execute_at names is at or before now, decided here to the
// microsecond (due_instant). Every due text sorts before the date two days after
// today's UTC date (offsets are under a day), which narrows the rows read.
const char* const kSelectDue =
    "SELECT order_id, order_data, queued_at, bot_id, execute_at FROM order_store "
    "WHERE status = 'queued' AND execute_at < ?";
const char* const kSelectQueued =
    "SELECT order_id, order_data, queued_at, execute_at, bot_id FROM order_store WHERE status = 'queued'";

// SQLite's limit of bound parameters per statement is 32766; the update of
// handed-out rows stays below it (one statement unless thousands are due).
constexpr size_t kIdsPerUpdate = 30000;

// --- the store: SQL on one connection per operation ------------------------------------

void init_table(const std::string& path) {
  nv::create_tables(path, kSchema);
}

void enqueue(const std::string& path, std::span<const sq::Value> values) { nv::execute_once(path, kEnqueue, values); }

// The instant of a due time: read with its offset, or, without one, as the
// local clock time the calendar falls back to when it has no zone data (as
// datetime.astimezone() reads a naive time). nullopt for any other text.
std::optional<std::int64_t> due_instant(const sq::Value& at) {
  if (at.storage() != sq::StorageClass::text) return std::nullopt;
  std::optional<nv::IsoDateTime> t = nv::parse_isoformat_310(at.text());
  if (!t || !nv::iso_range_error(*t).empty()) return std::nullopt;
  if (t->utcoffset_us) return nv::civil_to_us(t->local) - *t->utcoffset_us;
  std::tm local{};
  local.tm_year = t->local.year - 1900;
  local.tm_mon = t->local.month - 1;
  local.tm_mday = t->local.day;
  local.tm_hour = t->local.hour;
  local.tm_min = t->local.minute;
  local.tm_sec = t->local.second;
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * nv::kMicrosPerSecond + t->local.microsecond;
}

// The due rows (oldest queued first), handed to `take` and then marked
// "processing", in one immediate transaction: when `take` throws, nothing is
// written.
void dequeue(const std::string& path, std::int64_t now_us, const std::optional<sq::Value>& bot_id,
             const std::function<void(const std::vector<sq::Row>&)>& take) {
  const std::string bound = nv::isoformat(nv::floor_div(now_us, nv::kMicrosPerDay) * nv::kMicrosPerDay + 2 * nv::kMicrosPerDay,
                                          "UTC").substr(0, 10);
  std::string sql = kSelectDue;
  std::vector<sq::Value> params = {sq::Value(bound)};
  if (bot_id) {
    sql += " AND bot_id = ?";
    params.push_back(*bot_id);
  }
  sql += " ORDER BY queued_at ASC";
  sq::Connection db = nv::open_store(path);
  sq::Transaction tx(db);
  std::vector<sq::Row> rows = db.query(sql, params);
  std::erase_if(rows, [&](const sq::Row& r) {
    std::optional<std::int64_t> due = due_instant(r[4]);
    return !due || *due > now_us;
  });
  take(rows);
  for (size_t start = 0; start < rows.size(); start += kIdsPerUpdate) {
    size_t n = std::min(kIdsPerUpdate, rows.size() - start);
    std::string update = "UPDATE order_store SET status = 'processing' WHERE order_id IN (";
    std::vector<sq::Value> ids;
    ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      update += i ? ",?" : "?";
      ids.push_back(rows[start + i][0]);
    }
    update += ")";
    db.execute(update, ids);
  }
  tx.commit();
}

std::vector<sq::Row> select_queued(const std::string& path, const std::optional<sq::Value>& bot_id) {
  std::string sql = kSelectQueued;
  std::vector<sq::Value> params;
  if (bot_id) {
    sql += " AND bot_id = ?";
    params.push_back(*bot_id);
  }
  sql += " ORDER BY execute_at ASC";
  return nv::query_once(path, sql, params);
}

int write_by_id(const std::string& path, const char* sql, const sq::Value& order_id) {
  return nv::execute_once(path, sql, {order_id});
}

// --- the Python face ---------------------------------------------------------------------

PyObject* g_module = nullptr;  // this module (kept for the process)



// The module's PSXExchangeHours as it is now; bound from the exchange
// calendar's module on first use when the module has none yet.
py::object exchange_hours() {
  static PyObject* name = nv::interned("PSXExchangeHours");
  PyObject* v = PyObject_GetAttr(g_module, name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object cls = py::module_::import("qorvex.utils.exchange_hours").attr("PSXExchangeHours");
  if (PyObject_SetAttr(g_module, name, cls.ptr()) != 0) throw py::error_already_set();
  return cls;
}

// The market check of dequeue_orders: the process-wide market-status
// service, loaded on each call; any ordinary failure there falls back to the
// exchange calendar, whose own failure reaches the caller.
bool market_open() {
  try {
    py::object service = py::module_::import("qorvex.utils.exchange_hours_service").attr("get_exchange_hours_service")();
    return nv::is_truthy(service.attr("is_market_open")());
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  }
  return nv::is_truthy(exchange_hours().attr("is_market_open")());
}


// The bot filter: a non-empty bot identifier restricts, None or "" does not.
std::optional<sq::Value> bot_filter(py::handle bot_id) {
  if (!nv::is_truthy(bot_id)) return std::nullopt;
  return sq::from_python(bot_id);
}

// The order data: the seven fields as compact JSON text (json.dumps).
std::string order_json(py::handle order) {
  static const std::array<PyObject*, 7> keys = {
      nv::interned("id"),         nv::interned("symbol"), nv::interned("qty"),          nv::interned("side"),
      nv::interned("order_type"), nv::interned("price"),  nv::interned("time_in_force")};
  py::dict data;
  for (size_t i = 0; i < keys.size(); ++i) {
    py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttr(order.ptr(), keys[i]));
    if (!v) throw py::error_already_set();
    if (i == 3 || i == 4 || i == 6) v = nv::enum_value(v);
    if (PyDict_SetItem(data.ptr(), keys[i], v.ptr()) != 0) throw py::error_already_set();
  }
  static PyObject* dumps = py::object(py::module_::import("json").attr("dumps")).release().ptr();
  py::object text = py::reinterpret_steal<py::object>(PyObject_CallOneArg(dumps, data.ptr()));
  if (!text) throw py::error_already_set();
  return nv::str_text(text, "json.dumps()");
}

// One queued order record: the decoded order data followed by the row's
// columns named in `extra` (column index, key).
py::list order_records(const std::vector<sq::Row>& rows, const std::vector<std::pair<size_t, PyObject*>>& extra) {
  static PyObject* loads = py::object(py::module_::import("json").attr("loads")).release().ptr();
  py::list out(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const sq::Row& row = rows[r];
    py::object text = sq::to_python(row[1], "order_data");
    py::object d = py::reinterpret_steal<py::object>(PyObject_CallOneArg(loads, text.ptr()));
    if (!d) throw py::error_already_set();
    for (const auto& [column, key] : extra) {
      py::object v = sq::to_python(row[column], PyUnicode_AsUTF8(key));
      if (PyObject_SetItem(d.ptr(), key, v.ptr()) != 0) throw py::error_already_set();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), d.release().ptr());
  }
  return out;
}

py::object make_store(py::module_& m) {
  return nv::ClassBuilder(m, "OrderStore")
      .doc("Orders held until the next opening of the exchange and handed out once due.")
      .init("(self, db_path='qorvex.db')",
            [](py::handle self, py::handle db_path) {
              py::setattr(self, "db_path", db_path);
              py::setattr(self, "_lock", py::module_::import("threading").attr("Lock")());
              self.attr("_init_queue_table")();
            })
      .method("_init_queue_table", "(self)", [](py::handle self) { init_table(nv::db_path_of(self)); },
              "Creates the table order_store and its two indexes when missing.")
      .method("enqueue_order", "(self, order, bot_id=None)",
              [](py::handle self, py::handle order, py::handle bot_id) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                py::object due = exchange_hours().attr("get_next_market_open")();
                std::string data = order_json(order);
                std::array<sq::Value, 5> v = {
                    sq::from_python(py::getattr(order, "id"), 0), sq::Value(std::move(data)),
                    sq::Value(nv::utc_now_text()), sq::Value(nv::iso_text(due)), sq::from_python(bot_id, 4)};
                enqueue(nv::db_path_of(self), v);
              },
              "Queues the order (afresh) for the next opening of the exchange.\n\n"
              "order: the order record (its id, symbol, side, quantity, ...).\n"
              "bot_id: the bot that owns the order; None for no bot.")
      .method("dequeue_orders", "(self, bot_id=None)",
              [](py::handle self, py::handle bot_id) -> py::object {
                if (!market_open()) return py::list();
                nv::HeldLock held(py::getattr(self, "_lock"));
                std::int64_t now = nv::now_us();
                static const std::vector<std::pair<size_t, PyObject*>> extra = {{2, nv::interned("queued_at")},
                                                                                {3, nv::interned("bot_id")}};
                py::list out;
                dequeue(nv::db_path_of(self), now, bot_filter(bot_id),
                        [&](const std::vector<sq::Row>& rows) { out = order_records(rows, extra); });
                return out;
              },
              "Hands out the due orders, oldest queued first, and marks them processing.\n\n"
              "bot_id: only this bot's orders; None for every bot's.")
      .method("get_queued_orders", "(self, bot_id=None)",
              [](py::handle self, py::handle bot_id) {
                static const std::vector<std::pair<size_t, PyObject*>> extra = {
                    {2, nv::interned("queued_at")}, {3, nv::interned("execute_at")}, {4, nv::interned("bot_id")}};
                nv::HeldLock held(py::getattr(self, "_lock"));
                return order_records(select_queued(nv::db_path_of(self), bot_filter(bot_id)), extra);
              },
              "The orders still waiting, earliest due first.\n\n"
              "bot_id: only this bot's orders; None for every bot's.")
      .method("mark_executed", "(self, order_id)",
              [](py::handle self, py::handle order_id) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                write_by_id(nv::db_path_of(self), "UPDATE order_store SET status = 'executed' WHERE order_id = ?",
                            sq::from_python(order_id));
              },
              "Marks the order executed, whatever its status.\n\n"
              "order_id: the id the order was queued with.")
      .method("remove_queued_order", "(self, order_id)",
              [](py::handle self, py::handle order_id) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                write_by_id(nv::db_path_of(self), "DELETE FROM order_store WHERE order_id = ?",
                            sq::from_python(order_id));
              },
              "Deletes the order's row, whatever its status.\n\n"
              "order_id: the id the order was queued with.")
      .build();
}

}  // namespace

PYBIND11_MODULE(order_store, m) {
  py::module_::import("qorvex._native");
  sq::register_error_translator();
  m.doc() = "Orders held until the next opening of the exchange.";
  g_module = py::object(m).release().ptr();
  // The exchange calendar, bound when it can be loaded now; otherwise on the
  // first call that needs it.
  try {
    m.attr("PSXExchangeHours") = py::module_::import("qorvex.utils.exchange_hours").attr("PSXExchangeHours");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  m.attr("OrderStore") = make_store(m);
}
