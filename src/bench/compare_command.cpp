/*
 * Compares two finished runs, or two matrices of runs, and writes the outcome to a new directory
 * under the output root. Both handlers read the same flags, check the paths and call a writer that
 * loads the JSON documents of each side. A writer creates its result directory only after the two
 * sides agree on the fields that make their numbers comparable. The matrix writer pairs members by
 * manifest id, runs the single-run writer on each pair and reads its regression.json back for the
 * roll-up. The first error ends the whole command.
 */
#include "bench/compare_command.h"

#include <array>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "bench/artifact_files.h"
#include "bench/compare_json.h"
#include "bench/flags.h"
#include "bench/json_io.h"
#include "bench/regression_report.h"
#include "bench/run_artifacts.h"

namespace zo::bench {

namespace {

using base::json::Value;
namespace fs = std::filesystem;

// Flags followed by a value and flags that stand alone are listed apart. A flag read in
// read_compare_flags must also be listed here, or it is refused as unknown before it is read.
constexpr std::array<std::string_view, 3> kCompareValueFlags = {"--baseline", "--candidate", "--output-root"};
constexpr std::array<std::string_view, 1> kCompareSwitches = {"--json"};

// A path may hold bytes that are not valid UTF-8, while JSON and messages need text. The result is
// for display only: after a lossy conversion it may no longer name the same file.
std::string compare_shown(const fs::path& p) { return base::utf8_lossy(p.string()); }

// The flags of compare and matrix-compare, which take the same three paths and --json.
struct ComparedPaths {
  fs::path baseline;
  fs::path candidate;
  fs::path output_root;
  bool json = false;
};
// Unknown flags are rejected first, so a misspelt --baseline is reported as unknown rather than as
// missing. The required flags are then checked in a fixed order, and the first one absent is the
// one reported.
CliResult<ComparedPaths> read_compare_flags(std::string_view command, const Args& args) {
  ZO_RETURN_IF_ERROR(reject_unknown_flags(command, args, kCompareValueFlags, kCompareSwitches));
  ComparedPaths p;
  ZO_TRY(p.baseline, required_flag(args, "--baseline"));
  ZO_TRY(p.candidate, required_flag(args, "--candidate"));
  ZO_TRY(p.output_root, required_flag(args, "--output-root"));
  p.json = has_flag(args, "--json");
  return p;
}

// Calls f with the keys of a dotted path (one to four keys; no key holds a dot).
template <class F>
CliResult<void> with_dotted_path(std::string_view dotted, F&& f) {
  // The keys are views into the caller's text, not copies, so they are valid only while that text
  // lives. The tables below hold string literals, which last for the whole program.
  std::array<std::string_view, 4> keys;
  size_t n = 0;
  // "runtime.host.os" gives "runtime", "host" and then "os", where no dot is left and the loop
  // ends with n = 3. The loop also stops at four keys, so a fifth would be dropped and the check
  // would look at the parent instead. Keep table paths to four keys.
  while (n < keys.size()) {
    const size_t dot = dotted.find('.');
    keys[n++] = dotted.substr(0, dot);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  // A braced list has its length fixed in the source, hence one case for each number of keys. The
  // loop runs at least once, so n is from 1 to 4 and the default case means four.
  switch (n) {
    case 1: return f(JsonPath{keys[0]});
    case 2: return f(JsonPath{keys[0], keys[1]});
    case 3: return f(JsonPath{keys[0], keys[1], keys[2]});
    default: return f(JsonPath{keys[0], keys[1], keys[2], keys[3]});
  }
}

// The field must be present on both sides and equal; absence from both is still an error.
CliResult<void> check_required(const Value& b, const Value& c, std::string_view dotted) {
  return with_dotted_path(dotted, [&](JsonPath path) { return validate_matching_json_field(b, c, path); });
}
// Absence from both sides passes, but a field recorded on one side only is a mismatch.
CliResult<void> check_optional(const Value& b, const Value& c, std::string_view dotted) {
  return with_dotted_path(dotted, [&](JsonPath path) { return validate_matching_optional_json_field(b, c, path); });
}

// The manifest fields two compared runs must share, in checking order; false marks an optional
// field (absent in both, or equal).
constexpr std::array<std::pair<std::string_view, bool>, 16> kManifestContract = {{
    {"schema_version", true},
    {"id", true},
    {"class", true},
    {"scenario", true},
    {"model", true},
    {"sampling", true},
    {"checks", true},
    {"source", false},
    {"runtime.selected_backend", true},
    {"runtime.support_tier", true},
    {"runtime.resolution_policy", true},
    {"runtime.deterministic", true},
    {"runtime.fallback_reason", false},
    {"runtime.backend_adapter", false},
    {"runtime.llama_cpp_preset", false},
    {"runtime.mlx_model_artifacts_dir", false},
}};

// The recorded environment fields two compared runs must share.
constexpr std::array<std::string_view, 27> kEnvironmentRequired = {
    "schema_version",
    "machine.arch",
    "machine.system_model",
    "machine.soc",
    "machine.memory_bytes",
    "software.os_family",
    "software.os_version",
    "software.os_build",
    "software.kernel_release",
    "software.metal_driver",
    "software.tool_mode",
    "runtime.selected_backend",
    "runtime.support_tier",
    "runtime.resolution_policy",
    "runtime.host.os",
    "runtime.host.arch",
    "runtime.host.supported_mlx_runtime",
    "runtime.host.unsupported_host_override_active",
    "runtime.metal_toolchain.fully_available",
    "runtime.metal_toolchain.metal.available",
    "runtime.metal_toolchain.metallib.available",
    "runtime.metal_toolchain.metal_ar.available",
    "route.prefix_cache_path",
    "route.prefix_cache_evidence",
    "route.prefix_reuse_provenance",
    "benchmark.schema_family",
    "benchmark.subcommand",
};
// Facts that not every run records. The array's length is part of its type: with too few entries
// the rest would be empty paths, which the optional check passes unnoticed, so change the number
// together with the list.
constexpr std::array<std::string_view, 41> kEnvironmentOptional = {
    "runtime.host.detected_soc",
    "runtime.metal_toolchain.metal.version",
    "runtime.metal_toolchain.metallib.version",
    "runtime.metal_toolchain.metal_ar.version",
    "runtime.fallback_reason",
    "runtime.backend_adapter",
    "runtime.llama_cpp_preset",
    "runtime.mlx_runtime.runner",
    "runtime.mlx_runtime.artifacts_source",
    "runtime.mlx_model.artifacts_source",
    "runtime.mlx_model.model_family",
    "runtime.mlx_model.tensor_format",
    "runtime.mlx_model.layer_count",
    "runtime.mlx_model.tensor_count",
    "runtime.mlx_model.tie_word_embeddings",
    "runtime.mlx_model.bindings_prepared",
    "runtime.mlx_model.buffers_bound",
    "runtime.mlx_model.buffer_count",
    "runtime.mlx_model.buffer_bytes",
    "route.execution_semantics",
    "route.metal_numeric_scaffold_only",
    "route.metal_complete_model_forward_supported",
    "route.metal_real_model_forward",
    "route.metal_model_conditioned_inputs",
    "route.mlx_metal_prefix_layers_attention",
    "route.metal_prefix_layers_cpu_reference",
    "route.mlx_metal_prefix_dispatch_count",
    "route.metal_prefix_cpu_reference_dispatch_count",
    "route.metal_direct_decode_tokens",
    "route.metal_direct_decode_model_bound_ffn",
    "route.metal_real_model_tensor_inputs",
    "route.metal_model_artifacts_validated",
    "route.mlx_metal_projection_f32_binding_count",
    "route.mlx_metal_projection_f16_binding_count",
    "route.mlx_metal_projection_bf16_binding_count",
    "route.mlx_metal_projection_unsupported_binding_count",
    "route.mlx_metal_rms_norm_f32_binding_count",
    "route.mlx_metal_rms_norm_f16_binding_count",
    "route.mlx_metal_rms_norm_bf16_binding_count",
    "route.mlx_metal_rms_norm_unsupported_binding_count",
    "route.backend_reported_cached_prompt_tokens",
};

// Confirms that both runs were asked to do the same work. The table covers what the run classes
// share; the workload itself sits under a key that depends on the class.
CliResult<void> validate_manifest_contract(const Value& b, const Value& c) {
  // The first difference ends the check, so the table's order decides which field the user hears
  // about. An id mismatch is reported before a differing model, for example.
  for (const auto& [path, required] : kManifestContract) {
    ZO_RETURN_IF_ERROR(required ? check_required(b, c, path) : check_optional(b, c, path));
  }
  // The table has already shown that class is equal on both sides, so the baseline's value speaks
  // for both. This read still fails when the shared value is not a string.
  ZO_TRY(const std::string manifest_class, nested_string(b, {"class"}));
  // A replay is defined by its events and a scenario by its shape. Other classes are refused,
  // because their workload would otherwise go unchecked.
  if (manifest_class == "replay") return check_required(b, c, "events");
  if (manifest_class == "scenario") return check_required(b, c, "shape");
  return base::err(CliError::contract("unsupported manifest class for compare validation: " + manifest_class));
}

// Confirms that both runs took place under the same conditions, such as machine, system software
// and route. Required fields go first, so a missing one is reported before an optional difference.
CliResult<void> validate_environment_contract(const Value& b, const Value& c) {
  for (std::string_view path : kEnvironmentRequired) ZO_RETURN_IF_ERROR(check_required(b, c, path));
  for (std::string_view path : kEnvironmentOptional) ZO_RETURN_IF_ERROR(check_optional(b, c, path));
  return {};
}

// Writes a Markdown page as `name` inside `dir`; Runtime "failed to write {what} in {dir}: {error}".
// Like every artefact file it goes to a temporary name and is renamed over the target, so an
// interrupted write never leaves half a page beside complete JSON files.
CliResult<void> write_page(const fs::path& dir, std::string_view name, std::string_view what, const std::string& text) {
  if (auto w = base::write_file_atomic((dir / name).string(), text); !w.ok()) {
    return base::err(CliError::runtime("failed to write " + std::string(what) + " in " + compare_shown(dir) + ": " +
                                       w.error().message));
  }
  return {};
}

}  // namespace

// Writes one comparison and returns its directory. It checks the contracts itself rather than
// relying on handle_compare, because the matrix writer calls it directly for its members.
CliResult<fs::path> write_compare_artifacts(const fs::path& baseline, const fs::path& candidate,
                                            const fs::path& output_root) {
  ZO_TRY(const Value baseline_manifest, load_json_value(baseline / "manifest.json"));
  ZO_TRY(const Value candidate_manifest, load_json_value(candidate / "manifest.json"));
  // Checked before the environments are loaded, so runs of different manifests are reported as
  // such even when an environment file is missing.
  ZO_RETURN_IF_ERROR(validate_manifest_contract(baseline_manifest, candidate_manifest));
  ZO_TRY(const Value baseline_environment, load_json_value(baseline / "environment.json"));
  ZO_TRY(const Value candidate_environment, load_json_value(candidate / "environment.json"));
  ZO_RETURN_IF_ERROR(validate_environment_contract(baseline_environment, candidate_environment));
  // Looked for only on the baseline side. A plain run directory has no such file and is still a
  // valid baseline; one published by the baseline command has it, and the report and page then
  // receive it.
  ZO_TRY(const std::optional<Value> trusted, load_optional_json_value(baseline / "trusted_baseline.json"));
  ZO_TRY(const Value baseline_metrics, load_json_value(baseline / "metrics.json"));
  ZO_TRY(const Value candidate_metrics, load_json_value(candidate / "metrics.json"));

  // The contract check compared the ids but did not require text, so the type is tested here. An
  // id that is not a string falls back to "compare" in the directory name.
  const Value* id = json_at_path(baseline_manifest, {"id"});
  // Created only now, after the inputs have loaded and both contracts have passed, so a refused
  // pair leaves no result directory behind.
  ZO_TRY(const ResultDir dir, create_unique_result_dir(output_root, "compare",
                                                       id != nullptr && id->is_string() ? id->as_string() : "compare"));
  // Points into the optional above, which lives until the function returns. Null tells the two
  // builders that the baseline is not a published one.
  const Value* trusted_doc = trusted ? &*trusted : nullptr;
  ZO_TRY(const Value report, build_regression_json(baseline_metrics, candidate_metrics, baseline_environment,
                                                   candidate_environment, trusted_doc));
  // Both metrics documents are stored beside the report, so the result can be read without the
  // source directories.
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "baseline.json", baseline_metrics));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "candidate.json", candidate_metrics));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "regression.json", report));
  ZO_RETURN_IF_ERROR(
      write_page(dir.path, "comparison.md", "comparison.md",
                 build_compare_summary_markdown(baseline_metrics, candidate_metrics, report, trusted_doc)));
  return dir.path;
}

