// Trader.connect and its LiveTraderHandle: a bot's identity and market
// options taken once, then `run_live` builds a Trader for a strategy and runs
// it as a live session. Nothing is checked or contacted at connect.
#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"
#include "trader.hpp"

namespace qorvex::trader {

namespace {

using namespace pybind11::literals;

// What run_live passes the facade itself; a further keyword may not repeat one.
constexpr const char* kFacadeKeywords[] = {"symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"};
// Passed to run_paper_sim as revaluation_interval by run_live and not settable through the handle.
// The docstring of run_live states the same 30 seconds in words, so the two have to change
// together.
constexpr long kLiveRevaluationSeconds = 30;

// Empty until make_live_handle_class fills it during the module load; connect calls it to make
// each handle, so the class has to be built before the first connect.
py::object g_handle_class;  // LiveTraderHandle, kept for the process

// The host's text for a keyword given twice in a call of `callable`.
[[noreturn]] void doubled_keyword(py::handle callable, py::handle name) {
  // Builds the callable's display name from the class itself, so a subclass of Trader is reported
  // under its own name. For a class Trader whose module is qorvex.trader the text becomes
  // "qorvex.trader.Trader() got multiple values for keyword argument 'bot_id'".
  std::string shown = nv::utf8_pass(py::str(callable.attr("__qualname__"))) + "()";
  py::object module = nv::attr_or(callable, "__module__", py::none());
  // The module prefix is added only when __module__ is a string other than "builtins"; otherwise
  // the bare qualified name stands.
  if (PyUnicode_Check(module.ptr()) && nv::utf8_pass(module) != "builtins") {
    shown = nv::utf8_pass(module) + "." + shown;
  }
  nv::raise_type_error(shown + " got multiple values for keyword argument '" + nv::utf8_pass(py::str(name)) + "'");
}

// The class arrives through the classmethod wrapper, so calling connect on a subclass stores that
// subclass, and run_live later builds it instead of the plain Trader.
py::object connect(py::handle cls, py::handle user_id, py::handle bot_id, py::handle bot_api_key, py::handle symbols,
                   py::handle backend_url, py::handle cycle_minutes, py::handle initial_cash,
                   py::handle position_notional) {
  // Makes a new list, so later changes to the caller's own sequence do not reach the handle. This
  // runs before the handle is created: a symbol without an upper method fails here and leaves
  // nothing half filled.
  py::list upper = upper_cased(symbols);
  py::object handle = g_handle_class();
  py::setattr(handle, "_trader_class", cls);
  py::setattr(handle, "_user_id", user_id);
  py::setattr(handle, "_bot_id", bot_id);
  py::setattr(handle, "_bot_api_key", bot_api_key);
  py::setattr(handle, "_symbols", upper);
  py::setattr(handle, "_backend_url", backend_url);
  py::setattr(handle, "_cycle_minutes", cycle_minutes);
  py::setattr(handle, "_initial_cash", initial_cash);
  py::setattr(handle, "_position_notional", position_notional);
  return handle;
}

void run_live(py::handle self, py::handle strategy, py::dict kwargs) {
  py::object cls = self.attr("_trader_class");
  // Checked before anything is built, because the merge below would otherwise silently replace the
  // handle's value. For example, run_live(s, cycle_minutes=5) raises a TypeError even if the
  // handle also holds 5.
  for (auto item : kwargs) {
    for (const char* name : kFacadeKeywords) {
      if (nv::utf8_pass(py::str(item.first)) == name) doubled_keyword(cls, item.first);
    }
  }
  py::dict facade;
  facade["symbols"] = self.attr("_symbols");
  facade["cycle_minutes"] = self.attr("_cycle_minutes");
  facade["initial_cash"] = self.attr("_initial_cash");
  facade["position_notional"] = self.attr("_position_notional");
  facade["bot_id"] = self.attr("_bot_id");
  for (auto item : kwargs) facade[item.first] = item.second;
  // For Trader itself, construction already runs the cycle check and a user strategy's on_start,
  // so either can act or raise before the session begins. The trader is a local: each run_live
  // call builds a new one and the handle keeps no reference to it.
  py::object trader = cls(strategy, **facade);

  py::object given = self.attr("_backend_url");
  // None and an empty text both select the settings' address, which is read at this call and not
  // at connect, so a settings change between the two takes effect.
  py::object address = nv::is_truthy(given) ? given : py::object(names().settings.get().attr("backend_url"));
  trader.attr("run_paper_sim")("api_token"_a = self.attr("_bot_api_key"), "backend_url"_a = address,
                               "warm_start"_a = true, "mode"_a = names().trading_mode.get().attr("LIVE"),
                               "revaluation_interval"_a = kLiveRevaluationSeconds);
}

// Shows the bot and its market options; never the bot's key.
py::object handle_repr(py::handle self) {
  // An address left to the settings shows as None here, since only the value given to connect is
  // stored.
  py::object text = py::str("LiveTraderHandle(bot_id={!r}, symbols={!r}, backend_url={!r}, cycle_minutes={!r})")
                        .format(self.attr("_bot_id"), self.attr("_symbols"), self.attr("_backend_url"),
                                self.attr("_cycle_minutes"));
  return text;
}

}  // namespace

// Reads Strategy and BaseStrategy from the module, so both must be bound there before this runs.
py::object make_live_handle_class(py::module_& m) {
  py::dict scope;
  scope["Strategy"] = m.attr("Strategy");
  scope["BaseStrategy"] = m.attr("BaseStrategy");
  g_handle_class =
      nv::ClassBuilder(m, "LiveTraderHandle")
          .doc("A bot's identity and market options, taken by Trader.connect; run_live runs a strategy as a\n"
               "live session with them. It holds no facade, engine or connection between calls.")
          .init("(self) -> None", [](py::handle) {})
          .method("run_live", "(self, strategy: Union[Strategy, BaseStrategy, type, str], **kwargs: Any) -> None",
                  run_live,
                  "Builds a Trader of the connecting class for `strategy` with the handle's symbols, cycle, cash,\n"
                  "notional and bot (further keywords go to the Trader), and runs it as a live session: the bot's\n"
                  "key as API token, the handle's backend address or the settings' one, warm start, mode LIVE and\n"
                  "a 30-second revaluation. Returns when the session has ended.",
                  scope)
          .method("__repr__", "(self)", handle_repr)
          .build();
  return g_handle_class;
}

py::object make_connect(py::module_& m) {
  // The defaults in this signature are stored in the handle and passed on explicitly by run_live,
  // so they take the place of Trader's own defaults for the same keywords. Keep the 15 minutes and
  // 100000.0 here equal to those in Trader's signature, or the two ways of building a trader will
  // differ.
  py::object fn = nv::function(
      "Trader.connect",
      "(cls, *, user_id: str, bot_id: str, bot_api_key: str, symbols: Sequence[str], "
      "backend_url: Optional[str] = None, cycle_minutes: int = 15, initial_cash: Optional[float] = None, "
      "position_notional: float = 100000.0) -> 'LiveTraderHandle'",
      connect,
      "A LiveTraderHandle for the bot: symbols upper-cased, nothing validated or contacted here.\n\n"
      "user_id: the user the bot belongs to.\n"
      "bot_id: the bot's identifier on the backend.\n"
      "bot_api_key: the bot's API key, the token of its live sessions.\n"
      "symbols: the tickers the bot trades.\n"
      "backend_url: the backend address; None for the settings' one.\n"
      "cycle_minutes: minutes between the strategy's cycles.\n"
      "initial_cash: the starting cash, PKR; None for the Trader's default.\n"
      "position_notional: the value of one position, PKR.", nv::module_name(m));
  // Without this wrapper a call on the class would not pass cls, the first parameter of the
  // function.
  return py::module_::import("builtins").attr("classmethod")(fn);
}

}  // namespace qorvex::trader
