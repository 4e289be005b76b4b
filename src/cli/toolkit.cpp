/*
 * Finds and starts the programs the commands depend on, and holds the small argument, path, line
 * and JSON steps around them. find_executable settles which file a name means; probe_binary runs
 * that file as a child and waits for it, while exec_or_status turns the current process into the
 * program its caller passes. File system and process failures come back as values: false, an empty
 * or unchanged string, or a text to print.
 */
#include "cli/toolkit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/env.h"
#include "base/text.h"

namespace zo::cli {
namespace fs = std::filesystem;

int child_exit_code(const base::ExitStatus& status) {
  // Only the low eight bits survive, as in a process exit status: 256 becomes 0 and -1 becomes
  // 255.
  if (status.code) return *status.code & 0xFF;
  return 1;
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a failed lookup, such as one below an unreadable directory, into
  // false instead of an exception; the two tests below use the same form.
  return fs::exists(path, ec);
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

std::string find_executable(std::string_view name) {
  std::optional<std::string> from_env;
  if (name == "zo-engine-server") from_env = base::env_var("ZO_ENGINE_SERVER");
  if (name == "zo-engine-bench") from_env = base::env_var("ZO_ENGINE_BENCH");
  // A variable that names a directory or a missing file is passed over and the search goes on.
  if (from_env && is_regular_file(*from_env)) return *from_env;

  std::string dir = executable_dir();
  if (!dir.empty()) {
    fs::path candidate = fs::path(dir) / name;
    if (is_regular_file(candidate.string())) return candidate.string();
    if (fs::path(dir).filename() == "deps") {
      fs::path above = fs::path(dir).parent_path() / name;
      if (is_regular_file(above.string())) return above.string();
    }
  }
  if (std::optional<std::string> path = base::env_var("PATH")) {
    size_t start = 0;
    // The bound is inclusive so that an empty entry at the end is still visited: "/a:" has size 3,
    // and after "/a" start is 3, which gives one more, empty entry.
    while (start <= path->size()) {
      size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      std::string entry = path->substr(start, end - start);
      // An empty entry means the current directory, as in a shell, so the name is tried alone.
      fs::path candidate = entry.empty() ? fs::path(name) : fs::path(entry) / name;
      if (is_regular_file(candidate.string())) return candidate.string();
      start = end + 1;
    }
  }
  return std::string(name);
}

std::string exec_or_status(const std::string& program, const std::vector<std::string>& args) {
  // A successful exec discards the process memory along with any text still buffered in it, so the
  // streams are emptied first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  auto failed = [&](const std::string& why) { return "failed to exec " + program + ": " + why; };
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // Pointers are taken only once argv is complete, because growing it could move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> c_argv;
  for (std::string& a : argv) {
    // A C string ends at its first nul, so such an argument would reach the program cut short; it
    // is refused instead.
    if (a.find('\0') != std::string::npos) return failed("nul byte found in provided data");
    c_argv.push_back(a.data());
  }
  c_argv.push_back(nullptr);
  if (program.find('/') != std::string::npos) {
    ::execv(program.c_str(), c_argv.data());
  } else {
    ::execvp(program.c_str(), c_argv.data());
  }
  // Reached only when the exec failed, since a successful one does not return.
  return failed(base::last_os_error_text());
}

ProbeOutcome probe_binary(std::string_view name) {
  std::string path = find_executable(name);
  base::ProcessOptions opts;
  opts.stdin_mode = base::Stdio::kInherit;
  opts.stdout_mode = base::Stdio::kNull;
  opts.stderr_mode = base::Stdio::kNull;
  auto child = base::Child::spawn({path, "--help"}, opts);
  if (!child.ok()) return {path + ": " + child.error().message, false};
  // A program that answers --help does so at once; one that hangs is stopped and fails.
  auto waited = child->wait_with_timeout(std::chrono::seconds(60));
  if (!waited.ok()) return {path + ": " + waited.error().message, false};
  if (waited->status.success()) return {path + " ok", true};
  return {path + " exited with status " + waited->status.text(), false};
}

base::Result<std::string> require_value(const std::vector<std::string>& args, size_t index, std::string_view option) {
  if (index >= args.size()) return base::err(std::string(option) + " requires a value");
  std::string value = arg_text(args[index]);
  // An empty value passes, but one starting with '-' is taken for another option, so "-1" and a
  // lone "-" are refused.
  if (!value.empty() && value[0] == '-') {
    return base::err(std::string(option) + " requires a value, got option-like " + quote_text(value));
  }
  return value;
}

std::string expand_home(const std::string& path) {
  if (path.size() > 1 && path.compare(0, 2, "~/") == 0) {
    if (std::optional<std::string> home = base::env_var("HOME")) {
      // The slash is dropped with the tilde: joining "/x" would replace $HOME, since an absolute
      // right side wins.
      return (fs::path(*home) / path.substr(2)).string();
    }
  }
  return path;
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return path;
  return canonical.string();
}

std::string pretty_json(const json::Value& value) {
  return json::write(value, json::WriteOptions{.pretty = true, .sort_keys = true});
}

std::string compact_json(const json::Value& value) {
  return json::write(value, json::WriteOptions{.pretty = false, .sort_keys = true});
}

base::Status print_json(const json::Value& value) {
  write_stdout(pretty_json(value) + "\n");
  return {};
}

json::Value check(std::string_view id, bool pass, std::string_view detail) {
  json::Value out = json::Value::object();
  out.set("id", id);
  out.set("status", pass ? "pass" : "fail");
  out.set("detail", detail);
  return out;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a last empty
// line; the result holds at least one entry.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string quote_text(std::string_view text) { return base::debug_quote(text); }

std::string arg_text(std::string_view raw) { return base::utf8_lossy(raw); }

void write_stdout(std::string_view text) {
  std::cout << text;
  std::cout.flush();
}

void write_stderr(std::string_view text) {
  std::cerr << text;
  std::cerr.flush();
}

std::string python_interpreter() {
  if (std::optional<std::string> python = base::env_var("ZO_ENGINE_PYTHON")) return *python;
  return "python3";
}

}  // namespace zo::cli
