// The Deraz Ariz (qwen4_exp) target schedule: how the family's draft tokens may be verified
// against the trunk. Exact one-row verification (Canonical) only for an audited MXFP4 target;
// every affine target is verified in batches; an operator may trade exactness for speed on an
// audited target with ZO_FLASH_NEXT_MTP_VERIFIER. No step here fails a load: every problem makes
// the schedule unavailable with its reason.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "model/expert_stream/expert_quantization.h"
#include "model/families/qwen4_exp/index.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model::qwen4_exp {

// The 49 roles the family's resident loader reads (n-gram tables are read by their own table).
bool is_resident_role(Role role);

// Manifest name of a streamed expert projection -> its paging mode.
using ProjectionModes = std::unordered_map<std::string, mlx_sys::QuantMode>;

// Streamed affine expert projections whose ".scales"/".biases" are declared nowhere must have
// them in their files beside the weight, with matching headers; on success they are added to
// `index`. Reads safetensors headers only.
base::Result<void, std::string> admit_implicit_affine_sidecars(const std::filesystem::path& root,
                                                               const std::filesystem::path& canonical_root,
                                                               TensorSpecs specs,
                                                               const std::set<uint32_t>& streamed_layers,
                                                               const ProjectionModes& modes, WeightIndex& index);

// Canonical (audited MXFP4) or Batched (affine), or why the resolved target contradicts the
// admission.
base::Result<TargetScheduleKind, std::string> classify_target_schedule(bool audited_mxfp4, TensorSpecs specs,
                                                                       const LoadedTensors& tensors,
                                                                       const std::set<uint32_t>& streamed_layers,
                                                                       const ProjectionModes& modes,
                                                                       const WeightIndex& index);

// The verifier an operator asks for through ZO_FLASH_NEXT_MTP_VERIFIER.
enum class MtpVerifierSelection : uint8_t { Canonical, Batched, Block };

// Absent, blank or "canonical" -> Canonical; "batched"; "block"; else an error text.
base::Result<MtpVerifierSelection, std::string> parse_mtp_verifier_selection(const std::optional<std::string>& raw);

// The classified schedule, moved to Batched or Block when an audited (Canonical) target's
// operator selects one; either failure makes the schedule unavailable with its text.
TargetSchedule select_target_schedule(const base::Result<TargetScheduleKind, std::string>& classified,
                                      const base::Result<MtpVerifierSelection, std::string>& selected);

}  // namespace zo::model::qwen4_exp
