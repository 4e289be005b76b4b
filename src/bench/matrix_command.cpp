/*
 * Runs a matrix of benchmark manifests in sequence and rolls their outcomes up into one result.
 * handle_matrix checks the flags and paths, loads and validates the matrix manifest, hands it to
 * execute_matrix_manifest, prints the summary and gates last. Each member passes through
 * run_member, which turns a completed run or a contract refusal at execution into a
 * MatrixMemberResult; other errors end the matrix early. The status strings in those records are
 * the shared state: matrix_status, the JSON counters and the gates all compare them literally, so
 * a changed spelling must change everywhere.
 */
#include "bench/matrix_command.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "bench/artifact_files.h"
#include "bench/environment_record.h"
#include "bench/flags.h"
#include "bench/manifest_commands.h"
#include "bench/manifest_loading.h"
#include "bench/metrics_record.h"
#include "bench/run_artifacts.h"

namespace zo::bench {

namespace {

using base::json::Value;
namespace fs = std::filesystem;

// Both lists go to reject_unknown_flags, so a flag missing here is refused even if handle_matrix
// reads it. The array sizes are written out: raise the count when adding a flag.
constexpr std::array<std::string_view, 2> kMatrixValueFlags = {"--manifest", "--output-root"};
constexpr std::array<std::string_view, 2> kMatrixSwitches = {"--json", "--no-trace"};

// Text form of a path for messages, JSON and markdown. File access uses the original fs::path,
// since the converted text may differ from a name that is not UTF-8.
std::string shown(const fs::path& p) { return base::utf8_lossy(p.string()); }

// JSON has no NaN or infinity, so a value such as 0.0/0.0 becomes null. The key then stays
// present, unlike a metric that was not measured, whose key is left out.
Value finite_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(); }

// Creates `dir` with its parents; a failure names `named` (the directory the message is about).
CliResult<void> create_dirs(const fs::path& dir, const std::string& message_head, const fs::path& named) {
  // The error_code overload reports failure without throwing. `ec` is tested rather than the
  // return value, because create_directories returns false without an error when the directory
  // already exists.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::err(CliError::runtime(message_head + shown(named) + ": " + base::os_error_text(ec.value())));
  return {};
}

// A relative member path is taken from the matrix manifest's directory.
fs::path resolve_member_path(const fs::path& matrix_path, const std::string& member) {
  // With the matrix at m/passing.json, the member sub/shared.json becomes m/sub/shared.json,
  // whatever the working directory is. A member starting with a slash is used unchanged.
  if (member.starts_with("/")) return fs::path(member);
  return matrix_path.parent_path() / member;
}

// Formats one table cell: 12.0 gives "12.00" and a missing value gives "-", so a measured zero
// ("0.00") stays distinct from no measurement.
std::string two_decimals_or_dash(const std::optional<double>& v) {
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", *v);
  return buf;
}

// Runs one member and writes its artifacts. An error return means no record exists and the whole
// matrix stops: a missing file, a manifest that fails to load or validate, or a failure to write.
// A contract refusal by the runtime is instead returned as a successful result whose status is
// "contract_failure", so later members still run.
CliResult<MatrixMemberResult> run_member(const fs::path& matrix_path, const BenchmarkMatrixMember& member,
                                         const fs::path& cases_dir, bool write_trace) {
  const fs::path path = resolve_member_path(matrix_path, member.manifest);
  std::error_code ec;
  // A failed file query also yields false here, so an unreadable location is reported as a
  // manifest that does not exist instead of throwing.
  if (!fs::is_regular_file(path, ec)) {
    return base::err(CliError::contract("manifest file does not exist: " + shown(path)));
  }
  ZO_TRY(const BenchmarkManifest manifest, load_manifest(path));
  ZO_RETURN_IF_ERROR(validate_manifest(manifest, ManifestClass::Scenario));
  // Taken before execution, so that the refusal path and the normal path both record when the
  // member began, not when its files were written.
  ZO_TRY(const std::uint64_t started_at, unix_timestamp_secs());
  // The directory is named after the manifest's id, not the member's label. Two members that use
  // the same manifest therefore share this root, and each result_dir lies below it.
  const fs::path member_root = cases_dir / sanitize_component(manifest.id);
  ZO_RETURN_IF_ERROR(create_dirs(member_root, "failed to create matrix member output root ", member_root));

  MatrixMemberResult out;
  out.label = member.label.value_or(manifest.id);
  out.manifest_id = manifest.id;
  out.manifest_path = path;
  out.scenario = manifest.scenario;
  out.model_family = manifest.model.family;
  // Built before execution because the refusal path has no RunResult to read: backend, tier and
  // policy then come from this record.
  const RunManifest record = run_manifest_of(manifest);
  auto executed = execute_manifest_runtime(manifest);
  if (!executed.ok()) {
    // Only Contract errors become member data. An error of another kind says nothing about the
    // manifest's contract, so it goes up to the caller and ends the matrix.
    if (executed.error().kind != CliErrorKind::Contract) return base::err(executed.error());
    const std::string& message = executed.error().message;
    ZO_TRY(out.result_dir,
           write_contract_failure_artifacts("scenario", path, record, member_root, started_at, message));
    out.status = "contract_failure";
    out.tool_mode = contract_failure_tool_mode(record);
    out.selected_backend = record.selected_backend;
    out.support_tier = record.support_tier;
    out.resolution_policy = record.resolution_policy;
    // Only the code, the first part of the classification, is kept; the message is stored
    // separately below. Metrics and gate results stay unset, so they are absent from the JSON and
    // show as "-" in the table.
    out.failure_code = classify_contract_failure(record.backend_adapter_kind(), record.support_tier, message).first;
    out.failure_message = message;
    return out;
  }
  const RunResult run = run_result_of(*executed);
  ZO_TRY(out.result_dir, write_execution_artifacts("scenario", path, record, member_root, started_at, run, write_trace,
                                                   [] { return probe_host(); }));
  // From here the values come from the run itself, not from the manifest record, so they state
  // what was reported by the execution.
  out.status = run.status();
  out.tool_mode = run.tool_mode;
  out.selected_backend = run.selected_backend;
  out.support_tier = run.support_tier;
  out.resolution_policy = run.resolution_policy;
  const RunRates rates = RunRates::of(run);
  if (run.ttft_ms) out.ttft_ms = static_cast<double>(*run.ttft_ms);
  out.decode_tok_s = rates.decode_tok_s;
  out.prefix_hit_rate = rates.prefix_hit_rate;
  out.correctness_passed = run.correctness.passed;
  out.determinism_passed = run.determinism.passed;
  // A correctness reason takes precedence over a determinism reason, so when both gates fail only
  // the first is carried. With neither, the message stays unset.
  out.failure_message = run.correctness.reason ? run.correctness.reason : run.determinism.reason;
  return out;
}

// Joins the manifest ids whose status satisfies `pick` and sets `count` to their number. Ids are
// not deduplicated: two failing members with id b give "b, b" and a count of 2. `pick` is a plain
// function pointer, so a lambda passed here cannot capture.
std::string ids_with_status(const std::vector<MatrixMemberResult>& members, bool (*pick)(const std::string&),
                            size_t& count) {
  std::string ids;
  count = 0;
  for (const MatrixMemberResult& m : members) {
    if (!pick(m.status)) continue;
    // The old count decides the separator: the first match sees 0 and adds no comma.
    if (count++ > 0) ids += ", ";
    ids += m.manifest_id;
  }
  return ids;
}

}  // namespace

