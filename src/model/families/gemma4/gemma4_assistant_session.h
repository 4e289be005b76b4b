// The Gemma 4 assistant's forward over a frozen view of its target's KV cache.
//
// The assistant keeps no cache of its own: every assistant layer attends over the keys and
// values the target already holds for the request (the target's last sliding-window layer for
// the assistant's sliding layers, its last full-attention layer for the others). A session
// copies those two layers' keys and values at bind time and then runs the assistant one token
// at a time: the target's embedding of the token and the previous hidden state are projected to
// the assistant's width, every layer computes queries only (no key or value projection, nothing
// appended), and the final norm feeds the assistant's LM head and, through the output
// projection, the hidden state of the next step.
//
//   Gemma4AssistantDraftSession s(sources, assistant_config, assistant_weights, target_config, target_weights);
//   if (s.bind_target_cache(cache) == Gemma4AssistantStatus::kOk) {
//     auto step = s.forward_one_from_token_arr(ids, hidden, position);   // logits [vocab], hidden
//   }
//
// The binding is a snapshot: keys the target appends afterwards are not seen until the next
// bind. Generation thread only; the session borrows the configurations and weights it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

// The target layers whose keys and values the assistant's layers read.
struct Gemma4AssistantKvSources {
  std::optional<std::size_t> full;     // for full-attention assistant layers
  std::optional<std::size_t> sliding;  // for sliding-window assistant layers
};

// The KV sources of a target: the last full-attention layer and the last sliding-window layer,
// each the layer's own index unless it reuses another layer's keys and values.
Gemma4AssistantKvSources gemma4_assistant_kv_sources(const ModelConfig& target);

// Binding and forward outcomes; the drafting driver treats every failure as an empty round.
enum class Gemma4AssistantStatus : std::uint8_t {
  kOk = 0,
  kNoSourceLayer = 3,  // bind: no source named; forward: the layer's kind has no bound source
  kMissingKv = 4,      // a source layer has no keys and values in the target cache
  kUnbound = 5,
  kMissingQProj = 6,
  kMissingOProj = 7,
};

// One source layer's keys and values [1, Hkv, L, D] as copied at bind time; for a rotating
// ring the slot parameters and the target length at bind.
struct FrozenSharedKvLayer {
  MlxArray k, v;
  bool ring = false;
  std::uint64_t window = 0, capacity = 0, target_len = 0;
};

struct Gemma4AssistantFrozenTargetKv {
  std::optional<FrozenSharedKvLayer> sliding, full;
};

struct Gemma4AssistantStep {
  MlxArray logits;  // float32 [assistant vocab]
  MlxArray hidden;  // [1, 1, target hidden]: the next step's hidden input
};

class Gemma4AssistantDraftSession {
 public:
  // REQUIRES: the assistant weights carry both projections (checked by the drafting driver).
  Gemma4AssistantDraftSession(Gemma4AssistantKvSources sources, const ModelConfig& assistant_config,
                              const ModelWeights& assistant_weights, const ModelConfig& target_config,
                              const ModelWeights& target_weights);

  // Copies the source layers' keys and values out of `cache`, replacing any earlier binding.
  Gemma4AssistantStatus bind_target_cache(const MlxKVCache& cache);
  bool bound() const { return frozen_.has_value(); }
  const Gemma4AssistantFrozenTargetKv* frozen() const { return frozen_ ? &*frozen_ : nullptr; }

  // One assistant step for the drafted token `ids` (uint32 [1]) from `hidden` [1, 1, target
  // hidden] at rotary position `position`. Lazy: nothing is evaluated.
  std::variant<Gemma4AssistantStep, Gemma4AssistantStatus> forward_one_from_token_arr(const MlxArray& ids,
                                                                                      const MlxArray& hidden,
                                                                                      std::int32_t position) const;

 private:
  Gemma4AssistantKvSources sources_;
  const ModelConfig& config_;
  const ModelWeights& weights_;
  const ModelConfig& target_config_;
  const ModelWeights& target_weights_;
  std::optional<Gemma4AssistantFrozenTargetKv> frozen_;
};

}  // namespace zo::model::forward
