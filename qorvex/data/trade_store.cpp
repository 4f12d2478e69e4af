// qorvex.data.trade_store: TradeStore, the local record of trading in one
// SQLite file (orders with their fill details, positions by symbol, a single
// account row), its records Order, Position and Account, and _parse_ts.
//
// Every operation opens its own connection (busy time-out 5 s) and closes it
// when it ends; the store holds no lock and keeps nothing but db_path. Writes
// of one row are single statements (upserts); an operation of several
// statements runs in one immediate transaction, so concurrent writers lose no
// update and a failure leaves the file as it was. Database errors reach the
// caller as the host's sqlite3 exceptions.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/sqlite.hpp"
#include "qorvex/native/store_support.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace sq = qorvex::native::sqlite;

namespace {

// --- the schema ---------------------------------------------------------------------

const char* const kCreateOrders =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    symbol TEXT NOT NULL,\n"
    "    qty INTEGER NOT NULL,\n"
    "    side TEXT NOT NULL,\n"
    "    order_type TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    time_in_force TEXT NOT NULL,\n"
    "    price REAL,\n"
    "    filled_avg_price REAL,\n"
    "    filled_qty INTEGER,\n"
    "    commission REAL DEFAULT 0.0,\n"
    "    slippage_applied REAL DEFAULT 0.0,\n"
    "    total_cost REAL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    submitted_at TEXT,\n"
    "    filled_at TEXT,\n"
    "    cancelled_at TEXT\n"
    ")";
// The primary key on symbol keeps one row per symbol and is the conflict target that
// kUpsertPosition relies on. Rows are read with SELECT *, so the column order here must stay the
// order of kPositionFields.
const char* const kCreatePositions =
    "CREATE TABLE IF NOT EXISTS positions (\n"
    "    symbol TEXT PRIMARY KEY,\n"
    "    qty INTEGER NOT NULL,\n"
    "    avg_price REAL NOT NULL,\n"
    "    market_value REAL,\n"
    "    unrealized_pnl REAL,\n"
    "    unrealized_pnl_pct REAL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")";
// The CHECK on id limits the table to a single row, and kUpsertAccount always writes id 1. Readers
// use positions: id is column 0, balance 1, equity 2, buying_power 3 and updated_at 4.
const char* const kCreateAccount =
    "CREATE TABLE IF NOT EXISTS account (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    balance REAL NOT NULL,\n"
    "    equity REAL NOT NULL,\n"
    "    buying_power REAL NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")";

// These counts size the value arrays and are the least number of columns a row must have to be
// read. A change to a table needs the matching change in its count, its field names and its write
// statement.
constexpr size_t kOrderColumns = 17;
constexpr size_t kPositionColumns = 7;
constexpr size_t kAccountColumns = 5;

// There is no column list, so the 17 values bind in table order and order_values must push them in
// that order. REPLACE removes a row with the same id before inserting, so nothing of the old row
// survives.
const char* const kSaveOrder =
    "INSERT OR REPLACE INTO orders VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// On a known symbol the row is updated in place, and "excluded" stands for the row that was about
// to be inserted. All six other columns are overwritten, including those whose new value is NULL.
const char* const kUpsertPosition =
    "INSERT INTO positions (symbol, qty, avg_price, market_value, unrealized_pnl, unrealized_pnl_pct, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(symbol) DO UPDATE SET qty = excluded.qty, "
    "avg_price = excluded.avg_price, market_value = excluded.market_value, "
    "unrealized_pnl = excluded.unrealized_pnl, unrealized_pnl_pct = excluded.unrealized_pnl_pct, "
    "updated_at = excluded.updated_at";
// The id is a literal 1, so four values are bound: balance, equity, buying power and the time. The
// first write inserts the row and later ones hit the conflict and update it.
const char* const kUpsertAccount =
    "INSERT INTO account (id, balance, equity, buying_power, updated_at) VALUES (1, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET balance = excluded.balance, equity = excluded.equity, "
    "buying_power = excluded.buying_power, updated_at = excluded.updated_at";
const char* const kSelectAccount = "SELECT * FROM account WHERE id = 1";

// --- the store: SQL on one connection per operation ------------------------------------

