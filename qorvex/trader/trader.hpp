#pragma once
// qorvex.trader: the SDK facade Trader. What the units of the module share.
//
// One unit per concern:
//   module.cpp    the load: the collaborators bound as module names, the
//                 class in the order it declares its members, `__all__`
//   intake.cpp    construction, strategy intake, the cycle check,
//                 get_metrics and stop; the user strategy's hooks
//   identity.cpp  the user identifier and the dashboard activation
//   backtest.cpp  run_backtest
//   session.cpp   the paper and live sessions: start_paper_sim, run_paper_sim
//   connect.cpp   connect and its LiveTraderHandle
// The sessions, `connect` and the backtest join as units of their own, their
// members added to the class in module.cpp in the places marked there.
//
// Rules for every unit
// --------------------
// - A Trader is a plain Python class: its state is instance attributes
//   (`symbols`, `bot_id`, `_strategy`, `_engine`, `_dashboard_handle`, ...)
//   that callers read and set, the dashboard runtime among them.
// - A member calls another through the instance (`self.attr("_load_strategy")`),
//   as Python does, so that a member replaced in a subclass is the one that runs.
// - The collaborators bound at load (`Strategy`, `load_strategy`, `settings`,
//   `TradingEngine`, ...) are read from the module's attributes at each use
//   through names(), so that replacing one works as it does in Python.
// - A handler for "any error" catches Exception only (nv::is_ordinary_error):
//   interrupts, exit requests and cancellation pass.
#include <pybind11/pybind11.h>

#include "qorvex/native/patch.hpp"

namespace qorvex::trader {

namespace py = pybind11;
namespace nv = qorvex::native;

inline constexpr const char* kModule = "qorvex.trader";

// The names the module binds at load, each the module attribute of that name.
struct ModuleNames {
  nv::PatchPoint strategy, base_strategy, strategy_shim, load_strategy, settings, resolve_account_context;
  nv::PatchPoint backtest_engine, backtest_config, engine_config, trading_engine, trading_mode, tick_stream_source;
};
ModuleNames& names();

// A new list of each symbol's own upper(), order and duplicates kept.
py::list upper_cased(py::handle symbols);

// isinstance(obj, cls), the host's errors raised.
bool is_instance(py::handle obj, py::handle cls);

// --- intake.cpp ----------------------------------------------------------------------
void init_trader(py::handle self, py::handle strategy, py::handle symbols, py::handle cycle_minutes,
                 py::handle initial_cash, py::handle position_notional, py::handle bot_id, py::dict kwargs);
py::object load_strategy(py::handle self, py::handle strategy);
void validate_cycle_minutes(py::handle self, py::handle cycle_minutes);
py::object get_metrics(py::handle self);
void stop(py::handle self);

// Calls the user strategy's optional hook (`on_start`, `on_end`) without
// arguments when the strategy has it. An ordinary error there does not reach
// the caller: it becomes one warning record on the logger "qorvex.trader"
// naming the strategy's class, with the error and its traceback.
void run_user_hook(py::handle user_strategy, const char* hook);

// --- backtest.cpp --------------------------------------------------------------------
py::object run_backtest(py::handle self, py::handle start, py::handle end, py::handle api_token,
                        py::handle backend_url, py::handle base_url, py::handle csv_path,
                        py::handle csv_column_mapping, py::handle csv_delimiter, py::handle csv_encoding,
                        py::handle progress_callback, py::dict kwargs);

// --- identity.cpp --------------------------------------------------------------------
py::object compute_user_id(py::handle self, py::handle token);
py::tuple activate_dashboard(py::handle self, py::handle enable, py::handle host, py::handle port,
                             py::handle auto_open, py::handle log_level, py::handle log_dir);

// --- session.cpp ---------------------------------------------------------------------
// The method objects of start_paper_sim and run_paper_sim: the sixteen
// session keywords and the extras, bound by the native binder with the host's
// argument errors, shown by inspect as the session's own parameter list.
py::object make_start_paper_sim(py::module_& m);
py::object make_run_paper_sim(py::module_& m);
// Names in scope for the sessions' defaults and annotations (TradingMode, PathLike).
py::dict session_scope(py::module_& m);

// --- connect.cpp ---------------------------------------------------------------------
// The class LiveTraderHandle (module attribute of that name) and the
// classmethod `connect` that builds one.
py::object make_live_handle_class(py::module_& m);
py::object make_connect(py::module_& m);

}  // namespace qorvex::trader
