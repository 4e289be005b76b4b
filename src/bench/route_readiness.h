// The MLX Metal readiness verdict of a run: from the route's native and CPU dispatch counts and a
// few observations, whether the Metal path is ready and, if not, which gaps remain (fixed blocker
// words in a fixed order), with the smallest native share of the prefix and direct-decode stages.
// A pure function: no files, no failure path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zo::bench {

struct NativeCpuCounts {
  std::uint32_t native = 0;
  std::uint32_t cpu = 0;
};

struct MlxMetalReadinessInput {
  std::string_view tool_mode;
  std::string_view selected_backend;
  bool native_dense_dequantized_source = false;
  bool model_artifacts_validated = false;
  std::uint32_t projection_source_quantized_binding_count = 0;
  bool complete_model_forward_supported = false;
  bool real_model_forward = false;
  bool prefix_layers_native_attention = false;
  bool prefix_layers_cpu_reference = false;
  std::uint32_t prefix_cpu_reference_dispatch_count = 0;
  NativeCpuCounts prefix_projection;  // rows
  NativeCpuCounts prefix_rms_norm;    // elements, as are the stages below
  NativeCpuCounts prefix_ffn_activation;
  NativeCpuCounts prefix_residual_add;
  NativeCpuCounts prefix_scale;
  bool direct_decode_tokens_observed = false;
  bool direct_decode_model_bound_ffn = false;
  bool direct_decode_batching_opportunity_observed = false;
  std::uint32_t direct_decode_batched_logits_group_count = 0;
  std::uint32_t direct_decode_batched_logits_token_count = 0;
  std::uint32_t direct_decode_batched_group_fallback_count = 0;
  std::uint32_t direct_decode_batched_group_fallback_token_count = 0;
  NativeCpuCounts direct_decode_projection;  // rows
  NativeCpuCounts direct_decode_rms_norm;    // elements, as are the stages below
  NativeCpuCounts direct_decode_ffn_activation;
  NativeCpuCounts direct_decode_residual_add;
  NativeCpuCounts direct_decode_scale;
};

// The five stages of each phase in the verdict's order: projection, RMS norm, feed-forward
// activation, residual add, scale.
using StageCounts = NativeCpuCounts MlxMetalReadinessInput::*;
inline constexpr StageCounts kPrefixStages[5] = {
    &MlxMetalReadinessInput::prefix_projection, &MlxMetalReadinessInput::prefix_rms_norm,
    &MlxMetalReadinessInput::prefix_ffn_activation, &MlxMetalReadinessInput::prefix_residual_add,
    &MlxMetalReadinessInput::prefix_scale};
inline constexpr StageCounts kDirectDecodeStages[5] = {
    &MlxMetalReadinessInput::direct_decode_projection, &MlxMetalReadinessInput::direct_decode_rms_norm,
    &MlxMetalReadinessInput::direct_decode_ffn_activation, &MlxMetalReadinessInput::direct_decode_residual_add,
    &MlxMetalReadinessInput::direct_decode_scale};

struct MlxMetalReadiness {
  std::string status;  // "ready", "coverage_gap", "delegated_runtime"
  std::vector<std::string> blockers;
  bool hot_path_cpu_fallback_free = false;
  bool batched_direct_decode_logits_ready = false;
  std::optional<double> prefix_min_mlx_metal_dispatch_share;
  std::optional<double> direct_decode_min_mlx_metal_dispatch_share;

  base::json::Value to_json() const;
};

MlxMetalReadiness mlx_metal_readiness(const MlxMetalReadinessInput& input);

}  // namespace zo::bench