void init_db(const std::string& path) { nv::create_tables(path, {kCreateOrders, kCreatePositions, kCreateAccount}); }

// One statement is its own transaction: the row is written whole or not at all.
int write_one(const std::string& path, const char* sql, std::span<const sq::Value> values) {
  return nv::execute_once(path, sql, values);
}

// Both filters are optional and are bound as parameters, never written into the text. With only a
// symbol the text becomes "SELECT * FROM orders WHERE symbol = ? ORDER BY created_at DESC" with
// one parameter; with both, status is parameter one and symbol parameter two.
std::vector<sq::Row> select_orders(const std::string& path, const std::optional<sq::Value>& status,
                                   const std::optional<sq::Value>& symbol) {
  std::string sql = "SELECT * FROM orders";
  std::vector<sq::Value> params;
  if (status) {
    sql += " WHERE status = ?";
    params.push_back(*status);
  }
  if (symbol) {
    // The keyword depends on whether the status clause has already opened the WHERE. The parameter
    // is pushed in the same step, which keeps the parameters in the order of their placeholders.
    sql += status ? " AND symbol = ?" : " WHERE symbol = ?";
    params.push_back(*symbol);
  }
  // created_at is a text column, so SQLite compares characters; ISO texts of one form and one
  // offset sort in time order.
  sql += " ORDER BY created_at DESC";
  return nv::query_once(path, sql, params);
}

// One update of the named columns of one order.
void update_order(const std::string& path, const std::vector<std::pair<const char*, sq::Value>>& sets,
                  const sq::Value& order_id) {
  // Column names go straight into the statement, so they must be literals from this code and never
  // caller input; the values are bound. The list must not be empty, or the SET clause would be
  // invalid. For status and filled_qty the text is "UPDATE orders SET status = ?, filled_qty = ?
  // WHERE id = ?" with three parameters.
  std::string sql = "UPDATE orders SET ";
  std::vector<sq::Value> params;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) sql += ", ";
    sql += sets[i].first;
    sql += " = ?";
    params.push_back(sets[i].second);
  }
  sql += " WHERE id = ?";
  // The id goes in last because its placeholder follows all those of the SET clause.
  params.push_back(order_id);
  // An id without a row matches nothing, which SQL does not treat as an error, and the result is
  // dropped here, so the caller is not told.
  write_one(path, sql.c_str(), params);
}

// Without an ORDER BY the order of the rows is unspecified, so callers must not depend on it.
std::vector<sq::Row> select_positions(const std::string& path) { return nv::query_once(path, "SELECT * FROM positions"); }

std::optional<sq::Row> select_account(const std::string& path) { return nv::query_one_once(path, kSelectAccount); }

// The new balance with equity and buying power kept (or, without an account,
// all three equal to the balance), read and written in one immediate
// transaction so that no concurrent account write is lost. `amounts` gets
// the row read (or nullopt) and returns balance, equity, buying power.
void update_balance(const std::string& path,
                    const std::function<std::array<sq::Value, 3>(const std::optional<sq::Row>&)>& amounts) {
  // The connection is declared before the transaction because locals are destroyed in reverse
  // order: the transaction has to end while its connection still exists.
  sq::Connection db = nv::open_store(path);
  sq::Transaction tx(db);
  std::optional<sq::Row> row = db.query_one(kSelectAccount);
  // The callback runs between the read and the write, so the Python code it calls runs with the
  // transaction open. If it throws, neither the upsert nor the commit is reached.
  std::array<sq::Value, 3> v = amounts(row);
  // The time is renewed on each balance change, even when equity and buying power keep their
  // amounts.
  db.execute(kUpsertAccount, {v[0], v[1], v[2], sq::Value(nv::utc_now_text())});
  tx.commit();
}

// Both deletes share one transaction, so another connection cannot see the orders gone while the
// positions are still there.
void clear_all(const std::string& path) {
  sq::Connection db = nv::open_store(path);
  sq::Transaction tx(db);
  db.execute("DELETE FROM orders");
  db.execute("DELETE FROM positions");
  tx.commit();
}

// --- the Python face ---------------------------------------------------------------------

