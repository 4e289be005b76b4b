#include "core/convert/qwen4_exp_layout.h"

namespace zo::core::qwen4_exp_layout {
namespace {

using R = NativeTensorRole;

bool is_expert_projection(R r) {
  return r == R::FfnGateExps || r == R::FfnUpExps || r == R::FfnGateUpExpsPacked || r == R::FfnDownExps;
}

std::string optional_layout(const std::optional<ExpertLayout>& l) {
  return l ? "Some(" + debug_string(*l) + ")" : "None";
}

bool is_affine(const NativeTensorQuantization& q, std::uint32_t bits, std::uint32_t group) {
  return q.mode == "affine" && q.bits == bits && q.group_size == group;
}

// The rule of one quantised non-expert entry under the experts' layout.
bool fits(const NativeTensorSpec& t, const NativeTensorQuantization& q, const ExpertLayout& layout) {
  const bool group32or64 = q.group_size == 32 || q.group_size == 64;
  if (layout.mxfp4) {
    if (t.role != R::LmHead && is_affine(q, 8, 32)) return true;
    if (t.role == R::LmHead && q.mode == "affine" && q.bits == 8 && group32or64) return true;
    const bool mx_allowed = t.role != R::TokenEmbedding && t.role != R::LinearAttentionInProjB &&
                            t.role != R::FfnSharedExpertGateInp && t.role != R::NgramEmbedding && t.role != R::LmHead;
    return mx_allowed && q.mode == "mxfp4" && q.bits == 4 && q.group_size == 32;
  }
  if (layout == ExpertLayout::affine(2, 32)) {
    return q.mode == "affine" && q.group_size == 32 && (q.bits == 2 || q.bits == 4 || q.bits == 8);
  }
  if (layout == ExpertLayout::affine(4, 64)) return q.mode == "affine" && (q.bits == 4 || q.bits == 8) && group32or64;
  if (layout == ExpertLayout::affine(6, 64)) {
    return is_affine(q, 6, 64) || (q.mode == "affine" && q.bits == 8 && group32or64);
  }
  return false;
}

}  // namespace

std::string debug_string(const ExpertLayout& layout) {
  if (layout.mxfp4) return "Mxfp4";
  return "Affine(" + std::to_string(layout.bits) + ", " + std::to_string(layout.group_size) + ")";
}

base::Result<std::optional<ExpertLayout>, std::string> inspect_expert_layout(
    std::span<const NativeTensorSpec> tensors) {
  std::optional<ExpertLayout> seen;
  for (const NativeTensorSpec& t : tensors) {
    const bool expert = is_expert_projection(t.role);
    if (expert && !t.quantization) return base::err("qwen4_exp expert tensor " + t.name + " must be quantized");
    if (!t.quantization) continue;
    const NativeTensorQuantization& q = *t.quantization;
    if (q.mode != "mxfp4" && q.mode != "affine") {
      return base::err("qwen4_exp rejects quantization mode " + q.mode + " on tensor " + t.name);
    }
    if (!expert) continue;
    ExpertLayout layout;
    if (q.mode == "mxfp4" && q.group_size == 32 && q.bits == 4) {
      layout = ExpertLayout::mxfp4_layout();
    } else if (is_affine(q, 2, 32) || is_affine(q, 4, 64) || is_affine(q, 6, 64)) {
      layout = ExpertLayout::affine(q.bits, q.group_size);
    } else {
      return base::err("qwen4_exp expert tensor " + t.name + " has unsupported quantization layout " +
                       core::debug_string(q));
    }
    if (seen && *seen != layout) {
      return base::err("qwen4_exp mixed expert layouts are rejected (saw " + optional_layout(seen) + " and " +
                       debug_string(layout) + ")");
    }
    seen = layout;
  }
  return seen;
}

bool protected_projections_match(std::span<const NativeTensorSpec> tensors, const ExpertLayout& layout) {
  for (const NativeTensorSpec& t : tensors) {
    if (!t.quantization || is_expert_projection(t.role)) continue;
    if (!fits(t, *t.quantization, layout)) return false;
  }
  return true;
}

}  // namespace zo::core::qwen4_exp_layout
