#pragma once
// qorvex.trader_core.execution.cycle_engine: what the units of the engine
// module share, and the rules every one of them follows.
//
// The module is one library built from this folder, one unit per concern:
//   module.cpp        the load: collaborators, `logger`, the frame helpers,
//                     the records, the class, `__all__`
//   records.cpp       EngineConfig and SignalSnapshot
//   engine_class.cpp  TradingEngine and its member table
//   console.cpp       console colours and the conventions of the console
//                     reports
//   maps.cpp          string-keyed maps read as Python code reads them
//   positions.cpp     position rows
//   day_clock.cpp     the exchange zone, time conversions, first trades
//   history.cpp       the intraday history load
//   publication.cpp   cycle and snapshot reports, recent trades, trade count
//   console_report.cpp  the console report of a cycle
// and one unit for each further concern of the engine.
//
// Adding members to TradingEngine
// -------------------------------
// engine_class.cpp holds the class's member table: every member's name, its
// place in the class, its kind (constructor, method, coroutine, static) and
// its parameter list as a Python `def` writes it. A unit writes the C++
// function of a member and registers it under the member's name with one line
// at namespace scope of its own file; nothing else in the frame changes:
//
//   namespace {
//   py::object colorize(py::handle self, py::handle text, py::handle color) { ... }
//   const Member colorize_member("_colorize", colorize, "Wraps `text` in the colour's escape codes.");
//   }  // namespace
//
// The function takes one parameter per parameter of its row, `self` first (a
// static member has none), typed as fastcall.hpp lists. When the module loads,
// the frame binds every registered member in table order through the class
// builder, so each has its Python signature, CPython's argument errors and
// `inspect.signature`; a member that no unit registers yet is absent from the
// class. A name the table lacks, a name registered twice, a coroutine for a
// plain row (or a plain function for a coroutine row) and a function whose
// parameter count differs from its row fail the load with an ImportError that
// names the member. A member the table lacks gets its row first, in the
// place the class defines it; a row whose member is described more precisely
// where it is built (which parameters are keyword-only or required) is mended
// in the table. (Registrations run while the library loads, before the
// module's init; they make no Python object. They need the units linked into
// the module itself, as they are: a static archive would drop a unit that
// nothing else references.)
//
// A coroutine member returns Task<T> (coro.hpp). The frame hands the task to
// Python tied to its instance and named "TradingEngine.<member>" (owned_by,
// named). Its parameters after `self` are owned (py::object or plain values):
// the body runs after the call has returned, when borrowed arguments
// (py::handle, std::string_view) may be gone.
//
// Rules for every unit
// --------------------
// - Engine state is the instance's attributes, real dict and list objects that
//   callers read and replace. `session_keeper` and `signal_store` are absent
//   until something sets them: read optional attributes with nv::find_attr or
//   nv::attr_or (patch.hpp), where only AttributeError means absent.
// - A member calls another through the instance, as Python does:
//   `self.attr("_process_cycle")(cycle_end, "telemetry"_a = true, ...)`, never
//   the other member's C++ function, so that a member replaced on an instance
//   or in a subclass is the one that runs (tests inject failures that way).
// - Module-level collaborators (`log_line`, `now_tz`, `settings`,
//   `TickStreamSource`, ...) are read at each call through names() below;
//   `asyncio.sleep` through names().sleep. Console lines go through log_line()
//   below, or straight to the host's sys.stdout with nv::print_line
//   (output.hpp) where a line bypasses `log_line`; log records through
//   log_at() on the module's `logger` as it is at that moment.
// - Numbers in text only through pynum.hpp (format_float, float_repr, a
//   FormatSpec parsed once for loops); times through datetime.hpp (aware values
//   in and out, zones as the host's zoneinfo, the pinnable clock now_us, the
//   3.10 fromisoformat); exact errors through errors.hpp's raise_* helpers.
// - A handler for "any error" catches Exception only (nv::is_ordinary_error),
//   so cancellation and interpreter exits pass; an error shown in a console
//   line is its str (nv::error_text).
// - Tasks through coro_loop.hpp (spawn_task, cancel_and_wait, wait_event).
//   Never `co_await` in the condition of an `if` or `while` (coro.hpp says why).
// - A price the engine trades or values at passes usable_price() below.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace py = pybind11;
namespace nv = qorvex::native;

