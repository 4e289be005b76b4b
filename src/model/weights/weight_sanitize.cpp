/*
 * Decides whether freshly loaded tensors are still in the raw checkpoint layout and converts them
 * in place if so. A probe samples one norm and one convolution; its verdict is used when the
 * manifest names no kind, and otherwise serves as a cross-check that can warn but not override.
 * The conversion must run once per load, because adding one to a norm a second time would corrupt
 * it.
 */
#include "model/weights/weight_sanitize.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/error.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using core::WeightSanitize;

namespace {

constexpr const char* kSanitizeLogTarget = "zo_mlx::weights";
constexpr float kNormOffsetThreshold = 0.15f;

// Roles shifted under every kind except None. FinalNorm is left out because its shift depends on
// the kind.
bool is_layer_norm_role(Role r) {
  switch (r) {
    case Role::AttentionNorm:
    case Role::AttentionPostNorm:
    case Role::AttentionQNorm:
    case Role::AttentionKNorm:
    case Role::AttentionQaNorm:
    case Role::AttentionKvANorm:
    case Role::FfnNorm:
    case Role::FfnNorm2:
    case Role::FfnPostNorm:
    case Role::FfnPostNorm1:
    case Role::FfnPostNorm2:
    case Role::PerLayerProjectionNorm:
    case Role::PerLayerInputPostNorm:
    case Role::DiffusionSelfConditionPreNorm: return true;
    default: return false;
  }
}

// Sort key: layered entries by layer, layerless ones last.
uint64_t layer_key(const core::NativeTensorSpec& s) {
  return s.layer_index ? *s.layer_index : std::numeric_limits<uint64_t>::max();
}

// The entry of `roles` with the smallest layer (layerless largest, first among equals).
const core::NativeTensorSpec* smallest_layer_entry(TensorSpecs specs, std::initializer_list<Role> roles) {
  const core::NativeTensorSpec* best = nullptr;
  for (const auto& s : specs) {
    bool match = false;
    for (Role r : roles) match = match || s.role == r;
    if (match && (best == nullptr || layer_key(s) < layer_key(*best))) best = &s;
  }
  return best;
}

std::string_view sanitize_debug_name(WeightSanitize k) {
  switch (k) {
    case WeightSanitize::None: return "None";
    case WeightSanitize::HfToMlx: return "HfToMlx";
    case WeightSanitize::HfNormOnly: return "HfNormOnly";
    case WeightSanitize::HfLayerNormsOnly: return "HfLayerNormsOnly";
  }
  return "None";
}

}  // namespace

SanitizeProbe probe_weight_sanitize(const FamilyFacts& family, TensorSpecs specs, const LoadedTensors& tensors) {
  SanitizeProbe p;
  bool has_conv = false;
  for (const auto& s : specs) has_conv = has_conv || s.role == Role::LinearAttentionConv1d;
  if (!has_conv && !core::may_carry_offset_norms(family.family, family.traits_for(family.family))) return p;
  const core::NativeTensorSpec* norm =
      smallest_layer_entry(specs, {Role::AttentionNorm, Role::FinalNorm, Role::FfnNorm});
  if (norm == nullptr) return p;
  auto it = tensors.find(norm->name);
  if (it == tensors.end()) return p;
  // The cast lets half-precision norms be read as floats, and the array must be contiguous and
  // evaluated before its data is read on the host.
  MlxArray f = ops::contiguous(ops::astype(it->second, mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&f});
  std::span<const float> v = f.data_f32();
  // Fewer than eight values are too small a sample, so the result stays None with a mean of 0.
  if (v.size() < 8) return p;
  float sum = 0.0f;
  for (float x : v) sum += std::fabs(x);
  p.mean_abs = sum / static_cast<float>(v.size());

  const core::NativeTensorSpec* conv = nullptr;
  for (const auto& s : specs) {
    // The convolution of the norm's own layer is preferred; if that layer has none, the lowest
    // layer with one stands in.
    if (s.role == Role::LinearAttentionConv1d && s.layer_index == norm->layer_index) {
      conv = &s;
      break;
    }
  }
  if (conv == nullptr) conv = smallest_layer_entry(specs, {Role::LinearAttentionConv1d});
  if (conv != nullptr) {
    auto c = tensors.find(conv->name);
    if (c != tensors.end()) {
      std::vector<int32_t> shape = c->second.shape();
      // [64, 1, 4] needs the swap and [64, 4, 1] does not. [64, 1, 1] is left alone, as swapping
      // would change nothing.
      p.conv1d_needs_swap = shape.size() == 3 && shape[1] == 1 && shape[2] != 1;
    }
  }
  // Offsets lie near 0 and finished scales near 1: a mean of 0.04 picks a transform, 0.98 does
  // not. The convolution flag cannot pick a kind by itself; it only selects between the two. A NaN
  // mean gives None because the comparison is false.
  if (p.mean_abs < kNormOffsetThreshold) {
    p.kind = p.conv1d_needs_swap ? WeightSanitize::HfToMlx : WeightSanitize::HfNormOnly;
  }
  return p;
}

