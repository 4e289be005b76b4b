// The entry of `zo-engine`: help and version answers, the command words and their handlers,
// and the translation of a handler's outcome into the exit status (an error text goes to
// standard error and exits with status 2).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/toolkit.h"

namespace zo::cli {

// The usage text printed for no arguments, -h and --help.
std::string usage_text();

// Runs the command named by args[0] (the program name already dropped); the exit status.
int run_main(const std::vector<std::string>& args);

// The `tui` command lives in its own library above this one; the program registers it here.
// Without a registration the command answers "zo-engine tui is not supported yet".
using CommandHandler = CommandResult (*)(const std::vector<std::string>&);
void set_tui_command(CommandHandler handler);

// The handler of a command word; an error when the word names no command.
CommandResult dispatch_command(const std::vector<std::string>& args);

}  // namespace zo::cli
