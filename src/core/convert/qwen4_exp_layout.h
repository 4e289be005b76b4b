// The Deraz Ariz (qwen4_exp) layout audit. Two facts of these exports cannot be read from the
// tensors (whether norms are raw deltas, whether conv1d weights are already in MLX axis order),
// so one audited export identity, read from the pack's "zoquant_manifest.json", is accepted and
// anything else is marked not ready rather than guessed:
//   - at conversion, `apply` sets weight_sanitize=hf_norm_only for the audited export, or adds
//     the "qwen4_exp_weight_layout_unknown" blocker;
//   - at load, the manifest validation and the weight loader use the layout predicates below
//     (`inspect_expert_layout` and `protected_projections_match` are pure functions of the
//     tensor list; the other two read the pack's side file again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/manifest/manifest.h"
#include "core/manifest/tensor_spec.h"

namespace zo::core::qwen4_exp_layout {

// Mxfp4 (4-bit, group 32), or affine with its bits and group size.
struct ExpertLayout {
  bool mxfp4 = false;
  std::uint32_t bits = 0;
  std::uint32_t group_size = 0;
  static ExpertLayout mxfp4_layout() { return {true, 4, 32}; }
  static ExpertLayout affine(std::uint32_t bits, std::uint32_t group_size) { return {false, bits, group_size}; }
  bool operator==(const ExpertLayout&) const = default;
};
// "Mxfp4" or "Affine(4, 64)".
std::string debug_string(const ExpertLayout& layout);

// The one layout every routed expert tensor shares; none when there is no expert tensor. Errors:
// an unquantised expert, a mode other than mxfp4/affine, a layout outside mxfp4 4/32, affine
// 2/32 and affine 4/64 or 6/64, and two different layouts.
base::Result<std::optional<ExpertLayout>, std::string> inspect_expert_layout(std::span<const NativeTensorSpec> tensors);

// Whether every quantised entry, the experts included, fits what `layout` allows its role.
bool protected_projections_match(std::span<const NativeTensorSpec> tensors, const ExpertLayout& layout);

// The source revision and the mlx-vlm commit of the one audited export.
inline constexpr const char* kAuditedSourceRevision = "5d0c9a3e7b14f68a2c9e0b7d31f4a6c8e2b95d07";
inline constexpr const char* kAuditedMlxVlmCommit = "9e4b7a1c03d86f25b7e1c4a90d3f58b62a17ce4f";

inline constexpr const char* kLayoutUnknownBlocker = "qwen4_exp_weight_layout_unknown";
inline constexpr const char* kNativeTrunkBlocker = "qwen4_exp_native_trunk_not_implemented";

// The conversion step (a no-op for other families). The audited export identity in the
// directory's "zoquant_manifest.json" sets weight_sanitize to hf_norm_only and adds a note; a
// missing file or another identity marks the layout unknown (never an error). Errors: the
// file unreadable or not JSON, a mismatched mlx_vlm_commit, a sanitize field other than
// "hf_norm_only", a conv1d tensor that is not an unquantised [channels, kernel, 1] array.
base::Result<void, ConvertError> apply(const std::filesystem::path& dir, NativeModelManifest& m);
// Not ready, the "qwen4_exp_weight_layout_unknown" blocker and a note naming the remedy (appended
// on every call).
void push_layout_unknown(NativeModelManifest& m);
// Whether `apply` on a copy of the manifest succeeds and leaves its blockers and weight_sanitize
// as they are in `m` (the audit still reproduces the manifest).
bool layout_apply_matches(const std::filesystem::path& dir, const NativeModelManifest& m);
// Whether a manifest whose only blocker is the missing native trunk may load anyway: an audited
// hf_norm_only pack with one expert layout, fitting protected projections, and a product layout
// (Affine(2, 32) only with `allow_2bit`).
bool experimental_runtime_admission(const std::filesystem::path& dir, const NativeModelManifest& m, bool allow_2bit);

}  // namespace zo::core::qwen4_exp_layout
