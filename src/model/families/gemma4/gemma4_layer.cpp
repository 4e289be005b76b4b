/*
 * Supplies the hooks that turn the shared standard layer into the Gemma 4 one, and the
 * feed-forward used by its expert layers. The small predicates at the top answer per call from the
 * configuration and the row count, and gemma4_layer_variant gathers them in one constant table
 * that gemma4_layer hands to the shared forward. Control then comes back through the table:
 * expert_feed_forward leads to gemma4_dual_path_feed_forward, which tries a compiled graph first
 * and otherwise builds the dense and expert branches itself, over all rows at once or row by row.
 */
#include "model/families/gemma4/gemma4_layer.h"

#include <initializer_list>
#include <optional>
#include <vector>

#include "base/saturating.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/gemma4/gemma4_dual_path.h"
#include "model/families/gemma4/gemma4_graphs.h"
#include "model/families/gemma4/gemma4_predicates.h"
#include "model/families/gemma4/gemma4_profile.h"
#include "model/families/gemma4/gemma4_tuning.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/layers/ffn.h"
#include "model/layers/moe_experts.h"
#include "model/profile/forward_profile.h"

namespace zo::model::families {

namespace ops = mlx_sys::ops;

namespace {

// The predicate's head-dimension argument receives the row count here, so a chunk of exactly 128
// rows qualifies while 127 or 129 do not.
bool last_query(const ModelConfig& config, bool last_row_only, int32_t s) {
  return should_gemma4_prefill_last_query_p128(config.traits_ignoring_case(), last_row_only, s);
}

void keys_values_ready(const MlxArray& k, const MlxArray& v, const ModelConfig& config, int32_t s) {
  gemma4_prefill_maybe_async_first_kv(k, v, config, s);
}

// The switch is read here and passed in, because this predicate form takes its value as an
// argument; the folding predicate below reads the same switch itself.
bool fused_prefill_forced(const ModelConfig& config, int32_t s) {
  return should_gemma4_fused_prefill_p128_for(fastpath::gemma4_fused_prefill_attention_p128_enabled(),
                                              config.traits_ignoring_case(), s);
}

// Folding needs the same switch, row count and tuning group as the fused prefill, plus a post
// norm, so it cannot hold where fused_prefill_forced is false for the same arguments.
bool fused_prefill_folds_post_norm(const ModelConfig& config, int32_t s, bool has_post_norm) {
  return should_gemma4_fused_prefill_fold_post_norm(config.traits_ignoring_case(), s, has_post_norm);
}

// One-token steps of the Gemma 4 backbone under ZO_MLX_GEMMA4_MOE_PROFILE.
bool layer_timer(const ModelConfig& config, int32_t s) {
  // The row test comes first, so longer chunks never reach the profile switch lookup.
  return s == 1 && config.gemma4_family && profile_env_enabled(kGemma4MoeProfileSwitch);
}

// The layer timer's stage 0: the attention.
void time_attention(ProfileClock::time_point layer_start, const MlxArray& attention) {
  profile_eval_elapsed(true, 0, layer_start, {&attention});
}

// Unlike the exact match of the p128 predicates this is a lower bound: 128 and 512 rows both pass,
// 127 does not.
bool last_row_residual_only(const ModelConfig& config, int32_t seq) {
  return fastpath::gemma4_prefill_skip_unused_last_residual_enabled() && seq >= 128 && is_gemma4_pair_ci(config);
}

bool skip_last_ffn_packed(const ModelConfig& config, int32_t seq) {
  return fastpath::gemma4_prefill_skip_unused_last_ffn_packed_enabled() && seq >= 128 && is_gemma4_pair_ci(config);
}

// The dual path for the expert layers of the Gemma 4 backbone; other routed layers run the
// standard mixture of experts.
std::optional<MlxArray> expert_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n,
                                            const MlxArray& h, int32_t seq, uint64_t layer_index, bool timer,
                                            mlx_sys::ops::QmmRows rows) {
  // A configuration can take this layer through its tuning group alone, without gemma4_family; the
  // empty result leaves its feed-forward to the caller.
  if (!config.gemma4_family) return std::nullopt;
  return gemma4_dual_path_feed_forward(config, layer, n, h, seq, layer_index, timer, rows);
}

}  // namespace

