/*
 * Turns a command line into one handler call and its result into an exit status. bench_main
 * prepares logging, checks the arguments and calls dispatch, which looks the first word up in a
 * table built once. Errors come back as values and are printed in one place, after the handler has
 * returned.
 */
#include "bench/entry.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "bench/baseline_command.h"
#include "bench/compare_command.h"
#include "bench/direct_commands.h"
#include "bench/doctor_command.h"
#include "bench/generate_manifest.h"
#include "bench/manifest_commands.h"
#include "bench/matrix_command.h"
#include "bench/metal_build.h"
#include "bench/serving_stress.h"

namespace zo::bench {

namespace {

using Handler = std::function<CliResult<void>(const Args&)>;

// The table is built on the first call and shared afterwards. Lookup is by exact spelling, so case
// matters.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = [] {
    std::map<std::string, Handler, std::less<>> t;
    t["generate"] = handle_generate;
    t["stream"] = handle_stream;
    t["serving-stress"] = handle_serving_stress;
    t["scenario"] = handle_scenario;
    t["replay"] = handle_replay;
    t["matrix"] = handle_matrix;
    t["baseline"] = handle_baseline;
    t["compare"] = handle_compare;
    t["matrix-compare"] = handle_matrix_compare;
    t["doctor"] = handle_doctor;
    t["metal-build"] = handle_metal_build;
    t["generate-manifest"] = handle_generate_manifest;
    return t;
  }();
  return table;
}

// The filter comes from ZO_BENCH_LOG, else from the conventional variable; a blank value falls
// through, a malformed filter leaves logging off. Log lines go to standard output.
void set_up_logging() {
  base::init_logging({"ZO_BENCH_LOG", base::kLogFilterVariable}, std::nullopt, {.stream = stdout});
}

}  // namespace

CliResult<void> dispatch(const Args& args) {
  if (args.empty()) return base::err(CliError::usage(usage_text()));
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    std::fputs((usage_text() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return {};
  }
  auto it = handlers().find(word);
  if (it == handlers().end()) return base::err(CliError::usage("unknown subcommand: " + word + "\n\n" + usage_text()));
  // The subcommand word is dropped: {"generate", "--tokens", "1"} hands over {"--tokens", "1"}.
  // Help words are recognised only in first place, so a later "--help" is the handler's to judge.
  return it->second(Args(args.begin() + 1, args.end()));
}

int bench_main(const Args& args) {
  set_up_logging();
  // All arguments are checked before dispatch, so no handler sees invalid UTF-8.
  for (const std::string& arg : args) {
    if (!base::is_valid_utf8(arg)) {
      std::fputs("zo-engine-bench: an argument is not valid UTF-8\n", stderr);
      return 101;
    }
  }
  CliResult<void> outcome = dispatch(args);
  // Standard output is flushed before the error is written, which keeps the two in order when both
  // go to the same terminal or file.
  std::fflush(stdout);
  if (outcome.ok()) return 0;
  const std::string text = outcome.error().message + "\n";
  // If the message cannot be delivered, the process aborts instead of returning the error's
  // status.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) std::abort();
  return outcome.error().exit_code();
}

}  // namespace zo::bench
