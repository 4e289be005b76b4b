/*
 * Parses the doctor flags, gathers the host, toolchain and asset reports, and prints the finished
 * report to standard output. The report is built and judged first; the workflow section is filled
 * in afterwards from the current directory. A bad flag ends the command before anything is probed.
 */
#include "bench/doctor_command.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "bench/doctor_report.h"

namespace zo::bench {

namespace fs = std::filesystem;

namespace {

// None lets the asset selection go on without a current directory; handle_doctor itself fails
// later if the directory still cannot be resolved.
std::optional<fs::path> doctor_cwd() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

void doctor_print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

CliResult<void> handle_doctor(const Args& args) {
  bool json = false;
  std::optional<fs::path> model_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--mlx-model-artifacts-dir") {
      if (i + 1 >= args.size()) {
        return base::err(CliError::usage("missing value for flag --mlx-model-artifacts-dir"));
      }
      // The next argument is taken as the value whatever it looks like, and a repeated flag
      // replaces the earlier directory.
      model_dir = fs::path(args[++i]);
    } else {
      return base::err(CliError::usage("unknown flag for doctor: " + args[i] + "\n\n" + usage_text()));
    }
  }

  DoctorRuntimeAssetsReport assets = select_runtime_assets(doctor_cwd(), current_executable_path());
  DoctorReport report = build_doctor_report_with_runtime_assets(
      sdk::runtime_host_report(), sdk::runtime_metal_toolchain_report(), std::move(assets), model_dir);

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    return base::err(CliError::runtime("failed to resolve current working directory for workflow discovery: " +
                                       base::os_error_text(ec.value())));
  }
  // Set after judging, which does not read the workflow.
  report.workflow = discover_doctor_workflow(cwd);

  // The JSON writer has no failure mode (a byte that is not UTF-8 leaves as U+FFFD), so there is
  // no serialisation error to report here.
  if (json) {
    doctor_print(base::json::write_pretty(to_json(report)) + "\n");
  } else {
    doctor_print(base::join(render_doctor_text(report), "\n") + "\n");
  }
  return {};
}

}  // namespace zo::bench