const forward::StandardLayerVariant& gemma4_layer_variant() {
  // Built once, on the first call, and shared by all later ones. It stores the address of the
  // layer tuning, so that object has to live as long as the table.
  static const forward::StandardLayerVariant kVariant{
      .last_query = last_query,
      .keys_values_ready = keys_values_ready,
      .fused_prefill_forced = fused_prefill_forced,
      .fused_prefill_folds_post_norm = fused_prefill_folds_post_norm,
      .layer_timer = layer_timer,
      .time_attention = time_attention,
      .last_row_residual_only = last_row_residual_only,
      .skip_last_ffn_packed = skip_last_ffn_packed,
      .expert_feed_forward = expert_feed_forward,
      .per_layer_input_gate_product = gemma4_per_layer_input_gate_product,
      .layer_tuning = &gemma4_layer_tuning(),
  };
  return kVariant;
}

bool gemma4_takes_layers(const ModelConfig& config) { return config.gemma4_family || is_gemma4_pair_ci(config); }

MlxArray gemma4_layer(const LayerCall& c) {
  return forward::layer_forward_internal(c.config, c.layer, c.hidden, c.cache, c.layer_index, c.position_offset,
                                         c.per_layer_input, c.mask, 0, nullptr, c.rows, &gemma4_layer_variant());
}

