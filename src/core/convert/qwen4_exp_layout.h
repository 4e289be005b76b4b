// The expert quantisation layout of a Deraz Ariz (qwen4_exp) pack and the rule its other
// quantised projections must follow for that layout. Pure functions of the tensor list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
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

// Whether every quantised entry fits what `layout` allows the non-expert projections.
bool protected_projections_match(std::span<const NativeTensorSpec> tensors, const ExpertLayout& layout);

}  // namespace zo::core::qwen4_exp_layout
