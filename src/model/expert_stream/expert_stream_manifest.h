// The expert-stream plan of a mixture-of-experts pack: which expert stacks stream from disk.
//
// The plan comes from `zo_expert_stream.json` in the model directory (schema
// "zoquant.expert-stream.v1", mode "layer-stack"), validated by `parse`, or, when the file is
// absent, is inferred from the native manifest's expert tensors. Shared read-only once loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "core/manifest/tensor_spec.h"
#include "model/weights/expert_stream_error.h"

namespace zo::model {

inline constexpr const char* kExpertStreamSchema = "zoquant.expert-stream.v1";

enum class ExpertProj : uint8_t { GateUp, Gate, Up, Down };
// "gate_up", "gate", "up", "down".
std::string_view expert_proj_text(ExpertProj proj);
std::optional<ExpertProj> expert_proj_from_text(std::string_view text);

struct ExpertStreamTensor {
  std::string name;  // the weight tensor; companions replace ".weight" by ".scales" etc.
  std::string file;  // relative to the model directory
  uint32_t layer = 0;
  std::string proj;                       // as written in the file
  std::optional<ExpertProj> parsed_proj;  // set by validation and by inference
  uint32_t bits = 0;
  uint32_t group_size = 0;
  uint32_t expert_axis = 0;
  uint32_t num_experts = 0;

  bool operator==(const ExpertStreamTensor&) const = default;
};

struct ExpertStreamManifest {
  std::string schema_version;
  std::string mode;
  std::string generated_by;
  bool required = false;
  uint32_t num_experts = 0;
  uint32_t experts_per_tok = 0;
  uint64_t estimated_full_resident_bytes = 0;
  uint64_t estimated_resident_bytes = 0;
  uint64_t estimated_max_layer_expert_bytes = 0;
  std::vector<std::string> resident_roles;
  std::vector<std::string> streamed_roles;
  std::vector<ExpertStreamTensor> tensors;

  // Absent when the file does not exist; InvalidManifest "read {path}: {error}" for any other
  // read failure; otherwise `parse` of its bytes.
  static base::Result<std::optional<ExpertStreamManifest>, ExpertStreamError> read_from_dir(
      const std::filesystem::path& dir);
  // Reads and validates one plan document (InvalidManifest with the first failed rule).
  static base::Result<ExpertStreamManifest, ExpertStreamError> parse(std::string_view bytes);

  bool operator==(const ExpertStreamManifest&) const = default;
};

// A plan from the manifest's expert tensors (roles ffn_gate_exps, ffn_up_exps,
// ffn_gate_up_exps_packed, ffn_down_exps); ManifestMissing when there are none.
base::Result<ExpertStreamManifest, ExpertStreamError> infer_layer_stack_manifest(
    std::span<const core::NativeTensorSpec> tensors, uint32_t experts_per_tok);

// Whether a tensor name is a quantised weight's companion: it ends in ".scales", ".biases" or
// ".bias".
bool is_quantization_companion(std::string_view name);

// Every plan tensor name and its ".scales", ".biases" and ".bias" companions.
std::unordered_set<std::string> streamed_skip_names(std::span<const ExpertStreamTensor> tensors);

}  // namespace zo::model
