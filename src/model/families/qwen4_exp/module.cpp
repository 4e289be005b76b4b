// Deraz Ariz: manifest family `qwen4_exp` (its name in code); its trunk's switches are named ZO_MLX_FLASH_NEXT_*.
// The Deraz Ariz module: the family's own loader builds the whole model, and its trunk runs
// every forward (prompt chunks, decode steps, verify windows).
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/log.h"
#include "core/convert/qwen4_exp_layout.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/families/qwen4_exp/load.h"
#include "model/families/qwen4_exp/mtp.h"
#include "model/families/qwen4_exp/mtp_road.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/families/qwen4_exp/trunk_forward.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_error.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/utils.h"
#include "model/prefix_cache/runner_prefix_caches.h"
#include "model/weights/weight_files.h"

namespace zo::model::families {

namespace {

// The trunk's records; the general records keep the embedding, the LM head and the expert
// pager for the rest of the engine.
LoadResult<ModelWeights> load_model(const core::NativeModelArtifacts& art,
                                    const ResidentFitAfterMemoryTest& resident_fits) {
  // The schedule trusts MXFP4 experts only when the audited admission vouches for the pack.
  qwen4_exp::LoadOptions options;
  options.resident_fits = resident_fits;
  if (art.manifest.tensor_format == core::NativeTensorFormat::Safetensors) {
    auto layout = core::qwen4_exp_layout::inspect_expert_layout(art.manifest.tensors);
    options.audited_mxfp4 = layout.ok() && *layout && layout->value().mxfp4 &&
                            core::qwen4_exp_layout::experimental_runtime_admission(art.root_dir, art.manifest, true);
  }
  ZO_TRY(Qwen4ExpWeights trunk, qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, options));
  trunk.binding_id = qwen4_exp_next_binding_id();
  ModelWeights w;
  w.embedding = trunk.embedding;
  w.lm_head = trunk.lm_head;
  w.expert_pager = trunk.expert_pager;
  if (w.expert_pager) log_expert_streaming_active(*w.expert_pager);
  // The draft head never fails the load: a sidecar that breaks its contract leaves the model
  // without one.
  Qwen4ExpModelWeights own;
  auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, art.manifest, trunk);
  if (!head.ok()) {
    ZO_ERROR(kWeightsLogTarget, "Deraz Ariz MTP sidecar failed to attach; MTP is unavailable for this model error={}",
             head.error().to_string());
  } else if (head->has_value()) {
    own.mtp = std::make_shared<const Qwen4ExpMtpWeights>(std::move(**head));
  }
  own.trunk = std::make_shared<const Qwen4ExpWeights>(std::move(trunk));
  w.family = std::make_shared<const Qwen4ExpModelWeights>(std::move(own));
  return w;
}

bool trunk_present(const ModelWeights& weights) { return qwen4_exp_weights(weights).trunk != nullptr; }
bool cursor_head_present(const ModelWeights& weights) { return qwen4_exp_weights(weights).mtp != nullptr; }

// The model's prefix caches rebind restored request states to its trunk.
void bind_caches(const std::shared_ptr<const ModelWeights>& weights, RunnerPrefixCaches& caches) {
  if (qwen4_exp_weights(*weights).trunk != nullptr) caches.family = weights->family;
}

// A model whose draft head attached drafts through its cursor.
void install_cursor(const std::shared_ptr<const ModelWeights>& weights, ExecutionModel& model) {
  const Qwen4ExpModelWeights& own = qwen4_exp_weights(*weights);
  if (own.trunk == nullptr || own.mtp == nullptr) return;
  model.flash_next_trunk = own.trunk;
  model.flash_next_head = own.mtp;
  model.flash_next_sticky_fallback = fastpath::flash_next_sticky_fallback_env_enabled();
}

bool runs_trunk(const ModelConfig& config) {
  return config.traits().layer_forward_route == core::LayerForwardRoute::Qwen4Exp;
}

Qwen4ExpOutput run_trunk(const ModelWeights& weights, std::span<const uint32_t> ids, MlxKVCache& cache,
                         uint64_t position_offset, bool canonical, uint8_t logits) {
  const Qwen4ExpWeights* trunk = qwen4_exp_weights(weights).trunk.get();
  return qwen4_exp_forward_with_cache_rows(trunk != nullptr ? trunk->binding_id : 0, trunk, ids, cache, position_offset,
                                           canonical, logits, nullptr);
}

// The last row's logits, or none for a cache-only prefill chunk.
MlxArray chunk(const ModelConfig& /*config*/, const ModelWeights& weights, std::span<const uint32_t> token_ids,
               MlxKVCache& cache, uint64_t position_offset, uint8_t logits_mode) {
  const bool cache_only = logits_mode == forward::kLogitsModeCacheOnly;
  Qwen4ExpOutput out = run_trunk(weights, token_ids, cache, position_offset, false,
                                 cache_only ? kQwen4ExpLogitsNone : kQwen4ExpLogitsLast);
  if (cache_only) return out.hidden;
  return qwen4_exp_last_logits(static_cast<int32_t>(qwen4_exp_weights(weights).trunk->embedding.weight.shape()[0]),
                               out.logits);
}

