#include "server/lifecycle/unload.h"

#include <exception>
#include <thread>

#include "base/json_encode.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "http/json_extract.h"
#include "server/lifecycle/lifecycle_lock.h"
#include "server/lifecycle/records.h"
#include "server/native/route_support.h"
#include "server/state/admission.h"

namespace zo::server::lifecycle {
namespace {

constexpr const char* kUnloadLogTarget = "zo_engine_server::model_load";

Reply unload_refusal(int status, std::string_view code, std::string message) {
  return state::error_response(status, code, std::move(message));
}

// Steps 1-3 of the unload once the model is draining: drain, then leave the registry and park.
base::Result<void, Reply> unload_task(state::AppState& app, const state::LiveState& live) {
  ZO_RETURN_IF_ERROR(ensure_no_active_stepwise(live));
  ZO_RETURN_IF_ERROR(wait_for_model_idle(live));
  auto removed = app.unregister_model(*live.model_id);
  if (!removed.ok()) {
    return base::err(removed.error() == state::UnregisterError::LastModel
                         ? unload_refusal(409, "last_model", "cannot unload the last model; load another model first")
                         : unload_refusal(400, "model_not_found", "model " + *live.model_id + " is not loaded"));
  }
  app.park_live(std::move(removed).value());
  return {};
}

}  // namespace

base::Result<void, Reply> ensure_no_active_stepwise(const state::LiveState& live) {
  // A snapshot without a worker (one assembled outside the model load) holds no stepwise work.
  if (!live.service || !live.service->state()->ready.load(std::memory_order_acquire)) return {};
  auto [reply_tx, reply_rx] = base::oneshot<bool>();
  if (auto queued = live.service->enqueue(generation::HasActiveStepwiseCommand{std::move(reply_tx)}); !queued.ok()) {
    return base::err(native::map_generation_service_error(queued.error()));
  }
  // A reply channel that closes without an answer (the worker ended) counts as no stepwise work.
  if (auto active = reply_rx.recv(); active.ok() && *active) {
    return base::err(unload_refusal(409, "requests_in_flight",
                                    "the current session has non-terminal /v1/requests work; drain or cancel it before "
                                    "loading a new model"));
  }
  return {};
}

base::Result<void, Reply> wait_for_model_idle(const state::LiveState& live, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    ZO_RETURN_IF_ERROR(ensure_no_active_stepwise(live));
    const std::size_t in_flight = live.admission ? live.admission->in_flight() : 0;
    if (in_flight == 0) return {};
    if (Clock::now() >= deadline) {
      return base::err(unload_refusal(
          409, "model_busy",
          "model " + *live.model_id + " still has " + std::to_string(in_flight) + " active job(s) after the " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s drain timeout"));
    }
    (void)live.admission->wait_for_idle_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
  }
}

base::Result<void, std::string> retire_and_release(state::LiveState live) {
  auto stopped = state::AppState::retire(std::move(live));
  if (!stopped.ok()) return base::err(stopped.error().message());
  return {};
}

void retire_unpublished(state::LiveState live) {
  const std::string id = *live.model_id;
  auto stopped = retire_and_release(std::move(live));
  if (!stopped.ok()) {
    ZO_WARN(kUnloadLogTarget,
            "failed to retire an unpublished model generation after lifecycle abort model_id={} error={}", id,
            stopped.error());
  }
}

base::Result<void, Reply> perform_unload(const state::AppState& shared, const std::string& model_id,
                                         bool refuse_when_busy) {
  state::AppState app = shared;  // a copy of the shared handles
  std::optional<LifecycleLock> lock = LifecycleLock::try_acquire(app);
  if (!lock) return base::err(unload_refusal(409, "model_loading", "a model load or unload is already in progress"));
  const std::vector<std::string> ids = app.model_ids();
  if (std::find(ids.begin(), ids.end(), model_id) == ids.end()) {
    return base::err(unload_refusal(400, "model_not_found", "model " + model_id + " is not loaded"));
  }
  if (ids.size() == 1) {
    return base::err(unload_refusal(409, "last_model", "cannot unload the last model; load another model first"));
  }
  std::optional<state::LiveState> live = app.snapshot_for_model(model_id);
  if (!live) return base::err(unload_refusal(400, "model_not_found", "model " + model_id + " is not loaded"));
  state::AdmissionDrainGuard drain = state::begin_drain(live->admission);
  if (refuse_when_busy && live->admission->in_flight() != 0) {
    return base::err(
        unload_refusal(409, "model_busy", "model " + model_id + " eviction skipped: requests are in flight"));
  }
  // The unload task runs here, on the caller's thread, holding the lock and the drain guard: no
  // caller abandons it midway (an HTTP handler runs to its end even when its client has gone, and
  // the idle evictor and keep-alive unloading wait for it), so an unload that has started always
  // completes, as a task of its own would.
  try {
    return unload_task(app, *live);
  } catch (const std::exception& e) {
    return base::err(unload_refusal(500, "server_error", std::string("unload task panicked: ") + e.what()));
  }
}

http::Response unload_model(const state::AppState& app, http::Request& req) {
  // A body that is no UnloadModelRequest is answered by the extractor itself, in its plain text
  // (415, 400, 413 or 422), not in the error envelope of the handler's own refusals.
  auto body = http::json_body<UnloadModelRequest>(req);
  if (!body.ok()) return std::move(body).error();
  const std::string id(base::trim_unicode_white_space(body->model_id));
  if (id.empty()) return unload_refusal(422, "invalid_request", "model_id must not be empty").to_http();
  auto done = perform_unload(app, id, false);
  if (!done.ok()) return done.error().to_http();
  UnloadModelResponse reply{id, "unloaded", *app.snapshot().model_id};
  return http::Response::json(200, base::json::write(base::json::to_value(reply)));
}

}  // namespace zo::server::lifecycle
