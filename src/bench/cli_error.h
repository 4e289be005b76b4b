// CliError: the one error of every zo-engine-bench subcommand, and the program's usage text.
//
// The kind alone decides the process exit status (Usage and Runtime 1, Contract 2, Correctness 3,
// Performance 4); the message is what the user sees on standard error, with no kind prefix.
//
//   CliResult<void> handle_x(const Args& args) {
//     if (args.empty()) return base::err(CliError::usage("x needs an argument"));
//     ...
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::bench {

enum class CliErrorKind : std::uint8_t { Usage, Runtime, Contract, Correctness, Performance };

struct CliError {
  CliErrorKind kind = CliErrorKind::Runtime;
  std::string message;

  static CliError usage(std::string m) { return {CliErrorKind::Usage, std::move(m)}; }
  static CliError runtime(std::string m) { return {CliErrorKind::Runtime, std::move(m)}; }
  static CliError contract(std::string m) { return {CliErrorKind::Contract, std::move(m)}; }
  static CliError correctness(std::string m) { return {CliErrorKind::Correctness, std::move(m)}; }
  static CliError performance(std::string m) { return {CliErrorKind::Performance, std::move(m)}; }

  // 1, 1, 2, 3, 4 for the kinds in declaration order.
  int exit_code() const;
  // `Kind("message")`: the kind's name and the message as a quoted debug string.
  std::string debug_text() const;
  friend bool operator==(const CliError&, const CliError&) = default;
};

std::string_view name(CliErrorKind kind);  // "Usage", "Runtime", ...

template <class T>
using CliResult = base::Result<T, CliError>;

// The arguments that follow a subcommand word, in order.
using Args = std::vector<std::string>;

// The fixed usage text of the program (ends in a line feed).
const std::string& usage_text();

// The program's version text.
inline constexpr std::string_view kBenchVersion = "7.7.0";

}  // namespace zo::bench
