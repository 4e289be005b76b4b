/*
 * Drives the Metal kernel build from command-line arguments down to the report files. The command
 * handler settles two paths, takes a doctor report of the host and passes both to the build
 * procedure, which either reuses the artifacts already in the output directory, runs the xcrun
 * commands, or records why it did not. One MetalBuildReport is filled along the way, then written
 * to disk and handed back for printing. A failed compile or a skipped build is therefore a normal
 * result carrying a status; the error path is kept for input that cannot be read or validated and
 * for files that cannot be written or hashed. Callers must look at the status as well as at the
 * result.
 */
#include "bench/metal_build.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include "base/check.h"
#include "base/env.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json_encode.h"
#include "base/text.h"
#include "bench/doctor_report.h"
#include "bench/metal_ast_check.h"
#include "bench/metal_toolchain.h"
#include "core/metal/build_records_json.h"

namespace zo::bench {

namespace fs = std::filesystem;
using core::MetalBuildStatus;
using core::MetalRuntimeError;
using Kind = core::MetalRuntimeError::Kind;

namespace {

// These words appear both in summary.md and in the status line printed by the command, so changing
// one changes both outputs.
std::string_view mb_status_word(MetalBuildStatus status) {
  switch (status) {
    case MetalBuildStatus::Unknown: return "unknown";
    case MetalBuildStatus::Compiled: return "compiled";
    case MetalBuildStatus::SkippedToolchainUnavailable: return "skipped_toolchain_unavailable";
    case MetalBuildStatus::SkippedNotReady: return "skipped_not_ready";
    case MetalBuildStatus::FailedCompile: return "failed_compile";
  }
  // Reached only by a value that matches no enumerator; the switch has no default, so a compiler
  // that warns on unhandled enumerators can point out a new status here.
  return "unknown";
}

// Formats names for the mismatch reason: {"a", "b"} gives ["a", "b"] and an empty list gives [].
// The separator goes in front of every element but the first, and names are inserted as they are,
// without escaping.
std::string mb_quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Each report goes to a temporary name beside its target and is renamed over it, as every file
// this program writes: the Metal runtime and the doctor trust a build directory by reading
// build_report.json, and a write cut short in place would leave them a truncated report.
// Each report file goes to a temporary name in the same directory and is renamed over its final
// name, as every file this program writes: build_report.json is what the runtime and the doctor
// trust before they use the directory, and a write cut off halfway would otherwise leave a
// truncated report in its place (a report that no longer parses, or one whose outputs no longer
// match the library beside it). The final name still holds the whole file, written in one piece.
core::MetalResult<void> mb_write(const fs::path& path, const std::string& text) {
  // The lower-level error is rewrapped with the target path, so the caller learns which of the
  // report files could not be written.
  if (auto w = base::write_file_atomic(path.string(), text); !w.ok()) {
    return base::err(MetalRuntimeError::with_path(Kind::WriteBuildArtifact, path.string(), w.error().message));
  }
  return {};
}

// The first text of a JSON value (member names included) that is not valid UTF-8, if any.
const std::string* mb_first_non_utf8_text(const base::json::Value& v) {
  // The returned pointer refers into v and is valid only while v lives and is unchanged; null
  // means that all text passed. The walk is depth first and stops at the first bad text.
  if (v.is_string()) return base::is_valid_utf8(v.as_string()) ? nullptr : &v.as_string();
  if (v.is_array()) {
    for (const base::json::Value& item : v.items()) {
      if (const std::string* bad = mb_first_non_utf8_text(item)) return bad;
    }
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.members()) {
      // A key is tested before its value, so a bad key is reported even when the value under it is
      // bad too.
      if (!base::is_valid_utf8(key)) return &key;
      if (const std::string* bad = mb_first_non_utf8_text(member)) return bad;
    }
  }
  return nullptr;
}

// The JSON text of a record. Every text in it (the paths of the report and the command lines
// that name them) must be valid UTF-8: a path that is not cannot be written as JSON text.
core::MetalResult<std::string> mb_json_text(const fs::path& path, const base::json::Value& value) {
  // The check runs before serialisation, so no partial text is produced. The offending text is
  // quoted in lossy form, which keeps the error message printable.
  if (const std::string* bad = mb_first_non_utf8_text(value)) {
    return base::err(MetalRuntimeError::with_path(Kind::SerializeJson, path.string(),
                                                  "path must be valid UTF-8 text: " + base::utf8_lossy(*bad)));
  }
  return base::json::write_pretty(value);
}

// The files of one output directory: the first three take their stem from the manifest's library
// name, the last three have fixed names.
struct MbPaths {
  fs::path air, metalar, metallib, doctor, report, summary;
};

// Looks for a finished build in output_dir and returns nothing if any condition fails. An
// unreadable report, an invalid manifest or assets that do not validate are thus no error here;
// the caller simply goes on to a normal build. The checks build on each other: the report must
// parse and have a valid shape before its manifest path is followed, and the manifest must
// validate before its source file is located.
std::optional<MetalBuildResult> try_reuse_compiled_phase1_kernel_artifacts(const fs::path& manifest_path,
                                                                           const fs::path& output_dir,
                                                                           const core::MetalBuildDoctorReport& doctor) {
  auto report = core::read_build_report(output_dir / "build_report.json");
  if (!report.ok() || !core::validate_build_report_shape(*report).ok()) return std::nullopt;
  auto manifest = core::read_kernel_manifest(report->manifest_path);
  if (!manifest.ok() || !core::validate_phase1_manifest(*manifest).ok()) return std::nullopt;
  auto root = core::workspace_root_from_manifest_path(report->manifest_path);
  if (!root.ok()) return std::nullopt;
  // Validation uses the manifest path stored in the report, not the one requested; the comparison
  // of the two follows below.
  if (!core::validate_assets(*manifest, *report, *root / manifest->source_file, report->manifest_path).ok()) {
    return std::nullopt;
  }
  // Reports are written for skipped and failed runs as well, so a well-formed report alone does
  // not show that a library was built.
  if (report->status != MetalBuildStatus::Compiled) return std::nullopt;
  // An output directory may hold a build of a different manifest, which must not be returned for
  // this one.
  if (!core::same_path_components(report->manifest_path, manifest_path)) return std::nullopt;
  MetalBuildResult result{manifest_path, output_dir, std::move(report).value(), true};
  // The stored doctor section describes the host at the time of the earlier run, so the current
  // one replaces it before the report is written again.
  result.report.doctor = doctor;
  return result;
}

// Reduces the full doctor report to the section stored with a build. The build procedure decides
// from three of its values: bringup_allowed, metal_toolchain_fully_available and whether metal-ar
// is available.
core::MetalBuildDoctorReport mb_doctor_section(const DoctorReport& d) {
  core::MetalBuildDoctorReport s;
  s.status = std::string(doctor_status_word(d.status));
  s.bringup_allowed = d.bringup_allowed;
  s.mlx_runtime_ready = d.mlx_runtime_ready;
  s.metal_toolchain_fully_available = d.metal_toolchain.fully_available;
  // Positional initialisation: the values must stay in the order in which the target struct
  // declares its fields. The same holds for metal_toolchain below.
  s.host = {d.host.os, d.host.arch, d.host.detected_soc, d.host.supported_mlx_runtime,
            d.host.unsupported_host_override_active};
  const auto tool = [](const sdk::ToolStatusReport& t) { return core::MetalBuildToolStatus{t.available, t.version}; };
  s.metal_toolchain = {d.metal_toolchain.fully_available, tool(d.metal_toolchain.metal),
                       tool(d.metal_toolchain.metallib), tool(d.metal_toolchain.metal_ar)};
  return s;
}

// Sorts build errors into two classes for the command line: an invalid manifest, an invalid build
// report or a missing artifact counts as a broken contract, and every other kind is a runtime
// error.
CliError mb_cli_error(const MetalRuntimeError& e) {
  const bool contract =
      e.kind == Kind::InvalidManifest || e.kind == Kind::InvalidBuildReport || e.kind == Kind::MissingBuildArtifact;
  return contract ? CliError::contract(e.to_string()) : CliError::runtime(e.to_string());
}

}  // namespace

