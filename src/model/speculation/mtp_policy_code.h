// The MTP model policy codes: which model-based drafter a runner admitted at construction. The
// runner decides the code once (model/runner/mtp_admission), the per-step execution reports it
// unchanged as "zo_mlx_mtp_model_policy", and the session, the n-gram control and the MTP cycle
// read it through the predicates below. This is the one place that gives the numbers a meaning.
// The admission record below carries the code with the facts the runner decided beside it.
#pragma once

#include <cstdint>
#include <optional>

namespace zo::model {

enum class MtpPolicyCode : std::uint8_t {
  None = 0,                      // no model-based drafter: n-gram only
  QwenDense = 1,                 // Qwen MTP head on a model without linear attention
  QwenLinearDepthOne = 2,        // Qwen linear-attention MTP, certified, depth 1
  QwenLinearDeep = 3,            // Qwen linear-attention MTP, certified, depth above 1
  QwenLinearDirectFallback = 4,  // Qwen linear-attention MTP, uncertified or ineligible: direct decode
  Glm = 5,                       // GLM MTP head
  AttachedDrafter = 6,           // a drafter model attached beside the target
  DeepseekV4Candidate = 7,       // DeepSeek V4 nextn head, certification candidate
  DeepseekV4DirectFallback = 8,  // DeepSeek V4 nextn head, uncertified: direct decode
  Conflicting = 9,               // more than one model-based drafter attached: direct decode
  DerazAriz = 10,                // Deraz Ariz draft weights
};

constexpr MtpPolicyCode mtp_policy_of(std::uint8_t code) { return static_cast<MtpPolicyCode>(code); }
constexpr std::uint8_t mtp_policy_value(MtpPolicyCode p) { return static_cast<std::uint8_t>(p); }

// Every code except the three direct-decode fallbacks is route safe (no drafter counts as safe).
constexpr bool mtp_policy_route_safe(MtpPolicyCode p) {
  return p != MtpPolicyCode::QwenLinearDirectFallback && p != MtpPolicyCode::DeepseekV4DirectFallback &&
         p != MtpPolicyCode::Conflicting;
}

// Codes 1 to 9: a model head or the assistant drafts through the MTP cycle (when route safe).
constexpr bool mtp_policy_head_drafter(MtpPolicyCode p) {
  const auto v = mtp_policy_value(p);
  return v >= 1 && v <= 9;
}

// Codes 2 and 3: the certified Qwen linear-attention MTP.
constexpr bool mtp_policy_qwen_linear(MtpPolicyCode p) {
  return p == MtpPolicyCode::QwenLinearDepthOne || p == MtpPolicyCode::QwenLinearDeep;
}

// Whether the admitted drafter drafts by default: the dense Qwen head when its runtime file
// certifies it, the linear Qwen heads under their certification-candidate switch, never the Deraz
// Ariz draft weights, every other code always.
constexpr bool mtp_policy_default_candidate(MtpPolicyCode p, bool certified_default_on,
                                            bool linear_certification_candidate) {
  if (p == MtpPolicyCode::QwenDense) return certified_default_on;
  if (mtp_policy_qwen_linear(p)) return linear_certification_candidate;
  return p != MtpPolicyCode::DerazAriz;
}

// The runtime metadata of a pack's `zoquant_runtime.json` (runner/mtp_admission.h reads it).
struct MtpRuntimeMetadata {
  bool enabled_by_default = false;
  bool optimized = false;
  std::optional<std::uint32_t> measured_speedup_x1000;
  // enabled_by_default and (optimized or speedup > 999) with a speedup; and optimized without.
  bool certified_default_on() const {
    if (measured_speedup_x1000) return enabled_by_default && (optimized || *measured_speedup_x1000 > 999);
    return enabled_by_default && optimized;
  }
  bool operator==(const MtpRuntimeMetadata&) const = default;
};

// What the runner admitted at construction (runner/mtp_admission.h decides it): the policy code
// with its depth and the facts the per-step execution reports.
struct MtpAdmission {
  std::uint8_t policy_code = 0;  // an MtpPolicyCode value
  MtpPolicyCode policy() const { return mtp_policy_of(policy_code); }
  std::uint32_t depth = 0;
  bool route_safe = true;
  bool requested = false;
  bool linear_candidate = false;
  // ZO_MLX_QWEN_LINEAR_MTP_CERTIFICATION_CANDIDATE: what admits codes 2 and 3 by default.
  bool linear_certification_candidate = false;
  bool throughput_default = false;
  // ZO_MLX_DEEPSEEK_V4_MTP_CERTIFICATION_CANDIDATE: what admits the nextn head (code 7, not 8).
  bool deepseek_v4_certification_candidate = false;
  // A Deraz Ariz model whose directory has mtp.safetensors while its weights carry no draft
  // weights: no MTP drafter is advertised.
  bool deraz_ariz_sidecar_unattached = false;
  bool exact = false;
  std::uint8_t exact_profile_selection = 0;
  MtpRuntimeMetadata runtime;
  // A Qwen 3.5 backbone with gated-delta layers: the rest of its construction runs in the
  // admitted verify profile.
  bool qwen_linear_model = false;
};

// The verify profile the rest of runner construction and the load-time generation warm-ups run
// in: exact on or off, as admitted, for Qwen 3.5 models with gated-delta layers; none, leaving
// the thread's scope alone, for every other model.
inline std::optional<bool> construction_exact_scope(const MtpAdmission& admission) {
  if (!admission.qwen_linear_model) return std::nullopt;
  return admission.exact;
}

}  // namespace zo::model
