// The family modules: what a family with a folder of its own (families/<family>/) adds to the
// generic weight loading, forwards and speculation. Generic code includes this header only and
// never a family's own: it asks the module of the model's layer route, or walks every module for
// a hook that decides by the pack's own records. A hook left null means the family adds nothing
// at that point. Simple families (one layer file over the shared blocks, layer_graph.h) need no
// module.
//
// A new family module: a folder families/<family>/ defining `const FamilyModule&
// <family>_module()`, and its row in the runner's table (runner/family_modules.cpp). A new hook
// point: a null-defaulted field in the hook group of the phase it serves, and the one generic call
// site that asks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/route_metadata.h"
#include "core/engine/runner.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/tensor_role.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/hooks/layer_graph.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_family_state.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"
#include "model/weights/weight_files.h"
#include "model/weights/weight_hooks.h"

// The hooks name the forwards', the draft heads' and request execution's types, which sit in the
// folders above that ask the hooks (forward/verify_window.h, speculation/mtp_draft.h,
// speculation/mtp_cycle.h, execution/mlx_execution_runner.h, execution/step_telemetry.h).
namespace zo::model::forward {
struct StandardLayerVariant;
struct WindowForward;
}  // namespace zo::model::forward

namespace zo::core {
struct RequestMultimodalInputs;
struct SamplingSettings;
}  // namespace zo::core

namespace zo::model {
enum class MtpDraftMode : std::uint8_t;
struct MtpDraftOutput;
struct DecodeRequest;
struct DrafterStepFacts;
struct ExecutionModel;
struct ItemTelemetry;
class MlxExecutionRunner;
struct MlxItemRun;
struct MtpCycleRequest;
struct MtpCycleState;
struct RequestState;
struct RunnerPrefixCaches;
struct SamplerInputs;
struct SplicedPrompt;
using SamplingParams = core::SamplingSettings;  // as sampling/sampling_params.h names it

// Some tensor has `layer_index` == layer and `role`; else "{family} layer {layer} is missing
// required tensor role {Role}". One of the runner's admission checks (runner/manifest_checks.cpp),
// declared here for the families' own structure checks (LayerHooks::check_manifest) and defined
// beneath both (families/manifest_role.cpp).
base::Result<void, std::string> require_manifest_role(const core::NativeModelManifest& manifest, std::uint32_t layer,
                                                      core::NativeTensorRole role);
}  // namespace zo::model

