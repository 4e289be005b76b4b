// `zo-engine tui`: the full-screen terminal interface.
#pragma once

#include <string>
#include <vector>

#include "cli/toolkit.h"
#include "cli/tui/app.h"

namespace zo::tui {

// The fourteen-line help text of `zo-engine tui --help`.
std::string tui_help_text();

// Runs the interface until the user quits: help with -h/--help (anywhere in the arguments),
// "zo-engine tui needs an interactive terminal" when standard output is not a terminal, else
// the event loop. The terminal is restored on every way out.
// The host facts probed once at start-up, each absent when its probe fails: free space of the
// hub cache's file system, then "hw.memsize", "hw.logicalcpu", the logical (else physical) CPU
// counts of performance levels 0 and 1 and "vm.loadavg" through sysctl. On a host whose sysctl
// knows none of these keys, memory, CPU count and load come from /proc and sysconf.
HostFacts probe_host_facts();

cli::CommandResult cmd_tui(const std::vector<std::string>& args);

}  // namespace zo::tui