// Both inputs are checked before the output root is touched. A wrong path or the directory of a
// failed run is therefore refused first.
CliResult<void> handle_compare(const Args& args) {
  ZO_TRY(const ComparedPaths p, read_compare_flags("compare", args));
  ZO_RETURN_IF_ERROR(require_existing_path(p.baseline));
  ZO_RETURN_IF_ERROR(require_existing_path(p.candidate));
  ZO_RETURN_IF_ERROR(reject_contract_failure_artifact_dir(p.baseline, "baseline"));
  ZO_RETURN_IF_ERROR(reject_contract_failure_artifact_dir(p.candidate, "candidate"));
  ZO_RETURN_IF_ERROR(ensure_output_root(p.output_root));
  ZO_TRY(const fs::path dir, write_compare_artifacts(p.baseline, p.candidate, p.output_root));
  return print_benchmark_artifact_summary(
      BenchmarkArtifactSummary::comparison("compare", p.baseline, p.candidate, p.output_root, dir), p.json);
}

namespace {

// A value of another type counts as absent: a run_id of 7 gives the fallback, not "7".
std::string text_or(const Value& doc, std::string_view key, std::string_view fallback) {
  const Value* v = json_at_path(doc, {key});
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

// The matrix run's status gate: "ok" or a Contract error naming the side and its status.
CliResult<void> require_ok_matrix(const Value& matrix, std::string_view side) {
  // A matrix without a status reads as "unknown" and is refused like a failed one, so success has
  // to be stated, not assumed.
  const std::string status = text_or(matrix, "status", "unknown");
  if (status == "ok") return {};
  return base::err(CliError::contract("matrix compare requires successful matrix execution artifacts; " +
                                      std::string(side) + " status is " + status));
}

}  // namespace

// Indexes copies of the members by manifest id, so the two matrices can be paired whatever order
// their arrays have. The map is sorted, so members are later compared and reported in id order. An
// empty array is accepted and gives an empty index.
CliResult<std::map<std::string, Value, std::less<>>> matrix_members_by_manifest_id(const Value& matrix) {
  const Value* members = json_at_path(matrix, {"members"});
  if (members == nullptr || !members->is_array()) {
    return base::err(CliError::contract("matrix result missing members array"));
  }
  std::map<std::string, Value, std::less<>> index;
  for (const Value& member : members->items()) {
    const Value* id = json_at_path(member, {"manifest_id"});
    if (id == nullptr || !id->is_string()) {
      return base::err(CliError::contract("matrix result member missing manifest_id"));
    }
    // emplace leaves the first entry in place and reports false when the id is already there.
    // Without this error the second member would vanish from the comparison.
    if (!index.emplace(id->as_string(), member).second) {
      return base::err(CliError::contract("matrix result contains duplicate manifest_id=" + id->as_string()));
    }
  }
  return index;
}

// Condenses one member's regression report into a roll-up row. Descriptive fields have fallbacks,
// but the four deltas are required, because a made-up number would look like a measurement.
CliResult<MatrixCompareMemberResult> build_matrix_compare_member_result(const Value& baseline_member,
                                                                        const std::string& manifest_id,
                                                                        const fs::path& compare_dir,
                                                                        const Value& report) {
  MatrixCompareMemberResult r;
  // The label comes from the baseline side only; a member without a text label is shown by its
  // manifest id.
  r.label = text_or(baseline_member, "label", manifest_id);
  r.manifest_id = manifest_id;
  r.compare_result_dir = compare_dir;
  r.compare_mode = explicit_or_inferred_compare_mode(report);
  r.tool_mode = explicit_or_inferred_tool_mode(report, {"summary", "tool_mode"}, "engine_bringup_runtime");
  r.execution_semantics = string_at_path_or_unknown(report, {"summary", "execution_semantics"});
  r.selected_backend = string_at_path_or_unknown(report, {"summary", "selected_backend"});
  r.support_tier = string_at_path_or_unknown(report, {"summary", "support_tier"});
  r.resolution_policy = string_at_path_or_unknown(report, {"summary", "resolution_policy"});
  // Pairs each report key with the field it fills. The pointers refer to the local r and are used
  // only in the loop below, before r is returned.
  const std::pair<const char*, double*> deltas[] = {{"ttft_ms_pct", &r.ttft_ms_pct},
                                                    {"decode_tok_s_pct", &r.decode_tok_s_pct},
                                                    {"memory_peak_mb_pct", &r.memory_peak_mb_pct},
                                                    {"prefix_hit_rate_pct", &r.prefix_hit_rate_pct}};
  for (const auto& [key, slot] : deltas) {
    // The error names both the member and the key, for example "matrix compare member base missing
    // ttft_ms_pct", since one matrix produces many reports.
    const std::optional<double> d = finite_number_at_path(report, {"comparison", key});
    if (!d) return base::err(CliError::contract("matrix compare member " + manifest_id + " missing " + key));
    *slot = *d;
  }
  return r;
}

// Builds the machine-readable roll-up. Rows keep the order of the members passed in, and at each
// level the keys are set in alphabetical order, which new keys should follow.
Value build_matrix_regression_json(const std::string& matrix_id, const fs::path& baseline_dir,
                                   const fs::path& candidate_dir, const Value& baseline_matrix,
                                   const Value& candidate_matrix,
                                   const std::vector<MatrixCompareMemberResult>& members) {
  Value list = Value::array();
  for (const MatrixCompareMemberResult& m : members) {
    Value comparison = Value::object();
    comparison.set("decode_tok_s_pct", m.decode_tok_s_pct);
    comparison.set("memory_peak_mb_pct", m.memory_peak_mb_pct);
    comparison.set("prefix_hit_rate_pct", m.prefix_hit_rate_pct);
    comparison.set("ttft_ms_pct", m.ttft_ms_pct);
    Value v = Value::object();
    v.set("compare_mode", m.compare_mode);
    v.set("compare_result_dir", compare_shown(m.compare_result_dir));
    v.set("comparison", std::move(comparison));
    v.set("execution_semantics", m.execution_semantics);
    v.set("label", m.label);
    v.set("manifest_id", m.manifest_id);
    v.set("resolution_policy", m.resolution_policy);
    v.set("selected_backend", m.selected_backend);
    v.set("support_tier", m.support_tier);
    v.set("tool_mode", m.tool_mode);
    list.push_back(std::move(v));
  }
  // A run_id that is present is copied with its JSON type, and the fallback serves only when it is
  // absent. The Markdown page uses text_or instead: a run_id of 7 stays 7 here but appears there
  // as the fallback word.
  const auto run_id = [](const Value& matrix, const char* fallback) {
    const Value* v = json_at_path(matrix, {"run_id"});
    return v != nullptr ? *v : Value(fallback);
  };
  Value summary = Value::object();
  // size_t and std::uint64_t are distinct types on some platforms; the cast hands over the
  // fixed-width one.
  summary.set("member_count", static_cast<std::uint64_t>(members.size()));
  // A constant, whatever the deltas say: this document gives no verdict of pass or fail.
  summary.set("requires_human_review", true);
  Value out = Value::object();
  out.set("baseline_dir", compare_shown(baseline_dir));
  out.set("baseline_matrix_run_id", run_id(baseline_matrix, "baseline"));
  out.set("candidate_dir", compare_shown(candidate_dir));
  out.set("candidate_matrix_run_id", run_id(candidate_matrix, "candidate"));
  out.set("id", matrix_id);
  out.set("members", std::move(list));
  out.set("schema_version", "zo.engine_bench.matrix_regression.v1");
  out.set("summary", std::move(summary));
  return out;
}

// Builds the page for human readers from the same rows as the JSON roll-up, with percentages cut
// to two decimals. The exact figures are in matrix_regression.json.
std::string build_matrix_compare_summary_markdown(const std::string& matrix_id, const Value& baseline_matrix,
                                                  const Value& candidate_matrix,
                                                  const std::vector<MatrixCompareMemberResult>& members) {
  std::string out = "# Benchmark Matrix Compare\n\n";
  out += "- id: `" + matrix_id + "`\n";
  out += "- baseline_matrix_run_id: `" + text_or(baseline_matrix, "run_id", "baseline") + "`\n";
  out += "- candidate_matrix_run_id: `" + text_or(candidate_matrix, "run_id", "candidate") + "`\n";
  out += "- member_count: `" + std::to_string(members.size()) + "`\n\n";
  out += "| Label | Mode | TTFT % | Decode tok/s % | Memory peak MB % | Prefix hit rate % |\n";
  out += "| --- | --- | ---: | ---: | ---: | ---: |\n";
  for (const MatrixCompareMemberResult& m : members) {
    // The six cells follow the order of the header, so a new column means changing the header, the
    // alignment row and this line together.
    out += "| " + m.label + " | " + m.compare_mode + " | " + two_decimals(m.ttft_ms_pct) + " | " +
           two_decimals(m.decode_tok_s_pct) + " | " + two_decimals(m.memory_peak_mb_pct) + " | " +
           two_decimals(m.prefix_hit_rate_pct) + " |\n";
    out += "compare_result_dir: `" + compare_shown(m.compare_result_dir) + "`\n";
  }
  // The closing note ends without a line feed, so text appended after it would continue the same
  // line.
  out +=
      "\nThis summary is the frozen matrix regression roll-up. Read per-member compare artifacts before drawing "
      "performance conclusions.";
  return out;
}

// Compares two matrices member by member. Identity, status and membership are settled before
// anything is written; after that, each pair goes through the full single-run comparison.
CliResult<fs::path> write_matrix_compare_artifacts(const fs::path& baseline, const fs::path& candidate,
                                                   const fs::path& output_root) {
  ZO_TRY(const Value baseline_matrix, load_json_value(baseline / "matrix.json"));
  ZO_TRY(const Value candidate_matrix, load_json_value(candidate / "matrix.json"));
  // These must be present and equal. The fingerprint ties both results to the same matrix manifest
  // content, which an equal id alone would not show.
  for (const char* key : {"schema_version", "id", "class", "matrix_manifest_fingerprint_fnv1a64"}) {
    ZO_RETURN_IF_ERROR(validate_matching_json_field(baseline_matrix, candidate_matrix, {key}));
  }
  // Status comes after identity, so two unrelated matrices are reported as unrelated even when one
  // of them also failed.
  ZO_RETURN_IF_ERROR(require_ok_matrix(baseline_matrix, "baseline"));
  ZO_RETURN_IF_ERROR(require_ok_matrix(candidate_matrix, "candidate"));
  ZO_TRY(const auto baseline_members, matrix_members_by_manifest_id(baseline_matrix));
  ZO_TRY(const auto candidate_members, matrix_members_by_manifest_id(candidate_matrix));
  // Equal counts plus the loop below prove that both sides hold the same ids, because ids are
  // unique within each index. Baseline {a, b} against candidate {a, c} passes here and fails on b;
  // against {a, b, c} only this check notices the extra member.
  if (baseline_members.size() != candidate_members.size()) {
    return base::err(
        CliError::contract("matrix compare member-count mismatch: baseline=" + std::to_string(baseline_members.size()) +
                           ", candidate=" + std::to_string(candidate_members.size())));
  }
  for (const auto& [id, member] : baseline_members) {
    if (!candidate_members.contains(id)) {
      return base::err(CliError::contract("candidate matrix missing member manifest_id=" + id));
    }
  }

  const std::string matrix_id = text_or(baseline_matrix, "id", "matrix-compare");
  ZO_TRY(const ResultDir dir, create_unique_result_dir(output_root, "matrix-compare", matrix_id));
  std::error_code ec;
  // The error_code form reports failure through ec instead of throwing, which keeps it within the
  // CliResult flow. A directory that already exists is not an error.
  fs::create_directories(dir.path / "cases", ec);
  if (ec) {
    return base::err(CliError::runtime("failed to create matrix compare directory " + compare_shown(dir.path) + ": " +
                                       base::os_error_text(ec.value())));
  }
  std::vector<MatrixCompareMemberResult> results;
  // With no members on either side the loop does not run, and the roll-up is still written with a
  // member_count of 0.
  for (const auto& [id, baseline_member] : baseline_members) {
    // The lookup needs no test, because the loop above has shown that each baseline id exists in
    // the candidate. Moving this ahead of that check could dereference the end iterator.
    const Value& candidate_member = candidate_members.find(id)->second;
    const Value* baseline_run = json_at_path(baseline_member, {"result_dir"});
    if (baseline_run == nullptr || !baseline_run->is_string()) {
      return base::err(CliError::contract("baseline matrix member " + id + " missing result_dir"));
    }
    const Value* candidate_run = json_at_path(candidate_member, {"result_dir"});
    if (candidate_run == nullptr || !candidate_run->is_string()) {
      return base::err(CliError::contract("candidate matrix member " + id + " missing result_dir"));
    }
    // The recorded directory is used as it stands, so a relative one resolves against the current
    // working directory, not against the matrix directory. The runs must still be where the matrix
    // left them.
    const fs::path baseline_run_dir(baseline_run->as_string());
    const fs::path candidate_run_dir(candidate_run->as_string());
    ZO_RETURN_IF_ERROR(require_existing_dir(baseline_run_dir));
    ZO_RETURN_IF_ERROR(require_existing_dir(candidate_run_dir));
    // The id is turned into a folder name first, since it comes from a document and may hold
    // characters such as a slash that would change the path.
    const fs::path member_dir = dir.path / "cases" / sanitize_component(id);
    fs::create_directories(member_dir, ec);
    if (ec) {
      return base::err(CliError::runtime("failed to create matrix member compare directory " +
                                         compare_shown(member_dir) + ": " + base::os_error_text(ec.value())));
    }
    // The member's manifest and environment contracts are checked again here, as matching matrices
    // do not prove that each run had the same conditions. One refused pair ends the whole
    // comparison before the roll-up files are written.
    ZO_TRY(const fs::path compare_dir, write_compare_artifacts(baseline_run_dir, candidate_run_dir, member_dir));
    // The writer returns only its directory, so the report is read back from disk. The roll-up
    // therefore shows the figures that were stored.
    ZO_TRY(const Value report, load_json_value(compare_dir / "regression.json"));
    ZO_TRY(MatrixCompareMemberResult result,
           build_matrix_compare_member_result(baseline_member, id, compare_dir, report));
    results.push_back(std::move(result));
  }
  // The roll-up files come last, after the loop, so matrix_regression.json exists only when each
  // member was compared.
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "baseline_matrix.json", baseline_matrix));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "candidate_matrix.json", candidate_matrix));
  ZO_RETURN_IF_ERROR(write_json_file(
      dir.path / "matrix_regression.json",
      build_matrix_regression_json(matrix_id, baseline, candidate, baseline_matrix, candidate_matrix, results)));
  ZO_RETURN_IF_ERROR(
      write_page(dir.path, "summary.md", "matrix compare summary.md",
                 build_matrix_compare_summary_markdown(matrix_id, baseline_matrix, candidate_matrix, results)));
  return dir.path;
}

// Both inputs must be directories, since matrix.json is read from inside them. There is no test
// for failed-run directories as in handle_compare; an unsuccessful matrix is turned away by its
// status in the writer.
CliResult<void> handle_matrix_compare(const Args& args) {
  ZO_TRY(const ComparedPaths p, read_compare_flags("matrix-compare", args));
  ZO_RETURN_IF_ERROR(require_existing_dir(p.baseline));
  ZO_RETURN_IF_ERROR(require_existing_dir(p.candidate));
  ZO_RETURN_IF_ERROR(ensure_output_root(p.output_root));
  ZO_TRY(const fs::path dir, write_matrix_compare_artifacts(p.baseline, p.candidate, p.output_root));
  return print_benchmark_artifact_summary(
      BenchmarkArtifactSummary::comparison("matrix-compare", p.baseline, p.candidate, p.output_root, dir), p.json);
}

}  // namespace zo::bench
