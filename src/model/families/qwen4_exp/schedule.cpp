/*
 * Decides which verification schedule a target model runs with, based on how its weights are
 * quantized and on the user's setting. admit_implicit_affine_sidecars comes first: it finds
 * undeclared scales and biases of streamed experts, checks their headers and adds them to the
 * weight index. classify_target_schedule reads that index and refuses quantized streamed experts
 * whose sidecars are still undeclared. select_target_schedule joins its result with the parsed
 * setting and turns an error from either into an unavailable schedule.
 */
#include "model/families/qwen4_exp/schedule.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "mlx_sys/io_rows.h"
#include "model/families/qwen4_exp/internal.h"

namespace zo::model::qwen4_exp {
namespace {

namespace fs = std::filesystem;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxDtype;
using mlx_sys::io_rows::RowTensorMeta;
using mlx_sys::io_rows::SafetensorsRowReader;

constexpr const char* kScheduleLogTarget = "vi_vazare_rur::weights";

bool is_expert_role(Role r) {
  return r == Role::FfnGateExps || r == Role::FfnUpExps || r == Role::FfnGateUpExpsPacked || r == Role::FfnDownExps;
}

// The roles the resident loader reads plus the n-gram tables.
bool is_classified_role(Role r) { return r == Role::NgramEmbedding || is_resident_role(r); }

// Either source is enough, so a sidecar that admit_implicit_affine_sidecars adds to the index
// counts as declared in classify_target_schedule without having a spec.
bool is_declared(const std::string& name, TensorSpecs specs, const WeightIndex& index) {
  if (index.contains(name)) return true;
  return std::any_of(specs.begin(), specs.end(), [&](const core::NativeTensorSpec& s) { return s.name == name; });
}

}  // namespace

bool is_resident_role(Role r) {
  const auto v = static_cast<unsigned>(r);
  // Relies on the order of the Role enumerators: both ends are included, so a role inserted
  // between them becomes resident with no change here, while a role outside the range has to be
  // listed in the switch.
  if (v >= static_cast<unsigned>(Role::Qwen4ExpAttnHcNorm) && v <= static_cast<unsigned>(Role::Qwen4ExpIndexerQkProj)) {
    return true;  // every hyper-connection, per-layer-embedding and indexer role
  }
  switch (r) {
    case Role::TokenEmbedding:
    case Role::LmHead:
    case Role::AttentionQNorm:
    case Role::AttentionKNorm:
    case Role::AttentionQ:
    case Role::AttentionK:
    case Role::AttentionV:
    case Role::AttentionO:
    case Role::LinearAttentionInProjQkv:
    case Role::LinearAttentionInProjZ:
    case Role::LinearAttentionInProjA:
    case Role::LinearAttentionInProjB:
    case Role::LinearAttentionConv1d:
    case Role::LinearAttentionDtBias:
    case Role::LinearAttentionALog:
    case Role::LinearAttentionNorm:
    case Role::LinearAttentionOutProj:
    case Role::FfnGateInp:
    case Role::FfnSharedExpertGateInp:
    case Role::FfnSharedExpertGate:
    case Role::FfnSharedExpertUp:
    case Role::FfnSharedExpertDown:
    case Role::FfnGateExps:
    case Role::FfnUpExps:
    case Role::FfnGateUpExpsPacked:
    case Role::FfnDownExps: return true;
    default: return false;
  }
}

base::Result<void, std::string> admit_implicit_affine_sidecars(const fs::path& root, const fs::path& canonical_root,
                                                               TensorSpecs specs,
                                                               const std::set<uint32_t>& streamed_layers,
                                                               const ProjectionModes& modes, WeightIndex& index) {
  std::vector<const core::NativeTensorSpec*> candidates;
  for (const core::NativeTensorSpec& s : specs) {
    // Tensors without a pager mode are passed over silently here; classify_target_schedule reports
    // them.
    if (!s.layer_index || !streamed_layers.contains(*s.layer_index) || !s.quantization) continue;
    auto mode = modes.find(s.name);
    if (mode == modes.end() || mode->second != mlx_sys::QuantMode::Affine) continue;
    const std::string base = base_tensor_name(s.name);
    // One missing sidecar is enough to make the tensor a candidate, and then all three names are
    // looked up and checked.
    if (!is_declared(base + ".scales", specs, index) || !is_declared(base + ".biases", specs, index)) {
      candidates.push_back(&s);
    }
  }
  // With nothing to admit, no file is opened and the index stays as it is.
  if (candidates.empty()) return {};
  std::map<std::string, fs::path> file_of;
  std::map<fs::path, std::vector<std::string>> names_per_file;
  for (const core::NativeTensorSpec* c : candidates) {
    const std::string base = base_tensor_name(c->name);
    for (const std::string& name : {c->name, base + ".scales", base + ".biases"}) {
      fs::path file;
      // The index has first say, then the file named by the tensor's own spec. An undeclared
      // sidecar has neither and is looked for in the file of its weight.
      if (auto it = index.find(name); it != index.end()) {
        file = it->second;
      } else {
        const auto owner = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == name; });
        auto resolved = resolve_in_root(root, canonical_root, owner != specs.end() ? owner->file : c->file);
        if (!resolved.ok()) return base::err(resolved.error().to_string());
        file = std::move(*resolved);
      }
      file_of[name] = file;
      names_per_file[file].push_back(name);
    }
  }
  // Each file's header is read once for all the names it must answer; a name its header lacks is
  // then reported by name.
  std::map<fs::path, SafetensorsRowReader> readers;
  for (auto& [file, names] : names_per_file) {
    // Sorting is needed because std::unique removes only neighbouring duplicates.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Stacked expert projections and their sidecars are [experts, rows, columns].
    auto reader = SafetensorsRowReader::open_headers(file.string(), names, 3);
    if (!reader.ok()) return base::err(reader.error());
    readers.emplace(file, std::move(*reader));
  }
  // Neither lookup can fail: the loops above recorded a file for each candidate name and opened a
  // reader for each of those files.
  auto header = [&](const std::string& name) { return readers.at(file_of.at(name)).tensor_meta(name); };
  for (const core::NativeTensorSpec* c : candidates) {
    const std::string base = base_tensor_name(c->name);
    const std::optional<RowTensorMeta> weight = header(c->name);
    if (!weight) return base::err("missing affine expert header " + c->name);
    const std::optional<RowTensorMeta> scales = header(base + ".scales");
    if (!scales) return base::err("missing affine expert header " + base + ".scales");
    const std::optional<RowTensorMeta> biases = header(base + ".biases");
    if (!biases) return base::err("missing affine expert header " + base + ".biases");
    // An empty shape gives width 0, which the header test below rejects.
    const uint64_t last = c->shape.empty() ? 0 : c->shape.back();
    // Below 2^59 the product with 32 stays under 2^64, so the multiplication cannot wrap.
    if (last >= (uint64_t{1} << 59)) return base::err(std::string("affine expert width overflow"));
    // The packed row in bits, at 32 bits per U32 word. Divided by the bits of one group it gives
    // the groups per row: 512 words are 16384 bits, and with 4-bit values in groups of 64 (256
    // bits) that makes 64 groups.
    const uint64_t width = last * 32;
    const core::NativeTensorQuantization& q = *c->quantization;
    const uint64_t gb = static_cast<uint64_t>(q.group_size) * q.bits;
    std::vector<uint64_t> weight_shape(weight->shape.begin(), weight->shape.end());
    const bool bits_ok = q.bits == 2 || q.bits == 4 || q.bits == 6 || q.bits == 8;
    // gb is compared with 0 before the remainder is taken, which prevents a division by zero. The
    // final shape test, together with a nonzero width, also guarantees that the header shape has a
    // last axis to overwrite below.
    if (weight->dtype != MlxDtype::Uint32 || q.mode != "affine" || !bits_ok || gb == 0 || width == 0 ||
        width % gb != 0 || weight_shape != c->shape) {
      return base::err(c->name + " has a discordant affine expert header");
    }
    const uint64_t scale_width = width / gb;
    // Below 2^31 the cast to int32 keeps the value.
    if (scale_width >= (uint64_t{1} << 31)) return base::err(std::string("affine scale width overflow"));
    std::vector<int32_t> expected = weight->shape;
    // Sidecars share the weight's leading axes and hold one entry per group: a weight of [8, 1024,
    // 512] words with 64 groups per row needs scales and biases of [8, 1024, 64].
    expected.back() = static_cast<int32_t>(scale_width);
    if (scales->shape != expected || biases->shape != expected || scales->dtype != biases->dtype ||
        !is_kernel_float(scales->dtype)) {
      return base::err(c->name + " has discordant affine scales/group biases");
    }
  }
  // The index is written only after all candidates have passed, so an error leaves it unchanged.
  for (const auto& [name, file] : file_of) index[name] = file;
  return {};
}

