// AppState: the one server state that every handler, middleware and the start-up share.
//
// A bundle of shared handles: copying it copies handles, never the data behind them. It holds
// the registry of live models (one default), the parked generations, the owners of stepwise
// requests, the server metrics, the limits, the API key, discovery metadata, the tuning record,
// the media preprocessor, the process-wide admission controller and the execution arbiter.
//
//   AppState state = AppState::build(std::move(startup_live), env)   // generation 1, default
//                        .with_api_key(key).with_limits(limits).with_discovery(meta);
//   LiveState live = state.snapshot();                               // the default model
//   auto permit = state.try_admit(live);                             // per-model, then global
//   ZO_TRY(AdmittedRequest admitted, state.admit_request(live));     // the same, with a request id
//
// Locks: the registry and the request owners are reader-writer locks, the parked map a mutex;
// no operation holds two of them (except with_limits at start-up, which builds controllers
// under the registry lock). Readers never hold the registry lock while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "server/config/env_config.h"
#include "server/generation/arbiter.h"
#include "server/generation/service.h"
#include "server/state/admission.h"
#include "server/state/advertisement.h"
#include "server/state/blocking_task.h"
#include "server/state/callbacks.h"
#include "server/state/live_model.h"
#include "server/state/metrics.h"

namespace zo::server::state {

inline constexpr std::uint64_t kDefaultMaxRequestBodyBytes = 268435456;  // 256 MiB

// The request body limit when none is configured: room for the largest request a model of
// this context length (in tokens) can take, so that an over-long prompt is refused (413) from
// its Content-Length alone instead of being read, parsed and tokenised first. Under the flat
// 256 MiB default every handler thread could hold a body of that size at once, together with its
// parsed form and its token list, for a prompt the model must refuse anyway: a few concurrent
// oversized requests exhaust the host's memory (a 32 MB prompt alone left the process at 1 GB). Every token is
// allowed 64 bytes of JSON (a \u-escaped character is 6 or 12 bytes, a pretty-printed token id
// up to about 20), plus 1 MiB for messages, tools and options; never above
// kDefaultMaxRequestBodyBytes. A model that takes processed media keeps the full default limit
// for their payloads instead (start-up decides).
std::uint64_t request_body_limit_for_context(std::uint64_t context_length);

struct ServerLimits {
  std::optional<std::size_t> max_concurrent_requests;
  std::optional<std::size_t> max_concurrent_requests_per_model;
  std::optional<std::pair<double, double>> rate_limit;  // (requests per second, burst)
  std::optional<std::chrono::seconds> request_timeout;
  std::optional<std::chrono::seconds> grpc_request_timeout;
  std::optional<std::chrono::seconds> generate_max_duration;
  std::optional<std::chrono::seconds> stream_idle_timeout;
  std::optional<std::chrono::seconds> stream_max_duration;
  std::uint64_t max_request_body_bytes = kDefaultMaxRequestBodyBytes;
  // Stepwise requests one model holds at once (and never more than half a concurrency cap).
  std::uint64_t max_stepwise_requests = 16;
  // An untouched stepwise request is cancelled after this; none keeps it until it ends.
  std::optional<std::chrono::seconds> stepwise_idle_timeout = std::chrono::seconds(60);
};

struct DiscoveryMeta {
  std::string instance_id;
  std::string server_version;
  std::optional<std::string> cluster;
};

// Sizes of the request-owner index, counted under its read lock.
struct RequestOwnerCounts {
  std::uint64_t owners = 0;
  std::uint64_t terminal_owners = 0;
  std::uint64_t queues = 0;         // terminal-owner queues (one per model generation)
  std::uint64_t queue_entries = 0;  // ids across those queues (saturating)
};

// An admitted request: its admission permit and its id from the server's request counter.
struct AdmittedRequest {
  AdmissionPermit permit;
  std::uint64_t request_id = 0;
};

// When a request takes its id: after its admission (a refused request uses up no id), or before
// it (a refused request has used its id up).
enum class RequestIdOrder : std::uint8_t { kAfterAdmission, kBeforeAdmission };

// Why a model could not leave the registry.
enum class UnregisterError : std::uint8_t { NotFound, LastModel };

// The loaded models; invariant: default_model_id is a key of models.
struct LiveModelRegistry {
  std::string default_model_id;
  std::map<std::string, LiveState> models;
};

class AppState {
 public:
  // The first state of the process: `startup` becomes generation 1 and the only, default
  // model; metrics, arbiter (from the tuning record) and request owners start empty; no API
  // key, default limits, unlimited admission, a media preprocessor of 2 slots and 60 s.
  static AppState build(LiveState startup, config::ServerEnvConfig env);

  // Builders (start-up only).
  AppState with_api_key(std::optional<std::string> key) &&;
  // Replaces the process-wide controller and every registered model's controller.
  AppState with_limits(ServerLimits limits) &&;
  AppState with_discovery(DiscoveryMeta meta) &&;

