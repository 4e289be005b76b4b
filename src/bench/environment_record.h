// environment.json: where and how a run was made (machine, software, runtime and route, and the
// run's provenance), so a later comparison can tell whether two runs are comparable.
//
// The host facts come from the platform's own tools first (sysctl, sw_vers, uname) and, where
// those give nothing (a Linux host has no hw.memsize or sw_vers), from the Linux sources of the
// same facts: /proc/meminfo, /proc/cpuinfo, the DMI product name and /etc/os-release. The
// record's fields stay the same either way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/cli_error.h"
#include "bench/run_record.h"

namespace zo::bench {

// Runs a program (looked up on `path_var`, or on our PATH) with its arguments, standard input
// empty and standard error discarded, and returns its standard output trimmed; none when it
// cannot start, fails, prints non-UTF-8 or only white space. Waits at most 10 seconds.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args,
                                          const std::optional<std::string>& path_var = std::nullopt);

// The 64-bit FNV-1a hash of the file's bytes as 16 lower-case hex digits. Runtime error
// "failed to read {} for benchmark provenance fingerprint: {}".
CliResult<std::string> file_fingerprint_fnv1a64(const std::filesystem::path& path);

// Where the probes look; tests point them at fake tools and files.
struct HostProbeSettings {
  std::optional<std::string> path_var;  // PATH for the probe programs; ours when absent
  std::string sysctl_fallback = "/usr/sbin/sysctl";
  std::string sw_vers_fallback = "/usr/bin/sw_vers";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path dmi_product_name = "/sys/devices/virtual/dmi/id/product_name";
  std::filesystem::path os_release = "/etc/os-release";
};

struct HostFacts {
  std::string arch;
  std::string hostname = "unknown";
  std::optional<std::uint64_t> logical_cpu_count;
  std::optional<std::uint64_t> memory_bytes;
  std::string soc = "unknown";
  std::string system_model = "unknown";
  std::string kernel_release = "unknown";
  std::string os_family;
  std::string os_version = "unknown";
  std::string os_build = "unknown";
};

HostFacts probe_host(const HostProbeSettings& settings = {});
// What asks the host for its facts: probe_host in the program, fixed facts in tests.
using HostProbe = std::function<HostFacts()>;

// The environment record of a run: the completion clock, the manifest fingerprint and the
// working directory first, then the host probes through `probe`. Runtime errors: the
// fingerprint's, and "failed to resolve current working directory for benchmark provenance: {}".
CliResult<base::json::Value> build_environment_json(const std::string& run_id, const std::string& command,
                                                    const std::filesystem::path& manifest_path,
                                                    const std::filesystem::path& output_root, std::uint64_t started_at,
                                                    const RunResult& result, const HostProbe& probe);

}  // namespace zo::bench
