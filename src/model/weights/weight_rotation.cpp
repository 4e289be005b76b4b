/*
 * Turns an environment setting into a rotation mode, then either reports which tensors have a
 * dimension fit for rotation or swaps rotated projections into a loaded model. The report reads
 * tensor specs and changes no weights. The replacement works on the layer structs in place: it
 * opens one safetensors file, checks and installs the gate and up projections, rebuilds the joined
 * projection from the new pair, and at the end judges whether the file covered the model.
 */
#include "model/weights/weight_rotation.h"

#include <cstdio>
#include <mutex>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/parse.h"
#include "model/weights/projection_fusion.h"

namespace zo::model {

namespace {

constexpr const char* kVariable = "ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION";
constexpr const char* kRotationLogTarget = "zo_mlx::weight_rotation";

// Covers attention and feed-forward projections, so the shadow inventory is wider than apply mode,
// which replaces just the gate and up projections. A role not listed stays out of the counts.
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
    case Role::FfnDown: return true;
    default: return false;
  }
}

// A power of two has a single set bit, so the AND with d - 1 leaves zero: 4096 & 4095 is 0, while
// 3584 & 3583 is 3072. The d >= 2 test comes first and turns away 1, zero and negative sizes.
bool is_pow2(int64_t d) { return d >= 2 && (d & (d - 1)) == 0; }

base::Err<WeightLoadError> rotated_error(std::string text) {
  return base::err(WeightLoadError::invalid_rotated_checkpoint(std::move(text)));
}

std::string not_pow2(const std::string& key, int64_t d) {
  return key + ": inner dim " + std::to_string(d) +
         " is not a power of two, so the activation-side rotation cannot be applied; rotation is unsupported for "
         "this model";
}

int64_t last_dim_size(const MlxArray& a) {
  std::vector<int32_t> s = a.shape();
  return s.empty() ? 0 : s.back();
}

// Replaces one projection by its rotated form from the checkpoint.
base::Result<void, WeightLoadError> replace_projection(QuantizedWeight& proj, const std::string& key,
                                                       const mlx_sys::io::TensorMap& file) {
  const MlxArray& w = file.at(key);
  // Any dtype but Uint32 counts as a dense matrix. It becomes Bfloat16, and the old scales and
  // biases must go, or they would describe packed data that is no longer there.
  if (w.dtype() != mlx_sys::MlxDtype::Uint32) {
    const int64_t d = last_dim_size(w);
    if (!is_pow2(d)) return rotated_error(not_pow2(key, d));
    proj.weight = mlx_sys::ops::astype(w, mlx_sys::MlxDtype::Bfloat16);
    proj.scales.reset();
    proj.biases.reset();
    return {};
  }
  const std::string base = key.substr(0, key.size() - 7);
  auto scales = file.find(base + ".scales");
  if (scales == file.end()) return rotated_error("missing " + base + ".scales for u32-packed rotated weight");
  auto biases = file.find(base + ".biases");
  if (biases == file.end()) return rotated_error("missing " + base + ".biases for u32-packed rotated weight");
  const int64_t wd = last_dim_size(w), sd = last_dim_size(scales->second);
  if (wd < 1 || sd < 1) {
    return rotated_error(key + ": cannot infer bits from shapes packed=" + base::shape_text(w.shape()) +
                         " scales=" + base::shape_text(scales->second.shape()));
  }
  // Each packed word holds 32 bits and each scale covers 64 inputs, so packed bits divided by
  // inputs gives the bit width. With 256 words and 32 scales per row that is 8192 / 2048 = 4 bits,
  // and the inner dimension is 32 * 64 = 2048.
  const int64_t bits = (wd * 32) / (sd * 64);
  if (bits < 2 || bits > 8) return rotated_error(key + ": inferred bits=" + std::to_string(bits) + " outside 2..=8");
  if (!is_pow2(sd * 64)) return rotated_error(not_pow2(key, sd * 64));
  // The checks are done by now, so a rejected tensor leaves this projection as it was. The fields
  // change together because group size and bits must match the packed data.
  proj.weight = w;
  proj.scales = scales->second;
  proj.biases = biases->second;
  proj.group_size = 64;
  proj.bits = static_cast<int32_t>(bits);
  return {};
}

}  // namespace

