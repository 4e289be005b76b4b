// `zo-engine tui`: the full-screen terminal interface.
#pragma once

#include <string>
#include <vector>

#include "cli/toolkit.h"

namespace zo::tui {

// The fourteen-line help text of `zo-engine tui --help`.
std::string tui_help_text();

// Runs the interface until the user quits: help with -h/--help (anywhere in the arguments),
// "zo-engine tui needs an interactive terminal" when standard output is not a terminal, else
// the event loop. The terminal is restored on every way out.
cli::CommandResult cmd_tui(const std::vector<std::string>& args);

}  // namespace zo::tui
