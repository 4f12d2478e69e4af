// qorvex.trader_core.execution.cycle_engine: the paper and live trading
// engine TradingEngine with its records EngineConfig and SignalSnapshot.
//
// The load binds, in this order: the collaborators (each import
// unconditional: a missing module or name fails the whole load), `logger`,
// the intraday-frame helpers, the records, the class and `__all__`. It reads
// and writes no file and starts nothing.
#include <pybind11/pybind11.h>

#include "engine.hpp"

#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/imports.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// The collaborators, in the order the module imports them: `from <module>
// import <name>` each, kept as a patch point.
constexpr nv::Collaborator<ModuleNames> kCollaborators[] = {
    // other modules of the system
    {"qorvex.data.tick_stream_source", "TickStreamSource", &ModuleNames::tick_stream_source},
    {"qorvex.data.bar_builder", "AggregatedBar", &ModuleNames::aggregated_bar},
    {"qorvex.data.feed_mode", "TradingMode", &ModuleNames::trading_mode},
    {"qorvex.trader_core.execution.session_keeper", "SessionKeeper", &ModuleNames::session_keeper},
    {"qorvex.trader_core.utils.metrics_sheet", "MetricsSheetWriter", &ModuleNames::metrics_sheet_writer},
    {"qorvex.utils.clock_utils", "today_session_window", &ModuleNames::today_session_window},
    {"qorvex.utils.clock_utils", "next_market_open", &ModuleNames::next_market_open},
    {"qorvex.utils.exchange_hours", "PSXExchangeHours", &ModuleNames::psx_exchange_hours},
    {"qorvex.trader_core.execution.paper_wallet", "PaperWalletManager", &ModuleNames::paper_wallet_manager},
    {"qorvex.trader_core.execution.signal_store", "SignalStore", &ModuleNames::signal_store},
    // the product's own modules
    {"qorvex.trader_core.portfolio.service", "PortfolioService", &ModuleNames::portfolio_service},
    {"qorvex.trader_core.portfolio.service", "PortfolioSummary", &ModuleNames::portfolio_summary},
    {"qorvex.trader_core.portfolio.metrics", "compute_portfolio_metrics", &ModuleNames::compute_portfolio_metrics},
    {"qorvex.trader_core.portfolio.metrics", "TradeMetrics", &ModuleNames::trade_metrics},
    {"qorvex.trader_core.execution.telemetry", "BackendRelayTelemetry", &ModuleNames::backend_relay_telemetry},
    {"qorvex.trader_core.execution.telemetry", "CallbackTelemetry", &ModuleNames::callback_telemetry},
    {"qorvex.trader_core.execution.telemetry", "CompositeTelemetry", &ModuleNames::composite_telemetry},
    {"qorvex.trader_core.execution.telemetry", "CycleReport", &ModuleNames::cycle_report},
    {"qorvex.trader_core.execution.telemetry", "FileTelemetry", &ModuleNames::file_telemetry},
    {"qorvex.trader_core.execution.telemetry", "NullTelemetry", &ModuleNames::null_telemetry},
    {"qorvex.trader_core.execution.telemetry", "SessionTelemetry", &ModuleNames::session_telemetry},
    {"qorvex.telemetry", "TelemetryClient", &ModuleNames::telemetry_client},
    {"qorvex.utils.logger", "PaperSimLogger", &ModuleNames::paper_sim_logger},
    {"qorvex.trader_core.utils", "is_market_open", &ModuleNames::is_market_open},
    {"qorvex.trader_core.utils", "log_line", &ModuleNames::log_line},
    {"qorvex.trader_core.utils", "now_tz", &ModuleNames::now_tz},
    {"qorvex.config", "settings", &ModuleNames::settings},
    {"qorvex.utils.exceptions", "DataProviderError", &ModuleNames::data_provider_error},
};

// The lambdas are put on the module first, and the patch points are then made from the module and
// the attribute's name, not from the lambdas. Engine code that goes through names() and Python
// code that replaces the attribute therefore meet at the same name.
void add_frame_helpers(py::module_& m) {
  // Registering the helper touches neither numpy nor pandas; the function behind it imports both
  // when it is called.
  nv::def_fast(m, "_empty_intraday_frame", "()", [] { return empty_intraday_frame(); },
               "A new intraday frame with no rows: `ts` (datetime64[ns], no zone), `price` and `volume` (float64).");
  // The same object comes back with no check or conversion, so a list passed in is returned as
  // that list.
  nv::def_fast(m, "_as_series", "(value)", [](py::handle value) { return value; },
               "`value` itself: marks a value taken from a frame as a column.");
  names().empty_intraday_frame = nv::PatchPoint(m, "_empty_intraday_frame");
  names().as_series = nv::PatchPoint(m, "_as_series");
}

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine

namespace ce = qorvex::trader_core::execution::cycle_engine;
namespace py = pybind11;

// Most steps here fill slots of names(), the one ModuleNames object the other units share, so the
// order matters: a slot is set only after the attribute it names is on the module, and the class
// comes after all of them.
PYBIND11_MODULE(cycle_engine, m) {
  // Imported for its effect alone, as the result is dropped. A failure ends the load before
  // anything is bound on the module.
  py::module_::import("qorvex._native");
  m.doc() = "Paper and live trading engine: TradingEngine, its configuration record and its signal snapshots.";
  // Each row of the table gives a module, a name in it and the ModuleNames member to fill: the row
  // for "settings" fills names().settings. A new collaborator needs both a row and a member.
  ce::nv::bind_collaborators(m, ce::names(), ce::kCollaborators);

  // getLogger returns the same logger for the same name, so settings made elsewhere for kModule's
  // name apply here too. log_at reaches it through names().logger, which the next line fills.
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(ce::kModule);
  ce::names().logger = ce::nv::PatchPoint(m, "logger");

  ce::add_frame_helpers(m);

  // Runs before the two patch points below, which refer to the records by their attribute names on
  // the module.
  ce::add_records(m);
  ce::names().engine_config = ce::nv::PatchPoint(m, "EngineConfig");
  ce::names().signal_snapshot = ce::nv::PatchPoint(m, "SignalSnapshot");

  // Built last, when the names() slots set in this function are filled.
  m.attr("TradingEngine") = ce::build_engine_class(m);

  // TradeMetrics is listed although it is a collaborator imported from the portfolio metrics
  // module, so a star import of this module passes it on. The logger, the underscored helpers and
  // the other collaborators stay out of a star import.
  py::list all;
  for (const char* name : {"TradingEngine", "EngineConfig", "TradeMetrics", "SignalSnapshot"}) all.append(name);
  m.attr("__all__") = all;
}
