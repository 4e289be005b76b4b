// Expert dispatch: pairing, optional sort by expert, gathered gate/up, activation and down
// products, unsort, and the weighted combination.
#include "model/layers/moe_experts.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>

#include "base/check.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/row_sharing.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/fastpath/switches.h"
#include "model/layers/activations.h"
#include "model/layers/ffn_kernels.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_kernels.h"
#include "model/layers/projection.h"
#include "model/layers/shape_util.h"
#include "model/profile/forward_profile.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxDtype;

namespace {

thread_local std::optional<std::string> t_paging_failure;

int64_t pair_count(const std::vector<int32_t>& shape) {
  int64_t p = 1;
  for (int32_t d : shape) {
    if (d < 0) ZO_FATAL_TEXT("MLX shape dims must be non-negative");
    p *= d;
  }
  return p;
}

// The effective stacks of one call: resident ones, else the paged ones.
struct ExpertStacks {
  const QuantizedWeight* gate_up = nullptr;
  const QuantizedWeight* gate = nullptr;
  const QuantizedWeight* up = nullptr;
  const QuantizedWeight* down = nullptr;
};

const QuantizedWeight* pick(const std::optional<QuantizedWeight>& resident,
                            const std::optional<QuantizedWeight>* paged) {
  if (resident) return &*resident;
  if (paged != nullptr && *paged) return &**paged;
  return nullptr;
}

bool is_clamped_activation(const ModelConfig& config) {
  return (config.deepseek_v4 && config.deepseek_v4->swiglu_limit > 0) || config.traits().clamped_expert_activation;
}

// Taken wherever it applies; tests turn it off to compare it with the separate steps.
std::atomic<bool> g_decode_expert_block{true};

// One token's routed experts as one node (mlx_sys::ops::moe_decode_experts): the gathered
// gate and up products, the SiLU product, the down products and the weighted sum in one pool
// job, bitwise what the separate steps below give. It is the runtime's fused evaluation of those
// very steps, as its registered kernels fuse a chain of operations into one pass with the same
// bits, not a route of its own: the results are the steps' results, and the caller takes it only
// while no profile times the steps, so the profiles still see each stage. Only for split gate/up
// stacks of one quantisation without linear biases, the family's plain SwiGLU, and neither a
// shared output nor per-expert scales to fold in; nothing otherwise (or when the node declines).
std::optional<MlxArray> decode_expert_block(const ModelConfig& config, const ExpertStacks& s, const MlxArray& x,
                                            const MlxArray& indices, const MlxArray& weights) {
  if (!g_decode_expert_block.load(std::memory_order_relaxed)) return std::nullopt;
  if (s.gate == nullptr || s.up == nullptr || s.down == nullptr || s.gate_up != nullptr) return std::nullopt;
  if (config.gemma_family || is_clamped_activation(config) ||
      config.traits().ffn_activation == core::FfnActivation::SwigluOai)
    return std::nullopt;
  const QuantizedWeight* stacks[] = {s.gate, s.up, s.down};
  const mlx_sys::QuantMode mode = s.gate->mlx_quantization_mode();
  for (const QuantizedWeight* w : stacks) {
    if (!w->scales || w->bias || w->mlx_quantization_mode() != mode || w->group_size != s.gate->group_size ||
        w->bits != s.gate->bits)
      return std::nullopt;
  }
  auto biases = [&](const QuantizedWeight& w) {
    return mode == mlx_sys::QuantMode::Affine && w.biases ? &*w.biases : nullptr;
  };
  MlxArray idx = indices.dtype() == MlxDtype::Uint32 ? indices : ops::astype(indices, MlxDtype::Uint32);
  return ops::moe_decode_experts(x, s.gate->weight, *s.gate->scales, biases(*s.gate), s.up->weight, *s.up->scales,
                                 biases(*s.up), s.down->weight, *s.down->scales, biases(*s.down), idx, weights,
                                 s.gate->group_size, s.gate->bits, mlx_sys::quant_mode_text(mode), x.dtype());
}

}  // namespace