// Reads, checks the encoding, then parses, in that order. The first two failures are Runtime
// errors, the last a Contract error, which lets the caller tell an unreadable file from an
// unacceptable one.
CliResult<BenchmarkMatrixManifest> load_matrix_manifest(const fs::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok()) {
    return base::err(CliError::runtime("failed to read matrix manifest " + shown(path) + ": " + text.error().message));
  }
  // The file is read as text: bytes that are not UTF-8 are a read failure, not a parse error.
  if (!base::is_valid_utf8(*text)) {
    return base::err(
        CliError::runtime("failed to read matrix manifest " + shown(path) + ": stream did not contain valid UTF-8"));
  }
  auto parsed = parse_matrix_manifest(*text);
  if (!parsed.ok()) {
    return base::err(
        CliError::contract("failed to parse matrix manifest " + shown(path) + " as JSON: " + parsed.error()));
  }
  // Moves the parsed manifest out of the result instead of copying its member list.
  return std::move(parsed).value();
}

// Needed before execution because matrix_status reports "ok" for an empty list, so an empty matrix
// would otherwise pass as a success.
CliResult<void> validate_matrix_manifest(const BenchmarkMatrixManifest& m) {
  if (m.members.empty()) return base::err(CliError::contract("matrix manifest members array must not be empty"));
  return {};
}

// One contract failure decides the result at once, wherever it stands in the list. Without one, a
// single status other than "ok" is enough: ok, completed_with_failures, ok gives
// "completed_with_failures".
std::string matrix_status(const std::vector<MatrixMemberResult>& members) {
  bool all_ok = true;
  for (const MatrixMemberResult& m : members) {
    if (m.status == "contract_failure") return "contract_failure";
    all_ok = all_ok && m.status == "ok";
  }
  return all_ok ? "ok" : "completed_with_failures";
}

