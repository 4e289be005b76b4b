// The baseline command: publishes one successful result directory as a named trusted baseline
// under an output root, never overwriting one. The new directory is assembled under a staging
// name (trusted_baseline.json, trusted_baseline.md and copies of the run's artefacts) and
// published with one rename, so a baseline directory is either complete or absent.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "bench/cli_error.h"

namespace zo::bench {

CliResult<void> handle_baseline(const Args& args);

// The directory name of a baseline: the name trimmed, every character other than an ASCII
// letter, digit or "_" made "-", leading and trailing "-" removed. May be empty.
std::string baseline_slug(std::string_view name);

// Publishes `source` as output_root/<slug>; returns that directory.
CliResult<std::filesystem::path> write_trusted_baseline_artifacts(const std::filesystem::path& source,
                                                                  const std::string& name,
                                                                  const std::filesystem::path& output_root);

// trusted_baseline.json (sorted keys) from the three documents of the source run.
CliResult<base::json::Value> build_trusted_baseline_json(const std::string& name, const std::string& slug,
                                                         const std::filesystem::path& source,
                                                         const base::json::Value& manifest,
                                                         const base::json::Value& environment,
                                                         const base::json::Value& metrics);
// trusted_baseline.md: one bullet per recorded fact, then the closing note.
std::string build_trusted_baseline_summary_markdown(const base::json::Value& document);

}  // namespace zo::bench