// Keyword names of the records' constructors, in field order.
constexpr std::array<const char*, kOrderColumns> kOrderFields = {
    "id",         "symbol",           "qty",        "side",         "order_type", "status",
    "time_in_force", "price",         "filled_avg_price", "filled_qty", "commission", "slippage_applied",
    "total_cost", "created_at",       "submitted_at", "filled_at",  "cancelled_at"};
// The index of a name is both its column in the positions table and its slot in the value array,
// so the three must be changed together.
constexpr std::array<const char*, kPositionColumns> kPositionFields = {
    "symbol", "qty", "avg_price", "market_value", "unrealized_pnl", "unrealized_pnl_pct", "updated_at"};
// The table's id has no field in the record, so field i comes from column i + 1.
constexpr std::array<const char*, 4> kAccountFields = {"balance", "equity", "buying_power", "updated_at"};

// A tuple of interned names, made once (for vectorcall keyword calls).
template <size_t N>
PyObject* kwnames(const std::array<const char*, N>& names) {
  // The tuple starts with empty slots, and PyTuple_SET_ITEM takes over the reference to each new
  // string, so the string must not be released here as well.
  py::tuple t(N);
  for (size_t i = 0; i < N; ++i) {
    PyObject* s = PyUnicode_InternFromString(names[i]);
    if (!s) throw py::error_already_set();
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), s);
  }
  // Ownership passes to the caller. The callers keep the pointer in a function static, so each
  // tuple is built on the first row of its kind and then lives as long as the process.
  return t.release().ptr();
}

// cls(**dict(zip(names, values))) without building the dict.
template <size_t N>
py::object build_record(py::handle cls, PyObject* names, std::array<py::object, N>& values) {
  // The array holds borrowed pointers; the objects in `values` own the references and must outlive
  // the call below.
  std::array<PyObject*, N> args;
  for (size_t i = 0; i < N; ++i) args[i] = values[i].ptr();
  // The positional count is 0, so all N arguments are keyword values, paired with `names` by
  // index. This is also what lets the record classes have keyword-only fields. A null result means
  // that a Python exception is set, which is rethrown.
  PyObject* r = PyObject_Vectorcall(cls.ptr(), args.data(), 0, names);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The reference is released into a static and never given back, so no destructor touches a Python
// object after the interpreter has shut down. Callers get their own borrowed-and-counted object.
py::object utc_tzinfo() {
  static PyObject* utc = py::object(py::module_::import("datetime").attr("timezone").attr("utc")).release().ptr();
  return py::reinterpret_borrow<py::object>(utc);
}

// _parse_ts of a text: UTC date-time, the clock time kept when the text has
// no offset, else the same instant in UTC. Texts the 3.10 grammar rejects
// raise the host's ValueError; a non-text raises its TypeError.
py::object parse_ts_text(std::string_view text, py::handle original) {
  std::optional<nv::IsoDateTime> parsed = nv::parse_isoformat_310(text);
  // Years 1 and 9999 are left to the host, because an offset could push them out of the calendar.
  // "0001-01-01T00:00:00+05:00" would fall before year 1 in UTC, while any year from 2 to 9998
  // stays in range after a shift of less than a day.
  if (parsed && nv::iso_range_error(*parsed).empty() && parsed->local.year > 1 && parsed->local.year < 9999) {
    // The offset is subtracted to reach UTC: 09:30 at +05:00 gives 04:30 UTC. Without an offset 0
    // is subtracted, so 09:30 stays 09:30 and is simply labelled UTC.
    std::int64_t epoch = nv::civil_to_us(parsed->local) - parsed->utcoffset_us.value_or(0);
    return nv::datetime_to_py(epoch, "UTC");
  }
  // Errors, and the edges of the calendar, as the host has them.
  py::object dt = nv::fromisoformat_310_py(original ? original : py::handle(py::str(std::string(text))));
  // The two cases must stay apart, because astimezone on a date-time without a zone would take its
  // clock time as the system's local time. replace only attaches UTC and leaves the clock as it
  // is.
  if (dt.attr("tzinfo").is_none()) return dt.attr("replace")(py::arg("tzinfo") = utc_tzinfo());
  return dt.attr("astimezone")(utc_tzinfo());
}

// This overload takes Python values and is the one behind the module's _parse_ts. None and the
// empty text give None, other texts go to parse_ts_text, and values that are not str end in the
// host's own error.
py::object parse_ts(py::handle value) {
  if (value.is_none()) return py::none();
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    if (size == 0) return py::none();
    // The caller's own object goes along, so that the host parser gets it unchanged when the fast
    // path declines the text.
    return parse_ts_text(std::string_view(data, static_cast<size_t>(size)), value);
  }
  return nv::fromisoformat_310_py(value);  // the host's TypeError
}

