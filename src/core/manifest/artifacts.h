// Opening a native model directory: NativeModelArtifacts::from_dir reads `model-manifest.json`,
// parses it, has it validated against the directory and keeps the manifest with the directory.
// Every failure on that road is one NativeModelError whose display text reaches users unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"
#include "core/manifest/blocks.h"
#include "core/manifest/manifest.h"

namespace zo::core {

inline constexpr const char* kNativeManifestFileName = "model-manifest.json";

struct NativeModelError {
  enum class Kind : std::uint8_t { ReadManifest, ParseManifest, InvalidManifest, AutoConvert };

  Kind kind = Kind::InvalidManifest;
  // ReadManifest/ParseManifest: the manifest file; AutoConvert: the model directory.
  std::filesystem::path path;
  // ReadManifest: the I/O error ("No such file or directory (os error 2)") with its code;
  // ParseManifest: the JSON reader's error text with line and column;
  // AutoConvert: the conversion error's text.
  std::string source;
  std::error_code io_error;
  // InvalidManifest: the failed check's message.
  std::string message;

  static NativeModelError read_manifest(std::filesystem::path path, std::error_code error);
  static NativeModelError parse_manifest(std::filesystem::path path, std::string reader_error);
  static NativeModelError invalid_manifest(std::string message);
  static NativeModelError auto_convert(std::filesystem::path model_dir, std::string error);

  // True for a ReadManifest whose I/O error is "not found" (the one case in which a session may
  // generate a manifest from the checkpoint instead).
  bool is_manifest_not_found() const;

  // "failed to read native model manifest {path}: {error}" and the like.
  std::string to_string() const;
  // "ReadManifest { path: \"/m/model-manifest.json\", source: \"...\" }", "InvalidManifest { message: \"...\" }".
  std::string debug_string() const;
};

// The fields of a manifest that session and benchmark reports show.
struct NativeModelArtifactsSummary {
  std::string model_family;
  NativeTensorFormat tensor_format = NativeTensorFormat::Safetensors;
  std::optional<NativeSourceQuantization> source_quantization;
  NativeRuntimeStatus runtime_status;
  std::uint32_t layer_count = 0;
  std::uint32_t tensor_count = 0;
  bool tie_word_embeddings = false;
  bool is_moe = false;               // the moe block has a non-zero expert count
  bool is_hybrid_attention = false;  // the linear-attention block is enabled
  std::optional<std::uint32_t> hybrid_full_attention_interval;
  std::optional<std::uint32_t> mla_kv_latent_dim;   // mla_attention.kv_lora_rank
  std::optional<std::uint32_t> moe_active_experts;  // moe.experts_per_token for MoE models

  bool operator==(const NativeModelArtifactsSummary&) const = default;
};

// A loaded, validated model description. Read-only after loading.
struct NativeModelArtifacts {
  NativeModelManifest manifest;
  std::filesystem::path root_dir;  // as the caller gave it: not made absolute, links unresolved

  // Reads, parses and validates `dir`/model-manifest.json. Blocking; reads the file again on
  // every call. On failure nothing is returned but the error, and nothing is written.
  static base::Result<NativeModelArtifacts, NativeModelError> from_dir(const std::filesystem::path& dir);

  // The report view. For the family "qwen4_exp" the returned status (not the manifest) is
  // rewritten: the legacy target note is replaced, and blockers that all say the native trunk is
  // not implemented are cleared under an audited-admission note. Never fails.
  NativeModelArtifactsSummary summary() const;

  // The registered traits of the manifest's family (the default traits for an unknown family).
  const FamilyTraits& traits() const;
};

// Writes the manifest's pretty text as `dir`/model-manifest.json, replacing an existing file
// atomically (temporary file, sync, rename). Fails with the writer's message (a tensor path
// that is not UTF-8) or "failed to write native model manifest {path}: {os error}".
base::Result<void, std::string> write_manifest(const std::filesystem::path& dir, const NativeModelManifest& manifest);

// Whisper checks used by the Whisper validation (the configuration-integer check is
// whisper_positive_config_u32 in manifest_json.h, next to the JSON value type):
// The first entry named `name` must have exactly `expected` as its shape; else InvalidManifest
// "Whisper manifest is missing tensor {}" or "Whisper tensor {} shape [..], expected [..]".
base::Result<void, NativeModelError> check_whisper_tensor_shape(const std::vector<NativeTensorSpec>& tensors,
                                                                std::string_view name,
                                                                const std::vector<std::uint64_t>& expected);

// "[384, 80, 3]".
std::string format_shape(const std::vector<std::uint64_t>& shape);

}  // namespace zo::core
