/*
 * Supplies the parts of the error type that need a lookup: the kind's name, its exit status, its
 * debug form, and the fixed usage text. The switches over the kind are separate, so a new kind
 * needs an entry in both.
 */
#include "bench/cli_error.h"

#include "base/text.h"

namespace zo::bench {

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when a kind is added.
std::string_view name(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::Usage: return "Usage";
    case CliErrorKind::Runtime: return "Runtime";
    case CliErrorKind::Contract: return "Contract";
    case CliErrorKind::Correctness: return "Correctness";
    case CliErrorKind::Performance: return "Performance";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast. It is then
  // treated as Runtime, the default kind of CliError.
  return "Runtime";
}

int CliError::exit_code() const {
  // Usage and Runtime share status 1, so a script can tell them apart only by the message. Status
  // 0 is not used here and stays free for success.
  switch (kind) {
    case CliErrorKind::Usage:
    case CliErrorKind::Runtime: return 1;
    case CliErrorKind::Contract: return 2;
    case CliErrorKind::Correctness: return 3;
    case CliErrorKind::Performance: return 4;
  }
  return 1;
}

// CliError::usage("x") gives Usage("x"). This form includes the kind, which the message alone does
// not.
std::string CliError::debug_text() const { return std::string(name(kind)) + "(" + base::debug_quote(message) + ")"; }

const std::string& usage_text() {
  // Built on the first call and then shared, so callers may keep the reference. Adjacent literals
  // are joined with nothing between them: where a usage line is split, the space must be inside
  // one of the pieces. The version is written out here and also held in kBenchVersion, so the two
  // must change together.
  static const std::string text =
      "De Durevo v7.7.0 benchmark CLI\n"
      "\n"
      "Usage:\n"
      "  zo-engine-bench generate [--model-id <id>] (--prompt <text> | --tokens <ids>) [--multimodal-inputs-json "
      "<json> | --multimodal-inputs-file <path>] [--max-output-tokens <n>] [--ignore-eos] [--mlx] [--support-tier "
      "<tier>] [--llama-cli-path <path>] [--llama-model-path <path>] [--llama-server-url <url>] "
      "[--mlx-lm-server-url <url>] [--mlx-model-artifacts-dir <path>] [--json]\n"
      "  zo-engine-bench stream [--model-id <id>] (--prompt <text> | --tokens <ids>) [--multimodal-inputs-json "
      "<json> | --multimodal-inputs-file <path>] [--max-output-tokens <n>] [--ignore-eos] [--mlx] [--support-tier "
      "<tier>] [--llama-cli-path <path>] [--llama-model-path <path>] [--llama-server-url <url>] "
      "[--mlx-lm-server-url <url>] [--mlx-model-artifacts-dir <path>] [--json]\n"
      "  zo-engine-bench scenario --manifest <path> --output-root <path> [--json] [--no-trace]\n"
      "  zo-engine-bench replay --manifest <path> --output-root <path> [--json] [--no-trace]\n"
      "  zo-engine-bench compare --baseline <path> --candidate <path> --output-root <path> [--json]\n"
      "  zo-engine-bench matrix-compare --baseline <path> --candidate <path> --output-root <path> [--json]\n"
      "  zo-engine-bench baseline --source <path> --name <name> --output-root <path> [--json]\n"
      "  zo-engine-bench matrix --manifest <path> --output-root <path> [--json] [--no-trace]\n"
      "  zo-engine-bench doctor [--json] [--mlx-model-artifacts-dir <path>]\n"
      "  zo-engine-bench generate-manifest <model-dir> [--force] [--json] [--validate]\n"
      "  zo-engine-bench generate-manifest [--force] [--json] [--validate] -- <model-dir>\n"
      "  zo-engine-bench metal-build [--manifest <path>] [--output-dir <path>]\n"
      "  zo-engine-bench serving-stress --workload <name> [--mlx-model-artifacts-dir <path>] [--model-id <id>] "
      "[--prefill-tokens <n>] [--decode-tokens <n>] [--concurrent-short-requests <n>] [--short-prefix-tokens <n>] "
      "[--seed <n>] [--output-path <path>] [--json]\n";
  return text;
}

}  // namespace zo::bench