// Walks the specs and records whether any of them turns out to be MXFP4, failing on the first one
// that fits no accepted form. Streamed experts are judged by specs, pager modes and sidecar names;
// other resident tensors by the arrays actually loaded.
base::Result<TargetScheduleKind, std::string> classify_target_schedule(bool audited_mxfp4, TensorSpecs specs,
                                                                       const LoadedTensors& tensors,
                                                                       const std::set<uint32_t>& streamed_layers,
                                                                       const ProjectionModes& modes,
                                                                       const WeightIndex& index) {
  bool mxfp4 = false;
  for (const core::NativeTensorSpec& s : specs) {
    if (!is_classified_role(s.role)) continue;
    if (s.quantization) {
      if (s.quantization->mode == "mxfp4") {
        mxfp4 = true;
      } else if (s.quantization->mode != "affine") {
        return base::err(s.name + " has an unsupported target quantization mode");
      }
    }
    // An n-gram table contributes its declared mode, tested above, and nothing more; its storage
    // is not examined.
    if (s.role == Role::NgramEmbedding) continue;
    const std::string base = base_tensor_name(s.name);
    if (is_expert_role(s.role) && s.layer_index && streamed_layers.contains(*s.layer_index)) {
      auto mode = modes.find(s.name);
      if (mode == modes.end()) return base::err(s.name + " lacks a validated pager mode");
      // An expert without quantization must have an unquantized source and the pager mode Affine,
      // so that mode alone does not imply quantized weights.
      if (!s.quantization) {
        if (s.source_quantized || mode->second != mlx_sys::QuantMode::Affine) {
          return base::err(s.name + " has a discordant dense pager mode");
        }
        continue;
      }
      const core::NativeTensorQuantization& q = *s.quantization;
      const bool scales = is_declared(base + ".scales", specs, index);
      const bool biases = is_declared(base + ".biases", specs, index);
      // The sidecars tell the formats apart: MXFP4 has scales but no biases, at 4 bits in groups
      // of 32, while affine needs both.
      if (mode->second == mlx_sys::QuantMode::Mxfp4) {
        if (q.mode != "mxfp4" || q.bits != 4 || q.group_size != 32 || !scales || biases) {
          return base::err(s.name + " has incomplete or discordant pager sidecars");
        }
        mxfp4 = true;
      } else if (q.mode != "affine" || !scales || !biases) {
        return base::err(s.name + " has incomplete or discordant pager sidecars");
      }
      continue;
    }
    // The weight is taken from a small map holding just this tensor's names, so the caller's map
    // keeps its entries.
    LoadedTensors copy;
    for (const std::string& name : {s.name, base + ".scales", base + ".biases", base + ".bias"}) {
      if (auto it = tensors.find(name); it != tensors.end()) copy.emplace(name, it->second);
    }
    auto taken = take_weight_spec(copy, s);
    if (!taken.ok()) return base::err(taken.error().to_string());
    const QuantizedWeight& w = *taken;
    // No scales means a dense tensor, which has no bearing on the outcome.
    if (!w.scales) continue;
    if (w.weight.dtype() != MlxDtype::Uint32) return base::err(s.name + " has non-U32 quantized storage");
    // Biases mark a form other than MXFP4, so a tensor that has them must not claim that mode, and
    // it leaves the flag alone.
    if (w.biases) {
      if (w.mode == "mxfp4") return base::err(s.name + " has an unclassified resolved target mode");
      continue;
    }
    if (w.mode == "affine" && (w.bits != 4 || w.group_size != 32)) {
      return base::err(s.name + " has an unclassified resolved target mode");
    }
    const std::vector<int32_t> shape = w.weight.shape();
    if (shape.empty()) return base::err(s.name + " has no quantized columns");
    std::vector<int32_t> expected_scales = shape;
    // A U32 word holds eight 4-bit values, so a group of 32 spans 4 words and has one scale: a
    // weight of [256, 512] words needs scales of [256, 128].
    expected_scales.back() = shape.back() / 4;
    // The multiple-of-4 test is needed because the integer division above rounds down and would
    // hide a partial last group.
    const bool ok = w.mode == "mxfp4" && w.bits == 4 && w.group_size == 32 && w.scales->dtype() == MlxDtype::Uint8 &&
                    (shape.size() == 2 || shape.size() == 3) && shape.back() >= 1 && shape.back() % 4 == 0 &&
                    w.scales->shape() == expected_scales;
    if (!ok) return base::err(s.name + " resolves outside the admitted MXFP4 contract");
    mxfp4 = true;
  }
  // What the weights show and what the audit flag says must agree. MXFP4 without the audit fails,
  // and so does an audit with no MXFP4 tensor found.
  if (mxfp4 && audited_mxfp4) return TargetScheduleKind::Canonical;
  if (!mxfp4 && !audited_mxfp4) return TargetScheduleKind::Batched;
  return base::err(std::string("Deraz Ariz resolved target format does not match audited MXFP4 admission"));
}

