// The cache key and the cached call against a dict-backed cache of the host:
// hits, misses, what is stored, and how failures are reported and wrapped.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

#include "qorvex/native/cache_step.hpp"
#include "qorvex/native/errors.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

// A cache of the host: entries {key: (value, expired)}, calls recorded, and
// the host's logger "qorvex.tests.cache_step" with its records kept.
struct Fixture {
  // Serves as globals and locals of the exec, so the methods defined there can still find names
  // such as Entry and logging when they run later.
  py::dict scope;
  py::object cache, records, logger, error_type;

  Fixture() {
    py::exec(R"(
import logging
class Entry:
    def __init__(self, value, expired):
        self.value, self.expired = value, expired
class Cache:
    def __init__(self):
        self.entries, self.sets = {}, []
        self.fail_get = self.fail_set = None
    def get(self, key):
        if self.fail_get: raise self.fail_get
        return self.entries.get(key)
    def set(self, key, value, ttl_seconds):
        if self.fail_set: raise self.fail_set
        self.sets.append((key, value, ttl_seconds))
        self.entries[key] = Entry(value, False)
class Failed(Exception):
    pass
class Keep(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []
    def emit(self, record):
        self.lines.append(record.levelname + " " + record.getMessage())
logger = logging.getLogger("qorvex.tests.cache_step")
logger.setLevel(logging.DEBUG)
logger.propagate = False
keep = Keep()
logger.handlers[:] = [keep]
)",
             scope);
    // The cache is new for each fixture, but getLogger returns the same logger for the same name
    // throughout the process. Replacing its handler list in the script drops the previous
    // fixture's handler, so each test starts with no lines.
    cache = scope["Cache"]();
    records = scope["keep"].attr("lines");
    logger = scope["logger"];
    error_type = scope["Failed"];
  }

  // The error prefix, logger, wrapping class and trace flag fill the braces in that order; read is
  // set by name afterwards. With the defaults, a lookup is made and hits and misses are not
  // logged.
  qn::CacheStepRules rules(bool trace = false, bool read = true) const {
    qn::CacheStepRules r{"Call failed: ", logger, error_type, trace};
    r.read = read;
    return r;
  }
  // Hands out the handler's own list, not a copy, so it also shows records logged after the
  // fixture was built.
  py::object lines() const { return records; }
  // Writes to the entries directly instead of through set, so the sets list records just the
  // stores made by the code under test.
  void put(const char* key, py::object value, bool expired) { cache.attr("entries")[key] = scope["Entry"](value, expired); }
};

// Passed as a callable that yields the name; the text turns up in the error log line as "Error
// calling fetch_x".
std::string name_fetch() { return "fetch_x"; }

// Going through a tuple converts each item to a Python object by its own type, so one list can mix
// numbers, booleans and text.
template <class... A>
py::list list_of(A&&... items) {
  return py::list(py::make_tuple(std::forward<A>(items)...));
}

}  // namespace

// The prefix keeps its case while the parts are turned into text and lower-cased: "Intraday" with
// (None, 5) gives "Intraday::none::5".
TEST(CacheStep, KeysJoinTheLowerCasedParts) {
  EXPECT_EQ(qn::cache_key(py::str("snapshot"), py::make_tuple("OGDC")).cast<std::string>(), "snapshot::ogdc");
  EXPECT_EQ(qn::cache_key(py::str("Intraday"), py::make_tuple(py::none(), 5)).cast<std::string>(),
            "Intraday::none::5");
  // With no parts the key is the bare prefix, without a trailing "::".
  EXPECT_EQ(qn::cache_key(py::str("symbols"), py::tuple()).cast<std::string>(), "symbols");
  // Parts may come as a list too, and lower-casing covers non-ASCII letters: "ÄB" becomes "äb".
  EXPECT_EQ(qn::cache_key(py::str("k"), list_of(1.5, true, "ÄB")).cast<std::string>(), "k::1.5::true::äb");
}

TEST(CacheStep, HitMissAndWhatIsStored) {
  Fixture f;
  int calls = 0;
  // Counts its runs, so the test can tell a cached answer from a fetched one.
  auto fetch = [&] {
    ++calls;
    return py::object(py::str("fresh"));
  };
  f.put("fresh", py::int_(1), false);
  EXPECT_EQ(qn::cached_or_fetch(f.cache, py::str("fresh"), py::int_(30), fetch, name_fetch, f.rules()).cast<int>(), 1);
  EXPECT_EQ(calls, 0);
  // An expired entry counts as a miss: the old value 1 is passed over, fetch runs once, and its
  // result is stored with the given 30 seconds.
  f.put("stale", py::int_(1), true);
  EXPECT_EQ(qn::cached_or_fetch(f.cache, py::str("stale"), py::int_(30), fetch, name_fetch, f.rules())
                .cast<std::string>(),
            "fresh");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(py::object(f.cache.attr("sets")).equal(list_of(py::make_tuple("stale", "fresh", 30))));
  // None is returned and not stored.
  auto none = [] { return py::object(py::none()); };
  EXPECT_TRUE(qn::cached_or_fetch(f.cache, py::str("n"), py::int_(30), none, name_fetch, f.rules()).is_none());
  // Still one store, the one made for "stale".
  EXPECT_EQ(py::len(f.cache.attr("sets")), 1u);
  // Without the read, a fresh entry does not answer; the result is still stored.
  EXPECT_EQ(qn::cached_or_fetch(f.cache, py::str("fresh"), py::int_(9), fetch, name_fetch, f.rules(false, false))
                .cast<std::string>(),
            "fresh");
  // The second run comes from the call with read off, although "fresh" had an unexpired entry.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(py::len(f.lines()), 0u);
}

