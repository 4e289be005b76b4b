// Taking a loaded model out of service at run time, and the lifecycle steps that model loads
// share with it.
//
// perform_unload is the one entry point of every unload: the route POST /v1/model/unload, the
// idle evictor and the Ollama-style keep-alive unloading call it. The model is closed to new
// work (admission answers 503 "model_loading"), its admitted requests and stepwise work are
// drained (at most 120 s), it leaves the registry (the default moves to the first remaining id
// when it was the default), and its generation is parked: its worker keeps running so that a
// later load of the same id from the same directory republishes it without a build. A parked
// generation ends when another generation of its id is parked or loaded.
//
//   auto done = perform_unload(app, "model-b", /*refuse_when_busy=*/false);
//   if (!done.ok()) return done.error().to_http();
//
// Blocking: the caller's thread waits for the drain. Thread-safe; loads and unloads exclude
// each other through the lifecycle lock.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "http/message.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::lifecycle {

using Reply = state::ErrorReply;

inline constexpr std::chrono::seconds kDrainTimeout{120};

// Unloads `model_id` (not trimmed here). `refuse_when_busy`: a model with admitted requests is
// refused with 409 "model_busy" instead of being drained (idle eviction). Refusals: 409
// "model_loading", 400 "model_not_found", 409 "last_model", 409 "requests_in_flight", 409
// "model_busy", 500 "server_error" when the unload failed unexpectedly.
base::Result<void, Reply> perform_unload(const state::AppState& app, const std::string& model_id,
                                         bool refuse_when_busy);

// The route: {"model_id": ...} -> {"model_id","state":"unloaded","default_model_id"}.
http::Response unload_model(const state::AppState& app, http::Request& req);

// Refuses (409 "requests_in_flight") while the model's worker holds stepwise requests that are
// not terminal; a worker that has not reported ready is not asked.
base::Result<void, Reply> ensure_no_active_stepwise(const state::LiveState& live);
// Waits until the model has no admitted request and no stepwise work; 409 "model_busy" after
// `timeout`. Re-checks at least every 10 ms.
base::Result<void, Reply> wait_for_model_idle(const state::LiveState& live,
                                              std::chrono::milliseconds timeout = kDrainTimeout);
// Stops a generation that was built but never published; a failure is only logged.
void retire_unpublished(state::LiveState live);
// Stops a generation and gives the memory it held back to the operating system.
base::Result<void, std::string> retire_and_release(state::LiveState live);

}  // namespace zo::server::lifecycle
