#pragma once
// Shared by the units of qorvex.data.qorvex_service: the module's names read
// at each use, the library binding, the cache step as the lookups reach it,
// and the parts of QorvexService each unit adds.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::data::qorvex_service {

namespace py = pybind11;
namespace nv = qorvex::native;

inline constexpr const char* kQorvexModule = "qorvex.data.qorvex_service";

// The functions of the delayed-data library, in the order they are bound.
enum class Lib {
  get_symbols,
  get_indices,
  get_market_watch,
  get_company_fundamentals,
  get_business_description,
  get_snapshot,
  get_intraday,
  get_historical,
  get_sector_constituents,
};
inline constexpr int kLibFunctions = 9;
// The library's name of a function ("get_symbols"); its local name is "lib_" + that.
const char* lib_name(Lib f);

// Names of the module read at each use, so that replacing them works as in
// Python: the logger, the library and its bound functions, the cache class,
// the error class and the lifetimes.
struct QorvexNames {
  nv::PatchPoint logger, library, kv_cache, data_provider_error;
  nv::PatchPoint lib[kLibFunctions];
  nv::PatchPoint intraday_ttl, historical_ttl, metadata_ttl, prices_ttl, market_watch_ttl;
  nv::PatchPoint index_aliases;      // INDEX_ALIASES
  nv::PatchPoint synthesis_timeout;  // _SYNTHESIS_TIMEOUT_SECONDS
};
QorvexNames& qorvex_names();

// A line on the module's logger (level check first).
void qorvex_log(nv::LogLevel level, const std::string& message);

// raise DataProviderError(message).
[[noreturn]] void raise_qorvex_error(const std::string& message);

// The bound library function as it is now (None when the library did not load).
py::object lib_function(Lib f);
// The bound function, or DataProviderError("qorvex_toolkit library is not
// available. Cannot fetch " + subject + ". Please ensure ...") when it is None.
py::object require_lib(Lib f, const std::string& subject);

// str(obj) as UTF-8.
std::string qorvex_text(py::handle obj);

// Python values as the units handle them.
inline py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
// text.upper(), as Python calls it (AttributeError for a value without it).
py::object upper(py::handle text);
// a == b
bool equal(py::handle a, py::handle b);

// ---- the cache step (cache_step.cpp) --------------------------------------------------

// _build_cache_key(kind, *parts).
py::str qorvex_cache_key(const char* kind, py::handle parts = py::tuple());

// A fetch the cache step runs: a function named `name` (the `__name__` its
// error line writes) over `params`, made when the module loads and kept for
// the process.
template <class F>
PyObject* fetch_function(const char* name, std::string_view params, F fn) {
  return nv::function(name, params, std::move(fn), {}, kQorvexModule).release().ptr();
}

// self._get_cached_or_call(cache_key, ttl_seconds, fetch, *args), through
// the instance, so that an override is used.
py::object cached_lookup(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle fetch,
                         py::tuple args = py::tuple());

// The cache step without the read of the entry: the fetch runs, a result
// other than None is stored, failures are reported as the cached step
// reports them (for use_cache=False).
py::object fresh_lookup(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle fetch,
                        py::tuple args = py::tuple());

// Tables of the data-frame facility.
bool is_table(py::handle obj);   // a pandas.DataFrame
bool is_series(py::handle obj);  // a pandas.Series
// df.to_dict(orient="records"): one dict per row, the row labels dropped.
py::object table_records(py::handle df);
// The records of df.reset_index(): the row labels become the first column,
// named after the labels' name, or "index" when they have none.
py::object labelled_records(py::handle df);
// The same, with that first column renamed "symbol" when its name is 0 or "index".
py::object symbol_labelled_records(py::handle df);
// obj.to_dict(): the default map form of a table or a series.
py::object default_map(py::handle obj);
// The market watch's board: a table's records (row labels dropped), another reply unchanged.
py::object board_records(py::handle reply);

// ---- the parts of the class, in the order the class declares them ----------------------

void add_construction(nv::ClassBuilder& cls);      // __init__
void add_cached_call(nv::ClassBuilder& cls);       // _get_cached_or_call
void add_index_lookups(nv::ClassBuilder& cls);     // get_indices
void add_index_overview(nv::ClassBuilder& cls);    // get_index_overview
void add_company_lookups(nv::ClassBuilder& cls);   // get_live_summary ... get_symbols
void add_market_watch(nv::ClassBuilder& cls);      // get_market_watch, _bulk, _quote
void add_intraday_lookup(nv::ClassBuilder& cls);   // get_intraday
void add_history(nv::ClassBuilder& cls);           // get_historical

// Module-level names.
void add_cache_key(py::module_& m);               // _build_cache_key
void add_index_aliases(py::module_& m);           // INDEX_ALIASES
void add_market_watch_settings(py::module_& m);   // _SYNTHESIS_TIMEOUT_SECONDS

}  // namespace qorvex::data::qorvex_service
