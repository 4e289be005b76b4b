/*
 * Runs the workload named on the command line and reports its outcome as JSON on standard output
 * and, if asked, in a file. Flags are parsed first, then the model directory is settled, then the
 * workload is made and run; a completed report gets memory pressure readings added before it is
 * rendered. The outcome is printed before a file error or a failed workload is returned, so the
 * JSON is out even when the command then ends with an error.
 */
#include "bench/serving_stress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/env.h"
#include "base/file.h"
#include "bench/flags.h"
#include "bench/pressure_observer.h"
#include "bench/serving_workloads.h"

namespace zo::bench {

namespace {

constexpr std::string_view kValueFlags[] = {"--workload",
                                            "--mlx-model-artifacts-dir",
                                            "--model-id",
                                            "--prefill-tokens",
                                            "--decode-tokens",
                                            "--concurrent-short-requests",
                                            "--short-prefix-tokens",
                                            "--seed",
                                            "--output-path"};
constexpr std::string_view kSwitches[] = {"--json"};

// The error_code overload makes a missing or unreadable path a plain false instead of an
// exception.
bool names_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Writes `text` to `path`, creating the file or truncating what it held (the path may name a
// device or a pipe, so the bytes go to it directly rather than through a renamed temporary).
base::Result<void, base::OsError> write_outcome_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::err(base::OsError::last());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write has stored nothing, so the same range is tried again; a short write
      // moves `done` on and the loop sends the rest.
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const base::OsError e = base::OsError::last();
      ::close(fd);
      return base::err(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::err(base::OsError::last());
  return {};
}

}  // namespace

CliResult<void> handle_serving_stress(const Args& args) {
  ZO_RETURN_IF_ERROR(reject_unknown_flags("serving-stress", args, kValueFlags, kSwitches));
  const std::string workload_name = optional_named_flag(args, "--workload").value_or("long_prefill_vs_decode");
  const std::optional<std::string> artifacts_flag = optional_named_flag(args, "--mlx-model-artifacts-dir");
  WorkloadFlags flags;
  flags.model_id = optional_named_flag(args, "--model-id");
  ZO_TRY(flags.prefill_tokens, parse_optional_u32_flag(args, "--prefill-tokens"));
  ZO_TRY(flags.decode_tokens, parse_optional_u32_flag(args, "--decode-tokens"));
  ZO_TRY(flags.concurrent_short_requests, parse_optional_u32_flag(args, "--concurrent-short-requests"));
  ZO_TRY(flags.short_prefix_tokens, parse_optional_u32_flag(args, "--short-prefix-tokens"));
  ZO_TRY(const std::optional<std::uint64_t> seed, parse_optional_u64_flag(args, "--seed"));
  const std::optional<std::string> output_path = optional_named_flag(args, "--output-path");
  const bool json = has_flag(args, "--json");

  WorkloadContext ctx;
  ctx.seed = seed.value_or(0);
  if (artifacts_flag) {
    // A bad directory in the flag is an error, while one in the environment variable is passed
    // over and leaves artifacts_dir unset. The variable is read only when the flag is absent.
    if (!names_directory(*artifacts_flag)) {
      return base::err(CliError::usage("--mlx-model-artifacts-dir " + *artifacts_flag + " is not a directory"));
    }
    ctx.artifacts_dir = *artifacts_flag;
  } else if (auto env = base::env_var_now("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR"); env && names_directory(*env)) {
    ctx.artifacts_dir = *env;
  }

  std::unique_ptr<Workload> workload = make_workload(workload_name, flags);
  if (!workload) {
    std::string names;
    for (std::string_view n : workload_names()) names += (names.empty() ? "" : ", ") + std::string(n);
    return base::err(CliError::usage("unknown workload: " + workload_name + "\n\nsupported workloads: " + names));
  }

  WorkloadOutcome outcome = workload->run(ctx);
  // Changes the report inside `outcome` through a pointer, so it must come before the rendering
  // below. Skipped and failed outcomes get no readings; without platform probes the levels are
  // recorded from two absent samples.
  if (auto* completed = std::get_if<WorkloadCompleted>(&outcome)) {
    if (std::optional<PlatformProbes> probes = PlatformProbes::from_metal_runtime()) {
      observe_and_record(*probes, completed->report);
    } else {
      observe_and_record(StaticProbes(std::nullopt, std::nullopt), completed->report);
    }
  }

  const std::string rendered =
      base::json::write(outcome_to_json(outcome), base::json::WriteOptions{.pretty = !json, .sort_keys = true});
  const std::string line = rendered + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // A write error returns here and so takes precedence over the error of a failed workload.
  if (output_path) {
    if (auto w = write_outcome_file(*output_path, rendered); !w.ok()) {
      return base::err(CliError::runtime("failed to write outcome to " + *output_path + ": " + w.error().message));
    }
  }
  // A skipped workload counts as success for the exit code.
  if (const auto* failed = std::get_if<WorkloadFailed>(&outcome)) {
    return base::err(CliError::runtime("serving-stress failed: " + failed->error));
  }
  return {};
}

}  // namespace zo::bench
