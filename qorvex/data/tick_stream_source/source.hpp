#pragma once
// qorvex.data.tick_stream_source, shared by its units: the live tick source
// (source.cpp), its stream connection (shard.cpp) and the tick intake
// (intake.cpp). Everything runs on the event loop that started the source,
// with the GIL held.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorvex/native/bar_builder.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/market_json.hpp"
#include "qorvex/native/output.hpp"

namespace qorvex::data::tick_stream_source {

namespace py = pybind11;
namespace nv = qorvex::native;
namespace mk = qorvex::native::market;

inline constexpr const char* kModule = "qorvex.data.tick_stream_source";

// The module's `logger` as it is at each call.
const nv::Logger& log();

// Objects of the module, set while it loads.
struct Refs {
  py::object module;
  py::object source_class;
  py::object shard_class;
  py::object handle_shard_message;  // TickStreamSource._handle_shard_message, the function
};
Refs& refs();

// ---- symbols and times ------------------------------------------------------------

// A symbol of the stream as `_normalize_symbol` makes it (text form, trimmed,
// upper-cased), with its Python str.
struct Symbol {
  std::string text;
  py::object str;
};
// The symbol of a key of the stream (UTF-8), remembered per key.
const Symbol& symbol_of_key(std::string_view key);
// _normalize_symbol of any value.
Symbol normalize_symbol(py::handle value);

// An aware UTC datetime of an instant.
py::object utc_datetime(std::int64_t epoch_us);
// The instant of an aware datetime (UTC read in place); TypeError for a
// naive one, as the host's subtraction raises.
std::int64_t epoch_of(py::handle dt);

// ---- the intake -------------------------------------------------------------------

// The state of a source that one message touches, read once per message.
struct SourceView {
  py::object latest, marks, aggregator, bar_callbacks, raw_callbacks;
  nv::bars::BarBuilder* exact = nullptr;  // the aggregator, when exactly a BarBuilder
};
SourceView view_of(py::handle source);

// One parsed frame of the stream (a JSON object) for the source.
void intake_frame(SourceView& view, const mk::JsonValue& message);
// _handle_shard_message, _handle_backend_ticks, _handle_backend_prices and
// _push_tick on Python objects.
void intake_message(py::handle source, py::handle data);
void intake_ticks(py::handle source, py::handle data);
void intake_prices(py::handle source, py::handle data);
void push_tick_object(py::handle source, py::handle tick);
// A virtual tick of the connection (the "market_ticks" message it stands for).
void intake_virtual(SourceView& view, const Symbol& symbol, double price, std::int64_t timestamp_ms);
// _tick_from_backend_tick(symbol, payload, *, ts=None).
py::object tick_from_backend_tick(py::handle symbol, py::handle payload, py::handle ts);

// ---- the connection -------------------------------------------------------------

// The message handler of a shard is the source's own intake (a bound
// _handle_shard_message of a TickStreamSource): frames go to it without
// Python objects. The source, else nullptr.
PyObject* own_intake_source(py::handle handler);

void init_shard(py::module_& m);
void init_source(py::module_& m);

}  // namespace qorvex::data::tick_stream_source
