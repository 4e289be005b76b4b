// DeepSeek V4: manifest family `deepseek_v4`; its switches are named ZO_MLX_DEEPSEEK_V4_*, its tensor roles dsv4_*.
// The DeepSeek V4 module: the head and next-token records of a load (with the next-token
// layer's experts kept resident), and the trunk that runs every forward over the packed
// hyper-connection streams.
#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/deepseek_v4/mtp_head.h"
#include "model/families/deepseek_v4/mtp_sidecar.h"
#include "model/families/deepseek_v4/nextn.h"
#include "model/families/deepseek_v4/trunk.h"
#include "model/families/deepseek_v4/weights.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_error.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/weights/layer_assembly.h"

namespace zo::model::families {

namespace {

// The pager serves the trunk's layers only: the next-token layer's experts stay resident. The
// layer leaves `layers` to become the next-token block, whose draft forward runs on the layer's
// resident expert stacks; with those stacks left on disk the draft head would have no experts.
void keep_next_token_layer_resident(const core::NativeModelManifest& m, SkipSet& skip) {
  if (!m.deepseek_v4.is_enabled()) return;
  for (const core::NativeTensorSpec& t : m.tensors) {
    if (t.layer_index != m.layer_count) continue;
    skip.erase(t.name);
    const std::string base = base_tensor_name(t.name);
    for (const char* companion : {".scales", ".biases", ".bias"}) skip.erase(base + companion);
  }
}

// The next-token block: the checkpoint's nextn roles and extra layer (a layer index equal to
// layer_count), its gaps filled from the "mtp.safetensors" sidecar.
base::Result<std::optional<DeepseekV4NextnWeights>, WeightLoadError> load_nextn(const core::NativeModelArtifacts& art,
                                                                                const core::FamilyTraits& traits,
                                                                                LoadedTensors& tensors,
                                                                                const SkipSet& skip,
                                                                                FamilyWeightHooks family_hooks) {
  const core::NativeModelManifest& m = art.manifest;
  std::optional<LayerWeights> nextn_layer;
  if (m.deepseek_v4.is_enabled() && has_role(m.tensors, Role::HcAttnFn, m.layer_count)) {
    ZO_TRY(nextn_layer,
           assemble_layer(m, traits, tensors, skip, PackingSwitches::from_process(), m.layer_count, family_hooks));
  }
  ZO_TRY(std::optional<DeepseekV4NextnWeights> record,
         load_deepseek_v4_nextn_weights(m.tensors, tensors, std::move(nextn_layer)));
  if (m.deepseek_v4.is_enabled() && deepseek_v4_nextn_incomplete(record)) {
    if (std::optional<DeepseekV4NextnWeights> side = load_deepseek_v4_mtp_sidecar(art.root_dir, tensors, m)) {
      record = record ? std::move(*record).merged_with(std::move(*side)) : std::move(*side);
    }
  }
  return record;
}

bool owns_layer_records(const core::NativeModelManifest& m) { return m.deepseek_v4.is_enabled(); }

LoadResult<void> load_layer_record(TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer, LayerWeights& l) {
  ZO_TRY(DeepseekV4LayerWeights record, load_deepseek_v4_layer_weights(specs, tensors, layer));
  l.deepseek_v4 = std::make_shared<DeepseekV4LayerWeights>(std::move(record));
  return {};
}

// The head-collapse weights, then the next-token block; a pack with neither keeps no family
// weights. The next-token block is read here, in this family's own weight hook, rather than for
// every model: the nextn roles are written only by the DeepSeek V4 tensor mapping, so a manifest
// of any other family has none of them and its nextn record would always come out empty.
base::Result<void, WeightLoadError> load_records(const core::NativeModelArtifacts& art,
                                                 const core::FamilyTraits& traits, LoadedTensors& tensors,
                                                 const SkipSet& skip, ModelWeights& w) {
  DeepseekV4ModelWeights own;
  ZO_TRY(std::optional<DeepseekV4HeadWeights> head, load_deepseek_v4_head_weights(art.manifest.tensors, tensors));
  if (head) own.head = std::make_shared<const DeepseekV4HeadWeights>(std::move(*head));
  ZO_TRY(std::optional<DeepseekV4NextnWeights> nextn,
         load_nextn(art, traits, tensors, skip, families::family_modules_of(w).weight_hooks));
  if (nextn) own.nextn = std::make_shared<const DeepseekV4NextnWeights>(std::move(*nextn));
  if (own.head || own.nextn) w.family = std::make_shared<const DeepseekV4ModelWeights>(std::move(own));
  return {};
}

bool runs_trunk(const ModelConfig& config) { return config.deepseek_v4.has_value(); }

MlxArray chunk(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> token_ids,
               MlxKVCache& cache, uint64_t position_offset, uint8_t logits_mode) {
  if (token_ids.empty()) ZO_FATAL_TEXT("forward_and_logits_mode requires at least one token");
  MlxArray packed = forward::deepseek_v4_forward_trunk(config, weights, token_ids, cache, position_offset);
  if (logits_mode == forward::kLogitsModeCacheOnly) return packed;
  const std::vector<int32_t> ps = packed.shape();
  const MlxArray last = mlx_sys::ops::slice(packed, {0, ps[1] - 1, 0}, {1, ps[1], ps[2]}, {1, 1, 1});
  return forward::lm_head_logits(config, weights, forward::deepseek_v4_collapsed(config, weights, last), logits_mode);
}

// The window's streams collapsed and normed.
MlxArray window_rows(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids, MlxKVCache& cache,
                     uint64_t position_offset) {
  const MlxArray packed = forward::deepseek_v4_forward_trunk_ids(config, weights, ids, cache, position_offset);
  if (!weights.final_norm) ZO_FATAL_TEXT(forward::kNoFinalNormMessage);
  return mlx_sys::fast::rms_norm(forward::deepseek_v4_collapsed(config, weights, packed), &*weights.final_norm,
                                 config.rms_norm_eps);
}

bool head_present(const ModelWeights& weights) { return deepseek_v4_weights(weights).nextn != nullptr; }

// Its block attends in the slot after the trunk's layers.
std::size_t head_cache_layers(const ModelWeights& weights) { return weights.layers.size() + 1; }

// A block that cannot step drafts nothing.
std::size_t depth_limit(const ModelWeights& weights, const ModelConfig* config) {
  const DeepseekV4NextnWeights& block = *deepseek_v4_weights(weights).nextn;
  return config != nullptr && block.layer && block.has_step_inputs() ? deepseek_v4_mtp_max_depth(*config) : 0;
}

// The rows hold every hyper-connection stream.
int32_t hidden_width(const ModelConfig& config) {
  return static_cast<int32_t>(config.hidden_size * config.deepseek_v4->hc_mult);
}

MlxArray head_step(const ModelWeights& weights, const ModelConfig& config, const MlxArray& hidden, const MlxArray& ids,
                   MlxKVCache& head_cache) {
  return deepseek_v4_mtp_head_forward(*deepseek_v4_weights(weights).nextn, hidden, ids, weights, head_cache, config);
}

SequentialVerify verify_greedy(const ModelConfig& config, const ModelWeights& weights, MlxKVCache& cache,
                               uint32_t first, std::span<const uint32_t> draft, uint64_t position, std::size_t width) {
  SequentialGreedyDeepseekV4MtpVerify v =
      sequential_greedy_deepseek_v4_mtp_verify(config, weights, cache, first, draft, position, width);
  return {std::move(v.tokens), v.accepted, std::move(v.last_hidden)};
}

forward::WindowForward verify_window(const ModelConfig& config, const ModelWeights& weights,
                                     std::span<const uint32_t> window, MlxKVCache& cache, uint64_t position) {
  auto [logits, packed] =
      forward::deepseek_v4_forward_all_positions_with_packed(config, weights, window, cache, position);
  return forward::WindowForward{std::move(logits), std::move(packed)};
}

void replay(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> tokens, MlxKVCache& cache,
            uint64_t position) {
  (void)forward::deepseek_v4_forward_trunk(config, weights, tokens, cache, position);
}

}  // namespace

const FamilyModule& deepseek_v4_module() {
  static const FamilyModule kModule{
      .family = "deepseek_v4",
      .route = core::LayerForwardRoute::DeepseekV4,
      .weights = {.keep_resident = keep_next_token_layer_resident,
                  .owns_layer_records = owns_layer_records,
                  .load_layer_record = load_layer_record,
                  .load_records = load_records},
      .trunk = {.runs = runs_trunk,
                .chunk = chunk,
                .initial_hidden_refusal = "deepseek_v4 does not support the initial-hidden/media forward path",
                .window_rows = window_rows},
      .draft_head = {.present = head_present,
                     .head_cache_layers = head_cache_layers,
                     .depth_limit = depth_limit,
                     .hidden_width = hidden_width,
                     .step = head_step,
                     .draft_temperature = deepseek_v4_next_draft_temperature,
                     .draft = deepseek_v4_mtp_draft_tokens_gated,
                     .verify_greedy = verify_greedy,
                     .verify_window = verify_window,
                     .replay = replay},
  };
  return kModule;
}

}  // namespace zo::model::families