MlxArray gemma4_dual_path_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n,
                                       const MlxArray& h, int32_t seq, uint64_t layer_index, bool gemma4_timer,
                                       mlx_sys::ops::QmmRows qmm_rows) {
  // The compiled graph needs the joined gate_up_proj and may still decline with an empty result,
  // in which case the uncompiled form below takes over. When it does answer, the stage timer and
  // the ffn_norm_2 check below are bypassed.
  if (layer.gate_up_proj) {
    if (auto out = compiled_gemma4_dual_path_layer(config, layer, n, h, layer_index, qmm_rows)) return std::move(*out);
  }
  if (!layer.ffn_norm_2) ZO_FATAL_TEXT("validated Gemma4 MoE layer must include ffn_norm_2");
  const float eps = config.rms_norm_eps;
  // Optional norms and the expert scale become pointers into the layer, null when absent, so layer
  // must outlive their use here.
  const MlxArray* dense_post = layer.ffn_post_norm_1 ? &*layer.ffn_post_norm_1 : nullptr;
  const MlxArray* moe_post = layer.ffn_post_norm_2 ? &*layer.ffn_post_norm_2 : nullptr;
  const MlxArray* final_post = layer.ffn_post_norm ? &*layer.ffn_post_norm : nullptr;
  const MlxArray* expert_scale = layer.router_expert_scale ? &*layer.router_expert_scale : nullptr;
  // The dense branch runs outside the exact-projection scope of a verify step.
  auto dense_branch = [&](const MlxArray& rows, bool per_row) {
    // The optional holds the scope object until the lambda returns, so the suspension covers the
    // whole feed-forward call; outside an exact scope nothing is created.
    std::optional<fastpath::ScopedQwenLinearMtpExact> suspended;
    if (fastpath::qwen_linear_mtp_exact_active()) suspended.emplace(false);
    return layers::ffn_swiglu_with_policy(config, layer, rows, dense_post, layer_index, per_row, qmm_rows,
                                          &gemma4_layer_tuning());
  };
  // Rows are the second-to-last dimension: an n of shape [1, 4, 64] gives 4, and one with fewer
  // than two dimensions counts as 1.
  const int32_t rows = n.ndim() >= 2 ? n.shape()[n.ndim() - 2] : 1;
  // The row-by-row form needs seq within 2 to 8, at least two rows and a rank-3 n, since it slices
  // three axes. With seq 4 and n of [1, 4, 64] this block is skipped; seq 1 or 9 enters it.
  if (seq < 2 || seq > 8 || rows < 2 || n.ndim() != 3) {
    // Gemma 4 timer stages: 1 dense branch, 2 router, 3 experts, 4 combination.
    ProfileClock::time_point t = ProfileClock::now();
    // Captures t by reference, so each stage starts where the previous one finished. MLX evaluates
    // lazily, which is why the stage's arrays are handed over with its start time.
    auto timed = [&](size_t stage, std::initializer_list<const MlxArray*> arrays) {
      if (!gemma4_timer) return;
      profile_eval_elapsed(true, stage, t, arrays);
      t = ProfileClock::now();
    };
    const MlxArray dense = dense_branch(n, false);
    timed(1, {&dense});
    const MlxArray x2 = mlx_sys::fast::rms_norm(h, &*layer.ffn_norm_2, eps);
    // Restarts the clock so that building the expert input norm is not charged to the router,
    // which reads h and not x2.
    t = ProfileClock::now();
    auto [indices, weights] = moe_router_gemma4(config, layer, h, qmm_rows);
    timed(2, {&indices, &weights});
    if (gemma4_timer) {
      // The product of the index dimensions, saturating on overflow: [1, 1, 8] counts 8 slots, and
      // a zero dimension gives 0.
      uint64_t slots = 1;
      for (int32_t d : indices.shape()) {
        // Checked before the unsigned cast, which would turn -1 into the largest 64-bit value.
        if (d < 0) ZO_FATAL_TEXT("Gemma 4 routed expert indices have a negative dimension");
        slots = base::sat_mul(slots, static_cast<uint64_t>(d));
      }
      Gemma4MoeProfileSnapshot routed;
      routed.topk_selections = base::saturate_u32(slots);
      record_gemma4_moe_counters(routed);
    }
    const MlxArray experts =
        layers::moe_experts_forward_impl(config, layer, x2, indices, weights, expert_scale, nullptr);
    timed(3, {&experts});
    MlxArray out = combine_gemma4_dual_path_outputs(dense, experts, moe_post, final_post, eps);
    timed(4, {&out});
    return out;
  }
  // A short multi-token step: dense branch and routing row by row, the experts once for all rows.
  const std::vector<int32_t> ns = n.shape(), hs = h.shape();
  // Parallel lists: entry r of each belongs to row r, and the joins below rely on that order.
  std::vector<MlxArray> dense, x2, idx, w;
  for (int32_t r = 0; r < rows; ++r) {
    // Slicing from r to r + 1 keeps the row axis, so each piece is [B, 1, D] and can be joined
    // again on axis 1. h is sliced with n's row count, so it must have the same row layout.
    const MlxArray n_r = ops::slice(n, {0, r, 0}, {ns[0], r + 1, ns[2]}, {1, 1, 1});
    const MlxArray h_r = ops::slice(h, {0, r, 0}, {hs[0], r + 1, hs[2]}, {1, 1, 1});
    dense.push_back(dense_branch(n_r, true));
    x2.push_back(mlx_sys::fast::rms_norm(h_r, &*layer.ffn_norm_2, eps));
    auto routing = moe_router_gemma4(config, layer, h_r, qmm_rows);
    idx.push_back(std::move(routing.first));
    w.push_back(std::move(routing.second));
  }
  // The pointers borrow from parts, which must stay alive and unresized until concatenate returns.
  // Four pieces of [1, 1, 64] become [1, 4, 64].
  auto joined = [](const std::vector<MlxArray>& parts) {
    std::vector<const MlxArray*> ptrs;
    for (const MlxArray& p : parts) ptrs.push_back(&p);
    return ops::concatenate(ptrs, 1);
  };
  const MlxArray experts =
      layers::moe_experts_forward_impl(config, layer, joined(x2), joined(idx), joined(w), expert_scale, nullptr);
  const std::vector<int32_t> es = experts.shape();
  std::vector<MlxArray> out;
  for (int32_t r = 0; r < rows; ++r) {
    // Takes row r back out of the joint expert result to pair it with that row's dense output; the
    // post norms are then applied per row before the final join.
    const MlxArray e_r = ops::slice(experts, {0, r, 0}, {es[0], r + 1, es[2]}, {1, 1, 1});
    out.push_back(combine_gemma4_dual_path_outputs(dense[static_cast<size_t>(r)], e_r, moe_post, final_post, eps));
  }
  return joined(out);
}

}  // namespace zo::model::families
