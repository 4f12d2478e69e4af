// qorvex.trader_core.execution.signal_store: SignalStore, the signals of one
// bot and user decided while trading is not possible, kept in a SQLite file
// until they are executed at the next opening (also across restarts).
//
// Every operation opens its own connection (busy time-out 5 s) under the
// object's lock, a threading.Lock (not reentrant), and closes it when it ends;
// each is one statement. Clock readings happen before the lock is taken and
// log lines (through the module's log_line) after it is released. Database
// errors reach the caller as the host's sqlite3 exceptions.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/sqlite.hpp"
#include "qorvex/native/store_support.hpp"
#include "qorvex/native/text.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace sq = qorvex::native::sqlite;

namespace {

// --- the schema ---------------------------------------------------------------------

// The table and its indexes, made in this order.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS signal_store (\n"
    "    signal_id TEXT PRIMARY KEY,\n"
    "    bot_id TEXT NOT NULL,\n"
    "    user_id TEXT NOT NULL,\n"
    "    symbol TEXT NOT NULL,\n"
    "    side TEXT,\n"
    "    strategy_signal TEXT NOT NULL,\n"
    "    bias TEXT NOT NULL,\n"
    "    generated_at TEXT NOT NULL,\n"
    "    signal_price REAL NOT NULL,\n"
    "    vwap REAL NOT NULL,\n"
    "    target_qty INTEGER NOT NULL,\n"
    "    note TEXT DEFAULT '',\n"
    "    delta_pct REAL DEFAULT 0.0,\n"
    "    batch_label TEXT,\n"
    "    status TEXT DEFAULT 'queued',\n"
    "    executed_at TEXT,\n"
    "    created_at TEXT NOT NULL,\n"
    "    UNIQUE (signal_id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_signal_status ON signal_store (status, bot_id, user_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_generated ON signal_store (generated_at)",
    "CREATE INDEX IF NOT EXISTS idx_signal_bot_user ON signal_store (bot_id, user_id, status)",
};

const char* const kEnqueue =
    "INSERT OR REPLACE INTO signal_store (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, "
    "generated_at, signal_price, vwap, target_qty, note, delta_pct, batch_label, status, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?)";
const char* const kSelect =
    "SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, target_qty, note, "
    "delta_pct, batch_label, status, executed_at FROM signal_store "
    "WHERE bot_id = ? AND user_id = ? AND status = ? ORDER BY generated_at ASC";
const char* const kCount =
    "SELECT COUNT(*) FROM signal_store WHERE bot_id = ? AND user_id = ? AND status = 'queued'";
const char* const kMarkExecuted =
    "UPDATE signal_store SET status = 'executed', executed_at = ? WHERE signal_id = ? AND bot_id = ? AND user_id = ?";
const char* const kMarkFailed =
    "UPDATE signal_store SET status = 'failed', note = COALESCE(note, '') || ' | Failed: ' || ? "
    "WHERE signal_id = ? AND bot_id = ? AND user_id = ?";
const char* const kRemove = "DELETE FROM signal_store WHERE signal_id = ? AND bot_id = ? AND user_id = ?";
// Execution times are compared as instants, whatever offset each text carries.
const char* const kPrune =
    "DELETE FROM signal_store WHERE bot_id = ? AND user_id = ? AND status IN ('executed', 'failed') "
    "AND julianday(executed_at) < julianday(?)";

// --- the store: SQL on one connection per operation ------------------------------------

// The rows of one bot and user that an operation selects.
struct Scope {
  std::string path;
  sq::Value bot_id;
  sq::Value user_id;
};

// The columns of one signal to queue, in the order of kEnqueue.
struct QueuedSignal {
  std::string signal_id;
  sq::Value symbol, side, strategy_signal, bias;
  std::string generated_at;
  sq::Value signal_price, vwap, target_qty, note, delta_pct, batch_label;
  std::string created_at;
};

// A signal's identifier: its bot, symbol and generation time.
std::string signal_id_of(std::string_view bot_id, std::string_view symbol, std::string_view generated_at) {
  std::string id(bot_id);
  id += '_';
  id += symbol;
  id += '_';
  id += generated_at;
  return id;
}

// Queues a signal of the scope's bot and user, replacing one with the same
// identifier.
void enqueue(const Scope& s, const QueuedSignal& q) {
  const std::array<sq::Value, 15> v = {
      sq::Value(q.signal_id), s.bot_id,    s.user_id,    q.symbol,   q.side,      q.strategy_signal,
      q.bias,                 sq::Value(q.generated_at), q.signal_price, q.vwap, q.target_qty, q.note,
      q.delta_pct,            q.batch_label, sq::Value(q.created_at)};
  sq::Connection db = nv::open_store(s.path);
  db.execute(kEnqueue, v);
}

