// The routers, built from lazy array operations only.
#include "model/layers/moe_router.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/check.h"
#include "base/env.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/layers/layer_kernels.h"
#include "model/layers/projection.h"
#include "model/profile/forward_profile.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

MlxArray scalar_like(float v, MlxDtype dtype) { return ops::astype(MlxArray::from_f32(v), dtype); }

// w / (sum(w) [+ eps]) along the last axis.
MlxArray renormalise(const MlxArray& w, std::optional<float> eps) {
  // The summed axis is kept with length 1, so [b, s, 1] broadcasts against the [b, s, k] weights
  // in the division.
  MlxArray den = ops::sum_axis(w, -1, true);
  // With eps, a token whose selected weights are all zero gives 0 / eps = 0 where the bare
  // division would give 0 / 0.
  if (eps) den = ops::add(den, MlxArray::from_f32(*eps));
  return ops::divide(w, den);
}

// The group limit shared by the GLM and DeepSeek routers: biased [b, s, E] with the experts of
// the n_group - topk_group weakest groups set to 0.
MlxArray drop_weak_groups(const MlxArray& biased, uint64_t experts, uint64_t n_group, uint64_t topk_group) {
  // Needs a rank 3 input, experts that split evenly into groups of at least two, and topk_group
  // below n_group. With 8 experts in 4 groups the scores are viewed as [b, s, 4, 2], so a group is
  // one row of the last two axes.
  const std::vector<int32_t> s = biased.shape();
  const int32_t g = static_cast<int32_t>(n_group), per = static_cast<int32_t>(experts / n_group);
  const MlxArray grouped = ops::reshape(biased, {s[0], s[1], g, per});
  // Group score: the sum of the two best experts of each group.
  const MlxArray best2 = ops::topk_axis(grouped, 2);
  const MlxArray group_scores = ops::sum_axis(best2, -1, true);  // [b, s, G, 1]
  // At least 1, since callers skip this function when no group is to be dropped. For 4 groups with
  // 2 kept, dropped is 2 and the partition around position 1 puts the two lowest group scores in
  // slots 0 and 1, which the slice then takes.
  const int32_t dropped = g - static_cast<int32_t>(topk_group);
  const MlxArray order = ops::argpartition_axis(group_scores, dropped - 1, -2);
  const MlxArray drop = ops::slice(order, {0, 0, 0, 0}, {s[0], s[1], dropped, 1}, {1, 1, 1, 1});
  // The group number is repeated across the per columns, so that writing along the group axis
  // clears each expert of a dropped group and not just its first one.
  const MlxArray drop_b = ops::broadcast_to(drop, {s[0], s[1], dropped, per});
  const MlxArray zero = ops::broadcast_to(scalar_like(0.0f, biased.dtype()), {s[0], s[1], dropped, per});
  const MlxArray masked = ops::put_along_axis(grouped, drop_b, zero, -2);
  return ops::reshape(masked, {s[0], s[1], static_cast<int32_t>(experts)});
}

// The router trace file: opened on first use from ZO_MLX_MOE_ROUTER_TRACE (or a test's path),
// every Qwen3 routing appends one line under the lock.
struct RouterTrace {
  base::Mutex mu;
  std::FILE* file ZO_GUARDED_BY(mu) = nullptr;
};

RouterTrace& router_trace() {
  static RouterTrace* trace = new RouterTrace();  // never destroyed: routing threads may outlive statics
  return *trace;
}

// Opens `path` for appending (created when missing); a failure says so on standard error and
// leaves the trace off.
void open_router_trace_locked(RouterTrace& t, const std::string& path) ZO_REQUIRES(t.mu) {
  // Closes the file of an earlier path, so switching paths does not leak the handle.
  if (t.file != nullptr) std::fclose(t.file);
  t.file = std::fopen(path.c_str(), "a");
  if (t.file == nullptr) {
    const std::string line = "ZO_MLX_MOE_ROUTER_TRACE: cannot open " + path + ": " + base::os_error_text(errno) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

// The environment is read a single time per process, on the first call. The lock is released
// before the pointer is returned, so a caller must look at the file again under the lock; the
// trace object itself is never destroyed, which keeps the pointer valid.
RouterTrace* active_router_trace() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto raw = base::env_var("ZO_MLX_MOE_ROUTER_TRACE");
    if (!raw) return;
    const std::string path(base::trim_unicode_white_space(*raw));
    if (path.empty()) return;
    RouterTrace& t = router_trace();
    base::MutexLock lock(t.mu);
    open_router_trace_locked(t, path);
  });
  RouterTrace& t = router_trace();
  base::MutexLock lock(t.mu);
  return t.file != nullptr ? &t : nullptr;
}

