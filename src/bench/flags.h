// Flag helpers every zo-engine-bench subcommand uses on the arguments after its subcommand word.
//
// A flag begins with two hyphens; a value flag takes the next argument as its value (there is no
// "--flag=value" form: that counts as an unknown flag). Matching is exact and case-sensitive.
// The value lookups use a flag's first occurrence. Every failure is a CliError whose message is
// part of the program's interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/cli_error.h"

namespace zo::bench {

// Checks that every argument is an allowed switch, or an allowed value flag followed by its
// value. Usage errors: "unexpected argument for {cmd}: {arg}\n\n{usage}", "unknown flag for
// {cmd}: {flag}\n\n{usage}", "{flag} expects a value for {cmd}", "{flag} expects a value for
// {cmd}, found flag {next}".
CliResult<void> reject_unknown_flags(std::string_view command, const Args& args,
                                     std::span<const std::string_view> value_flags,
                                     std::span<const std::string_view> switches);

// The argument after the flag's first occurrence. Usage errors: "missing required flag {}",
// "missing value for required flag {}".
CliResult<std::string> required_flag(const Args& args, std::string_view flag);
// The argument after the flag's first occurrence; none when absent or last. Never fails.
std::optional<std::string> optional_named_flag(const Args& args, std::string_view flag);
bool has_flag(const Args& args, std::string_view flag);

// The value after the flag's first occurrence as an unsigned integer; none when absent or last.
// Usage error: "invalid value for {flag}: {value} ({reason})".
CliResult<std::optional<std::uint32_t>> parse_optional_u32_flag(const Args& args, std::string_view flag);
CliResult<std::optional<std::uint64_t>> parse_optional_u64_flag(const Args& args, std::string_view flag);

// "invalid value for {flag}: expected {type}, got {value}".
CliError invalid_flag_value(std::string_view flag, std::string_view type_name, std::string_view value);
// A value already fetched, as u32 (parse_flag_value) / u64 / usize / f32 / bool ("true" or
// "false"); failures give invalid_flag_value with the type names "u32", "u64", "usize", "f32",
// "bool".
CliResult<std::uint32_t> parse_flag_value(std::string_view value, std::string_view flag);
CliResult<std::uint64_t> parse_u64_value(std::string_view value, std::string_view flag);
CliResult<std::uint64_t> parse_usize_value(std::string_view value, std::string_view flag);
CliResult<float> parse_f32_value(std::string_view value, std::string_view flag);
CliResult<bool> parse_bool_value(std::string_view value, std::string_view flag);

// The non-empty parts of `text` between commas and Unicode white space, in order (views of
// `text`).
std::vector<std::string_view> split_list_parts(std::string_view text);
// split_list_parts, each part a u32 token id. Usage error at the first bad part: "invalid token
// id {}; --tokens expects a comma- or space-separated u32 list". No parts: an empty list.
CliResult<std::vector<std::uint32_t>> parse_token_list(std::string_view text);

// An existing directory passes; an existing non-directory is the Contract error "output root
// exists but is not a directory: {}"; a missing one is created with its parents (Runtime error
// "failed to create output root {}: {}").
CliResult<void> ensure_output_root(const std::filesystem::path& path);
// Contract error "required directory does not exist or is not a directory: {}".
CliResult<void> require_existing_dir(const std::filesystem::path& path);
// Contract error "required path does not exist: {}".
CliResult<void> require_existing_path(const std::filesystem::path& path);

}  // namespace zo::bench
