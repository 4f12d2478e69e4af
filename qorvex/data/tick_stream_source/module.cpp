// qorvex.data.tick_stream_source: the live data source of LIVE and
// WARM_START sessions.
#include "qorvex/native/classes.hpp"
#include "source.hpp"

namespace ts = qorvex::data::tick_stream_source;
namespace py = pybind11;

PYBIND11_MODULE(tick_stream_source, m) {
  // These imports come first: a module that cannot be loaded raises here and ends the import
  // before any name is defined on m.
  py::module_::import("qorvex._native");
  py::module_::import("qorvex.data.bar_builder");
  py::module_::import("qorvex.data.quote_spread");
  py::module_::import("qorvex.data.feed_mode");
  m.doc() = "Live tick stream source: backend market stream into prices, marks and bars.";
  ts::refs().module = py::reinterpret_borrow<py::object>(m);
  m.attr("logger") = ts::nv::Logger(ts::kModule).get();

  // Hands back only the text; native callers keep the whole Symbol.
  m.attr("_normalize_symbol") = ts::nv::function(
      "_normalize_symbol", "(symbol)", [](py::handle symbol) { return ts::normalize_symbol(symbol).str; },
      "The symbol as text, trimmed and upper-cased (the empty text for a false value).", ts::kModule);
  m.attr("_tick_from_backend_tick") = ts::nv::function(
      "_tick_from_backend_tick", "(symbol, payload, *, ts=None)",
      ts::tick_from_backend_tick,
      "The bar builder's TickData of one payload of a market_ticks message.", ts::kModule);

  // The order matters: init_shard puts _WebSocketShard on the module, and init_source then binds
  // its shard_point to that name, through which source_start creates the shard.
  ts::init_shard(m);
  ts::init_source(m);

  py::list all;
  all.append("TickStreamSource");
  m.attr("__all__") = all;
}
