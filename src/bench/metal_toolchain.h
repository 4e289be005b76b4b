// Running Xcode's command-line tools for the Metal kernel build: the developer-directory
// candidates each `xcrun` command is tried under, one command run with compact failure texts,
// the one-line rendering of a command and of a child's output, and the removal of partial
// outputs. Children run one at a time and are waited for; nothing here prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::bench {

// DEVELOPER_DIR (when set), the Xcode application's developer directory (when it exists), what
// `xcode-select -p` prints (when it names a directory); duplicates dropped; none (inherit) last.
std::vector<std::optional<std::string>> xcrun_developer_dir_candidates();

// Runs `command` in `cwd`; an "xcrun" command once per candidate until one exits 0, any other
// program once. The child's standard output, or every attempt's failure joined by " | ".
base::Result<std::string, std::string> run_toolchain_command_with_output(
    const std::vector<std::string>& command, const std::filesystem::path& cwd, const std::optional<std::string>& path,
    const std::vector<std::optional<std::string>>& candidates);

// The bytes as one line (white space collapsed), cut to 240 characters plus "..."; none when empty.
std::optional<std::string> summarize_command_stream(std::string_view bytes);

// Words joined by spaces; words outside [A-Za-z0-9-./:=_] in double quotes with escapes.
std::string shell_join_command(const std::vector<std::string>& words);

// Removes the three library outputs; absent or unremovable files are ignored.
void cleanup_partial_build_outputs(const std::filesystem::path& air, const std::filesystem::path& metalar,
                                   const std::filesystem::path& metallib);

}  // namespace zo::bench
