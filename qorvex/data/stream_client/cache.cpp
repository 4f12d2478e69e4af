// The read side of PSXStreamClient: the tick cache, the symbol set and the
// price queries, callable from any thread. Each lock guards one map or set
// operation; no Python code runs while one is held, and a thread that finds
// one taken waits without the GIL.
#include "client.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::stream_client {

// Keeps the latest record per symbol and answers price queries from it, going to the REST service
// only on a miss and storing that answer in the same cache the stream fills. Symbols passed to the
// queries are upper-cased first, so that "ogdc" and "OGDC" meet in one entry. Each entry point
// then takes its own shared pointer to the `Core`, which keeps the mutexes and maps alive while it
// waits without the GIL. The cache, symbol and REST locks are taken one after another, never
// nested. Bulk reads copy under a lock and build their Python containers afterwards.
Core::Core() : dispatch(new_dispatch_state()) {}
Core::~Core() = default;

void Core::store(PyObject* key_text, const HashedText& key, py::object record) {
  py::object old;
  {
    auto lk = lock_releasing_gil(cache_mutex);
    if (CacheEntry* e = cache.find(key)) {
      // Replacing swaps the record alone, so the entry keeps its place in the order and its first
      // key object.
      old = std::exchange(e->record, std::move(record));
    } else {
      // The key is only a view of the caller's text and `key_text` is borrowed, so the entry takes
      // its own string and its own reference.
      cache.insert(CacheEntry{std::string(key.text), py::reinterpret_borrow<py::object>(key_text), std::move(record)});
    }
  }
  // `old` is released here, after the lock: its last reference may run code.
}

py::object Core::lookup(const HashedText& key) {
  py::object found;
  {
    auto lk = lock_releasing_gil(cache_mutex);
    // The reference is taken under the lock, so the record outlives a replacement or removal by
    // another thread.
    if (CacheEntry* e = cache.find(key)) found = e->record;
  }
  return found ? found : py::none();
}

std::shared_ptr<Core> core_of(py::handle self) {
  py::object holder = self.attr("_core");
  // The capsule's name is checked here: another kind of object, or a capsule with another name,
  // gives null with a Python error already set.
  auto* p = static_cast<std::shared_ptr<Core>*>(PyCapsule_GetPointer(holder.ptr(), "qorvex.stream_client.core"));
  if (!p) throw py::error_already_set();
  return *p;
}

