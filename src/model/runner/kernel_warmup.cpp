/*
 * Runs the gated-delta and convolution kernels once on tiny zero inputs at model load, so that the
 * first request does not pay for their lazy compilation. The public entry asks whether the model
 * qualifies, then runs three steps in order and stops at the first failure. Helpers hand back an
 * error message or nothing, and exceptions derived from std::exception are turned into messages
 * too. A failure is logged and reported as an outcome, never thrown for those exceptions, so
 * loading can go on.
 */
#include "model/runner/kernel_warmup.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/linear_attention/conv_norm.h"
#include "model/linear_attention/gated_delta.h"
#include "model/runner/runner_sizes.h"

namespace zo::model {
namespace {

constexpr const char* kKernelWarmupLogTarget = "vi_vazare_rur::runner";

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
namespace ops = mlx_sys::ops;

// Only shapes and dtype matter for the warm-up, as the results are thrown away.
MlxArray warmup_zeros(const std::vector<int32_t>& shape) { return ops::zeros(shape, MlxDtype::Float32); }

// One gated-delta call over `tokens` zero tokens; an empty result on success, else the message
// (prefixed by the caller's step text).
std::optional<std::string> run_gated_delta_warmup(const LinearAttentionConfig& la, int32_t tokens) {
  const auto hk = static_cast<int32_t>(la.num_key_heads);
  const auto hv = static_cast<int32_t>(la.num_value_heads);
  const auto dk = static_cast<int32_t>(la.key_head_dim);
  const auto dv = static_cast<int32_t>(la.value_head_dim);
  const MlxArray q = warmup_zeros({1, tokens, hk, dk});
  const MlxArray k = warmup_zeros({1, tokens, hk, dk});
  const MlxArray v = warmup_zeros({1, tokens, hv, dv});
  const MlxArray a_log = warmup_zeros({hv});
  const MlxArray a_raw = warmup_zeros({1, tokens, hv});
  const MlxArray dt_bias = warmup_zeros({hv});
  const MlxArray b_raw = warmup_zeros({1, tokens, hv});
  const MlxArray state = warmup_zeros({1, hv, dv, dk});
  // The token count picks the kernel: 1 runs the single-step one, anything else the window one.
  // The steps below use 1 and 2, so both get compiled, the window one at the smallest length that
  // is a window.
  if (tokens == 1) {
    auto [y, next] = linear_attention::gated_delta_kernel(q, k, v, a_log, a_raw, dt_bias, b_raw, state);
    // MLX is lazy: the call above only records a graph. Evaluating both outputs is what makes the
    // kernel compile and run.
    base::Status st = mlx_sys::try_eval({&y, &next});
    if (!st.ok()) return st.error();
    return std::nullopt;
  }
  auto window = linear_attention::gated_delta_decode_seq_kernel(q, k, v, a_log, a_raw, dt_bias, b_raw, state);
  // An empty result means that the kernel does not take this geometry; it is reported as a failed
  // step like any other.
  if (!window) return std::string("the window kernel refused the model's head geometry");
  base::Status st = mlx_sys::try_eval({&window->y, &window->state});
  if (!st.ok()) return st.error();
  return std::nullopt;
}

// Warms the convolution on a single token. The channel count is the width of query, key and value
// side by side: 16 key heads of 128 and 32 value heads of 128 give 2 * 2048 + 4096 = 8192. The
// weight has one filter per channel, each conv_kernel_dim long.
std::optional<std::string> run_conv_warmup(const LinearAttentionConfig& la) {
  const auto channels =
      static_cast<int32_t>(2 * la.num_key_heads * la.key_head_dim + la.num_value_heads * la.value_head_dim);
  const MlxArray input = warmup_zeros({1, 1, channels});
  const MlxArray weight = warmup_zeros({channels, static_cast<int32_t>(la.conv_kernel_dim), 1});
  auto [pre, state] = linear_attention::linear_attention_conv1d_pre_activation(la, input, weight, std::nullopt);
  // The convolution helper stops before the activation, so SiLU is applied here and warmed along
  // with it.
  const MlxArray act = ops::silu(pre);
  base::Status st = mlx_sys::try_eval({&act, &state});
  if (!st.ok()) return st.error();
  return std::nullopt;
}

// The three steps in order; the first failure's message, or none.
std::optional<std::string> run_linear_attention_warmup_steps(const LinearAttentionConfig& la) {
  // A key_head_dim of 48 leaves 16 over and skips all three steps, the convolution included; 128
  // divides evenly and goes on.
  if (la.key_head_dim % 32 != 0) return std::nullopt;  // the kernels need whole 32-lane rows
  // The kernels report broken invariants by throwing; here that is only a failed warm-up.
  try {
    // Each step has its own try block so that a thrown error carries the same step prefix as a
    // returned one.
    if (auto e = run_gated_delta_warmup(la, 1)) return "gated-delta decode warm-up failed: " + *e;
  } catch (const std::exception& e) {
    return std::string("gated-delta decode warm-up failed: ") + e.what();
  }
  try {
    if (auto e = run_gated_delta_warmup(la, 2)) return "gated-delta decode-seq warm-up failed: " + *e;
  } catch (const std::exception& e) {
    return std::string("gated-delta decode-seq warm-up failed: ") + e.what();
  }
  try {
    if (auto e = run_conv_warmup(la)) return "linear-attention conv1d warm-up failed: " + *e;
  } catch (const std::exception& e) {
    return std::string("linear-attention conv1d warm-up failed: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace

bool linear_attention_kernel_warmup_applies(const ModelConfig& config) {
  // State-space (Nemotron-H) mixers reuse the linear-attention geometry but not these kernels.
  // Of the "nemotron" families only Nemotron-H has such layers (the embedding model has none),
  // and generic code asks the family's route, never its name.
  return has_gated_delta_layers(config) && config.traits().layer_forward_route != core::LayerForwardRoute::NemotronH &&
         fastpath::load_kernel_warmup_enabled();
}

// Writes to failure only when the outcome is Failed, and the pointer may be null. On the other
// outcomes the caller's string keeps its old content.
KernelWarmupOutcome warm_up_linear_attention_kernels(const ModelConfig& config, std::string* failure) {
  if (!linear_attention_kernel_warmup_applies(config)) return KernelWarmupOutcome::NotApplicable;
  const auto start = std::chrono::steady_clock::now();
  // Dereferences linear_attention without a test of its own, so the check above must admit only
  // configurations that have it set.
  const std::optional<std::string> error = run_linear_attention_warmup_steps(*config.linear_attention);
  if (error) {
    ZO_WARN(kKernelWarmupLogTarget,
            "linear-attention kernel warm-up failed; first request pays the lazy compile error={}", *error);
    if (failure) *failure = *error;
    return KernelWarmupOutcome::Failed;
  }
  // Whole milliseconds, rounded down: 1.9 ms is logged as 1. The steady clock keeps the figure
  // right if the system time is changed meanwhile.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ZO_INFO(kKernelWarmupLogTarget, "warmed linear-attention Metal kernels at model load elapsed_ms={}", elapsed);
  return KernelWarmupOutcome::Warmed;
}

}  // namespace zo::model