// "tokens;i,j,...\n": the token count of x and every selected index in row-major order.
void trace_routing(const MlxArray& x, const MlxArray& indices) {
  RouterTrace* t = active_router_trace();
  if (t == nullptr) return;
  // Axis 1 of [B, S, hidden] is the sequence length, so the batch size is not part of the count;
  // an input of lower rank counts as one token.
  const int64_t tokens = x.ndim() >= 2 ? x.shape()[1] : 1;
  // The indices are a slice of a larger partition array, so they are made contiguous before their
  // buffer is read as one flat row-major run.
  MlxArray idx = ops::contiguous(ops::astype(indices, MlxDtype::Uint32));
  // Host data exists only after evaluation. The early return above keeps this cost, and the break
  // in laziness, out of runs without a trace.
  mlx_sys::eval({&idx});
  std::string line = std::to_string(tokens) + ";";
  bool first = true;
  for (uint32_t i : idx.data_u32()) {
    if (!first) line += ',';
    line += std::to_string(i);
    first = false;
  }
  line += '\n';
  // The line is built outside the lock and written in one piece under it, so lines of concurrent
  // routings do not mix. The file is tested again because it may have been closed since
  // active_router_trace looked.
  base::MutexLock lock(t->mu);
  if (t->file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), t->file);
  std::fflush(t->file);
}

}  // namespace

// The reference points into the layer and is valid only as long as the layer's router_proj is left
// in place.
const QuantizedWeight& router_of(const LayerWeights& layer, const char* message, base::CallerSite where) {
  if (!layer.router_proj) base::fatal_text_at(message, where);
  return *layer.router_proj;
}

MoeRouting top_k_by_argpartition(const MlxArray& scores, uint64_t experts, uint64_t k, bool resoftmax) {
  const int32_t e = static_cast<int32_t>(experts), kk = static_cast<int32_t>(k);
  // Partitioning around -k puts the k largest scores in the last k slots, in no set order. For 8
  // experts and k = 3 the slice below takes slots 5 to 7; for k equal to the expert count it takes
  // the whole axis.
  const MlxArray part = ops::argpartition_axis(scores, -kk, -1);
  std::vector<int32_t> start(part.ndim(), 0), stop = part.shape(), strides(part.ndim(), 1);
  start.back() = e - kk;
  stop.back() = e;
  MlxArray indices = ops::slice(part, start, stop, strides);  // uint32, as argpartition yields
  // The values are gathered through the same indices, so slot j of both results belongs to the
  // same expert.
  MlxArray values = ops::take_along_axis(scores, indices, -1);
  if (resoftmax) values = ops::softmax(values, -1);
  return {std::move(indices), std::move(values)};
}

MlxArray deepseek_group_expert_mask(uint64_t experts, const MlxArray& scores, uint64_t n_group, uint64_t topk_group) {
  // The test for n_group < 2 also keeps a group count of 0 away from the division in
  // drop_weak_groups. Adding a zero of the same dtype gives a new array with unchanged values.
  if (n_group < 2 || topk_group >= n_group) return ops::add(scores, scalar_like(0.0f, scores.dtype()));
  if (scores.ndim() != 3) ZO_FATAL_TEXT("DeepSeek router scores must be [batch, seq, experts]");
  return drop_weak_groups(scores, experts, n_group, topk_group);
}

