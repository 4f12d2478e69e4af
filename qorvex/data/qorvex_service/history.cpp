// Historical bars: the dates cut to their calendar day, the library's history
// endpoint preferred over its plain history call, the columns renamed and the
// dates as text.
#include <string>

#include "service.hpp"

#include "qorvex/native/dates.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::data::qorvex_service {

namespace {

constexpr const char* kHistoryEndpoint = "qorvex_toolkit.endpoints.historical";

// Library column -> key in the records.
constexpr const char* kRenaming[][2] = {{"TIME", "date"}, {"OPEN", "open"},   {"HIGH", "high"},
                                        {"LOW", "low"},   {"CLOSE", "close"}, {"VOLUME", "volume"}};

// A date given as an ISO date or date-time text ("Z" read as "+00:00") keeps
// the text of its date part, without any conversion between zones; another
// text or value goes on unchanged; a date not given (or empty) is None.
py::object normalised_date(py::handle value) {
  if (!nv::is_truthy(value)) return py::none();
  if (!PyUnicode_Check(value.ptr())) return obj(value);
  std::string text = nv::utf8_pass(value);
  for (size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) text.replace(at, 1, "+00:00");
  std::optional<nv::IsoDateTime> parsed = nv::parse_isoformat_310(text);
  if (!parsed || !nv::iso_range_error(*parsed).empty()) return obj(value);
  return py::str(nv::date_isoformat({parsed->local.year, parsed->local.month, parsed->local.day}));
}

// get_historical_data of the history endpoint, looked up on each fetch;
// nothing when the endpoint does not load or does not offer it.
std::optional<py::object> history_endpoint() {
  try {
    return nv::find_attr(py::module_::import(kHistoryEndpoint), "get_historical_data");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return std::nullopt;
  }
}

py::object library_history(py::handle symbol, py::handle start, py::handle end) {
  if (std::optional<py::object> endpoint = history_endpoint()) {
    try {
      return (*endpoint)(symbol, py::arg("start_date") = start, py::arg("end_date") = end,
                         py::arg("max_workers") = 3, py::arg("show_progress") = false);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;  // a missing member: the plain call instead
    }
  }
  return lib_function(Lib::get_historical)(symbol, py::arg("start_date") = start, py::arg("end_date") = end);
}

// fetch_hist. The interval only names the request in the log line (and the
// key): the library is not told.
py::object fetch_history(py::handle symbol, py::handle start_date, py::handle end_date, py::handle interval) {
  require_lib(Lib::get_historical, "historical data");
  py::object start = normalised_date(start_date);
  py::object end = normalised_date(end_date);
  const std::string prefix = "[" + qorvex_text(symbol) + "] ";
  const std::string range = qorvex_text(start) + " to " + qorvex_text(end);
  qorvex_log(nv::LogLevel::info,
             prefix + "Fetching historical data: " + range + " (interval: " + qorvex_text(interval) + ")");
  py::object reply = library_history(symbol, start, end);
  if (!is_table(reply)) return reply;
  py::object table = reply.attr("reset_index")();
  const size_t rows = py::len(table);
  if (rows == 0) {
    qorvex_log(nv::LogLevel::warning, prefix + "No historical data found for " + range);
    return py::list();
  }
  qorvex_log(nv::LogLevel::info, prefix + "Loaded " + std::to_string(rows) + " records");
  py::dict renaming;
  for (const auto& pair : kRenaming) renaming[pair[0]] = pair[1];
  table = table.attr("rename")(py::arg("columns") = renaming);
  py::str date("date");
  if (py::bool_(table.attr("columns").attr("__contains__")(date))) {
    // The frame's own text form: "2024-01-02", or "2024-01-02 09:30:00" when the values carry a time.
    table[date] = table[date].attr("astype")(py::type::of(py::str()));
  }
  return table_records(table);
}

PyObject* fetch_hist = nullptr;  // made when the class is built

// The call's arguments make the key and reach the fetch.
py::object get_historical(py::handle self, py::handle symbol, py::handle start_date, py::handle end_date,
                          py::handle interval, bool use_cache) {
  py::tuple arguments = py::make_tuple(symbol, start_date, end_date, interval);
  py::str key = qorvex_cache_key("historical_v2", arguments);
  py::object ttl = qorvex_names().historical_ttl.get();
  py::dict out;
  out["symbol"] = symbol;
  out["data"] = use_cache ? cached_lookup(self, key, ttl, fetch_hist, arguments)
                          : fresh_lookup(self, key, ttl, fetch_hist, arguments);
  return out;
}

}  // namespace

void add_history(nv::ClassBuilder& cls) {
  fetch_hist = fetch_function("fetch_hist", "(symbol, start_date, end_date, interval)", fetch_history);
  cls.method("get_historical", "(self, symbol, start_date=None, end_date=None, interval='1d', *, use_cache=True)",
             get_historical,
             "{'symbol': symbol, 'data': records} of the library's daily bars between the dates (date, open, "
             "high, low, close, volume).\n\n"
             "symbol: the ticker.\n"
             "start_date, end_date: the first and last day, an ISO date or date-time text (its date part is "
             "used, no zone conversion) or a date; None or empty lets the library choose.\n"
             "interval: the bar length; only \"1d\" bars exist, the value names the request in the log.\n"
             "use_cache: False reads no cache entry (the fresh bars are still stored).");
}

}  // namespace qorvex::data::qorvex_service
