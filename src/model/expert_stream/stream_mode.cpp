#include "model/expert_stream/stream_mode.h"

#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/text.h"
#include "model/fastpath/parse.h"
#include "model/hardware/hardware.h"

namespace zo::model {

namespace {

// 0 none; 1, 2, 3: Off, Auto, On.
thread_local uint8_t g_override = 0;

std::optional<uint64_t> parse_plus_u64(std::string_view text) { return fastpath::parse_u64_digits(text); }

}  // namespace

void set_stream_experts_override(std::optional<StreamExpertsMode> mode) {
  g_override = mode ? static_cast<uint8_t>(static_cast<uint8_t>(*mode) + 1) : 0;
}

std::optional<StreamExpertsMode> stream_experts_override() {
  if (g_override >= 1 && g_override <= 3) return static_cast<StreamExpertsMode>(g_override - 1);
  return std::nullopt;
}

base::Result<StreamExpertsMode, ExpertStreamError> parse_stream_experts_mode(std::optional<std::string> raw) {
  // Unset, or a value that is not text (not valid UTF-8): the default.
  if (!raw || !base::is_valid_utf8(*raw)) return StreamExpertsMode::Auto;
  std::string v = base::ascii_lowercase(base::trim_unicode_white_space(*raw));
  if (v.empty() || v == "auto") return StreamExpertsMode::Auto;
  if (base::parse_off_flag(v)) return StreamExpertsMode::Off;
  if (base::parse_flag(v)) return StreamExpertsMode::On;
  return base::err(ExpertStreamError::invalid_switch("invalid stream-experts mode " + base::debug_quote(v) +
                                                     " (expected off, auto, or on)"));
}

base::Result<StreamExpertsMode, ExpertStreamError> stream_experts_mode_checked() {
  if (auto o = stream_experts_override()) return *o;
  return parse_stream_experts_mode(base::env_var_now(kExpertStreamSwitch));
}

size_t parse_expert_layer_budget(std::optional<std::string> raw) {
  if (!raw) return 1;
  auto v = parse_plus_u64(base::trim_unicode_white_space(*raw));
  if (!v || *v > SIZE_MAX || *v <= 1) return 1;
  return static_cast<size_t>(*v);
}

size_t expert_layer_budget() { return parse_expert_layer_budget(base::env_var_now("ZO_STREAM_EXPERT_LAYERS")); }

std::optional<uint64_t> meminfo_field_bytes(const std::string& meminfo, std::string_view field) {
  std::istringstream in(meminfo);
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key >> kib >> unit && key == field && unit == "kB") return kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> meminfo_total_bytes(const std::string& meminfo) {
  return meminfo_field_bytes(meminfo, "MemTotal:");
}

namespace {
std::string read_meminfo() {
  std::ifstream f("/proc/meminfo");
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}
}  // namespace

std::optional<uint64_t> available_memory_bytes() { return meminfo_field_bytes(read_meminfo(), "MemAvailable:"); }

std::optional<uint64_t> unified_memory_bytes() {
  const std::vector<std::string> args{"-n", "hw.memsize"};
  std::optional<std::string> out = hardware::command_stdout("sysctl", args);
  if (!out) out = hardware::command_stdout("/usr/sbin/sysctl", args);
  if (out) {
    if (auto v = parse_plus_u64(base::trim_unicode_white_space(*out))) return v;
  }
  // Linux hosts have no hw.memsize: the memory rules are sized from this host's own memory
  // instead, so its physical memory plays the unified memory's role (without it the automatic
  // mode would stream every pack with a non-zero estimate, however much memory the host has).
  return meminfo_total_bytes(read_meminfo());
}

}  // namespace zo::model