// This overload takes a stored column and follows the same rules. It hands a text on without first
// making a Python str of it, which saves one object for each timestamp that takes the fast path.
py::object parse_ts(const sq::Value& v) {
  if (v.is_null()) return py::none();
  if (v.storage() == sq::StorageClass::text) {
    if (v.text().empty()) return py::none();
    return parse_ts_text(v.text(), py::handle());
  }
  // NULL and text have returned by now, so only integers, reals and blobs come here; as Python
  // values that are not str they end in the host's error.
  return parse_ts(sq::to_python(v));
}

// `value or 0.0`: NULL, zero, and empty texts give 0.0.
py::object or_zero(const sq::Value& v) {
  // As with Python's `or`, a value that counts as true keeps its type: a stored integer 5 comes
  // back as int 5, while integer 0 becomes the float 0.0. A non-empty text such as "0" is kept as
  // text.
  switch (v.storage()) {
    case sq::StorageClass::null: return py::float_(0.0);
    case sq::StorageClass::integer: return v.integer() == 0 ? py::float_(0.0) : py::object(py::int_(v.integer()));
    // Negative zero compares equal to 0.0, so it too comes back as plain 0.0.
    case sq::StorageClass::real: return py::float_(v.real() == 0.0 ? 0.0 : v.real());
    case sq::StorageClass::text: return v.text().empty() ? py::float_(0.0) : sq::to_python(v);
    case sq::StorageClass::blob: return v.blob().bytes.empty() ? py::float_(0.0) : sq::to_python(v);
  }
  return py::float_(0.0);
}

// This runs before the row is indexed, because CREATE TABLE IF NOT EXISTS leaves an existing table
// as it is and the file may hold a narrower one. An orders row of 16 columns raises IndexError;
// extra columns at the end pass and are ignored.
void require_columns(const sq::Row& row, size_t n) {
  if (row.size() < n) nv::raise_index_error("tuple index out of range");
}

// The record classes are fetched through these for each row, not held directly, so a class
// replaced in the module is used from the next row on. They are set during module initialisation.
nv::PatchPoint g_order_class;
nv::PatchPoint g_position_class;
nv::PatchPoint g_account_class;
// Only the account amounts pass through this; order and position prices are stored as given.
nv::PatchPoint g_format_pkr;

// Columns map to fields by index alone. Nothing here turns the stored texts of side, order_type,
// status or time_in_force back into enum members.
py::object order_from_row(const sq::Row& row) {
  static PyObject* names = kwnames(kOrderFields);
  require_columns(row, kOrderColumns);
  std::array<py::object, kOrderColumns> v;
  for (size_t i = 0; i < kOrderColumns; ++i) {
    // Columns 10 and 11 are commission and slippage_applied, which the table lets be NULL but the
    // record declares as plain floats; or_zero closes that gap.
    if (i == 10 || i == 11) {
      v[i] = or_zero(row[i]);
    } else if (i >= 13) {
      // Columns 13 to 16 are created_at, submitted_at, filled_at and cancelled_at. A NULL becomes
      // None, and a text that cannot be parsed fails the whole record.
      v[i] = parse_ts(row[i]);
    } else {
      v[i] = sq::to_python(row[i], kOrderFields[i]);
    }
  }
  return build_record(g_order_class.get(), names, v);
}

// The first six columns are handed over as stored, so a NULL in an optional amount is not turned
// into zero; only updated_at, column 6, is parsed.
py::object position_from_row(const sq::Row& row) {
  static PyObject* names = kwnames(kPositionFields);
  require_columns(row, kPositionColumns);
  std::array<py::object, kPositionColumns> v;
  for (size_t i = 0; i < 6; ++i) v[i] = sq::to_python(row[i], kPositionFields[i]);
  v[6] = parse_ts(row[6]);
  return build_record(g_position_class.get(), names, v);
}

