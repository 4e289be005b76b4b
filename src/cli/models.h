// `zo-engine models list|info|rm`: the known aliases, the model directories of a models
// directory, what an alias or path refers to, and the guarded removal of a local model
// directory (aliases and hub-cache paths are refused; a dry run unless --yes).
#pragma once

#include <string>
#include <vector>

#include "cli/toolkit.h"

namespace zo::cli {

CommandResult cmd_models(const std::vector<std::string>& args);

}  // namespace zo::cli