std::string sanitize_detection_line(const SanitizeProbe& p) {
  char mean[64];
  std::snprintf(mean, sizeof mean, "%.6f", static_cast<double>(p.mean_abs));
  return std::string("[zo_mlx::weights] auto-detected unsanitized weights (norm mean_abs=") + mean +
         ", conv1d_hf_layout=" + (p.conv1d_needs_swap ? "true" : "false") + "); applying " +
         std::string(sanitize_debug_name(p.kind)) +
         " sanitize transform. Set weight_sanitize in model-manifest.json to silence this warning.";
}

WeightSanitize auto_detect_weight_sanitize(const FamilyFacts& family, TensorSpecs specs, const LoadedTensors& tensors) {
  SanitizeProbe p = probe_weight_sanitize(family, specs, tensors);
  if (p.kind != WeightSanitize::None) {
    ZO_WARN(kSanitizeLogTarget,
            "manifest weight_sanitize=None but on-disk weights look unsanitized; applying {}. Set weight_sanitize "
            "explicitly in model-manifest.json to silence this warning. mean_abs={} conv1d_needs_swap={} sanitize={}",
            sanitize_debug_name(p.kind), p.mean_abs, p.conv1d_needs_swap, sanitize_debug_name(p.kind));
    std::string line = sanitize_detection_line(p) + "\n";
    if (std::fputs(line.c_str(), stderr) < 0) mlx_sys::fatal("failed printing to stderr");
  }
  return p.kind;
}

void apply_weight_sanitize(WeightSanitize kind, TensorSpecs specs, LoadedTensors& tensors) {
  if (kind == WeightSanitize::None) return;
  // HfLayerNormsOnly leaves FinalNorm as stored; the convolution swap belongs to HfToMlx alone.
  const bool shift_final = kind == WeightSanitize::HfToMlx || kind == WeightSanitize::HfNormOnly;
  const bool swap_conv = kind == WeightSanitize::HfToMlx;
  const float one_value = 1.0f;
  MlxArray one = MlxArray::from_f32_slice(std::span<const float>(&one_value, 1));
  for (const auto& s : specs) {
    auto it = tensors.find(s.name);
    if (it == tensors.end()) continue;
    if (is_layer_norm_role(s.role) || (s.role == Role::FinalNorm && shift_final)) {
      // The one-element float32 array broadcasts over the norm. The sum may be promoted to
      // float32, so it is cast back to keep the stored dtype.
      it->second = ops::astype(ops::add(it->second, one), it->second.dtype());
    } else if (s.role == Role::LinearAttentionConv1d && swap_conv) {
      // Swaps the last two axes without looking at the shape, so HfToMlx fits just those packs
      // whose convolutions are in the raw layout.
      it->second = ops::contiguous(ops::transpose(it->second, {0, 2, 1}));
    }
  }
  // MLX is lazy, so this computes the pending changes now, in one pass. The pointers are taken
  // after the last reassignment in the map.
  std::vector<const MlxArray*> all;
  all.reserve(tensors.size());
  for (const auto& [name, a] : tensors) all.push_back(&a);
  mlx_sys::eval(all);
}

WeightSanitize sanitize_loaded_tensors(WeightSanitize manifest_kind, const FamilyFacts& family, TensorSpecs specs,
                                       LoadedTensors& tensors) {
  WeightSanitize kind = manifest_kind;
  if (manifest_kind == WeightSanitize::None) {
    kind = auto_detect_weight_sanitize(family, specs, tensors);
  } else {
    // The probe does not return HfLayerNormsOnly, so a manifest with that kind draws the warning
    // whenever the probe picks a transform.
    SanitizeProbe p = probe_weight_sanitize(family, specs, tensors);
    if (p.kind != WeightSanitize::None && p.kind != manifest_kind) {
      ZO_WARN(kSanitizeLogTarget,
              "manifest weight_sanitize conflicts with on-disk weight probe; honoring the manifest setting "
              "manifest={} detected={}",
              sanitize_debug_name(manifest_kind), sanitize_debug_name(p.kind));
    }
  }
  apply_weight_sanitize(kind, specs, tensors);
  return kind;
}

}  // namespace zo::model
