#pragma once
// What the revaluation loops share (revaluation.cpp, continuous_revaluation.cpp):
// the test for a cancellation and the handler of ordinary errors.
#include <exception>
#include <optional>
#include <utility>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

// The error is asyncio.CancelledError.
bool is_cancellation(const py::error_already_set& e);

// Runs `body`; an ordinary error leaving it (a C++ exception counts as one,
// as the host error it stands for) goes to `on_error`, after the handler has
// been left. Cancellation and interpreter exits pass.
template <class Body, class OnError>
void on_ordinary_error(Body&& body, OnError&& on_error) {
  std::optional<py::error_already_set> caught;
  try {
    body();
    return;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    caught.emplace(std::move(e));
  } catch (const std::exception&) {
    nv::set_error_from_current_exception();
    caught.emplace();
  }
  on_error(*caught);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
