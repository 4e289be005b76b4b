/*
 * Keeps the registry of live models and takes each model generation through it. A state gets its
 * generation number, admission controller and worker callbacks before it enters the registry, and
 * its tracking is dropped after it leaves. Readers copy a LiveState under the registry lock and
 * use the copy without it, so a copy can outlive its registration; admission and request lookup
 * compare generation numbers to notice that. Publishing, swapping and unregistering hand the
 * displaced state back, to be parked or passed to retire.
 */
#include "server/state/app_state.h"

#include <algorithm>

#include "base/blocking_pool.h"
#include "base/check.h"
#include "base/log.h"
#include "base/saturating.h"
#include "sdk/device_memory.h"

namespace zo::server::state {
namespace {

constexpr const char* kLogTarget = "zo_engine_server::app_state";

}  // namespace

// Gives 1 MiB plus 64 bytes per token: a context of 8192 tokens yields 1048576 + 524288 = 1572864
// bytes.
std::uint64_t request_body_limit_for_context(std::uint64_t context_length) {
  constexpr std::uint64_t kBytesPerToken = 64;
  constexpr std::uint64_t kRequestOverhead = std::uint64_t{1} << 20;
  const std::uint64_t room = (kDefaultMaxRequestBodyBytes - kRequestOverhead) / kBytesPerToken;
  // Compared before multiplying, so a huge context length cannot wrap the product. room is 4177920
  // tokens, where the formula gives exactly 268435456, so the limit meets the cap without a jump.
  if (context_length >= room) return kDefaultMaxRequestBodyBytes;
  return kRequestOverhead + context_length * kBytesPerToken;
}

// Numbers the start-up model 1 itself instead of calling attach, which is why next_generation_ is
// seeded with 2: the first model published later cannot share its number.
AppState AppState::build(LiveState startup, config::ServerEnvConfig env) {
  AppState s;
  s.metrics_ = std::make_shared<ServerMetrics>();
  // A configured maximum of 0 is raised to 1.
  s.arbiter_ = std::make_shared<generation::ModelExecutionArbiter>(
      std::max<std::size_t>(env.exec_arbiter_max_concurrent, 1), env.long_prefill_exclusive);
  s.request_owners_ = std::make_shared<SharedRequestOwners>();
  if (startup.service) {
    attach_live_state(startup.model_id, *startup.service->state(), s.metrics_, s.arbiter_, s.request_owners_);
  }
  startup.generation = 1;
  publish_served_model(startup);
  s.registry_ = std::make_shared<Registry>();
  {
    base::WriterLock lock(s.registry_->mu);  // not shared yet; taken for the lock analysis
    s.registry_->value.default_model_id = *startup.model_id;
    // Copied out first, since the emplace below moves startup, and with it the pointer this id is
    // read through.
    std::string id = *startup.model_id;
    s.registry_->value.models.emplace(std::move(id), std::move(startup));
  }
  s.parked_ = std::make_shared<Parked>();
  s.advertisement_ = std::make_shared<Advertisement>();
  s.env_config_ = std::make_shared<const config::ServerEnvConfig>(env);
  s.lifecycle_busy_ = std::make_shared<std::atomic<bool>>(false);
  s.limits_ = std::make_shared<const ServerLimits>();
  s.admission_ = AdmissionController::create(std::nullopt);
  s.discovery_ = std::make_shared<const DiscoveryMeta>();
  s.next_generation_ = std::make_shared<std::atomic<std::uint64_t>>(2);
  s.next_request_id_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  return s;
}

AppState AppState::with_api_key(std::optional<std::string> key) && {
  if (key) {
    api_key_ = std::make_shared<const std::string>(std::move(*key));
  } else {
    // No key is an empty optional, not a present null pointer, so a present value can be
    // dereferenced.
    api_key_.reset();
  }
  return std::move(*this);
}

// The new controllers know nothing of permits taken on the old ones, so this has to run before
// requests are admitted. Models published later get their per-model cap from limits_ in attach.
// limits is moved last because both caps are read from it first.
AppState AppState::with_limits(ServerLimits limits) && {
  admission_ = AdmissionController::create(limits.max_concurrent_requests);
  {
    base::WriterLock lock(registry_->mu);
    for (auto& [id, live] : registry_->value.models) {
      live.admission = AdmissionController::create(limits.max_concurrent_requests_per_model);
    }
  }
  limits_ = std::make_shared<const ServerLimits>(std::move(limits));
  return std::move(*this);
}

AppState AppState::with_discovery(DiscoveryMeta meta) && {
  discovery_ = std::make_shared<const DiscoveryMeta>(std::move(meta));
  return std::move(*this);
}

LiveState AppState::snapshot() const {
  LiveState live;
  {
    base::ReaderLock lock(registry_->mu);
    auto it = registry_->value.models.find(registry_->value.default_model_id);
    // A missing default would break the registry invariant, so it is a failed check and not a
    // result the caller handles.
    ZO_CHECK_MSG(it != registry_->value.models.end(), "default model missing from the registry");
    live = it->second;
  }
  // Works on the copy with the lock released, so writers do not wait for it.
  start_snapshot_looks(live);
  return live;
}

std::optional<LiveState> AppState::snapshot_for_model(std::optional<std::string_view> model_id) const {
  std::optional<LiveState> live;
  {
    base::ReaderLock lock(registry_->mu);
    // Both branches produce a temporary string, whose life the reference extends to the end of the
    // block; the default id is therefore copied too.
    const std::string& key = model_id ? std::string(*model_id) : registry_->value.default_model_id;
    auto it = registry_->value.models.find(key);
    if (it == registry_->value.models.end()) return std::nullopt;
    live = it->second;
  }
  start_snapshot_looks(*live);
  return live;
}

// Looks up the owner first and the model second, with one lock released before the next is taken.
// The registry can change in between, and the generation comparison catches that.
std::optional<LiveState> AppState::snapshot_for_request(std::uint64_t request_id) const {
  std::shared_ptr<const std::string> model_id;
  std::uint64_t generation = 0;
  {
    base::ReaderLock lock(request_owners_->mu);
    auto it = request_owners_->owners.owners.find(request_id);
    if (it == request_owners_->owners.owners.end()) return std::nullopt;
    model_id = it->second.model_id;
    generation = it->second.generation;
  }
  std::optional<LiveState> live;
  {
    base::ReaderLock lock(registry_->mu);
    auto it = registry_->value.models.find(*model_id);
    // An owner recorded on generation 2 finds nothing once generation 3 is registered under the
    // same id.
    if (it == registry_->value.models.end() || it->second.generation != generation) {
      return std::nullopt;
    }
    live = it->second;
  }
  start_snapshot_looks(*live);
  return live;
}

std::vector<LiveState> AppState::snapshots() const {
  std::vector<LiveState> out;
  {
    base::ReaderLock lock(registry_->mu);
    out.reserve(registry_->value.models.size());
    for (const auto& [id, live] : registry_->value.models) out.push_back(live);
  }
  for (LiveState& live : out) start_snapshot_looks(live);
  return out;
}

std::vector<std::string> AppState::model_ids() const {
  base::ReaderLock lock(registry_->mu);
  std::vector<std::string> out;
  out.reserve(registry_->value.models.size());
  for (const auto& [id, live] : registry_->value.models) out.push_back(id);
  return out;
}

std::vector<std::string> AppState::unavailable_model_ids() const {
  base::ReaderLock lock(registry_->mu);
  std::vector<std::string> out;
  for (const auto& [id, live] : registry_->value.models) {
    if (!live.service || !live.service->state()->ready.load(std::memory_order_acquire)) {
      out.push_back(id);
    }
  }
  return out;
}

std::string AppState::default_model_id() const {
  base::ReaderLock lock(registry_->mu);
  return registry_->value.default_model_id;
}

// Walks every owner and queue under the read lock, so its cost grows with the tracked requests,
// and adding or removing an owner waits meanwhile.
RequestOwnerCounts AppState::request_owner_counts() const {
  base::ReaderLock lock(request_owners_->mu);
  const auto& owners = request_owners_->owners.owners;
  const auto& terminal_order = request_owners_->owners.terminal_order;
  RequestOwnerCounts c;
  c.owners = owners.size();
  for (const auto& [id, owner] : owners) c.terminal_owners += owner.terminal ? 1 : 0;
  c.queues = terminal_order.size();
  for (const auto& [key, queue] : terminal_order) c.queue_entries = base::sat_add(c.queue_entries, queue.size());
  return c;
}

// Must run before the state enters the registry: the generation has to be in place when readers
// compare it, and the controller when they admit on it. It changes the caller's object, so the
// copies stored afterwards carry the same values.
void AppState::attach(LiveState& live) {
  live.generation = next_generation_->fetch_add(1);
  live.admission = AdmissionController::create(limits_->max_concurrent_requests_per_model);
  publish_served_model(live);  // each request's snapshot then looks once more
  if (live.service) {
    attach_live_state(live.model_id, *live.service->state(), metrics_, arbiter_, request_owners_);
  }
}

std::optional<LiveState> AppState::publish_live(LiveState live, bool make_default) {
  attach(live);
  std::optional<LiveState> displaced;
  {
    base::WriterLock lock(registry_->mu);
    // try_emplace leaves an existing entry untouched, so the old state is still there to be
    // exchanged out and returned.
    auto [it, inserted] = registry_->value.models.try_emplace(*live.model_id, live);
    if (!inserted) {
      displaced = std::exchange(it->second, live);
    }
    if (make_default) registry_->value.default_model_id = *live.model_id;
  }
  // The registry lock is released by now; remove_model_tracking takes the owners lock, and the two
  // are never nested here.
  if (displaced) remove_model_tracking(*displaced);
  if (make_default) update_advertised_model(*live.model_id);
  return displaced;
}

LiveState AppState::swap_live(LiveState live) {
  attach(live);
  std::optional<LiveState> previous;
  {
    base::WriterLock lock(registry_->mu);
    auto& models = registry_->value.models;
    auto it = models.find(registry_->value.default_model_id);
    ZO_CHECK_MSG(it != models.end(), "default model missing from the registry");
    previous = it->second;
    // Erasing first matters when the id changes: replacing default "c" with "d" leaves no "c"
    // behind. The erase, the insert and the new default id share one writer lock, so no reader
    // sees a default without its entry.
    models.erase(it);
    models.insert_or_assign(*live.model_id, live);
    registry_->value.default_model_id = *live.model_id;
  }
  remove_model_tracking(*previous);
  update_advertised_model(*live.model_id);
  return std::move(*previous);
}

base::Result<LiveState, UnregisterError> AppState::unregister_model(const std::string& model_id) {
  std::optional<LiveState> removed;
  std::string default_id;
  {
    base::WriterLock lock(registry_->mu);
    auto& models = registry_->value.models;
    auto it = models.find(model_id);
    if (it == models.end()) return base::err(UnregisterError::NotFound);
    // This refusal also guarantees that models.begin() is a real entry after the erase below.
    if (models.size() == 1) return base::err(UnregisterError::LastModel);
    removed = std::move(it->second);
    models.erase(it);
    // The map is ordered by id, so removing default "bad" from "a", "b" and "bad" makes "a" the
    // default.
    if (registry_->value.default_model_id == model_id) registry_->value.default_model_id = models.begin()->first;
    default_id = registry_->value.default_model_id;
  }
  remove_model_tracking(*removed);
  update_advertised_model(default_id);
  return std::move(*removed);
}

// Keeps the generation number, so permits and request owners of this generation stay valid, unlike
// after publish_live. Snapshots copied earlier keep the old configuration through their own
// pointer.
bool AppState::replace_session_config(const std::string& model_id, std::uint64_t generation,
                                      std::shared_ptr<const sdk::EngineSessionConfig> config) {
  base::WriterLock lock(registry_->mu);
  auto it = registry_->value.models.find(model_id);
  if (it == registry_->value.models.end() || it->second.generation != generation) return false;
  it->second.session_config = std::move(config);
  // The served facts follow the configuration (its artefacts directory, its backend).
  it->second.served_cell = std::make_shared<ServedModelCell>();  // resolved by the next snapshot
  it->second.looks.reset();
  return true;
}

void AppState::set_model_advertisement(std::shared_ptr<ModelAdvertisement> advertisement) {
  {
    base::WriterLock lock(advertisement_->mu);
    advertisement_->value = std::move(advertisement);
  }
  // Called after the writer lock is released, because update_advertised_model takes the same lock
  // for reading and would block on it.
  update_advertised_model(default_model_id());
}

std::shared_ptr<ModelAdvertisement> AppState::take_model_advertisement() {
  base::WriterLock lock(advertisement_->mu);
  return std::exchange(advertisement_->value, nullptr);
}

void AppState::update_advertised_model(const std::string& model_id) const {
  std::shared_ptr<ModelAdvertisement> advertisement;
  {
    base::ReaderLock lock(advertisement_->mu);
    // The copied handle keeps the advertiser alive during the call below, even if
    // take_model_advertisement empties the slot meanwhile.
    advertisement = advertisement_->value;
  }
  if (!advertisement) return;
  if (auto updated = advertisement->update_model(model_id); !updated.ok()) {
    ZO_WARN(kLogTarget, "failed to update LAN model advertisement model_id={} error={}", model_id, updated.error());
  }
}

void AppState::park_live(LiveState live) {
  std::optional<LiveState> superseded;
  {
    base::MutexLock lock(parked_->mu);
    auto [it, inserted] = parked_->value.try_emplace(*live.model_id, live);
    if (!inserted) superseded = std::exchange(it->second, std::move(live));
  }
  if (!superseded) return;
  // The caller does not wait for the old worker to stop.
  (void)base::default_blocking_pool().submit([old = std::move(*superseded)]() mutable {
    // Copied because retire consumes old, and the warning still needs the id.
    std::string id = *old.model_id;
    generation::ServiceResult<void> s = AppState::retire(std::move(old));
    if (!s.ok()) {
      ZO_WARN(kLogTarget, "failed to retire a superseded parked generation model_id={} error={}", id,
              s.error().message());
    }
  });
}

std::optional<LiveState> AppState::take_parked(const std::string& model_id) {
  base::MutexLock lock(parked_->mu);
  auto it = parked_->value.find(model_id);
  if (it == parked_->value.end()) return std::nullopt;
  LiveState live = std::move(it->second);
  parked_->value.erase(it);
  return live;
}

void AppState::remove_model_tracking(const LiveState& live) {
  {
    base::WriterLock lock(request_owners_->mu);
    // Passing the generation as well as the id spares the owners of a replacement registered under
    // the same id.
    request_owners_->owners.forget_generation(*live.model_id, live.generation);
  }
  metrics_->retire_model_steps(*live.model_id);
  arbiter_->forget_model(*live.model_id);
}

void AppState::add_request_owner(std::uint64_t request_id, const LiveState& live) {
  base::WriterLock lock(request_owners_->mu);
  // Overwrites any entry already stored for this id and starts it as not terminal.
  request_owners_->owners.owners[request_id] = RequestOwner{live.model_id, live.generation, false};
}

void AppState::remove_request_owner(std::uint64_t request_id) {
  base::WriterLock lock(request_owners_->mu);
  request_owners_->owners.owners.erase(request_id);
}

generation::ServiceResult<void> AppState::retire(LiveState live) {
  std::shared_ptr<generation::NativeGenerationService> service = live.service;
  // Drops the other handles of this state before the shutdown; only the service is kept, to stop
  // it.
  live = LiveState{};
  if (!service) return {};
  generation::ServiceResult<void> stopped = service->shutdown();
  service.reset();
  // A model's buffers sit in the array runtime's cache and the allocator's free lists once its
  // session is gone (unless a snapshot still holds it). The runtime trims a cache that stays
  // idle (ARCHITECTURE.md, host memory sizing); these buffers can never be reused by a request,
  // so they are handed back now instead of after the idle period, before the next load counts
  // the host's free memory.
  sdk::release_device_free_memory();
  // A failed shutdown is reported only here, after the memory has been handed back as well.
  return stopped;
}

base::Result<AdmissionPermit, AdmissionError> AppState::try_admit(const LiveState& live) const {
  ZO_TRY(auto per_model, AdmissionController::try_admit(live.admission));
  ZO_TRY(auto global, AdmissionController::try_admit(admission_));  // per_model's lease is released on failure
  bool current = false;
  {
    base::ReaderLock lock(registry_->mu);
    auto it = registry_->value.models.find(*live.model_id);
    // Checked with both leases already taken; the refusal below gives them back as the two permits
    // are destroyed.
    current = it != registry_->value.models.end() && it->second.generation == live.generation;
  }
  if (!current) return base::err(AdmissionError::ModelChanged);
  // Stamped after the last check, so a refused request does not make the model look recently used.
  live.last_used_unix_secs->store(unix_now_secs(), std::memory_order_relaxed);
  AdmissionPermit permit = std::move(per_model);
  // The result carries both leases, the model's first, so dropping this one permit frees both
  // slots.
  for (AdmissionLease& lease : global.leases) permit.leases.push_back(std::move(lease));
  return permit;
}

// With the counter at 7, a refused kBeforeAdmission request uses up 7 and the next one gets 8; a
// kAfterAdmission refusal leaves 7 for the next.
base::Result<AdmittedRequest, AdmissionError> AppState::admit_request(const LiveState& live, RequestIdOrder order,
                                                                      std::optional<AdmissionPermit> held) const {
  std::optional<std::uint64_t> id;
  if (order == RequestIdOrder::kBeforeAdmission) id = next_request_id();
  // A held permit skips try_admit altogether, including its generation check and the last-use
  // stamp.
  if (!held) {
    ZO_TRY(AdmissionPermit permit, try_admit(live));
    held = std::move(permit);
  }
  if (!id) id = next_request_id();
  return AdmittedRequest{std::move(*held), *id};
}

}  // namespace zo::server::state