py::object account_from_row(const sq::Row& row) {
  static PyObject* names = kwnames(kAccountFields);
  require_columns(row, kAccountColumns);
  std::array<py::object, 4> v;
  // The shift by one skips the id: balance is column 1, equity 2 and buying_power 3, which leaves
  // column 4 for the time.
  for (size_t i = 0; i < 3; ++i) v[i] = sq::to_python(row[i + 1], kAccountFields[i]);
  v[3] = parse_ts(row[4]);
  return build_record(g_account_class.get(), names, v);
}


// An optional date-time as stored: NULL or its ISO text.
sq::Value iso_or_null(py::handle dt) {
  if (dt.is_none()) return sq::Value();
  return sq::Value(nv::iso_text(dt));
}

// This calls the value's own upper(), so a value without that method, None included, raises
// AttributeError.
py::object upper(py::handle text) { return text.attr("upper")(); }

// The 17 column values of an order, read from the record before anything is
// written (a missing field or creation time fails here).
std::vector<sq::Value> order_values(py::handle order) {
  std::array<py::object, kOrderColumns> f;
  // All 17 attributes are fetched by name, so any object that has them will do, not just the
  // module's Order.
  for (size_t i = 0; i < kOrderColumns; ++i) f[i] = py::getattr(order, kOrderFields[i]);
  std::vector<sq::Value> v;
  v.reserve(kOrderColumns);
  // The values are pushed in five runs that together must follow the table's columns: 0 to 2
  // plain, 3 to 6 through enum_value, 7 to 12 plain, 13 the required time and 14 to 16 the
  // optional times.
  for (size_t i = 0; i < 3; ++i) v.push_back(sq::from_python(f[i], static_cast<int>(i)));
  // These are side, order_type, status and time_in_force, the four fields the record types as
  // enums.
  for (size_t i = 3; i < 7; ++i) v.push_back(sq::from_python(nv::enum_value(f[i]), static_cast<int>(i)));
  for (size_t i = 7; i < 13; ++i) v.push_back(sq::from_python(f[i], static_cast<int>(i)));
  // created_at is NOT NULL in the table. The error has the same wording Python gives for calling
  // isoformat on None, and it comes before any connection is opened.
  if (f[13].is_none()) nv::raise_attribute_error("'NoneType' object has no attribute 'isoformat'");
  v.push_back(sq::Value(nv::iso_text(f[13])));
  for (size_t i = 14; i < kOrderColumns; ++i) v.push_back(iso_or_null(f[i]));
  return v;
}

// The list is made at full size with empty slots, and PyList_SET_ITEM takes over the reference of
// each record. If one row cannot be built, the exception drops the partly filled list and the
// whole read fails.
py::list records(const std::vector<sq::Row>& rows, py::object (*build)(const sq::Row&)) {
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), build(rows[i]).release().ptr());
  }
  return out;
}


