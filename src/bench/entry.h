// The zo-engine-bench entry: log set-up, subcommand dispatch and the exit status.
//
// The first argument picks the handler; the handler gets the arguments after it. A handler's
// CliError goes to standard error as its message and a line feed, and its kind becomes the exit
// status (Usage and Runtime 1, Contract 2, Correctness 3, Performance 4).
#pragma once

#include "bench/cli_error.h"

namespace zo::bench {

// The whole program: `args` are the arguments after the program name. Returns the exit status.
int bench_main(const Args& args);

// Runs the handler of `args[0]` on the rest; a missing subcommand is Usage with the usage text,
// an unknown one "unknown subcommand: {}\n\n{usage}". Help words print the usage on standard
// output and succeed.
CliResult<void> dispatch(const Args& args);

}  // namespace zo::bench
