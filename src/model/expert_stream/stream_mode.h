// The expert-streaming mode, the pager's layer budget and the host's unified-memory size:
// the inputs of the loader's streaming decision.
//
//   ZO_TRY(StreamExpertsMode mode, stream_experts_mode_checked().map_error(...));
//
// The mode override is per thread: the engine session writes it on the thread that builds the
// model before it loads, and the loader on that thread reads it. ZO_STREAM_EXPERTS and
// ZO_STREAM_EXPERT_LAYERS are read anew at every call (base::env_var_now), so a process that
// builds several sessions (the Python module) sees the values in force at each load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/weights/expert_stream_error.h"

namespace zo::model {

enum class StreamExpertsMode : uint8_t { Off = 0, Auto = 1, On = 2 };

// The session's mode for loads on this thread; nullopt clears the override.
void set_stream_experts_override(std::optional<StreamExpertsMode> mode);
std::optional<StreamExpertsMode> stream_experts_override();

// The override when set, else ZO_STREAM_EXPERTS: unset or blank -> Auto; "0", "no", "off",
// "false" -> Off; "1", "on", "yes", "true" -> On; "auto" -> Auto (trimmed, ASCII case
// ignored); anything else -> InvalidSwitch.
base::Result<StreamExpertsMode, ExpertStreamError> stream_experts_mode_checked();
// The mode rule for one raw value (nullopt = unset).
base::Result<StreamExpertsMode, ExpertStreamError> parse_stream_experts_mode(std::optional<std::string> raw);

// ZO_STREAM_EXPERT_LAYERS as a count of at least 1 (any bad value gives 1).
size_t expert_layer_budget();
size_t parse_expert_layer_budget(std::optional<std::string> raw);

// The host's unified memory in bytes: `sysctl -n hw.memsize` (then /usr/sbin/sysctl) where it
// answers, else MemTotal of /proc/meminfo; nullopt when neither answers.
std::optional<uint64_t> unified_memory_bytes();
// MemTotal of a meminfo text, in bytes.
std::optional<uint64_t> meminfo_total_bytes(const std::string& meminfo);
// A field of a meminfo text given in kB (key with its colon, such as "MemAvailable:"), in bytes.
std::optional<uint64_t> meminfo_field_bytes(const std::string& meminfo, std::string_view key);
// MemAvailable of /proc/meminfo: what the host can give a new load without swapping; nullopt
// where there is no such file or field.
std::optional<uint64_t> available_memory_bytes();

}  // namespace zo::model
