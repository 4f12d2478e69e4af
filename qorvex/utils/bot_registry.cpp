// qorvex.utils.bot_registry: BotRegistry, the active bot instances of one
// user in a SQLite file (tables users and bot_instances), and
// get_bot_registry, the process-wide shared registry.
//
// Every database step opens its own connection (busy time-out 5 s); the
// public operations run under the object's lock, a threading.Lock (not
// reentrant). Database errors reach the caller as the host's sqlite3
// exceptions.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/sqlite.hpp"
#include "qorvex/native/store_support.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace sq = qorvex::native::sqlite;

namespace {

// --- the schema ---------------------------------------------------------------------

const char* const kCreateBots =
    "CREATE TABLE IF NOT EXISTS bot_instances (\n"
    "    bot_id TEXT PRIMARY KEY,\n"
    "    user_id TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    is_active INTEGER DEFAULT 1,\n"
    "    store_path TEXT,\n"
    "    FOREIGN KEY (user_id) REFERENCES users(user_id)\n"
    ")";
const char* const kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "    user_id TEXT PRIMARY KEY,\n"
    "    created_at TEXT NOT NULL\n"
    ")";

// For a user already present the insert does nothing, so the first created_at is kept.
const char* const kEnsureUser = "INSERT OR IGNORE INTO users (user_id, created_at) VALUES (?, ?)";
// bot_id alone is the primary key, so a bot has one row and one user. Registering it again
// replaces the whole row: new user, new created_at, active once more, and a store_path of None
// clears the former one.
const char* const kRegister =
    "INSERT OR REPLACE INTO bot_instances (bot_id, user_id, created_at, is_active, store_path) "
    "VALUES (?, ?, ?, 1, ?)";
// The row stays and loses its flag. The user_id condition keeps one user from deactivating
// another's bot; when no row matches, nothing changes and SQLite reports no error.
const char* const kUnregister = "UPDATE bot_instances SET is_active = 0 WHERE bot_id = ? AND user_id = ?";
// created_at is a text column, so the newest-first order rests on utc_now_text giving texts that
// sort by time.
const char* const kActive =
    "SELECT bot_id FROM bot_instances WHERE user_id = ? AND is_active = 1 ORDER BY created_at DESC";
const char* const kCount = "SELECT COUNT(*) FROM bot_instances WHERE user_id = ? AND is_active = 1";

// --- the registry: SQL on one connection per step ------------------------------------

void init_tables(const std::string& path) { nv::create_tables(path, {kCreateBots, kCreateUsers}); }

// The values are bound by position, so their order must follow the question marks of the
// statement.
int write(const std::string& path, const char* sql, std::span<const sq::Value> values) {
  return nv::execute_once(path, sql, values);
}

std::vector<sq::Row> active_bots(const std::string& path, const sq::Value& user_id) {
  return nv::query_once(path, kActive, {user_id});
}

std::int64_t active_count(const std::string& path, const sq::Value& user_id) {
  // COUNT(*) without GROUP BY yields exactly one row, 0 for an unknown user, so the result can be
  // dereferenced without a test.
  return nv::query_one_once(path, kCount, {user_id})->at(0).integer();
}

// --- the Python face ---------------------------------------------------------------------

nv::PatchPoint g_registry_class;
nv::PatchPoint g_slot;

// Read from the instance at each operation, so assigning self.user_id redirects the next one to
// that user.
sq::Value user_of(py::handle self) { return sq::from_python(py::getattr(self, "user_id")); }

// Builds the Python class. The state lives in attributes of the instance, and the methods call one
// another through Python lookup, so a subclass that overrides a helper is respected.
py::object make_registry(py::module_& m) {
  return nv::ClassBuilder(m, "BotRegistry")
      .doc("The active bot instances of one user.")
      .init("(self, db_path='qorvex.db', user_id='default_user')",
            [](py::handle self, py::handle db_path, py::handle user_id) {
              py::setattr(self, "db_path", db_path);
              py::setattr(self, "user_id", user_id);
              py::setattr(self, "_lock", py::module_::import("threading").attr("Lock")());
              py::setattr(self, "_active_bots", py::dict());
              // Comes last because creating the tables needs the database path already set on
              // self.
              self.attr("_init_bot_tracking_table")();
            })
      .method("_init_bot_tracking_table", "(self)", [](py::handle self) { init_tables(nv::db_path_of(self)); },
              "Creates the tables bot_instances and users when missing.")
      .method("_ensure_user_exists", "(self)",
              [](py::handle self) {
                // Takes no lock: register_bot calls this with the lock held, and acquiring it a
                // second time in the same thread would block forever.
                std::array<sq::Value, 2> v = {user_of(self), sq::Value(nv::utc_now_text())};
                write(nv::db_path_of(self), kEnsureUser, v);
              },
              "Inserts the registry user's row when it is missing.")
      .method("register_bot", "(self, bot_id, store_path=None)",
              [](py::handle self, py::handle bot_id, py::handle store_path) {
                // Held until the end of the lambda, so the user row, the bot row and the dict
                // entry are written without another locked operation of this object in between.
                nv::HeldLock held(py::getattr(self, "_lock"));
                // The user's row comes first, because the bot's row refers to it through its
                // foreign key.
                self.attr("_ensure_user_exists")();
                // The order follows kRegister, whose is_active is a literal 1 and takes no value.
                // The numbers 0 and 3 are the positions of bot_id and store_path among the
                // parameters.
                std::array<sq::Value, 4> v = {sq::from_python(bot_id, 0), user_of(self), sq::Value(nv::utc_now_text()),
                                              sq::from_python(store_path, 3)};
                write(nv::db_path_of(self), kRegister, v);
                // Reached only after the write succeeded, so a database error leaves the dict
                // unchanged. It records registrations made through this object; the query methods
                // read the database instead.
                py::object bots = py::getattr(self, "_active_bots");
                bots[bot_id] = nv::now_py("UTC");
              },
              "Records the bot as active for the registry's user (taking it over from another user).\n\n"
              "bot_id: the bot's identifier.\n"
              "store_path: the path of the bot's own store, kept with the record; None for none.")
      .method("unregister_bot", "(self, bot_id)",
              [](py::handle self, py::handle bot_id) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                std::array<sq::Value, 2> v = {sq::from_python(bot_id, 0), user_of(self)};
                write(nv::db_path_of(self), kUnregister, v);
                py::object bots = py::getattr(self, "_active_bots");
                // The None default avoids a KeyError for a bot that is in the database but was not
                // registered through this object, for example in an earlier process.
                bots.attr("pop")(bot_id, py::none());
              },
              "Marks the user's bot inactive.\n\n"
              "bot_id: the bot's identifier.")
      .method("get_active_bots", "(self)",
              [](py::handle self) {
                nv::HeldLock held(py::getattr(self, "_lock"));
                std::vector<sq::Row> rows = active_bots(nv::db_path_of(self), user_of(self));
                // The list starts with empty slots that the loop fills. PyList_SET_ITEM takes over
                // the reference, hence the release; if a conversion throws midway, the list can be
                // freed with slots still empty.
                py::list out(rows.size());
                for (size_t i = 0; i < rows.size(); ++i) {
                  PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                                  sq::to_python(rows[i][0], "bot_id").release().ptr());
                }
                return out;
              },
              "The user's active bot identifiers, newest registration first.")
      .method("get_active_bot_count", "(self)",
              [](py::handle self) {
                // The lock is not reentrant, so a method that already holds it must not call this
                // one through self.
                nv::HeldLock held(py::getattr(self, "_lock"));
                return active_count(nv::db_path_of(self), user_of(self));
              },
              "The number of the user's active bots.")
      .build();
}

}  // namespace