void set_moe_decode_expert_block_for_testing(bool enabled) { g_decode_expert_block.store(enabled); }

MlxArray SwitchGatherInputs::unsort(const MlxArray& y) const {
  if (!inverse_order) return y;
  const MlxArray back = ops::take(y, *inverse_order, 0);
  if (back.ndim() == 0) ZO_FATAL_TEXT("expert output must have hidden dim");
  std::vector<int32_t> shape = index_shape;
  shape.push_back(back.shape().back());
  return ops::reshape(back, shape);
}

SwitchGatherInputs switch_gather_inputs(const MlxArray& rows, const MlxArray& indices, bool sort_always) {
  SwitchGatherInputs g;
  g.index_shape = indices.shape();
  const int64_t p = pair_count(g.index_shape);
  const size_t nd = g.index_shape.size();
  const int32_t kk = nd == 0 || g.index_shape.back() < 2 ? 1 : g.index_shape.back();
  const int64_t threshold = nd >= 2 && g.index_shape[nd - 2] >= 2 ? 8 : 64;
  if (p < (sort_always ? 2 : threshold)) {
    g.x = rows;
    g.indices = indices;
    return g;
  }
  const int32_t pairs = static_cast<int32_t>(p);
  const MlxArray flat = ops::reshape(indices, {pairs});
  MlxArray order = ops::argsort_axis(flat);
  if (order.dtype() != MlxDtype::Uint32) order = ops::astype(order, MlxDtype::Uint32);
  MlxArray inverse = ops::argsort_axis(order);
  if (inverse.dtype() != MlxDtype::Uint32) inverse = ops::astype(inverse, MlxDtype::Uint32);
  g.indices = ops::take(flat, order, 0);
  if (rows.ndim() == 0) ZO_FATAL_TEXT("SwitchGLU input must include hidden dim");
  const int32_t hidden = rows.shape().back();
  // One row per pair in routing order (token t's row repeated k times), then in expert order.
  const MlxArray by_token = ops::reshape(rows, {pairs / kk, 1, 1, hidden});
  const MlxArray per_pair = ops::reshape(ops::broadcast_to(by_token, {pairs / kk, kk, 1, hidden}), {pairs, 1, hidden});
  g.x = ops::take(per_pair, order, 0);
  g.inverse_order = std::move(inverse);
  g.sorted = true;
  return g;
}

MlxArray moe_weighted_sum_generic(const MlxArray& y, const MlxArray& weights, const MlxArray* shared_out,
                                  MlxDtype out_dtype) {
  const int32_t axis = static_cast<int32_t>(y.ndim()) - 2;
  MlxArray out = ops::sum_axis(ops::multiply(y, ops::expand_dims(weights, -1)), axis, false);
  if (out.dtype() != out_dtype) out = ops::astype(out, out_dtype);
  if (shared_out != nullptr) out = ops::add(out, *shared_out);
  return out;
}

std::optional<MoeWeightedSumGeometry> moe_weighted_sum_geometry(const MlxArray& y, const MlxArray& w,
                                                                MlxDtype out_dtype) {
  const std::vector<int32_t> ys = y.shape(), ws = w.shape();
  if (ws.empty() || ys.size() != ws.size() + 1) return std::nullopt;
  if (!std::equal(ws.begin(), ws.end(), ys.begin())) return std::nullopt;
  if (ys.back() <= 0 || ws.back() <= 0) return std::nullopt;
  MoeWeightedSumGeometry g;
  g.out_shape = with_last_dim(ws, ys.back());
  const std::optional<int64_t> count = checked_element_count(g.out_shape);
  if (!count || *count > std::numeric_limits<int32_t>::max()) return std::nullopt;
  g.out_dtype = out_dtype;
  g.k = ws.back();
  g.hidden = ys.back();
  g.count = static_cast<int32_t>(*count);
  return g;
}

