#include "model/weights/weight_files.h"

#include <map>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"
#include "model/hardware/activation_dtype.h"
#include "model/weights/vision_sidecar.h"
#include "model/weights/weight_sanitize.h"

namespace zo::model {

namespace fs = std::filesystem;
namespace io = mlx_sys::io;

namespace {

constexpr const char* kFilesLogTarget = "zo_mlx::weights";

size_t cast_all(LoadedTensors& tensors, mlx_sys::MlxDtype from, mlx_sys::MlxDtype to) {
  size_t n = 0;
  for (auto& [name, a] : tensors) {
    if (a.dtype() == from) {
      a = mlx_sys::ops::astype(a, to);
      ++n;
    }
  }
  return n;
}

}  // namespace

bool mmap_weights_enabled(std::optional<std::string> raw) {
  if (!raw || raw->empty()) return false;
  if (raw->size() == 1) return (*raw)[0] != '0';
  return true;
}

LoadResult<ReadWeights> read_weight_files(const core::NativeModelArtifacts& artifacts, const FamilyFacts& family,
                                          SkipSet& skip) {
  const core::NativeModelManifest& m = artifacts.manifest;
  if (m.qwen4_exp.never_eval_ngram_at_load) {
    for (const auto& s : m.tensors) {
      if (s.role == Role::NgramEmbedding) skip.insert(s.name);
    }
  }
  ReadWeights out;
  // The reader switches follow the environment at every load.
  const bool mmap_all = skip.empty() && mmap_weights_enabled(base::env_var_now("ZO_MMAP_WEIGHTS"));
  out.used_mmap_reader = !skip.empty() || mmap_all;
  const std::set<std::string> skip_list(skip.begin(), skip.end());

  // Files in first-use order; a path is read once.
  std::map<fs::path, bool> seen;
  for (const auto& s : m.tensors) {
    if (skip.count(s.name)) continue;
    fs::path path = artifacts.root_dir / s.file;
    if (!seen.emplace(path, true).second) continue;
    base::Result<io::TensorMap> read =
        !skip.empty() ? io::load_safetensors_mmap_filtered(path.string(), io::SafetensorsFilter::Except, skip_list)
        : mmap_all    ? io::load_safetensors_mmap_filtered(path.string(), io::SafetensorsFilter::All, {})
                      : io::load_safetensors(path.string());
    if (!read.ok()) return base::err(WeightLoadError::weight_file_missing(read.error()));
    if (read->empty()) return base::err(WeightLoadError::weight_file_missing(path.string()));
    std::vector<const MlxArray*> arrays;
    arrays.reserve(read->size());
    for (const auto& [name, a] : *read) arrays.push_back(&a);
    mlx_sys::eval(arrays);
    for (auto& [name, a] : *read) out.tensors.insert_or_assign(name, std::move(a));
  }

  const std::optional<std::string> skip_sidecar = base::env_var_now("ZO_MLX_SKIP_VISION_SIDECAR");
  if (!(skip_sidecar && fastpath::parse_bool_value(*skip_sidecar))) {
    ZO_RETURN_IF_ERROR(load_vision_sidecar(artifacts.root_dir, out.tensors));
  }
  if (auto text = base::read_file((artifacts.root_dir / "config.json").string()); text.ok()) {
    if (auto doc = base::json::parse(*text); doc.ok()) out.config = std::move(doc).value();
  }
  sanitize_loaded_tensors(m.weight_sanitize, family, m.tensors, out.tensors);
  const core::FamilyTraits& traits_ignoring_case = family.traits_ignoring_case_for(m.model_family);
  normalize_f32_pack_to_bf16(m, traits_ignoring_case, out.tensors);
  normalize_activation_dtype(traits_ignoring_case, out.tensors);
  return out;
}

void normalize_f32_pack_to_bf16(const core::NativeModelManifest& m, const core::FamilyTraits& traits_ignoring_case,
                                LoadedTensors& tensors) {
  if (traits_ignoring_case.prefill_tuning != core::PrefillTuning::QwenHybrid) return;
  bool quantized = false;
  for (const auto& s : m.tensors) quantized = quantized || s.quantization.has_value();
  if (!quantized || !fastpath::f32_pack_bf16_normalize_enabled()) return;
  size_t casted = cast_all(tensors, mlx_sys::MlxDtype::Float32, mlx_sys::MlxDtype::Bfloat16);
  if (casted > 0) {
    ZO_INFO(kFilesLogTarget,
            "normalized F32 pack tensors to BF16 (ZO_MLX_F32_PACK_BF16_NORMALIZE=0 restores) casted={}", casted);
  }
}

void normalize_activation_dtype(const core::FamilyTraits& traits_ignoring_case, LoadedTensors& tensors) {
  if (!hardware::activation_dtype_policy_applies(traits_ignoring_case)) return;
  if (hardware::activation_dtype_for_family(traits_ignoring_case) != mlx_sys::MlxDtype::Float16) return;
  size_t casted = cast_all(tensors, mlx_sys::MlxDtype::Bfloat16, mlx_sys::MlxDtype::Float16);
  if (casted > 0)
    ZO_INFO(kFilesLogTarget, "cast BF16 pack tensors to Float16 (ZO_MLX_ACTIVATION_DTYPE) casted={}", casted);
}

}  // namespace zo::model
