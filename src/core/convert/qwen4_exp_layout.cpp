/*
 * Settles how the weights of a qwen4_exp pack are to be read and whether such a pack may load. At
 * conversion, apply compares the side file with fixed identity values, checks the conv1d tensors
 * and records its finding in the manifest as a weight_sanitize value or a blocker. At load,
 * experimental_runtime_admission brings together the recorded blockers, the expert layout from
 * inspect_expert_layout, the role rules of protected_projections_match and a repeat of apply on a
 * copy. Nothing is cached between calls: the manifest carries the result, and the side file is
 * read again each time.
 */
#include "core/convert/qwen4_exp_layout.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/file.h"
#include "base/json.h"
#include "core/manifest/artifacts.h"

namespace zo::core::qwen4_exp_layout {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

using R = NativeTensorRole;

// Covers the split gate and up tensors, the packed form of the two, and down. Tensors with these
// roles must be quantised and share one layout.
bool is_expert_projection(R r) {
  return r == R::FfnGateExps || r == R::FfnUpExps || r == R::FfnGateUpExpsPacked || r == R::FfnDownExps;
}

bool is_affine(const NativeTensorQuantization& q, std::uint32_t bits, std::uint32_t group) {
  return q.mode == "affine" && q.bits == bits && q.group_size == group;
}

// The rule of one quantised entry (experts included) under the experts' layout.
bool fits(const NativeTensorSpec& t, const NativeTensorQuantization& q, const ExpertLayout& layout) {
  // Both group sizes are allowed in several rules below, but never for 2-bit or 6-bit entries.
  const bool group32or64 = q.group_size == 32 || q.group_size == 64;
  if (layout.mxfp4) {
    // The LM head may use either 8-bit group; the embeddings and the routers stay 8-bit affine
    // with group 32; every other projection may also be MXFP4.
    if (t.role == R::LmHead) return q.mode == "affine" && q.bits == 8 && group32or64;
    // Accepted for any role that gets here, the experts included.
    if (is_affine(q, 8, 32)) return true;
    // These four roles have to pass the 8-bit test above; for them MXFP4 is a mismatch.
    const bool mx_allowed = t.role != R::TokenEmbedding && t.role != R::FfnGateInp &&
                            t.role != R::FfnSharedExpertGateInp && t.role != R::NgramEmbedding;
    return mx_allowed && q.mode == "mxfp4" && q.bits == 4 && q.group_size == 32;
  }
  // Beside 2-bit experts other entries may have 2, 4 or 8 bits, all with group 32; an 8-bit entry
  // with group 64 does not fit.
  if (layout == ExpertLayout::affine(2, 32)) {
    return q.mode == "affine" && q.group_size == 32 && (q.bits == 2 || q.bits == 4 || q.bits == 8);
  }
  // The group may differ from the experts' own: 4 bits with group 32 fits here, while 2 bits does
  // not fit with any group.
  if (layout == ExpertLayout::affine(4, 64)) return q.mode == "affine" && (q.bits == 4 || q.bits == 8) && group32or64;
  // 6-bit entries need group 64, whereas 8-bit ones may have 32 or 64.
  if (layout == ExpertLayout::affine(6, 64)) {
    return is_affine(q, 6, 64) || (q.mode == "affine" && q.bits == 8 && group32or64);
  }
  // A layout without a rule accepts no quantised entry.
  return false;
}

}  // namespace

std::string debug_string(const ExpertLayout& layout) {
  if (layout.mxfp4) return "Mxfp4";
  return "Affine(" + std::to_string(layout.bits) + ", " + std::to_string(layout.group_size) + ")";
}

// Makes one pass and stops at the first offending tensor, so the error depends on the order of the
// list. Experts are reduced to an ExpertLayout and compared with the one seen before.
base::Result<std::optional<ExpertLayout>, std::string> inspect_expert_layout(
    std::span<const NativeTensorSpec> tensors) {
  std::optional<ExpertLayout> seen;
  for (const NativeTensorSpec& t : tensors) {
    const bool expert = is_expert_projection(t.role);
    if (expert && !t.quantization) return base::err("qwen4_exp expert tensor " + t.name + " must be quantized");
    if (!t.quantization) continue;
    const NativeTensorQuantization& q = *t.quantization;
    // Stands before the expert test on purpose: an unknown mode is refused on any quantised
    // tensor, not just on experts.
    if (q.mode != "mxfp4" && q.mode != "affine") {
      return base::err("qwen4_exp rejects quantization mode " + q.mode + " on tensor " + t.name);
    }
    if (!expert) continue;
    ExpertLayout layout;
    if (q.mode == "mxfp4" && q.group_size == 32 && q.bits == 4) {
      layout = ExpertLayout::mxfp4_layout();
    } else if (is_affine(q, 2, 32) || is_affine(q, 4, 64) || is_affine(q, 6, 64)) {
      // Any other combination is an error, for example affine 8/64 or mxfp4 with group 64.
      layout = ExpertLayout::affine(q.bits, q.group_size);
    } else {
      return base::err("qwen4_exp expert tensor " + t.name + " has unsupported quantization layout " +
                       core::debug_string(q));
    }
    // Affine(4, 64) followed by Mxfp4 ends here. Since a difference returns at once, the
    // assignment below never changes a layout already seen.
    if (seen && *seen != layout) {
      return base::err("qwen4_exp mixed expert layouts are rejected (saw " + debug_string(*seen) + " and " +
                       debug_string(layout) + ")");
    }
    seen = layout;
  }
  return seen;
}