CliResult<Value> build_matrix_json(const std::string& run_id, const fs::path& manifest_path,
                                   const BenchmarkMatrixManifest& manifest, const fs::path& result_dir,
                                   const std::vector<MatrixMemberResult>& members) {
  // Reads the manifest file again, so it must still be readable after the members have run.
  ZO_TRY(const std::string fingerprint, file_fingerprint_fnv1a64(manifest_path));
  Value list = Value::array();
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t contract = 0;
  for (const MatrixMemberResult& m : members) {
    // Each counter matches one exact status, so the three add up to member_count as long as no
    // other status is introduced.
    ok += m.status == "ok" ? 1 : 0;
    failed += m.status == "completed_with_failures" ? 1 : 0;
    contract += m.status == "contract_failure" ? 1 : 0;
    Value v = Value::object();
    // Unset optionals leave their key out altogether; plain strings such as tool_mode are written
    // even when empty.
    if (m.correctness_passed) v.set("correctness_passed", *m.correctness_passed);
    if (m.decode_tok_s) v.set("decode_tok_s", finite_or_null(*m.decode_tok_s));
    if (m.determinism_passed) v.set("determinism_passed", *m.determinism_passed);
    if (m.failure_code) v.set("failure_code", *m.failure_code);
    if (m.failure_message) v.set("failure_message", *m.failure_message);
    v.set("label", m.label);
    v.set("manifest_id", m.manifest_id);
    v.set("manifest_path", shown(m.manifest_path));
    v.set("model_family", m.model_family);
    if (m.prefix_hit_rate) v.set("prefix_hit_rate", finite_or_null(*m.prefix_hit_rate));
    v.set("resolution_policy", m.resolution_policy);
    v.set("result_dir", shown(m.result_dir));
    v.set("scenario", m.scenario);
    v.set("selected_backend", m.selected_backend);
    v.set("status", m.status);
    v.set("support_tier", m.support_tier);
    v.set("tool_mode", m.tool_mode);
    if (m.ttft_ms) v.set("ttft_ms", finite_or_null(*m.ttft_ms));
    list.push_back(std::move(v));
  }
  Value summary = Value::object();
  summary.set("completed_with_failures_count", failed);
  summary.set("contract_failure_count", contract);
  summary.set("member_count", static_cast<std::uint64_t>(members.size()));
  summary.set("ok_count", ok);
  Value out = Value::object();
  out.set("class", "scenario_matrix");
  out.set("id", manifest.id);
  out.set("matrix_manifest_fingerprint_fnv1a64", fingerprint);
  out.set("matrix_manifest_path", shown(manifest_path));
  out.set("members", std::move(list));
  out.set("result_dir", shown(result_dir));
  out.set("run_id", run_id);
  out.set("schema_version", "zo.engine_bench.matrix_result.v1");
  // Recomputed from the members, so the document's status always agrees with the list it contains.
  out.set("status", matrix_status(members));
  out.set("summary", std::move(summary));
  return out;
}

