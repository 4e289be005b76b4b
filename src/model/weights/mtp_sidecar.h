// The Qwen-style MTP sidecar: `mtp.safetensors` beside the model, its runtime description
// `korve_runtime.json`, and the draft policy derived from both and from the environment.
//
// load_mtp_sidecar runs once per model load, before the head is bound (mtp_weights.h): it loads
// the sidecar, renames "language_model.mtp.*" entries into the "mtp." namespace, merges the
// tensors into the loader's map and returns the policy (drafting depth, draft sampling, bits
// hint, draft LM-head requantisation and norm layout). Nothing here fails a load: every problem
// yields the empty policy (depth 0), so the model runs without MTP.
//
//   MtpSidecarPolicy p = load_mtp_sidecar(art.root_dir, tensors, art.manifest);
//   if (p.depth > 0) ... bind the head ...
//
// The switches ZO_MLX_SKIP_MTP_SIDECAR, ZO_MLX_MTP_MAX_DEPTH, ZO_MLX_MTP_USE_RUNTIME_DRAFT_LM_HEAD,
// ZO_MLX_MTP_DRAFT_LM_HEAD_BITS and ZO_MLX_MTP_DRAFT_LM_HEAD_GROUP_SIZE are read at each call;
// ZO_MLX_MTP_DRAFT_TEMPERATURE once per process. Runs on the model-loading thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "core/engine/sampling_settings.h"
#include "core/manifest/manifest.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

// The convention of the sidecar's norm weights: raw checkpoint deltas (scale 1 + w), ready
// multipliers, or nothing usable declared (the head binding detects it from the weights).
enum class MtpNormLayout : std::uint8_t { RawHfDelta = 0, MlxMultiplier = 1, Undeclared = 2 };

// A requested affine re-quantisation of the LM head used for drafting.
struct DraftLmHeadSpec {
  std::int32_t bits = 4;         // 2, 3, 4, 5, 6 or 8
  std::int32_t group_size = 64;  // 32, 64 or 128
  bool operator==(const DraftLmHeadSpec&) const = default;
};

struct MtpSidecarPolicy {
  core::SamplingSettings draft_sampling = empty_draft_sampling();
  std::optional<std::uint32_t> bits_hint;
  std::size_t depth = 0;  // 0: no head
  std::optional<DraftLmHeadSpec> draft_lm_head_spec;
  MtpNormLayout norm_layout = MtpNormLayout::Undeclared;

  // temperature 0.7, top_p 0.95, top_k 20; every other member neutral (n-gram window 128).
  static core::SamplingSettings empty_draft_sampling();
};

// The draft sampler of a runtime description's "recommended_draft_sampler" (temperature 0.7,
// top_k 20, top_p 0.95 for whatever is absent or of the wrong JSON kind).
core::SamplingSettings recommended_draft_sampler(const base::json::Value& description);
// "mtp_depth_max" as a non-negative integer; 1 when absent or of the wrong kind.
std::size_t runtime_depth_max(const base::json::Value& description);

MtpSidecarPolicy load_mtp_sidecar(const std::filesystem::path& dir, LoadedTensors& tensors,
                                  const core::NativeModelManifest& manifest);

// "mtp_sidecar_bits" (2, 4, 6, 8 or 16), else a guess from the "mtp_sidecar" text (8 for
// "INT8"/"8BIT" in any case, else 4); none when the description is not an object or has neither.
std::optional<std::uint32_t> parse_mtp_sidecar_bits_hint(const base::json::Value& description);
// min(ZO_MLX_MTP_MAX_DEPTH, depth) when the switch trims to an unsigned decimal; else depth.
std::size_t apply_mtp_max_depth_cap(std::size_t depth);
// The cap when ZO_MLX_MTP_MAX_DEPTH is set; else the throughput-MTP depth when that switch is on
// and depth > 0; else depth.
std::size_t apply_mtp_depth_policy(std::size_t depth);
// ZO_MLX_MTP_USE_RUNTIME_DRAFT_LM_HEAD set to anything but exactly "0".
bool runtime_draft_lm_head_spec_enabled();
std::optional<DraftLmHeadSpec> draft_lm_head_spec_from_env();
std::optional<DraftLmHeadSpec> draft_lm_head_spec_from_runtime(const base::json::Value& description);

// The identity of a file used to notice that it changed: device, inode, size and the
// modification and status-change times (nanoseconds).
struct SidecarFileSnapshot {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};
std::optional<SidecarFileSnapshot> sidecar_file_snapshot(const std::filesystem::path& path);
// Only a declared RawHfDelta can be overridden by the provenance check; then the file must not
// have changed between the two snapshots (an absent snapshot counts as a change).
bool mtp_sidecar_verification_is_stale(MtpNormLayout declared, const std::optional<SidecarFileSnapshot>& before,
                                       const std::optional<SidecarFileSnapshot>& after);

// "mtp_norm_layout" of the description: "raw_hf_delta" / "mlx_multiplier" exactly; another text
// warns and gives Undeclared, a non-string gives Undeclared silently.
MtpNormLayout parse_mtp_norm_layout(const base::json::Value& description);
// The declared layout, except that a declared "raw_hf_delta" becomes MlxMultiplier when the
// provenance manifest and the sidecar's SHA-256 prove it is the one known export whose norms
// already are multipliers.
MtpNormLayout resolve_mtp_norm_layout(const std::filesystem::path& dir, const base::json::Value& description);

// The known export whose declared layout is corrected. The table is empty in this build (no
// export is configured), so every manifest falls through to the declared layout; tests install
// an identity of their own.
struct KnownMtpExport {
  std::uint64_t tensor_count = 0;
  std::string source_architecture;
  std::uint64_t sidecar_size = 0;
  std::string model_id_a, revision_a, model_id_b, revision_b;
  std::string sha256;  // 64 lower-case hexadecimal characters
};
// Test hook: the export identity to correct (nullopt: none).
void set_known_mtp_export_for_testing(std::optional<KnownMtpExport> identity);

}  // namespace zo::model
