// zo-engine: the user program. Resolves models, downloads them through the helper scripts,
// lists local models and hands its process over to zo-engine-server.
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  zo::base::ignore_sigpipe();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return zo::cli::run_main(args);
}
