// The attached Gemma 4 assistant drafter and its drafting.
//
// attach_gemma4_assistant loads the assistant named by a validated pairing (its manifest,
// configuration and weights) into a Gemma4AssistantMtpRuntime that the runner keeps for its
// lifetime. gemma4_assistant_draft_token proposes the next draft of one request: it binds a
// draft session to a frozen view of the request's target cache and runs the assistant from
// the last committed token and the target's post-norm hidden state for it. Drafting is greedy
// and confidence-gated (a token is kept while the softmax probability of the assistant's argmax
// reaches the first threshold, then the stricter deep threshold); with a first threshold of 0
// it draws one token by sampling instead, with its log-probability and distribution, for exact
// acceptance of sampled requests. Every obstacle gives an empty draft, never an error.
//
//   auto rt = attach_gemma4_assistant(*gemma4_media(weights).assistant_mtp, target_config, load_pack);
//   AssistantDraft d = gemma4_assistant_draft_token(**rt, target, {.cache = &cache, ...}, token, hidden);
//
// Generation thread only; the runtime is read-only once attached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/manifest/artifacts.h"
#include "model/config/model_config.h"
#include "model/families/gemma4/gemma4_assistant_session.h"
#include "model/families/gemma4/gemma4_assistant_status.h"
#include "model/hooks/family_hooks.h"
#include "model/kv/kv_cache.h"
#include "model/sampling/sampling_params.h"
#include "model/sampling/token_distribution.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

// The runner's attached assistant: the status after attach (enabled, depth = the depth cap),
// the assistant's configuration and weights, and the target layers its layers read. The MTP
// cycle holds it as the request's attached drafter and runs it through the module's hooks.
struct Gemma4AssistantMtpRuntime : families::AttachedDrafter {
  Gemma4AssistantMtpStatus status;
  std::shared_ptr<const ModelConfig> config;
  std::shared_ptr<const ModelWeights> weights;
  forward::Gemma4AssistantKvSources sources;
};

// The whole-model weight loader the assistant's own pack is loaded with; the runner, which owns
// the loader, passes it in.
using Gemma4AssistantPackLoader = LoadResult<ModelWeights> (*)(const core::NativeModelArtifacts& artifacts);

// Loads the assistant of a validated status through `load`. Errors carry the failure's message
// (a manifest that cannot be read or validated, "assistant artifact manifest is not
// gemma4_assistant", or the weight loader's text); the caller then records the status of a
// failed attach.
base::Result<std::shared_ptr<const Gemma4AssistantMtpRuntime>, std::string> attach_gemma4_assistant(
    const Gemma4AssistantMtpStatus& status, const ModelConfig& target, Gemma4AssistantPackLoader load,
    const Gemma4AssistantSwitches& switches = Gemma4AssistantSwitches::from_env());

// The status reported after a failed attach (code 11, configured and failed, not validated).
Gemma4AssistantMtpStatus gemma4_assistant_attach_failed_status(const Gemma4AssistantMtpStatus& before);

// Where a draft token's confidence is computed (ZO_MLX_GEMMA4_ASSISTANT_MTP_CONFIDENCE_MODE).
enum class Gemma4AssistantMtpConfidenceMode : std::uint8_t { kExactCpu = 0, kGpuExact = 1 };
Gemma4AssistantMtpConfidenceMode parse_gemma4_assistant_confidence_mode(std::optional<std::string_view> raw);
Gemma4AssistantMtpConfidenceMode gemma4_assistant_confidence_mode();

// A threshold switch's text: trimmed, finite and in [0, 1); nothing otherwise.
std::optional<float> parse_gemma4_assistant_threshold(std::optional<std::string_view> raw);
// The confidence the first draft token must reach: the explicit switch, else by speculation
// profile (code or agent 0.85, chat 0.999, auto 0.999 for a finite temperature >= 0.5, else
// 0.85).
float gemma4_assistant_first_threshold(float temperature);
// The confidence every later token must reach: the explicit switch, else 0.999.
float gemma4_assistant_deep_threshold();

struct AssistantDraft {
  std::vector<std::uint32_t> tokens;
  std::vector<float> log_probs;                  // sampled mode only, one per token
  std::vector<TokenDistribution> distributions;  // sampled mode only, one per token
};

// The request side of one draft.
struct Gemma4AssistantDraftRequest {
  const MlxKVCache* cache = nullptr;  // the target cache; its length is the drafted position
  std::uint64_t chosen_depth = 0;
  const SamplingParams* params = nullptr;  // null: greedy (temperature 0)
  SamplingRng* rng = nullptr;              // required for a sampled draw with params
};

// The target model the assistant drafts for.
struct Gemma4AssistantTarget {
  const ModelConfig& config;
  const ModelWeights& weights;
};

// Drafts up to min(runtime depth, chosen depth) tokens after `last_token` from `hidden`
// ([1, 1, target hidden]); empty when nothing can be drafted. Reads the state, changes nothing.
AssistantDraft gemma4_assistant_draft_token(const Gemma4AssistantMtpRuntime& runtime,
                                            const Gemma4AssistantTarget& target,
                                            const Gemma4AssistantDraftRequest& request, std::uint32_t last_token,
                                            const mlx_sys::MlxArray& hidden);

// The lazy multi-depth form: every depth is built on the device (each argmax feeds the next
// depth without a read-back), evaluated once, and the leading tokens that pass the thresholds
// are kept.
AssistantDraft gemma4_assistant_draft_token_lazy_multi_depth(const forward::Gemma4AssistantDraftSession& session,
                                                             std::uint32_t last_token, const mlx_sys::MlxArray& hidden,
                                                             std::uint64_t committed, std::size_t depth,
                                                             float first_threshold, float deep_threshold);

}  // namespace zo::model
