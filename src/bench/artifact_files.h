// The files of a benchmark result directory: the one JSON writer every artefact shares, the
// naming and creation of a fresh result directory, the run clock, artefact copies between
// result directories and the guard against a contract-failure directory as input.
//
// Every file is written under a temporary name in its directory and renamed into place
// (base::write_file_atomic), so a run that is killed mid-write leaves either the whole file or
// none under the final name; a later comparison never reads half a document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bench/cli_error.h"

namespace zo::bench {

// How a JSON document's members are written: documents assembled as values have their keys in
// ascending byte order at every level; records keep their declared member order.
enum class JsonKeyOrder : std::uint8_t { Sorted, AsBuilt };

// Writes the value as pretty JSON (two-space indent, no newline at the end). Runtime errors:
// "failed to serialize JSON for {}: {}", "failed to write {}: {}".
CliResult<void> write_json_file(const std::filesystem::path& path, const base::json::Value& value,
                                JsonKeyOrder order = JsonKeyOrder::Sorted);
// Writes text as it is. Runtime error: "failed to write {}: {}".
CliResult<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// Every character that is not an ASCII letter, digit or '_' becomes one '-' (one per Unicode
// scalar, so the result has as many characters as the text).
std::string sanitize_component(std::string_view text);

// Seconds since the Unix epoch; Runtime "system clock error: {}" before it.
CliResult<std::uint64_t> unix_timestamp_secs();

struct ResultDir {
  std::string run_id;  // the directory's name
  std::filesystem::path path;
};

// Creates "<seconds>-<12 hex digits>[-<label>]-<sanitised component>" directly below the root
// (which must exist), retrying with a new token when the name is taken (32 attempts).
CliResult<ResultDir> create_unique_result_dir(const std::filesystem::path& output_root,
                                              std::optional<std::string_view> label, std::string_view component);

// Copies `name` from `source` into `dest` when it is a regular file there; Runtime "failed to
// copy {} into {}: {}". The required form fails with Contract "benchmark artifact missing {}: {}"
// when the source file is absent.
CliResult<void> copy_optional_artifact_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                                            std::string_view name);
CliResult<void> copy_required_artifact_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                                            std::string_view name);

// Refuses a directory that holds contract_failure.json (Contract "compare requires successful
// execution artifacts; {role} points to a contract-failure result at {dir} ({code}): {message}").
CliResult<void> reject_contract_failure_artifact_dir(const std::filesystem::path& dir, std::string_view role);

}  // namespace zo::bench
