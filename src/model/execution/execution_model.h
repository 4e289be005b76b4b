// What request execution needs of the loaded model: the chunk forward and the facts fixed when
// the runner was built. One ExecutionModel lives as long as its runner and is read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/engine/multimodal_inputs.h"
#include "core/generation_kind.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/diffusion/diffusion_decode.h"
#include "model/execution/batched_prefill.h"
#include "model/kv/batched_decode_session.h"
#include "model/kv/kv_cache.h"
#include "model/prefix_cache/runner_prefix_caches.h"
#include "model/speculation/ngram_table.h"
#include "model/vision/visual_splice.h"

namespace zo::model {

struct MtpCycleState;
struct MtpCycleRequest;
struct Qwen4ExpWeights;
struct Qwen4ExpMtpWeights;

// One MTP decode cycle from the last committed token (speculation/mtp_cycle.h): the emitted
// tokens; the cache ends that many positions longer.
using MtpCycleFn = std::function<std::vector<std::uint32_t>(MlxKVCache& cache, MtpCycleState& state,
                                                            std::uint32_t primary, const MtpCycleRequest& request)>;

// What a chunk forward returns: CacheOnly the last layer's output (no final norm, no LM head);
// Raw the last position's logits [vocab] as the LM head produced them; Final the same cast to
// f32 with the family's final logit soft-cap.
enum class ForwardLogitsMode : std::uint8_t { Final = 0, Raw = 1, CacheOnly = 2 };

// Runs `tokens` through the model at KV offset `offset`, appending their keys and values to
// `cache` without advancing its length (the caller advances). Every id is below the vocabulary
// size (item execution refuses other ids before any forward).
using ChunkForwardFn = std::function<mlx_sys::MlxArray(std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                                                       std::uint64_t offset, ForwardLogitsMode mode)>;

// The chunk forward of one token whose id is still an array on the device (u32, one element):
// the Raw logits of that token, built without reading the id back. The direct decode pipeline
// feeds it the previous step's lazily computed token, so the next step's graph is built while
// the previous one is evaluated.
using DeviceTokenForwardFn =
    std::function<mlx_sys::MlxArray(const mlx_sys::MlxArray& token, MlxKVCache& cache, std::uint64_t offset)>;

// The logits of every position of `tokens` at KV offset `offset` from one forward ([n, vocab],
// float32 after the final logit soft-cap), appending their keys and values to `cache` without
// advancing its length.
using WindowLogitsFn =
    std::function<mlx_sys::MlxArray(std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset)>;

// What a family's media splice hands to the prefill forward: the prompt's embeddings with the
// media features written over their placeholder rows and, for Qwen3-VL, the multi-axis rotary
// tables, the position delta the request's cache keeps and the DeepStack additions; for Gemma 4
// the media ranges of the prefill's attention masks.
struct SplicedPrompt {
  SplicedPrompt() = default;
  SplicedPrompt(mlx_sys::MlxArray e) : embeddings(std::move(e)) {}  // NOLINT: plain splices
  mlx_sys::MlxArray embeddings;
  std::optional<MropeTables> mrope;
  std::int32_t position_delta = 0;
  std::optional<Qwen3VlDeepstackPrefill> deepstack;
  // Inclusive prompt ranges whose positions attend to each other in both directions (Gemma 4).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> media_ranges;
};

// A family's media splice: takes the prompt's token embeddings [1, n, hidden] and its token ids
// (n of them), runs the family's encoders over the request's media and returns the spliced
// prompt, or the family's error text.
using MediaSplice = std::function<base::Result<SplicedPrompt, std::string>(mlx_sys::MlxArray embeddings,
                                                                           std::span<const std::uint32_t> tokens)>;

// The multimodal prefill forward: embeds `tokens`, applies `splice`, and runs the whole prompt
// from position 0 into the (empty) cache without advancing it; the last position's float32,
// soft-capped logits [vocab], or the splice's error. With `post_norm_rows` a prompt spliced
// without multi-axis positions also leaves there the final-norm hidden state of every position
// [1, n, hidden] (the others leave it empty).
using MediaPrefillForwardFn = std::function<base::Result<mlx_sys::MlxArray, std::string>(
    std::span<const std::uint32_t> tokens, const MediaSplice& splice, MlxKVCache& cache,
    std::optional<mlx_sys::MlxArray>* post_norm_rows)>;

// What one engine step of block diffusion works on: the request's cache and generator, its open
// block (kept between engine steps when a block spans several) and its vocabulary embedding
// table (built by the first self-conditioning block).
struct DiffusionRequestSlots {
  MlxKVCache& cache;
  SamplingRng& rng;
  std::optional<DiffusionBlockWorkspace>& workspace;
  std::optional<mlx_sys::MlxArray>& vocab_table;
};

// The outcome of one engine step of block diffusion: the committed block once it finished,
// and the denoise steps run in this step.
struct DiffusionStepResult {
  std::optional<DiffusionBlockReport> block;
  std::uint32_t steps_run = 0;
};

// Opens a block after the cache's tokens when the request holds none, advances it by at most
// `step_limit` denoise steps (none: until it finishes) and commits it once it finished.
using DiffusionBlockFn = std::function<DiffusionStepResult(
    const DiffusionRequestSlots& slots, const DiffusionStopInputs& stop, std::optional<std::uint32_t> step_limit)>;

struct ExecutionModel {
  std::string family;
  FamilyFacts family_facts;  // the model configuration's, resolved for `family`
  std::uint64_t layer_count = 0;
  // Each layer's sliding window (none: full attention), for the KV usage snapshots.
  std::vector<std::optional<std::uint64_t>> layer_windows;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size_per_layer_input = 0;
  std::optional<std::uint32_t> think_start_token;
  std::optional<std::uint32_t> think_end_token;
  std::vector<std::uint32_t> terminal_tokens;  // ascending
  std::uint64_t cold_prefill_chunk = 2048;
  std::uint64_t warm_prefill_chunk = 2048;
  std::uint32_t direct_clear_cache_cadence = 256;
  bool ngram_acceleration_disabled = false;  // session option or ZO_NO_SPEC
  // Only greedy rows draft n-grams: sampled rows decode one token per step, so their draws are
  // the same with and without drafting.
  bool greedy_only_ngram = true;
  NgramPolicyVariant ngram_policy_variant = NgramPolicyVariant::kDefault;
  // The runner's MTP model policy code ("zo_mlx_mtp_model_policy"): how much of the prompt the
  // n-gram table learns and whether a linear-attention model probes it at the start.
  std::uint32_t mtp_model_policy_code = 0;
  // The session's MTP policy lets a drafter draft (the runner's MTP decoding is enabled).
  bool mtp_enabled = false;
  // The optimistic verification a request starts from: ZO_MLX_MTP_OPTIMISTIC or
  // ZO_MLX_MTP_AUTO_OPTIMISTIC, for a model without a GLM or family draft head.
  bool mtp_optimistic_start = false;
  // The runner's share of the MTP profitability gate's arming: MTP decoding with the exact
  // profile or a relaxed verification (ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP, or
  // ZO_MLX_MTP_RELAXED_TARGET_VERIFY with ZO_MLX_MTP_LINEAR_PROJECTED_REPLAY), a Qwen-style head
  // on a linear-attention model, ZO_MLX_MTP_SKIP_STATE off and an LM head without quantisation
  // scales. A request adds that it decodes greedily.
  bool mtp_profitability_eligible = false;
  // An attached drafter (the Gemma 4 assistant) drafts beside the target.
  bool attached_drafter = false;
  // The model carries a family's own draft head (the DeepSeek V4 next-token block).
  bool family_draft_head = false;
  std::uint64_t routed_expert_count = 0;
  bool linear_attention = false;  // recurrent state that cannot be trimmed
  bool rotating_sliding_decode = false;
  // The draft slack a sliding ring keeps for rolling back rejected drafts: the attached Gemma 4
  // assistant's depth + 7 when it is the only drafter, else 0.
  std::uint64_t rotating_draft_slack = 0;
  // Rolled-back drafts stay within a bounded slack: no model head drafts (n-gram drafting only, a
  // Deraz Ariz trunk) or the attached assistant is the only drafter. False while a model head
  // drafts: the rings then rotate only for greedy requests of a runner with the flag.
  bool rotating_bounded = true;
  bool block_diffusion = false;
  core::GenerationKind generation_kind = core::GenerationKind::Autoregressive;
  // The per-layer KV quantisation of the model, applied to every request cache; empty when no
  // layer is quantised.
  std::vector<std::optional<KvQuantSpec>> kv_quant_table;
  ChunkForwardFn forward;
  // The same forward over a device-side token; empty when the model's trunk takes host ids only
  // (the pipeline then reads the previous token before building the next step).
  DeviceTokenForwardFn forward_device_token;
  // The window forward of sampled n-gram verification; empty when the model has none (the window
  // is then forwarded one row at a time).
  WindowLogitsFn window_forward;
  // The all-positions forward whose logits stay in the LM head's type without the soft cap (the
  // greedy window of verification); empty for a trunk family without a window forward.
  WindowLogitsFn greedy_window_forward;
  // The padded forward of batched prefill staging; empty when the model cannot take it.
  PaddedPrefillFn padded_prefill;
  // The batched decode forward of the batched session; empty when the model cannot take it.
  BatchedDecodeForwardFn batched_decode;
  // The MTP decode cycle and the fresh per-request state it needs, for a model whose draft
  // head the runner admitted; empty otherwise (decoding without MTP).
  MtpCycleFn mtp_cycle;
  std::function<std::shared_ptr<MtpCycleState>()> new_mtp_cycle_state;
  // The optimistic modes (ZO_MLX_MTP_OPTIMISTIC, else ZO_MLX_MTP_AUTO_OPTIMISTIC) of a model
  // without a GLM or DeepSeek V4 head admit every unpenalised row to MTP cycles, whatever its
  // filters: the drafts they commit whole are not checked against the row's distribution.
  bool mtp_optimistic_allowance = false;
  // The target-softmax top-k of MTP verification (ZO_MLX_MTP_TARGET_SOFTMAX_MODE): with it, a
  // sampled row's nucleus cannot be checked exactly.
  std::optional<std::uint32_t> mtp_target_softmax_top_k;
  // With a Qwen-style head: the prefill forward that keeps the post-norm hidden rows of its
  // positions (returns the last position's logits and the rows [1, n, hidden]), and the warm-up
  // that fills a head cache from such rows with their following tokens at a rotary base.
  std::function<std::pair<mlx_sys::MlxArray, mlx_sys::MlxArray>(std::span<const std::uint32_t> tokens,
                                                                MlxKVCache& cache)>
      mtp_history_forward;
  std::function<void(MlxKVCache& head_cache, const mlx_sys::MlxArray& rows, std::span<const std::uint32_t> tokens,
                     std::uint64_t rope_base)>
      mtp_warmup;
  // With a family's own draft head: the prefill forward of a last prompt chunk that keeps the
  // trunk's rows of its positions (returns every position's logits [n, vocab] and the rows
  // [1, n, width]), and the warm-up that folds such rows with their following tokens into a head
  // cache one position at a time from a rotary base (empty when the head cannot step).
  std::function<std::pair<mlx_sys::MlxArray, mlx_sys::MlxArray>(std::span<const std::uint32_t> tokens,
                                                                MlxKVCache& cache)>
      nextn_history_forward;
  std::function<void(MlxKVCache& head_cache, const mlx_sys::MlxArray& rows, std::span<const std::uint32_t> tokens,
                     std::uint64_t rope_base)>
      nextn_warmup;
  // Deraz Ariz MTP: the trunk and its attached draft head when the session's MTP policy lets the
  // head draft (families/qwen4_exp/mtp_road.h); empty otherwise.
  std::shared_ptr<const Qwen4ExpWeights> flash_next_trunk;
  std::shared_ptr<const Qwen4ExpMtpWeights> flash_next_head;
  // ZO_MLX_FLASH_NEXT_STICKY_FALLBACK: a thinking close or a pending direct step drops the
  // cursor instead of pausing it.
  bool flash_next_sticky_fallback = false;
  // The multimodal prefill forward; empty when the model cannot take it.
  MediaPrefillForwardFn media_prefill_forward;
  // The media splice of a request's present provider, or none when the model has no encoder
  // for that family (the request is then refused as not supported yet).
  std::function<std::optional<MediaSplice>(const core::RequestMultimodalInputs& media)> media_splice_for;
  // Block-diffusion models: the block road (empty for the others, and for a diffusion model
  // without usable settings, whose requests are then refused).
  DiffusionBlockFn diffusion_block;
  // Denoise steps per engine step (ZO_DIFFUSION_STEPS_PER_ENGINE_STEP); none: a whole block.
  std::optional<std::uint32_t> diffusion_steps_per_engine_step;
  // The family-module table of the model's weights (hooks/family_hooks.h), through which request
  // execution asks the families' roads; null in bare tests (no family's road).
  const families::FamilyModuleTable* family_modules = nullptr;
  // The runner's prefix caches (restore before prefill, store after it); none in bare tests.
  std::shared_ptr<RunnerPrefixCaches> prefix_caches;

  const core::FamilyTraits& traits() const { return family_facts.traits_for(family); }
  const core::FamilyTraits& traits_ignoring_case() const { return family_facts.traits_ignoring_case_for(family); }
};

}  // namespace zo::model