inline constexpr const char* kModule = "qorvex.trader_core.execution.cycle_engine";

// ---------------------------------------------------------------------------
// Names of the module, read at each use so that replacing an attribute of the
// module works as it does in Python. Set while the module loads (module.cpp).

struct ModuleNames {
  // The module's own names.
  nv::PatchPoint logger, empty_intraday_frame, as_series, engine_config, signal_snapshot;
  // Collaborators bound at load, under the names they have in their modules.
  nv::PatchPoint tick_stream_source, aggregated_bar, trading_mode, session_keeper, metrics_sheet_writer;
  nv::PatchPoint today_session_window, next_market_open, psx_exchange_hours, paper_wallet_manager, signal_store;
  nv::PatchPoint portfolio_service, portfolio_summary, compute_portfolio_metrics, trade_metrics;
  nv::PatchPoint backend_relay_telemetry, callback_telemetry, composite_telemetry, cycle_report, file_telemetry,
      null_telemetry, session_telemetry;
  nv::PatchPoint telemetry_client, paper_sim_logger, is_market_open, log_line, now_tz, settings, data_provider_error;
  // asyncio.sleep, read from asyncio at each call (asyncio is imported on first use).
  nv::PatchPoint sleep{"asyncio", "sleep"};
};
ModuleNames& names();

// log_line(text) through the module's `log_line`; with `exc_info` the call
// passes exc_info=True (the trace of the error being handled). Text that is
// not valid UTF-8 is shown with U+FFFD for the bad bytes.
void log_line(std::string_view text, bool exc_info = false);
void log_line(py::handle text, bool exc_info = false);

// A console line put together as an f-string makes it: literal parts and the
// str() of values (lone surrogates kept), printed with log_line().
//   (LineText() << "Restored position: " << symbol << " x " << qty).print();
class LineText {
 public:
  LineText& operator<<(std::string_view literal) {
    text_ += literal;
    return *this;
  }
  LineText& operator<<(py::handle value) {  // str(value)
    PyObject* shown = PyObject_Str(value.ptr());
    if (!shown) throw py::error_already_set();
    text_ += nv::utf8_pass(py::reinterpret_steal<py::object>(shown));
    return *this;
  }
  std::string& text() { return text_; }
  void print() const { log_line(nv::str_from_utf8_pass(text_)); }

 private:
  std::string text_;
};

// A record on the module's `logger` as it is now, the level checked first.
void log_at(nv::LogLevel level, std::string_view message);
// The lazy form: make() runs only when the level is enabled.
template <class F>
void log_lazy(nv::LogLevel level, F&& make) {
  nv::log_on(names().logger.get(), level, std::forward<F>(make));
}

// A price the engine may trade or value at: a finite number above 0.
inline bool usable_price(double price) { return std::isfinite(price) && price > 0.0; }

// ---------------------------------------------------------------------------
// Console reports (console.cpp): the conventions the cycle report and the
// hourly and session summaries share. A line is built as UTF-8 in which a
// lone surrogate of a host text travels in its three-byte form (text.hpp),
// so that it shows host values as an f-string would; print_text() and
// log_text() hand it to sys.stdout and to log_line(). Figures are rounded to
// the nearest printed value of the exact double, ties to even, as format().

// A section rule: 70 "-".
inline constexpr std::string_view kRule =
    "----------------------------------------------------------------------";

// Money: ",.0f" (1234567.5 -> "1,234,568"), and with " PKR" after it.
void append_whole(std::string& out, double amount);
void append_money_text(std::string& out, double amount);
std::string money_text(double amount);
// Profit and loss: "+,.0f" (sign always: "+1,250", "+0", "-0" for -0.4).
void append_profit(std::string& out, double amount);
// ".2f", and ".2f" followed by "%".
void append_fixed2(std::string& out, double value);
void append_percent(std::string& out, double pct);
// A ratio that may be unavailable: ".2f" (then "%" with `percent`) when its
// availability flag is set, else "-".
void append_ratio(std::string& out, double value, bool available, bool percent = false);