namespace zo::model::families {

using mlx_sys::MlxArray;

// Weight loading: WeightHooks (weights/weight_hooks.h), beside the weight types it names.

// ---- Chunk tuning (forward/chunk_forward.cpp, forward/verify_window.cpp) ----
// A family's prefill tuning of the chunk forward around its layers, for the configurations its
// layer takes (LayerHooks::takes, LayerHooks::chunk_tuning): hints of the embedding lookup and of
// the layer loop, layer masks a first chunk leaves unbuilt, and the pipelined evaluation between
// layers. Each hook answers for a chunk of `rows` rows and only adds to the generic choice (a
// null hook adds nothing); none changes what the forward computes.
struct ChunkTuningHooks {
  // The embedding lookup knows its ids in range and skips the clip (layers::EmbedHints).
  bool (*embed_skips_clip)(const ModelConfig& config, std::int64_t rows) = nullptr;
  // The embedding lookup dequantises into the activation type (layers::EmbedHints).
  bool (*embed_bf16_dequant)(const ModelConfig& config, std::int64_t rows) = nullptr;
  // The embedded rows skip their cast when they already have the activation type
  // (forward::prepare_embedded).
  bool (*keeps_embedded_dtype)(const ModelConfig& config, std::int64_t rows) = nullptr;
  // The layers' attention skips its unused float32 path (layers::LayerFlag::kQwenPrefillSkipF32Sdpa).
  bool (*skips_f32_sdpa)(const ModelConfig& config, std::int64_t rows) = nullptr;
  // A first chunk outside the ring layout builds no layer masks when no sliding window is
  // shorter than the chunk.
  bool (*skips_first_chunk_masks)(const ModelConfig& config, std::int64_t rows) = nullptr;
  // Layer `il`'s output (of `n_layers`) is handed to asynchronous evaluation.
  bool (*pipeline_hint)(const ModelConfig& config, std::int64_t rows, std::int64_t il, std::int64_t n_layers) = nullptr;
};
// ---- end of chunk tuning ----

// The decoder layer of a family whose route has a layer graph of its own, or whose layer departs
// from the standard one on the standard route: forward::layer_forward runs it for the module's
// route or for the configurations it takes, and the runner's admission asks its structure check.
struct LayerHooks {
  // The layer (hooks/layer_graph.h); null when the family's layers run elsewhere (a trunk).
  LayerForwardFn forward = nullptr;
  // The configurations whose layers `forward` runs in place of their route's layer, for a module
  // that owns no route (a family on the standard route with a layer of its own); null: none.
  bool (*takes)(const ModelConfig& config) = nullptr;
  // The departures of that layer from the standard one (forward/standard_layer.h), which the
  // callers that run the standard layer's modes or halves themselves hand to them for the
  // configurations the module takes: the last-row, cache-only and multi-axis rotary prefills,
  // batched decode and prefill, and the diffusion canvas.
  const forward::StandardLayerVariant* standard_variant = nullptr;
  // The manifest structure the layer needs (its counts, scales and per-layer roles), asked after
  // the linear-attention checks and before the interleaved-attention ones; the error is the
  // refusal message.
  base::Result<void, std::string> (*check_manifest)(const core::NativeModelManifest& m) = nullptr;
  // The chunk forward's tuning for the configurations the module takes (ChunkTuningHooks).
  const ChunkTuningHooks* chunk_tuning = nullptr;
};

// What a whole-window trunk forward returns: every row's logits float32 and soft-capped
// (kSampled) or as the head gives them (kGreedy), each row as decoding it token by token would;
// or only the last row's logits [vocab], float32 and soft-capped, from one call (kLastRow).
enum class WindowMode : std::uint8_t { kSampled, kGreedy, kLastRow };

// The forwards of a family whose trunk replaces the generic layer loop (forward/).
struct TrunkHooks {
  // True when the model's forwards run through this trunk.
  bool (*runs)(const ModelConfig& config) = nullptr;
  // The chunk forward: the last row's logits by `logits_mode` (forward/chunk_forward.h), or for
  // the cache-only mode whatever the trunk leaves to evaluate.
  MlxArray (*chunk)(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> token_ids,
                    MlxKVCache& cache, uint64_t position_offset, uint8_t logits_mode) = nullptr;
  // The text a forward from an initial hidden state (media rows) stops with.
  const char* initial_hidden_refusal = nullptr;
  // Verify windows (forward/verify_window.h), one of two ways. `window_rows` gives the window's
  // post-norm rows [1, n, hidden] from ids [n] and the generic LM head takes them;
  // `window` (with `window_device_ids`, the same over a device id array) runs the whole window.
  MlxArray (*window_rows)(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids,
                          MlxKVCache& cache, uint64_t position_offset) = nullptr;
  forward::WindowForward (*window)(const ModelConfig& config, const ModelWeights& weights,
                                   std::span<const uint32_t> ids, MlxKVCache& cache, uint64_t position_offset,
                                   WindowMode mode) = nullptr;
  forward::WindowForward (*window_device_ids)(const ModelConfig& config, const ModelWeights& weights,
                                              const MlxArray& ids, MlxKVCache& cache, uint64_t position_offset,
                                              bool greedy) = nullptr;
};

// What a greedy verification by sequential trunk steps gives.
struct SequentialVerify {
  std::vector<uint32_t> tokens;  // the target's greedy tokens, accepted + 1
  std::size_t accepted = 0;
  MlxArray next_hidden;  // the last committed position's row, which the next draft starts from
};

// A family's own next-token head in the MTP cycle (speculation/mtp_cycle.cpp). Its rows are the
// trunk's (`hidden_width` wide), its drafts are verified on the family's trunk: greedy drafts by
// sequential trunk steps, others by the trunk's window forward on a clone of the cache, which is
// never trimmed (a rejected suffix is replayed on the live cache instead).
struct DraftHeadHooks {
  // True when `weights` carry the family's head.
  bool (*present)(const ModelWeights& weights) = nullptr;
  // The head cache's layer count, and the longest draft (`config` may be null: none).
  std::size_t (*head_cache_layers)(const ModelWeights& weights) = nullptr;
  std::size_t (*depth_limit)(const ModelWeights& weights, const ModelConfig* config) = nullptr;
  // The width of the rows the head reads and the verify gives.
  int32_t (*hidden_width)(const ModelConfig& config) = nullptr;
  // One head step from `hidden` with token ids [1]: the hidden the next step takes.
  MlxArray (*step)(const ModelWeights& weights, const ModelConfig& config, const MlxArray& hidden, const MlxArray& ids,
                   MlxKVCache& head_cache) = nullptr;
  // The temperature of the draft's log-probabilities.
  float (*draft_temperature)(MtpDraftMode mode, float request_temperature, bool thinking) = nullptr;
  MtpDraftOutput (*draft)(const ModelWeights& weights, const ModelConfig& config, const MlxArray& hidden,
                          uint32_t last_token, MlxKVCache& head_cache, std::size_t depth, float min_confidence,
                          float draft_temperature) = nullptr;
  // Runs `first` at `position`, then each draft token the target agrees with, on `cache`.
  SequentialVerify (*verify_greedy)(const ModelConfig& config, const ModelWeights& weights, MlxKVCache& cache,
                                    uint32_t first, std::span<const uint32_t> draft, uint64_t position,
                                    std::size_t hidden_width) = nullptr;
  // The window's float32 logits [n, vocab] and its trunk rows, written at `position`.
  forward::WindowForward (*verify_window)(const ModelConfig& config, const ModelWeights& weights,
                                          std::span<const uint32_t> window, MlxKVCache& cache,
                                          uint64_t position) = nullptr;
  // Writes `tokens` into `cache` at `position` through the trunk (the caller advances).
  void (*replay)(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> tokens,
                 MlxKVCache& cache, uint64_t position) = nullptr;
};

// The family's media encoders (execution/standard_forward.cpp): a request whose media the
// family's encoders take has its prompt embedded by `splice`.
struct EncoderHooks {
  // True when `media` carries the family's inputs.
  bool (*takes_media)(const core::RequestMultimodalInputs& media) = nullptr;
  // The prompt's embeddings with the media rows spliced in; `text` holds the tokens' own
  // embeddings. Failures are the request's error text.
  base::Result<SplicedPrompt, std::string> (*splice)(const ModelConfig& config, const ModelWeights& weights,
                                                     MlxArray text, std::span<const uint32_t> tokens,
                                                     const core::RequestMultimodalInputs& media) = nullptr;
  // True when `weights` carry an encoder that the KV block pool's eligibility counts as a vision
  // encoder (runner/runner.cpp, pool_weight_facts_of).
  bool (*holds_pool_encoder)(const ModelWeights& weights) = nullptr;
  // The family's name in the multimodal refusals of request execution ("<name> multimodal
  // prefill is not supported yet"), whatever model the request reaches.
  const char* media_name = nullptr;
  // The name the media prefill's timing line gives the family under ZO_MLX_PREFILL_TIME_DEBUG
  // ("ZO_PREFILL_TIME_DEBUG <name> tokens=... build_us=... eval_us=..."); null: no line.
  const char* prefill_time_name = nullptr;
};

// The family's own state in the request's KV cache (kv/kv_family_state.h).
struct KvStateHooks {
  // Makes the family's state from the family records of a KV blob; the modules install it as
  // the blob's reader when they are first asked for.
  KvFamilyStateReader read_blob_state = nullptr;
  // Gives the model's prefix caches what they bind restored states to, when `weights` are the
  // family's.
  void (*bind_caches)(const std::shared_ptr<const ModelWeights>& weights, RunnerPrefixCaches& caches) = nullptr;
  // Asked of every restored prefix snapshot once its layer and token counts fit: none when
  // neither `cache` nor the model `caches` serve holds the family's state; else whether the
  // snapshot fits the model, with its state checked and bound to the model (a snapshot written
  // by another model instance carries that instance's binding).
  std::optional<base::Result<void, std::string>> (*bind_restored)(const RunnerPrefixCaches& caches, MlxKVCache& cache,
                                                                  uint64_t expected) = nullptr;
};

// Request execution (execution/): the road of a family whose own draft cursor decodes the
// requests it takes, prefilling through the family's trunk to seed it.
struct RequestHooks {
  // True when `weights` carry the family's trunk (which keeps request state of its own), and its
  // cursor's draft head.
  bool (*trunk_present)(const ModelWeights& weights) = nullptr;
  bool (*cursor_head_present)(const ModelWeights& weights) = nullptr;
  // Gives `model` the family's cursor (its trunk and head) when `weights` carry both; the
  // session's MTP policy has admitted the family's drafting.
  void (*install_cursor)(const std::shared_ptr<const ModelWeights>& weights, ExecutionModel& model) = nullptr;
  // True when a request with `params` decodes through the family's cursor.
  bool (*cursor_eligible)(const ExecutionModel& model, const SamplingParams& params, bool greedy) = nullptr;
  // Prefills `tokens` in chunks of `chunk`, feeding the request's cursor; with a sampler the first
  // token.
  std::optional<uint32_t> (*cursor_prefill)(const ExecutionModel& model, RequestState& state,
                                            std::span<const uint32_t> tokens, uint64_t chunk,
                                            const std::optional<SamplerInputs>& sampler) = nullptr;
  // A restored prefix's cursor: decodes `payload` (stored beside the snapshot; may be null)
  // against the restored `cache` and leaves it in the request's state for the step that
  // installs it. False when no cursor is decoded.
  bool (*cursor_restore)(const ExecutionModel& model, RequestState& state, const MlxKVCache& cache,
                         const std::vector<uint8_t>* payload) = nullptr;
  // Asked of every prefix snapshot at the cache's end: the payload of the request's cursor to
  // store beside it, or null when there is none to store.
  std::shared_ptr<const std::vector<uint8_t>> (*cursor_snapshot)(const ExecutionModel& model,
                                                                 const RequestState& state) = nullptr;
  // The verifier schedule code the step telemetry publishes for a model whose `weights` carry
  // the family's cursor (none: the key is not published).
  std::optional<uint32_t> (*verifier_schedule_code)(const ModelWeights& weights) = nullptr;
  // Asked of every executed item: adds the request's counters of the family's road to the
  // item's telemetry (models without the road add none).
  void (*report_telemetry)(const ExecutionModel& model, const RequestState& state, ItemTelemetry& telemetry) = nullptr;
  // Asked of every decode step: its tokens, or none when the generic roads decode it.
  std::optional<std::vector<uint32_t>> (*decode)(const ExecutionModel& model, RequestState& state,
                                                 const DecodeRequest& req, uint32_t last, bool think_close) = nullptr;
  // True once the family's road has fallen back to plain decoding for the request: its greedy
  // rows then decode through the direct pipeline.
  bool (*decodes_direct_after_fallback)(const RequestState& state) = nullptr;
};

struct DrafterHooks;

// A drafter model the runner attached beside the target (a pairing the target's pack records),
// which drafts in place of a draft head in the MTP cycle. The family's own drafter type derives
// from it; generic code only holds it and hands it to the family's hooks.
struct AttachedDrafter {
  virtual ~AttachedDrafter() = default;
  const DrafterHooks* hooks = nullptr;  // its family's (FamilyModule::drafter), set when it is attached
};

// An attached drafter's side of the MTP cycle (speculation/mtp_cycle.cpp) and of request
// execution (execution/mlx_execution_runner.cpp). The cycle's state holds the drafter for its
// request (MtpCycleState::drafter): greedy requests run the family's own cycle, sampled ones the
// generic cycle with the family's drafts. Request execution may verify the pending drafts of
// several greedy rows as one group.
struct DrafterHooks {
  // The longest draft of `drafter`.
  std::uint32_t (*depth)(const AttachedDrafter& drafter) = nullptr;
  // The greedy cycle from the last committed token `primary`: the emitted tokens; `cache` ends
  // that many positions longer.
  std::vector<uint32_t> (*greedy_cycle)(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                        MtpCycleState& state, uint32_t primary,
                                        const MtpCycleRequest& request) = nullptr;
  // Replaces the pending proposal with the drafter's draft after `last_token` from `hidden` (or
  // clears it when nothing is drafted). Returns the draft time in µs.
  uint32_t (*propose)(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                      MtpCycleState& state, uint32_t last_token, const MlxArray& hidden,
                      const MtpCycleRequest& request) = nullptr;
  // The group's members: an item that may join, and a request state whose draft is ready.
  bool (*group_item_eligible)(const core::ExecutionItem& item, const core::RunnerRequestContext* context) = nullptr;
  bool (*group_row_ready)(const RequestState& state) = nullptr;
  // Verifies the pending drafts of `members` (item index and item) with one evaluation and
  // commits each row as its own cycle would; with fewer than two rows that still qualify, nothing
  // runs and the result is empty.
  std::vector<std::pair<std::size_t, MlxItemRun>> (*run_group)(
      MlxExecutionRunner& runner, const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
      const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts) = nullptr;
};

// ---- Step telemetry (execution/step_telemetry.cpp) ----

// The groups a family adds to the route decisions of every step that publishes its telemetry,
// whatever model the step ran: request execution asks every module of the table, in the table's
// order, and writes what they give by name (a name already written keeps its place).
struct StepTelemetryHooks {
  // Takes (copies and resets) the family's process-wide profile record: its decisions, published
  // ahead of the generic forward-profile groups; none when the record collected nothing. The
  // warm-ups take it too and drop what it gives (discard_profile_records, execution/step_telemetry.h).
  std::vector<core::RouteDecision> (*take_profile)() = nullptr;
  // The family's drafter group from the runner's pairing status, the step's summed drafter
  // counters and the rows it verified as one group; published after the fixed layouts.
  std::vector<core::RouteDecision> (*drafter_group)(const DrafterStepFacts& facts) = nullptr;
};

struct FamilyModule {
  std::string_view family;  // the manifest family string, the folder's name
  // The layer route the family owns; none for a family on the standard layer graphs.
  std::optional<core::LayerForwardRoute> route;
  LayerHooks layer{};
  WeightHooks weights{};
  TrunkHooks trunk{};
  DraftHeadHooks draft_head{};
  KvStateHooks kv_state{};
  EncoderHooks encoder{};
  RequestHooks request{};
  DrafterHooks drafter{};
  StepTelemetryHooks step_telemetry{};
};

// One route's decoder layer: the simple families' layer files (families/layer_routes.cpp) and the
// layers of the modules that own a route.
struct RouteLayer {
  core::LayerForwardRoute route;
  LayerForwardFn forward = nullptr;
};

// The family-module table: every module row, in registration order (where two modules could
// answer the same question, a trunk or a head, the earlier row wins), and every route's layer.
// The runner builds it once (runner/family_modules.h) and hands it down as a value: the loaded
// weights carry it (ModelWeights::family_modules), and so do the objects request execution builds
// from them, so that the generic code beneath asks the families through it and never names a
// definition of the layers above. A default table holds no family: weights built by hand run no
// family's hooks.
struct FamilyModuleTable {
  std::span<const FamilyModule* const> modules;
  std::span<const RouteLayer> layers;
  // The gated-delta layer of hybrid models (flags: forward::kLayerLastRowOnly,
  // forward::kLayerCacheOnly), which runs in place of the route's layer off the full-attention
  // interval.
  MlxArray (*linear_attention_layer)(const LayerCall& call, std::uint32_t flags) = nullptr;
  // The modules' weight hooks, in the modules' order (weights/weight_hooks.h).
  std::span<const WeightHooks* const> weight_hooks;

