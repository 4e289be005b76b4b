#include "model/weights/weight_rotation.h"

#include <cstdio>
#include <mutex>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "model/fastpath/parse.h"

namespace zo::model {

namespace {

constexpr const char* kVariable = "ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION";
constexpr const char* kTarget = "zo_mlx::weight_rotation";

bool is_candidate(Role r) {
  switch (r) {
    case Role::AttentionQ:
    case Role::AttentionK:
    case Role::AttentionV:
    case Role::AttentionQkvPacked:
    case Role::AttentionO:
    case Role::FfnGate:
    case Role::FfnUp:
    case Role::FfnGateUpPacked:
    case Role::FfnDown:
      return true;
    default:
      return false;
  }
}

}  // namespace

WeightRotationMode parse_weight_rotation_mode(std::optional<std::string> raw, std::string* warning) {
  if (!raw || raw->empty()) return WeightRotationMode::Off;
  std::string v = fastpath::ascii_lower(*raw);
  if (v == "off" || v == "0" || v == "false") return WeightRotationMode::Off;
  if (v == "shadow") return WeightRotationMode::Shadow;
  if (v == "enable") return WeightRotationMode::Enable;
  if (v == "apply") return WeightRotationMode::Apply;
  if (warning) {
    *warning = std::string(kVariable) + " must be one of off|shadow|enable|apply; got " + base::debug_quote(v) +
               "; falling back to off";
  }
  return WeightRotationMode::Off;
}

WeightRotationMode weight_rotation_mode() {
  static const WeightRotationMode mode = [] {
    std::string warning;
    WeightRotationMode m = parse_weight_rotation_mode(base::env_var(kVariable), &warning);
    if (!warning.empty()) {
      ZO_LOG(kTarget, base::LogLevel::kWarn, "{}", warning);
      std::fprintf(stderr, "[zo_mlx::weight_rotation] %s\n", warning.c_str());
    }
    return m;
  }();
  return mode;
}

std::vector<RotationCandidateDetail> detail_rotation_candidates(TensorSpecs specs) {
  std::vector<RotationCandidateDetail> out;
  for (const core::NativeTensorSpec& s : specs) {
    if (!is_candidate(s.role)) continue;
    RotationCandidateDetail d{s.name, s.role, s.layer_index, s.shape, {}};
    for (size_t i = 0; i < s.shape.size(); ++i) {
      if (s.shape[i] >= 2 && (s.shape[i] & (s.shape[i] - 1)) == 0) d.pow2_axes.push_back(i);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> rotation_inventory_lines(TensorSpecs specs, bool detail) {
  std::vector<RotationCandidateDetail> c = detail_rotation_candidates(specs);
  size_t eligible = 0;
  for (const auto& d : c) eligible += d.pow2_axes.empty() ? 0 : 1;
  std::vector<std::string> lines{"[zo_mlx::weight_rotation shadow] total_candidates=" + std::to_string(c.size()) +
                                 " power_of_two_eligible=" + std::to_string(eligible) +
                                 " non_power_of_two_blocked=" + std::to_string(c.size() - eligible)};
  if (detail) {
    for (const auto& d : c) {
      lines.push_back("[zo_mlx::weight_rotation shadow] tensor=" + d.name + " role=" + core::role_display_name(d.role) +
                      " layer=" + layer_text(d.layer) + " shape=" + base::shape_text(d.shape) +
                      " pow2_axes=" + base::shape_text(d.pow2_axes));
    }
  }
  return lines;
}

void shadow_log_rotation_candidates(TensorSpecs specs) {
  if (weight_rotation_mode() != WeightRotationMode::Shadow) return;
  std::vector<RotationCandidateDetail> c = detail_rotation_candidates(specs);
  size_t eligible = 0;
  for (const auto& d : c) eligible += d.pow2_axes.empty() ? 0 : 1;
  ZO_LOG(kTarget, base::LogLevel::kInfo,
         "weight_rotation shadow: P0 candidate inventory total_candidates={} power_of_two_eligible={} "
         "non_power_of_two_blocked={}",
         c.size(), eligible, c.size() - eligible);
  for (const std::string& line : rotation_inventory_lines(specs, base::env_equals(
                                                                     "ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION_DETAIL", "1"))) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace zo::model