// Renders the report as a Markdown list. The fixed lines always appear, while the reason and the
// output paths appear only when set, so a skipped build shows a reason and no artifact lines.
std::string metal_build_summary_markdown(const core::MetalBuildReport& r) {
  std::vector<std::string> blocks;
  for (std::uint32_t b : r.supported_block_size_tokens) blocks.push_back(std::to_string(b));
  std::vector<std::string> kernels;
  for (const core::MetalKernelSpec& k : r.kernels) kernels.push_back(k.name);
  std::vector<std::string> lines = {
      "# ZO Metal Kernel Build",
      "",
      "- status: `" + std::string(mb_status_word(r.status)) + "`",
      "- library: `" + r.library_name + "`",
      "- manifest: `" + r.manifest_path + "`",
      "- source: `" + r.source_file + "`",
      "- doctor_status: `" + r.doctor.status + "`",
      "- default_block_size_tokens: `" + std::to_string(r.default_block_size_tokens) + "`",
      "- supported_block_size_tokens: `" + base::join(blocks, ", ") + "`",
      std::string("- bringup_allowed: `") + (r.doctor.bringup_allowed ? "true" : "false") + "`",
      std::string("- metal_toolchain_fully_available: `") +
          (r.doctor.metal_toolchain_fully_available ? "true" : "false") + "`",
      "- kernels: `" + base::join(kernels, ", ") + "`",
  };
  if (r.reason) lines.push_back("- reason: `" + *r.reason + "`");
  if (r.outputs.air) lines.push_back("- air: `" + *r.outputs.air + "`");
  if (r.outputs.metalar) lines.push_back("- metalar: `" + *r.outputs.metalar + "`");
  if (r.outputs.metallib) lines.push_back("- metallib: `" + *r.outputs.metallib + "`");
  return base::join(lines, "\n") + "\n";
}