// The colour of a figure: "green" for 0 or more, "red" below 0 (and NaN).
const char* sign_colour(double value);
// self._colorize(text, colour) through the instance (a replaced _colorize is
// the one called); its result is formatted as the report formats it.
py::object colorize_text(py::handle self, std::string_view text, const char* colour);

// format(value, spec) of a host value used as it is (not converted): floats,
// ints within int64 and texts in C++, every other value through its own
// __format__ (so errors are the host's). Where the value is a coloured text,
// the width counts its colour codes, as format() does. Build one per spec,
// as a function-local static (the GIL is held then).
class FieldFormat {
 public:
  explicit FieldFormat(const char* spec);
  void append(std::string& out, py::handle value) const;
  void append(std::string& out, double value) const;
  void append_text(std::string& out, std::string_view text) const;

 private:
  nv::FormatSpec spec_;
  py::object spec_object_;  // the spec as a str, for __format__
};
// str(value) as an f-string shows it ("{value}"), appended.
void append_shown(std::string& out, py::handle value);

// One line of a report: to sys.stdout as print() writes it, or through the
// module's log_line.
void print_text(std::string_view text);
void log_text(std::string_view text);

// ---------------------------------------------------------------------------
// String-keyed maps read as Python code reads them (maps.cpp): an exact dict
// in place, any other map through its own `get` and item lookup, so dict
// subclasses and other mappings behave as they do in Python.

// A str kept for the process (a key of the maps the engine reads and builds).
PyObject* interned(const char* text);
// map.get(key, fallback).
py::object get_or(py::handle map, PyObject* key, py::handle fallback);
// The value under `key`, or nothing when the map has none (map.get(key, a
// private sentinel)).
std::optional<py::object> find_key(py::handle map, PyObject* key);
// map[key]: KeyError(key) when the map lacks it.
py::object item(py::handle map, PyObject* key);
// row[key] = value on a dict the engine builds.
void set_item(py::handle dict, PyObject* key, py::handle value);

// An intraday frame with no rows: `ts` (datetime64[ns], no zone), `price`
// and `volume` (float64), in this order; a new frame per call (module.cpp).
py::object empty_intraday_frame();

// ---------------------------------------------------------------------------
// Exchange-local time (day_clock.cpp).

// The exchange's time zone: a tzinfo and, for a zoneinfo.ZoneInfo or a
// datetime.timezone, its rules in C++ (datetime.hpp, equal to the host's);
// any other tzinfo is asked through the host. TypeError for a non-tzinfo.
class ExchangeZone {
 public:
  explicit ExchangeZone(py::object tzinfo);
  const py::object& tzinfo() const { return tzinfo_; }
  // Wall fields (fold and offset included) of an instant in the zone.
  nv::LocalTime local(int64_t epoch_us) const;
  // The instant as an aware datetime whose tzinfo is this zone's object.
  py::object datetime(int64_t epoch_us) const;
  // The zone's offset for wall fields read in it with `fold`.
  int64_t utcoffset_of_wall(const nv::CivilTime& wall, int fold) const;
  // The exchange-local date of an instant, as days since 1970-01-01.
  int64_t local_day(int64_t epoch_us) const;

 private:
  py::object tzinfo_;
  const nv::TimeZone* rules_ = nullptr;
};

// The engine's exchange zone: `_local_tz` when it is set; otherwise the zone
// the settings' `timezone` names ("Asia/Karachi" when the settings have no
// such attribute), stored in `_local_tz`. Nothing when that zone cannot be
// built (nothing is stored then and nothing reported, so the next call tries
// again).
std::optional<ExchangeZone> exchange_zone(py::handle self);
// The exchange-local date of an instant (days since 1970-01-01); the UTC
// date without a zone.
int64_t exchange_day(const std::optional<ExchangeZone>& zone, int64_t epoch_us);

// `when` (a datetime or a pandas Timestamp; a naive one is exchange-local) as
// exchange-local text through the strftime format `fmt`: what the member
// `_format_local_time(when, fmt)` answers, for units that print times. It is
// the member's own logic, not a lookup on the instance: where a replaced
// `_format_local_time` must show, call the member through `self`.
inline constexpr const char* kLocalTimeFormat = "%H:%M %Z";
std::string format_local_time(py::handle self, py::handle when, std::string_view fmt = kLocalTimeFormat);
py::object format_local_time_py(py::handle self, py::handle when, py::handle fmt);

