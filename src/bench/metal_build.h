// `zo-engine-bench metal-build [--manifest <path>] [--output-dir <path>]`: compiles the engine's
// phase-1 Metal kernel library with the Xcode tools (through metal_toolchain.h), after checking
// the source's kernel declarations against the kernel manifest and its buffer signatures
// against the compiler's syntax-tree dump (metal_ast_check.h). Every run writes the build
// directory's report files (build_report.json, doctor.json, summary.md), which the engine's
// Metal runtime and the doctor read back; a valid earlier build of the same manifest is reused.
//
// Where the toolchain is absent (any non-Mac host) the run is skipped with a report that says
// so, and exits 0.
#pragma once

#include <filesystem>
#include <string>

#include "bench/cli_error.h"
#include "core/metal/build_records.h"
#include "core/metal/kernel_assets.h"

namespace zo::bench {

CliResult<void> handle_metal_build(const Args& args);

struct MetalBuildResult {
  std::filesystem::path manifest_path;
  std::filesystem::path output_dir;
  core::MetalBuildReport report;
  bool reused = false;
};

// The build procedure for one manifest and output directory under the given doctor section.
core::MetalResult<MetalBuildResult> build_phase1_kernel_artifacts(const std::filesystem::path& manifest_path,
                                                                  const std::filesystem::path& output_dir,
                                                                  const core::MetalBuildDoctorReport& doctor);

// Writes doctor.json, build_report.json and summary.md, in that order.
core::MetalResult<void> write_build_artifact_reports(const std::filesystem::path& doctor_path,
                                                     const std::filesystem::path& report_path,
                                                     const std::filesystem::path& summary_path,
                                                     const core::MetalBuildDoctorReport& doctor,
                                                     const core::MetalBuildReport& report);

// The summary.md text (ends with a line feed).
std::string metal_build_summary_markdown(const core::MetalBuildReport& report);

}  // namespace zo::bench
