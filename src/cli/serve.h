// `zo-engine serve <model>`: resolves a local directory, profile alias, hub repository id or
// hub link to a model directory (downloading a missing hub model through the download helper
// unless offline), prints the local serve plan, and replaces this process with
// zo-engine-server for that directory. A dry run only looks at the hub cache and exits 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/toolkit.h"

namespace zo::cli {

CommandResult cmd_serve(const std::vector<std::string>& args);

// The refusal for a name that is neither a path, an alias nor a hub reference, with up to
// three near aliases (edit distance) as suggestions.
std::string unknown_serve_target_message(std::string_view model);

}  // namespace zo::cli
