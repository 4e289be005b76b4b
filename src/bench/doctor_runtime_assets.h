// Where the doctor finds the runtime assets the engine would use, and whether they are usable:
// a Metal kernel build directory (build_report.json checked against its kernel manifest), or an
// MLX runtime directory holding the MLX library files (beside the executable, or named by the
// executable's Mach-O run-path entries). The search never fails; it only reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zo::bench {

enum class DoctorRuntimeAssetsStatus : std::uint8_t { NotFound, Ready, NotReady };

struct DoctorRuntimeAssetsReport {
  std::optional<std::string> path;
  std::optional<std::string> source;  // "explicit_env", "bundled_mlx_runtime", "repo_auto_detect", "rpath"
  std::optional<std::string> issue;
  DoctorRuntimeAssetsStatus status = DoctorRuntimeAssetsStatus::NotFound;
};

// "not_found", "ready", "not_ready"; and the text report's words.
std::string_view doctor_runtime_assets_status_word(DoctorRuntimeAssetsStatus status);
std::string_view doctor_runtime_assets_status_text(DoctorRuntimeAssetsStatus status);

// ZO_ENGINE_METAL_BUILD_DIR when set (read on every call), else the first ready candidate of:
// MLX files beside the executable, a repository build found above `cwd`, the run-path entries;
// else the first candidate found; else not_found.
DoctorRuntimeAssetsReport select_runtime_assets(const std::optional<std::filesystem::path>& cwd,
                                                const std::optional<std::filesystem::path>& executable);

// Ready when the build directory's report, kernel manifest, source and outputs agree.
DoctorRuntimeAssetsReport runtime_assets_report_for_dir(const std::filesystem::path& dir, std::string_view source);
// Walks `start` and at most 19 ancestors for a checkout holding metal/phase1-kernels.json or
// build/metal/build_report.json.
std::optional<DoctorRuntimeAssetsReport> detect_repo_runtime_assets_from(const std::filesystem::path& start);
// The three MLX runtime files in `dir`; none when none of them is there.
std::optional<DoctorRuntimeAssetsReport> mlx_runtime_files_report_for_dir(const std::filesystem::path& dir,
                                                                          std::string_view source);
// The run-path candidate of an executable image (a 64-bit little-endian Mach-O file).
std::optional<DoctorRuntimeAssetsReport> rpath_mlx_runtime_report(const std::filesystem::path& executable);
// The LC_RPATH strings of a 64-bit little-endian Mach-O image, in order; empty for anything else.
std::vector<std::string> macho_rpath_entries(std::string_view image);
// `#define NAME <u32>` in a header text.
std::optional<std::uint32_t> mlx_version_define(std::string_view header, std::string_view name);

// The running program's path (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> current_executable_path();

base::json::Value to_json(const DoctorRuntimeAssetsReport& report);

}  // namespace zo::bench
