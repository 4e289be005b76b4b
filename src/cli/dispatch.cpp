/*
 * Turns the argument list into one command call and an exit status. run_main answers help and
 * version requests itself and gives everything else to dispatch_command, which looks the first
 * word up in kCommands and passes on the arguments after it. A handler's value becomes the exit
 * status unchanged. The tui entry goes through a replaceable pointer, so its registration must
 * come before run_main.
 */
#include "cli/dispatch.h"

#include "cli/doctor.h"
#include "cli/download.h"
#include "cli/models.h"
#include "cli/mtp.h"
#include "cli/serve.h"

namespace zo::cli {
namespace {

// Read when cmd_tui is called, so the constant table can name cmd_tui while the real handler
// arrives at run time.
CommandHandler g_tui_command = nullptr;

CommandResult cmd_tui(const std::vector<std::string>& args) {
  if (g_tui_command) return g_tui_command(args);
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      write_stdout("Usage:\n  zo-engine tui\n\nThe full-screen terminal interface is not supported yet.\n");
      return 0;
    }
  }
  return base::err("zo-engine tui is not supported yet");
}

struct Command {
  // Views a string literal, whose static storage keeps the view valid.
  std::string_view word;
  CommandResult (*handler)(const std::vector<std::string>&);
};

constexpr Command kCommands[] = {
    {"serve", cmd_serve},
    {"download", cmd_download},
    {"download-mtp", cmd_download_mtp},
    {"models", cmd_models},
    {"doctor", cmd_doctor},
    {"mtp-capability", cmd_mtp_capability},
    {"convert-korve", cmd_convert_korve},
    {"tui", cmd_tui},
};

}  // namespace

void set_tui_command(CommandHandler handler) { g_tui_command = handler; }

std::string usage_text() {
  static constexpr std::string_view kLines[] = {
      "zo-engine --version",
      "zo-engine -V",
      "zo-engine serve <model-dir-or-alias> [--host <host>] [--port <port>] [--offline|--local-only] [--download] "
      "[--dry-run] [--json] [-- <zo-engine-server args>]",
      "zo-engine download [<alias-or-repo-id>] [--dest <path>] [--force|--local-only] [--list] [--json] "
      "[--progress-json]",
      "zo-engine download-mtp <mtp-target> [--output <dir>] [--force] [--quantize 4|8] [--mtp-depth-max <n>] "
      "[--group-size <n>] [--fair-base-only] [--json] [--progress-json]",
      "zo-engine models list [--models-dir <path>] [--json]",
      "zo-engine models info <alias-or-path> [--json]",
      "zo-engine models rm <path> [--dry-run] [--yes] [--json]",
      "zo-engine doctor [--json] [--verbose] [--mlx-model-artifacts-dir <path>]",
      "zo-engine mtp-capability [--json]",
      "zo-engine convert-korve <base-model> --mtp-source <repo> [--output <dir>] [--quantize 4|8] "
      "[--mtp-depth-max <n>] [--group-size <n>] [--fair-base-only] [--json]",
      "zo-engine tui",
  };
  std::string out = "Usage:\n";
  for (std::string_view line : kLines) out += "  " + std::string(line) + "\n";
  return out;
}

CommandResult dispatch_command(const std::vector<std::string>& args) {
  // at(0) throws on an empty list, so run_main tests for that case first; the begin() + 1 below
  // relies on it too.
  std::string word = arg_text(args.at(0));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Command& c : kCommands) {
    if (c.word == word) return c.handler(rest);
  }
  return base::err("unknown command: " + word + "\n\nRun `zo-engine --help` for usage.");
}

int run_main(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    write_stdout(usage_text());
    return 0;
  }
  if (args[0] == "-V" || args[0] == "--version") {
    write_stdout(std::string(kZoEngineVersion) + "\n");
    return 0;
  }
  CommandResult result = dispatch_command(args);
  if (!result.ok()) {
    write_stderr(result.error() + "\n");
    return 2;
  }
  // A handler can report failure without an error text: cmd_doctor returns 1 for "not_ready", and
  // that 1 passes through with nothing added to standard error.
  return *result;
}

}  // namespace zo::cli
