// TradingEngine: a plain Python class (its only base is object) whose members
// are the C++ functions the engine's units register (engine.hpp tells how).
// The member table below fixes every member's place, kind and parameters.
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// Shared by three places: the prefix of each refusal message, the qualified names and the class
// name given to the builder. A rename here changes all three together.
constexpr const char* kClassName = "TradingEngine";

// The adjacent literals join into one string, so only the \n escapes decide where the class
// docstring breaks its lines.
constexpr const char* kDescription =
    "Paper-trading loop that simulates live trading in 15-minute data batches.\n"
    "\n"
    "For the backend's internal use. SDK client code should use the client facade (qorvex.Trader) instead.";

using K = MemberKind;

// The members in the order the class defines them.
constexpr MemberRow kMembers[] = {
    {"__init__",
     "(self, symbols, strategy, *, portfolio=None, data_service=None, config=None, bot_id='default', "
     "telemetry=None, in_process_push=None, trading_mode=None)",
     K::constructor},
    {"_check_color_support", "(self)", K::method},
    {"_build_positions_snapshot", "(self, summary_positions, prices=None)", K::method},
    {"_refresh_session_baseline", "(self)", K::method},
    {"_reset_metrics_snapshot", "(self, summary)", K::method},
    {"_colorize", "(self, text, color)", K::method},
    {"_validate_data_source", "(self)", K::method},
    {"start", "(self)", K::method},
    {"stop", "(self)", K::method},
    {"run_forever", "(self, max_cycles=None)", K::coroutine},
    {"_initialize_history", "(self, now)", K::method},
    {"_on_backend_heartbeat_tick", "(self, tick)", K::method},
    {"_on_websocket_bar_close", "(self, bar)", K::method},
    {"_websocket_revaluation_loop", "(self)", K::coroutine},
    {"_account_update_listener_loop", "(self)", K::coroutine},
    {"_backend_is_source_of_truth", "(self)", K::method},
    {"_evaluate_strategy_with_seeded_data", "(self)", K::method},
    {"_execute_strategy_for_symbol", "(self, symbol, df, timestamp)", K::method},
    {"_continuous_revaluation_loop", "(self)", K::coroutine},
    {"_publish_revaluation_update", "(self, now, current_prices)", K::method},
    {"_sync_positions_with_backend", "(self)", K::coroutine},
    {"_sync_portfolio_from_backend", "(self)", K::method},
    {"cycle_once", "(self)", K::coroutine},
    {"_run_off_hours_scan", "(self)", K::method},
    {"_determine_cycle_end", "(self, now)", K::method},
    {"_process_cycle", "(self, cycle_end, *, telemetry, warm_start, log_warm, fallback_to_recent=False)", K::method},
    {"_floor_to_cycle", "(self, when)", K::method},
    {"_format_local_time", "(self, when, fmt='%H:%M %Z')", K::method},
    {"_get_symbol_session_start", "(self, symbol)", K::method},
    {"_record_symbol_first_trade", "(self, symbol, ts_utc, price)", K::method},
    {"_to_utc_timestamp", "(self, value)", K::method},
    {"_log_daily_first_trades", "(self)", K::method},
    {"_load_symbol_history", "(self, symbol, *, up_to, use_cache, publish, fallback_to_recent=False)", K::method},
    {"_summarize_empty_batch", "(self, symbol, cycle_start, cycle_end)", K::method},
    {"_summarize_batch", "(self, symbol, batch_df, cycle_start, cycle_end)", K::method},
    {"_build_signal_snapshot", "(self, symbol, df_full, cycle_end)", K::method},
    {"_signals_equal", "(a, b)", K::static_method},
    {"_decide_execution", "(self, summary, signal)", K::method},
    {"_process_queued_signals", "(self, now)", K::method},
    {"_process_backend_queued_orders", "(self, queued_orders, now)", K::method},
    {"_execute_signal", "(self, snapshot, summary, cycle_end, positions_snapshot, cash_bucket)", K::method},
    {"execute_order", "(self, symbol, side, quantity, *, execution_timestamp=None, price=None, source='manual')",
     K::method},
    {"execute_immediate", "(self, symbol, side, quantity, *, price=None)", K::method},
    {"_position_size_for", "(self, price)", K::method},
    {"_get_recent_trades", "(self, limit=None)", K::method},
    {"_log_metrics", "(self, payload, cycle_end, warm_start=False, recent_trades=None)", K::method},
    {"_print_hourly_summary", "(self, now)", K::method},
    {"_print_session_summary", "(self)", K::method},
    {"_sleep_until_next_cycle", "(self)", K::coroutine},
    {"_next_cycle_ts", "(self, now)", K::method},
    {"_serialize_trade", "(self, trade)", K::method},
    {"_current_trade_count", "(self)", K::method},
    {"_publish_cycle",
     "(self, ts, payload, prices, trades, batches, *, total_fees, avg_slippage_bps, recent_trades=None)", K::method},
    {"_determine_strategy_name", "(self, strategy)", K::method},
    {"_publish_snapshot", "(self, ts, status)", K::method},
    {"_build_telemetry", "(self, telemetry, in_process_push)", K::method},
    {"_build_backend_log_hook", "(self)", K::method},
    {"_log_system_event", "(self, event, message, level='info', **context)", K::method},
    {"_restore_positions_from_account", "(self, positions)", K::method},
    {"get_today_first_price", "(self, symbol)", K::method},
    {"get_today_first_trade_time", "(self, symbol)", K::method},
    {"_sync_initial_portfolio", "(self)", K::method},
    {"_load_queued_signals_from_storage", "(self)", K::method},
    {"_save_signal_to_queue", "(self, snapshot)", K::method},
};