py::object make_core_holder() {
  // The capsule owns a heap-allocated shared pointer, not the `Core` itself; its destructor drops
  // one reference, and calls still running keep theirs.
  auto* p = new std::shared_ptr<Core>(std::make_shared<Core>());
  PyObject* cap = PyCapsule_New(p, "qorvex.stream_client.core", [](PyObject* c) {
    delete static_cast<std::shared_ptr<Core>*>(PyCapsule_GetPointer(c, "qorvex.stream_client.core"));
  });
  // No capsule means no destructor will run, so the pointer is freed by hand.
  if (!cap) {
    delete p;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(cap);
}

bool truthy_attr(py::handle self, const char* name) { return nv::is_truthy(self.attr(name)); }

void call_logged(py::handle fn, py::handle arg, const char* prefix) {
  PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (r) {
    Py_DECREF(r);
    return;
  }
  // Takes the pending error out of the interpreter, so that the logging below starts with none
  // set.
  py::error_already_set e;
  if (!nv::is_ordinary_error(e)) throw e;
  log().error(prefix + nv::error_text(e));
}

namespace {

// symbol.upper() as UTF-8 (a str's own method, so a non-str fails as it
// would in Python).
std::string upper_of(py::handle symbol) {
  PyObject* s = symbol.ptr();
  // An exact ASCII str holds one byte per character and can be copied directly. A subclass may
  // override `upper`, so it takes the general path.
  if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) {
    std::string out(reinterpret_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
    nv::ascii_upper_in_place(out);
    return out;
  }
  py::object up = symbol.attr("upper")();
  // Objects other than str can have an `upper` too: b"ogdc" returns bytes and is refused here.
  if (!PyUnicode_Check(up.ptr())) {
    nv::raise_type_error(std::string("a symbol must be text, not '") + Py_TYPE(symbol.ptr())->tp_name + "'");
  }
  return text_of(up);
}

py::object str_of(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The cache's entries, copied under the lock.
std::vector<std::pair<py::object, py::object>> entries(Core& core) {
  // Declared before the lock, so if copying throws, the references taken so far are released after
  // the mutex.
  std::vector<std::pair<py::object, py::object>> out;
  auto lk = lock_releasing_gil(core.cache_mutex);
  out.reserve(core.cache.entries().size());
  for (const CacheEntry& e : core.cache.entries()) out.emplace_back(e.key, e.record);
  return out;
}

// The tick time of a REST quote: its `last_updated` read as an ISO date-time
// with any offset dropped, else the current local time.
nv::LocalWall quote_time(py::handle last_updated) {
  // A missing or unparsable time falls back to now, but a value that is neither None nor text
  // raises. A time of 10:15+05:00 stays 10:15; it is not converted to the local zone.
  if (last_updated.is_none()) return nv::local_now();
  if (!PyUnicode_Check(last_updated.ptr())) nv::raise_type_error("fromisoformat: argument must be str");
  std::string text = text_of(last_updated);
  std::optional<nv::IsoDateTime> parsed = nv::parse_isoformat_310(text);
  if (!parsed || !nv::iso_range_error(*parsed).empty()) return nv::local_now();
  return nv::LocalWall{parsed->local, 0};
}

py::object rest_fallback(py::handle self, Core& core, const std::string& key) {
  py::object service_class = py::module_::import("qorvex.data.tickvane_service").attr("TickvaneService");
  py::object service;
  {
    // One service for the client's life, made once even when two threads
    // miss at the same moment.
    auto lk = lock_releasing_gil(core.rest_mutex);
    // Read under the lock, so a thread that waited finds the service the first one stored and does
    // not make a second.
    service = py::getattr(self, "_rest_service", py::none());
    if (!nv::is_truthy(service)) {
      service = service_class();
      py::setattr(self, "_rest_service", service);
    }
  }
  py::str key_text = str_of(key);
  py::object quote = service.attr("get_price")(key_text);
  py::object get = quote.attr("get");
  nv::LocalWall when = quote_time(get("last_updated"));
  // Every value as the quote holds it.
  py::object values[kFields] = {
      get("symbol", key_text), get("price", 0.0), get("change", 0.0), get("change_percent", 0.0),
      get("volume", 0), py::int_(0), get("high", 0.0), get("low", 0.0), get("bid", 0.0), get("ask", 0.0),
      py::int_(0), py::int_(0), nv::naive_datetime_py(when), get("market_state", "UNKNOWN"),
  };
  PyObject* f[kFields];
  // `build_record` steals its 14 references, so each is released to it here. Their order must
  // match `Field`; trades and the two bid and ask volumes are fixed at 0.
  for (int i = 0; i < kFields; ++i) f[i] = values[i].release().ptr();
  py::object record = build_record(tick_data_class(), f);
  // Stored under the requested key, whatever symbol the quote names, so the next query for that
  // key is a hit. Tick callbacks are not called.
  core.store(key_text.ptr(), HashedText(key), record);
  return record;
}

}  // namespace

// Runs before any lock is taken, since `upper` may be Python code. One bad symbol raises before
// `start` has changed the set.
std::vector<std::string> upper_symbols(py::handle symbols) {
  std::vector<std::string> out;
  for (py::handle s : symbols) out.push_back(upper_of(s));
  return out;
}

void set_symbols(Core& core, std::vector<std::string> symbols) {
  // Duplicates merge here, outside the lock. After the swap `fresh` holds the old set, which is
  // freed once the lock, declared later, is gone.
  TextSet fresh(std::make_move_iterator(symbols.begin()), std::make_move_iterator(symbols.end()));
  auto lk = lock_releasing_gil(core.symbols_mutex);
  core.symbols.swap(fresh);
}

// Changes the local set only; nothing is sent over the connection.
void add_symbol(py::handle self, py::handle symbol) {
  std::string key = upper_of(symbol);
  std::shared_ptr<Core> core = core_of(self);
  {
    auto lk = lock_releasing_gil(core->symbols_mutex);
    core->symbols.insert(std::move(key));
  }
  log().debug([&] { return "Added symbol: " + text_of(symbol); });
}

void remove_symbol(py::handle self, py::handle symbol) {
  std::string key = upper_of(symbol);
  std::shared_ptr<Core> core = core_of(self);
  {
    auto lk = lock_releasing_gil(core->symbols_mutex);
    // The key is not moved from, because the cache removal below still needs it. An unknown symbol
    // is no error in either step.
    auto it = core->symbols.find(key);
    if (it != core->symbols.end()) core->symbols.erase(it);
  }
  CacheEntry removed;  // released after the lock
  {
    auto lk = lock_releasing_gil(core->cache_mutex);
    removed = core->cache.remove(HashedText(key));
  }
  log().debug([&] { return "Removed symbol: " + text_of(symbol); });
}

py::object get_tick(py::handle self, py::handle symbol) {
  std::string key = upper_of(symbol);
  std::shared_ptr<Core> core = core_of(self);
  py::object hit = core->lookup(HashedText(key));
  // A hit is returned whatever its age.
  if (!hit.is_none()) return hit;
  // Only the fallback is guarded: a symbol that cannot be upper-cased raises to the caller, while
  // an ordinary REST failure is logged and becomes None.
  try {
    return rest_fallback(self, *core, key);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log().error("Fallback get_tick failed for " + text_of(symbol) + ": " + nv::error_text(e));
  } catch (const std::exception& e) {
    log().error("Fallback get_tick failed for " + text_of(symbol) + ": " + e.what());
  }
  return py::none();
}

py::object get_price(py::handle self, py::handle symbol) {
  // Shares the fallback of `get_tick`, so a miss may call the REST service, and None means that
  // call failed.
  py::object tick = get_tick(self, symbol);
  if (tick.is_none()) return tick;
  return record_field(tick, f_price);
}

py::dict get_cached_prices(py::handle self) {
  std::shared_ptr<Core> core = core_of(self);
  py::dict out;
  // Reading a field is a getattr that may run Python code, hence the loop over a copy. Ticks
  // stored meanwhile are not seen.
  for (auto& [key, record] : entries(*core)) out[key] = record_field(record, f_price);
  return out;
}

py::dict tick_cache_snapshot(py::handle self) {
  std::shared_ptr<Core> core = core_of(self);
  py::dict out;
  // The dict is new but the records are the cached objects themselves, so a change to a record
  // shows in the cache.
  for (auto& [key, record] : entries(*core)) out[key] = record;
  return out;
}

py::set symbols_snapshot(py::handle self) {
  std::shared_ptr<Core> core = core_of(self);
  std::vector<std::string> copy;
  {
    auto lk = lock_releasing_gil(core->symbols_mutex);
    // Plain strings are copied under the lock; the str objects are made after it.
    copy.assign(core->symbols.begin(), core->symbols.end());
  }
  py::set out;
  for (const std::string& s : copy) out.add(str_of(s));
  return out;
}

void replace_symbols(py::handle self, py::handle symbols) {
  std::vector<std::string> texts;
  for (py::handle s : symbols) {
    // The whole input is checked before the set is swapped, so a bad item leaves the old set in
    // place. Texts keep the case given, while `add_symbol` and `remove_symbol` use the upper-cased
    // form.
    if (!PyUnicode_Check(s.ptr())) nv::raise_type_error("subscribed_symbols holds symbol texts");
    texts.push_back(text_of(s));
  }
  set_symbols(*core_of(self), std::move(texts));
}

}  // namespace qorvex::data::stream_client