// The enum classes must be importable at this point, since they serve as field types. The field
// names must match the kOrderFields, kPositionFields and kAccountFields arrays, because
// build_record passes them as keywords.
py::object make_records(py::module_& m) {
  py::object datetime_type = py::module_::import("datetime").attr("datetime");
  py::object enums = py::module_::import("qorvex.utils.enums");
  py::object optional = py::module_::import("typing").attr("Optional");
  py::object opt_datetime = optional[datetime_type];
  nv::FieldOptions kw;
  // created_at has no default but follows fields that have one, which a dataclass allows only when
  // the field is keyword-only. Position.updated_at needs it for the same reason.
  kw.kw_only = py::bool_(true);

  m.attr("Order") = nv::DataclassBuilder(m, "Order")
                        .doc("One order with its fill details, as the trade store writes and builds it.")
                        .field("id", "str")
                        .field("symbol", "str")
                        .field("qty", "int")
                        .field("side", enums.attr("OrderSide"))
                        .field("order_type", enums.attr("OrderType"))
                        .field("status", enums.attr("OrderStatus"))
                        .field("time_in_force", enums.attr("TimeInForce"))
                        .field("price", "Optional[float]", py::none())
                        .field("filled_avg_price", "Optional[float]", py::none())
                        .field("filled_qty", "Optional[int]", py::none())
                        .field("commission", "float", 0.0)
                        .field("slippage_applied", "float", 0.0)
                        .field("total_cost", "Optional[float]", py::none())
                        .field("created_at", datetime_type, kw)
                        .field("submitted_at", opt_datetime, py::none(), kw)
                        .field("filled_at", opt_datetime, py::none(), kw)
                        .field("cancelled_at", opt_datetime, py::none(), kw)
                        .build();
  m.attr("Position") = nv::DataclassBuilder(m, "Position")
                           .doc("One held position; updated_at is the time of the last write, in UTC.")
                           .field("symbol", "str")
                           .field("qty", "int")
                           .field("avg_price", "float")
                           .field("market_value", "Optional[float]", py::none())
                           .field("unrealized_pnl", "Optional[float]", py::none())
                           .field("unrealized_pnl_pct", "Optional[float]", py::none())
                           .field("updated_at", datetime_type, kw)
                           .build();
  // No field here has a default, so updated_at can stay positional, unlike in the other two
  // records.
  m.attr("Account") = nv::DataclassBuilder(m, "Account")
                          .doc("The account snapshot (PKR); updated_at is the time of the last write, in UTC.")
                          .field("balance", "float")
                          .field("equity", "float")
                          .field("buying_power", "float")
                          .field("updated_at", datetime_type)
                          .build();
  return m.attr("Order");
}

// update_balance(balance): the balance alone changes; an account written
// for the first time gets the balance as equity and buying power. The three
// amounts are rounded to paisa by the module's format_pkr.
void change_balance(const std::string& path, py::handle balance) {
  update_balance(path, [&](const std::optional<sq::Row>& row) {
    // Both start as the new balance, which is the result when there is no row: a balance of 1000
    // gives 1000 for all three. With a stored equity of 5000 and buying power of 3000, a balance
    // of 1200 gives 1200, 5000 and 3000 before rounding.
    py::object equity = py::reinterpret_borrow<py::object>(balance), power = equity;
    if (row) {
      account_from_row(*row);  // a row that cannot be read fails the update
      equity = sq::to_python((*row)[2]);
      power = sq::to_python((*row)[3]);
    }
    // The kept amounts are rounded again along with the new one, so a stored amount finer than the
    // rounding changes here.
    py::object b = g_format_pkr(balance);
    py::object e = g_format_pkr(equity);
    py::object p = g_format_pkr(power);
    return std::array<sq::Value, 3>{sq::from_python(b, 0), sq::from_python(e, 1), sq::from_python(p, 2)};
  });
}