// Stops at the first failure, leaving the later files as they were. Each file is replaced as a
// whole, but the three are not replaced as one unit.
core::MetalResult<void> write_build_artifact_reports(const fs::path& doctor_path, const fs::path& report_path,
                                                     const fs::path& summary_path,
                                                     const core::MetalBuildDoctorReport& doctor,
                                                     const core::MetalBuildReport& report) {
  ZO_TRY(const std::string doctor_text, mb_json_text(doctor_path, base::json::to_value(doctor)));
  ZO_RETURN_IF_ERROR(mb_write(doctor_path, doctor_text));
  ZO_TRY(const std::string report_text, mb_json_text(report_path, base::json::to_value(report)));
  ZO_RETURN_IF_ERROR(mb_write(report_path, report_text));
  return mb_write(summary_path, metal_build_summary_markdown(report));
}

// Order matters here: the directory is created, the inputs are read and validated, reuse is tried,
// and only then is a new report filled and one outcome chosen. An error return before that point
// writes no report files.
core::MetalResult<MetalBuildResult> build_phase1_kernel_artifacts(const fs::path& manifest_path,
                                                                  const fs::path& output_dir,
                                                                  const core::MetalBuildDoctorReport& doctor) {
  std::error_code ec;
  // An output directory that already exists is not an error, so repeated runs into the same one
  // work.
  fs::create_directories(output_dir, ec);
  if (ec) {
    return base::err(
        MetalRuntimeError::with_path(Kind::WriteBuildArtifact, output_dir.string(), base::os_error_text(ec.value())));
  }
  ZO_TRY(const core::MetalKernelManifest manifest, core::read_kernel_manifest(manifest_path));
  ZO_RETURN_IF_ERROR(core::validate_phase1_manifest(manifest));
  ZO_TRY(const fs::path root, core::workspace_root_from_manifest_path(manifest_path));
  const fs::path source_path = root / manifest.source_file;
  ZO_TRY(const std::string source, core::read_non_empty_file(source_path));
  // Tested before the text is scanned for kernel names. The error kind used here is one that the
  // command handler turns into a contract error.
  if (!base::is_valid_utf8(source)) {
    return base::err(MetalRuntimeError::with_message(Kind::InvalidBuildReport,
                                                     "source_file must be valid UTF-8 text: invalid utf-8 sequence"));
  }

  // Sets drop duplicate names and iterate in sorted order, so the mismatch message does not depend
  // on the order of kernels in the manifest or the source.
  std::set<std::string> wanted;
  for (const core::MetalKernelSpec& k : manifest.kernels) wanted.insert(k.name);
  const std::set<std::string> declared = core::extract_declared_kernel_names(source);
  std::vector<std::string> missing, extra;
  // The match must be exact in both directions. With a manifest naming a and b and a source
  // declaring b and c, missing becomes ["a"] and extra becomes ["c"].
  for (const std::string& n : wanted) {
    if (!declared.contains(n)) missing.push_back(n);
  }
  for (const std::string& n : declared) {
    if (!wanted.contains(n)) extra.push_back(n);
  }

  const MbPaths paths{output_dir / (manifest.library_name + ".air"),
                      output_dir / (manifest.library_name + ".metalar"),
                      output_dir / (manifest.library_name + ".metallib"),
                      output_dir / "doctor.json",
                      output_dir / "build_report.json",
                      output_dir / "summary.md"};
  const std::string std_flag = "-std=" + manifest.metal_language_standard;
  const std::string source_text = source_path.string();
  // Parses the source without generating code and prints the syntax tree as JSON, which the
  // signature gate reads from the command's output.
  const std::vector<std::string> ast_cmd = {"xcrun",     "--sdk",         "macosx",  "metal",         std_flag,
                                            source_text, "-fsyntax-only", "-Xclang", "-ast-dump=json"};
  const std::vector<std::string> compile_cmd = {"xcrun",  "--sdk",     "macosx", "metal",
                                                std_flag, "-O3",       "-Wall",  "-Wextra",
                                                "-c",     source_text, "-o",     paths.air.string()};
  const std::vector<std::string> archive_cmd = {
      "xcrun", "--sdk", "macosx", "metal-ar", "-q", paths.metalar.string(), paths.air.string()};
  // metal-ar is optional. With it the chain is .air to .metalar to .metallib; without it metallib
  // links the .air file directly. This flag must steer the link input, the recorded commands, the
  // executed steps and the outputs alike, or the report would describe a different build from the
  // one that ran.
  const bool archive = doctor.metal_toolchain.metal_ar.available;
  const std::vector<std::string> link_cmd = {"xcrun",
                                             "--sdk",
                                             "macosx",
                                             "metallib",
                                             archive ? paths.metalar.string() : paths.air.string(),
                                             "-o",
                                             paths.metallib.string()};

  // Reuse is tried only on a host that could also compile now. Elsewhere the run ends in one of
  // the outcomes below, even if an earlier build is present.
  if (doctor.metal_toolchain_fully_available && doctor.bringup_allowed) {
    if (auto reused = try_reuse_compiled_phase1_kernel_artifacts(manifest_path, output_dir, doctor)) {
      // A reused build still rewrites all three files, since the doctor section may have changed
      // since they were last written.
      ZO_RETURN_IF_ERROR(
          write_build_artifact_reports(paths.doctor, paths.report, paths.summary, doctor, reused->report));
      return std::move(*reused);
    }
  }

  // These fields are filled before the outcome is chosen, so failed and skipped reports also
  // identify the manifest, source and kernels they refer to.
  core::MetalBuildReport report;
  report.schema_version = "zo.metal.build_report.v1";
  report.manifest_path = manifest_path.string();
  report.source_file = source_text;
  report.mlx_target = manifest.mlx_target;
  report.metal_language_standard = manifest.metal_language_standard;
  report.library_name = manifest.library_name;
  report.default_block_size_tokens = manifest.default_block_size_tokens;
  report.supported_block_size_tokens = manifest.supported_block_size_tokens;
  report.toolchain_requirements = manifest.toolchain_requirements;
  report.doctor = doctor;
  report.kernels = manifest.kernels;
  // Hashes the same bytes that were scanned for kernel names above.
  report.source_sha256 = base::sha256_hex(source);

  // The branches are in order of precedence. A name mismatch is tested first because it needs no
  // tools, so it gives FailedCompile even on a host without the Metal toolchain.
  if (!missing.empty() || !extra.empty()) {
    cleanup_partial_build_outputs(paths.air, paths.metalar, paths.metallib);
    report.status = MetalBuildStatus::FailedCompile;
    report.reason = "source kernel declarations do not match manifest; missing=" + mb_quoted_list(missing) +
                    "; extra=" + mb_quoted_list(extra);
  } else if (!doctor.metal_toolchain_fully_available) {
    report.status = MetalBuildStatus::SkippedToolchainUnavailable;
    report.reason = "Metal toolchain is incomplete on this machine";
  } else if (doctor.bringup_allowed) {
    // The commands are recorded before any of them runs, so the report of a failed build also
    // lists the steps that were never reached.
    report.compile_commands = {ast_cmd, compile_cmd};
    if (archive) report.compile_commands.push_back(archive_cmd);
    report.compile_commands.push_back(link_cmd);
    // Called before the first command as well as after a failure, so that outputs of an earlier
    // run are not taken for results of this one.
    cleanup_partial_build_outputs(paths.air, paths.metalar, paths.metallib);
    const auto candidates = xcrun_developer_dir_candidates();
    std::optional<std::string> failure;
    // The syntax-tree dump comes first: if the command fails or the gate finds a drifted
    // signature, nothing is compiled. From here on, failure holds the first error text and being
    // empty means success so far.
    auto dump = run_toolchain_command_with_output(ast_cmd, root, std::nullopt, candidates);
    if (!dump.ok()) {
      failure = dump.error();
    } else if (auto gate = check_metal_ast_dump(*dump); !gate.ok()) {
      failure = gate.error();
    }
    if (!failure) {
      std::vector<const std::vector<std::string>*> steps = {&compile_cmd};
      if (archive) steps.push_back(&archive_cmd);
      steps.push_back(&link_cmd);
      // Each step reads the file the previous one wrote, so the loop ends at the first failure.
      for (const auto* step : steps) {
        auto ran = run_toolchain_command_with_output(*step, root, std::nullopt, candidates);
        if (!ran.ok()) {
          failure = ran.error();
          break;
        }
      }
    }
    if (!failure) {
      // Output paths and hashes are set only on this path, after every step has succeeded. A file
      // that cannot be hashed ends the procedure with an error, so no Compiled report is written
      // without its hashes.
      report.status = MetalBuildStatus::Compiled;
      report.outputs.air = paths.air.string();
      if (archive) report.outputs.metalar = paths.metalar.string();
      report.outputs.metallib = paths.metallib.string();
      if (archive) {
        ZO_TRY(report.outputs.metalar_sha256, core::file_sha256(paths.metalar));
      }
      ZO_TRY(report.outputs.air_sha256, core::file_sha256(paths.air));
      ZO_TRY(report.outputs.metallib_sha256, core::file_sha256(paths.metallib));
    } else {
      cleanup_partial_build_outputs(paths.air, paths.metalar, paths.metallib);
      report.status = MetalBuildStatus::FailedCompile;
      report.reason = *failure;
    }
  } else {
    report.status = MetalBuildStatus::SkippedNotReady;
    report.reason = "ZO native bring-up is not allowed on this machine without override";
  }
  // Every branch above sets a status; a new branch that forgets to would be stopped here before
  // its report reaches the disk.
  ZO_CHECK(report.status != MetalBuildStatus::Unknown);
  // Reached by compiled, failed and skipped builds alike. A failed compile is returned as a
  // successful result, so the caller has to test report.status.
  ZO_RETURN_IF_ERROR(write_build_artifact_reports(paths.doctor, paths.report, paths.summary, doctor, report));
  return MetalBuildResult{manifest_path, output_dir, std::move(report), false};
}