base::Result<MtpVerifierSelection, std::string> parse_mtp_verifier_selection(const std::optional<std::string>& raw) {
  if (!raw) return MtpVerifierSelection::Canonical;
  const std::string_view value = base::trim_unicode_white_space(*raw);
  // Unset, empty and blank settings all mean canonical. Surrounding white space is ignored but
  // case counts: " batched " is accepted, "Batched" is an error.
  if (value.empty() || value == "canonical") return MtpVerifierSelection::Canonical;
  if (value == "batched") return MtpVerifierSelection::Batched;
  if (value == "block") return MtpVerifierSelection::Block;
  return base::err("invalid ZO_FLASH_NEXT_MTP_VERIFIER " + base::debug_quote(value) +
                   " (expected canonical, batched, or block)");
}

TargetSchedule select_target_schedule(const base::Result<TargetScheduleKind, std::string>& classified,
                                      const base::Result<MtpVerifierSelection, std::string>& selected) {
  // The classification error is reported first, so a bad setting shows up only once the weights
  // classify.
  if (!classified.ok()) return TargetSchedule::unavailable(classified.error());
  if (!selected.ok()) return TargetSchedule::unavailable(selected.error());
  // The setting can only move a model away from Canonical, and each such move logs a warning
  // because the output may then differ from direct decoding.
  if (*classified == TargetScheduleKind::Canonical && *selected == MtpVerifierSelection::Batched) {
    ZO_WARN(kScheduleLogTarget,
            "Deraz Ariz MTP uses the batched verifier: output can diverge from direct decoding at near-tied logits; "
            "no qualification is granted env=ZO_FLASH_NEXT_MTP_VERIFIER");
    return TargetSchedule::of(TargetScheduleKind::Batched);
  }
  if (*classified == TargetScheduleKind::Canonical && *selected == MtpVerifierSelection::Block) {
    ZO_WARN(kScheduleLogTarget,
            "Deraz Ariz MTP uses the block verifier: up to three drafted tokens share one target forward; a fully "
            "accepted round retains batch-rounded state and can diverge from direct decoding at near-tied logits; no "
            "qualification is granted env=ZO_FLASH_NEXT_MTP_VERIFIER");
    return TargetSchedule::of(TargetScheduleKind::Block);
  }
  // Weights classified as Batched end here with any valid setting, so asking for canonical or
  // block does not change their schedule and logs nothing.
  return TargetSchedule::of(*classified);
}

}  // namespace zo::model::qwen4_exp