// Taken from the array itself, so the lookup, the per-row slots and the binding loop stay in step
// when a row is added or removed.
constexpr std::size_t kMemberCount = std::size(kMembers);

// One registration as a unit handed it over, held unchecked until build_engine_class matches it to
// a table row by name.
struct Registered {
  std::string name;
  // What the unit says it registered; it has to agree with the kind in the table row, or the class
  // is not built.
  bool coroutine;
  // Called with the class builder, the table row, the qualified name and the doc; it does the
  // actual binding.
  MemberBind bind;
  std::string doc;
};

// Filled while the library loads, before the module's init runs.
std::vector<Registered>& registry() {
  // Built on the first call, so a unit may register from a static initializer whatever order the
  // units are initialized in. It is never deleted, so no destructor runs over the stored binds at
  // process exit.
  static auto* r = new std::vector<Registered>();
  return *r;
}

// Linear search by text that gives the index into kMembers, or -1 for an unknown name. Callers
// must test for -1 before using the result as an index.
int row_of(const std::string& name) {
  for (std::size_t i = 0; i < kMemberCount; ++i)
    if (name == kMembers[i].name) return static_cast<int>(i);
  return -1;
}

// Stops the class build with a message such as "TradingEngine.start: registered twice". Because it
// never returns, the checks that call it need no else branch.
[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw std::logic_error(std::string(kClassName) + "." + name + ": " + why);
}

}  // namespace

// Only stores the entry. Unknown names, duplicates and kind mismatches are reported later by
// build_engine_class, so a bad registration does not throw from here. A null doc becomes an empty
// string, since std::string cannot be built from a null pointer.
void register_member(const char* name, bool coroutine, MemberBind bind, const char* doc) {
  registry().push_back({name, coroutine, std::move(bind), doc ? doc : ""});
}

// Works in two passes: first each registration is matched to its row and checked, then the rows
// are bound. A mismatch therefore throws before the class builder exists. A row without a
// registration keeps a null slot and is left out of the class.
py::object build_engine_class(py::module_& m) {
  // The registered member of each row, checked against the table.
  std::vector<const Registered*> by_row(kMemberCount, nullptr);
  for (const Registered& r : registry()) {
    const int row = row_of(r.name);
    // Has to come before the slot lookup below, which would otherwise index the vector with -1.
    if (row < 0) refuse(r.name, "registered, but the member table has no such member");
    if (by_row[row]) refuse(r.name, "registered twice");
    // Only the coroutine kind is compared. Constructor, static method and method all count as
    // plain here, and the bind learns which one it is from the row passed to it.
    const bool coroutine_row = kMembers[row].kind == MemberKind::coroutine;
    if (r.coroutine != coroutine_row)
      refuse(r.name, coroutine_row ? "the table lists a coroutine, the unit registered a plain function"
                                   : "the unit registered a coroutine, the table lists a plain member");
    // Points into the registry's vector, so nothing may register between this loop and the binding
    // loop: a push_back could move the entries.
    by_row[row] = &r;
  }

  static auto* qualnames = new std::vector<std::string>();  // named coroutines keep pointers into it
  // Filled once and complete before any c_str() is taken. Growing the vector later could move the
  // strings and leave the coroutines with dangling names, so a second call reuses the first call's
  // list. An entry reads like "TradingEngine.cycle_once".
  if (qualnames->empty())
    for (const MemberRow& row : kMembers) qualnames->push_back(std::string(kClassName) + "." + row.name);

  nv::ClassBuilder cls(m, kClassName);
  cls.doc(kDescription);
  // Walks the table rather than the registry, so members are bound in the table's order however
  // the units happened to register.
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    // A function that does not fit its row's parameter list throws
    // std::invalid_argument naming the member.
    if (by_row[i]) by_row[i]->bind(cls, kMembers[i], (*qualnames)[i].c_str(), by_row[i]->doc);
  }
  return cls.build();
}

}  // namespace qorvex::trader_core::execution::cycle_engine