namespace {

MlxArray run_weighted_sum_kernel(LayerKernel kernel, const std::vector<const MlxArray*>& inputs,
                                 const MoeWeightedSumGeometry& g) {
  std::vector<MlxArray> out = layer_kernel(kernel).apply_with_template(
      inputs, {{g.out_shape, g.out_dtype}},
      {{"OutT", g.out_dtype}, {"TopK", g.k}, {"HiddenDim", g.hidden}, {"ElementCount", g.count}}, {g.count, 1, 1},
      {256, 1, 1});
  if (out.empty()) ZO_FATAL_TEXT(std::string(layer_kernel(kernel).name()) + " gave no output");
  return std::move(out.back());
}

std::optional<MlxArray> plain_weighted_sum(LayerKernel kernel, const MlxArray& y, const MlxArray& w,
                                           MlxDtype out_dtype) {
  if (!is_kernel_float(y.dtype()) || !is_kernel_float(w.dtype()) || !is_kernel_float(out_dtype)) return std::nullopt;
  const std::optional<MoeWeightedSumGeometry> g = moe_weighted_sum_geometry(y, w, out_dtype);
  if (!g) return std::nullopt;
  return run_weighted_sum_kernel(kernel, {&y, &w}, *g);
}

}  // namespace

std::optional<MlxArray> qwen3_moe_weighted_sum_metal(const MlxArray& y, const MlxArray& w, MlxDtype out_dtype) {
  return plain_weighted_sum(LayerKernel::kMoeWeightedSum, y, w, out_dtype);
}

std::optional<MlxArray> gemma4_moe_weighted_sum_metal(const MlxArray& y, const MlxArray& w, MlxDtype out_dtype) {
  return plain_weighted_sum(LayerKernel::kGemma4MoeWeightedSum, y, w, out_dtype);
}

std::optional<MlxArray> moe_fused_activation_unsort_metal(const MlxArray& gate_up, const MlxArray& inverse_order,
                                                          int32_t inter, int32_t k, MlxDtype out_dtype, bool geglu) {
  if (!is_kernel_float(gate_up.dtype()) || !is_kernel_float(out_dtype)) return std::nullopt;
  if (inter <= 0 || k <= 0 || inter >= (1 << 30)) return std::nullopt;
  const int64_t count = int64_t(k) * inter;
  if (count > std::numeric_limits<int32_t>::max()) return std::nullopt;
  // The kernel reads k uint32 entries of the order and rows of 2I values of gate_up; a shorter
  // order or other rows would make it read outside the arrays, so such inputs are declined and
  // take the unfused route.
  const std::vector<int32_t> gs = gate_up.shape();
  if (gs.empty() || gs.back() != 2 * inter || inverse_order.dtype() != MlxDtype::Uint32 ||
      static_cast<int64_t>(inverse_order.nbytes() / sizeof(uint32_t)) < k) {
    return std::nullopt;
  }
  const std::vector<int32_t> shape = {1, 1, k, inter};
  std::vector<mlx_sys::metal::KernelTemplateArg> targs = {{"T", gate_up.dtype()},
                                                          {"OutT", out_dtype},
                                                          {"HiddenDim", inter},
                                                          {"TwoExpertSize", 2 * inter},
                                                          {"ElementCount", static_cast<int32_t>(count)}};
  if (geglu) targs.push_back({"USE_GEGLU", true});
  const int32_t grid = static_cast<int32_t>(count);
  if (geglu) {
    std::vector<MlxArray> out =
        layer_kernel(LayerKernel::kMoeFusedActivationUnsort)
            .apply_with_template({&gate_up, &inverse_order}, {{shape, out_dtype}}, targs, {grid, 1, 1}, {256, 1, 1});
    if (out.empty()) ZO_FATAL_TEXT("zo_moe_fused_activation_unsort_v5 gave no output");
    return std::move(out.back());
  }
  std::vector<MlxArray> out =
      layer_kernel(LayerKernel::kMoeFusedGateUpUnsort)
          .apply_with_template({&gate_up, &inverse_order}, {{shape, out_dtype}, {shape, out_dtype}}, targs,
                               {grid, 1, 1}, {256, 1, 1});
  if (out.size() < 2) ZO_FATAL_TEXT("zo_moe_fused_gate_up_unsort_v1 gave no output");
  return fused::silu_mul(out[0], out[1]);
}

