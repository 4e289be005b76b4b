// The program as a user runs it: dispatch, help, exit codes and where messages go.
#include "bench/entry.h"

#include <gtest/gtest.h>

#include "bench/bench_program_test_util.h"

namespace zo::bench {
namespace {

using testing::run_bench_program;

// Both streams are compared whole, so a message sent to the wrong one fails the case, as does any
// extra text.
TEST(BenchEntry, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string usage = usage_text();
  // "HELP" and "Generate" show that words match by exact case. An empty word counts as an unknown
  // subcommand, not a missing one. "generate --help" gets past dispatch and is refused by the
  // handler's own flag check.
  const Case cases[] = {
      {{}, 1, "", usage + "\n"},
      {{"help"}, 0, usage + "\n", ""},
      {{"-h"}, 0, usage + "\n", ""},
      {{"--help"}, 0, usage + "\n", ""},
      {{"HELP"}, 1, "", "unknown subcommand: HELP\n\n" + usage + "\n"},
      {{"Generate"}, 1, "", "unknown subcommand: Generate\n\n" + usage + "\n"},
      {{""}, 1, "", "unknown subcommand: \n\n" + usage + "\n"},
      {{"generate", "--help"}, 1, "", "unknown flag for generate: --help\n\n" + usage + "\n"},
      {{"generate", "--tokens", "1", "--support-tier", "mlx_preview"},
       1,
       "",
       "non-MLX inference routes to explicit delegated backends: llama_cpp or mlx_lm_delegated; pass --mlx for "
       "Zo-owned MLX inference\n"},
      {{"compare"}, 1, "", "missing required flag --baseline\n"},
  };
  for (const Case& c : cases) {
    auto r = run_bench_program(c.args);
    // The label guards against an empty list, where args[0] would be out of range.
    EXPECT_EQ(r.exit_code, c.exit_code) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BenchEntry, LogFilterNeverStopsTheProgram) {
  // A malformed filter leaves logging off; blanks fall through to the conventional variable.
  for (const auto& env : {std::map<std::string, std::string>{{"ZO_BENCH_LOG", "a=b=c"}},
                          std::map<std::string, std::string>{{"ZO_BENCH_LOG", "  "}, {"RUST_LOG", " "}}}) {
    // "help" has a fixed output, and log lines share standard output with it, so a stray log line
    // would show up in the comparison.
    auto r = run_bench_program({"help"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, usage_text() + "\n");
  }
}

}  // namespace
}  // namespace zo::bench
