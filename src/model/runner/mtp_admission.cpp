/*
 * Decides which MTP drafter a runner uses, at what depth, and whether drafting is requested by
 * default. The decision first settles the exact verify profile for linear-attention Qwen heads,
 * then reduces the drafters present to one policy code, and last derives route safety and the
 * request flag from that code. Runtime metadata is parsed leniently, with a bad field left at its
 * default, and feeds only the request flag. The logging function reads the finished admission, so
 * it has to run after the decision.
 */
#include "model/runner/mtp_admission.h"

#include <algorithm>
#include <cmath>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "model/fastpath/switch_readers.h"
#include "model/fastpath/switches.h"

namespace zo::model {
namespace {

constexpr const char* kMtpAdmissionTarget = "vi_vazare_rur::runner";

// The exact verify profile needs every tensor in a quantisation the exact kernels cover.
bool exact_profile_quantisation_ok(const core::NativeModelManifest& m) {
  // One uncovered tensor rules out the whole model, while an empty tensor list passes. A tensor
  // without quantisation data passes unless its source was quantised. Affine with 5 bits fails,
  // for example, whatever its group size.
  return std::all_of(m.tensors.begin(), m.tensors.end(), [](const core::NativeTensorSpec& t) {
    if (!t.quantization) return !t.source_quantized;
    const auto& q = *t.quantization;
    if (q.mode == "mxfp4") return q.group_size == 32 && q.bits == 4;
    if (q.mode == "affine")
      return (q.bits == 4 || q.bits == 6 || q.bits == 8) && (q.group_size == 32 || q.group_size == 64);
    return false;
  });
}

}  // namespace

MtpRuntimeMetadata parse_mtp_runtime_metadata(std::string_view text) {
  MtpRuntimeMetadata out;
  auto doc = base::json::parse(text);
  if (!doc.ok() || !doc.value().is_object()) return out;
  const base::json::Value* mtp = doc.value().find("mtp");
  if (mtp == nullptr || !mtp->is_object()) return out;
  // The fields are read independently, so one with the wrong type keeps its default without
  // discarding the others.
  if (const auto* v = mtp->find("enabled_by_default"); v != nullptr && v->is_bool())
    out.enabled_by_default = v->as_bool();
  if (const auto* v = mtp->find("optimized"); v != nullptr && v->is_bool()) out.optimized = v->as_bool();
  if (const auto* v = mtp->find("measured_speedup"); v != nullptr && v->is_number()) {
    // Negative, NaN and infinite values are dropped here because converting them to an unsigned
    // integer below would be undefined.
    if (auto d = v->as_f64(); d && std::isfinite(*d) && *d >= 0) {
      // Kept in thousandths: 1.0625 becomes 1062.5 and rounds to 1063.
      double x = std::round(*d * 1000.0);  // halves away from zero
      // Saturates before the cast, which is undefined for a double beyond 32 bits; a speedup of
      // 5000000 is stored as 4294967295.
      out.measured_speedup_x1000 = x >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(x);
    }
  }
  return out;
}

MtpRuntimeMetadata read_mtp_runtime_metadata(const std::filesystem::path& dir) {
  auto text = base::read_file((dir / "zoquant_runtime.json").string());
  return text.ok() ? parse_mtp_runtime_metadata(text.value()) : MtpRuntimeMetadata{};
}

namespace {

// The two certification-candidate switches are read afresh at every runner construction, by the
// common flag rule (white space around the value ignored).
bool construction_flag(const char* name) {
  const std::optional<std::string> raw = base::env_var_now(name);
  // The view points into raw, so raw has to outlive this call.
  return fastpath::read_flag(raw ? std::optional<std::string_view>(*raw) : std::nullopt, false);
}

}  // namespace

MtpAdmission decide_mtp_admission(const core::NativeModelManifest& m, const core::FamilyTraits& traits, bool linear,
                                  const DrafterPresence& d, const MtpRuntimeMetadata& runtime, bool no_spec) {
  MtpAdmission a;
  a.runtime = runtime;
  const bool throughput_switch = fastpath::qwen_linear_throughput_mtp_enabled();
  const bool projected_replay = fastpath::mtp_linear_projected_replay_env();
  const std::optional<bool> exact_switch = fastpath::qwen_linear_mtp_exact_env_override();
  const bool qwen_candidate = construction_flag("ZO_MLX_QWEN_LINEAR_MTP_CERTIFICATION_CANDIDATE");
  const bool v4_candidate = construction_flag("ZO_MLX_DEEPSEEK_V4_MTP_CERTIFICATION_CANDIDATE");
  a.deepseek_v4_certification_candidate = v4_candidate;

  bool eligible = false;
  a.qwen_linear_model = traits.linear_hybrid_tuning && linear;
  if (a.qwen_linear_model && d.qwen_mtp_depth > 0) {
    const std::uint64_t depth_switch = fastpath::qwen_linear_throughput_mtp_depth();
    // The depth switch can raise the cap but not lower it: with throughput on, 5 gives 5 and 2
    // still gives 3.
    const std::uint64_t cap = throughput_switch && depth_switch > 3 ? depth_switch : 3;
    // Accepts depths 1 to cap: at cap 3, depth 3 passes (2 < 3) and depth 4 fails. The subtraction
    // cannot wrap because depth 0 was excluded above.
    eligible = d.qwen_mtp_depth - 1 < cap && exact_profile_quantisation_ok(m);
    a.throughput_default = throughput_switch;
    // Selection 0 means ineligible, 1 exact with the switch unset, 2 exact by explicit switch, 3
    // not exact. An unset switch also satisfies "!= true", so the throughput default gives 3
    // unless the switch is explicitly on, which gives 2.
    if (!eligible) {
      a.exact_profile_selection = 0;
    } else if (a.throughput_default && exact_switch != true) {
      a.exact_profile_selection = 3;
    } else {
      a.exact_profile_selection = !exact_switch ? 1 : *exact_switch ? 2 : 3;
    }
    a.exact = a.exact_profile_selection == 1 || a.exact_profile_selection == 2;
  }
  // The eligibility check accepts some mxfp4 tensors, but a single one blocks the last route to
  // candidacy below. Such a model then needs the throughput default or the certification switch.
  const bool no_mxfp4 = std::none_of(m.tensors.begin(), m.tensors.end(), [](const core::NativeTensorSpec& t) {
    return t.quantization && t.quantization->mode == "mxfp4";
  });
  a.linear_certification_candidate = qwen_candidate;
  a.linear_candidate = a.throughput_default || qwen_candidate ||
                       (no_mxfp4 && eligible && (a.exact || projected_replay || throughput_switch));

  // Booleans add as 0 or 1, so this counts drafters, not depths. An attached drafter counts even
  // if its depth is 0, and a DeepSeek V4 head counts even without its certification switch.
  const int count = (d.qwen_mtp_depth > 0) + (d.glm_mtp_depth > 0) + d.deraz_ariz_draft +
                    d.attached_drafter_depth.has_value() + d.deepseek_v4_nextn;
  using P = MtpPolicyCode;
  P policy = P::None;
  if (count > 1) {
    policy = P::Conflicting;
    // Reports the deepest drafter present, at least 1: Qwen depth 3 beside an attached depth 2
    // gives 3.
    a.depth = std::max({1u, d.qwen_mtp_depth, d.glm_mtp_depth, d.attached_drafter_depth.value_or(0),
                        d.deraz_ariz_draft || d.deepseek_v4_nextn ? 1u : 0u});
  } else if (d.deraz_ariz_draft) {
    // At most one drafter is left after the conflict check, so the order of these branches settles
    // no priority.
    policy = P::DerazAriz, a.depth = 1;
  } else if (d.qwen_mtp_depth > 0) {
    a.depth = d.qwen_mtp_depth;
    if (!linear) {
      policy = P::QwenDense;
    } else if (a.throughput_default || ((a.exact || projected_replay || throughput_switch) && a.linear_candidate)) {
      policy = a.depth == 1 ? P::QwenLinearDepthOne : P::QwenLinearDeep;
    } else {
      policy = P::QwenLinearDirectFallback;
    }
  } else if (d.glm_mtp_depth > 0) {
    policy = P::Glm, a.depth = d.glm_mtp_depth;
  } else if (d.attached_drafter_depth) {
    policy = P::AttachedDrafter, a.depth = *d.attached_drafter_depth;
  } else if (d.deepseek_v4_nextn) {
    policy = v4_candidate ? P::DeepseekV4Candidate : P::DeepseekV4DirectFallback, a.depth = 1;
  }
  a.policy_code = mtp_policy_value(policy);
  a.route_safe = mtp_policy_route_safe(policy);
  bool requested = mtp_policy_default_candidate(policy, runtime.certified_default_on(), qwen_candidate);
  // Forcing can only add a request. The next line still withholds it when the route is not safe or
  // speculation is off.
  if (!requested) requested = fastpath::mtp_force_requested();
  a.requested = requested && a.route_safe && !no_spec;
  return a;
}

bool deraz_ariz_sidecar_unattached(const core::FamilyTraits& traits, const std::filesystem::path& dir,
                                   bool draft_weights_attached) {
  // The error code overload makes a file system error count as no sidecar instead of throwing.
  std::error_code ec;
  return traits.layer_forward_route == core::LayerForwardRoute::Qwen4Exp && !draft_weights_attached &&
         std::filesystem::is_regular_file(dir / "mtp.safetensors", ec);
}

void log_mtp_direct_decode_fallbacks(const std::string& model_family, const MtpAdmission& a, bool no_spec) {
  switch (a.policy()) {
    case MtpPolicyCode::QwenLinearDirectFallback:
      // Switching speculation off silences this warning alone; the other two cases are still
      // logged.
      if (no_spec) break;
      ZO_WARN(kMtpAdmissionTarget,
              "Qwen linear-attention MTP uncertified or ineligible; using direct decode (ADR-020) model_family={} "
              "mtp_depth={} exact_profile_eligible={} exact_profile_selection={} certification_candidate={}",
              model_family, a.depth, a.exact_profile_selection != 0, a.exact_profile_selection,
              a.linear_certification_candidate);
      break;
    case MtpPolicyCode::DeepseekV4DirectFallback:
      ZO_WARN(kMtpAdmissionTarget,
              "DeepSeek V4 nextn MTP uncertified; using direct decode until Tier 2 evidence model_family={} "
              "mtp_depth={} certification_candidate={}",
              model_family, a.depth, a.deepseek_v4_certification_candidate);
      break;
    case MtpPolicyCode::Conflicting:
      ZO_ERROR(kMtpAdmissionTarget,
               "multiple model-based MTP drafters are attached; using direct decode model_family={}", model_family);
      break;
    default: break;
  }
}

}  // namespace zo::model