MlxArray moe_weighted_sum(const ModelConfig& config, const MlxArray& y, const MlxArray& weights,
                          const MlxArray& indices, const MlxArray* expert_scale, const MlxArray* shared_out,
                          MlxDtype out_dtype, int64_t tokens) {
  auto with_shared = [&](MlxArray out) { return shared_out != nullptr ? ops::add(out, *shared_out) : out; };
  // The shared output folded into the sum. Its kernel has no per-expert scale, so a call that
  // carries one takes the routes below (which apply it) rather than lose it.
  if (shared_out != nullptr && expert_scale == nullptr && fastpath::moe_fuse_shared_expert_add_enabled() &&
      static_cast<uint64_t>(tokens) <= fastpath::moe_shared_fusion_seq_threshold().value_or(64) &&
      is_kernel_float(out_dtype) && is_kernel_float(y.dtype()) && is_kernel_float(weights.dtype()) &&
      is_kernel_float(shared_out->dtype())) {
    const std::optional<MoeWeightedSumGeometry> g = moe_weighted_sum_geometry(y, weights, out_dtype);
    if (g && shared_out->shape() == g->out_shape)
      return run_weighted_sum_kernel(LayerKernel::kMoeWeightedSumShared, {&y, &weights, shared_out}, *g);
  }
  // A per-expert scale goes through the scaled kernel whatever the family: the plain kernels
  // have no scale and would drop it.
  if (expert_scale != nullptr) {
    if (is_kernel_float(y.dtype()) && is_kernel_float(weights.dtype()) && is_kernel_float(expert_scale->dtype()) &&
        is_kernel_float(out_dtype) && indices.dtype() == MlxDtype::Uint32 && weights.shape() == indices.shape() &&
        expert_scale->ndim() == 1) {
      if (const auto g = moe_weighted_sum_geometry(y, weights, out_dtype)) {
        return with_shared(
            run_weighted_sum_kernel(LayerKernel::kGemma4MoeWeightedScaled, {&y, &weights, &indices, expert_scale}, *g));
      }
    }
  } else {
    const std::optional<MlxArray> out = config.gemma4_family ? gemma4_moe_weighted_sum_metal(y, weights, out_dtype)
                                                             : qwen3_moe_weighted_sum_metal(y, weights, out_dtype);
    if (out) return with_shared(*out);
  }
  MlxArray w = weights;
  if (expert_scale != nullptr) w = ops::multiply(w, ops::take(*expert_scale, indices, 0));
  return moe_weighted_sum_generic(y, w, shared_out, out_dtype);
}