// With trace on, the hit on "k" and the miss on "m" leave one DEBUG line each, in call order.
TEST(CacheStep, TraceLines) {
  Fixture f;
  f.put("k", py::int_(1), false);
  auto fetch = [] { return py::object(py::int_(2)); };
  qn::cached_or_fetch(f.cache, py::str("k"), py::int_(30), fetch, name_fetch, f.rules(true));
  qn::cached_or_fetch(f.cache, py::str("m"), py::int_(30), fetch, name_fetch, f.rules(true));
  EXPECT_TRUE(f.lines().equal(list_of("DEBUG Cache HIT: k", "DEBUG Cache MISS: m, calling function...")));
}

TEST(CacheStep, FailuresAreLoggedAndWrapped) {
  Fixture f;
  // The expired entry makes the lookup miss, so the failing fetch is reached.
  f.put("k", py::str("stale"), true);
  auto python_failure = [] () -> py::object { qn::raise_value_error("boom"); };
  auto cpp_failure = [] () -> py::object { throw std::invalid_argument("bad text"); };
  // Both lambdas are put into std::function because the braced list needs elements of one type.
  // The C++ std::invalid_argument is expected to arrive as ValueError, just like the error raised
  // through Python.
  for (auto [fetch, text, type] : {std::make_tuple(std::function<py::object()>(python_failure), "boom", "ValueError"),
                                   std::make_tuple(std::function<py::object()>(cpp_failure), "bad text", "ValueError")}) {
    try {
      qn::cached_or_fetch(f.cache, py::str("k"), py::int_(30), fetch, name_fetch, f.rules());
      ADD_FAILURE() << "nothing raised";
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(f.error_type));
      EXPECT_EQ(py::str(e.value()).cast<std::string>(), std::string("Call failed: ") + text);
      // The wrapper replaces the type and prefixes the text, while the original error stays
      // reachable as its cause.
      py::object cause = e.value().attr("__cause__");
      EXPECT_EQ(py::type::of(cause).attr("__name__").cast<std::string>(), type);
    }
  }
  // Failures are logged at ERROR even though trace is off, with the bare message and not the "Call
  // failed: " prefix.
  EXPECT_TRUE(f.lines().equal(list_of("ERROR Error calling fetch_x: boom", "ERROR Error calling fetch_x: bad text")));
  EXPECT_EQ(py::len(f.cache.attr("sets")), 0u);  // the expired entry stays as it was
  // A failing store is a failed call.
  f.cache.attr("fail_set") = py::module_::import("builtins").attr("OSError")("disk full");
  auto fetch = [] { return py::object(py::int_(1)); };
  // Here fetch succeeds and set raises. The inner catch checks the text, then rethrows so that
  // EXPECT_THROW can check the type as well.
  EXPECT_THROW(
      {
        try {
          qn::cached_or_fetch(f.cache, py::str("k"), py::int_(30), fetch, name_fetch, f.rules());
        } catch (py::error_already_set& e) {
          EXPECT_EQ(py::str(e.value()).cast<std::string>(), "Call failed: disk full");
          throw;
        }
      },
      py::error_already_set);
}

// An error while reading the cache comes out as itself, since wrapping covers the call and the
// store but not the lookup.
TEST(CacheStep, ReadsAndInterruptsAreNotWrapped) {
  Fixture f;
  f.cache.attr("fail_get") = py::module_::import("builtins").attr("LookupError")("no table");
  auto fetch = [] { return py::object(py::int_(1)); };
  try {
    qn::cached_or_fetch(f.cache, py::str("k"), py::int_(30), fetch, name_fetch, f.rules());
    ADD_FAILURE() << "nothing raised";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_LookupError));
  }
  // Lets the lookup work again, so the next call misses and gets as far as the interrupted fetch.
  f.cache.attr("fail_get") = py::none();
  auto interrupted = [] () -> py::object {
    // KeyboardInterrupt derives from BaseException and not from Exception, and must pass through
    // without being turned into a Failed error.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  };
  try {
    qn::cached_or_fetch(f.cache, py::str("k"), py::int_(30), interrupted, name_fetch, f.rules());
    ADD_FAILURE() << "nothing raised";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
  }
  EXPECT_EQ(py::len(f.lines()), 0u);
}

TEST(CacheStep, CallablesAreNamedByTheirName) {
  Fixture f;
  py::exec("def fetch_syms(a, b=0):\n    return [a, b]\nclass NoName:\n    def __call__(self):\n        return 1\n"
           "    def __repr__(self):\n        return '<no name>'\n",
           f.scope);
  py::dict kwargs;
  kwargs["b"] = 2;
  // Positional and keyword arguments are forwarded to the callable: (1) with b=2 returns [1, 2].
  EXPECT_TRUE(qn::cached_or_call(f.cache, py::str("k"), py::int_(5), f.scope["fetch_syms"], py::make_tuple(1), kwargs,
                                 f.rules())
                  .equal(list_of(1, 2)));
  EXPECT_EQ(qn::callable_name(f.scope["fetch_syms"]), "fetch_syms");
  // An instance without __name__ is named by its repr instead.
  EXPECT_EQ(qn::callable_name(f.scope["NoName"]()), "<no name>");
}
