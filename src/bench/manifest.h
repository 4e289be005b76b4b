// Benchmark manifests: the JSON files that tell zo-engine-bench what to run. A scenario manifest
// describes a synthetic load by its shape (prompt length, output length, concurrency); a replay
// manifest lists timed submit and cancel events; a matrix manifest lists scenario manifests run
// one after another. Both scenario and replay manifests share one record, BenchmarkManifest.
//
// Reading rules, for every record: unknown keys are skipped with their values, a key given twice
// is "duplicate field `x`", a missing required key "missing field `x`", null is accepted only by
// the fields that may be absent, enumerations take exactly the listed spellings. Errors read
// "{description} at line L column C". Records are plain values; copies are deep.
//
//   ZO_TRY(BenchmarkManifest m, parse_benchmark_manifest(text));   // error: the reader's text
//   write_json_file(dir / "manifest.json", manifest_json(m), JsonKeyOrder::AsBuilt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sdk/backend.h"

namespace zo::bench {

enum class ManifestClass : std::uint8_t { Scenario, Replay };
enum class ReplayEventKind : std::uint8_t { Submit, Cancel };

// "scenario", "replay".
std::string_view manifest_class_label(ManifestClass c);

struct ModelManifest {
  std::string family;
  std::string revision;
  std::string quant;
  std::string tokenizer_revision;
  std::string chat_template_revision;
};

struct RuntimeFlags {
  bool prefix_cache = false;
};

// Adapter of a delegated llama.cpp backend: the command-line program, or a server's completion
// endpoint. Paths and the address are kept exactly as written.
struct LlamaCppCliAdapter {
  std::string cli_path;
  std::string model_path;
  std::vector<std::string> extra_args;
};
struct LlamaCppServerAdapter {
  std::string server_url;
};
using BackendAdapterManifest = std::variant<LlamaCppCliAdapter, LlamaCppServerAdapter>;

// "llama_cpp_cli" or "llama_cpp_server_completion".
std::string_view adapter_kind(const BackendAdapterManifest& a);

// The preset's `speculative_decode_mode` when a manifest leaves it out: "disabled".
std::string default_llama_cpp_speculative_decode_mode();

struct LlamaCppPresetManifest {
  std::string name = "safe_stepwise_server";
  std::uint32_t parallel_slots = 1;
  bool continuous_batching = false;
  std::optional<std::uint32_t> logical_batch_size;
  std::optional<std::uint32_t> physical_batch_size;
  bool cache_prompt = false;
  std::optional<std::string> slot_save_path;
  std::optional<std::string> slot_restore_path;
  std::string speculative_decode_mode = default_llama_cpp_speculative_decode_mode();
  std::optional<std::string> metrics_endpoint;
};

// The session's enumerations are read and written with their JSON names (sdk::name).
struct RuntimeManifest {
  sdk::SelectedBackend selected_backend = sdk::SelectedBackend::Mlx;
  sdk::SupportTier support_tier = sdk::SupportTier::MlxPreview;
  sdk::ResolutionPolicy resolution_policy = sdk::ResolutionPolicy::MlxOnly;
  std::optional<std::string> fallback_reason;
  std::optional<BackendAdapterManifest> backend_adapter;
  std::optional<LlamaCppPresetManifest> llama_cpp_preset;
  bool deterministic = true;  // the one boolean of the manifest that defaults to true
  std::uint32_t max_batch_tokens = 0;
  std::optional<std::uint32_t> kv_total_blocks;
  std::optional<std::string> mlx_model_artifacts_dir;  // expanded and resolved by load_manifest
  RuntimeFlags flags;
};

struct SamplingManifest {
  float temperature = 0.0f;
  float top_p = 1.0f;
  std::uint32_t top_k = 0;
  std::uint64_t seed = 0;
  bool ignore_eos = false;
};

struct ScenarioShape {
  std::uint32_t input_tokens_target = 0;
  std::uint32_t output_tokens_target = 0;
  std::uint32_t concurrency = 0;
};

struct ManifestSource {
  std::optional<std::string> dataset_id;
  std::optional<std::string> prompt_set;
};

struct ManifestChecks {
  bool expect_deterministic = false;
  bool require_prefix_reuse = false;
  bool require_no_allocator_churn_failure = false;
};

struct ReplayEventManifest {
  std::uint64_t t_ms = 0;
  ReplayEventKind type = ReplayEventKind::Submit;
  std::optional<std::string> request_id;
  std::optional<std::string> prompt_ref;
  std::optional<std::uint32_t> output_tokens_target;
  std::optional<std::string> prefix_group;
  std::optional<std::string> body_group;
};

struct BenchmarkManifest {
  std::string schema_version;  // any text; not enforced
  std::string id;
  ManifestClass manifest_class = ManifestClass::Scenario;
  std::string scenario;
  ModelManifest model;
  RuntimeManifest runtime;
  SamplingManifest sampling;
  std::optional<ScenarioShape> shape;
  std::vector<ReplayEventManifest> events;
  std::optional<ManifestSource> source;
  ManifestChecks checks;
  std::optional<std::string> notes;
};

struct BenchmarkMatrixMember {
  std::string manifest;  // relative paths are taken from the matrix manifest's directory
  std::optional<std::string> label;
};

struct BenchmarkMatrixManifest {
  std::string schema_version;
  std::string id;
  std::string matrix_class = "scenario_matrix";  // the only spelling the reader accepts
  std::vector<BenchmarkMatrixMember> members;
  std::optional<std::string> notes;
};

// Reads one JSON document as a manifest; only whitespace may follow it. The error is the reader's
// message with its position ("missing field `runtime` at line 9 column 1").
base::Result<BenchmarkManifest, std::string> parse_benchmark_manifest(std::string_view text);
base::Result<BenchmarkMatrixManifest, std::string> parse_matrix_manifest(std::string_view text);

// The manifest.json form: declaration order at every level, defaults written out, absent
// `shape`, `source` and `notes` as null (see the .cpp for the per-record omissions).
base::json::Value manifest_json(const BenchmarkManifest& m);
// matrix_manifest.json: declaration order, absent `label` and `notes` as null.
base::json::Value matrix_manifest_json(const BenchmarkMatrixManifest& m);
// The adapter and preset as object values (the same members as in manifest.json; callers that
// write them sorted get ascending key order).
base::json::Value adapter_json(const BackendAdapterManifest& a);
base::json::Value preset_json(const LlamaCppPresetManifest& p);

}  // namespace zo::bench