MlxArray moe_experts_forward_impl(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                  const MlxArray& indices, const MlxArray& weights, const MlxArray* expert_scale,
                                  const MlxArray* shared_out, ExpertActivation activation) {
  const std::vector<int32_t> xs = x.shape();
  const int32_t tokens = xs.size() >= 2 ? xs[1] : 1;
  // Stage times: gate/up, activation, down and weighted sum go to the decode (one token) or
  // prefill record, evaluated at each stage end, and with ZO_MLX_MOE_PROFILE to the MoE record,
  // which also counts the layer and its total.
  const bool moe_prof = profile_env_enabled(kMoeProfileSwitch);
  const bool decode_prof = tokens == 1 && profile_env_enabled(kDecodeProfileSwitch);
  const bool prefill_prof = tokens > 1 && profile_env_enabled(kPrefillProfileSwitch);
  const ProfileClock::time_point layer_start = ProfileClock::now();
  if (moe_prof) record_moe_profile_layer(0);
  ProfileClock::time_point stage_start = layer_start;
  auto stage = [&](std::size_t forward_stage, int moe_stage, std::initializer_list<const MlxArray*> arrays) {
    if (!moe_prof && !decode_prof && !prefill_prof) return;
    forward_profile_eval_elapsed(decode_prof, prefill_prof, forward_stage, stage_start, arrays);
    const ProfileClock::time_point now = ProfileClock::now();
    if (moe_prof) record_moe_profile_stage(moe_stage, elapsed_micros(stage_start, now));
    stage_start = now;
  };

  // Paged stacks when none is resident and the layer streams its experts.
  std::optional<LayerExpertStack> paged;
  const bool any_resident = layer.gate_up_exps || layer.gate_exps || layer.up_exps || layer.down_exps;
  if (!any_resident && layer.expert_source) {
    auto got = layer.expert_source->ensure();
    if (!got.ok()) {
      record_paging_failure("expert stream paging failed for MoE layer: " + got.error().to_string());
      return ops::zeros(xs, x.dtype());
    }
    paged = std::move(got).value();
  }
  ExpertStacks s;
  s.gate_up = pick(layer.gate_up_exps, paged ? &paged->gate_up : nullptr);
  s.gate = pick(layer.gate_exps, paged ? &paged->gate : nullptr);
  s.up = pick(layer.up_exps, paged ? &paged->up : nullptr);
  s.down = pick(layer.down_exps, paged ? &paged->down : nullptr);

  // Expert-parallel dispatch: an input of two or more positions puts its pairs in expert order
  // and runs each expert's pairs as one product against that expert's weights, however few.
  const bool expert_parallel = tokens >= 2 && fastpath::moe_expert_parallel_enabled();
  const MlxArray rows = ops::expand_dims_axes(x, {-2, -3});  // [B, S, 1, 1, hidden]
  const SwitchGatherInputs g = switch_gather_inputs(rows, indices, expert_parallel);
  if (s.down == nullptr) {
    record_paging_failure("MoE layer has no down_exps: the expert stack is neither resident nor paged");
    return ops::zeros(xs, x.dtype());
  }

  // One token of one sequence, pairs in routing order: the whole expert block as one node, while
  // no profile times its stages (a profiled call runs the steps one by one, each timed).
  const bool profiled = moe_prof || decode_prof || prefill_prof;
  if (!profiled && tokens == 1 && (xs.empty() || xs[0] == 1) && !g.sorted && shared_out == nullptr &&
      expert_scale == nullptr && activation == ExpertActivation::Family) {
    if (std::optional<MlxArray> out = decode_expert_block(config, s, x, indices, weights)) return std::move(*out);
  }

  const bool clamped = is_clamped_activation(config);
  const bool geglu = config.gemma_family;
  // One token of one sequence with its pairs in routing order: the fused activation may read
  // the packed gate/up rows in place (the identity order).
  const bool one_token = tokens == 1 && (xs.empty() || xs[0] == 1) && !g.sorted && !clamped;
  const int32_t k = g.index_shape.empty() ? 1 : g.index_shape.back();
  auto fused_activation = [&](const MlxArray& h, int32_t inter) -> std::optional<MlxArray> {
    const MlxArray order = ops::arange(0, k, 1, MlxDtype::Uint32);
    std::optional<MlxArray> a = moe_fused_activation_unsort_metal(h, order, inter, k, h.dtype(), geglu);
    if (a) a = ops::expand_dims(*a, -2);  // the singleton row axis of the split result
    return a;
  };

  // Decode through the fused activation straight into the down products, whichever activation
  // kernel the gate/up stage would otherwise take.
  if (one_token && s.gate_up != nullptr && fastpath::moe_deep_expert_block_metal_enabled()) {
    const MlxArray h = qw_gather(g.x, *s.gate_up, g.indices, false);
    if (std::optional<MlxArray> a = fused_activation(h, h.shape().back() / 2)) {
      stage(kStageMoeExpertGateUp, 1, {&h});
      stage(kStageMoeExpertActivation, 2, {&*a});
      const SwitchGatherInputs g2 = switch_gather_inputs(*a, indices);
      MlxArray y = squeeze_switch_singleton(qw_gather(g2.x, *s.down, g2.indices, false));
      y = g2.unsort(y);
      stage(kStageMoeExpertDown, 3, {&y});
      MlxArray out = moe_weighted_sum(config, y, weights, indices, expert_scale, shared_out, x.dtype(), tokens);
      stage(kStageMoeExpertWeightedSum, 4, {&out});
      if (moe_prof) record_moe_profile_total(elapsed_micros(layer_start, ProfileClock::now()));
      return out;
    }
  }

  // A chunk of prefill size runs each product as one product of all its pairs, the pairs of one
  // expert against that expert's weights (qw_gather's sorted indices), on the many-row kernels
  // the chunk's dense products take. Shorter calls (decode, batched decode, verify windows)
  // keep one-row products, whose rows equal one-token decode, unless expert-parallel dispatch
  // groups them: a verify window or a batched decode row must get the bits its token gets
  // decoded alone (exact verification compares them), which the grouped many-row kernels do not
  // promise.
  const bool grouped = g.sorted && (tokens >= mlx_sys::kQmmPrefillRows || expert_parallel);
  MlxArray act;
  if (s.gate_up != nullptr) {
    const MlxArray h = qw_gather(g.x, *s.gate_up, g.indices, grouped);
    stage(kStageMoeExpertGateUp, 1, {&h});
    const int32_t inter = h.shape().back() / 2;
    std::optional<MlxArray> packed;
    // The packed activation kernels first (GeGLU up to 512 tokens; SwiGLU for one token or up
    // to ZO_MLX_MOE_SWIGLU_PREFILL_MAX_SEQ tokens, never for the clamped form); the fused
    // activation only when neither was tried.
    bool tried = false;
    const bool split_only =
        !geglu && tokens > 1 && static_cast<uint64_t>(tokens) > fastpath::moe_packed_swiglu_prefill_max_seq();
    if (geglu) {
      if (fastpath::moe_geglu_packed_metal_enabled() && tokens <= 512) {
        tried = true;
        packed = packed_glu_metal_impl(h, inter, LayerKernel::kPackedGeglu);
      }
    } else if (!split_only && !clamped && fastpath::moe_swiglu_packed_metal_enabled()) {
      tried = true;
      packed = packed_swiglu_metal_impl(h, inter);
    }
    if (!packed && !tried && !split_only && one_token && fastpath::moe_fused_expert_block_enabled()) {
      packed = fused_activation(h, inter);
    }
    if (packed) {
      act = std::move(*packed);
    } else {
      const std::vector<int32_t> hs = h.shape();
      std::vector<int32_t> start(hs.size(), 0), mid = hs, strides(hs.size(), 1);
      mid.back() = inter;
      std::vector<int32_t> start2(hs.size(), 0);
      start2.back() = inter;
      act = dense_ffn_activation(config, ops::slice(h, start, mid, strides), ops::slice(h, start2, hs, strides));
    }
  } else if (s.gate != nullptr) {
    if (s.up == nullptr) ZO_FATAL_TEXT("MoE layer must have up_exps");
    const MlxArray gate = qw_gather(g.x, *s.gate, g.indices, grouped);
    const MlxArray up = qw_gather(g.x, *s.up, g.indices, grouped);
    stage(kStageMoeExpertGateUp, 1, {&gate, &up});
    act =
        activation == ExpertActivation::SwigluOai ? ops::swiglu_oai(up, gate) : dense_ffn_activation(config, gate, up);
  } else {
    if (s.up == nullptr) ZO_FATAL_TEXT("ReLU2 MoE layer must have up_exps");
    const MlxArray u = qw_gather(g.x, *s.up, g.indices, grouped);
    stage(kStageMoeExpertGateUp, 1, {&u});
    const MlxArray r = ops::maximum(u, ops::astype(MlxArray::from_f32(0.0f), u.dtype()));
    act = ops::multiply(r, r);
  }

  stage(kStageMoeExpertActivation, 2, {&act});

  MlxArray y = squeeze_switch_singleton(qw_gather(act, *s.down, g.indices, grouped));
  y = g.unsort(y);  // [B, S, k, hidden]
  stage(kStageMoeExpertDown, 3, {&y});
  MlxArray out = moe_weighted_sum(config, y, weights, indices, expert_scale, shared_out, x.dtype(), tokens);
  stage(kStageMoeExpertWeightedSum, 4, {&out});
  if (moe_prof) record_moe_profile_total(elapsed_micros(layer_start, ProfileClock::now()));
  return out;
}