// Runs the command: defaults are overridden by environment variables, and those by flags. If a
// flag is repeated, its last value wins.
CliResult<void> handle_metal_build(const Args& args) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    return base::err(
        CliError::runtime("failed to resolve current working directory: " + base::os_error_text(ec.value())));
  }
  std::string manifest_value = "metal/phase1-kernels.json";
  std::string output_value = "build/metal";
  if (std::optional<std::string> v = base::env_bytes_now("ZO_METAL_MANIFEST_PATH")) manifest_value = std::move(*v);
  if (std::optional<std::string> v = base::env_bytes_now("ZO_METAL_OUTPUT_DIR")) output_value = std::move(*v);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--manifest" || args[i] == "--output-dir") {
      if (i + 1 >= args.size()) return base::err(CliError::usage("missing value for required flag " + args[i]));
      (args[i] == "--manifest" ? manifest_value : output_value) = args[i + 1];
      // Steps over the value just consumed, so that it is not examined as a flag.
      ++i;
    } else {
      return base::err(CliError::usage("unknown flag for metal-build: " + args[i] + "\n\n" + usage_text()));
    }
  }
  // Relative paths are taken from the current directory: under /work the default manifest becomes
  // /work/metal/phase1-kernels.json. A value starting with a slash is used unchanged.
  const auto resolve = [&](const std::string& v) { return v.starts_with("/") ? fs::path(v) : cwd / v; };
  const fs::path manifest_path = resolve(manifest_value);
  const fs::path output_dir = resolve(output_value);

  // The doctor report is built with an empty runtime-assets section; the part kept for the build
  // covers only status, readiness, host and toolchain.
  const DoctorReport doctor = build_doctor_report_with_runtime_assets(
      sdk::runtime_host_report(), sdk::runtime_metal_toolchain_report(), DoctorRuntimeAssetsReport{}, std::nullopt);
  ZO_TRY_WITH(auto built, build_phase1_kernel_artifacts(manifest_path, output_dir, mb_doctor_section(doctor)),
              mb_cli_error);

  const core::MetalBuildReport& report = built.report;
  std::string text = "zo-metal-build\nmanifest=" + built.manifest_path.string() +
                     "\noutput_dir=" + built.output_dir.string() +
                     "\nstatus=" + std::string(mb_status_word(report.status)) +
                     "\nreused_existing_artifacts=" + (built.reused ? "true" : "false") + "\n";
  if (report.reason) text += "reason=" + *report.reason + "\n";
  // The summary is written and flushed before the status is turned into an error, so a failed
  // build still prints its status and reason on standard output.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Only FailedCompile makes the command fail. Both skipped statuses fall through to success,
  // which lets hosts without a usable Metal setup run it.
  if (report.status == MetalBuildStatus::FailedCompile) {
    return base::err(CliError::runtime(report.reason.value_or("metal kernel build failed")));
  }
  return {};
}

}  // namespace zo::bench
