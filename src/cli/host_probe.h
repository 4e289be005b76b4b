// The host description of the doctor report: OS version and build, memory, CPU cores with
// their kinds, GPU cores.
//
// The macOS system programs are asked first (system_profiler, sw_vers, sysctl, with their
// fallback paths); where they give nothing, the facts Linux keeps in /proc and uname() fill
// memory, core counts and OS version. Every probe is best effort: a value nobody could answer
// is null. Runs its child processes one after another on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zo::cli {

// The child-process runner of the probes.
namespace environment_probe {
// The trimmed standard output of a program that exited with status 0 and printed valid UTF-8
// (not only white space); none otherwise. Standard input is empty, standard error discarded.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args);
}  // namespace environment_probe

// The rest of the first "Total Number of Cores:" line of a hardware report, trimmed.
std::optional<std::string> parse_cpu_core_summary(std::string_view hardware);
// "12 (8 Performance and 4 Efficiency)" -> {("Performance", 8), ("Efficiency", 4)}.
std::vector<std::pair<std::string, std::uint64_t>> parse_cpu_core_types(std::string_view summary);
// An unsigned 64-bit decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_probe_count(std::string_view text);
// The bytes of the first "Memory:" line ("64 GB", "512 MB"); none for other units.
std::optional<std::uint64_t> parse_memory_line(std::string_view hardware);

// {"arch", "cpu_cores": {...}, "gpu_cores", "os", "os_build", "os_version", "ram_bytes",
//  "ram_gib"}; "os" and "arch" name the system and processor the program was built for.
base::json::Value probe_host();

}  // namespace zo::cli
