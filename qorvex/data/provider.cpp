// qorvex.data.provider: BaseDataProvider, the interface every market-data
// provider implements: the current quote of a symbol and its historical
// OHLCV rows, in one record format whatever the source.
//
// The class is a real abstract Python class on abc.ABC: both operations are
// marked with the host's abc.abstractmethod, so the host itself refuses to
// construct the interface or a provider that leaves one of them out.
#include <pybind11/pybind11.h>

#include "qorvex/native/classes.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace qorvex::data::provider {

// The interface's own bodies: they do nothing and answer None, for a provider
// that calls them through super().
void no_quote(py::handle self, py::handle symbol) {}
void no_history(py::handle self, py::handle symbol, py::handle start, py::handle end) {}

py::object make_base_data_provider(py::module_& m) {
  py::module_ abc = py::module_::import("abc");
  py::object abstract = abc.attr("abstractmethod");
  const std::string module = nv::module_name(m);
  py::object get_quote =
      nv::make_fast_method("BaseDataProvider.get_quote", "(self, symbol)", no_quote,
                   "The current quote of `symbol`: a dict with 'symbol', 'last_price' (float), the optional\n"
                   "'bid', 'ask' (floats) and 'volume' (int), and 'datetime' (ISO 8601 text).\n\n"
                   "Raises SymbolNotFoundError (qorvex.utils.exceptions) for a symbol the provider does\n"
                   "not list and DataProviderError when fetching the data fails.",
                   module);
  py::object get_history =
      nv::make_fast_method("BaseDataProvider.get_history", "(self, symbol, start=None, end=None)", no_history,
                   "Historical bars of `symbol` between the optional date-times `start` and `end`: a list\n"
                   "of dicts with 'symbol', 'datetime' (ISO 8601 text), 'open', 'high', 'low', 'close'\n"
                   "(floats) and 'volume' (int).\n\n"
                   "Raises SymbolNotFoundError and DataProviderError as get_quote does.",
                   module);
  return nv::ClassBuilder(m, "BaseDataProvider")
      .base(abc.attr("ABC"))
      .doc("The interface of a market-data provider.\n\n"
           "Every concrete provider implements get_quote(symbol) and get_history(symbol, start=None,\n"
           "end=None); a class that leaves either out cannot be instantiated.")
      .attr("get_quote", abstract(get_quote))
      .attr("get_history", abstract(get_history))
      .build();
}

}  // namespace qorvex::data::provider

PYBIND11_MODULE(provider, m) {
  m.doc() = "The data-provider interface.";
  m.attr("BaseDataProvider") = qorvex::data::provider::make_base_data_provider(m);
  py::list all;
  all.append("BaseDataProvider");
  m.attr("__all__") = all;
}
