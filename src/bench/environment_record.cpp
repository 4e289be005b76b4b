/*
 * Collects the facts about a run and its host into one JSON record. build_environment_json settles
 * the provenance first and only then calls the supplied probe, so a failure there costs no host
 * queries. probe_host tries a platform tool for a fact and turns to a Linux file when the tool
 * gives no answer; a fact nobody supplies keeps its default instead of failing the record. The
 * small parsers on top return none for what they cannot find, which is what drives those
 * fallbacks.
 */
#include "bench/environment_record.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/env.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"

namespace zo::bench {

namespace {

using base::json::Value;

// The program on the search path, then at its fixed location.
std::optional<std::string> tool_output(const std::string& name, const std::string& fallback,
                                       const std::vector<std::string>& args, const HostProbeSettings& s) {
  // The second attempt follows any silence of the first: a program that is missing, fails, hangs
  // or prints nothing. Each attempt has its own time limit.
  if (auto out = command_stdout(name, args, s.path_var)) return out;
  return command_stdout(fallback, args, s.path_var);
}

// A missing and an unreadable file look the same to the caller; an empty file gives an empty
// string, not none.
std::optional<std::string> file_text(const std::filesystem::path& path) {
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The value of the first "key<blanks>: value" line of a /proc file.
std::optional<std::string> proc_field(const std::string& text, std::string_view key) {
  // The key must equal the whole trimmed text before the first colon, so "model name\t: X" matches
  // "model name". Later colons stay in the value. The first match ends the search even when its
  // value is empty, so callers that care must check for that.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts; `start` then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::trim_ascii_white_space(line.substr(0, colon)) == key) {
      return std::string(base::trim_ascii_white_space(line.substr(colon + 1)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// KEY=value or KEY="value" of an os-release file.
std::optional<std::string> os_release_field(const std::string& text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The '=' must come straight after the key, so a search for "VERSION" does not stop at
    // "VERSION_ID=12". The size test keeps line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      // Only a matching pair of quotes is removed. The size test stops a lone quote from counting
      // as both ends.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      // An empty value does not end the search; a later line with the same key can still answer.
      if (!v.empty()) return std::string(v);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_memsize(const std::string& text) {
  std::string_view digits = text;
  // One leading plus sign is dropped, so "+17179869183" reads as 17179869183.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  return base::parse_uint(digits);
}

std::uint64_t now_secs_or(std::uint64_t fallback) {
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // cast; the fallback is used instead.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? fallback : static_cast<std::uint64_t>(secs);
}

Value env_optional_u64(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(); }

}  // namespace

std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args,
                                          const std::optional<std::string>& path_var) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  if (path_var) opts.env_set["PATH"] = *path_var;
  // A bounded wait, as for every child of this program: a probe that hangs counts as silent
  // instead of keeping the run's artefacts from ever being written.
  auto out = base::run(argv, opts, std::chrono::seconds(10));
  // Output printed before a failing exit is dropped too, so a partial answer is never taken for a
  // fact.
  if (!out.ok() || out->timed_out || !out->status.success()) return std::nullopt;
  if (!base::is_valid_utf8(out->stdout_data)) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_white_space(out->stdout_data);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CliResult<std::string> file_fingerprint_fnv1a64(const std::filesystem::path& path) {
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) {
    return base::err(CliError::runtime("failed to read " + path.string() +
                                       " for benchmark provenance fingerprint: " + bytes.error().message));
  }
  // Sixteen digits and the terminating zero. The zero padding keeps the width fixed: a hash of
  // 0x1f is written as 000000000000001f.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(base::fnv1a64(*bytes)));
  return std::string(hex);
}

// The host's own OS family and architecture, from uname: a fixed macOS/aarch64 would describe a
// Linux host as a Mac and let compare accept runs of two kinds of host as one contract. Where the
// macOS programs answer nothing, the DMI product name, /proc/cpuinfo, /proc/meminfo and
// /etc/os-release stand in for them (docs/benchmarks.md).
HostFacts probe_host(const HostProbeSettings& s) {
  HostFacts h;
  struct utsname uts {};
  // `uts` holds usable text only when uname succeeds. These two facts have no "unknown" default in
  // HostFacts, so both outcomes must set them. A sysname of "Linux" is recorded as "linux".
  const bool have_uname = ::uname(&uts) == 0;
  h.arch = have_uname ? uts.machine : "unknown";
  h.os_family = have_uname ? base::ascii_lowercase(uts.sysname) : "unknown";

  // The host name comes from the environment only: HOSTNAME, then COMPUTERNAME, else "unknown".
  if (auto v = base::env_var_now("HOSTNAME")) {
    h.hostname = *v;
  } else if (auto c = base::env_var_now("COMPUTERNAME")) {
    h.hostname = *c;
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so the count stays absent rather than becoming a huge unsigned
  // number.
  if (cpus > 0) h.logical_cpu_count = static_cast<std::uint64_t>(cpus);

  // Every fact chooses its source separately, so one record may mix tool answers with file
  // contents. The file is read only when the tool was silent.
  if (auto v = tool_output("sysctl", s.sysctl_fallback, {"-n", "hw.model"}, s)) {
    h.system_model = *v;
  } else if (auto dmi = file_text(s.dmi_product_name)) {
    std::string_view t = base::trim_ascii_white_space(*dmi);
    if (!t.empty()) h.system_model = std::string(t);
  }
  if (auto v = tool_output("sysctl", s.sysctl_fallback, {"-n", "machdep.cpu.brand_string"}, s)) {
    h.soc = *v;
  } else if (auto info = file_text(s.cpuinfo)) {
    if (auto model = proc_field(*info, "model name"); model && !model->empty()) h.soc = *model;
  }
  if (auto v = tool_output("sysctl", s.sysctl_fallback, {"-n", "hw.memsize"}, s)) {
    h.memory_bytes = parse_memsize(*v);
  } else if (auto mem = file_text(s.meminfo)) {
    // "MemTotal:       16314876 kB"
    if (auto total = proc_field(*mem, "MemTotal")) {
      std::string_view t = *total;
      // The kernel's "kB" is 1024 bytes: "16777216 kB" loses its suffix and becomes 16777216 *
      // 1024 = 17179869184 bytes, which is 16 GiB.
      if (t.ends_with(" kB")) t.remove_suffix(3);
      if (auto kb = base::parse_uint(base::trim_ascii_white_space(t))) h.memory_bytes = *kb * 1024;
    }
  }

  // Read once up front because both the version and the build number may need it.
  std::optional<std::string> os_release = file_text(s.os_release);
  if (auto v = tool_output("sw_vers", s.sw_vers_fallback, {"-productVersion"}, s)) {
    h.os_version = *v;
  } else if (os_release) {
    if (auto id = os_release_field(*os_release, "VERSION_ID")) h.os_version = *id;
  }
  if (auto v = tool_output("sw_vers", s.sw_vers_fallback, {"-buildVersion"}, s)) {
    h.os_build = *v;
  } else if (os_release) {
    if (auto id = os_release_field(*os_release, "BUILD_ID")) h.os_build = *id;
  }
  // Looked up on the search path only, with no fixed location to fall back on.
  if (auto v = command_stdout("uname", {"-r"}, s.path_var)) h.kernel_release = *v;
  return h;
}

CliResult<Value> build_environment_json(const std::string& run_id, const std::string& command,
                                        const std::filesystem::path& manifest_path,
                                        const std::filesystem::path& output_root, std::uint64_t started_at,
                                        const RunResult& result, const HostProbe& probe) {
  // The clock is read before the probes, so the time they take does not count as part of the run.
  const std::uint64_t completed = now_secs_or(started_at);
  ZO_TRY(std::string fingerprint, file_fingerprint_fnv1a64(manifest_path));
  // The error_code form turns a lost working directory, such as one deleted during the run, into a
  // runtime error instead of an exception.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    return base::err(CliError::runtime("failed to resolve current working directory for benchmark provenance: " +
                                       base::os_error_text(ec.value())));
  }
  const HostFacts host = probe();

  Value benchmark = Value::object();
  // Put together from the subcommand and the two paths, without quoting. It describes the run and
  // is not a copy of the argument list.
  benchmark.set("command", "zo-engine-bench " + command + " --manifest " + base::utf8_lossy(manifest_path.string()) +
                               " --output-root " + base::utf8_lossy(output_root.string()));
  benchmark.set("completed_at_unix_s", completed);
  benchmark.set("cwd", base::utf8_lossy(cwd.string()));
  benchmark.set("manifest_fingerprint_fnv1a64", fingerprint);
  benchmark.set("manifest_path", base::utf8_lossy(manifest_path.string()));
  benchmark.set("output_root", base::utf8_lossy(output_root.string()));
  benchmark.set("schema_family", "zo.engine_bench.v1");
  benchmark.set("started_at", "unix:" + std::to_string(started_at));
  benchmark.set("started_at_unix_s", started_at);
  benchmark.set("subcommand", command);

  Value machine = Value::object();
  machine.set("arch", host.arch);
  // "unknown" is the default that probe_host leaves when no source names a model; the host name
  // then identifies the device.
  machine.set("device", host.system_model == "unknown" ? host.hostname : host.system_model);
  machine.set("hostname", host.hostname);
  machine.set("logical_cpu_count", env_optional_u64(host.logical_cpu_count));
  machine.set("memory_bytes", env_optional_u64(host.memory_bytes));
  // The shift rounds down to whole GiB: 17179869184 bytes gives 16, while one byte less gives 15.
  // The exact figure is in memory_bytes.
  machine.set("memory_gb", host.memory_bytes ? Value(*host.memory_bytes >> 30) : Value());
  machine.set("soc", host.soc);
  machine.set("system_model", host.system_model);

  Value software = Value::object();
  software.set("kernel_release", host.kernel_release);
  software.set("metal_driver", base::env_var_now("ZO_METAL_DRIVER").value_or("system-default"));
  software.set("os_build", host.os_build);
  software.set("os_family", host.os_family);
  software.set("os_version", host.os_version);
  software.set("tool_mode", result.tool_mode);
  software.set("zo_engine_bench_version", std::string(kBenchVersion));

  Value out = Value::object();
  out.set("benchmark", std::move(benchmark));
  out.set("engine_commit", base::env_var_now("ZO_ENGINE_COMMIT").value_or("unknown"));
  out.set("machine", std::move(machine));
  out.set("route", result.annotated_route());
  out.set("run_id", run_id);
  out.set("runtime", result.runtime_block);
  out.set("schema_version", "zo.engine_bench.environment.v1");
  out.set("software", std::move(software));
  return out;
}

}  // namespace zo::bench
