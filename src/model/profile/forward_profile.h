// Forward profiling: process-wide records of stage wall times and fast-path counters.
//
// The layer graphs time a stage by passing its arrays and a start timestamp to one of the
// *_eval_elapsed operations; when the matching switch is on, the arrays are evaluated right there
// (cutting the lazy graph, so profiling changes performance) and the elapsed microseconds are
// added to the record. With every switch off those calls return at once and evaluate nothing.
// Fast-path counters always count. The runner takes (copies and resets) the records after each
// step and publishes them as route decisions; construction takes them once to drop warm-up time.
//
//   auto t0 = ProfileClock::now();
//   ... build q, k, v ...
//   forward_profile_eval_elapsed(decode_active, prefill_active, kStagePreSdpaQkvProj, t0, {&q, &k, &v});
//
// Every record has its own mutex; all operations are thread-safe. All fields are u32 and every
// addition saturates at 4294967295. Time fields hold microseconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mlx_sys/array.h"

namespace zo::model {

using ProfileClock = std::chrono::steady_clock;

// Switches (read once per process).
inline constexpr std::string_view kPrefillProfileSwitch = "ZO_MLX_PREFILL_PROFILE";
inline constexpr std::string_view kDecodeProfileSwitch = "ZO_MLX_DECODE_PROFILE";
inline constexpr std::string_view kMoeProfileSwitch = "ZO_MLX_MOE_PROFILE";
inline constexpr std::string_view kLinearAttentionProfileSwitch = "ZO_MLX_LINEAR_ATTENTION_PROFILE";
inline constexpr std::string_view kEmbedProfileSwitch = "ZO_MLX_EMBED_PROFILE";
// A file path read anew at every take of the prefill record.
inline constexpr std::string_view kPrefillProfileDumpVariable = "ZO_MLX_PREFILL_PROFILE_DUMP";

// Stages of the prefill and decode records, in field order.
enum ForwardProfileStage : std::size_t {
  kStagePerLayerInput = 0,
  kStagePreSdpa,
  kStagePreSdpaQkvProj,
  kStagePreSdpaQkNorm,
  kStagePreSdpaRopeKv,
  kStageSdpa,
  kStagePostAttn,
  kStagePostAttnFfn,
  kStagePostAttnFfnGateUp,
  kStagePostAttnFfnActivation,
  kStagePostAttnFfnDown,
  kStagePostAttnOutputProj,
  kStagePostAttnResidualNorm,
  kStagePostAttnResidualGate,
  kStageLmHead,
  kStageMoeRouter,
  kStageMoeExpertGateUp,
  kStageMoeExpertActivation,
  kStageMoeExpertDown,
  kStageMoeExpertWeightedSum,
  kStageMoeSharedExpert,
  kForwardProfileStageCount,
};
// "per_layer_input_wall_us", ..., "moe_shared_expert_wall_us".
extern const std::array<std::string_view, kForwardProfileStageCount> kForwardProfileStageNames;

using StageTimes = std::array<std::uint32_t, kForwardProfileStageCount>;

struct PrefillProfileSnapshot {
  std::uint32_t enabled = 0;
  std::uint32_t prefill_steps = 0;
  std::uint32_t layers = 0;
  std::uint32_t tokens = 0;
  StageTimes stages{};
  bool operator==(const PrefillProfileSnapshot&) const = default;
};

struct DecodeProfileSnapshot {
  std::uint32_t enabled = 0;
  std::uint32_t decode_steps = 0;
  std::uint32_t layers = 0;
  StageTimes stages{};
  bool operator==(const DecodeProfileSnapshot&) const = default;
};

struct MoeProfileSnapshot {
  std::uint32_t enabled = 0;
  std::uint32_t moe_layers = 0;
  std::uint32_t router_us = 0;
  std::uint32_t expert_gate_up_us = 0;
  std::uint32_t expert_activation_us = 0;
  std::uint32_t expert_down_us = 0;
  std::uint32_t weighted_sum_us = 0;
  std::uint32_t shared_expert_us = 0;
  std::uint32_t total_us = 0;
  bool operator==(const MoeProfileSnapshot&) const = default;
};

struct FastPathCounters {
  std::uint32_t attempts = 0;
  std::uint32_t hits = 0;
  std::uint32_t fallbacks = 0;
  std::uint32_t profile_blocked = 0;
  bool operator==(const FastPathCounters&) const = default;
};

// Stage times: projection, projection_qkvz, projection_ba, projection_qkv, projection_z,
// projection_a, projection_b, conv, qk_norm, recurrent, output (indices 0..10).
struct LinearAttentionProfileSnapshot {
  std::uint32_t enabled = 0;
  std::uint32_t layers = 0;
  std::uint32_t tokens = 0;
  FastPathCounters direct_inputs;
  FastPathCounters direct_post_input;
  FastPathCounters decode_post_input_metal;
  std::array<std::uint32_t, 11> stages{};
  bool operator==(const LinearAttentionProfileSnapshot&) const = default;
};

struct DenseFfnFastpathSnapshot {
  std::uint32_t attempts = 0;
  std::uint32_t hits = 0;
  std::uint32_t fallbacks = 0;
  bool operator==(const DenseFfnFastpathSnapshot&) const = default;
};
using MoeRouterFusedSnapshot = DenseFfnFastpathSnapshot;

struct EmbedProfileSnapshot {
  std::uint32_t enabled = 0;
  std::uint32_t batches = 0;
  std::uint32_t layers = 0;
  std::uint32_t sequences = 0;
  std::uint32_t padded_tokens = 0;
  std::array<std::uint32_t, 10> stages{};
  bool operator==(const EmbedProfileSnapshot&) const = default;
};

// a + b, stopping at 4294967295.
std::uint32_t saturating_add_u32(std::uint32_t a, std::uint64_t b);
// Whole microseconds from start to now, capped at 4294967295; 0 when now is earlier.
std::uint32_t elapsed_micros(ProfileClock::time_point start, ProfileClock::time_point now);

// The once-read boolean of a profile switch.
bool profile_env_enabled(std::string_view name);

// With decode_active: evaluate `arrays`, time the stage and add it to the decode record; else
// with prefill_active: the same into the prefill record; else nothing is evaluated.
// REQUIRES: stage < kForwardProfileStageCount.
void forward_profile_eval_elapsed(bool decode_active, bool prefill_active, std::size_t stage,
                                  ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays);
// The same for the linear-attention (0..10) and embed (0..9) records.
void linear_attention_profile_eval_elapsed(bool active, std::size_t stage, ProfileClock::time_point start,
                                           const std::vector<const mlx_sys::MlxArray*>& arrays);
void embed_profile_eval_elapsed(bool active, std::size_t stage, ProfileClock::time_point start,
                                const std::vector<const mlx_sys::MlxArray*>& arrays);

// Direct record updates.
void record_decode_profile_stage(std::size_t stage, std::uint64_t micros);  // no switch check
void record_prefill_profile_stage(std::size_t stage, std::uint64_t micros);
void record_prefill_profile_step(std::uint64_t layer_count, std::uint64_t token_count);
void record_decode_profile_step(std::uint64_t layer_count);  // the direct decode pipeline
// stage: 1 expert gate/up, 2 activation, 3 down, 4 weighted sum. Only with the MoE switch on.
void record_moe_profile_stage(int stage, std::uint64_t micros);
void record_moe_profile_total(std::uint64_t micros);
void record_moe_profile_layer(std::uint64_t micros);  // +1 moe_layers and total, switch on only
void record_qwen_dense_ffn_gate_up_matvec_metal_attempt();
void record_qwen_dense_ffn_gate_up_matvec_metal_hit();
void record_qwen_dense_ffn_gate_up_matvec_metal_fallback();
void record_moe_router_fused_attempt();
void record_moe_router_fused_hit();
void record_moe_router_fused_fallback();
// Linear-attention fast paths: 0 direct inputs, 1 direct post-input, 2 decode post-input kernel.
enum class LinearAttentionFastPath : std::uint8_t { DirectInputs, DirectPostInput, DecodePostInputMetal };
void record_linear_attention_fast_path(LinearAttentionFastPath path, FastPathCounters delta);
void record_linear_attention_direct_cpp_inputs_hit();
void record_linear_attention_direct_cpp_post_input_hit();
void record_linear_attention_layer(std::uint64_t tokens);
void record_embed_batch(std::uint64_t layer_count, std::uint64_t sequences, std::uint64_t longest);

// Takes: copy the record and reset it. The switch-gated takes return zeros and leave the record
// untouched while their switch is off. The prefill take also writes the dump file when
// ZO_MLX_PREFILL_PROFILE_DUMP names one and the copy is enabled (write errors are ignored).
PrefillProfileSnapshot take_prefill_profile_snapshot();
DecodeProfileSnapshot take_decode_profile_snapshot();
MoeProfileSnapshot take_moe_profile_snapshot();
LinearAttentionProfileSnapshot take_linear_attention_profile_snapshot();
DenseFfnFastpathSnapshot take_dense_ffn_fastpath_snapshot();
MoeRouterFusedSnapshot take_moe_router_fused_snapshot();  // attempts, hits, fallbacks of the fused router
// The embed record (batches, layers, sequences, padded tokens, stage times); no switch check.
// The runner publishes nothing of it.
EmbedProfileSnapshot take_embed_profile_snapshot();

// The dump text of a prefill snapshot: "{", the 19 fields enabled .. lm_head_wall_us one per
// line as "\"name\": value" joined by ",\n", then "\n}\n".
std::string prefill_profile_dump_text(const PrefillProfileSnapshot& snapshot);

// Takes and discards the five records above that the runner publishes (construction does this
// once so the first request's profile does not include the warm-up; a family's own record is
// taken through its module row, see discard_profile_records in execution/step_telemetry.h).
void reset_forward_profile_records();

}  // namespace zo::model
