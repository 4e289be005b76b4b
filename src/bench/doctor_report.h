// The doctor report ("zo.engine_bench.doctor.v1"): can this machine run the engine's MLX Metal
// runtime, where the runtime assets are, what the optional model directory looks like, which
// commands to run next, and which performance advice applies. Built by `doctor` and by
// `metal-build`; written as JSON (read by the zo-engine program, so keys, their order and the
// status words are an interface) or as a text report for people.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bench/doctor_model_artifacts.h"
#include "bench/doctor_runtime_assets.h"
#include "bench/doctor_workflow.h"
#include "sdk/host.h"
#include "sdk/runtime_report.h"

namespace zo::bench {

enum class DoctorStatus : std::uint8_t { Ready, BringupOnly, NotReady };
enum class DoctorAdviceSeverity : std::uint8_t { Info, Warning };

// "ready", "bringup_only", "not_ready"; and the text report's words.
std::string_view doctor_status_word(DoctorStatus status);
std::string_view doctor_status_text(DoctorStatus status);

struct DoctorAdvice {
  std::string id;
  DoctorAdviceSeverity severity = DoctorAdviceSeverity::Info;
  std::string summary;
  std::string detail;
};

struct DoctorReport {
  std::string schema_version = "zo.engine_bench.doctor.v1";
  std::string mlx_target = "apple_m2_or_newer_macos_aarch64";
  DoctorStatus status = DoctorStatus::NotReady;
  bool mlx_runtime_ready = false;
  bool bringup_allowed = false;
  std::string install_version = "7.7.0";
  std::string install_mode = "zo-engine-bench";
  DoctorWorkflowReport workflow;
  DoctorRuntimeAssetsReport runtime_assets;
  DoctorModelArtifactsReport model_artifacts;
  sdk::HostReport host;
  sdk::MetalToolchainReport metal_toolchain;
  std::vector<std::string> issues;
  std::vector<std::string> notes;
  std::vector<DoctorAdvice> performance_advice;
};

// Status, readiness flags, issues, notes and advice from the probes; the model directory (when
// given) is inspected here. The workflow section stays empty.
DoctorReport build_doctor_report_with_runtime_assets(sdk::HostReport host, sdk::MetalToolchainReport toolchain,
                                                     DoctorRuntimeAssetsReport runtime_assets,
                                                     const std::optional<std::filesystem::path>& model_dir);

// Status, flags, issues, notes and advice from the inputs already stored in `report` (host,
// toolchain, runtime assets, model artefacts); replaces those five results.
void judge_doctor_report(DoctorReport& report);

base::json::Value to_json(const DoctorReport& report);
// The text report's lines (no line feeds).
std::vector<std::string> render_doctor_text(const DoctorReport& report);

}  // namespace zo::bench
