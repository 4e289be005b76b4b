// MTP drafter admission at runner construction: which model-based drafter (if any) drafts by
// default, at which depth, reported as the MTP model policy code (MtpPolicyCode: 0 none ... 10
// Deraz Ariz), and the runtime metadata of `zoquant_runtime.json`. Nothing here fails
// construction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"
#include "model/speculation/mtp_policy_code.h"

namespace zo::model {

// `zoquant_runtime.json` of `dir`; all false/absent when missing or malformed.
MtpRuntimeMetadata read_mtp_runtime_metadata(const std::filesystem::path& dir);
MtpRuntimeMetadata parse_mtp_runtime_metadata(std::string_view text);

// The drafters the loaded weights carry (depth 0 / false: absent).
struct DrafterPresence {
  std::uint32_t qwen_mtp_depth = 0;
  std::uint32_t glm_mtp_depth = 0;
  bool deepseek_v4_nextn = false;
  bool deraz_ariz_draft = false;
  std::optional<std::uint32_t> attached_drafter_depth;  // the attached drafter model's (none: no drafter)
};

// The decision for the drafters present, the model's family (its traits) and linear-attention
// presence, and the speculation switches. `no_spec` is ZO_NO_SPEC.
MtpAdmission decide_mtp_admission(const core::NativeModelManifest& manifest, const core::FamilyTraits& traits,
                                  bool linear_attention, const DrafterPresence& drafters,
                                  const MtpRuntimeMetadata& runtime, bool no_spec);

// True for a family on the qwen4_exp layer route when `dir` holds mtp.safetensors as a file but
// the loaded weights carry no Deraz Ariz draft weights.
bool deraz_ariz_sidecar_unattached(const core::FamilyTraits& traits, const std::filesystem::path& dir,
                                   bool draft_weights_attached);

// The events of the admissions that fall back to direct decode: the uncertified Qwen
// linear-attention head (code 4, unless ZO_NO_SPEC is on), the uncertified DeepSeek V4 nextn head
// (code 8) and several model-based drafters at once (code 9).
void log_mtp_direct_decode_fallbacks(const std::string& model_family, const MtpAdmission& admission, bool no_spec);

}  // namespace zo::model