bool has_shared_expert(const LayerWeights& layer) {
  return layer.shared_gate_up_proj.has_value() || layer.shared_down_proj.has_value();
}

MlxArray shared_expert_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                               mlx_sys::ops::QmmRows rows) {
  MlxArray act;
  if (!layer.shared_gate_up_proj) {
    if (!layer.shared_gate_proj) ZO_FATAL_TEXT("shared expert must have gate projection");
    if (!layer.shared_up_proj) ZO_FATAL_TEXT("shared expert must have up projection");
    act = dense_ffn_activation(config, qw_with_policy(x, *layer.shared_gate_proj, false, rows),
                               qw_with_policy(x, *layer.shared_up_proj, false, rows));
  } else {
    const MlxArray gu = qw_with_policy(x, *layer.shared_gate_up_proj, false, rows);
    if (gu.ndim() == 0) ZO_FATAL_TEXT("packed shared expert output must have a last dimension");
    const int32_t c = gu.shape().back();
    if (c <= 0 || c % 2 != 0) {
      ZO_FATAL_TEXT("packed shared expert output last dimension must be positive and even, got " + std::to_string(c));
    }
    const int32_t inter = c / 2;
    std::optional<MlxArray> packed;
    if (!is_clamped_activation(config)) {
      if (config.gemma_family) {
        if (fastpath::dense_geglu_packed_metal_enabled()) {
          packed = packed_glu_metal_impl(gu, inter, LayerKernel::kPackedGeglu);
        }
      } else if (fastpath::dense_swiglu_packed_metal_enabled()) {
        packed = packed_swiglu_metal_impl(gu, inter);
      }
    }
    if (packed) {
      act = std::move(*packed);
    } else {
      const std::vector<int32_t> hs = gu.shape();
      std::vector<int32_t> start(hs.size(), 0), mid = hs, strides(hs.size(), 1), start2(hs.size(), 0);
      mid.back() = inter;
      start2.back() = inter;
      act = dense_ffn_activation(config, ops::slice(gu, start, mid, strides), ops::slice(gu, start2, hs, strides));
    }
  }
  if (!layer.shared_down_proj) ZO_FATAL_TEXT("shared expert must have down projection");
  MlxArray out = qw_with_policy(act, *layer.shared_down_proj, false, rows);
  if (layer.shared_expert_gate)
    out = ops::multiply(ops::sigmoid(qw_with_policy(x, *layer.shared_expert_gate, false, rows)), out);
  return out;
}

void record_paging_failure(std::string message) {
  if (!t_paging_failure) t_paging_failure = std::move(message);
}

std::optional<std::string> take_paging_failure() {
  std::optional<std::string> out = std::move(t_paging_failure);
  t_paging_failure.reset();
  return out;
}

}  // namespace zo::model::layers