// Unquantised entries are passed over, so a list without quantised tensors matches any layout. It
// does not prove that the experts agree: under Affine(4, 64) an 8-bit expert fits too. That is the
// task of inspect_expert_layout, which has to supply the layout.
bool protected_projections_match(std::span<const NativeTensorSpec> tensors, const ExpertLayout& layout) {
  for (const NativeTensorSpec& t : tensors) {
    if (!t.quantization) continue;
    if (!fits(t, *t.quantization, layout)) return false;
  }
  return true;
}

namespace {

constexpr const char* kModelType = "qwen4_exp";
constexpr const char* kSideFile = "zoquant_manifest.json";

// The one audited export: its identity values and the mlx-vlm commit it was made with.
constexpr const char* kSchemaVersion = "zoquant.artifact.v2";
// Compared as exact text, so any other version, even a later one, is a different identity.
constexpr const char* kZoquantVersion = "1.9.0";
constexpr const char* kQuantizer = "zoquant";
constexpr const char* kFormat = "mlx";
constexpr const char* kArchitecture = "Qwen4ExpForConditionalGeneration";
constexpr const char* kSourceModelId = "Qwen/Qwen3.8-Flash-Next";
constexpr const char* kPrimaryRuntime = "mlx-vlm";
constexpr const char* kNormOnly = "hf_norm_only";

ConvertError contract(std::string message) {
  return ConvertError::invalid_model_contract(kModelType, std::move(message));
}

// The value at the end of a path of up to three object keys; null when a key is missing or a
// value on the way is not an object.
struct KeyPath {
  // Only the first `size` entries are used; the rest stay empty and are not looked up.
  std::array<std::string_view, 3> keys;
  std::size_t size;
};

const json::Value* at_path(const json::Value& doc, const KeyPath& path) {
  const json::Value* v = &doc;
  for (std::size_t i = 0; i < path.size; ++i) {
    if (!v->is_object()) return nullptr;
    v = v->find(path.keys[i]);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// The text at the end of the path; none when it is missing or not a string.
std::optional<std::string> json_str(const json::Value& doc, const KeyPath& path) {
  const json::Value* v = at_path(doc, path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// runtime.primary_runtime.standard_mlx_weights; none when it is missing or not a boolean.
std::optional<bool> json_bool(const json::Value& doc) {
  const json::Value* v = at_path(doc, {{"runtime", "primary_runtime", "standard_mlx_weights"}, 3});
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// Every row must match and standard_mlx_weights must be true. A missing key or a value of the
// wrong type reads as none, which differs from the wanted value, so it is a mismatch and not an
// error.
bool is_audited_identity(const json::Value& doc) {
  const std::pair<KeyPath, const char*> rows[] = {
      {{{"schema_version"}, 1}, kSchemaVersion},
      {{{"zoquant_version"}, 1}, kZoquantVersion},
      {{{"quantizer"}, 1}, kQuantizer},
      {{{"format"}, 1}, kFormat},
      {{{"source_model", "architecture"}, 2}, kArchitecture},
      {{{"source_model", "model_id"}, 2}, kSourceModelId},
      {{{"source_model", "revision"}, 2}, kAuditedSourceRevision},
      {{{"runtime", "primary_runtime", "name"}, 3}, kPrimaryRuntime},
  };
  for (const auto& [path, want] : rows) {
    // The wanted text is made a std::string so that contents are compared.
    if (json_str(doc, path) != std::optional<std::string>(want)) return false;
  }
  return json_bool(doc) == std::optional<bool>(true);
}

// A present value must be the string "hf_norm_only".
base::Result<void, ConvertError> validate_optional_sanitize_field(const json::Value* value, std::string_view label) {
  if (value == nullptr) return {};
  // A JSON null is a present value and is refused like any other.
  if (value->is_string() && value->as_string() == kNormOnly) return {};
  return base::err(contract("zoquant_manifest.json " + std::string(label) + " must be the string \"" + kNormOnly +
                            "\" when present, got " + json::write(*value)));
}

// Passes null through and treats a parent that is not an object as a missing key, so calls can be
// nested without a test at each level.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

// The order matters: the rank is established before shape[0] is read, and the channel count before
// the expected shape is built from it.
base::Result<void, ConvertError> validate_mlx_conv_tensor(const NativeTensorSpec& t, std::uint32_t kernel,
                                                          std::string_view label) {
  const std::string head = std::string(label) + " tensor " + t.name;
  if (t.source_quantized || t.quantization || t.quantized_source) {
    return base::err(contract(head + " must be unquantized, but the manifest marks it quantized"));
  }
  using D = NativeTensorDataType;
  if (t.dtype != D::F16 && t.dtype != D::Bf16 && t.dtype != D::F32) {
    return base::err(contract(head + " must be a dense floating tensor, got dtype " + dtype_display_name(t.dtype)));
  }
  if (t.shape.size() != 3) return base::err(contract(head + " must be rank 3, got shape " + format_shape(t.shape)));
  // Needs its own test because the expected shape below copies the channel count from the tensor:
  // [0, kernel, 1] would equal it.
  if (t.shape[0] == 0) {
    return base::err(contract(head + " must have a positive channel count, got shape " + format_shape(t.shape)));
  }
  // With kernel 4, [512, 4, 1] passes and [512, 1, 4] is refused, which is how a different axis
  // order shows up. The channel count itself is not compared with any setting.
  const std::vector<std::uint64_t> want = {t.shape[0], kernel, 1};
  if (t.shape != want) {
    return base::err(contract(head + " must have MLX conv1d axes [channels, kernel, 1] = " + format_shape(want) +
                              ", got " + format_shape(t.shape)));
  }
  return {};
}

// Checks both directions: a conv1d tensor needs its kernel size configured, and a configuration
// that calls for such a tensor needs at least one mapped.
base::Result<void, ConvertError> validate_conv_tensors(const NativeModelManifest& m) {
  bool linear_seen = false, ple_seen = false;
  for (const NativeTensorSpec& t : m.tensors) {
    if (t.role == R::LinearAttentionConv1d) {
      linear_seen = true;
      if (!m.linear_attention.conv_kernel_dim) {
        return base::err(contract("tensor " + t.name +
                                  " has role linear_attention_conv1d but linear_attention.conv_kernel_dim is not "
                                  "configured"));
      }
      ZO_RETURN_IF_ERROR(validate_mlx_conv_tensor(t, *m.linear_attention.conv_kernel_dim, "linear_attention_conv1d"));
    } else if (t.role == R::Qwen4ExpPleConv1d) {
      ple_seen = true;
      if (!m.qwen4_exp.ple_conv_kernel_size) {
        return base::err(contract("tensor " + t.name +
                                  " has role qwen4_exp_ple_conv1d but qwen4_exp.ple_conv_kernel_size is not "
                                  "configured"));
      }
      ZO_RETURN_IF_ERROR(validate_mlx_conv_tensor(t, *m.qwen4_exp.ple_conv_kernel_size, "qwen4_exp_ple_conv1d"));
    }
  }
  // The reverse direction, which the loop cannot notice because it sees just the tensors that are
  // there.
  if (!linear_seen &&
      std::find(m.layer_types.begin(), m.layer_types.end(), "linear_attention") != m.layer_types.end()) {
    return base::err(contract("layer_types includes linear_attention but no linear_attention_conv1d tensor is mapped"));
  }
  if (!ple_seen && !m.qwen4_exp.ple_layer_ids.empty()) {
    return base::err(contract("qwen4_exp.ple_layer_ids is nonempty but no qwen4_exp_ple_conv1d tensor is mapped"));
  }
  return {};
}

}  // namespace

void push_layout_unknown(NativeModelManifest& m) {
  m.runtime_status.ready = false;
  m.runtime_status.blockers.emplace_back(kLayoutUnknownBlocker);
  m.runtime_status.notes.push_back(std::string("qwen4_exp weight layout could not be determined from ") + kSideFile +
                                   " (missing or an unrecognized exporter); set an explicit weight_sanitize in the "
                                   "native model manifest (e.g. hf_norm_only or hf_to_mlx) before this checkpoint can "
                                   "load.");
}

// Every error returns before the manifest is touched, so a failed call leaves it as it was.
// Success has two outcomes that the caller tells apart by the manifest: layout unknown, or
// hf_norm_only.
base::Result<void, ConvertError> apply(const fs::path& dir, NativeModelManifest& m) {
  if (m.model_family != kModelType) return {};
  const fs::path path = dir / kSideFile;
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) {
    // Only a missing file means an unknown layout; any other read failure is an error, since the
    // file may well hold the audited identity.
    if (bytes.error().code == ENOENT) {
      push_layout_unknown(m);
      return {};
    }
    return base::err(ConvertError::read_file(path, bytes.error().message));
  }
  auto doc = json::parse(*bytes);
  if (!doc.ok()) return base::err(ConvertError::parse_json(path, doc.error().to_string()));
  // Comes before the stricter checks, so another exporter's commit or sanitize fields lead to the
  // blocker and never to an error.
  if (!is_audited_identity(*doc)) {
    push_layout_unknown(m);
    return {};
  }
  // An absent commit is accepted; one that is present must match.
  if (const json::Value* commit = member(member(&*doc, "software_versions"), "mlx_vlm_commit")) {
    if (!commit->is_string() || commit->as_string() != kAuditedMlxVlmCommit) {
      return base::err(contract(std::string("zoquant_manifest.json software_versions.mlx_vlm_commit must be \"") +
                                kAuditedMlxVlmCommit + "\" when present, got " + json::write(*commit)));
    }
  }
  ZO_RETURN_IF_ERROR(validate_optional_sanitize_field(member(&*doc, "weight_sanitize"), "weight_sanitize"));
  ZO_RETURN_IF_ERROR(validate_optional_sanitize_field(
      member(member(member(&*doc, "runtime"), "zo_engine"), "weight_sanitize"), "runtime.zo_engine.weight_sanitize"));
  // The last check before the manifest changes, because hf_norm_only also asserts that conv1d is
  // in MLX axis order.
  ZO_RETURN_IF_ERROR(validate_conv_tensors(m));
  m.weight_sanitize = WeightSanitize::HfNormOnly;
  // Adds a note but leaves the ready flag and existing blockers alone, so a native-trunk blocker
  // survives a successful audit.
  m.runtime_status.notes.push_back(std::string("Zo interpreted zoquant_manifest.json as the audited ZoQuant ") +
                                   kZoquantVersion + " legacy export from " + kPrimaryRuntime + " (source " +
                                   kSourceModelId + "@" + kAuditedSourceRevision +
                                   "): weights are raw norm deltas (weight_sanitize=hf_norm_only) with conv1d already "
                                   "in MLX axis order. This is a legacy interpretation exception for one audited "
                                   "exporter, not proof the layout is correct.");
  return {};
}

bool layout_apply_matches(const fs::path& dir, const NativeModelManifest& m) {
  // A copy, because apply appends notes or blockers on each call and the caller's manifest must
  // not grow.
  NativeModelManifest copy = m;
  if (!apply(dir, copy).ok()) return false;
  // If the side file has gone missing or changed identity, apply adds a blocker to the copy and
  // the lists differ, even if the same blocker was there already. Notes are left out of the
  // comparison, since a successful apply always adds one.
  return copy.runtime_status.blockers == m.runtime_status.blockers && copy.weight_sanitize == m.weight_sanitize;
}

// Each step can only refuse until the last lines, and the side file is read after the tests on the
// manifest itself have passed.
bool experimental_runtime_admission(const fs::path& dir, const NativeModelManifest& m, bool allow_2bit) {
  if (m.model_family != kModelType) return false;
  // An empty blocker list passes as well; the ready flag is not consulted.
  for (const std::string& b : m.runtime_status.blockers) {
    if (b != kNativeTrunkBlocker) return false;  // the layout-unknown blocker included
  }
  if (m.weight_sanitize != WeightSanitize::HfNormOnly) return false;
  auto layout = inspect_expert_layout(m.tensors);
  // No expert tensors is a valid answer from the inspection but not enough for admission.
  if (!layout.ok() || !*layout) return false;
  // The layout found above is the yardstick here, so the inspection has to come first.
  if (!protected_projections_match(m.tensors, **layout) || !layout_apply_matches(dir, m)) return false;
  const ExpertLayout& l = **layout;
  if (l.mxfp4 || l == ExpertLayout::affine(4, 64) || l == ExpertLayout::affine(6, 64)) return true;
  if (l == ExpertLayout::affine(2, 32)) return allow_2bit;
  // The inspection yields just the four layouts named above; one added there stays refused until
  // it is listed here.
  return false;
}

}  // namespace zo::core::qwen4_exp_layout
