// zo-engine: the user program. Resolves models, downloads them through the helper scripts,
// lists local models and hands its process over to zo-engine-server.
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/dispatch.h"
#include "cli/tui/entry.h"

int main(int argc, char** argv) {
  zo::base::ignore_sigpipe();
  zo::cli::set_tui_command(zo::tui::cmd_tui);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return zo::cli::run_main(args);
}