// The log line of a queued signal; the price as f"{price:.2f}".
std::string queued_message(std::string_view symbol, std::string_view side, std::string_view price,
                           std::string_view signal_id) {
  std::string line = "[SignalStore] Queued signal: ";
  line += symbol;
  line += ' ';
  line += side;
  line += " @ ";
  line += price;
  line += " (ID: ";
  line += signal_id;
  line += ')';
  return line;
}

void init_table(const std::string& path) {
  nv::create_tables(path, kSchema);
}

std::vector<sq::Row> select_signals(const Scope& s, const sq::Value& status) {
  return nv::query_once(s.path, kSelect, {s.bot_id, s.user_id, status});
}

std::int64_t count_queued(const Scope& s) {
  return nv::query_one_once(s.path, kCount, {s.bot_id, s.user_id})->at(0).integer();
}

// One statement whose last parameters are the row's scope; the rows changed.
int settle(const Scope& s, const char* sql, const sq::Value& first, const sq::Value& signal_id) {
  return nv::execute_once(s.path, sql, {first, signal_id, s.bot_id, s.user_id});
}

int remove(const Scope& s, const sq::Value& signal_id) {
  return nv::execute_once(s.path, kRemove, {signal_id, s.bot_id, s.user_id});
}

int prune(const Scope& s, const std::string& cutoff) {
  return nv::execute_once(s.path, kPrune, {s.bot_id, s.user_id, sq::Value(cutoff)});
}

// --- the Python face ---------------------------------------------------------------------

nv::PatchPoint g_log_line;


// str(obj) as UTF-8.
std::string text_of(py::handle obj) { return nv::str_text(py::str(obj), "str()"); }

// The scope of the store object, read from its attributes at each call.
Scope scope_of(py::handle self) {
  return Scope{nv::db_path_of(self), sq::from_python(py::getattr(self, "bot_id")),
               sq::from_python(py::getattr(self, "user_id"))};
}