// With `canonical` the tokens run one at a time, so every row (and every state the cache can
// be trimmed back to) is that of decoding the window token by token. The hidden rows are the
// trunk's final collapse (no further norm); the logits come as float32 [n, vocab].
forward::WindowForward trunk_window(const ModelConfig& config, const ModelWeights& weights,
                                    std::span<const uint32_t> ids, MlxKVCache& cache, uint64_t position_offset,
                                    bool canonical, bool soft_cap) {
  if (ids.empty()) ZO_FATAL_TEXT("verify-window forward requires at least one token");
  Qwen4ExpOutput out = run_trunk(weights, ids, cache, position_offset, canonical, kQwen4ExpLogitsAll);
  MlxArray logits = soft_cap ? layers::apply_final_logit_softcap(config, out.logits) : out.logits;
  return {std::move(logits), std::move(out.hidden)};
}

forward::WindowForward window(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> ids,
                              MlxKVCache& cache, uint64_t position_offset, WindowMode mode) {
  if (mode != WindowMode::kLastRow) {
    return trunk_window(config, weights, ids, cache, position_offset, true, mode == WindowMode::kSampled);
  }
  // One trunk call over the window that projects only its last row.
  if (ids.empty()) ZO_FATAL_TEXT("verify-window forward requires at least one token");
  Qwen4ExpOutput out = run_trunk(weights, ids, cache, position_offset, false, kQwen4ExpLogitsLast);
  const auto vocab = static_cast<int32_t>(out.logits.shape().back());
  return {qwen4_exp_last_logits(vocab, out.logits), std::move(out.hidden)};
}

forward::WindowForward window_device_ids(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids,
                                         MlxKVCache& cache, uint64_t position_offset, bool greedy) {
  if (ids.dtype() != mlx_sys::MlxDtype::Uint32) ZO_FATAL_TEXT("Deraz Ariz token IDs must be u32");
  MlxArray flat = mlx_sys::ops::astype(mlx_sys::ops::reshape(ids, {-1}), mlx_sys::MlxDtype::Uint32);
  mlx_sys::eval({&flat});
  const std::span<const uint32_t> v = flat.data_u32();
  const std::vector<uint32_t> host(v.begin(), v.end());
  return trunk_window(config, weights, host, cache, position_offset, true, !greedy);
}

// A Deraz Ariz cache is its request state (and only such a cache fits a Deraz Ariz model),
// checked against the model's trunk and bound to it.
std::optional<base::Result<void, std::string>> bind_restored(const RunnerPrefixCaches& caches, MlxKVCache& cache,
                                                             uint64_t expected) {
  using Status = base::Result<void, std::string>;
  const std::shared_ptr<const Qwen4ExpState> state = qwen4_exp_state(cache);
  const Qwen4ExpWeights* trunk = family_weights_as<Qwen4ExpModelWeights>(caches.family.get()).trunk.get();
  if (state == nullptr && trunk == nullptr) return std::nullopt;
  if (state == nullptr || trunk == nullptr) {
    return Status(base::err(std::string("snapshot family does not match the model")));
  }
  if (cache.position_offset() != 0 || cache.mrope_position_delta() != 0) {
    return Status(base::err(std::string("unsupported position offsets")));
  }
  if (auto valid = state->validate_snapshot(caches.layer_count, expected); !valid.ok()) return valid;
  Qwen4ExpState rebound = *state;
  if (auto bound = rebound.rebind_for_model(*trunk, trunk->binding_id); !bound.ok()) {
    return bound;
  }
  set_qwen4_exp_state(cache, std::make_shared<const Qwen4ExpState>(std::move(rebound)), {});
  return Status();
}

}  // namespace

const FamilyModule& qwen4_exp_module() {
  static const FamilyModule kModule{
      .family = "qwen4_exp",
      .route = core::LayerForwardRoute::Qwen4Exp,
      .weights = {.load_model = load_model},
      .trunk = {.runs = runs_trunk,
                .chunk = chunk,
                .initial_hidden_refusal = "qwen4_exp layers must run through the dedicated Deraz Ariz trunk (n-gram "
                                          "table must not eval at load_weights)",
                .window = window,
                .window_device_ids = window_device_ids},
      .kv_state = {.read_blob_state = read_qwen4_exp_state, .bind_caches = bind_caches, .bind_restored = bind_restored},
      .request = {.trunk_present = trunk_present,
                  .cursor_head_present = cursor_head_present,
                  .install_cursor = install_cursor,
                  .cursor_eligible = flash_next_mtp_eligible,
                  .cursor_prefill = run_flash_next_mtp_prefill,
                  .cursor_restore = restore_flash_next_cursor,
                  .cursor_snapshot = flash_next_cursor_snapshot,
                  .verifier_schedule_code = flash_next_verifier_schedule_code,
                  .report_telemetry = report_flash_next_telemetry,
                  .decode = try_flash_next_mtp_decode,
                  .decodes_direct_after_fallback = flash_next_direct_fallback},
  };
  return kModule;
}

}  // namespace zo::model::families
