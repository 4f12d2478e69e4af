#pragma once
// qorvex.data.stream_client: the parts of one module, shared by its units.
//
// PSXStreamClient is a plain Python class whose methods are C++. Its plain
// state (addresses, credentials, flags, callback lists, the connection, the
// receive task) lives in real instance attributes that callers read and
// replace; the tick cache, the symbol set and the message parser live in a
// C++ `Core` held by the instance (attribute `_core`), behind C++ locks that
// other threads take without holding the GIL while they wait.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/gil.hpp"
#include "qorvex/native/local_time.hpp"
#include "qorvex/native/market_stream.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::data::stream_client {

namespace py = pybind11;
namespace nv = qorvex::native;
namespace mk = qorvex::native::market;

inline constexpr const char* kModule = "qorvex.data.stream_client";

// The module's `logger` as it is at each call (every line of the client goes
// through it).
const nv::Logger& log();
// The module object (kept for the process; set by init_dispatch).
PyObject* module_object();

// Takes `m` without holding the GIL while waiting for it.
template <class M>
std::unique_lock<M> lock_releasing_gil(M& m) {
  std::unique_lock<M> lk(m, std::try_to_lock);
  if (!lk.owns_lock()) {
    nv::WithoutGil unlocked;
    lk.lock();
  }
  return lk;
}