base::Result<void, WeightLoadError> apply_rotated_checkpoint(ModelWeights& weights, const std::filesystem::path& root,
                                                             WeightRotationMode mode) {
  if (mode != WeightRotationMode::Apply) return {};
  const std::filesystem::path path = root / "model.rotated.safetensors";
  const std::string p = path.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return rotated_error("ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION=apply requires " + p +
                         " (run scripts/quantize_rotated_weights.py --apply first)");
  }
  auto file = mlx_sys::io::load_safetensors(p);
  if (!file.ok()) return rotated_error(p + ": " + file.error());
  if (file->empty()) return rotated_error(p + " is empty");
  size_t replaced = 0, smoothed = 0;
  std::vector<size_t> missing;
  for (size_t n = 0; n < weights.layers.size(); ++n) {
    LayerWeights& l = weights.layers[n];
    // Smoothing is optional: a layer without a vector is no error and keeps what ffn_smoothing
    // held.
    if (auto s = file->find("zo_smoothing.layers." + std::to_string(n)); s != file->end()) {
      l.ffn_smoothing = s->second;
      ++smoothed;
    }
    for (auto [slot, name] : {std::pair{&l.gate_proj, "gate_proj"}, {&l.up_proj, "up_proj"}}) {
      if (!*slot) continue;
      const std::string key = "language_model.model.layers." + std::to_string(n) + ".mlp." + name + ".weight";
      if (!file->count(key)) {
        // The loop goes on so that the final error can name each affected layer; one lacking both
        // tensors is entered twice.
        missing.push_back(n);
        continue;
      }
      // An error returns at once, with projections of earlier layers already replaced, so the
      // caller has to treat the model as partly rotated.
      ZO_RETURN_IF_ERROR(replace_projection(**slot, key, *file));
      ++replaced;
    }
    // The joined projection still holds the old weights, so it is rebuilt once both halves have
    // been visited.
    if (l.gate_up_proj && l.gate_proj && l.up_proj) {
      ZO_TRY(l.gate_up_proj, pack_glm_mla_qa_kva_projection(*l.gate_proj, *l.up_proj));
    }
  }
  // Tested before the missing list, so a file with foreign key names reports a likely format
  // mismatch instead of a long list of layers.
  if (replaced == 0) return rotated_error(p + " contained 0 matching tensors for this model (key format mismatch?)");
  if (!missing.empty()) {
    return rotated_error(p + " is missing rotated gate/up projections for layers " + base::shape_text(missing));
  }
  ZO_INFO(kRotationLogTarget,
          "loaded rotated checkpoint replaced_tensor_count={} smoothing_loaded={} rotated_checkpoint={}", replaced,
          smoothed, p);
  std::fprintf(stderr, "[zo_mlx::weight_rotation apply] loaded %s: %zu tensors replaced, %zu layers with smoothing\n",
               p.c_str(), replaced, smoothed);
  return {};
}

// Case is ignored but blanks are not trimmed, so "Apply" selects Apply while " apply" falls back
// to Off. An unset or empty value is Off without a warning, and a null warning pointer is allowed.
WeightRotationMode parse_weight_rotation_mode(std::optional<std::string> raw, std::string* warning) {
  if (!raw || raw->empty()) return WeightRotationMode::Off;
  std::string v = base::ascii_lowercase(*raw);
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
      ZO_LOG(kRotationLogTarget, base::LogLevel::kWarn, "{}", warning);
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
    // For shape 4096 x 11008 this keeps axis 0 alone, as 11008 is 43 * 256.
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
  // One power-of-two axis is enough to count as eligible; it need not be the inner one that apply
  // mode checks.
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
  ZO_LOG(kRotationLogTarget, base::LogLevel::kInfo,
         "weight_rotation shadow: P0 candidate inventory total_candidates={} power_of_two_eligible={} "
         "non_power_of_two_blocked={}",
         c.size(), eligible, c.size() - eligible);
  // The detail switch follows the environment at every load, unlike the mode.
  const bool detail = base::env_var_now("ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION_DETAIL") == "1";
  for (const std::string& line : rotation_inventory_lines(specs, detail)) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace zo::model