// Each method asks for the path through db_path_of(self) at the call, so the object carries no
// connection between calls. The single-item lookups and the constructor go through attributes of
// self, so a subclass that overrides get_orders, get_positions or _init_db is respected.
py::object make_store(py::module_& m) {
  return nv::ClassBuilder(m, "TradeStore")
      .doc("Local record of orders, positions and the account in one SQLite file.")
      .init("(self, db_path='qorvex.db')",
            [](py::handle self, py::handle db_path) {
              // db_path has to be set first, because _init_db reads it back from the object.
              py::setattr(self, "db_path", db_path);
              self.attr("_init_db")();
            })
      .method("_init_db", "(self)", [](py::handle self) { init_db(nv::db_path_of(self)); },
              "Creates the tables orders, positions and account when absent.")
      // --- orders
      .method("save_order", "(self, order)",
              [](py::handle self, py::handle order) {
                std::vector<sq::Value> v = order_values(order);
                write_one(nv::db_path_of(self), kSaveOrder, v);
              },
              "Writes the order as one row, replacing any row with the same id.")
      .method("get_orders", "(self, status=None, symbol=None)",
              [](py::handle self, py::handle status, py::handle symbol) {
                std::optional<sq::Value> status_value, symbol_value;
                // The two filters test differently: only None turns the status filter off, so an
                // empty status is still searched for, while an empty symbol counts as no filter,
                // just like None.
                if (!status.is_none()) status_value = sq::from_python(nv::enum_value(status));
                if (nv::is_truthy(symbol)) symbol_value = sq::from_python(upper(symbol));
                // All rows are in memory before the first record is built, so the Python
                // constructors run after the query has finished.
                return records(select_orders(nv::db_path_of(self), status_value, symbol_value), order_from_row);
              },
              "Orders, newest first, optionally of one status and one (upper-cased) symbol.")
      .method("get_order_by_id", "(self, order_id)",
              [](py::handle self, py::handle order_id) -> py::object {
                // The search goes over every order, so its cost grows with the table and one
                // unreadable row makes it fail. The id is compared with Python's ==, and since it
                // is the primary key at most one stored order can match.
                py::object all = self.attr("get_orders")();
                for (py::handle order : all) {
                  if (py::getattr(order, "id").equal(order_id)) return py::reinterpret_borrow<py::object>(order);
                }
                return py::none();
              },
              "The order with that id, or None.\n\n"
              "order_id: the order's id.")
      .method("update_order_status",
              "(self, order_id, status, filled_avg_price=None, filled_qty=None, filled_at=None, cancelled_at=None)",
              [](py::handle self, py::handle order_id, py::handle status, py::handle filled_avg_price,
                 py::handle filled_qty, py::handle filled_at, py::handle cancelled_at) {
                // The status is always added, which gives update_order the non-empty list it
                // needs. Because None means "leave as is", this method cannot set a column back to
                // NULL.
                std::vector<std::pair<const char*, sq::Value>> sets;
                sets.emplace_back("status", sq::from_python(nv::enum_value(status)));
                if (!filled_avg_price.is_none()) {
                  sets.emplace_back("filled_avg_price", sq::from_python(filled_avg_price));
                }
                if (!filled_qty.is_none()) sets.emplace_back("filled_qty", sq::from_python(filled_qty));
                if (!filled_at.is_none()) sets.emplace_back("filled_at", sq::Value(nv::iso_text(filled_at)));
                if (!cancelled_at.is_none()) sets.emplace_back("cancelled_at", sq::Value(nv::iso_text(cancelled_at)));
                update_order(nv::db_path_of(self), sets, sq::from_python(order_id));
              },
              "Records a new status with the fill or cancellation details given.\n\n"
              "order_id: the order's id.\n"
              "status: the new status (\"filled\", \"cancelled\", ...).\n"
              "filled_avg_price: the average fill price in PKR; None leaves it.\n"
              "filled_qty: the shares filled; None leaves it.\n"
              "filled_at, cancelled_at: datetimes of the fill and the cancellation; None leaves them.")
      // --- positions
      .method("get_positions", "(self)",
              [](py::handle self) { return records(select_positions(nv::db_path_of(self)), position_from_row); },
              "Every position row.")
      .method("get_position", "(self, symbol)",
              [](py::handle self, py::handle symbol) -> py::object {
                py::object key = upper(symbol);
                py::object all = self.attr("get_positions")();
                for (py::handle p : all) {
                  // Both sides are upper-cased, so a row stored in another letter case is found
                  // too.
                  if (upper(py::getattr(p, "symbol")).equal(key)) return py::reinterpret_borrow<py::object>(p);
                }
                return py::none();
              },
              "The position of a symbol (any letter case), or None.")
      .method("update_position",
              "(self, symbol, qty, price, market_value=None, unrealized_pnl=None, unrealized_pnl_pct=None)",
              [](py::handle self, py::handle symbol, py::handle qty, py::handle price, py::handle market_value,
                 py::handle unrealized_pnl, py::handle unrealized_pnl_pct) {
                // The values follow the column list of kUpsertPosition. Unlike in
                // update_order_status, None does not keep the old value: the upsert overwrites
                // every column, so an omitted market_value or profit figure is lost from the row.
                std::array<sq::Value, kPositionColumns> v = {
                    sq::from_python(upper(symbol), 0),  sq::from_python(qty, 1),
                    sq::from_python(price, 2),          sq::from_python(market_value, 3),
                    sq::from_python(unrealized_pnl, 4), sq::from_python(unrealized_pnl_pct, 5),
                    sq::Value(nv::utc_now_text())};
                write_one(nv::db_path_of(self), kUpsertPosition, v);
              },
              "Inserts or overwrites the position of a symbol (upper-cased).\n\n"
              "symbol: the ticker.\n"
              "qty: the shares held.\n"
              "price: the average entry price in PKR.\n"
              "market_value: the position's value at the latest price, PKR.\n"
              "unrealized_pnl: its unrealised profit or loss, PKR.\n"
              "unrealized_pnl_pct: the same as a percentage of its cost.")
      .method("delete_position", "(self, symbol)",
              [](py::handle self, py::handle symbol) {
                // The key is upper-cased the same way as in update_position, so the two address
                // the same row. A symbol without a row deletes nothing and raises no error.
                std::array<sq::Value, 1> key = {sq::from_python(upper(symbol))};
                write_one(nv::db_path_of(self), "DELETE FROM positions WHERE symbol = ?", key);
              },
              "Deletes the position of a symbol, if any.")
      // --- account
      .method("get_account", "(self)",
              [](py::handle self) -> py::object {
                std::optional<sq::Row> row = select_account(nv::db_path_of(self));
                if (!row) return py::none();
                return account_from_row(*row);
              },
              "The account, or None before the first update.")
      .method("update_account", "(self, balance, equity, buying_power)",
              [](py::handle self, py::handle balance, py::handle equity, py::handle buying_power) {
                // All three amounts are rounded and converted before the write, so a value that
                // format_pkr rejects leaves the stored account unchanged.
                py::object b = g_format_pkr(balance);
                py::object e = g_format_pkr(equity);
                py::object p = g_format_pkr(buying_power);
                // The order is that of the four placeholders in kUpsertAccount. No earlier row is
                // read, so a single statement is enough here, whereas update_balance needs a
                // transaction.
                std::array<sq::Value, 4> v = {sq::from_python(b, 0), sq::from_python(e, 1), sq::from_python(p, 2),
                                              sq::Value(nv::utc_now_text())};
                write_one(nv::db_path_of(self), kUpsertAccount, v);
              },
              "Writes the account row with the three amounts rounded to paisa.\n\n"
              "balance: the cash balance, PKR.\n"
              "equity: cash plus positions at market, PKR.\n"
              "buying_power: the cash available for new orders, PKR.")
      .method("update_balance", "(self, balance)",
              [](py::handle self, py::handle balance) { change_balance(nv::db_path_of(self), balance); },
              "Changes the balance alone (a new account gets the balance as equity and buying power).")
      .method("clear_all", "(self)", [](py::handle self) { clear_all(nv::db_path_of(self)); },
              "Empties orders and positions; the account row stays.")
      .build();
}

}  // namespace