// A text with its hash, computed once for the several maps one tick visits.
struct HashedText {
  explicit HashedText(std::string_view s) : text(s), hash(std::hash<std::string_view>{}(s)) {}
  std::string_view text;
  std::size_t hash;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const std::string& s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const HashedText& h) const noexcept { return h.hash; }
};
struct TextEq {
  using is_transparent = void;
  static std::string_view view(std::string_view s) noexcept { return s; }
  static std::string_view view(const std::string& s) noexcept { return s; }
  static std::string_view view(const HashedText& h) noexcept { return h.text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, TextEq>;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEq>;

// ---- the tick record (record.cpp) --------------------------------------------

// The 14 fields in their order.
inline constexpr int kFields = 14;
enum Field : int {
  f_symbol, f_price, f_change, f_change_percent, f_volume, f_trades, f_high, f_low,
  f_bid, f_ask, f_bid_volume, f_ask_volume, f_timestamp, f_market_state
};
extern const char* const kFieldNames[kFields];

// Makes the TickData class and keeps what the fast builder needs.
py::object make_tick_data_class(py::module_& m);
// A record of the class `cls` from 14 new references (stolen, in field
// order; all non-null). The module's own class is filled in place; any other
// class (a patched module attribute) is called with the fields by name.
py::object build_record(py::handle cls, PyObject* fields[kFields]);
// The module's TickData as it is now (a patch point).
py::object tick_data_class();
// The field of a record (getattr).
py::object record_field(py::handle record, Field f);

// A record's numbers as the stream delivers them.
struct StreamTick {
  double price = 0, change = 0, change_percent = 0;
  std::int64_t volume = 0, trades = 0;
  double high = 0, low = 0, bid = 0, ask = 0;
  std::int64_t bid_volume = 0, ask_volume = 0;
  nv::LocalWall timestamp;
};
// The 14 fields of a stream record (new references); `change` and
// `change_percent` may be given as objects (a bar copies them).
void stream_fields(PyObject* out[kFields], PyObject* symbol, const StreamTick& t, PyObject* market_state,
                   PyObject* change = nullptr, PyObject* change_percent = nullptr);

// ---- the client's C++ state --------------------------------------------------

struct CacheEntry {
  std::string text;   // the symbol
  py::object key;     // the symbol as a str
  py::object record;  // the TickData
};

// The tick cache: entries in the order their symbols first arrived (as a
// dict keeps them), found through an index.
class TickCache {
 public:
  CacheEntry* find(const HashedText& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  void insert(CacheEntry entry) {
    index_.emplace(entry.text, entries_.size());
    entries_.push_back(std::move(entry));
  }
  // Moves the entry out (empty when there is none).
  CacheEntry remove(const HashedText& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return {};
    std::size_t at = it->second;
    index_.erase(it);
    CacheEntry out = std::move(entries_[at]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < entries_.size(); ++i) index_[entries_[i].text] = i;
    return out;
  }
  const std::vector<CacheEntry>& entries() const { return entries_; }

 private:
  std::vector<CacheEntry> entries_;
  TextMap<std::size_t> index_;
};

// The dispatch's own state (dispatch.cpp): the parser and the texts it
// shares across messages. Used by one message at a time (the GIL and the
// receive loop serialise it).
struct DispatchState;
DispatchState* new_dispatch_state();
struct DispatchStateDeleter {
  void operator()(DispatchState* s) const noexcept;
};

struct Core {
  Core();
  Core(const Core&) = delete;
  ~Core();

  // tick_cache, guarded by cache_mutex (Python objects are touched with the
  // GIL held; nothing that could run Python code happens under the lock).
  std::mutex cache_mutex;
  TickCache cache;
  // subscribed_symbols, guarded by symbols_mutex.
  std::mutex symbols_mutex;
  TextSet symbols;
  // Serialises the one-time creation of the REST service.
  std::mutex rest_mutex;

  std::unique_ptr<DispatchState, DispatchStateDeleter> dispatch;

  // Stores `record` under `key`, replacing the entry; the old record is
  // released after the lock.
  void store(PyObject* key_text, const HashedText& key, py::object record);
  // The cached record, or None.
  py::object lookup(const HashedText& key);
};

// The Core of a client object (its `_core`).
std::shared_ptr<Core> core_of(py::handle self);
// A new `_core` value.
py::object make_core_holder();

// ---- message dispatch (dispatch.cpp) ----------------------------------------

// Handles one received frame: caches and emits its records, logs what goes
// wrong. Returns the pong to send for a ping. Raises only what is not an
// ordinary error (a callback's KeyboardInterrupt, ...).
std::optional<std::string> dispatch(py::handle self, Core& core, py::handle message);
// Binds the module's `synthetic_bid_ask_from_last` (module init).
void init_dispatch(py::module_& m);
// _emit_ticks_from_price_maps(data): a parsed message as a Python object.
void emit_price_maps_py(py::handle self, Core& core, py::handle data);

// ---- connection and lifecycle (connection.cpp) ------------------------------

nv::Task<bool> connect(py::handle self);
nv::Task<void> disconnect(py::handle self);
nv::Task<void> receive_loop(py::handle self);
nv::Task<bool> start(py::handle self, py::object symbols);
nv::Task<void> stop(py::handle self);
nv::Task<void> send_pong_py(py::handle self, py::object timestamp);
nv::Task<void> handle_message_py(py::handle self, py::object message);
// Makes the redacting logger adapter of the connection library (module init).
void init_connection(py::module_& m);

// Calls every connection callback with `connected`; errors are logged.
void notify_connection(py::handle self, bool connected);

// ---- cache, symbols and price queries (cache.cpp) ----------------------------

void add_symbol(py::handle self, py::handle symbol);
void remove_symbol(py::handle self, py::handle symbol);
py::object get_tick(py::handle self, py::handle symbol);
py::object get_price(py::handle self, py::handle symbol);
py::dict get_cached_prices(py::handle self);
py::dict tick_cache_snapshot(py::handle self);
py::set symbols_snapshot(py::handle self);
void replace_symbols(py::handle self, py::handle symbols);
// The upper-cased texts of `start`'s symbols (each through str.upper).
std::vector<std::string> upper_symbols(py::handle symbols);
void set_symbols(Core& core, std::vector<std::string> symbols);

// ---- helpers ----------------------------------------------------------------

// str(x) as UTF-8 (lone surrogates escaped).
inline std::string text_of(py::handle obj) { return nv::display_text(obj); }
// A Python attribute of the client, read now.
inline py::object attr(py::handle self, const char* name) { return self.attr(name); }
bool truthy_attr(py::handle self, const char* name);
// fn(arg) for a callback: an ordinary error is logged as `prefix` and its
// text; anything else (KeyboardInterrupt, ...) is raised.
void call_logged(py::handle fn, py::handle arg, const char* prefix);

}  // namespace qorvex::data::stream_client