// f"{price:.2f}" (fixed point, two decimals), computed here for floats and ints.
std::string two_decimals(py::handle price) {
  if (PyFloat_CheckExact(price.ptr())) return nv::format_float(PyFloat_AS_DOUBLE(price.ptr()), ".2f");
  if (PyLong_CheckExact(price.ptr())) {
    double d = PyLong_AsDouble(price.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return nv::format_float(d, ".2f");
  }
  return nv::str_text(py::module_::import("builtins").attr("format")(price, ".2f"), "format()");
}

// An ISO text stored by the store, read back with its own offset (none when
// stored without).
py::object parse_iso(const sq::Value& v) {
  return nv::fromisoformat_310_py(sq::to_python(v));
}

// The ISO text of the `generated_at` given to enqueue_signal, refused unless
// it reads back as a date-time: a time that is none (pandas.NaT writes "NaT")
// or finer than microseconds would otherwise be stored and be unreadable in
// every later listing.
std::string generated_text_of(py::handle generated_at) {
  std::string text = nv::iso_text(generated_at);
  try {
    nv::fromisoformat_310_py(py::str(text));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    nv::raise_value_error("generated_at is not a date-time the store can read back: " +
                          nv::display_text(py::repr(py::str(text))));
  }
  return text;
}

nv::Logger& logger() {
  static nv::Logger log("qorvex.trader_core.execution.signal_store");
  return log;
}

// A stored time of a row read back, or nothing, with the reason added to
// `skipped`, when it is not a date-time.
std::optional<py::object> stored_time(const sq::Row& row, size_t column, const char* name,
                                      std::vector<std::string>& skipped) {
  try {
    return parse_iso(row[column]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    skipped.push_back("Skipped signal " + nv::display_text(sq::to_python(row[0], "signal_id")) + ": its stored " +
                      name + " " + nv::display_text(py::repr(sq::to_python(row[column], name))) +
                      " is not a date-time (" + nv::error_text(e) + ")");
    return std::nullopt;
  }
}

// The records of the rows, in their order. A row whose stored time does not
// read back as a date-time is left out, its reason in `skipped` for a warning
// once the lock is released: one such row does not hide the others.
py::list signal_records(const std::vector<sq::Row>& rows, std::vector<std::string>& skipped) {
  static const std::array<PyObject*, 14> keys = {
      nv::interned("signal_id"),    nv::interned("symbol"),       nv::interned("side"),
      nv::interned("strategy_signal"), nv::interned("bias"),      nv::interned("generated_at"),
      nv::interned("signal_price"), nv::interned("vwap"),         nv::interned("target_qty"),
      nv::interned("note"),         nv::interned("delta_pct"),    nv::interned("batch_label"),
      nv::interned("status"),       nv::interned("executed_at")};
  constexpr size_t kGeneratedAt = 5, kExecutedAt = 13;
  py::list out;
  for (const sq::Row& row : rows) {
    py::dict d;
    bool readable = true;
    for (size_t i = 0; i < keys.size() && readable; ++i) {
      const char* name = PyUnicode_AsUTF8(keys[i]);
      py::object v;
      const sq::Value& at = row[i];
      const bool no_time = at.is_null() || (at.storage() == sq::StorageClass::text && at.text().empty());
      if (i == kExecutedAt && no_time) {
        v = py::none();
      } else if (i == kGeneratedAt || i == kExecutedAt) {
        std::optional<py::object> t = stored_time(row, i, name, skipped);
        if (!t) {
          readable = false;
          continue;
        }
        v = std::move(*t);
      } else {
        v = sq::to_python(at, name);
      }
      if (PyDict_SetItem(d.ptr(), keys[i], v.ptr()) != 0) throw py::error_already_set();
    }
    if (readable) out.append(d);
  }
  return out;
}

// now - timedelta(days=days) in UTC, as ISO text.
std::string cutoff_text(py::handle days) {
  std::int64_t now = nv::now_us();
  if (PyLong_CheckExact(days.ptr())) {
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
    if (overflow == 0 && d > -1'000'000 && d < 1'000'000) return nv::isoformat(now - d * nv::kMicrosPerDay, "UTC");
  }
  // Fractions and other types: the host's timedelta rules and errors.
  py::object delta = py::module_::import("datetime").attr("timedelta")(py::arg("days") = days);
  py::object cutoff = py::reinterpret_steal<py::object>(PyNumber_Subtract(nv::datetime_to_py(now, "UTC").ptr(),
                                                                          delta.ptr()));
  if (!cutoff) throw py::error_already_set();
  return nv::iso_text(cutoff);
}

py::object make_store(py::module_& m) {
  return nv::ClassBuilder(m, "SignalStore")
      .doc("Signals of one bot and user decided while trading is not possible, kept until the next opening.")
      .init("(self, db_path=None, bot_id='default', user_id='default')",
            [](py::handle self, py::handle db_path, py::handle bot_id, py::handle user_id) {
              py::setattr(self, "bot_id", bot_id);
              py::setattr(self, "user_id", user_id);
              py::object path_type = py::module_::import("pathlib").attr("Path");
              py::object path;
              if (db_path.is_none()) {
                // Identifiers of any type name the file by their text.
                py::str user_str(user_id), bot_str(bot_id);
                nv::check_name_in_folder(user_str, "user_id", nv::NameUse::file_part);
                nv::check_name_in_folder(bot_str, "bot_id", nv::NameUse::file_part);
                std::string user = text_of(user_str), bot = text_of(bot_str);
                py::object folder = path_type("user_data/signals");
                folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                path = folder.attr("__truediv__")(py::str(user + "_" + bot + "_signals.db"));
              } else {
                path = path_type(db_path);
              }
              py::setattr(self, "db_path", path);
              py::setattr(self, "_lock", py::module_::import("threading").attr("Lock")());
              self.attr("_init_queue_table")();
            })
      .method("_init_queue_table", "(self)", [](py::handle self) { init_table(nv::db_path_of(self)); },
              "Creates the table and its three indexes when missing.")
      .method("enqueue_signal",
              "(self, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, target_qty, note='', "
              "delta_pct=0.0, batch_label=None)",
              [](py::handle self, py::handle symbol, py::handle side, py::handle strategy_signal, py::handle bias,
                 py::handle generated_at, py::handle signal_price, py::handle vwap, py::handle target_qty,
                 py::handle note, py::handle delta_pct, py::handle batch_label) -> py::object {
                std::string symbol_text = text_of(symbol);
                std::string generated_text = generated_text_of(generated_at);
                std::string signal_id = signal_id_of(text_of(py::getattr(self, "bot_id")), symbol_text, generated_text);
                std::string created_at = nv::utc_now_text();
                {
                  nv::HeldLock held(py::getattr(self, "_lock"));
                  Scope s = scope_of(self);
                  // Each value is stored by its storage class; a column number names it in an error.
                  enqueue(s, QueuedSignal{signal_id, sq::from_python(symbol, 3), sq::from_python(side, 4),
                                          sq::from_python(strategy_signal, 5), sq::from_python(bias, 6),
                                          generated_text, sq::from_python(signal_price, 8),
                                          sq::from_python(vwap, 9), sq::from_python(target_qty, 10),
                                          sq::from_python(note, 11), sq::from_python(delta_pct, 12),
                                          sq::from_python(batch_label, 13), created_at});
                }
                g_log_line(queued_message(symbol_text, text_of(side), two_decimals(signal_price), signal_id));
                return py::str(signal_id);
              },
              "Queues a signal (replacing one with the same identifier) and returns its identifier, made from "
              "the bot, the symbol and generated_at.\n\n"
              "symbol: the ticker.\n"
              "side: \"BUY\" or \"SELL\"; None for no order side.\n"
              "strategy_signal: the strategy's decision text as it gave it.\n"
              "bias: the strategy's market bias text (\"bullish\", \"bearish\", ...).\n"
              "generated_at: when the strategy produced it (a datetime or ISO text).\n"
              "signal_price: the price the signal was taken at, PKR.\n"
              "vwap: the volume-weighted average price at that time, PKR.\n"
              "target_qty: the shares the order is to trade.\n"
              "note: free text kept with the signal.\n"
              "delta_pct: the price's distance from the VWAP, in percent.\n"
              "batch_label: a label grouping the signals of one cycle; None for none.")
      .method("get_queued_signals", "(self, status='queued')",
              [](py::handle self, py::handle status) {
                std::vector<std::string> skipped;
                py::list records;
                {
                  nv::HeldLock held(py::getattr(self, "_lock"));
                  Scope s = scope_of(self);
                  records = signal_records(select_signals(s, sq::from_python(status)), skipped);
                }
                for (const std::string& why : skipped) logger().warning(why);
                return records;
              },
              "The store's signals with that status, oldest generated first.")
      .method("count_queued", "(self)",
              [](py::handle self) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                return count_queued(scope_of(self));
              },
              "The number of queued signals of the store's bot and user.")
      .method("mark_executed", "(self, signal_id, executed_at=None)",
              [](py::handle self, py::handle signal_id, py::handle executed_at) {
                std::string at = executed_at.is_none() ? nv::utc_now_text() : nv::iso_text(executed_at);
                int changed;
                {
                  nv::HeldLock held(py::getattr(self, "_lock"));
                  changed = settle(scope_of(self), kMarkExecuted, sq::Value(at), sq::from_python(signal_id));
                }
                if (changed > 0) g_log_line("[SignalStore] Marked signal " + text_of(signal_id) + " as executed");
              },
              "Marks a signal executed at the given time (default: now, UTC).\n\n"
              "signal_id: the identifier enqueue_signal returned.\n"
              "executed_at: the execution time (a datetime); None for now.")
      .method("mark_failed", "(self, signal_id, reason='')",
              [](py::handle self, py::handle signal_id, py::handle reason) {
                std::string reason_text = text_of(reason);
                int changed;
                {
                  nv::HeldLock held(py::getattr(self, "_lock"));
                  changed = settle(scope_of(self), kMarkFailed, sq::Value(reason_text), sq::from_python(signal_id));
                }
                if (changed > 0) {
                  g_log_line("[SignalStore] Marked signal " + text_of(signal_id) + " as failed: " + reason_text);
                }
              },
              "Marks a signal failed and appends the reason to its note.\n\n"
              "signal_id: the identifier enqueue_signal returned.\n"
              "reason: why it failed (text).")
      .method("remove_signal", "(self, signal_id)",
              [](py::handle self, py::handle signal_id) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                remove(scope_of(self), sq::from_python(signal_id));
              },
              "Deletes a signal of the store's bot and user, whatever its status.\n\n"
              "signal_id: the identifier enqueue_signal returned.")
      .method("clear_old_signals", "(self, days=7)",
              [](py::handle self, py::handle days) {
                std::string cutoff = cutoff_text(days);
                int removed;
                {
                  nv::HeldLock held(py::getattr(self, "_lock"));
                  removed = prune(scope_of(self), cutoff);
                }
                if (removed > 0) {
                  g_log_line("[SignalStore] Cleared " + std::to_string(removed) + " old signal(s) older than " +
                             text_of(days) + " days");
                }
                return removed;
              },
              "Deletes settled signals executed more than `days` days ago; returns how many.")
      .build();
}

}  // namespace

PYBIND11_MODULE(signal_store, m) {
  py::module_::import("qorvex._native");
  sq::register_error_translator();
  m.doc() = "Signals decided while trading is not possible, kept per bot and user until the next opening.";
  g_log_line = nv::PatchPoint::bind(m, "log_line", "qorvex.utils.logger");
  m.attr("SignalStore") = make_store(m);
  py::list all;
  all.append("SignalStore");
  m.attr("__all__") = all;
}