// Builds the page as separate lines and joins them at the end. `status` is printed as given, so
// the caller must pass the one that belongs to `members`.
std::string build_matrix_summary_markdown(const BenchmarkMatrixManifest& manifest,
                                          const std::vector<MatrixMemberResult>& members, const std::string& status) {
  std::vector<std::string> lines = {
      "# Benchmark Matrix",
      "",
      "- id: `" + manifest.id + "`",
      "- status: `" + status + "`",
      "- member_count: `" + std::to_string(members.size()) + "`",
      "",
      "| Label | Scenario | Model | Status | TTFT ms | Decode tok/s | Prefix hit rate |",
      "| --- | --- | --- | --- | ---: | ---: | ---: |",
  };
  for (const MatrixMemberResult& m : members) {
    lines.push_back("| " + m.label + " | " + m.scenario + " | " + m.model_family + " | " + m.status + " | " +
                    two_decimals_or_dash(m.ttft_ms) + " | " + two_decimals_or_dash(m.decode_tok_s) + " | " +
                    two_decimals_or_dash(m.prefix_hit_rate) + " |");
    lines.push_back("result_dir: `" + shown(m.result_dir) + "`");
    if (m.failure_code) lines.push_back("failure_code: `" + *m.failure_code + "`");
  }
  lines.push_back("");
  lines.push_back("This summary is the frozen scenario matrix roll-up for Tier 2 dense-path benchmarking.");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines only, so the page ends with its closing sentence and no
    // trailing newline.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Creates the result directory, runs the members in manifest order, then writes the three roll-up
// files. These come last because they need the finished records: if a member returns an error, its
// predecessors' directories remain but no roll-up is written.
CliResult<MatrixExecutionResult> execute_matrix_manifest(const fs::path& manifest_path,
                                                         const BenchmarkMatrixManifest& manifest,
                                                         const fs::path& output_root, bool write_trace) {
  ZO_TRY(const ResultDir dir, create_unique_result_dir(output_root, "matrix", manifest.id));
  const fs::path cases = dir.path / "cases";
  // A failure names the matrix result directory that `cases` belongs to.
  ZO_RETURN_IF_ERROR(create_dirs(cases, "failed to create matrix result directory ", dir.path));
  MatrixExecutionResult result;
  result.result_dir = dir.path;
  for (const BenchmarkMatrixMember& member : manifest.members) {
    ZO_TRY(MatrixMemberResult m, run_member(manifest_path, member, cases, write_trace));
    result.members.push_back(std::move(m));
  }
  result.status = matrix_status(result.members);
  // AsBuilt keeps the key order chosen by matrix_manifest_json; matrix.json below uses the
  // writer's default order.
  ZO_RETURN_IF_ERROR(
      write_json_file(dir.path / "matrix_manifest.json", matrix_manifest_json(manifest), JsonKeyOrder::AsBuilt));
  ZO_TRY(const Value matrix, build_matrix_json(dir.run_id, manifest_path, manifest, dir.path, result.members));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "matrix.json", matrix));
  const std::string summary = build_matrix_summary_markdown(manifest, result.members, result.status);
  // Temporary name and rename, like the JSON files: an interrupted write leaves no half summary.
  if (auto w = base::write_file_atomic((dir.path / "summary.md").string(), summary); !w.ok()) {
    return base::err(
        CliError::runtime("failed to write matrix summary.md in " + shown(dir.path) + ": " + w.error().message));
  }
  return result;
}

// Turns the roll-up status into the command's outcome. Contract and gate failures in the same
// matrix give the contract error alone, because matrix_status has already ranked them.
CliResult<void> enforce_matrix_gates(const MatrixExecutionResult& result) {
  size_t count = 0;
  if (result.status == "completed_with_failures") {
    const std::string ids = ids_with_status(
        result.members, [](const std::string& s) { return s != "ok"; }, count);
    return base::err(CliError::correctness("matrix completed with failed correctness or determinism gates in " +
                                           std::to_string(count) + " member(s): " + ids));
  }
  if (result.status == "contract_failure") {
    const std::string ids = ids_with_status(
        result.members, [](const std::string& s) { return s == "contract_failure"; }, count);
    return base::err(CliError::contract("matrix completed with contract failures in " + std::to_string(count) +
                                        " member(s): " + ids));
  }
  return {};
}

// Cheap refusals come first: flags, required values and the manifest's existence are checked
// before the output root is prepared or a member runs.
CliResult<void> handle_matrix(const Args& args) {
  ZO_RETURN_IF_ERROR(reject_unknown_flags("matrix", args, kMatrixValueFlags, kMatrixSwitches));
  ZO_TRY(const std::string manifest_arg, required_flag(args, "--manifest"));
  ZO_TRY(const std::string output_arg, required_flag(args, "--output-root"));
  const fs::path manifest_path(manifest_arg);
  const fs::path output_root(output_arg);
  std::error_code ec;
  if (!fs::is_regular_file(manifest_path, ec)) {
    return base::err(CliError::contract("manifest file does not exist: " + base::utf8_lossy(manifest_arg)));
  }
  ZO_RETURN_IF_ERROR(ensure_output_root(output_root));
  ZO_TRY(const BenchmarkMatrixManifest manifest, load_matrix_manifest(manifest_path));
  ZO_RETURN_IF_ERROR(validate_matrix_manifest(manifest));
  ZO_TRY(const MatrixExecutionResult result,
         execute_matrix_manifest(manifest_path, manifest, output_root, !has_flag(args, "--no-trace")));
  // Printed before the gates, so a caller still learns the result directory when the command ends
  // with a gate error.
  ZO_RETURN_IF_ERROR(print_benchmark_artifact_summary(
      BenchmarkArtifactSummary::manifest_run("matrix", manifest_path, output_root, result.result_dir, result.status),
      has_flag(args, "--json")));
  return enforce_matrix_gates(result);
}

}  // namespace zo::bench
