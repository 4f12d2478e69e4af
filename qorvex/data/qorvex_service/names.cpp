// qorvex.data.qorvex_service: the module's names, logger, errors and the
// library's functions, shared by every unit.
#include "service.hpp"

#include "qorvex/native/errors.hpp"

namespace qorvex::data::qorvex_service {

// A single instance for the whole process, made on the first call; load_module fills its points
// step by step, so a point is usable only after its step.
QorvexNames& qorvex_names() {
  static QorvexNames n;
  return n;
}

namespace {

// Indexed by Lib's numeric value, so the order must match the enum: Lib::get_snapshot is 5 and
// picks the sixth name.
constexpr const char* kLibNames[kLibFunctions] = {
    "get_symbols",  "get_indices",  "get_market_watch", "get_company_fundamentals", "get_business_description",
    "get_snapshot", "get_intraday", "get_historical",   "get_sector_constituents"};

}  // namespace

const char* lib_name(Lib f) { return kLibNames[static_cast<int>(f)]; }

// Needs the logger point, which load_module sets after the library is bound; earlier warnings go
// through load_logger instead.
void qorvex_log(nv::LogLevel level, const std::string& message) {
  nv::log_on(qorvex_names().logger.get(), level, message);
}

void raise_qorvex_error(const std::string& message) {
  nv::raise_error(qorvex_names().data_provider_error.get(), message);
}

std::string qorvex_text(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object upper(py::handle text) { return obj(text).attr("upper")(); }

bool equal(py::handle a, py::handle b) {
  // Identical objects count as equal without calling __eq__, so a NaN equals itself here.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object lib_function(Lib f) { return qorvex_names().lib[static_cast<int>(f)].get(); }

py::object require_lib(Lib f, const std::string& subject) {
  py::object fn = lib_function(f);
  // bind_library stores None for all nine functions when even one name fails to import.
  if (fn.is_none()) {
    raise_qorvex_error("qorvex_toolkit library is not available. Cannot fetch " + subject +
                       ". Please ensure qorvex_toolkit is installed: pip install qorvex_toolkit");
  }
  return fn;
}

}  // namespace qorvex::data::qorvex_service