// With norm_topk_prob and the narrow switch, the top k are picked from the logits and softmaxed
// alone. That matches a full softmax followed by renormalising, since the sum over all experts
// cancels: both give exp(l_i) over the sum of exp(l) of the selected.
MoeRouting moe_router_qwen3(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, QmmRows rows) {
  const QuantizedWeight& router = router_of(layer, "Qwen3 MoE layer must have router_proj");
  const MlxArray logits = qw_with_policy(x, router, false, rows);
  const uint64_t e = config.expert_count, k = config.experts_per_token;
  if (config.norm_topk_prob && fastpath::qwen3_moe_narrow_softmax_enabled()) {
    if (fastpath::moe_router_fused_metal_enabled()) {
      // An empty result falls through to the partition route below, which works on the same
      // logits.
      if (auto fused = moe_router_fused(logits, e, k)) {
        trace_routing(x, fused->first);
        return std::move(*fused);
      }
    }
    // The softmax over the selected logits alone; the division keeps the sum at exactly one.
    auto [indices, w] = top_k_by_argpartition(logits, e, k, true);
    trace_routing(x, indices);
    return {std::move(indices), renormalise(w, std::nullopt)};
  }
  // This path needs the softmax over all experts, because without norm_topk_prob the selected
  // weights keep their share of the whole and add up to less than one when k is below the expert
  // count.
  const MlxArray p = ops::softmax_precise(logits, -1);
  auto [indices, w] = top_k_by_argpartition(p, e, k, false);
  if (config.norm_topk_prob) w = renormalise(w, std::nullopt);
  trace_routing(x, indices);
  return {std::move(indices), std::move(w)};
}

std::optional<MoeRouting> moe_router_fused(const MlxArray& logits, uint64_t experts, uint64_t k) {
  const MlxArray l32 = ops::astype(logits, MlxDtype::Float32);
  const std::vector<int32_t> s = l32.shape();
  if (s.size() < 2 || s[0] != 1 || s[1] != 1) return std::nullopt;
  record_moe_router_fused_attempt();
  if (experts > 1024 || k < 1 || k > experts) {
    record_moe_router_fused_fallback();
    return std::nullopt;
  }
  // The smallest power of two that covers the experts, but at least 32: 8 experts give 32, 100
  // give 128 and 1024 give 1024. The limit on experts above bounds it.
  int32_t threads = 32;
  while (static_cast<uint64_t>(threads) < experts) threads *= 2;
  const auto e = static_cast<int32_t>(experts), kk = static_cast<int32_t>(k);
  // Grid and threadgroup have the same size, so a single threadgroup handles the whole token.
  auto out = layer_kernel(LayerKernel::kMoeRouterFused)
                 .try_apply_with_template_options(
                     {&l32}, {{{1, 1, kk}, MlxDtype::Uint32}, {{1, 1, kk}, MlxDtype::Float32}},
                     {{"NumExperts", e}, {"TopK", kk}, {"ThreadgroupSize", threads}}, {threads, 1, 1}, {threads, 1, 1});
  if (!out.ok() || out.value().size() != 2) {
    record_moe_router_fused_fallback();
    return std::nullopt;
  }
  std::vector<MlxArray> pair = std::move(out).value();
  // The first outputs of the process are evaluated once; a kernel that fails there is never
  // used again.
  enum : int { kUndecided, kValidated, kDisabled };
  static std::atomic<int> verdict{kUndecided};
  static std::once_flag once;
  // Threads that arrive during the first check wait here until the verdict is stored; later calls
  // pass straight through and their outputs stay lazy.
  std::call_once(once, [&] {
    auto checked = mlx_sys::try_eval({&pair[0], &pair[1]});
    if (!checked.ok()) {
      ZO_WARN("zo_mlx::moe_router", "fused MoE router kernel failed validation; using MLX op fallback: {}",
              checked.error());
      verdict = kDisabled;
    } else {
      verdict = kValidated;
    }
  });
  if (verdict.load() != kValidated) {
    record_moe_router_fused_fallback();
    return std::nullopt;
  }
  record_moe_router_fused_hit();
  return MoeRouting{std::move(pair[0]), std::move(pair[1])};
}

void set_moe_router_trace_for_testing(std::optional<std::string> path) {
  (void)active_router_trace();  // the switch is read first, so it never replaces the test's file
  RouterTrace& t = router_trace();
  base::MutexLock lock(t.mu);
  if (path) {
    open_router_trace_locked(t, *path);
  } else if (t.file != nullptr) {
    std::fclose(t.file);
    t.file = nullptr;
  }
}

