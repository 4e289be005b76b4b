// `zo-engine-bench generate-manifest <model-dir> [--force] [--json] [--validate]`: writes a
// downloaded checkpoint directory's model-manifest.json (the checkpoint conversion), leaves an
// existing one alone unless --force, optionally reads it back through the native artefact
// validator, and prints a short text or a JSON summary ("zo.generate_manifest.v1").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bench/cli_error.h"

namespace zo::bench {

enum class GenerateManifestStatus : std::uint8_t { Written, AlreadyExists };

// "written" or "already_exists".
std::string_view generate_manifest_status_word(GenerateManifestStatus status);

struct GenerateManifestValidation {
  bool passed = true;  // a failed validation is an error, never a summary
};

// What the command prints, fields in their JSON order.
struct GenerateManifestSummary {
  std::string schema_version = "zo.generate_manifest.v1";
  std::string model_dir;      // the argument as given, as path text
  std::string manifest_path;  // <model_dir>/model-manifest.json, as path text
  GenerateManifestStatus status = GenerateManifestStatus::Written;
  bool manifest_present = false;  // the manifest's metadata could be read at the end of the run
  std::optional<GenerateManifestValidation> validation;

  // The JSON object, keys in field order, `validation` left out when absent.
  base::json::Value to_json() const;
  // "wrote {}\n" or "manifest already exists: {}\n", then "validated {}\n" after a validation.
  std::string text() const;
};

CliResult<void> handle_generate_manifest(const Args& args);

}  // namespace zo::bench