  // Readers.
  LiveState snapshot() const;
  // nullopt id: the default model; an unregistered id (byte-wise compare): nullopt.
  std::optional<LiveState> snapshot_for_model(std::optional<std::string_view> model_id) const;
  // The live state a stepwise request was admitted on, while that generation is registered.
  std::optional<LiveState> snapshot_for_request(std::uint64_t request_id) const;
  std::vector<LiveState> snapshots() const;                // ascending model id
  std::vector<std::string> model_ids() const;              // ascending
  std::vector<std::string> unavailable_model_ids() const;  // no service or not ready, ascending
  std::string default_model_id() const;
  RequestOwnerCounts request_owner_counts() const;

  // Changers. The caller owns a returned state: park it, retire it or drop it.
  std::optional<LiveState> publish_live(LiveState live, bool make_default);
  LiveState swap_live(LiveState live);
  // Takes `model_id` out of the registry (the default moves to the first remaining id in byte
  // order when it was the default), forgets its tracking and advertises the new default. The
  // caller owns the returned state: park it or retire it. Never removes the last model.
  base::Result<LiveState, UnregisterError> unregister_model(const std::string& model_id);
  // Replaces the session configuration of the registered generation `generation` of
  // `model_id`; false when the id is gone or carries another generation.
  bool replace_session_config(const std::string& model_id, std::uint64_t generation,
                              std::shared_ptr<const sdk::EngineSessionConfig> config);
  // Parks a generation; a parked generation it supersedes is retired in the background.
  void park_live(LiveState live);
  std::optional<LiveState> take_parked(const std::string& model_id);
  // Forgets a generation's request owners, step statistics and arbiter entries.
  void remove_model_tracking(const LiveState& live);
  void add_request_owner(std::uint64_t request_id, const LiveState& live);
  void remove_request_owner(std::uint64_t request_id);

  // The LAN advertiser: installed once at start-up (then advertises the default model), taken
  // back at shutdown (dropping the last reference withdraws the announcement).
  void set_model_advertisement(std::shared_ptr<ModelAdvertisement> advertisement);
  std::shared_ptr<ModelAdvertisement> take_model_advertisement();
  // Advertises `model_id` when an advertiser is installed; a failure is logged as a warning.
  void update_advertised_model(const std::string& model_id) const;

  // Drops the live state and stops its generation worker, waiting for it, then hands the
  // memory the model held back to the operating system; the service's error when the worker
  // ended through a fatal error. A live state without a service succeeds.
  static generation::ServiceResult<void> retire(LiveState live);

  // Admission on the snapshot's model (first) and process-wide (second); ModelChanged when the
  // snapshot's generation is no longer the registered one. Stamps the model's last use.
  base::Result<AdmissionPermit, AdmissionError> try_admit(const LiveState& live) const;
  // The admission of one request with its id, in `order`. `held` is a permit an earlier step of
  // the same request already took on `live`: it is used instead of admitting again.
  base::Result<AdmittedRequest, AdmissionError> admit_request(const LiveState& live,
                                                              RequestIdOrder order = RequestIdOrder::kAfterAdmission,
                                                              std::optional<AdmissionPermit> held = std::nullopt) const;

  const std::optional<std::shared_ptr<const std::string>>& api_key() const { return api_key_; }
  const ServerLimits& limits() const { return *limits_; }
  const std::shared_ptr<ServerMetrics>& metrics() const { return metrics_; }
  const config::ServerEnvConfig& env_config() const { return *env_config_; }
  const DiscoveryMeta& discovery() const { return *discovery_; }
  const MediaPreprocessor& media_preprocessor() const { return media_preprocessor_; }
  const std::shared_ptr<AdmissionController>& admission() const { return admission_; }
  const std::shared_ptr<generation::ModelExecutionArbiter>& execution_arbiter() const { return arbiter_; }
  std::atomic<bool>& lifecycle_busy() const { return *lifecycle_busy_; }
  std::uint64_t next_request_id() const { return next_request_id_->fetch_add(1); }

 private:
  AppState() = default;
  void attach(LiveState& live);

  struct Registry {
    mutable base::SharedMutex mu;
    LiveModelRegistry value ZO_GUARDED_BY(mu);
  };
  struct Advertisement {
    base::SharedMutex mu;
    std::shared_ptr<ModelAdvertisement> value ZO_GUARDED_BY(mu);
  };
  struct Parked {
    base::Mutex mu;
    std::map<std::string, LiveState> value ZO_GUARDED_BY(mu);
  };

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Parked> parked_;
  std::shared_ptr<Advertisement> advertisement_;
  std::optional<std::shared_ptr<const std::string>> api_key_;
  std::shared_ptr<ServerMetrics> metrics_;
  std::shared_ptr<const config::ServerEnvConfig> env_config_;
  std::shared_ptr<std::atomic<bool>> lifecycle_busy_;
  std::shared_ptr<const ServerLimits> limits_;
  MediaPreprocessor media_preprocessor_;
  std::shared_ptr<AdmissionController> admission_;
  std::shared_ptr<const DiscoveryMeta> discovery_;
  std::shared_ptr<generation::ModelExecutionArbiter> arbiter_;
  std::shared_ptr<SharedRequestOwners> request_owners_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_generation_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id_;
};

}  // namespace zo::server::state