// The steps depend on each other: format_pkr is bound first, make_records then creates the record
// classes, the patch points to them follow, and TradeStore, whose methods use all of these, comes
// last.
PYBIND11_MODULE(trade_store, m) {
  py::module_::import("qorvex._native");
  sq::register_error_translator();
  m.doc() = "Local trade store: orders, positions and the account in one SQLite file.";

  g_format_pkr = nv::PatchPoint::bind(m, "format_pkr", "qorvex.utils.currency");
  // The returned patch points are dropped, so nothing in this unit reads the enums through them.
  // make_records takes the classes from qorvex.utils.enums itself, so replacing one of these names
  // in the module does not change the field types.
  for (const char* name : {"OrderStatus", "OrderSide", "OrderType", "TimeInForce"}) {
    nv::PatchPoint::bind(m, name, "qorvex.utils.enums");
  }
  make_records(m);
  g_order_class = nv::PatchPoint(m, "Order");
  g_position_class = nv::PatchPoint(m, "Position");
  g_account_class = nv::PatchPoint(m, "Account");

  // The lambda selects the overload for Python values; the name parse_ts alone would be ambiguous.
  m.attr("_parse_ts") = nv::function("_parse_ts", "(value)", [](py::handle value) { return parse_ts(value); },
                                     "An ISO 8601 text as a UTC date-time (no offset: taken as UTC); None for None "
                                     "or empty text.",
                                     "qorvex.data.trade_store");
  // Creating the class touches no file; the tables are made when a TradeStore is constructed.
  m.attr("TradeStore") = make_store(m);
}
