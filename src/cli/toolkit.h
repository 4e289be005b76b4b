// The shared toolkit of the `zo-engine` commands: locating and starting the sibling programs,
// taking option values, expanding "~/", canonical paths, JSON output and doctor check objects.
//
// Every command handler returns a CommandResult: an exit code, or an error text that the entry
// point prints on standard error (followed by a newline) before exiting with status 2.
//
//   ZO_TRY(std::string port, require_value(args, i + 1, "--port"));
//   std::string server = find_executable("zo-engine-server");
//   return err(exec_or_status(server, server_args));   // returns only when the exec failed
//
// Everything here runs on the caller's thread and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace zo::cli {

namespace json = base::json;

// Exit code (0-255) or an error text.
using CommandResult = base::Result<int>;

// The program's own version.
inline constexpr std::string_view kZoEngineVersion = "7.7.0";

// The exit code a command forwards for a child that ended: its exit status (low eight bits),
// or 1 when a signal ended it.
int child_exit_code(const base::ExitStatus& status);

// The first existing regular file among: $ZO_ENGINE_SERVER / $ZO_ENGINE_BENCH (for those two
// names only), the running executable's directory, the directory above it when that one is
// named "deps", each PATH entry; else `name` unchanged.
std::string find_executable(std::string_view name);

// Replaces the process with `program` (PATH searched when it has no '/'), keeping environment,
// streams and working directory; standard output is flushed first. Returns only on failure:
// "failed to exec {program}: {system error}".
std::string exec_or_status(const std::string& program, const std::vector<std::string>& args);

struct ProbeOutcome {
  std::string detail;
  bool ok = false;
};
// Runs find_executable(name) with "--help" (output discarded) and reports how it ended:
// "{path} ok", "{path} exited with status {status}" or "{path}: {system error}".
ProbeOutcome probe_binary(std::string_view name);

// The value at `index` (the caller passes the index after the option). Errors:
// "{option} requires a value", "{option} requires a value, got option-like {quoted}".
base::Result<std::string> require_value(const std::vector<std::string>& args, size_t index, std::string_view option);

// "~/rest" becomes $HOME/rest when HOME is set; every other text is returned unchanged.
std::string expand_home(const std::string& path);

// The canonical absolute form of an existing path; the path exactly as given otherwise.
std::string absolute_path(const std::string& path);

// Pretty JSON (two spaces, keys sorted) plus a newline on standard output.
base::Status print_json(const json::Value& value);
// Compact JSON with sorted keys, for progress and capability lines.
std::string compact_json(const json::Value& value);
std::string pretty_json(const json::Value& value);

// {"detail": detail, "id": id, "status": "pass"|"fail"}.
json::Value check(std::string_view id, bool pass, std::string_view detail);

// A value placed in a message: double-quoted with backslash, quote and control escapes.
std::string quote_text(std::string_view text);

// The argument decoded as UTF-8, invalid sequences replaced by U+FFFD.
std::string arg_text(std::string_view raw);

// The lines of a program's output: split at '\n', each without a '\r' before it. A final line
// without '\n' counts; the empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// True when `path` names an existing file system object (links followed).
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// Writes to standard output / error unbuffered by anything of ours (stdio is flushed).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The interpreter that runs the helper scripts: $ZO_ENGINE_PYTHON, else "python3".
std::string python_interpreter();

// The directory holding the running executable; empty when it cannot be found.
std::string executable_dir();

}  // namespace zo::cli