  // The module of `route`, or null when the route's family has none.
  const FamilyModule* module(core::LayerForwardRoute route) const {
    for (const FamilyModule* m : modules) {
      if (m->route == route) return m;
    }
    return nullptr;
  }
  // The layer of `route`, or null when no family runs the route layer by layer.
  LayerForwardFn layer(core::LayerForwardRoute route) const {
    for (const RouteLayer& l : layers) {
      if (l.route == route) return l.forward;
    }
    return nullptr;
  }
  // The module whose layer takes `config`'s layers from their route's (LayerHooks::takes), or null.
  const FamilyModule* layer_taker(const ModelConfig& config) const {
    for (const FamilyModule* m : modules) {
      if (m->layer.takes != nullptr && m->layer.forward != nullptr && m->layer.takes(config)) return m;
    }
    return nullptr;
  }
  // The layer that runs `config`'s layers on `route`: the taking module's, else the route's.
  LayerForwardFn layer(const ModelConfig& config, core::LayerForwardRoute route) const {
    if (const FamilyModule* m = layer_taker(config)) return m->layer.forward;
    return layer(route);
  }
  // The standard layer's variant for `config` (LayerHooks::standard_variant), or null for the
  // standard layer itself.
  const forward::StandardLayerVariant* standard_variant(const ModelConfig& config) const {
    const FamilyModule* m = layer_taker(config);
    return m != nullptr ? m->layer.standard_variant : nullptr;
  }
  // The module whose trunk runs `config`'s forwards, or null for the generic layer loop.
  const FamilyModule* trunk(const ModelConfig& config) const {
    for (const FamilyModule* m : modules) {
      if (m->trunk.runs != nullptr && m->trunk.runs(config)) return m;
    }
    return nullptr;
  }
  // The road of the family whose cursor takes a request with `params`, or null.
  const RequestHooks* cursor_road(const ExecutionModel& model, const SamplingParams& params, bool greedy) const {
    for (const FamilyModule* f : modules) {
      if (f->request.cursor_eligible != nullptr && f->request.cursor_eligible(model, params, greedy))
        return &f->request;
    }
    return nullptr;
  }
  // The road of the family that decodes the cursor stored beside a prefix snapshot, or null.
  const RequestHooks* cursor_restore_road() const {
    for (const FamilyModule* f : modules) {
      if (f->request.cursor_restore != nullptr) return &f->request;
    }
    return nullptr;
  }
  // The family head `weights` carry, or null.
  const DraftHeadHooks* draft_head(const ModelWeights& weights) const {
    for (const FamilyModule* m : modules) {
      if (m->draft_head.present != nullptr && m->draft_head.present(weights)) return &m->draft_head;
    }
    return nullptr;
  }
  // Whether some module's trunk or cursor head is in `weights` (RequestHooks).
  bool trunk_present(const ModelWeights& weights) const {
    for (const FamilyModule* m : modules) {
      if (m->request.trunk_present != nullptr && m->request.trunk_present(weights)) return true;
    }
    return false;
  }
  bool cursor_head_present(const ModelWeights& weights) const {
    for (const FamilyModule* m : modules) {
      if (m->request.cursor_head_present != nullptr && m->request.cursor_head_present(weights)) return true;
    }
    return false;
  }
  // The first verifier schedule code a module gives for `weights` (RequestHooks), or none.
  std::optional<uint32_t> verifier_schedule_code(const ModelWeights& weights) const {
    for (const FamilyModule* m : modules) {
      if (m->request.verifier_schedule_code == nullptr) continue;
      if (std::optional<uint32_t> code = m->request.verifier_schedule_code(weights)) return code;
    }
    return std::nullopt;
  }
  // Checks a restored cache's family state against the model `caches` serve (KvStateHooks::
  // bind_restored); none when neither holds one. A state no module knows fits no model.
  std::optional<base::Result<void, std::string>> bind_restored(const RunnerPrefixCaches& caches, MlxKVCache& cache,
                                                               uint64_t expected) const {
    for (const FamilyModule* m : modules) {
      if (m->kv_state.bind_restored == nullptr) continue;
      if (auto bound = m->kv_state.bind_restored(caches, cache, expected)) return bound;
    }
    if (cache.family_state() != nullptr)
      return base::Result<void, std::string>(base::err(std::string("snapshot family does not match the model")));
    return std::nullopt;
  }
};

// ---- Chunk tuning ----
// The chunk tuning of the module whose layer takes `config`'s layers, or null.
inline const ChunkTuningHooks* chunk_tuning_of(const FamilyModuleTable& table, const ModelConfig& config) {
  const FamilyModule* m = table.layer_taker(config);
  return m != nullptr ? m->layer.chunk_tuning : nullptr;
}

// Whether an embedded chunk of `rows` rows keeps its type when it already has the one the
// layers take (the family's chunk tuning says so); false without a tuning.
inline bool keeps_embedded_dtype(const FamilyModuleTable& table, const ModelConfig& config, std::int64_t rows) {
  const ChunkTuningHooks* t = chunk_tuning_of(table, config);
  return t != nullptr && t->keeps_embedded_dtype != nullptr && t->keeps_embedded_dtype(config, rows);
}
// ---- end of chunk tuning ----

// The table `table` points to, or the empty one when it is null (weights or execution models
// built by hand, without the runner's load).
inline const FamilyModuleTable& family_modules_or_none(const FamilyModuleTable* table) {
  static const FamilyModuleTable kNone{};
  return table != nullptr ? *table : kNone;
}

// The table the weights were loaded with.
inline const FamilyModuleTable& family_modules_of(const ModelWeights& weights) {
  return family_modules_or_none(weights.family_modules);
}

}  // namespace zo::model::families