// A pandas Timestamp in "UTC" of nanoseconds since the epoch.
py::object utc_timestamp(int64_t epoch_ns);
// Nanoseconds since the epoch of anything pandas.Timestamp accepts (a naive
// value read as UTC); nothing for NaT.
std::optional<int64_t> instant_ns(py::handle value);

// EngineConfig and SignalSnapshot, set on the module (records.cpp).
void add_records(py::module_& m);

// ---------------------------------------------------------------------------
// The member table's registration (engine_class.cpp).

enum class MemberKind { constructor, method, coroutine, static_method };

struct MemberRow {
  const char* name;
  const char* params;  // as in a Python `def`, `self` included
  MemberKind kind;
};

// Binds one registered member for its row; `qualname` ("TradingEngine.<name>")
// lives as long as the process.
using MemberBind =
    std::function<void(nv::ClassBuilder& cls, const MemberRow& row, const char* qualname, const std::string& doc)>;

// Called by Member while the library loads (no Python object is made then).
void register_member(const char* name, bool coroutine, MemberBind bind, const char* doc);

// The class with every registered member, in table order (module.cpp stores it).
py::object build_engine_class(py::module_& m);

namespace frame_detail {

template <class T>
struct member_signature;
template <class R, class C, class... A>
struct member_signature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class R, class C, class... A>
struct member_signature<R (C::*)(A...)> {
  using type = R(A...);
};
template <class F>
struct signature_of {
  using type = typename member_signature<decltype(&F::operator())>::type;
};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
  using type = R(A...);
};

template <class Sig>
struct result_of;
template <class R, class... A>
struct result_of<R(A...)> {
  using type = R;
};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<nv::Task<T>> : std::true_type {};

// A parameter a coroutine body may still read after the call returned.
template <class A>
constexpr bool owned_parameter_v = !std::is_reference_v<A> && !std::is_pointer_v<A> &&
                                   !std::is_same_v<A, py::handle> && !std::is_same_v<A, std::string_view>;

// The callable bound for a coroutine member: calls `fn` and hands its task to
// Python owned by `self` and named `qualname`.
template <class F, class R, class Self, class... A>
auto owned_coroutine(F fn, const char* qualname, R (*)(Self, A...)) {
  static_assert((owned_parameter_v<A> && ...),
                "a coroutine member takes its arguments as py::object or plain values (see engine.hpp)");
  return [fn = std::move(fn), qualname](Self self, A... args) -> py::object {
    py::object owner = py::reinterpret_borrow<py::object>(self);
    return nv::to_python(fn(self, std::move(args)...).owned_by(std::move(owner)).named(qualname));
  };
}

}  // namespace frame_detail

// Registers the C++ function `fn` as the member `name` of TradingEngine (see
// the top of this file). Define one at namespace scope per member.
class Member {
 public:
  template <class F>
  Member(const char* name, F fn, const char* doc = "") {
    using Sig = typename frame_detail::signature_of<F>::type;
    using R = typename frame_detail::result_of<Sig>::type;
    if constexpr (frame_detail::is_task<R>::value) {
      register_member(
          name, true,
          [fn](nv::ClassBuilder& cls, const MemberRow& row, const char* qualname, const std::string& doc_text) {
            cls.method(row.name, row.params,
                       frame_detail::owned_coroutine(fn, qualname, static_cast<std::add_pointer_t<Sig>>(nullptr)),
                       doc_text);
          },
          doc);
    } else {
      register_member(
          name, false,
          [fn](nv::ClassBuilder& cls, const MemberRow& row, const char*, const std::string& doc_text) {
            switch (row.kind) {
              case MemberKind::constructor: cls.init(row.params, fn, doc_text); break;
              case MemberKind::static_method: cls.staticmethod(row.name, row.params, fn, doc_text); break;
              default: cls.method(row.name, row.params, fn, doc_text); break;
            }
          },
          doc);
    }
  }
};

}  // namespace qorvex::trader_core::execution::cycle_engine
