// The workflow section of the doctor report: which commands to run next and from where. Inside a
// source checkout the commands run the programs through the checkout's build-and-run script from
// its root; elsewhere they call the installed programs by name. Placeholders such as
// "<model-dir>" are words for the user to replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zo::bench {

enum class DoctorWorkflowMode : std::uint8_t { Unknown, SourceCheckout, InstalledTools };

struct DoctorWorkflowCommand {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;

  static DoctorWorkflowCommand make(std::vector<std::string> words,
                                    const std::optional<std::filesystem::path>& dir = std::nullopt);
};

// The empty section (mode unknown, empty cwd, four empty commands) until discovery fills it.
struct DoctorWorkflowReport {
  DoctorWorkflowMode mode = DoctorWorkflowMode::Unknown;
  std::string cwd;
  std::optional<std::string> source_root;
  DoctorWorkflowCommand doctor;
  DoctorWorkflowCommand server;
  DoctorWorkflowCommand generate_manifest;
  DoctorWorkflowCommand benchmark;
  std::optional<DoctorWorkflowCommand> download_model;
};

// "unknown", "source_checkout", "installed_tools".
std::string_view doctor_workflow_mode_word(DoctorWorkflowMode mode);

// "none" for an empty argv; else the words joined by spaces, then " [in: {cwd}]" with a cwd.
std::string command_text(const DoctorWorkflowCommand& command);

// The words that build and run one of this checkout's programs from its root; the program's own
// arguments follow a "--".
std::vector<std::string> checkout_run_words(std::string_view program);

// Walks `cwd` and its ancestors for a source checkout (CMakeLists.txt, scripts/download_model.py,
// src/server/CMakeLists.txt, src/bench/CMakeLists.txt all files).
DoctorWorkflowReport discover_doctor_workflow(const std::filesystem::path& cwd);

base::json::Value to_json(const DoctorWorkflowReport& report);

}  // namespace zo::bench