MoeRouting moe_router_glm(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, QmmRows rows) {
  const QuantizedWeight& router = router_of(layer, "GLM MoE layer must have router projection");
  if (!layer.router_correction_bias) ZO_FATAL_TEXT("GLM MoE layer must have router correction bias");
  if (!config.glm_router) ZO_FATAL_TEXT("GLM router config");
  const GlmRouterConfig& g = *config.glm_router;
  const uint64_t e = config.expert_count, k = config.experts_per_token;
  const MlxArray scores = ops::sigmoid(ops::astype(qw_with_policy(x, router, false, rows), MlxDtype::Float32));
  // The bias steers the selection alone. The weights are gathered from scores further down, so a
  // bias that lifts an expert into the top k does not raise its weight.
  MlxArray selection = ops::add(scores, *layer.router_correction_bias);
  // No limit applies with fewer than two groups or when all groups are kept. The checks inside
  // establish what drop_weak_groups relies on; two experts per group are needed because a group is
  // scored by its two best.
  if (!(g.n_group < 2 || g.n_group == g.topk_group)) {
    if (e % g.n_group != 0) ZO_FATAL_TEXT("GLM expert count must divide evenly across router groups");
    if (g.topk_group > g.n_group) ZO_FATAL_TEXT("GLM topk_group must be <= n_group");
    if (selection.ndim() != 3) ZO_FATAL_TEXT("GLM router scores must be [batch, seq, experts]");
    if (e / g.n_group < 2) ZO_FATAL_TEXT("GLM grouped router requires at least two experts per group");
    selection = drop_weak_groups(selection, e, g.n_group, g.topk_group);
  }
  MlxArray indices = top_k_by_argpartition(selection, e, k, false).first;
  MlxArray w = ops::take_along_axis(scores, indices, -1);
  // With k = 1 the division would turn the single weight into 1 and lose its sigmoid score.
  if (config.norm_topk_prob && k > 1) w = renormalise(w, 1e-20f);
  w = ops::multiply(w, scalar_like(g.routed_scaling_factor, w.dtype()));
  return {std::move(indices), std::move(w)};
}

MoeRouting moe_router_deepseek_v3(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                  QmmRows rows) {
  const QuantizedWeight& router = router_of(layer, "DeepSeek V3 MoE layer must have router_proj");
  const bool minimax = config.traits().f32_expert_router;
  // With f32_expert_router the router product itself runs in float32; otherwise it runs on x as
  // given and only its result is widened before the sigmoid.
  const MlxArray input = minimax ? ops::astype(x, MlxDtype::Float32) : x;
  const uint64_t e = config.expert_count, k = config.experts_per_token;
  const MlxArray scores = ops::sigmoid(ops::astype(qw_with_policy(input, router, false, rows), MlxDtype::Float32));
  const MlxArray biased = layer.router_correction_bias
                              ? ops::add(scores, ops::astype(*layer.router_correction_bias, MlxDtype::Float32))
                              : ops::add(scores, scalar_like(0.0f, MlxDtype::Float32));
  const MlxArray selection = deepseek_group_expert_mask(e, biased, config.n_group, config.topk_group);
  MlxArray indices = top_k_by_argpartition(selection, e, k, false).first;
  MlxArray w = ops::take_along_axis(scores, indices, -1);
  if (config.norm_topk_prob && k > 1) w = renormalise(w, minimax ? std::optional<float>(1e-20f) : std::nullopt);
  // A factor of 1.000002 differs by 2e-6 and is applied; 1.0000005 differs by about 5e-7 and is
  // skipped.
  if (std::fabs(config.routed_scaling_factor - 1.0f) > 1e-6f) {
    w = ops::multiply(w, scalar_like(config.routed_scaling_factor, w.dtype()));
  }
  // The steps above work in float32, so the weights are brought back to x's dtype for the expert
  // sum.
  return {std::move(indices), ops::astype(w, x.dtype())};
}

MoeRouting moe_route(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, QmmRows rows) {
  // The order decides: a configuration with a GLM block goes to that router even if
  // sigmoid_routing is set as well.
  if (config.glm_router) return moe_router_glm(config, layer, x, rows);
  if (config.sigmoid_routing) return moe_router_deepseek_v3(config, layer, x, rows);
  return moe_router_qwen3(config, layer, x, rows);
}

}  // namespace zo::model::layers