PYBIND11_MODULE(bot_registry, m) {
  py::module_::import("qorvex._native");
  sq::register_error_translator();
  m.doc() = "Active bot instances per user, with one shared registry per process.";
  m.attr("BotRegistry") = make_registry(m);
  g_registry_class = nv::PatchPoint(m, "BotRegistry");
  // None means that no shared registry has been made yet; the first call of get_bot_registry fills
  // the slot.
  m.attr("_global_bot_registry") = py::none();
  g_slot = nv::PatchPoint(m, "_global_bot_registry");
  // Guards the test and the replacement of the shared registry, so threads
  // asking for it at the same moment share one registry.
  m.attr("_global_bot_registry_lock") = py::module_::import("threading").attr("Lock")();
  // Static storage lets the lambda below use this object and module without capturing them, and
  // keeps both alive after initialisation returns.
  static nv::PatchPoint slot_lock(m, "_global_bot_registry_lock");
  // Holds a reference that is never dropped, so the pointer stays valid and nothing has to be
  // released at process exit.
  static PyObject* module = py::object(m).release().ptr();
  m.attr("get_bot_registry") = nv::function(
      "get_bot_registry", "(user_id='default_user', db_path='qorvex.db')",
      [](py::handle user_id, py::handle db_path) -> py::object {
        nv::HeldLock held(slot_lock.get());
        py::object current = g_slot.get();
        // Just the user is compared, so db_path matters when a registry is made and is ignored
        // when the current one fits. One registry is kept at a time: asking for a, then b, then a
        // makes three objects, and earlier callers keep theirs.
        if (current.is_none() || !py::getattr(current, "user_id").equal(user_id)) {
          // The constructor creates the tables, so it may raise a database error; the slot then
          // still holds the former registry.
          py::object made = g_registry_class(py::arg("db_path") = db_path, py::arg("user_id") = user_id);
          if (PyObject_SetAttrString(module, "_global_bot_registry", made.ptr()) != 0) throw py::error_already_set();
          return made;
        }
        return current;
      },
      "The process-wide registry of that user (made anew when it serves another user).\n\n"
      "user_id: the user whose bots the registry records.\n"
      "db_path: the SQLite file of the registry.", "qorvex.utils.bot_registry");
}
