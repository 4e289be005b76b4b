// The multi-token-prediction draft-head commands.
//
// mtp-capability prints the one-line capability contract of this build's sidecar support.
// convert-korve prepares a Korve sidecar for a base model from a source of MTP weights and
// checks its provenance, through two helper scripts. download-mtp downloads one of eight base
// models through the download helper and then either prepares a Qwen-style sidecar (the
// convert-korve road) or downloads a Gemma 4 assistant model and pairs it with the base model
// through a third helper. Results print as text, one JSON document (--json) or a progress
// stream ending in one JSON line (--progress-json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/toolkit.h"

namespace zo::cli {

CommandResult cmd_mtp_capability(const std::vector<std::string>& args);
CommandResult cmd_convert_korve(const std::vector<std::string>& args);
CommandResult cmd_download_mtp(const std::vector<std::string>& args);

// {"layout", "mtp_enabled", "ok", "packing", "quantized_sidecar", "supported_bits",
//  "zo_engine_version"}.
json::Value mtp_capability_contract();

struct ConvertArgs {
  std::string base_model;
  std::string mtp_source;
  std::string group_size = "64";
  std::optional<std::string> output;
  std::optional<std::string> quantize;
  std::optional<std::string> mtp_depth_max;
  bool fair_base_only = false;
  bool json = false;
};

// Runs the sidecar preparation helper and the provenance checker and reports the result
// under `label` and `schema`; `download_summary` is embedded as "download" when given.
CommandResult run_convert_korve(const ConvertArgs& args, std::string_view label, std::string_view schema,
                                const std::optional<json::Value>& download_summary, bool progress_lines);

enum class MtpTargetKind { kQwenSidecar, kGemmaAssistant };

struct MtpTarget {
  MtpTargetKind kind;
  std::uint32_t default_depth;  // gemma road only
  std::string_view source_repo_id;
  std::string_view target_model_id;
  std::string_view assistant_model_id;
  std::string_view name;
  std::string_view base_repo_id;
  std::vector<std::string_view> aliases;
};
const std::vector<MtpTarget>& mtp_targets();
// The first row whose alias or base repository id equals the normalised target.
const MtpTarget* find_mtp_target(std::string_view target);

// <hub cache>/models--zo-local--<base name, lower-case>-assistant-mtp/snapshots/v1.
std::string default_gemma_assistant_mtp_output(std::string_view base_repo_id);

}  // namespace zo::cli
