// Embeddings on a model's generation worker: the pooling option every embedding front end
// parses, the session operations a bulk job runs, and the per-model micro-batcher that gathers
// single-sequence requests arriving close together into one batched call.
//
//   EmbeddingMicroBatcher batcher = EmbeddingMicroBatcher::start(service, settings);  // one per model
//   auto vec = batcher.embed(tokens, EmbeddingPooling::Last, true, std::move(permit), deadline);
//   // nullopt: the deadline passed first; an item already queued is still computed and keeps
//   // its permit until then; one that found the queue full and never got in is dropped
//
// The batcher's thread ("zo-embed-batch") takes the first queued item, collects more for at most
// `window` (or only those already queued when the window is 0) up to `max_batch`, groups them by
// (pooling, normalize) in that key order, and runs each group as one embed_batch_flat call on the
// worker; a failed or inconsistent batch is retried item by item. Each item's permit is released
// when its work is over, also when its caller stopped waiting (the item is computed all the
// same). Copies of the batcher share one queue; when the last copy is dropped the queue closes,
// the thread answers what is queued and ends. The batcher is a thread of its own, not a task on a
// shared pool: it blocks on its queue and on the worker's answer for the whole of a batch, which
// would hold a shared pool thread (and every request queued behind it) for as long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/engine/runner.h"
#include "sdk/session.h"
#include "sdk/session_error.h"
#include "server/generation/admission.h"
#include "server/generation/service.h"

namespace zo::server::generation {

using core::EmbeddingPooling;

// "last" (also when absent), "mean" or "cls", exactly; else "unknown pooling strategy \"X\";
// expected \"last\", \"mean\", or \"cls\"".
base::Result<EmbeddingPooling, std::string> parse_embedding_pooling(const std::optional<std::string>& name);

// On the worker: the session's runner embeds, or EmbeddingNotSupported when its backend cannot;
// a runner failure is EmbeddingFailed with the runner's text.
sdk::SessionResult<core::EmbeddingMatrix> session_embed_batch_flat(sdk::EngineSession& session,
                                                                   const std::vector<std::vector<std::uint32_t>>& seqs,
                                                                   EmbeddingPooling pooling, bool normalize);
sdk::SessionResult<std::vector<float>> session_embed(sdk::EngineSession& session,
                                                     const std::vector<std::uint32_t>& tokens, EmbeddingPooling pooling,
                                                     bool normalize);

// Embeds `seqs` (as session_embed_batch_flat does) as one bulk job on `service`, run in slices
// of a few thousand tokens with the steps of open streams in between. The job owns `permit`
// until its work is over and releases it before the answer is sent. nullopt when `deadline`
// passed first; the job then stops at its next slice, as it does when `client_gone` rises.
// Otherwise service refusals (saturated, unavailable) and session errors.
std::optional<ServiceResult<core::EmbeddingMatrix>> run_embedding_bulk_job(
    NativeGenerationService& service, std::vector<std::vector<std::uint32_t>> seqs, EmbeddingPooling pooling,
    bool normalize, AdmissionPermit permit, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);

// What an item must share with others to be computed in the same batch. Its order is the order
// in which the batch task runs its groups: pooling first (Mean < Last < Cls), then normalize
// (false before true); so the item carries its pooling and normalise flag as this one key,
// pooling first, rather than as two loose fields that the task would have to pair up again.
struct EmbeddingBatchKey {
  EmbeddingPooling pooling = EmbeddingPooling::Last;
  bool normalize = true;
  auto operator<=>(const EmbeddingBatchKey&) const = default;
};

struct EmbeddingBatchItem {
  std::vector<std::uint32_t> tokens;
  AdmissionPermit permit;
  base::OneshotSender<sdk::SessionResult<std::vector<float>>> reply;
  EmbeddingBatchKey key;
};

struct MicroBatchSettings {
  std::chrono::milliseconds window{2};
  std::size_t max_batch = 32;
  std::size_t queue_capacity = 1024;
};

// What the job on the generation thread receives of one item: a copy of its tokens and its key.
// The reply channels and the admission permits never leave the batcher's thread.
struct EmbeddingBatchRunItem {
  std::vector<std::uint32_t> tokens;
  EmbeddingBatchKey key;
};

// One collected batch computed on `service`: one entry per item, in item order. Never fails;
// every failure is folded into the entries.
std::vector<sdk::SessionResult<std::vector<float>>> run_embedding_batch(NativeGenerationService& service,
                                                                        const std::vector<EmbeddingBatchItem>& items);

class EmbeddingMicroBatcher {
 public:
  // Starts the batcher's thread, which holds `service` while it runs.
  static EmbeddingMicroBatcher start(std::shared_ptr<NativeGenerationService> service, MicroBatchSettings settings);
  // The window, batch size and queue capacity it was started with.
  const MicroBatchSettings& settings() const;

  // Queues one sequence (waiting for room while the queue is full) and waits for its vector.
  // Errors: EmbeddingFailed "embedding microbatch queue is unavailable" (the batcher has
  // stopped; the permit is released before returning), "embedding microbatch response channel
  // closed", or the batch's own error. nullopt when `deadline` passed first.
  std::optional<sdk::SessionResult<std::vector<float>>> embed(
      std::vector<std::uint32_t> tokens, EmbeddingPooling pooling, bool normalize, AdmissionPermit permit,
      std::optional<std::chrono::steady_clock::time_point> deadline) const;

 private:
  struct Shared;
  explicit EmbeddingMicroBatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zo::server::generation
