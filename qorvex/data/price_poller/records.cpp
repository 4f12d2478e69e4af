// FetchPriority (the polling order of a symbol) and PriceUpdate (one fetched
// price), as real Python classes: an enum.Enum and a dataclass.
#include "poller.hpp"

#include "qorvex/native/classes.hpp"
#include "qorvex/native/datetime.hpp"

namespace qorvex::data::price_poller {

namespace {

// The order of to_dict and of the fields.
constexpr const char* kUpdateFields[] = {"symbol", "price", "timestamp", "change",
                                         "change_percent", "volume", "bid", "ask"};

// timestamp.isoformat(): the native text for a datetime, the object's own
// isoformat for anything else.
py::object timestamp_text(py::handle timestamp) {
  if (nv::is_datetime(timestamp)) return py::str(nv::isoformat_py(timestamp));
  return timestamp.attr("isoformat")();
}

py::dict update_to_dict(py::handle update) {
  py::dict out;
  for (const char* name : kUpdateFields) {
    py::object value = update.attr(name);
    out[name] = name == kUpdateFields[2] ? timestamp_text(value) : value;
  }
  return out;
}

}  // namespace

void add_records(py::module_& m) {
  m.attr("FetchPriority") = nv::EnumBuilder(m, "FetchPriority")
                                .doc("Polling order of a symbol: a lower value is fetched earlier.")
                                .member("HIGH", 1)
                                .member("MEDIUM", 2)
                                .member("LOW", 3)
                                .build();

  py::object datetime_type = py::module_::import("datetime").attr("datetime");
  m.attr("PriceUpdate") =
      nv::DataclassBuilder(m, "PriceUpdate")
          .doc("One fetched price, stamped with the local wall-clock time (no zone).")
          .field("symbol", "str")
          .field("price", "float")
          .field("timestamp", datetime_type)
          .field("change", "float", 0.0)
          .field("change_percent", "float", 0.0)
          .field("volume", "int", 0)
          .field("bid", "float", 0.0)
          .field("ask", "float", 0.0)
          .method("to_dict", "(self)", [](py::handle self) { return update_to_dict(self); },
                  "The fields by name, in order; the timestamp as ISO 8601 text.")
          .build();
}

}  // namespace qorvex::data::price_poller
